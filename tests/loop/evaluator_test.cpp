// The independent evaluator: its verdict reading, its prompt and its start.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/text.hpp"
#include "loop/evaluator.hpp"
#include "support/testing.hpp"

namespace tarn::loop {
namespace {

namespace fs = std::filesystem;
using test::J;

// Follows the evaluator through its three stages: reading a verdict out of free text, composing
// the prompt, and starting the program that answers it. The first two stages are checked on plain
// strings. The start is checked by running a fake evaluator script, found through PATH or named in
// an environment variable, whose output and exit status are steered by further variables. The
// script records each run in a journal, which the tests read back to see the arguments,
// environment and working directory it was given.
TEST(EvaluatorVerdict, Candidates) {
    struct Case {
        const char* output;
        // Empty means no usable verdict. The last candidate wins, so "done" followed by "continue"
        // gives "continue". An object nested in another one counts, while braces inside a quoted
        // string, an unclosed object and the capitalised "DONE" do not.
        std::optional<std::string> verdict;
    } cases[] = {
        {"I looked around.\n{\"verdict\":\"continue\"}\n{\"verdict\":\"done\"}", "done"},
        {"{\"verdict\":\"done\"} then {\"verdict\":\"continue\",\"reason\":\"r\"}", "continue"},
        {"prose only, \"a string with {\\\"verdict\\\":\\\"done\\\"} inside\"", std::nullopt},
        {"{\"verdict\":\"DONE\"}", std::nullopt},
        {"{\"outer\":{\"verdict\":\"done\"}, \"x\": 1}", "done"},
        {"}{ unbalanced {\"verdict\":\"continue\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = evaluator_verdict_parse(c.output);
        // Folding both outcomes into one optional lets a missing verdict and a wrong one go
        // through the same comparison.
        EXPECT_EQ(v ? std::optional<std::string>(v->verdict) : std::nullopt, c.verdict) << c.output;
    }
    // Text fields are trimmed, and guidance holding nothing but blanks becomes absent, so callers
    // need not test for blank text.
    auto v = evaluator_verdict_parse(R"({"verdict":"continue","reason":"  tests fail ","guidance":" "})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->reason, "tests fail");
    EXPECT_FALSE(v->guidance);
}

TEST(EvaluatorPrompt, Sections) {
    EvaluatorPromptInput in;
    // A blank task counts as no task, so its heading must be missing from the prompt below.
    in.task = "  ";
    in.until = "all green";
    in.oracle = "tarn issue pending";
    in.oracleStatus = OracleStatus::failed;
    in.oracleOutput = "  2 pending \n";
    // Five characters over the 6000 that are kept. The cut is made at the front, so the end of the
    // reply survives.
    in.lastReply = std::string(6005, 'r');
    // The first issue has no pause reason, which the prompt must point out. The second has one
    // spread over two lines, which must be folded to "which db?" to keep the list at one line per
    // issue.
    in.paused = {{"7", "flaky", std::nullopt, {}}, {"8", "ask", std::string("which\n  db?"), {}}};
    // One closed issue carries the command that proved it and the other carries none; the prompt
    // has to tell them apart.
    in.closed = {{"3", "parser", {}, std::string("make test")}, {"4", "docs", {}, {}}};
    in.observation = J(R"({"tools":2})");
    const std::string p = evaluator_prompt(in);
    EXPECT_TRUE(p.starts_with("You are an INDEPENDENT, skeptical reviewer."));
    EXPECT_EQ(p.find("LOOP TASK / GOAL"), std::string::npos);
    // Matches from one heading to the next in a single string, so order and blank lines are
    // checked along with the words.
    EXPECT_NE(p.find("\n\nDONE-WHEN CRITERIA:\nall green\n\nWHAT THE LOOP CLAIMS IT DID"), std::string::npos);
    EXPECT_NE(p.find("…[5 characters dropped from the start]…\n"), std::string::npos);
    EXPECT_NE(p.find("THE ROUND AS THE DAEMON OBSERVED IT"), std::string::npos);
    EXPECT_NE(p.find("  - #7 flaky — pause reason: (NONE GIVEN — strong sign of gaming)"), std::string::npos);
    EXPECT_NE(p.find("  - #8 ask — pause reason: \"which db?\""), std::string::npos);
    EXPECT_NE(p.find("⛔ The loop oracle is `tarn issue pending` and it FAILS."), std::string::npos);
    EXPECT_NE(p.find("\n\nWhat it printed:\n2 pending\n"), std::string::npos);
    EXPECT_NE(p.find("  - #3 parser — closed after running: make test"), std::string::npos);
    EXPECT_NE(p.find("  - #4 docs — NO re-runnable evidence was recorded on the close"), std::string::npos);
    EXPECT_NE(p.find("ALSO check whether changes were actually built"), std::string::npos);
    // The verdict is requested on the last line, which fits a parser that prefers the last
    // candidate.
    EXPECT_TRUE(p.ends_with(
        "Return ONLY a JSON object on the LAST line, nothing after it:\n"
        R"({"verdict":"done"|"continue","reason":"<concise>","guidance":"<what to fix if continue>"})"));

    // Almost nothing is set here, so each missing input must produce its own sentence or leave its
    // section out.
    EvaluatorPromptInput bare;
    bare.oneShot = true;
    const std::string q = evaluator_prompt(bare);
    EXPECT_NE(q.find("THIS PARTY REPORTED NO SUMMARY."), std::string::npos);
    EXPECT_NE(q.find("MERGING TO main, PUSHING, AND DEPLOYING ARE NOT THIS PARTY'S STEP."), std::string::npos);
    EXPECT_NE(q.find("\n\nNo issues were closed during this loop."), std::string::npos);
    EXPECT_EQ(q.find("The loop oracle is"), std::string::npos);
}

// A PATH directory holding the fake evaluator under `name`.
struct FakeOnPath {
    // Must stay declared before `journal`, whose initializer uses `work`; members are initialised
    // in declaration order.
    test::TempDir bin, work;
    fs::path journal = work / "journal.jsonl";
    // With `executable` false the name exists in the directory but cannot be run, which tests that
    // the lookup checks more than existence.
    explicit FakeOnPath(const std::string& name, bool executable = true) {
        const fs::path fake = fs::path(test::source_dir()) / "tests/standins/fake_evaluator.py";
        if (executable) {
            // A link gives the script the name being looked up while the script itself stays in
            // the source tree.
            fs::create_symlink(fake, bin / name);
        } else {
            test::write_file(bin / name, "#!/bin/sh\n");
            ::chmod((bin / name).c_str(), 0644);
        }
    }
    // Returns the recorded runs in the order they were written, so back() is the latest. No
    // journal file means nothing was started and gives an empty list. The empty piece after the
    // final newline is skipped.
    std::vector<Json> runs() {
        std::vector<Json> out;
        if (!fs::exists(journal)) return out;
        for (const auto& line : split(test::read_file(journal), '\n'))
            if (!line.empty()) out.push_back(J(line.c_str()));
        return out;
    }
};

TEST(SpawnEvaluator, ClaudeOnPath) {
    FakeOnPath f("claude");
    // The test's own directory comes first, so its program is found before one installed on the
    // machine.
    test::ScopedEnv path("PATH", f.bin.path().string() + ":/usr/bin:/bin");
    test::ScopedEnv journal("FAKE_EVALUATOR_JOURNAL", f.journal.string());
    // Cleared so that settings from the developer's shell cannot change which program or model is
    // chosen.
    test::ScopedEnv cmd("TARNKIT_LOOP_EVALUATOR_COMMAND", std::nullopt);
    test::ScopedEnv model("TARNKIT_LOOP_EVALUATOR_MODEL", std::nullopt);
    test::ScopedEnv betas("ANTHROPIC_BETAS", "context-1m-2025-08-07");
    auto out = spawn_evaluator(f.work.path(), "PROMPT", {});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, "{\"verdict\":\"done\",\"reason\":\"fine\"}\n");
    {
        test::ScopedEnv inherit("TARNKIT_LOOP_EVALUATOR_MODEL", "Inherit");
        // "Inherit" is accepted in any case and means that no model is passed. The variables given
        // in the call override those of this process, as the recorded betas show.
        ASSERT_TRUE(spawn_evaluator(f.work.path(), "P2", {{"ANTHROPIC_BETAS", "x, context-1m-2025-08-07"}}));
    }
    {
        test::ScopedEnv sonnet("TARNKIT_LOOP_EVALUATOR_MODEL", "sonnet");
        // The trailing comma checks that removing the 1M beta leaves a clean "x" with no separator
        // behind.
        ASSERT_TRUE(spawn_evaluator(f.work.path(), "P3", {{"ANTHROPIC_BETAS", "x, context-1m-2025-08-07,"}}));
    }
    auto runs = f.runs();
    ASSERT_EQ(runs.size(), 3u);
    // Skips the program path, which differs from run to run.
    std::vector<std::string> argv(runs[0]["argv"].begin() + 1, runs[0]["argv"].end());
    EXPECT_EQ(argv, (std::vector<std::string>{"--print", "--permission-mode", "bypassPermissions", "--model",
                                              "claude-haiku-4-5-20251001", "PROMPT"}));
    EXPECT_EQ(runs[0]["betas"], nullptr);  // the 1M beta alone is dropped
    // The child reports a resolved path, so the expected one is resolved too, in case the
    // temporary directory is reached through a link.
    EXPECT_EQ(runs[0]["cwd"], fs::canonical(f.work.path()).string());
    EXPECT_EQ(runs[0]["stdinClosed"], true);
    // A group of its own (the reaping guard's, so that it ends with this program), not this program's.
    EXPECT_NE(runs[0]["pgid"], int(::getpgrp()));
    // Program, --print, --permission-mode with its value, and the prompt make five; --model and
    // its value would make seven.
    EXPECT_EQ(runs[1]["argv"].size(), 5u);  // no --model: the inherited betas stay
    EXPECT_EQ(runs[1]["betas"], "x, context-1m-2025-08-07");
    EXPECT_EQ(runs[2]["betas"], "x");
}

TEST(SpawnEvaluator, CommandCodexAndFailures) {
    FakeOnPath f("codex");
    test::ScopedEnv path("PATH", f.bin.path().string() + ":/usr/bin:/bin");
    test::ScopedEnv journal("FAKE_EVALUATOR_JOURNAL", f.journal.string());
    test::ScopedEnv cmd("TARNKIT_LOOP_EVALUATOR_COMMAND", std::nullopt);
    test::ScopedEnv model("TARNKIT_LOOP_EVALUATOR_MODEL", std::nullopt);
    ASSERT_TRUE(spawn_evaluator(f.work.path(), "P", {}));
    EXPECT_EQ(f.runs()[0]["argv"].size(), 7u);  // exec --sandbox read-only --skip-git-repo-check --ephemeral P
    {
        const std::string fake = (fs::path(test::source_dir()) / "tests/standins/fake_evaluator.py").string();
        // The extra blanks check the splitting: the script, --flag and the prompt give the three
        // arguments counted below. The command also takes precedence over the program on PATH.
        test::ScopedEnv own("TARNKIT_LOOP_EVALUATOR_COMMAND", " " + fake + "  --flag ");
        test::ScopedEnv code("FAKE_EVALUATOR_EXIT", "3");
        test::ScopedEnv err("FAKE_EVALUATOR_STDERR", "boom");
        // Capture covers this one call, so the log text checked below can only come from it.
        testing::internal::CaptureStderr();
        auto out = spawn_evaluator(f.work.path(), "P", {});
        const std::string logged = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(out);  // output on a failing exit still goes to the parser
        EXPECT_NE(logged.find("evaluator exited exit status 3 but wrote"), std::string::npos) << logged;
        EXPECT_EQ(f.runs().back()["argv"].size(), 3u);
        // The exit status and stderr settings are still in force. With no output to parse, the
        // same failure now becomes an error that carries both.
        test::ScopedEnv quiet("FAKE_EVALUATOR_OUTPUT", "");
        auto none = spawn_evaluator(f.work.path(), "P", {});
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().message, "evaluator exited exit status 3: boom");
    }
    {
        // A command of blanks counts as unset, so the search moves on to PATH.
        test::ScopedEnv blank("TARNKIT_LOOP_EVALUATOR_COMMAND", "   ");
        FakeOnPath not_exec("claude", false);
        // PATH holds this one directory, so neither the other fake nor an installed program can be
        // found, and the file without execute permission must not be accepted.
        test::ScopedEnv only("PATH", not_exec.bin.path().string());
        auto none = spawn_evaluator(f.work.path(), "P", {});
        ASSERT_FALSE(none);
        EXPECT_TRUE(none.error().message.starts_with("no evaluator available: neither `claude` nor `codex` is on PATH."));
    }
}

}  // namespace
}  // namespace tarn::loop
