// Issue files: the header order, round trips, hand-written files, the status words, the time
// stamps and the id rule that keeps a request inside the issue folders.
#include <gtest/gtest.h>

#include "issue/storage/record.hpp"
#include "support/testing.hpp"

namespace tarn::issue {
namespace {

// Pins the text form of an issue through issue_render, issue_parse and issue_to_json. sample()
// supplies a filled issue; the first test renders it and compares the JSON of the parsed text with
// that of the original, the second hands text straight to the parser, and the third checks the
// status and id helpers, which need no issue. sample() leaves status and scope unset, so the
// "ready" and "session" expected in the rendered header come from defaults.
Issue sample() {
    Issue i;
    i.id = "0007";
    i.title = "Fix it";
    i.labels = {"a", "b"};
    i.verify = test::J(R"({"type":"command","text":"make test"})");
    i.session = "s-1";
    i.created = "2026-03-04T05:06:07.089Z";
    i.question = test::J(R"({"text":"which?"})");
    i.answer = "yes";
    i.body = "line one\nline \"two\"";
    return i;
}

TEST(IssueRecord, RendersKeysInOrderAndReadsBack) {
    Issue i = sample();
    const std::string text = issue_render(i);
    EXPECT_TRUE(text.starts_with("---\nid: \"0007\"\ntitle: \"Fix it\"\nstatus: \"ready\"\nscope: \"session\"\n"
                                 "labels: [\"a\",\"b\"]\n"));
    // The body follows the closing fence as it stands: its quotes are not escaped, and a newline
    // ends the text although sample() has none there.
    EXPECT_NE(text.find("\n---\nline one\nline \"two\"\n"), std::string::npos);
    EXPECT_EQ(text.find("revisions"), std::string::npos);
    auto back = issue_parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(issue_to_json(*back, true), issue_to_json(i, true));
    // With revisions the twentieth line comes last; JSON shows their number, `full` the entries.
    i.revisions = {test::J(R"({"at":"x","body":"old"})"), test::J(R"({"at":"y","body":"older"})")};
    // Rendering, parsing and rendering again means the revisions must survive reading as well as
    // writing to show up here.
    const std::string with = issue_render(*issue_parse(issue_render(i)));
    EXPECT_NE(with.find("blocked: null\nrevisions: [{"), std::string::npos);
    const Json j = issue_to_json(i, true);
    EXPECT_EQ(j["revisions"], 2);
    EXPECT_EQ(j["revisionBodies"].size(), 2u);
    EXPECT_EQ(test::keys_of(issue_to_json(i, false)).size(), 20u);
}

TEST(IssueRecord, HandWrittenFiles) {
    // The second fence ends the header, so the third stays in the body, which reads "body\n---"
    // once its outer blanks are trimmed.
    auto i = issue_parse(" --- \r\nid: \"0001\"\r\ntitle: Fix the login\r\nstatus: done\nbranch:x\nowner: \n"
                         "disposition: Crew\nquestion: \"text\"\nanswer:    \nlabels: [\"a\",1,\"b\"]\n---\n\n  body\n---\n");
    ASSERT_TRUE(i);
    EXPECT_EQ(i->title, "Fix the login");
    EXPECT_EQ(i->status, "archived");
    EXPECT_FALSE(i->branch);  // no space after the colon: ignored
    // Blank values differ by key: owner keeps an empty string, while answer reads as absent.
    EXPECT_EQ(i->owner, "");
    EXPECT_EQ(i->disposition, "inline");
    EXPECT_FALSE(i->question);
    EXPECT_FALSE(i->answer);
    EXPECT_EQ(i->labels, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(i->body, "body\n---");
    EXPECT_EQ(i->created.size(), 24u);  // the time of the read
    EXPECT_FALSE(issue_parse("\n---\nid: \"1\"\n---\n"));
    EXPECT_FALSE(issue_parse("---\ntitle: x\n---\n"));
    // A bare number as id reads as the empty string, yet the file is accepted, unlike one with no
    // id key. The missing closing fence is accepted too.
    EXPECT_EQ(issue_parse("---\nid: 12\nstatus: true\nstatus: frob\n")->id, "");
    EXPECT_EQ(issue_parse("---\nid: x\nstatus: frob\n")->status, "frob");
    EXPECT_TRUE(issue_is_open("frob"));
}

TEST(IssueRecord, StatusWordsStampsAndIds) {
    for (auto [word, stored] : std::vector<std::pair<const char*, const char*>>{
             {"reopen", "ready"}, {"backlog", "ready"}, {"start", "in_progress"}, {"work", "in_progress"},
             {"paused", "paused"}, {"close", "archived"}, {"done", "archived"}, {"archive", "archived"}})
        EXPECT_EQ(issue_status_word(word), stored) << word;
    EXPECT_FALSE(issue_status_word("Done"));
    EXPECT_FALSE(issue_is_open("paused"));
    // Digits are padded to four places, so 7 and 07 name the same issue; 10000 is longer already
    // and stays.
    EXPECT_EQ(issue_id_word("7"), "0007");
    EXPECT_EQ(issue_id_word("07"), "0007");
    EXPECT_EQ(issue_id_word("10000"), "10000");
    EXPECT_EQ(issue_id_word("abc_x-1"), "abc_x-1");
    for (const char* bad : {"", "../../README", "a/b", "x.md", ".", "..", "a b", "0007\n"})
        EXPECT_FALSE(issue_id_word(bad)) << bad;
}

}  // namespace
}  // namespace tarn::issue
