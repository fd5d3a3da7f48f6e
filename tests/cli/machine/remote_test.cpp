// The pure pieces of the verbs that reach other machines: the listing's cells, `ls` quoting and
// its listing, the fan-out's outcome, block and excerpt, and the fleet's name filter.
#include <gtest/gtest.h>

#include "cli/machine/remote.hpp"

namespace tarn::cli {
namespace {

TEST(MachineList, Cells) {
    const Json beta = {{"version", "0.3.1"}, {"channel", "beta"}, {"channelError", "x"}};
    const Json stable = {{"version", "0.3.1"}, {"channel", "stable"}};
    EXPECT_EQ(version_cell(&beta), "0.3.1 (beta) ⚠");
    EXPECT_EQ(version_cell(&stable), "0.3.1");
    EXPECT_EQ(version_cell(nullptr), "unknown");
    const std::pair<Json, std::string> builds[] = {
        {Json{{"commit", "UnKnown"}}, "unidentified"},
        {Json{{"commit", std::string(40, 'a')}}, std::string(12, 'a')},
        {Json{{"commit", " 0123456789a "}}, "0123456789a"},
        {Json{{"commit", "  "}}, "not reported"},
        {Json::object(), "not reported"},
    };
    for (const auto& [inv, want] : builds) EXPECT_EQ(build_cell(&inv), want) << inv.dump();

    remote::MachineRow row;
    row.service_id = "tarnkit-machine-mini";
    row.presence = "PRESENT";
    row.registrations = {{"tarnkit-machine-mini", "connector", "PRESENT", {"exec", "files"}},
                         {"tarnkit-machine-mini-k", "keplard", "ABSENT", {}}};
    EXPECT_EQ(parts_cell(row), "connector:exec,files + keplard:no planes(ABSENT)");
    const uint64_t now = 10'000'000'000;
    row.presence = "SLEEPING_WAKEABLE";
    row.wake_failed_at = now - 300'000;
    EXPECT_EQ(presence_cell(row, now), "SLEEPING_WAKEABLE (a call went unanswered 5m ago)");
    row.presence = "STALE";
    EXPECT_EQ(presence_cell(row, now), "STALE");
    row.presence_since = now + 50;  // a time in the future reads as no age
    EXPECT_EQ(presence_cell(row, now), "STALE (no heartbeat for 0s)");
    row.presence.clear();
    EXPECT_EQ(presence_cell(row, now), "no connector");
}

TEST(MachineLs, QuotesThePathAndReadsTheListing) {
    EXPECT_EQ(ls_command_line(ls_args_parse({"it's here", "-m", "x"})), "ls -1p -- 'it'\\''s here'");
    EXPECT_EQ(ls_command_line(ls_args_parse({"-a"})), "ls -1pA -- '.'");
    EXPECT_EQ(ls_command_line(ls_args_parse({"  ", "--hidden"})), "ls -1pA -- '.'");
    EXPECT_EQ(ls_command_line(ls_args_parse({"$(touch p)"})), "ls -1p -- '$(touch p)'");
    EXPECT_EQ(ls_listing_text(".", "src//\n\nREADME.md\n"), "./\nd src/\n  README.md\n");
}

TEST(MachineExec, ArgumentsAfterTheFirstCommandWordBelongToTheCommand) {
    auto a = exec_args_parse({"-w", "ws1", "--all", "uname", "-a", "--json"});
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_TRUE(a->all);
    EXPECT_FALSE(a->json);
    EXPECT_EQ(a->command, "uname -a --json");
    auto b = exec_args_parse({"-m", "x", "--cwd", "/tmp", "--", "-h", "y"});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->command, "-h y");
    EXPECT_EQ(b->machine, "x");
    EXPECT_EQ(b->cwd, "/tmp");
    EXPECT_FALSE(exec_args_parse({"-m"}));
    EXPECT_FALSE(exec_args_parse({"--all", "-w=ws1", "ls"}));
    EXPECT_FALSE(exec_args_parse({"--workspace"}));
}

TEST(MachineRun, OwnFlagsAnywhereWorkspaceOnlyFirst) {
    auto a = run_args_parse({"-w", "ws1", "echo", "--max-secs", "5", "-a", "--allow", "git", "--allow", "ls",
                             "--idempotency-key", "k1", "-m", "box", "--cwd", "/srv", "--max-secs"});
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->command, "echo -a --max-secs");  // a trailing flag without its value is a command word
    EXPECT_EQ(a->max_secs, 5u);
    EXPECT_EQ(a->allow, (std::vector<std::string>{"git", "ls"}));
    EXPECT_EQ(a->idempotency_key, "k1");
    EXPECT_EQ(a->machine, "box");
    EXPECT_EQ(a->cwd, "/srv");
    auto b = run_args_parse({"--max-secs", "soon", "ls", "-w", "x"});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->max_secs, std::nullopt);
    EXPECT_EQ(b->command, "ls -w x");  // past the first command word `-w` belongs to the command
    const std::string usage = "Usage: tarn machine run <command> [--cwd <path>] [--allow <cmd>]… [--max-secs <n>] "
                              "[--idempotency-key <k>] [-m <id>]";
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"-m", "box"}, usage},
        {{}, usage},
        {{"-w", "  ", "ls"}, "`-w` needs a workspace name, e.g. `-w ws-abc123`"},
        {{"-m", "box", "-w", "ws1", "ls"}, "`-w ws1` has to come FIRST"},
    };
    for (const auto& [words, want] : refused) {
        auto r = run_args_parse(words);
        ASSERT_FALSE(r) << want;
        EXPECT_TRUE(r.error().message.starts_with(want)) << r.error().message;
    }
}

TEST(MachineExec, OutcomesBlocksAndExcerpts) {
    const ExecOutcome no_code = exec_outcome_of(Json{{"stdout", "x"}});
    EXPECT_EQ(no_code.exit_code, 1);
    EXPECT_TRUE(no_code.failed());
    const ExecOutcome quiet = exec_outcome_of(Json{{"exitCode", 0}, {"stdout", " \n"}});
    EXPECT_EQ(exec_block_text("m", "-", quiet), "\n########## m  (-)  exit=0\n(no output)\n");
    const ExecOutcome lost = exec_outcome_of(Result<Json>(fail("no route\nat all")));
    EXPECT_EQ(exec_block_text("m", "L", lost), "\n########## m  (L)  UNREACHABLE\nstderr: no route\nstderr: at all\n");
    const ExecOutcome both = exec_outcome_of(Json{{"exitCode", 2}, {"stdout", "a\nlast  line \n"}, {"stderr", "e\n"}});
    EXPECT_EQ(exec_block_text("m", "L", both), "\n########## m  (L)  exit=2\na\nlast  line\nstderr: e\n");
    EXPECT_EQ(exec_excerpt(both), "last line");
    const ExecOutcome err_only = exec_outcome_of(Json{{"exitCode", 1}, {"stderr", std::string(300, 'e')}});
    EXPECT_EQ(exec_excerpt(err_only), std::string(60, 'e'));
}

TEST(MachineExec, NameFilter) {
    EXPECT_TRUE(machine_filter_matches("tarnkit-machine-Mini2", "mini"));
    EXPECT_TRUE(machine_filter_matches("box7", " BOX7 "));
    EXPECT_FALSE(machine_filter_matches("tarnkit-machine-a", "tarnkit"));
    EXPECT_FALSE(machine_filter_matches("tarnkit-machine-a", "  "));
}

}  // namespace
}  // namespace tarn::cli

namespace tarn::cli {
namespace {

TEST(FleetTable, ShrinksTheWidestColumnAndRemembersCutCells) {
    const std::vector<std::vector<std::string>> rows = {
        {"ID", "LABEL", "STATUS"}, {"m-1", "a very long label here", "running fine"}, {"m-2", "x", "ok"}};
    const FittedTable natural = fit_fleet_table(rows, std::nullopt);
    EXPECT_EQ(natural.text,
              "ID   LABEL                   STATUS\nm-1  a very long label here  running fine\nm-2  x                       ok\n");
    EXPECT_TRUE(natural.cut.empty());
    const FittedTable fitted = fit_fleet_table(rows, 30);
    // 41 wide; LABEL shrinks to 12, then ties with STATUS and, as the leftmost, loses one more.
    EXPECT_EQ(fitted.text, "ID   LABEL        STATUS\nm-1  a very lon…  running fine\nm-2  x            ok\n");
    ASSERT_EQ(fitted.cut.size(), 1u);
    EXPECT_EQ(fitted.cut[0], std::make_pair(size_t(1), size_t(1)));
    // No column shrinks below its title: a tiny budget leaves the table at the titles' widths.
    const FittedTable tiny = fit_fleet_table(rows, 5);
    EXPECT_EQ(tiny.text, "ID  LABEL  STATUS\nm…  a ve…  runni…\nm…  x      ok\n");
}

}  // namespace
}  // namespace tarn::cli
