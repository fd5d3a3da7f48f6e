// Following collections: the feed body read from the flags, the views of the follow list and of
// the feed (when the reply admits it is only part of the picture), and the follow routes against
// the stand-in, where a refusal worded as a 200 reply must not read as success.
#include <gtest/gtest.h>

#include "base/args.hpp"
#include "collection/browse/follow.hpp"
#include "support/testing.hpp"

namespace tarn::collection {
namespace {

using test::J;

ParsedWords updates_args(std::vector<std::string> w) { return cli_args_split(w); }

TEST(FollowViews, UpdatesBodyKeepsOnlyWhatReads) {
    struct Case {
        std::vector<std::string> args;
        const char* body;
    };
    const Case cases[] = {
        {{"updates"}, "{}"},
        {{"updates", "--limit", "10", "--kind", "report"}, R"({"limit":10,"kind":"report"})"},
        {{"updates", "--kind", "report", "--limit", "ten"}, R"({"kind":"report"})"},
        {{"updates", "--limit", "-3", "--kind", ""}, "{}"},
        // The last --limit wins, and the members keep their order whatever the flags' order.
        {{"updates", "--kind", "app", "--limit", "x", "--limit", "2"}, R"({"limit":2,"kind":"app"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(json_compact(updates_body(updates_args(c.args))), c.body) << c.args.size();
}

TEST(FollowViews, UpdatesSayWhetherTheyAreEverything) {
    const std::string item =
        R"({"id":"C1","workspace":"w2","manifest":{"title":"Login fix","kind":"report","summary":"  first\nsecond"}})";
    const std::string row = "• Login fix\n    w2 · report  C1\n    first\n    tarn creations read C1\n";
    const std::string note(kInterestNote);
    struct Case {
        std::string reply;
        std::string text;
    };
    const Case cases[] = {
        {R"({"items":[)" + item + R"(],"complete":true})", row},
        {R"({"items":[)" + item + "]}", row + "\n(this is a page, not everything — ask for more with --limit)\n"},
        {R"({"items":[)" + item + R"(],"complete":false,"collections":{"unavailable":["w3","w4"]}})",
         row + "\n(incomplete: these workspaces did not answer — w3, w4)\n"},
        // No title falls back to the id; no kind drops its part; a control byte from the service is escaped.
        {R"({"items":[{"id":"C2","workspace":"w\u001b2","manifest":{}}],"complete":true})",
         "• C2\n    w\\x1b2  C2\n    tarn creations read C2\n"},
        {R"({"items":[],"collections":{"total":3}})", "nothing new from the 3 collection(s) you follow.\n" + note},
        {R"({"items":[]})",
         "you follow no collections — follow one with: tarn collection subscribe <slug> --workspace <ws>\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(updates_view(J(c.reply.c_str())), c.text) << c.reply;
}

TEST(FollowViews, ListRowsArePadded) {
    EXPECT_EQ(subscriptions_view(J(R"([{"workspace":"ws-1","collection":"notes"},{"collection":"x"}])")),
              "• notes                              ws-1\n• x                                  \n\n" +
                  std::string(kInterestNote));
    EXPECT_EQ(subscriptions_view(Json::array()),
              "you follow no collections — follow one with: tarn collection subscribe <slug> --workspace <ws>\n");
}

TEST(FollowRoutes, RefusalsAreErrorsAndTheListIsTheCallers) {
    test::Standin standin;
    ArtifactContext ctx{standin.url() + "//", test::token_with(R"({"sub":"u1","workspace":"ws-1"})"), "w2"};

    auto added = test::run(follow_change(ctx, "add", "notes", false));
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_TRUE(added->starts_with("following notes in w2\n"));
    auto journal = standin.journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(json_str(journal.back(), "path"), "/subscriptions/add") << "trailing slashes of the server dropped";
    EXPECT_EQ(json_str(journal.back(), "text"), R"({"workspace":"w2","collection":"notes"})");

    auto listed = test::run(follow_list(ctx, false));
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->starts_with("• notes ")) << *listed;
    EXPECT_EQ(*test::run(follow_change(ctx, "remove", "notes", false)), "unfollowed notes in w2\n");

    standin.set_switch("subscriptions_reply", J(R"({"add":{"error":"not a member"},"remove":{}})"));
    auto refused = test::run(follow_change(ctx, "add", "notes", false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "add: not a member");
    EXPECT_EQ(*test::run(follow_change(ctx, "remove", "notes", false)),
              "nothing to unfollow: notes in w2 is not in your list.\n`tarn collection subscriptions` prints the "
              "references exactly as they are stored.\n");
}

}  // namespace
}  // namespace tarn::collection
