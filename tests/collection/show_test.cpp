// What `show` and `list` print of collection records.
#include <gtest/gtest.h>

#include "collection/browse/show.hpp"
#include "collection/views.hpp"
#include "support/testing.hpp"

namespace tarn::collection {
namespace {

using test::J;

// Feeds a full record through `collection_view` and pins both ends of the text plus two spots in
// between. Guidelines made only of spaces and line breaks count as absent, so no instructions
// section appears.
TEST(CollectionShow, DefaultSchemaAndBlankGuidelines) {
    Json record = J(R"({"id":"a1","alias":"collections/notes","manifest":{"title":"Notes","description":"Team notes."},
                        "config":{"guidelines":"  \n\n ","style":{"prompt":"calm"}}})");
    // The schema comes from `creation_schema()` while the field texts, lengths and kinds below are
    // literals. A change to that function must be carried into the expected strings here.
    record["config"]["collection_schema"] = creation_schema();
    const std::string view = collection_view(record, "collections/notes");
    // The prefix stops in the middle of the `kind` row, so the rest of that field's description is
    // free to change without touching this expectation.
    EXPECT_TRUE(view.starts_with("Notes\nTeam notes.\n\n  ref      collections/notes\n  cover    none\n  style    calm\n\n"
                                 "A post in this collection should have:\n"
                                 "  title (required)  What this is, in one line.\n"
                                 "      length: 3-120 characters\n"
                                 "  summary (required)  What changed and why it matters. No preamble.\n"
                                 "      length: 20-600 characters\n"
                                 "  kind  What sort of deliverable"))
        << view;
    EXPECT_EQ(view.find("Instructions for authors"), std::string::npos);
    // The same kinds are printed twice with different separators: commas in this field row, and `
    // | ` in the closing hint.
    EXPECT_NE(view.find("      one of: report, app, slides, dashboard, dataset, note, task, negative\n"), std::string::npos);
    EXPECT_TRUE(view.ends_with(
        "\nTo publish here (archives the directory's bytes, so the creation outlives your session):\n"
        "  tarn serve <name> ./dist\n"
        "  tarn collection publish <name> --to collections/notes --kind report \\\n"
        "      --title \"…\" --summary \"…\" --tags a,b\n"
        "\n  --kind must be one of: report | app | slides | dashboard | dataset | note | task | negative\n"))
        << view;
}

TEST(CollectionShow, BareRecordGuidelinesAndOddSchemas) {
    // With no manifest the argument stands in for the title. `ref` gains the `collections/`
    // prefix, but `--to` repeats the argument as given: `notes` yields `collections/notes` in one
    // place and `notes` in the other. No schema means neither the field list nor the kinds line.
    EXPECT_EQ(collection_view(J(R"({"id":"a1"})"), "notes"),
              "notes\n\n  ref      collections/notes\n  cover    none\n"
              "\nTo publish here (archives the directory's bytes, so the creation outlives your session):\n"
              "  tarn serve <name> ./dist\n"
              "  tarn collection publish <name> --to notes --kind report \\\n"
              "      --title \"…\" --summary \"…\" --tags a,b\n");

    // `required` and `enum` are strings where arrays are usual; the view must still render. The
    // rows are expected as body, tags, kind, which is not alphabetical, so property order has to
    // survive parsing.
    Json record = J(R"({"manifest":{"cover":"c.png"},"config":{"guidelines":"## Rules\nBe brief.  \n\n",
        "collection_schema":{"required":"title","properties":{
            "body":{"maxLength":50},
            "tags":{"minItems":2,"minLength":1,"description":"Tags."},
            "kind":{"enum":"report"}}}}})");
    const std::string view = collection_view(record, "x");
    EXPECT_NE(view.find("  cover    c.png\n\n--- Instructions for authors " + std::string(49, '-') +
                        "\n## Rules\nBe brief.\n" + std::string(77, '-') + "\n"),
              std::string::npos)
        << view;
    // A lone `maxLength` reads "at most" and a lone `minLength` reads "at least". A field without
    // a description keeps the two spaces that follow its name.
    EXPECT_NE(view.find("  body  \n      length: at most 50 characters\n"
                        "  tags  Tags.\n      length: at least 1 characters\n      at least 2 item(s)\n  kind  \n"),
              std::string::npos)
        << view;
    // An enum that is not an array names no kinds, so the hint proposes a report.
    EXPECT_NE(view.find("--to x --kind report \\"), std::string::npos);
    EXPECT_EQ(view.find("--kind must be one of"), std::string::npos);
}

TEST(CollectionShow, ListingRows) {
    // The first item lacks a workspace; the second lacks a title, a post count and a usable icon,
    // so its row is built from fallbacks.
    Json items = J(R"([{"alias":"collections/notes","post_count":12,"submitted_count":3,
                        "manifest":{"title":"Notes","icon":"📝","description":"  First line  \nsecond"}},
                       {"alias":"collections/bare","submitted_count":0,"workspace":"w2","manifest":{"icon":""}}])");
    // An empty icon becomes a bullet, a missing title becomes the alias without its prefix, and a
    // missing `post_count` reads 0. A `submitted_count` of 0 prints nothing. The description is
    // cut to its first line and trimmed.
    EXPECT_EQ(collection_rows(items, false),
              "📝 notes                    12 creations   3 awaiting review\n"
              "    Notes\n"
              "    First line\n"
              "• bare                      0 creations\n"
              "    bare\n");
    // With the flag set, the workspace column takes the place of the review count, and an item
    // without a workspace shows `@?`.
    EXPECT_EQ(collection_rows(items, true),
              "📝 notes                    12 creations   @?\n"
              "    Notes\n"
              "    First line\n"
              "• bare                      0 creations   @w2\n"
              "    bare\n");
}

}  // namespace
}  // namespace tarn::collection
