// The close's parts that decide without the binary: the close lock and verify slot between real
// processes, the footing gate's table, the cost of a verify command, the gate's source set read
// from a small tree, the gate-source check against a real repository, and the smaller checks.
#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "issue/closing/close.hpp"
#include "issue/closing/closecheck.hpp"
#include "issue/closing/closelock.hpp"
#include "issue/tracking/gatedrift.hpp"
#include "issue/storage/store.hpp"
#include "support/forked.hpp"
#include "support/testing.hpp"

namespace tarn::issue {
namespace {

namespace fs = std::filesystem;

// A pid that no process can have: above the kernel's pid_max.
int64_t dead_pid() { return 4194304 + 17; }

// Backdates a file by seconds_ago from the current clock. The ASSERT_EQ in here returns from this
// helper only, so a failed utimes marks the test as failed while the calling test goes on.
void age_file(const fs::path& p, int seconds_ago) {
    struct timeval tv[2];
    ::gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= seconds_ago;
    // utimes takes the access time first and the modification time second; both get the same value
    // here, so it does not matter which of the two a reader looks at.
    tv[1] = tv[0];
    ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

// Six processes race for the lock of one issue in each round. Exactly one must report "held" and
// the other five "busy", and the lock file must be gone once the holder has released it.
TEST(CloseLock, ProcessesStartingTogetherNeverBothHoldIt) {
    // Round 0 starts free; round 1 starts from a lock left by a dead holder, which every taker
    // judges stale at once and moves aside: only one of them may end up holding.
    for (int round = 0; round < 2; ++round) {
        test::TempDir dir;
        // Round 0 leaves the issues folder out on purpose, so taking the lock has to work in a
        // tree where nothing has been created yet.
        if (round == 1) {
            fs::create_directories(dir / ".tarnkit/issues");
            test::write_file(close_lock_path(dir.path(), "0006"), std::to_string(dead_pid()));
        }
        // Each refused taker leaves a file named after its index here. The folder is the only
        // channel between the processes, since they share no memory after the fork.
        const fs::path tried = dir / "tried";
        fs::create_directories(tried);
        const auto results = test::run_forked_together(6, [&](int i) -> std::string {
            // The result is a variant: a HeldLock when the lock was taken, or else the text of the
            // refusal.
            auto taken = issue_close_lock(dir.path(), "0006");
            if (auto* held = std::get_if<HeldLock>(&taken)) {
                // Hold until every other taker has tried: a taker scheduled late on a loaded machine
                // would otherwise find the lock rightly released and take it too.
                const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                // A fresh directory_iterator is made on each pass, because one that has been
                // walked does not start over. The count to reach is 5, six takers less this one.
                // If two processes ever held the lock, at most four files would appear, so the 20
                // second limit ends the wait and lets the counts below report the failure instead
                // of hanging.
                while (std::distance(fs::directory_iterator(tried), fs::directory_iterator()) < 5 &&
                       std::chrono::steady_clock::now() < give_up)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                // The release is an explicit call and has to come before the return, because the
                // parent checks afterwards that the lock file no longer exists.
                lock_release(*held);
                return "held";
            }
            // Written only after the attempt has returned, so five files mean that five takers
            // already have their answer and the holder may let go.
            test::write_file(tried / std::to_string(i), "");
            // A refusal with some other wording is passed back word for word, so that the joined
            // results in the failure message show what was said.
            return std::get<std::string>(taken).find("is already running (pid") != std::string::npos ? "busy"
                                                                                                     : std::get<std::string>(taken);
        });
        // The joined results are part of the message because a bare count would not tell whether
        // the others were busy, failed in another way or also held the lock.
        EXPECT_EQ(std::ranges::count(results, "held"), 1) << fmt::format("round {}: {}", round, fmt::join(results, " | "));
        EXPECT_EQ(std::ranges::count(results, "busy"), 5) << fmt::format("round {}", round);
        // Covers the stale round as well: the dead holder's file was moved aside, and the winner's
        // own file has been removed by its release.
        EXPECT_FALSE(fs::exists(close_lock_path(dir.path(), "0006")));
    }
}

// Each row writes a lock file by hand and then tries to take the lock. The file's pid and, for a
// live pid, the file's age decide between a refusal and a takeover.
TEST(CloseLock, WhatTheExistingFileSays) {
    // The parent is used as the live holder because this process's own pid would not do: a lock
    // file with our own pid counts as a leftover and is replaced, as one of the rows shows.
    const int64_t live = static_cast<int64_t>(::getppid());  // alive, and not this process
    struct Case {
        std::string content;
        int age_s;
        bool busy;
        // The pid named by the replaced file, or nullopt when the content was no number. It is
        // compared only in the rows where the lock is taken.
        std::optional<int64_t> took_over;
    } cases[] = {
        {std::to_string(live), 0, true, std::nullopt},
        {std::to_string(dead_pid()), 0, false, dead_pid()},
        {"0", 0, false, 0},                                   // a number, so the taking-over line
        {"not a pid", 0, false, std::nullopt},                 // replaced without a word
        {std::to_string(::getpid()), 0, false, ::getpid()},    // our own, left by this very process
        // The pid is alive but its process started after the file was written: a reused pid.
        {std::to_string(live), 10 * 365 * 86400, false, live},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path p = close_lock_path(dir.path(), "0005");
        fs::create_directories(p.parent_path());
        test::write_file(p, c.content);
        // The aged row goes back 10 * 365 * 86400 = 315360000 seconds, about ten years, which puts
        // the file's time well before the start of the parent process. With age 0 the file keeps
        // the time of its writing, later than the parent's start, and the same pid counts as the
        // holder.
        if (c.age_s) age_file(p, c.age_s);
        auto taken = issue_close_lock(dir.path(), "0005");
        if (c.busy) {
            ASSERT_TRUE(std::holds_alternative<std::string>(taken)) << c.content;
            // Only the beginning of the refusal is fixed, so further text may follow it. The pid
            // appears twice, once as the holder and once in the kill command offered to the user.
            EXPECT_TRUE(std::get<std::string>(taken).starts_with(fmt::format(
                "another `tarn issue close 0005` is already running (pid {0}) and is holding this issue's verify-cmd "
                "run. A second one does not replace it — it starts a SECOND suite. Wait for that one, or `kill {0}` "
                "and retry.\n",
                live)));
            // A refused attempt must leave the file as it was. Writing our own pid into it would
            // make the real holder's lock look like ours, and its release would then no longer
            // recognise it.
            EXPECT_EQ(test::read_file(p), c.content);
            continue;
        }
        // The std::get in the message is evaluated only when the assertion fails, which is when
        // the variant holds the text, so it does not throw on the normal path.
        ASSERT_TRUE(std::holds_alternative<HeldLock>(taken)) << c.content << ": " << std::get<std::string>(taken);
        const HeldLock held = std::get<HeldLock>(taken);
        EXPECT_EQ(held.took_over, c.took_over) << c.content;
        // The new file holds the bare pid with no newline, and nothing of the old content
        // survives.
        EXPECT_EQ(test::read_file(p), std::to_string(::getpid()));
        lock_release(held);
        EXPECT_FALSE(fs::exists(p));
    }
}

// Release has to look at the file before removing it. If the content has changed since the lock
// was taken, the file belongs to someone else, and deleting it would let a further close start
// beside that holder.
TEST(CloseLock, ReleaseLeavesAFileThatIsNoLongerOurs) {
    test::TempDir dir;
    auto taken = issue_close_lock(dir.path(), "0009");
    ASSERT_TRUE(std::holds_alternative<HeldLock>(taken));
    // Replaces the content behind the holder's back, as a taker that judged our lock stale would
    // do.
    test::write_file(close_lock_path(dir.path(), "0009"), "12345");
    lock_release(std::get<HeldLock>(taken));
    EXPECT_EQ(test::read_file(close_lock_path(dir.path(), "0009")), "12345");
}

// The verify slot belongs to the whole repository, while the close lock belongs to one issue: its
// path is built from the directory alone. Its file carries three fields separated by tabs: the
// pid, the issue id and the command.
TEST(VerifySlot, HolderFieldsAndStaleSlots) {
    test::TempDir dir;
    const fs::path p = verify_slot_path(dir.path());
    fs::create_directories(p.parent_path());
    test::write_file(p, fmt::format("{}\t0042\tcargo test --all", ::getppid()));
    // The slot is held for issue 0042 and asked for on behalf of 0007, and it is still refused.
    // The refusal quotes the holder's id and command from the file, not those of the caller.
    auto busy = verify_run_lock(dir.path(), "0007", "make");
    ASSERT_TRUE(std::holds_alternative<std::string>(busy));
    EXPECT_TRUE(std::get<std::string>(busy).starts_with(fmt::format(
        "another close is already running a verify-cmd in this repository (pid {}, #0042):\n   $ cargo test --all\n",
        ::getppid())));

    // Neither a first field that is no number nor a pid of 0 names a holder, so both are replaced
    // and took_over stays empty. The close lock differs here: a file with "0" is reported there as
    // taken over from pid 0.
    for (std::string content : {std::string("garbage\tx\ty"), std::string("0\t0001\tls")}) {
        test::write_file(p, content);
        auto taken = verify_run_lock(dir.path(), "0007", "make");
        ASSERT_TRUE(std::holds_alternative<HeldLock>(taken)) << content;
        EXPECT_EQ(std::get<HeldLock>(taken).took_over, std::nullopt) << content;
        // After the takeover the slot describes the new run in all three fields, so that the next
        // process to be refused is told about the right command.
        EXPECT_EQ(test::read_file(p), fmt::format("{}\t0007\tmake", ::getpid()));
        lock_release(std::get<HeldLock>(taken));
    }
    // A well-formed slot whose pid is dead is taken over as well, but this time the old pid is
    // reported, so the caller can say whose slot it replaced.
    test::write_file(p, fmt::format("{}\t0001\tls", dead_pid()));
    auto stale = verify_run_lock(dir.path(), "0007", "make");
    ASSERT_TRUE(std::holds_alternative<HeldLock>(stale));
    EXPECT_EQ(std::get<HeldLock>(stale).took_over, dead_pid());
}

TEST(VerifyCost, ProgramAndPressureTexts) {
    struct Case {
        const char* command;
        // The first program in the command that is more than a plain read, or nullopt when there
        // is none. Assignments in front and the folder part of a path are dropped: "FOO=1
        // /usr/bin/cargo test --lib" gives "cargo". Each part of a pipeline or && chain is looked
        // at, so "ls | sort | python3 check.py" gives "python3".
        std::optional<std::string> program;
    } cases[] = {
        {"git grep -q foo -- src/x.cpp && test -f y", std::nullopt},
        {"cd web && npm test", "npm"},
        {"FOO=1 /usr/bin/cargo test --lib", "cargo"},
        {"ls | sort | python3 check.py", "python3"},
        {"if grep -q x f; then echo ok; fi", std::nullopt},
        {"echo make", std::nullopt},  // an argument, not a program
    };
    for (const auto& c : cases) EXPECT_EQ(verify_cmd_program(c.command), c.program) << c.command;

    // With no program found, the announcement promises a run of seconds. The command is still
    // shown in full, because it is about to be executed.
    EXPECT_EQ(verify_run_announce("0003", std::nullopt, "ls", false),
              "#0003: this close RUNS THE ISSUE'S STORED VERIFY-CMD — every word in it is a read — seconds.\n  $ ls");
    // A refusal needs both a program and the level SATURATED. Here "ls" has no program and passes
    // even at SATURATED, while the next line has a program and passes because the level is only
    // TIGHT.
    EXPECT_FALSE(pressure_refusal("0003", "ls", std::nullopt, "SATURATED", "s", std::nullopt));
    EXPECT_FALSE(pressure_refusal("0003", "make", "make", "TIGHT", "s", std::nullopt));
    const auto saturated = pressure_refusal("0003", "make", "make", "SATURATED", "disk 2% free", std::nullopt);
    ASSERT_TRUE(saturated);
    // The refusal carries the measured detail handed in by the caller, and it offers a git grep
    // that the user can store instead of the heavy command.
    EXPECT_NE(saturated->find("   box:  disk 2% free\n"), std::string::npos);
    EXPECT_NE(saturated->find("git grep -q <symbol-the-fix-added> <merged-sha> -- <exact-file>"), std::string::npos);
    // This check refuses earlier than the one above, at TIGHT, but only when the flag is true. The
    // three lines change one input at a time: CLEAR with true passes, TIGHT with true refuses, and
    // TIGHT with false passes.
    EXPECT_FALSE(cold_relocation_refusal("1", "make", "CLEAR", true, "cold", "/t"));
    EXPECT_TRUE(cold_relocation_refusal("1", "make", "TIGHT", true, "cold", "/t"));
    EXPECT_FALSE(cold_relocation_refusal("1", "make", "TIGHT", false, "warm", "/t"));
}

// Goes through what a close may rest on when no command was executed: a commit, a branch, a stated
// no-fix, a history that was not scanned, or force. Where none of these applies, the gate answers
// with a refusal.
TEST(ClaimGate, WhatACloseWithNothingRunRestsOn) {
    using V = CloseClaimVerdict;
    // Forty hex digits, the length of a full commit id. The texts shorten it to its first eight,
    // 01234567.
    const std::string sha = "0123456789abcdef0123456789abcdef01234567";
    struct Case {
        V verdict;
        // A branch does not carry a reverted claim by itself. "fixb" together with no_fix gives
        // tag 1, and the same verdict and branch without no_fix is refused with tag 5.
        std::optional<std::string> branch;
        // no_fix without a branch gives tag 2. force turns what would be a refusal into tag 4, as
        // the rows for Reverted and NoClaim show. A landed commit needs neither of them.
        bool no_fix, force;
        // The number is the position of the alternative inside the gate's variant, so reordering
        // the alternatives in ClaimGate means renumbering this column.
        size_t tag;  // RestsOnCommit, RestsOnBranch, NoFix, NotScanned, Forced, Refused
        const char* refusal_start;
    } cases[] = {
        {{ClaimStanding::Landed{sha}}, std::nullopt, false, false, 0, ""},
        {{ClaimStanding::Reverted{sha, "fedcba98", ""}}, std::nullopt, false, true, 4, ""},
        {{ClaimStanding::Reverted{sha, "fedcba98", ""}}, "fixb", true, false, 1, ""},
        {{ClaimStanding::Reverted{sha, "fedcba98", ""}}, std::nullopt, true, false, 2, ""},
        {{ClaimStanding::Reverted{sha, "fedcba98", ""}}, "fixb", false, false, 5,
         "✗ #0001: nothing in this close EXECUTED, and the commit claiming this issue — 01234567 — has been REVERTED "
         "by fedcba98."},
        {{ClaimStanding::NotScanned{}}, std::nullopt, false, false, 3, ""},
        {{ClaimStanding::NoClaim{}}, "  ", false, false, 5,
         "✗ #0001: nothing in this close EXECUTED and no commit on `main` claims this issue in its subject "
         "(`<type>(#0001): …`)"},
        {{ClaimStanding::NoClaim{}}, std::nullopt, false, true, 4, ""},
        {{ClaimStanding::OnBranch{{"feat", sha, {}}}}, std::nullopt, false, false, 5,
         "✗ #0001: nothing in this close EXECUTED, and the only commit claiming this issue is 01234567 on `feat` — "
         "which `main` does NOT carry."},
        {{ClaimStanding::Unreferenced{sha}}, std::nullopt, false, false, 5,
         "✗ #0001: nothing in this close EXECUTED, and the only commit claiming this issue — 01234567              — "},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const ClaimGate g = close_claim_gate("0001", "main", c.verdict, c.branch, c.no_fix, c.force);
        // The row number goes into the message because neither the index nor the tag tells which
        // verdict was being tried.
        EXPECT_EQ(g.v.index(), c.tag) << "case " << i;
        if (auto* r = std::get_if<ClaimGate::Refused>(&g.v)) { EXPECT_TRUE(r->text.starts_with(c.refusal_start)) << r->text; }
    }
    // A commit that no ref reaches can be removed by git's garbage collection, so this refusal
    // starts with a command that gives it a ref. The command needs the full id, unlike the running
    // text, which shows eight digits.
    const ClaimGate unref = close_claim_gate("0001", "main", {ClaimStanding::Unreferenced{sha}}, {}, false, false);
    EXPECT_NE(std::get<ClaimGate::Refused>(unref.v).text.find(
                  "PRESERVE IT FIRST — `git update-ref refs/recovered/issue-0001 " + sha + "`"),
              std::string::npos);
    // The two zeros are no_fix and force, both false.
    EXPECT_EQ(std::get<ClaimGate::RestsOnCommit>(close_claim_gate("1", "main", {ClaimStanding::Landed{sha}}, {}, 0, 0).v).sha8,
              "01234567");

    // A commit given by the caller wins after trimming, so " abc " becomes "abc" even without a
    // verdict. A blank one counts as not given, and the commit then comes from the verdict: a
    // landed claim supplies its full id, a reverted one supplies nothing.
    EXPECT_EQ(close_commit_of(std::string(" "), CloseClaimVerdict{ClaimStanding::Landed{sha}}), sha);
    EXPECT_EQ(close_commit_of(std::nullopt, CloseClaimVerdict{ClaimStanding::Reverted{sha, "x", ""}}), std::nullopt);
    EXPECT_EQ(close_commit_of(std::string(" abc "), std::nullopt), "abc");
}

TEST(ClaimReport, TextsOfTheVerdicts) {
    HistoryFacts facts;
    facts.ran = true;
    facts.base_refs = {"origin/main", "main"};
    // This commit names the issue in its subject but has the type `test`. It must not count as a
    // fix, yet the report has to mention it, or a reader who finds it in the log would think the
    // scan had missed it.
    facts.non_fix["0004"] = ClaimSeen{"aaaaaaaabbbb", "", "", "", "test", ""};
    // The whole text is compared, spacing included. The refs in "scanned" follow base_refs in
    // order, and the id aaaaaaaabbbb is cut to eight characters.
    EXPECT_EQ(close_claim_text({ClaimStanding::NoClaim{}}, facts, "main", "0004"),
              "#0004: no commit on `main` claims this issue in its subject (`<type>(#0004): …`), so this close names no "
              "commit — it rests on the branch gate, not on a fix anyone can point at. (scanned: `origin/main` + "
              "`main`)\n  (aaaaaaaa DOES claim #0004 in its subject, but as `test` — a control, not a \n                "
              "           fix. It is about this issue without asserting the defect is gone.)");
    // facts still holds the `test` commit for 0004, but the text for a reverted claim does not
    // bring it up; that addition belongs to the NoClaim text above.
    facts.base_refs = {"main"};
    EXPECT_EQ(close_claim_text({ClaimStanding::Reverted{"1111111122", "2222222233", ""}}, facts, "main", "0004"),
              "⚠ #0004: 11111111 claims this issue as its fix (on `main`), but 22222222 REVERTS it — so the fix is NOT in "
              "the tree and there is nothing here for a close to rest on. Read 22222222 first: a revert usually says "
              "why the fix came out.");
}

// A tiny `src/issue` tree: the close's file, a module it includes and calls, one it includes but
// never calls, and comments and strings that must not fool the reading.
struct GateTree {
    test::TempDir dir;
    GateTree() {
        fs::create_directories(dir / "src/issue");
        // The only qualified call that counts is gatesource::check. The other lines are bait: an
        // include inside a comment, a call inside a block comment, and a string holding "//" which
        // must not swallow the rest of its line. The parameter list of issue_close is broken over
        // two lines, so its definition cannot be found by reading one line alone.
        test::write_file(dir / "src/issue/close.cpp",
                         "#include \"issue/gatesource.hpp\"\n"
                         "#include \"issue/unused.hpp\"\n"
                         "// #include \"issue/commented.hpp\"\n"
                         "namespace tarn::issue {\n"
                         "static int helper(int x) {\n"
                         "    return x;\n"
                         "}\n"
                         "std::optional<std::string> issue_close(const CloseRequest& request,\n"
                         "                                       int more) {\n"
                         "    const char* s = \"// not a comment\";\n"
                         "    /* unused::never(1); */\n"
                         "    gatesource::check(helper(1));\n"
                         "    return std::nullopt;\n"
                         "}\n"
                         "}  // namespace tarn::issue\n");
        test::write_file(dir / "src/issue/gatesource.hpp", "namespace gatesource {\nint check(int n);\n}\n");
        // check calls deeper without a qualifier, inside the same file, so following it must not
        // add another file to the set.
        test::write_file(dir / "src/issue/gatesource.cpp",
                         "#include \"issue/gatesource.hpp\"\nnamespace gatesource {\nint check(int n) {\n    return "
                         "deeper(n);\n}\nint deeper(int n) {\n    return n;\n}\n}\n");
        // Included by the close but called only from within a comment. An include alone must not
        // bring a file into the set.
        test::write_file(dir / "src/issue/unused.hpp", "int never(int);\n");
        test::write_file(dir / "src/issue/unused.cpp", "int never(int n) {\n    return n;\n}\n");
        // Defines a function named check too. It would slip in if functions were matched by bare
        // name without regard to the qualifier in front of them.
        test::write_file(dir / "src/issue/commented.cpp", "int check(int n) {\n    return n;\n}\n");
    }
};

TEST(GateSource, SourceSetFollowsQualifiedCallsFromTheClose) {
    GateTree t;
    const auto set = gate_source_set(t.dir.path());
    ASSERT_TRUE(set);
    // The comparison depends on order, so the set has to come out sorted by name. The names are
    // relative to src, and the header is listed beside its source file.
    EXPECT_EQ(std::vector<std::string>(set->begin(), set->end()),
              (std::vector<std::string>{"issue/close.cpp", "issue/gatesource.cpp", "issue/gatesource.hpp"}));

    // Without the qualified call the close reaches no other file: nothing derived.
    test::write_file(t.dir / "src/issue/close.cpp",
                     "std::optional<std::string> issue_close(int r) {\n    return helper(check(1));\n}\n");
    EXPECT_FALSE(gate_source_set(t.dir.path()));
    fs::remove(t.dir / "src/issue/close.cpp");
    EXPECT_FALSE(gate_source_set(t.dir.path()));  // no file defines the close

    // Comments go and literals stay. The block comment runs across a line break, so the first line
    // keeps "a " and the second " b ". In the third, the comment marks inside the plain and the
    // raw string are text, the escaped quote does not end its character literal, and the carriage
    // return is dropped. The final newline adds no empty fourth line.
    EXPECT_EQ(gate_source_lines("a /* x\ny */ b // c\n\"//\" R\"(/* */)\" '\\'' e\r\n"),
              (std::vector<std::string>{"a ", " b ", "\"//\" R\"(/* */)\" '\\'' e"}));
}

// The sources are the checkout's: whatever is planted among them is neither waited on, followed nor
// read whole, and a file that cannot be read leaves nothing derived. A linked folder is not walked.
TEST(GateSource, PlantedSourceNamesDeriveNothing) {
    const std::vector<std::string> normal{"issue/close.cpp", "issue/gatesource.cpp", "issue/gatesource.hpp"};
    for (test::Planted kind : test::kPlanted) {
        GateTree t;
        const fs::path at = t.dir / "src/issue/planted.cpp";
        // Lies beside src and not inside it, so a planted name that leads here points out of the
        // folder being read.
        test::write_file(t.dir / "outside.cpp", "namespace x {}\n");
        test::plant(at, kind, t.dir / "outside.cpp", 9u << 20);
        // Declared outside the if so that it lives until after gate_source_set has returned.
        // Opening a fifo for reading normally blocks until a writer appears, which would stall the
        // whole test if the reader waited on it.
        std::optional<test::FifoRelease> release;
        if (kind == test::Planted::fifo) release.emplace(at);
        const auto set = gate_source_set(t.dir.path());
        // A folder with a source file's name is no source, so it is passed over and the usual set
        // comes back. Every other kind withdraws the whole set, although the close never calls
        // into planted.cpp: with one source unread, the answer could be incomplete.
        if (kind == test::Planted::directory) {
            ASSERT_TRUE(set);
            EXPECT_EQ(std::vector<std::string>(set->begin(), set->end()), normal);
        } else {
            EXPECT_FALSE(set) << test::planted_refusal(kind);
        }
    }
    GateTree t;
    // The link target is relative to the link's own folder, so round leads back to src. A walk
    // that followed it would meet the same files again as issue/round/issue/close.cpp, and so on
    // without end.
    fs::create_directory_symlink("..", t.dir / "src/issue/round");
    const auto set = gate_source_set(t.dir.path());
    ASSERT_TRUE(set);
    EXPECT_EQ(std::vector<std::string>(set->begin(), set->end()), normal);
}

// A throwaway repository with real commits, because the drift check asks git for its counts and
// error texts.
struct DriftRepo {
    test::TempDir dir;
    // Runs one git command in the repository. Names and addresses come from the environment and
    // the global configuration is empty, so the user's own settings, such as commit signing, do
    // not change the outcome.
    void git(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/git");
        auto r = test::run_process(args,
                                   {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@t"}, {"GIT_COMMITTER_NAME", "t"},
                                    {"GIT_COMMITTER_EMAIL", "t@t"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}},
                                   dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // Cuts the output to the forty digits of the id, which drops the newline that git prints after
    // it.
    std::string head() {
        auto r = test::run_process({"/usr/bin/git", "rev-parse", "HEAD"}, {}, dir.path());
        return std::string(r.out.substr(0, 40));
    }
};

TEST(GateSource, DriftWarnings) {
    // "abc" is not a full commit id, so the check cannot compare anything and says so instead of
    // keeping silent. value_or lets a missing warning fail the comparison rather than dereference
    // an empty optional.
    EXPECT_EQ(gate_source_drift("/", "abc").value_or(""),
              "⚠ this `tarn` reports its build commit as `abc`, so \"the close gate that ran is NOT the one in this "
              "tree\" cannot be ruled out: the gate in force is whatever this binary holds. Rebuild via "
              "tools/build-daemon-at.sh so it can be identified.");
    test::TempDir plain;
    // The id has a valid form, but the folder is no repository, so there is no source to compare
    // with and no warning.
    EXPECT_EQ(gate_source_drift(plain.path(), std::string(40, 'A')), std::nullopt);  // upper case is hex too

    DriftRepo r;
    // The branch name is given explicitly because the default of git init depends on its
    // configuration, and the expected texts name `main`.
    r.git({"init", "-q", "-b", "main"});
    {
        GateTree t;
        fs::copy(t.dir / "src", r.dir / "src", fs::copy_options::recursive);
    }
    r.git({"add", "-A"});
    r.git({"commit", "-q", "-m", "one"});
    const std::string build = r.head();
    // A well-formed id that this repository does not contain. This must give a warning with git's
    // own error in it, since an empty answer would read as "no drift".
    const std::string foreign = "0123456789012345678901234567890123456789";
    const auto unknown = gate_source_drift(r.dir.path(), foreign);
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->starts_with(fmt::format(
        "⚠ could not check this `tarn` (012345678901) against the close gate's source in {} — fatal: bad object",
        r.dir.path().string())))
        << *unknown;
    EXPECT_EQ(gate_source_drift(r.dir.path(), build), std::nullopt);

    // unused.cpp is outside the derived source set, so a commit that changes it must not count,
    // although it lies in the same folder as the gate's files.
    test::write_file(r.dir / "src/issue/unused.cpp", "int never(int n) {\n    return n + 1;\n}\n");
    r.git({"commit", "-qam", "outside the gate"});
    EXPECT_EQ(gate_source_drift(r.dir.path(), build), std::nullopt);

    test::write_file(r.dir / "src/issue/gatesource.cpp", "int check(int n) {\n    return 2;\n}\n");
    r.git({"commit", "-qam", "inside the gate"});
    const auto moved = gate_source_drift(r.dir.path(), build);
    ASSERT_TRUE(moved);
    // Two commits have been made since the build, but only the second touches the gate's source,
    // so the count is 1. The comparison stops at "newest " because what follows describes a commit
    // that differs from run to run.
    EXPECT_TRUE(moved->starts_with(fmt::format(
        "⚠ the close gate that ran is NOT the one in this tree: this `tarn` was built from {}, and the gate's source in "
        "{} has moved 1 commit(s) on `main` since (src/issue/gatesource.cpp; newest ",
        build.substr(0, 12), r.dir.path().string())))
        << *moved;
    EXPECT_NE(moved->find(" There is no `origin/main` in this repo"), std::string::npos);
    EXPECT_EQ(moved->find("UPPER BOUND"), std::string::npos);

    // With `origin/main` level, only it is counted; a local `main` ahead of it is counted too.
    DriftRepo origin;
    // The remote is bare because git by default refuses a push to the branch that is checked out
    // in an ordinary repository.
    origin.git({"init", "-q", "--bare", "-b", "main"});
    r.git({"remote", "add", "origin", origin.dir.path().string()});
    r.git({"push", "-q", "origin", "main"});
    r.git({"fetch", "-q", "origin"});
    EXPECT_NE(gate_source_drift(r.dir.path(), build)->find("has moved 1 commit(s) on `origin/main` since"),
              std::string::npos);
    test::write_file(r.dir / "src/issue/gatesource.cpp", "int check(int n) {\n    return 3;\n}\n");
    r.git({"commit", "-qam", "again"});
    // Moves `main` without touching any file. The two numbers below are therefore made up
    // differently: the gate's source moved in "inside the gate" and "again", which is 2, while
    // `main` is ahead of `origin/main` by "again" and "empty", which is also 2.
    r.git({"commit", "-q", "--allow-empty", "-m", "empty"});
    const auto both = gate_source_drift(r.dir.path(), build);
    ASSERT_TRUE(both);
    EXPECT_NE(both->find("has moved 2 commit(s) on `origin/main` + `main` since"), std::string::npos) << *both;
    EXPECT_NE(both->find(" BOTH base refs were counted — local `main` is 0 behind / 2 ahead of `origin/main` — "),
              std::string::npos);
}

TEST(GateSource, AFallbackPathspecThatMatchesNothingMakesZeroAWarning) {
    DriftRepo r;
    r.git({"init", "-q", "-b", "main"});
    fs::create_directories(r.dir / "src/issue");
    // Nothing qualified is called, so the set is not derived and `src/crew`, absent here, is counted.
    test::write_file(r.dir / "src/issue/close.cpp", "int issue_close(int r) {\n    return r;\n}\n");
    r.git({"add", "-A"});
    r.git({"commit", "-q", "-m", "one"});
    // The build is HEAD itself, so no commit can lie between them and the count is 0. That alone
    // would mean no drift, but git also answers 0 for a path it does not track, so a zero taken
    // over such a path has to be reported.
    const auto zero = gate_source_drift(r.dir.path(), r.head());
    ASSERT_TRUE(zero);
    EXPECT_NE(zero->find(" — the gate-source count came back ZERO, but 1 of the 2 pathspecs it was taken over match "
                         "NOTHING tracked in this repo (src/crew) — git answers `0`"),
              std::string::npos)
        << *zero;
}

// Restores the process's close hooks when a test that installs its own ends.
struct HooksRestored {
    // The hooks are shared by the whole process. A destructor puts them back even when a failed
    // ASSERT leaves the test early; otherwise later tests would run with this test's hook.
    ~HooksRestored() { close_hooks() = default_close_hooks(); }
};

// Closes two issues with the same stored command through a replaced hook: the first is let through
// on a reused verdict, the second is refused. Issues are reloaded from the store afterwards, so
// the checks see what was written.
TEST(IssueClose, AReusedGateVerdictIsFootingAndARefusingHookWritesNothing) {
    DriftRepo r;
    r.git({"init", "-q", "-b", "main"});
    r.git({"commit", "-q", "--allow-empty", "-m", "init"});
    NewIssue n;
    n.title = "reused";
    n.verify = test::J(R"({"type":"command","text":"make check"})");
    ASSERT_TRUE(issue_create(r.dir.path(), n));
    // The same request is created twice, which gives the ids 0001 and 0002 used below.
    ASSERT_TRUE(issue_create(r.dir.path(), n));
    HooksRestored restore;
    // Stands in for the step that runs the stored command, so `make check` is not executed. The
    // first field of the answer is the refusal, empty when the close may go on; the second holds
    // notes that end up in the issue's body.
    close_hooks().stored_verify = [](const CloseGateInput& in) {
        if (in.id == "0002") return CloseGateAnswer{"Refusing to close #0002: red", {}, {}};
        return CloseGateAnswer{std::nullopt, {std::string(kClosedOnReusedVerdict) + " — green for this tree"}, {}};
    };
    // issue_close returns nullopt on success and the text of the refusal otherwise.
    EXPECT_EQ(issue_close({r.dir.path(), "close", {"0001"}, false, false}), std::nullopt);
    const auto closed = issue_load(r.dir.path(), "0001");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status, "archived");
    EXPECT_NE(closed->body.value_or("").find("✓ CLOSED ON A REUSED GATE VERDICT — green for this tree"),
              std::string::npos);
    // A reused verdict counts as something the close rests on, so the body must not also say that
    // nothing was run.
    EXPECT_EQ(closed->body.value_or("").find(kClosedNothingRun), std::string::npos);

    EXPECT_EQ(issue_close({r.dir.path(), "close", {"0002", "--branch", "fixb"}, false, false}),
              "Refusing to close #0002: red");
    // The fix branch is written before the gates and stays; nothing else is.
    const auto open = issue_load(r.dir.path(), "0002");
    EXPECT_EQ(open->branch, "fixb");
    EXPECT_EQ(open->status, "ready");
    EXPECT_EQ(open->body.value_or("").find("CLOSED"), std::string::npos);
    // A refusal on the way must give the close lock back too, or the file would stay behind for
    // the next attempt.
    EXPECT_FALSE(fs::exists(close_lock_path(r.dir.path(), "0002")));
}

TEST(CloseChecks, SmallerReadings) {
    struct W {
        const char* command;
        // The folder the command changes into first, with "./", a closing slash and quotes
        // removed. Only a plain path below the current folder is accepted; a variable, an absolute
        // path or one that climbs with ".." gives nullopt.
        std::optional<std::string> dir;
    } workdirs[] = {{"cd ./web/ && npm test", "web"},  {"  cd \"app\"; make", "app"}, {"cd $HOME/x && y", std::nullopt},
                    {"cd /abs && y", std::nullopt},    {"cd ../up && y", std::nullopt}, {"npm test", std::nullopt}};
    for (const auto& w : workdirs) EXPECT_EQ(verify_workdir(w.command), w.dir) << w.command;

    // The items are numbered from 1 to 3. The lists name 1 twice, which is harmless, so 2 and 3
    // remain uncovered. The numbers 0 and 5 fall outside the range and come back as missing, in
    // ascending order.
    const auto [uncovered, missing] = bears_on_coverage(3, {{1}, {1, 5}, {0}});
    EXPECT_EQ(uncovered, (std::vector<unsigned>{2, 3}));
    EXPECT_EQ(missing, (std::vector<unsigned>{0, 5}));

    Issue ui;
    ui.labels = {"backend", " Frontend "};
    // The label is matched without regard to case or surrounding blanks, and reported trimmed but
    // in its own spelling.
    EXPECT_EQ(ui_issue_reason(ui), "label `Frontend`");
    Issue tsx;
    tsx.verify = test::J(R"({"type":"agent","text":"the panel in src/ui/Panel.TSX:40."})");
    // The extension .TSX matches in capitals as well. The line number stays with the path, while
    // the full stop that ends the sentence is dropped.
    EXPECT_EQ(ui_issue_reason(tsx), "it names `src/ui/Panel.TSX:40`");

    EXPECT_EQ(preconditions_summary("0001", {{"the detail", "title", false}}), "the detail");
    // Notes with nothing to say come back as empty strings and not as a sentence about zero, so a
    // caller can append them as they are.
    EXPECT_EQ(stopped_early_note("0001", {{"d", "t", true}}), "");
    EXPECT_EQ(other_claims_note(0), "");
}

}  // namespace
}  // namespace tarn::issue
