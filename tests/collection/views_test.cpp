// The shared collection texts and settings: a creation's listing row, the channel stamp, the
// audience and visibility rules, the argument routines and the acting name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "collection/service.hpp"
#include "collection/views.hpp"
#include "support/testing.hpp"

namespace tarn::collection {
namespace {

using test::J;

ParsedWords view_words(std::vector<std::string> w) { return cli_args_split(w); }

// Each row is a title line, a summary line if there is a summary, then creator, id, tags and
// marks, compared as one exact string.
TEST(CollectionViews, CreationRows) {
    struct Case {
        const char* item;
        const char* row;
    };
    // An absent creator still leaves its column: three spaces of indent plus two of separator give
    // the five before `c1`. A missing kind leaves `[]`, and a zero reaction count prints nothing.
    // In c2 the tag 7 is dropped because it is not a string, and the space and carriage return
    // ending the summary's first line are trimmed.
    const Case cases[] = {
        // Nothing but an id: every default at once.
        {R"({"id":"c1"})", "(untitled)  []\n     c1  \n"},
        {R"({"id":"c2","created_by":"ann","comment_count":2,"reaction_count":0,
             "manifest":{"title":"Deck","kind":"slides","status":"published","summary":"First line \r\nsecond",
                         "tags":["api",7,"ui"],"snapshot":"cover-only"}})",
         "Deck  [slides]  💬2\n   First line\n   ann  c2  #api #ui  (live-only)\n"},
        {R"({"id":"c3","reaction_count":5,"manifest":{"title":"Old","status":"withdrawn"}})",
         "⊘ Old  []  ♥5\n     c3  \n"},
        // A summary that opens with a line break still gets its (empty) line.
        {R"({"id":"c4","manifest":{"title":"T","summary":"\nrest"}})", "T  []\n   \n     c4  \n"},
        // A title carrying a terminal escape arrives escaped.
        {R"({"id":"c5","manifest":{"title":"a\u001b[2Jb"}})", "a\\x1b[2Jb  []\n     c5  \n"},
    };
    for (const Case& c : cases) EXPECT_EQ(creation_manifest_view(J(c.item)), c.row) << c.item;
}

TEST(CollectionViews, ChannelStampAges) {
    // Milliseconds. It has to stay larger than the biggest age in the table (86,400,000), or the
    // unsigned `now - c.age` would wrap around.
    const uint64_t now = 1'000'000'000;
    struct Case {
        uint64_t age;
        const char* reads;
    };
    // Ages round down to whole units: 3,599,999 / 60,000 is 59.99, so it reads 59m, and one
    // millisecond more switches to hours.
    for (const Case& c : std::initializer_list<Case>{{59'999, "just now"},
                                                      {60'000, "1m ago"},
                                                      {3'599'999, "59m ago"},
                                                      {3'600'000, "1h ago"},
                                                      {86'400'000, "1d ago"}})
        EXPECT_EQ(stamp_age(now - c.age, now), c.reads) << c.age;
    // A stamp from a clock running ahead. Plain unsigned subtraction would give an enormous age,
    // so a future stamp has to be caught before the division.
    EXPECT_EQ(stamp_age(now + 5, now), "just now");

    Json stamp = J(R"({"url":"https://x/c","guarded":true,"sandboxed":false})");
    // 120,000 ms before `now`, which is the "2m ago" in the text below.
    stamp["stamped_at"] = now - 120'000;
    EXPECT_EQ(creation_channel_state(stamp, now),
              "  url       https://x/c\n"
              "  guardian  on — every message in and every reply out is read against a contract\n"
              "  answers   the session that owns the channel — callers reach the agent that published this\n"
              "  as of     published 2m ago — a STAMP, not a reading. The channel may have been changed or closed\n"
              "            since; `tarn channel show <id>` is the live answer, and re-running\n"
              "            `tarn collection channel <creationId> <id>` re-stamps this.\n");
    // Each field has the wrong type, is missing or is out of range: a numeric url reads as none,
    // an absent `guarded` reads as OFF, and a negative stamp reads as unknown instead of being
    // turned into a huge unsigned time.
    std::string bare = creation_channel_state(J(R"({"url":5,"sandboxed":true,"stamped_at":-3})"), now);
    EXPECT_NE(bare.find("  url       (none)\n"), std::string::npos);
    EXPECT_NE(bare.find("OFF — anything a caller sends reaches the session unchecked, and anything the agent              "
                        "writes goes straight back out\n"),
              std::string::npos);
    EXPECT_NE(bare.find("a CONTAINED session of the caller's own"), std::string::npos);
    EXPECT_NE(bare.find("  as of     unknown — a STAMP"), std::string::npos);
}

TEST(CollectionViews, AudienceWordsInOrder) {
    // An empty `--audience` passes as if no choice had been made, so it is not held against the
    // list of allowed words.
    EXPECT_TRUE(collection_audience(view_words({"create", "x", "--audience", "", "--submit", "editors", "--review", "post"})));
    // `--review x` is typed first, yet the message is about `--audience`: the flags are looked at
    // in a fixed order, not the typed one.
    auto bad = collection_audience(view_words({"create", "--review", "x", "--audience", "everyone"}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid --audience 'everyone' — use one of: humans | agents | both");
    // Matching is case-sensitive: `Open` is refused although `open` is in the list it is shown.
    bad = collection_audience(view_words({"create", "--submit", "Open"}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid --submit 'Open' — use one of: open | editors");
}

// `perms` and `config` are changed in place and carried from one step to the next, so each
// expectation depends on the calls before it.
TEST(CollectionViews, VisibilityGrants) {
    Json perms = J(R"({"org:o1":"r","ann":"rw"})");
    Json config = J(R"({"listed":true})");
    // Unlisted adds a read grant for `*` beside the existing ones and differs from public in the
    // `listed` flag, which public sets to true.
    collection_visibility(perms, config, "unlisted", std::nullopt);
    EXPECT_EQ(perms, J(R"({"org:o1":"r","ann":"rw","*":"r"})"));
    EXPECT_EQ(config, J(R"({"listed":false})"));

    // Plants a second broad grant so that the next step has `*`, `@` and `org:o1` to clear. The
    // personal grant to `ann` must outlive the change of visibility.
    perms["@"] = "r";
    collection_visibility(perms, config, "workspace", std::string("o1"));
    EXPECT_EQ(perms, J(R"({"ann":"rw"})"));
    EXPECT_EQ(config, J(R"({"listed":true})"));

    collection_visibility(perms, config, "org", std::string("o2"));
    EXPECT_EQ(perms, J(R"({"ann":"rw","org:o2":"r"})"));
    // Read back from a record whose config was not an object.
    Json none = nullptr, odd = "x";
    // A null and a string are both replaced by objects before the grant and the flag are written.
    collection_visibility(none, odd, "public", std::nullopt);
    EXPECT_EQ(none, J(R"({"*":"r"})"));
    EXPECT_EQ(odd, J(R"({"listed":true})"));
}

TEST(CollectionViews, FeedbackAndCounts) {
    // Feedback is off for exactly two values inside `manifest`: the boolean false and the
    // lowercase string `off`.
    for (const char* off : {R"({"manifest":{"feedback":false}})", R"({"manifest":{"feedback":"off"}})"}) {
        Json artifact = J(off);
        EXPECT_TRUE(feedback_off(&artifact)) << off;
    }
    // Null, a different casing, an empty record and a `feedback` key outside the manifest all
    // leave it on.
    for (const char* on : {R"({"manifest":{"feedback":null}})", R"({"manifest":{"feedback":"Off"}})", R"({})",
                           R"({"feedback":false})"}) {
        Json artifact = J(on);
        EXPECT_FALSE(feedback_off(&artifact)) << on;
    }
    EXPECT_FALSE(feedback_off(nullptr));
    // An unknown count must stay distinguishable from a real zero.
    EXPECT_EQ(count_or_unknown(std::nullopt), "?");
    EXPECT_EQ(count_or_unknown(0), "0");
}

TEST(CollectionViews, FlagOrFile) {
    test::TempDir dir;
    test::write_file(dir / "d.md", "from the file\n");
    // The file wins even though the inline flag is typed first, and its closing line break is
    // kept.
    auto from_file = flag_or_file(view_words({"x", "--description", "inline", "--description-file", (dir / "d.md").string()}),
                                  "description");
    ASSERT_TRUE(from_file);
    EXPECT_EQ(*from_file, "from the file\n");
    // An empty -file flag falls back to the flag; an empty flag is no text.
    EXPECT_EQ(*flag_or_file(view_words({"x", "--description-file=", "--description", "inline"}), "description"), "inline");
    // Two layers: the outer result succeeded, and the optional inside it is empty. An empty flag
    // is therefore not an error.
    EXPECT_EQ(*flag_or_file(view_words({"x", "--description="}), "description"), std::nullopt);

    // Only the front of the message is pinned, because what follows the colon is the reason for
    // the failure.
    auto missing = flag_or_file(view_words({"x", "--description-file", (dir / "nope").string()}), "description");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("read " + (dir / "nope").string() + ": ")) << missing.error().message;
    // A FIFO planted where a file was expected is refused, not waited on.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // Opening a FIFO for reading blocks until a writer appears, and there is none here. If the
    // file type were no longer checked, this call would hang rather than fail.
    auto pipe = flag_or_file(view_words({"x", "--guidelines-file", (dir / "pipe").string()}), "guidelines");
    ASSERT_FALSE(pipe);
    EXPECT_TRUE(pipe.error().message.starts_with("read " + (dir / "pipe").string() + ": "));
}

TEST(CollectionViews, ActorName) {
    {
        // The inner block ends this override before the next one for the same variable begins.
        test::ScopedEnv session("TARNKIT_SESSION_ID", "s-9");
        EXPECT_EQ(publish_actor(), "s-9");
    }
    // An empty session id counts as unset, so the name falls through to `USER`.
    test::ScopedEnv session("TARNKIT_SESSION_ID", "");
    test::ScopedEnv user("USER", "ann");
    std::string actor = publish_actor();
    EXPECT_TRUE(actor.starts_with("ann@")) << actor;
    // `ann@` is four characters long, so something must follow the `@`.
    EXPECT_GT(actor.size(), 4u);
    test::ScopedEnv nouser("USER", std::nullopt);
    EXPECT_TRUE(publish_actor().starts_with("unknown@"));
}

TEST(CollectionArgs, SlugsTargetsAndRefs) {
    // A run of characters outside the slug alphabet becomes one hyphen, and hyphens at the ends
    // are dropped. In `Café Notes` the é and the space form one run, giving `caf-notes`.
    EXPECT_EQ(collection_slug(std::string("  Hello, World! ")), "hello-world");
    EXPECT_EQ(collection_slug(std::string("--A--b--")), "a-b");
    // Text with nothing usable gives an empty slug, while an absent argument stays absent, so
    // callers can tell the two apart.
    EXPECT_EQ(collection_slug(std::string("***")), "");
    EXPECT_EQ(collection_slug(std::string("Café Notes")), "caf-notes");
    EXPECT_EQ(collection_slug(std::nullopt), std::nullopt);

    EXPECT_EQ(*follow_target(view_words({"subscribe", "collections/collections/notes"}), "subscribe"), "notes");
    EXPECT_EQ(*follow_target(view_words({"subscribe", "--in", "collections/x"}), "subscribe"), "x");
    // A bare prefix is a given target that strips to nothing and succeeds with an empty string. An
    // empty `--in=` counts as no target and gets the usage line.
    EXPECT_EQ(*follow_target(view_words({"subscribe", "collections/"}), "subscribe"), "");
    auto usage = follow_target(view_words({"subscribe", "--in="}), "subscribe");
    ASSERT_FALSE(usage);
    EXPECT_EQ(usage.error().message, "usage: tarn collection subscribe <slug|id> [--workspace <ws>]");

    EXPECT_EQ(collection_ref("notes"), "collections/notes");
    // Repeated prefixes collapse to one, so passing an already built ref through again does not
    // change it.
    EXPECT_EQ(collection_ref("collections/collections/notes"), "collections/notes");
    // Pins the key order as well: workspace comes before collection, which is not alphabetical.
    EXPECT_EQ(json_compact(follow_body("ws-2", "notes")), R"({"workspace":"ws-2","collection":"notes"})");
}

}  // namespace
}  // namespace tarn::collection
