// What `tarn gate` prints of a roster: the row objects, the text form's header and rows, the
// subcommand and flag refusals, and which registrations reap deletes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "gate/command.hpp"
#include "gate/fixture.hpp"
#include "gate/list.hpp"
#include "gate/render.hpp"
#include "support/testing.hpp"

namespace tarn::gate {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

using fixture::kDead;

// Fields not passed in keep their RosterRow defaults, so a test sets just what it is about. An
// unset age or slot then reads as unknown, which several expectations below rely on.
RosterRow row(int32_t pid, RosterState state, std::string session = "", std::string worktree = "") {
    RosterRow r;
    r.pid = pid;
    r.state = state;
    r.session = std::move(session);
    r.worktree = std::move(worktree);
    return r;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(GateRender, RowObjects) {
    // Its session is the asking one, so `yours` is true. The slot and phase make its status
    // RUNNING while its state stays UNREGISTERED.
    RosterRow unreg = row(31, RosterState::Unregistered, "s-1");
    unreg.slot = "slot-1";
    unreg.phase = "running";
    // The gate is gone but its child 33 is not: such a row may not be reaped, and the action must
    // name 33, the process still there, rather than 32.
    RosterRow orphan = row(32, RosterState::Stale);
    orphan.orphanedChild = 33;
    orphan.cargoPid = 33;
    RosterRow stale = row(34, RosterState::Stale);
    RosterRow detached = row(35, RosterState::Detached, "s-2");
    detached.phase = "Queued";  // not "queued": compiling uncounted
    detached.ageSecs = 9;

    const Json j = gate_roster_render({unreg, orphan, stale, detached}, std::string("s-1"), QueueAbsent{});
    ASSERT_EQ(j.size(), 4u);
    // The vectors are compared whole, so a key that is added, dropped, renamed or moved fails
    // here.
    EXPECT_EQ(test::keys_of(j[0]),
              (std::vector<std::string>{"pid", "yours", "state", "status", "ownerTag", "because", "ageSecs", "slot",
                                        "heldSecs", "holdsToken", "phase", "compilingUncounted", "launcherPid",
                                        "session", "startedUnix", "worktree", "branch", "head", "issue", "log",
                                        "cargoPid", "orphanedChild", "reapable", "action", "queue"}));
    EXPECT_EQ(j[0]["yours"], true);
    EXPECT_EQ((std::tuple{j[0]["state"], j[0]["status"], j[0]["ownerTag"], j[0]["action"]}),
              (std::tuple{Json("UNREGISTERED"), Json("RUNNING"), Json("UNREGISTERED"), Json("kill 31")}));
    // An unknown age or held time is null, since 0 would read as "just now". An unknown start does
    // stay 0 in `startedUnix`.
    EXPECT_TRUE(j[0]["ageSecs"].is_null() && j[0]["heldSecs"].is_null());
    EXPECT_EQ(j[0]["startedUnix"], 0);
    EXPECT_EQ(j[0]["queue"], test::J(R"({"source":"none","waiting":false,"position":null,"total":null})"));

    EXPECT_EQ((std::tuple{j[1]["reapable"], j[1]["orphanedChild"], j[1]["action"], j[1]["ownerTag"]}),
              (std::tuple{Json(false), Json(33), Json("kill 33"), Json("")}));
    EXPECT_EQ((std::tuple{j[2]["reapable"], j[2]["action"], j[2]["status"]}),
              (std::tuple{Json(true), Json("tarn gate reap --yes"), Json("STALE")}));
    // The phase match is case-sensitive: "Queued" with no slot counts as compiling outside the
    // lease, hence UNCOUNTED, while the owner tag still tells the roster state.
    EXPECT_EQ((std::tuple{j[3]["status"], j[3]["compilingUncounted"], j[3]["ownerTag"], j[3]["ageSecs"]}),
              (std::tuple{Json("UNCOUNTED"), Json(true), Json("DETACHED"), Json(9)}));

    // An empty asking session owns nothing, not even rows with an empty session.
    EXPECT_EQ(gate_roster_render({row(1, RosterState::Running)}, std::string(), QueueAbsent{})[0]["yours"], false);
}

TEST(GateList, HeaderMarksYourGateAndSharedWorktrees) {
    GateContext ctx;
    // Matches the session of `mine` alone. That match drives the YOUR GATE line, the `*` on its
    // row and the warning about killing your own build.
    ctx.asking = "s-7";
    ctx.cap = 4;
    RosterRead read;
    RosterRow mine = row(4242, RosterState::Running, "s-7", "/w/a");
    mine.slot = "slot-2";
    mine.heldSecs = 75;
    mine.launcherPid = 1;
    mine.branch = "fix";
    mine.issue = "12";
    mine.ageSecs = 80;
    // No slot and no queued phase, so this is the one gate counted as compiling UNCOUNTED.
    RosterRow theirs = row(900, RosterState::Detached, "s-8", "/w/b");
    // Session and held time are left unset to bring out "session unrecorded" and "UNKNOWN time" in
    // its token line.
    RosterRow other = row(120, RosterState::Running, "", "/w/b");
    other.slot = "slot-1";
    RosterRow gone = row(7, RosterState::Stale, "", "/w/a");  // a STALE row shares nothing
    read.rows = {mine, theirs, other, gone};

    const std::string header = gate_list_header(ctx, read, QueueAbsent{});
    EXPECT_TRUE(header.starts_with("  yours   YOUR GATE: pid 4242 COMPILING in slot-2 for 75s.\n"));
    EXPECT_TRUE(has(header, "  token   slot-2 HELD by pid 4242 (s-7) for 75s — THIS is a gate that is compiling.\n"));
    EXPECT_TRUE(has(header, "  token   slot-1 HELD by pid 120 (session unrecorded) for an UNKNOWN time"));
    // Slots 1 and 2 are held out of the cap of 4, and pid 900 is the uncounted one. The STALE row
    // adds to none of the three counts.
    EXPECT_TRUE(has(header, "          2 of 4 slot(s) held · 0 queued · 1 compiling UNCOUNTED\n"
                            "          ⚠ UNCOUNTED IS NOT IDLE"));
    // The pids come out in ascending order, although 900 stands before 120 in the roster.
    EXPECT_TRUE(has(header, "          ⚠ 2 gate(s) are on ONE worktree — /w/b:\n            pid 120, pid 900\n"));
    EXPECT_FALSE(has(header, "— /w/a:"));

    const std::string rows = gate_list_rows(ctx, read, QueueAbsent{});
    // The expected row is built with the same kind of padded format, so the column widths are
    // stated once and not counted out in blanks. The dash fills a column for which the row has no
    // value.
    EXPECT_TRUE(rows.starts_with(fmt::format("* {:<20} pid {:<7} {:<12} {:<22} {:<10} {}\n", "RUNNING", 4242, "80s",
                                             "fix", "—", "#12")));
    // Without the `*`, two blanks keep the columns aligned. Status and owner tag are joined by a
    // dot in one 20-wide column.
    EXPECT_TRUE(has(rows, "  UNCOUNTED·DETACHED   pid 900     age unknown  —"));
    EXPECT_TRUE(has(rows, "            lease: holds slot-2 (held 75s) — it IS COMPILING"));
    EXPECT_TRUE(has(rows, "⚠ THAT KILL ENDS *YOUR OWN* BUILD IN FLIGHT"));
    EXPECT_TRUE(rows.ends_with(roster_unit_legend()));
}

// Neither row has a slot, so gates wait while no token is held, which the header must point out.
// No cap is set either, so the number of slots prints as unknown.
TEST(GateList, QueuedRowsWithNoTokenHolder) {
    GateContext ctx;
    RosterRead read;
    RosterRow a = row(11, RosterState::Running, "s-1");
    a.phase = "queued";
    // A known start puts this row ahead of the other, whose start is unknown (0). With no lease
    // queue to read, that order decides position 1 of 2.
    a.started = 5;
    RosterRow b = row(12, RosterState::Orphaned);
    b.phase = "queued";
    read.rows = {a, b};
    const std::string header = gate_list_header(ctx, read, QueueAbsent{});
    EXPECT_TRUE(has(header, "          ⚠ AND YET 2 gate(s) are QUEUED."));
    EXPECT_TRUE(has(header, "          0 of unknown slot(s) held · 2 queued · 0 compiling UNCOUNTED\n"));
    const std::string rows = gate_list_rows(ctx, read, QueueAbsent{});
    EXPECT_TRUE(has(rows, "                   position 1 of 2 waiting, among REGISTERED waiters ONLY (#0492).\n"
                          "                   ⚠ COUNTED OVER THE REGISTRY"));
    EXPECT_TRUE(has(rows, "                   NOTHING HOLDS A TOKEN right now"));
    // Killing a gate that only waits gets a milder note than killing the compiling one in the test
    // above.
    EXPECT_TRUE(has(rows, "(near-harmless: it is waiting"));
}

TEST(GateCommand, RefusalsAndTheFlagTable) {
    // An accepted command gives "<ok>", so a refusal that went missing shows up as a plain text
    // mismatch.
    auto err = [](std::vector<std::string> w) {
        auto r = gate_command(std::move(w));
        return r ? std::string("<ok>") : r.error().message;
    };
    // The refusal has to say three things: that nothing was written, which subcommand does take
    // the flag, and which flags are accepted here.
    EXPECT_EQ(err({"transfers", "--test", "x"}),
              "tarn gate transfers: unknown flag `--test`. Nothing was written.\n"
              "  `--test` is a flag of: verdicts. It does nothing here.\n"
              "  accepted here: --json --sha --upstream");
    EXPECT_TRUE(has(err({"verdicts", "--at", "x"}), "  `--at` is a flag of: explain. It does nothing here."));
    // An unknown word is refused before its flags are looked at.
    EXPECT_TRUE(err({"frobnicate", "--nope"}).starts_with("unknown: tarn gate frobnicate\n\ntarn gate — which test-gate"));
    EXPECT_EQ(gate_subcommands("--json"),
              (std::vector<std::string>{"list", "queue", "reap", "verdicts", "explain", "transfers"}));
    // The empty word and the other spellings (`ls`, `prune`, `verdict`) have flags too, though the
    // list above gives only the main names.
    for (const char* w : {"", "ls", "list", "prune", "verdict"}) EXPECT_TRUE(gate_subcommand_flags(w)) << w;
    // A near miss is not matched to the closest subcommand.
    EXPECT_FALSE(gate_subcommand_flags("lst"));
}

// Each file covers one reason to delete or to keep. Reaping works from rows read earlier, so it
// must look at the file again before removing it.
TEST(GateReap, DeletesOnlyFilesThatStillHoldTheDeadPid) {
    TempDir t;
    const fs::path reg = t / "gates";
    fs::create_directories(reg);
    // The file name says nothing about the pid, so the path to delete has to come from the row's
    // source and cannot be rebuilt from the pid.
    write_file(reg / "old-name.json", fmt::format(R"({{"pid":{}}})", kDead));
    write_file(reg / "rewritten.json", fmt::format(R"({{"pid":{}}})", kDead + 1));
    // The gate is dead but its cargo pid is this test process, which is alive, so the row is not
    // reapable.
    write_file(reg / "cargo.json", fmt::format(R"({{"pid":{},"cargoPid":{}}})", kDead + 2, ::getpid()));
    // A pid of -1 makes no registration: the file gives no row, which is why three rows come from
    // four files, and it stays on disk.
    write_file(reg / "-1.json", R"({"pid":-1})");
    const auto rows = gate_roster_rows(reg, t / "slots", 0);
    ASSERT_EQ(rows.size(), 3u);
    // A new run took the name between the reading and the reaping.
    write_file(reg / "rewritten.json", fmt::format(R"({{"pid":{}}})", ::getpid()));

    // The result lists the paths deleted. `rewritten.json` was read with a dead pid but now holds
    // this process's, so the mismatch keeps it.
    EXPECT_EQ(gate_reap_rows(rows), std::vector<std::string>{(reg / "old-name.json").string()});
    EXPECT_TRUE(fs::exists(reg / "rewritten.json"));
    EXPECT_TRUE(fs::exists(reg / "cargo.json"));
    EXPECT_TRUE(fs::exists(reg / "-1.json"));
}

}  // namespace
}  // namespace tarn::gate
