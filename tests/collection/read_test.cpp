// What `read` and `files` print of one creation.
#include <gtest/gtest.h>

#include "collection/browse/read.hpp"
#include "support/testing.hpp"

namespace tarn::collection {
namespace {

using test::J;

// The clock is passed in, so ages can be checked exactly: a stamp 60,000 ms before now reads "1m
// ago".
TEST(CreationRead, TextView) {
    const uint64_t now = 5'000'000;
    Json record = J(R"({"id":"C1","created_by":"ann","manifest":{"title":"Deck","summary":"Why.",
        "withdrawn":{"by":"bob"},"live_url":"https://x","cites":["A","B"],
        "channel":{"id":"CH","label":"door","url":"https://d","guarded":true}}})");
    record["manifest"]["channel"]["stamped_at"] = now - 60'000;
    Json comments = J(R"([{"created_by":"cy","manifest":{"body":"nice"}},{}])");
    const std::string view = creation_read_view(record, &comments, now);
    // The record has no "status" and prints as "published", and no "snapshot" prints as "none".
    // The withdrawal names who did it but gives no reason, and the line says so.
    EXPECT_TRUE(view.starts_with("Deck\n\nWhy.\n\n  by        ann\n  status    published\n"
                                 "  WITHDRAWN by bob — no reason given\n  snapshot  none\n  live      https://x\n"
                                 "  cites     A, B\n\n  channel   CH \"door\"\n  url       https://d\n"))
        << view;
    EXPECT_NE(view.find("  as of     published 1m ago — a STAMP"), std::string::npos);
    // An empty comment object still gets its row, with "?" for the author and no text, so the rows
    // agree with the count.
    EXPECT_TRUE(view.ends_with("\n2 comment(s):\n  cy — nice\n  ? — \n")) << view;

    // A null withdrawal is no withdrawal; without --comments there is no comment block.
    EXPECT_EQ(creation_read_view(J(R"({"manifest":{"withdrawn":null,"status":"submitted"}})"), nullptr, now),
              "(untitled)\n\n  by        \n  status    submitted\n  snapshot  none\n");
    // An empty list differs from a null pointer: it means comments were asked for and there are
    // none, so the block is printed with 0.
    Json none = Json::array();
    EXPECT_TRUE(creation_read_view(J("{}"), &none, now).ends_with("\n0 comment(s):\n"));
}

// A body of white space counts as no post.md, so the closing note takes its place. Empty fields
// leave no heading behind: the empty live_url prints no "Live:" line.
TEST(CreationRead, MarkdownView) {
    Json record = J(R"({"manifest":{"title":"Deck","summary":"Why.","tags":["a","b"],"live_url":""}})");
    EXPECT_EQ(creation_markdown(record, " \n\t"),
              "# Deck\n\nWhy.\n\nTags: a, b\n\n_This post ships no `post.md`; the above is its manifest._\n");
    EXPECT_EQ(creation_markdown(J(R"({"manifest":{"cites":["X"],"live_url":"https://l"}})"), "## Reasoning\n"),
              "# (untitled)\n\nCites: X\n\nLive: https://l\n\n---\n\n## Reasoning\n");
}

// Only the exact names index.html and post.md get a remark. A missing size prints as 0 and a
// missing path as "?", so an incomplete entry still shows up.
TEST(CreationRead, FilesMarksBothViews) {
    EXPECT_EQ(creation_files_view("C1", J(R"([{"path":"index.html","size":1200},{"path":"post.md"},{"size":3}])")),
              "  index.html                                     1200  the human view\n"
              "  post.md                                           0  the agent view\n"
              "  ?                                                 3\n"
              "\nread one with: tarn artifact download C1 <path> --output ./<file>\n");
    EXPECT_EQ(creation_files_view("C1", Json::array()), "no files — this post is an abstract only\n");
}

}  // namespace
}  // namespace tarn::collection
