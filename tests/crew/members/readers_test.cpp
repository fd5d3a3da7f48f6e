// The shared crew readers: the acting lead, the issues a brief names and which source answers for
// them, the directory of a child, and the shell-quoting of a stop-hook text.
#include <gtest/gtest.h>

#include "crew/members/readers.hpp"
#include "support/testing.hpp"

namespace tarn::crew {
namespace {

TEST(CrewReaders, Lead) {
    // The environment variable stands in when no usable id is passed. Set to an empty string, it
    // counts as no session, so the last check gets the error.
    tarn::test::ScopedEnv env("TARNKIT_SESSION_ID", "S1");
    EXPECT_EQ(*require_lead(std::string()), "S1");  // an empty --lead is no lead
    EXPECT_EQ(*require_lead(std::string("L")), "L");
    tarn::test::ScopedEnv unset("TARNKIT_SESSION_ID", "");
    EXPECT_EQ(require_lead(std::nullopt).error().message,
              "No lead session. Run inside a Tarnkit session, or pass --lead <id>.");
}

TEST(CrewReaders, IssueIdsAndTheirSource) {
    // An id is exactly four digits after the hash: #12345 and #012 are dropped, the repeated #0123
    // is kept once, and the letter after #0999 does not spoil it.
    EXPECT_EQ(issue_ids_in("#0123, then #12345, #012 and #0123 again; #0999x"),
              (std::vector<std::string>{"0123", "0999"}));
    // A non-empty ledger decides the ids. An id that appears just in the text, here 0490, is kept
    // apart as a label name; one found in both places is not reported twice.
    auto ledger = std::get<SubjectIds::Ledger>(subject_ids("fix #0490", {{"0491", "t"}}).v);
    EXPECT_EQ(ledger.ids, (std::vector<std::string>{"0491"}));
    EXPECT_EQ(ledger.label_names, (std::vector<std::string>{"0490"}));
    EXPECT_TRUE(std::get<SubjectIds::Ledger>(subject_ids("fix #0491", {{"0491", "t"}}).v).label_names.empty());
    EXPECT_EQ(std::get<SubjectIds::Brief>(subject_ids("fix #0490", {}).v).ids, (std::vector<std::string>{"0490"}));
    EXPECT_TRUE(std::holds_alternative<SubjectIds::Silent>(subject_ids(std::nullopt, {}).v));
    EXPECT_EQ(render_ids({}), "");
    EXPECT_EQ(render_ids({"0001", "0002"}), "#0001, #0002");
}

TEST(CrewReaders, SmallRules) {
    using tarn::test::J;
    EXPECT_EQ(childmode::child_directory(J(R"({"worktreePath":"","directory":"/d"})"), "/s"), "/d");
    EXPECT_EQ(childmode::child_directory(J(R"({"worktreePath":"/w","directory":"/d"})"), "/s"), "/w");
    // A worktreePath that is not a string is ignored, so the fallback argument is returned.
    EXPECT_EQ(childmode::child_directory(J(R"({"worktreePath":7})"), "/s"), "/s");
    EXPECT_EQ(crew_oracle(J(R"({"oracle":"  make test "})")), "make test");
    EXPECT_EQ(crew_oracle(J(R"({"oracle":"  "})")), std::nullopt);
    // The body closes the quote, adds an escaped quote and reopens it.
    EXPECT_EQ(sh_single_quote_body("it's"), "it'\\''s");
    EXPECT_FALSE(json_text_differs(J(R"({"a":1})"), R"({"a":1})"));
    EXPECT_EQ(base_and_work_line("base `main` = main @ 1", 2, 0), "base `main` = main @ 1 — 2 committed on the branch, 0 uncommitted");
}

}  // namespace
}  // namespace tarn::crew
