/*
 * Checks the text a finished child sends: the evidence about its test suite, the tagged message
 * around it, the advice for a dirty tree and the shortened report line. Verdict files are written
 * by hand under commit hashes and then looked up through a real git branch. The dirty-tree advice
 * is also executed in a copied repository, so its shell quoting is proved by effect as well as by
 * text. Assertions mostly look for fragments of the joined lines, which ties them to exact
 * wording.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.hpp"
#include "crew/gates/donemsg.hpp"
#include "crew/gates/reportdone.hpp"
#include "crew/gitfixture.hpp"

namespace tarn::crew {
namespace {
namespace fs = std::filesystem;
using gitfix::sh;

bool has(const std::string& body, std::string_view text) { return body.find(text) != std::string::npos; }

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (auto& l : lines) s += l + "\n";
    return s;
}

// The hash is both file name and field. The extra text is spliced in straight after a number, so
// it must be empty or begin with a comma.
void put_verdict(const fs::path& dir, const std::string& sha, const std::string& extra) {
    gitfix::put(dir / (sha + ".json"), "{\"sha\":\"" + sha + "\",\"at\":1,\"passed\":5" + extra + "}");
}

TEST(DoneEvidence, SuiteStateFromTheBranchCommits) {
    gitfix::Repo repo;
    sh(repo.lead, "git checkout -q -b kid");
    repo.commit(repo.lead, "connector/x.rs", "one");
    // The hash becomes a file name, so the newline that git prints after it has to go.
    std::string older(trim(sh(repo.lead, "git rev-parse HEAD")));
    repo.commit(repo.lead, "connector/x.rs", "two");
    std::string tip(trim(sh(repo.lead, "git rev-parse HEAD")));
    fs::path verdicts = repo.tmp / "v";

    auto none = DoneEvidence::collect(verdicts, repo.lead, "main", std::string("  "), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<SuiteState::NoneRecorded>(none.suite.v));
    auto text = joined(none.lines());
    EXPECT_TRUE(has(text, "⚠ Suite: NO FULL GATE HAS RUN ON ANY TREE THIS BRANCH HAS HAD"));
    EXPECT_TRUE(has(text, "Also run: nothing stated."));  // a blank statement is an absent one
    EXPECT_TRUE(has(text, "⚠ NOT run: the child stated nothing"));

    std::string failed = ",\"failed\":[";
    // Only the first name goes without a leading comma, giving \"t0\",\"t1\" and so on up to
    // \"t14\"; the closing bracket is added at the call.
    for (int i = 0; i < 15; ++i) failed += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
    // Only the older commit has a verdict, and the tip is one commit further on, hence 1 BEHIND.
    // Of the 15 failures, t0 to t11 are listed and 3 are merely counted.
    put_verdict(verdicts, older, failed + "]");
    text = joined(DoneEvidence::collect(verdicts, repo.lead, "main", std::nullopt, std::string("ui walk")).lines());
    EXPECT_TRUE(has(text, "— 1 commit(s) BEHIND it —")) << text;
    EXPECT_TRUE(has(text, "TARGETS ? · PASSED 5 · FAILED 15 · recorded at an unrecorded time."));
    EXPECT_TRUE(has(text, "     t11\n     … and 3 more.\n"));
    EXPECT_TRUE(has(text, "NOT run: ui walk"));

    // Now the tip has its own record, which is used in place of the older one. The VOID warning
    // must come before the counts, so that nobody reads them as a valid result first.
    put_verdict(verdicts, tip, ",\"state\":\"void\",\"selection\":\"cargo test --locked · crate connector\"");
    text = joined(DoneEvidence::collect(verdicts, repo.lead, "main", std::nullopt, std::nullopt).lines());
    EXPECT_LT(text.find("⚠ Suite: VOID"), text.find("Suite: TARGETS ?"));
    EXPECT_TRUE(has(text, "the gate's DEFAULT FULL suite."));

    // A missing worktree still yields a report: the base keeps its name but is marked unknown.
    auto gone = DoneEvidence::collect(verdicts, repo.tmp / "nowhere", "main", std::nullopt, std::nullopt);
    EXPECT_TRUE(has(joined(gone.lines()), "COULD NOT LOOK (no worktree to look at)"));
    EXPECT_TRUE(has(joined(gone.lines()), "Against: base unknown (main) · tip unknown"));
}

TEST(DoneMessage, EnvelopesCarryTheirAttributes) {
    DoneEvidence ev;
    // This input is changed in place through the test, so values set in one step, such as
    // verified, still hold in the later ones.
    DoneMessageInput in{.self_full = "kid-1", .feature = std::string(300, 'x'), .summary = std::string("s"),
                        .dir = "/w", .branch = "feat", .base = "main", .ahead = 2};
    auto m = done_message(in, ev);
    EXPECT_EQ(m.subject, "merge-request (feat)");
    EXPECT_TRUE(m.body.starts_with("<merge-request child=\"kid-1\" branch=\"feat\" base=\"main\" commits=\"2\">\n"));
    EXPECT_TRUE(has(m.body, "Feature: " + std::string(160, 'x') + " …\n"));
    EXPECT_TRUE(m.body.ends_with("Review & merge with: tarn feature merge kid-1\n</merge-request>"));

    // An unreadable status sets dirty to true, yet the body must not claim uncommitted changes, as
    // none were seen.
    in.dirt = {TreeDirt::Unreadable{"boom"}};
    in.verified = "gate.sh";
    m = done_message(in, ev);
    EXPECT_TRUE(has(m.body, "commits=\"2\" dirty=\"true\" verified=\"true\">"));
    EXPECT_TRUE(has(m.body, "WARNING: worktree status could NOT BE READ (boom)"));
    EXPECT_FALSE(has(m.body, "uncommitted changes"));

    // A rename row names two paths, and the advice uses the new one. The untracked log.txt gets
    // the other kind of advice, to exclude, move or delete it.
    in.dirt = {TreeDirt::Dirty{"R  old.rs -> new.rs\n?? log.txt\n"}};
    m = done_message(in, ev);
    EXPECT_TRUE(has(m.body, "committing IS right here: new.rs\n"));
    EXPECT_TRUE(has(m.body, "exclude, move or delete: log.txt\n"));

    // The dirt from the step above is still set, but the standalone opening tag carries no dirty
    // attribute, nor a branch, base or commit count.
    in.standalone = true;
    m = done_message(in, ev);
    EXPECT_EQ(m.subject, "done-request (standalone)");
    EXPECT_TRUE(m.body.starts_with("<done-request child=\"kid-1\" standalone=\"true\" folder=\"/w\" verified=\"true\">"));
    EXPECT_EQ(feature_line("short\nsecond"), "short …");
}

// A file name git prints unquoted can still hold shell syntax: every command printed for it must
// name the file, and only the file.
TEST(DoneMessage, DirtAdviceQuotesHostilePaths) {
    gitfix::Repo repo;
    // Without quotes a shell would end the command at the semicolon and then run touch, with
    // ${IFS} expanding to the separating whitespace. The name has no literal space, so git prints
    // it bare.
    std::string hostile = "y;touch${IFS}pwn";
    std::string tick = "it's";
    gitfix::put(repo.lead / hostile, "x");
    gitfix::put(repo.lead / tick, "x");
    sh(repo.lead, "echo b >> a.txt");
    std::string body = sh(repo.lead, "git status --porcelain");
    auto lines = dirt_lines(body);
    std::string text = joined(lines);
    EXPECT_TRUE(has(text, "git add -- 'a.txt' && git commit -m \"<subject>\" -- 'a.txt'")) << text;
    // Inside single quotes an apostrophe needs the sequence '\\'' to close, escape and reopen. The
    // leading slash anchors each exclude pattern at the repository root.
    EXPECT_TRUE(has(text, "printf '%s\\n' '/it'\\''s' '/y;touch${IFS}pwn' >> ")) << text;

    // Run the printed lines in a copy of the tree.
    sh(repo.tmp.path(), "cp -r lead copy && mkdir -p copy/.dev");
    std::string script;
    for (auto& l : lines) {
        std::string_view t = trim(l);
        if (t.starts_with("printf ") || t.starts_with("mv ") || t.starts_with("rm -rf ")) script += std::string(t) + "\n";
    }
    // An empty script would also leave no pwn file behind, so the three commands must be present
    // before the checks on their effects mean anything.
    ASSERT_EQ(std::count(script.begin(), script.end(), '\n'), 3) << text;
    sh(repo.tmp / "copy", script);
    EXPECT_FALSE(fs::exists(repo.tmp / "copy" / "pwn"));
    EXPECT_TRUE(fs::exists(repo.tmp / "copy" / ".dev" / "it's"));  // the first untracked path was moved
    std::string excluded = sh(repo.tmp / "copy", "cat \"$(git rev-parse --git-path info/exclude)\"");
    EXPECT_TRUE(has(excluded, "/" + hostile + "\n"));

    // Long lists show twelve paths, and only those twelve are named in a command.
    std::string many;
    // Fourteen names run from f0 to f13; the twelve shown end at f11, leaving 2 to be counted.
    for (int i = 0; i < 14; ++i) many += "?? f" + std::to_string(i) + "\n";
    text = joined(dirt_lines(many));
    EXPECT_TRUE(has(text, "      f11\n      … and 2 more\n")) << text;
    EXPECT_TRUE(has(text, "'/f11' >> ")) << text;
    EXPECT_FALSE(has(text, "'/f12'"));

    // Paths git had to quote leave no copy-paste line at all.
    text = joined(dirt_lines("?? \"a b\\tc\"\n"));
    // The row holds a backslash and a t inside git's own quotes, so it is not the literal file
    // name and must not reach a command.
    EXPECT_TRUE(has(text, "(git QUOTED every path above"));
    EXPECT_FALSE(has(text, "rm -rf"));
}

TEST(ReportLine, HeadAndWhatWasNotRepeated) {
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "line " + std::to_string(i) + "\n";
    // With several ids the head lists them all but the command names just the first. The trailer
    // points to the issue when there are ids and says \"see above\" otherwise. Of 40 lines one is
    // shown, leaving 39; a text that fits after trimming gets no trailer, and the spill note
    // precedes it.
    struct Case { std::string text; std::vector<std::string> ids; std::optional<std::string> spill; std::string want; };
    Case cases[] = {
        {forty, {"0042", "0043"}, std::nullopt,
         "Detail on #0042, #0043 — pull it with `tarn issue show 0042`.\nline 0\n(+39 more line(s) — NOT repeated "
         "here; on the issue)"},
        {"\n  only  \n", {}, std::string("FULL TEXT: /t/sent-1.md"), "FULL TEXT: /t/sent-1.md\nonly"},
        // One line past the cut still says that something was not repeated, with a count of 0.
        {std::string(250, 'a'), {}, std::nullopt,
         std::string(200, 'a') + "\n(+0 more line(s) — NOT repeated here; see above)"},
    };
    for (auto& c : cases) EXPECT_EQ(report_line(c.text, c.ids, c.spill), c.want);
}

}  // namespace
}  // namespace tarn::crew
