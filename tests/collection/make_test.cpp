// Making and running a collection without a service: the create body, the grant rules and the
// visibility word they read back as, the team and share listings, and the status counts.
#include <gtest/gtest.h>

#include "collection/config/grants.hpp"
#include "collection/config/make.hpp"
#include "collection/config/settings.hpp"
#include "collection/views.hpp"
#include "support/testing.hpp"

namespace tarn::collection {
namespace {

using test::J;

// Iterating the body gives its members in the order they were written, so both key lists check
// order as well as presence. The alias is the name under the "collections/" prefix.
TEST(CollectionMake, CreateBodyOrderAndDefaultGuidelines) {
    Json body = collection_create_body("notes", "art-1", J(R"({"title":"Notes"})"), kDefaultGuidelines, false);
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"alias", "type", "parent_id", "manifest", "config"}));
    std::vector<std::string> config_keys;
    for (const auto& [key, value] : body["config"].items()) config_keys.push_back(key);
    EXPECT_EQ(config_keys, (std::vector<std::string>{"is_collection", "collection_schema", "style", "guidelines"}));
    EXPECT_EQ(body["alias"], "collections/notes");
    // The size is counted in bytes, so an edit to the guidelines text has to change this number
    // too, even when its start and end stay the same.
    EXPECT_EQ(kDefaultGuidelines.size(), 1175u);
    EXPECT_TRUE(kDefaultGuidelines.starts_with("## What belongs here\n\nA creation is a DELIVERABLE"));
    EXPECT_TRUE(kDefaultGuidelines.ends_with("where the next reader finds it.\n"));

    // With the last argument true, "visibility" is added after the other members. The body above,
    // made with false, has no such member at all.
    Json open = collection_create_body("notes", "art-1", J("{}"), "g", true);
    EXPECT_EQ(std::prev(open.end()).key(), "visibility");
    EXPECT_EQ(open["visibility"], "public");
}

TEST(CollectionGrants, RoleWords) {
    struct Case {
        const char* word;
        // An empty value means the word is refused for that kind of grant. "reviewer" and "owner"
        // work for a team but cannot be used in a share.
        std::optional<std::string> share, team;
    };
    const Case cases[] = {
        {"reader", "r", "r"},  {"read", "r", "r"},         {"moderator", "rw", "rw"}, {"editor", "rw", "rw"},
        {"write", "rw", "rw"}, {"reviewer", std::nullopt, "rw"}, {"owner", std::nullopt, "*"},
        {"admin", std::nullopt, "*"},
        // Matching is exact: a capitalised or empty word grants nothing.
        {"Reader", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(share_capability(c.word), c.share) << c.word;
        EXPECT_EQ(team_capability(c.word), c.team) << c.word;
    }
    // The code arrives as raw JSON from the permissions object, so a value that is not a string,
    // here 7, must still give a printable text.
    EXPECT_EQ(role_text(J(R"("rw")")), "editor     — publish, moderate, review, edit the guidelines");
    EXPECT_EQ(role_text(J("7")), "unknown code");
    EXPECT_EQ(grantee_names(" ops, qa,,docs ,"), (std::vector<std::string>{"ops", "qa", "docs"}));
}

// Objects keep insertion order, so setting "a" again changes its value in place, while the new "c"
// goes to the end. Removal does not keep the order: the last member takes the freed place, so a,
// b, c without "a" reads c, b. Removing an absent name changes nothing.
TEST(CollectionGrants, SetKeepsPlaceAndVisibilityReadsBack) {
    Json perms = J(R"({"a":"r","b":"rw"})");
    grant_set(perms, "a", "rw");
    grant_set(perms, "c", "r");
    EXPECT_EQ(json_compact(perms), R"({"a":"rw","b":"rw","c":"r"})");
    grant_remove(perms, "a");
    grant_remove(perms, "absent");
    EXPECT_EQ(json_compact(perms), R"({"c":"r","b":"rw"})");

    struct Case {
        const char* config;
        const char* word;
    };
    // The widest grant decides the word: a "*" or "@" entry opens the collection, then an "org:"
    // entry makes it "org", and two plain names make it "shared". A single plain name still reads
    // "workspace". Only a boolean false in "listed" hides an open collection, so the string "no"
    // leaves it "public".
    const Case cases[] = {
        {"{}", "workspace"},
        {R"({"permissions":{"ops":"r"}})", "workspace"},
        {R"({"permissions":{"a":"r","b":"r"}})", "shared"},
        {R"({"permissions":{"a":"r","org:o1":"r"}})", "org"},
        {R"({"permissions":{"*":"r"},"listed":false})", "unlisted"},
        {R"({"permissions":{"@":"r"},"listed":"no"})", "public"},
        // Grants that are not an object read as none.
        {R"({"permissions":["*"]})", "workspace"},
    };
    for (const Case& c : cases) EXPECT_EQ(visibility_of(J(c.config)), c.word) << c.config;
}

// A capability that is not a string prints as an empty column, and its grantee stays listed. In
// the team view the role text starts 44 columns after the start of the name: 3 for "ops" and 41
// spaces.
TEST(CollectionGrants, Listings) {
    EXPECT_EQ(share_view("collections/n", J(R"({"ops":"r","x":3})")),
              "collection collections/n permissions:\n"
              "  ops                          r\n"
              "  x                            \n"
              "\ncreations, archives and discussion in this collection follow this grant.\n");
    std::string team = team_view("collections/n", J("{}"));
    EXPECT_TRUE(team.starts_with("collections/n — who runs it\n  nobody named yet;")) << team;
    team = team_view("collections/n", J(R"({"ops":"*"})"));
    EXPECT_NE(team.find("\n  ops" + std::string(41, ' ') + " owner      — everything"), std::string::npos) << team;
}

// Each of the 200 rows carries one comment. Rows 19, 39, 59 and so on have no author, which leaves
// author-0 to author-8 with 20 rows each, and author-9 and "?" with 10 each: 11 names in all.
TEST(CollectionStatus, SampleAuthorsAndMissingCounts) {
    Json items = Json::array();
    for (int i = 0; i < 200; ++i) {
        Json row = Json::object();
        row["comment_count"] = 1;
        if (i % 20 != 19) row["created_by"] = "author-" + std::to_string(i % 10);
        items.push_back(row);
    }
    Json listing = Json::object();
    listing["items"] = items;
    listing["counts"] = J(R"({"published":250,"submitted":0,"withdrawn":2})");
    CollectionStatus s = collection_status_of(listing, J(R"({"guidelines":" \n","collection_schema":42})"));
    // author-9 rows lack created_by half the time: they count under "?".
    EXPECT_EQ(s.authors.size(), 11u);
    // The list is not ordered busiest first, since "?" has 10 rows and author-0 has 20.
    EXPECT_EQ(s.authors.front().first, "?");
    Json out = status_json("collections/n", s);
    // The service counts 250 published creations but the listing holds 200 rows, so totals taken
    // from the rows describe a sample only. Guidelines made of white space count as none, while a
    // schema counts as present even when it is a bare number.
    EXPECT_EQ(out["is_sample"], true);
    EXPECT_EQ(out["sampled_over"], 200);
    EXPECT_EQ(out["has_guidelines"], false);
    EXPECT_EQ(out["has_schema"], true);
    std::string text = status_view("collections/n", "n", s);
    EXPECT_NE(text.find("  comments    200 (in the latest 200)\n  authors     11 (in the latest 200)\n"),
              std::string::npos);
    EXPECT_EQ(text.find("AWAITING"), std::string::npos);
    EXPECT_NE(text.find("  withdrawn   2\n"), std::string::npos);
    size_t lines = 0;
    // Each match begins at a newline, so stepping one character on finds every indented row once.
    // Eight of the 11 authors are printed. The summary rows are indented by two spaces and do not
    // match.
    for (size_t at = text.find("\n      "); at != std::string::npos; at = text.find("\n      ", at + 1)) ++lines;
    EXPECT_EQ(lines, 8u);

    // Without "counts" the published total is unknown, not zero: the text shows "?" and the JSON
    // null. The comment and author totals come from the rows, so they still have numbers.
    CollectionStatus bare = collection_status_of(J(R"({"items":[{"created_by":"a"}]})"), J("{}"));
    text = status_view("collections/n", "n", bare);
    EXPECT_NE(text.find("  published   ?\n  comments    0\n  authors     1\n"), std::string::npos) << text;
    EXPECT_EQ(status_json("collections/n", bare)["published"], nullptr);
}

}  // namespace
}  // namespace tarn::collection
