// The reader of a test run's text and the judgements made from it, for the merge gate and for
// `feature land` (whose gate judgement also reads runs that printed no summary).
#include <gtest/gtest.h>

#include "crew/landing/land.hpp"
#include "crew/gates/testrun.hpp"
#include "support/testing.hpp"

namespace tarn::crew {
namespace {

// A complete, passing summary: 26 of 26 targets, 1203 passed, none failed. The tests below use it
// wherever the summary itself should not be the cause of a refusal.
constexpr const char* kGreen = "cargo-test-gate: TARGETS 26/26 reported · PASSED 1203 · FAILED 0";

TEST(CrewTestRun, TargetsLine) {
    // The noise in front shows that the summary is found on a later line, and past the script's
    // own name at the start of that line.
    auto t = read_targets_line(std::string("noise\n") + kGreen + "\n");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->reported, 26u);
    EXPECT_EQ(t->total, 26u);
    EXPECT_EQ(t->passed, 1203u);
    EXPECT_EQ(t->failed, 0u);
    EXPECT_EQ(targets_refusal(*t), std::nullopt);
    // A count that is missing or not a number voids the whole line, so a cut-off summary cannot be
    // read as zero failures.
    EXPECT_EQ(read_targets_line("TARGETS 26/26 reported · PASSED 3 · FAILED"), std::nullopt);
    EXPECT_EQ(read_targets_line("TARGETS x/26 reported · PASSED 3 · FAILED 0"), std::nullopt);
    // The value is above 4294967295, the largest 32-bit number, and gives no number instead of a
    // wrapped one.
    EXPECT_EQ(number_after("PASSED 99999999999", "PASSED"), std::nullopt);  // overflow

    struct Case {
        TargetsLine line;
        const char* refusal;
    };
    // The line's fields are reported, total, passed and failed. The last two cases share one text:
    // 26 of 26 targets with no test counted, and five passes with no target, are both an absent
    // verdict.
    const Case cases[] = {
        {{25, 26, 1203, 0}, "only 25 of 26 TARGETS reported. cargo is fail-fast ACROSS TARGETS, so the ones behind the "
                            "stop never ran and appear nowhere in the output — a skip here reads exactly like a pass "
                            "(#0303)."},
        {{26, 26, 1203, 2}, "2 test(s) FAILED — nothing to land"},
        {{26, 26, 0, 0}, "the gate reported no verdict at all — it was killed, or it never compiled. An absent result "
                         "is not a pass."},
        {{0, 0, 5, 0}, "the gate reported no verdict at all — it was killed, or it never compiled. An absent result "
                       "is not a pass."},
    };
    for (const Case& c : cases) EXPECT_EQ(targets_refusal(c.line), c.refusal) << c.refusal;
}

TEST(CrewTestRun, Judgements) {
    using K = RunJudgement::Kind;
    // Holds compiler errors and no `test result:` line; `one_ok` adds one such line. That alone
    // separates the two exit 2 cases below: a build that failed, and a run that started but
    // reached no verdict.
    const std::string errors = "error[E0433]: nope\nerror: could not compile\n";
    const std::string one_ok = errors + "test result: ok. 3 passed; 0 failed\n";
    struct Case {
        std::optional<int> exit;
        std::string text;
        K kind;
    };
    // Neither the exit nor the text decides alone. Exit 76 counts as a full run with the green
    // summary and as no verdict without it, while a run with no exit code is still judged if its
    // text shows a failed result, even an indented one.
    const Case cases[] = {
        {0, "", K::AllRan},
        {1, "", K::Judged},
        {2, errors, K::DidNotBuild},
        {2, one_ok, K::NoVerdict},
        {std::nullopt, "   test result: FAILED. 1 passed; 1 failed\n", K::Judged},
        {76, kGreen, K::AllRan},
        {76, "", K::NoVerdict},
        {std::nullopt, kGreen, K::NoVerdict},  // a killed run never reads as having passed
    };
    for (const Case& c : cases) EXPECT_EQ(judge_run(c.exit, read_test_run(c.text)).kind, c.kind) << c.text;
    // The exit code is carried along in the judgement, also when nothing was built.
    EXPECT_EQ(judge_run(2, read_test_run(errors)).exit, 2);
}

TEST(CrewLandJudge, RunsWithoutASummary) {
    using K = land::GateJudgement::Kind;
    // Success without a summary gets a kind of its own, so that callers can tell it from a green
    // that the counts support.
    EXPECT_EQ(land::judge_gate("all good\n", true).kind, K::GreenUncorroborated);
    EXPECT_EQ(land::judge_gate(kGreen, false).kind, K::Green);  // the summary decides, not the exit
    // Shared opening for runs that ended before any verdict. Cases without it are plain failures
    // of the oracle, which must not be worded as unverified.
    const std::string cnv = "COULD NOT VERIFY — no verdict was reached, and this is NOT a red: ";
    struct Case {
        const char* output;
        std::string why_start;
    };
    // The kill notice wins over the compile line after it. For a queued run the reason takes the
    // final wait, 95s and not the earlier 40s, and names the holders up to the full stop, dropping
    // "more".
    const Case cases[] = {
        {"KILLED by SIGKILL\n   Compiling x\n", cnv + "the gate was KILLED by a signal before it reached a verdict. "},
        {"   Compiling x\nerror: nope\n", "the oracle failed and printed no summary — see its output above"},
        {"still queued after 40s\nwaited 95s\n", cnv + "the gate was never admitted to a compile slot — it was still "
                                                       "QUEUED when it ended (queued 95s). "},
        {"still queued after 5s, holders: pid 7 in /w. more\n",
         cnv + "the gate was never admitted to a compile slot — it was still QUEUED when it ended (queued 5s behind "
               "pid 7 in /w). "},
        {"boom\n", "the oracle failed and printed no summary — see its output above"},
    };
    for (const Case& c : cases) {
        auto j = land::judge_gate(c.output, false);
        EXPECT_EQ(j.kind, K::Refused);
        EXPECT_TRUE(j.why.starts_with(c.why_start)) << j.why;
    }
}

TEST(CrewLandJudge, DecisionsIssuesAndBothSides) {
    land::Survey s;
    EXPECT_EQ(land::decide(s, false), land::Decision::Level);
    // Each commit is an id, a subject and its files. The subjects hold a repeated issue number and
    // one with five digits, to test how issues are picked out.
    s.commits = {{"a", "fix #0467 and #0467 again, not #12345", {"x.rs", "y.rs"}}, {"b", "see #0012", {"z.rs"}}};
    s.behind = 2;
    s.base_files = {"y.rs", "w.rs", "z.rs"};
    // Being behind is reported before the missing gate script, which shows up in the next call,
    // once the flag says a rebase was done.
    EXPECT_EQ(land::decide(s, false), land::Decision::Behind);
    EXPECT_EQ(land::decide(s, true), land::Decision::NoGateScript);  // still behind after a rebase: on to the script
    s.gate_present = true;
    EXPECT_EQ(land::decide(s, true), land::Decision::Gate);
    // Numbers come in order of first mention across the commits; the repeated one is listed once
    // and the five-digit one is left out.
    EXPECT_EQ(land::issues_named(s), (std::vector<std::string>{"0467", "0012"}));
    // Files are gathered over both commits: `y.rs` comes from the first and `z.rs` from the
    // second. `x.rs` was changed on the branch alone and `w.rs` on the base alone, so neither is
    // listed.
    EXPECT_EQ(land::files_on_both_sides(s), (std::vector<std::string>{"y.rs", "z.rs"}));
}

TEST(CrewLandJudge, Subtraction) {
    tarn::test::TempDir dir;
    // Every call replaces the same record, so each expectation below sees just the JSON written
    // before it.
    auto write = [&](const char* json) { tarn::test::write_file(dir / "abcdef0.json", json); };
    // Has to run before the first write, while the folder holds no record.
    EXPECT_TRUE(land::subtraction_text(dir.path(), "abcdef0", "origin/main")
                    .starts_with("\n\n  no verdict record for abcdef0 on this box"));
    // Nine names against a list that shows eight, hence "+1 more". The two unnamed failures are
    // told apart from the nine, not added to them.
    write(R"({"failed":["t1","t2","t3","t4","t5","t6","t7","t8","t9"],"unnamedFailures":2})");
    EXPECT_EQ(land::subtraction_text(dir.path(), "abcdef0", "origin/main"),
              "\n\n  9 failure(s), NONE classified — this verdict carries no base comparison (a gate older than #0525, "
              "or a run that could not read its merge base), so all 9 are UNKNOWN rather than inherited or recurring: "
              "t1, t2, t3, t4, t5, t6, t7, t8, +1 more, and 2 further occurrence(s) this run could not NAME, so this "
              "subtraction is INCOMPLETE (#0670)");
    // One name per class: `a` inherited, `b` recurring, `c` new. `d` is in none of the lists, so
    // it is unclassified and counts with the new ones. The base is cut to 12 characters.
    write(R"({"failed":["a","b","c","d"],"classifiedAgainst":"0123456789abcdef","inherited":["a"],"recurring":["b"],"newFailures":["c"]})");
    EXPECT_EQ(land::subtraction_text(dir.path(), "abcdef0", "origin/main"),
              "\n\n  4 failure(s), 1 inherited from base 0123456789ab, 1 NEW: c, 1 ALSO SEEN FAILING at commit(s) this "
              "tree is not descended from and so NOT attributed to this branch, though still counted as blocking: b, "
              "1 UNCLASSIFIED and so counted with the NEW ones: d");
    // Without a `failed` list the unnamed count must still surface, or three failures would read
    // as none.
    write(R"({"unnamedFailures":3})");
    EXPECT_TRUE(land::subtraction_text(dir.path(), "abcdef0", "x").starts_with("\n\n  no NAMED failures, but 3 failure"));
    write("[1]");
    EXPECT_EQ(land::subtraction_text(dir.path(), "abcdef0", "x"), "\n\n  no failures");
    // A name that is no commit id never becomes a file name.
    tarn::test::write_file(dir / "abc.json", R"({"failed":["t1"]})");
    // The record `abc.json` exists and names a failure, so this answer shows that the name was
    // refused, not that the file was absent.
    EXPECT_TRUE(land::subtraction_text(dir.path(), "abc", "x").starts_with("\n\n  no verdict record for abc on"));
}

}  // namespace
}  // namespace tarn::crew
