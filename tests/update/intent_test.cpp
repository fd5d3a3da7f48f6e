// The upgrade intent's write, its in-process rollback, its clear and the provisional task's rule,
// on temporary state directories; the daemon, supervisor and boot resolver that act on it run end
// to end in tests/e2e/test_upgrade_commit.py.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "update/upgrade/intent.hpp"
#include "update/upgrade/swapops.hpp"
#include "support/testing.hpp"

namespace tarn::update {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// What a call wrote to standard error.
template <class F>
std::string intent_stderr_of(F&& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

UpgradeIntent intent_for(const TempDir& dir, uint64_t deadline = 1) {
    return UpgradeIntent{(dir / "bin dir/ta'rn").string(), (dir / "tarn.bak-abc").string(), "1.0", "2.0", deadline};
}

TEST(UpgradeIntentFile, WritesTheSevenLinesAndRefusesLineBreaks) {
    TempDir dir;
    const fs::path home = dir / "new-home";
    UpgradeIntent i = intent_for(dir, 1700000900);
    ASSERT_TRUE(upgrade_intent_write(home, i));
    EXPECT_EQ(read_file(home / "upgrade-intent"),
              "# tarn upgrade intent — written before the swap, cleared when a daemon proves itself.\n"
              "# Read by the boot resolver (tarn-boot.sh) with /bin/sh. Do not edit.\n"
              "bin_path=" + i.bin_path + "\nknown_good=" + i.known_good +
                  "\nfrom_version=1.0\nto_version=2.0\ndeadline=1700000900\n");
    EXPECT_FALSE(fs::exists(home / "upgrade-intent.tmp"));
    auto back = parse_upgrade_intent(home);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bin_path, i.bin_path);
    EXPECT_EQ(back->deadline, 1700000900u);

    // The first offending field (in file order) is named, and the intent on disk stays as it was.
    UpgradeIntent bad = i;
    bad.to_version = "3\r";
    bad.known_good = "/k\nx";
    auto r = upgrade_intent_write(home, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "refusing to write an upgrade intent whose known_good contains a newline — the boot "
                                 "resolver reads this file a line at a time and would restore a truncated path");
    EXPECT_EQ(parse_upgrade_intent(home)->known_good, i.known_good);
}

TEST(UpgradeIntentFile, AnArmedIntentMakesANewUpgradeWaitAndSaysUntilWhen) {
    TempDir dir;
    EXPECT_FALSE(upgrade_waits_for_proof(dir.path(), {}, 1700000000));
    UpgradeIntent i = intent_for(dir, 1700000900);
    ASSERT_TRUE(upgrade_intent_write(dir.path(), i));
    EXPECT_EQ(upgrade_waits_for_proof(dir.path(), {}, 1700000900),
              "the upgrade to 2.0 has not proved itself yet, so its known-good " + i.known_good +
                  " stays the build a rollback restores — a new upgrade waits until 2.0 commits (after 90 s on the "
                  "mesh) or is rolled back at its deadline 2023-11-14T22:28:20Z; run it again then");
    // Past the deadline the rollback is due but not done: still no new upgrade over the unproven build.
    EXPECT_EQ(upgrade_waits_for_proof(dir.path(), {}, 1700000901),
              "the upgrade to 2.0 passed its deadline 2023-11-14T22:28:20Z without proving itself, and its known-good " +
                  i.known_good +
                  " is to be restored at the daemon's next start (`tarn daemon restart`) — a new upgrade waits until "
                  "1.0 is back; run it again then");
}

TEST(UpgradeIntentFile, ParseEdges) {
    TempDir dir;
    struct Case {
        const char* text;
        bool parses;
    } cases[] = {
        {"bin_path=/b\nknown_good=/k\ndeadline=x\ndeadline=7\n", true},  // the valid line is the last
        {"Bin_path=/b\nknown_good=/k\ndeadline=7\n", false},            // keys are exact
        {"bin_path =/b\nknown_good=/k\ndeadline=7\n", false},
        {"bin_path=/b\nknown_good=/k\ndeadline=\t12 \n", true},
    };
    for (const auto& c : cases) {
        write_file(dir / "upgrade-intent", c.text);
        EXPECT_EQ(parse_upgrade_intent(dir.path()).has_value(), c.parses) << c.text;
    }
    write_file(dir / "upgrade-intent", "bin_path=/a\nknown_good=/k=v\nbin_path=/b\ndeadline=7\n");
    auto i = parse_upgrade_intent(dir.path());
    ASSERT_TRUE(i);
    EXPECT_EQ(i->bin_path, "/b");
    EXPECT_EQ(i->known_good, "/k=v");
}

TEST(UpgradeIntentRollback, RestoresRetiresAndIsIdempotent) {
    TempDir dir;
    UpgradeIntent i = intent_for(dir);
    fs::create_directories(fs::path(i.bin_path).parent_path());
    write_file(i.bin_path, "candidate");
    write_file(i.known_good, "known good");
    ::chmod(i.known_good.c_str(), 0751);
    ASSERT_TRUE(upgrade_intent_write(dir.path(), i));

    std::string err = intent_stderr_of([&] { EXPECT_TRUE(boot_finalize_intent(dir.path())); });
    EXPECT_EQ(err, "[tarnkit:upgrade] ROLLED BACK: 2.0 never proved itself before its deadline; 1.0 is back at " +
                       i.bin_path + "\n");
    EXPECT_EQ(read_file(i.bin_path), "known good");
    EXPECT_EQ(test::mode_of(i.bin_path), 0751u);
    EXPECT_FALSE(fs::exists(i.bin_path + ".restore"));
    EXPECT_FALSE(fs::exists(dir / "upgrade-intent"));
    EXPECT_TRUE(fs::exists(dir / "upgrade-intent.expired"));
    // Retired: a second actor finds nothing to do.
    EXPECT_EQ(intent_stderr_of([&] { EXPECT_FALSE(boot_finalize_intent(dir.path())); }), "");

    // A stale staging copy from an interrupted run is simply overwritten.
    ASSERT_TRUE(upgrade_intent_write(dir.path(), i));
    write_file(i.bin_path + ".restore", "half");
    write_file(i.bin_path, "candidate");
    EXPECT_TRUE(boot_finalize_intent(dir.path()));
    EXPECT_EQ(read_file(i.bin_path), "known good");
    EXPECT_FALSE(fs::exists(i.bin_path + ".restore"));
}

TEST(UpgradeIntentRollback, FailuresLeaveTheIntentArmed) {
    TempDir dir;
    UpgradeIntent i = intent_for(dir);
    fs::create_directories(fs::path(i.bin_path).parent_path());
    write_file(i.bin_path, "candidate");
    ASSERT_TRUE(upgrade_intent_write(dir.path(), i));

    std::string err = intent_stderr_of([&] { EXPECT_FALSE(boot_finalize_intent(dir.path())); });
    EXPECT_EQ(err, "[tarnkit:upgrade] ERROR: 2.0 expired but its known-good binary " + i.known_good +
                       " is GONE — cannot roll back; leaving " + i.bin_path +
                       " in place and the intent armed for the boot resolver\n");

    // bin_path is a directory: the staged copy cannot be renamed onto it and is removed.
    write_file(i.known_good, "known good");
    UpgradeIntent onto_dir = i;
    onto_dir.bin_path = (dir / "a-dir").string();
    fs::create_directories(dir / "a-dir" / "inside");
    ASSERT_TRUE(upgrade_intent_write(dir.path(), onto_dir));
    err = intent_stderr_of([&] { EXPECT_FALSE(boot_finalize_intent(dir.path())); });
    EXPECT_TRUE(err.starts_with("[tarnkit:upgrade] ERROR: could not move the rollback into " + onto_dir.bin_path + " ("))
        << err;
    EXPECT_TRUE(err.ends_with(") — intent left armed\n")) << err;
    EXPECT_FALSE(fs::exists(onto_dir.bin_path + ".restore"));
    EXPECT_TRUE(fs::exists(dir / "upgrade-intent"));
    EXPECT_EQ(read_file(i.bin_path), "candidate");
}

// Two targets in two folders, as a swap behind a boot resolver that execs another copy writes them;
// this test binary runs neither, so only the list can name the second.
struct ListedIntent {
    UpgradeIntent intent;
    explicit ListedIntent(const TempDir& dir) {
        intent = UpgradeIntent{(dir / "boot/tarn").string(), (dir / "boot/tarn.bak-abc").string(), "1.0", "2.0", 1};
        intent.targets = {{(dir / "prefix/tarn").string(), (dir / "prefix/tarn.bak-abc").string()},
                          {intent.bin_path, intent.known_good}};
        for (const IntentTarget& t : intent.targets) {
            fs::create_directories(fs::path(t.bin_path).parent_path());
            write_file(t.bin_path, "candidate");
            write_file(t.known_good, "known good");
        }
    }
};

TEST(UpgradeIntentRollback, RestoresEveryListedTargetBeforeRetiring) {
    TempDir dir;
    ListedIntent l(dir);
    const UpgradeIntent& i = l.intent;
    ASSERT_TRUE(upgrade_intent_write(dir.path(), i));
    EXPECT_EQ(read_file(dir / "upgrade-intent"),
              upgrade_intent_text(UpgradeIntent{i.bin_path, i.known_good, "1.0", "2.0", 1}) + "target=" +
                  i.targets[0].bin_path + "\ntarget_known_good=" + i.targets[0].known_good + "\ntarget=" + i.bin_path +
                  "\ntarget_known_good=" + i.known_good + "\n");

    // A copy that is gone: nothing is changed and the intent stays armed.
    fs::remove(i.targets[0].known_good);
    std::string err = intent_stderr_of([&] { EXPECT_FALSE(boot_finalize_intent(dir.path())); });
    EXPECT_NE(err.find("its known-good binary " + i.targets[0].known_good + " is GONE"), std::string::npos) << err;
    EXPECT_EQ(read_file(i.bin_path), "candidate");
    EXPECT_TRUE(fs::exists(dir / "upgrade-intent"));

    write_file(i.targets[0].known_good, "known good");
    err = intent_stderr_of([&] { EXPECT_TRUE(boot_finalize_intent(dir.path())); });
    EXPECT_EQ(err, "[tarnkit:upgrade] ROLLED BACK: 2.0 never proved itself before its deadline; 1.0 is back at " +
                       i.targets[0].bin_path + " and " + i.bin_path + "\n");
    for (const IntentTarget& t : i.targets) EXPECT_EQ(read_file(t.bin_path), "known good") << t.bin_path;
    auto retired = parse_upgrade_intent_file(dir / "upgrade-intent.expired");
    ASSERT_TRUE(retired);
    EXPECT_TRUE(retired->restored_all);
    EXPECT_EQ(retired->targets.size(), 2u);
    // Finished by the rollback itself: the supervisor finds nothing more to do.
    EXPECT_EQ(intent_stderr_of([&] { EXPECT_FALSE(finish_retired_intent(dir.path())); }), "");
}

// The swap of `l` from `home`, armed as the pipeline leaves it: its intent and the copies beside
// the targets, deadline 1000.
void arm_listed_swap(ListedIntent& l, const fs::path& home) {
    l.intent.deadline = 1000;
    l.intent.to_commit = "bbbbbbbb";
    ASSERT_TRUE(upgrade_intent_write(home, l.intent));
    ASSERT_TRUE(target_intents_write(home, l.intent));
}

TEST(UpgradeIntentRollback, TheCopyBesideEachTargetArmsItForEveryHome) {
    TempDir dir;
    ListedIntent l(dir);
    UpgradeIntent& i = l.intent;
    const fs::path home = dir / "home", other = dir / "other-home";
    arm_listed_swap(l, home);
    for (const IntentTarget& t : i.targets)
        EXPECT_EQ(read_file(target_intent_path(t.bin_path)), upgrade_intent_text(i)) << t.bin_path;
    const fs::path prefix = i.targets[0].bin_path;
    EXPECT_TRUE(target_waits_for_proof(prefix, 1000)->starts_with(
        prefix.string() + " was swapped to 2.0 from another state directory and has not proved itself yet"));

    // Within the deadline another home finds the file armed and leaves it; past it, restores all.
    EXPECT_FALSE(target_finalize_intent(other, prefix, 1000));
    EXPECT_EQ(read_file(prefix), "candidate");
    std::string err = intent_stderr_of([&] { EXPECT_TRUE(target_finalize_intent(other, prefix, 1001)); });
    EXPECT_NE(err.find("1.0 is back at " + prefix.string() + " and " + i.bin_path), std::string::npos) << err;
    // The copies stay, marked undone: they arm nothing, and tell the home that swapped.
    for (const IntentTarget& t : i.targets) {
        EXPECT_EQ(read_file(t.bin_path), "known good");
        EXPECT_TRUE(parse_upgrade_intent_file(target_intent_path(t.bin_path))->restored_all) << t.bin_path;
    }
    EXPECT_FALSE(target_waits_for_proof(prefix, 1001));
    EXPECT_FALSE(target_finalize_intent(other, prefix, 1001));
    // Its daemon, proving itself only now, does not commit what was undone: it retires its intent
    // and is told the files hold the known-good build again (its process then ends).
    err = intent_stderr_of([&] { EXPECT_EQ(upgrade_intent_commit(home, "bbbbbbbb"), IntentCommit::rolled_back_elsewhere); });
    EXPECT_NE(err.find("2.0 was rolled back from another state directory at its deadline before this daemon proved "
                       "it; 1.0 is back at "),
              std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(home / "upgrade-intent"));
    EXPECT_TRUE(parse_upgrade_intent_file(home / "upgrade-intent.expired")->restored_all);
    for (const IntentTarget& t : i.targets) {
        EXPECT_EQ(read_file(t.bin_path), "known good");
        EXPECT_FALSE(fs::exists(target_intent_path(t.bin_path)));
    }
    ASSERT_TRUE(upgrade_intent_write(home, i));

    // A commit removes the copies of its own swap only: a later swap's copy is not this one's.
    ASSERT_TRUE(target_intents_write(home, i));
    UpgradeIntent later = i;
    later.deadline = 2000;
    write_file(target_intent_path(i.bin_path), upgrade_intent_text(later));
    (void)intent_stderr_of([&] { clear_upgrade_intent(home, false); });
    EXPECT_FALSE(fs::exists(target_intent_path(prefix)));
    EXPECT_TRUE(fs::exists(target_intent_path(i.bin_path)));
}

// `arm_listed_swap`, its copies beside the targets then carrying the mark `line` as well.
void arm_listed_swap_marked(ListedIntent& l, const fs::path& home, const std::string& line) {
    arm_listed_swap(l, home);
    for (const IntentTarget& t : l.intent.targets)
        write_file(target_intent_path(t.bin_path), upgrade_intent_text(l.intent) + line);
}

// Another home's rollback marks the copies as decided before it puts anything back, so a kill at any
// step after that is finished by whoever holds the locks next, whatever the clock says: the daemon
// that proves itself only then restores the rest and retires its intent (never "committed"), and
// the next start of another home finishes it too.
TEST(UpgradeIntentRollback, ARollbackCutAfterItWasDecidedIsFinishedNeverCommitted) {
    for (const bool by_commit : {true, false}) {
        TempDir dir;
        ListedIntent l(dir);
        const UpgradeIntent& i = l.intent;
        const fs::path home = dir / "home", other = dir / "other-home";
        // Cut after the decision and the first target's restore, before the second's.
        arm_listed_swap_marked(l, home, "restoring=all\n");
        write_file(i.targets[0].bin_path, "known good");
        const fs::path prefix = i.targets[0].bin_path;
        EXPECT_NE(target_waits_for_proof(prefix, 1000).value_or("").find("restored at the next start"), std::string::npos);
        std::string err;
        if (by_commit) {
            err = intent_stderr_of([&] { EXPECT_EQ(upgrade_intent_commit(home, "bbbbbbbb"), IntentCommit::rolled_back_elsewhere); });
            EXPECT_FALSE(fs::exists(home / "upgrade-intent"));
        } else {
            err = intent_stderr_of([&] { EXPECT_TRUE(target_finalize_intent(other, prefix, 1000)); });
            EXPECT_TRUE(parse_upgrade_intent_file(target_intent_path(prefix))->restored_all);
        }
        EXPECT_EQ(err.find("committed"), std::string::npos) << err;
        for (const IntentTarget& t : i.targets) EXPECT_EQ(read_file(t.bin_path), "known good") << by_commit << t.bin_path;
    }
}

// A commit marks the copies proved before its home's intent goes: cut between the two, the intent
// left past its deadline is finished as a commit by the next start, never rolled back over the build
// that proved itself, and the copies arm nothing for another home meanwhile.
TEST(UpgradeIntentRollback, ACommitCutBeforeItsIntentWentIsFinishedNeverUndone) {
    TempDir dir;
    ListedIntent l(dir);
    const UpgradeIntent& i = l.intent;
    const fs::path home = dir / "home", other = dir / "other-home";
    arm_listed_swap_marked(l, home, "proved=all\n");
    const fs::path prefix = i.targets[0].bin_path;
    EXPECT_FALSE(target_waits_for_proof(prefix, 2000));
    EXPECT_FALSE(target_finalize_intent(other, prefix, 2000));
    const std::string err = intent_stderr_of([&] { EXPECT_FALSE(boot_finalize_intent(home)); });
    EXPECT_NE(err.find("2.0 proved itself and its commit was cut short"), std::string::npos) << err;
    EXPECT_NE(err.find("[tarnkit:upgrade] committed 1.0 -> 2.0"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(home / "upgrade-intent"));
    for (const IntentTarget& t : i.targets) {
        EXPECT_EQ(read_file(t.bin_path), "candidate") << t.bin_path;
        EXPECT_FALSE(fs::exists(target_intent_path(t.bin_path))) << t.bin_path;
    }
}

// A commit and another home's rollback of one target are each decided under the targets' locks,
// on the records as they are then: while a lock is held elsewhere neither acts, and once the
// swap proved itself and committed, a rollback that found it expired before does nothing.
TEST(UpgradeIntentRollback, CommitAndRollbackAreDecidedUnderTheTargetsLocks) {
    TempDir dir;
    ListedIntent l(dir);
    const UpgradeIntent& i = l.intent;
    const fs::path home = dir / "home", other = dir / "other-home";
    const fs::path prefix = i.targets[0].bin_path;
    arm_listed_swap(l, home);

    {
        auto held = target_lock_take(prefix);
        ASSERT_TRUE(held);
        EXPECT_EQ(upgrade_intent_commit(home, "bbbbbbbb"), IntentCommit::busy);
        (void)intent_stderr_of([&] { EXPECT_FALSE(target_finalize_intent(other, prefix, 1001)); });
        EXPECT_TRUE(fs::exists(home / "upgrade-intent"));
        EXPECT_EQ(read_file(prefix), "candidate");
    }
    // Another build's daemon proves nothing of this swap.
    EXPECT_EQ(upgrade_intent_commit(home, "aaaaaaaa"), IntentCommit::ended);
    EXPECT_TRUE(fs::exists(home / "upgrade-intent"));
    (void)intent_stderr_of([&] { EXPECT_EQ(upgrade_intent_commit(home, "bbbbbbbb"), IntentCommit::committed); });
    EXPECT_FALSE(fs::exists(home / "upgrade-intent"));
    for (const IntentTarget& t : i.targets) EXPECT_FALSE(fs::exists(target_intent_path(t.bin_path)));
    // The proved build stays, past the deadline too; a second commit finds nothing to do.
    (void)intent_stderr_of([&] { EXPECT_FALSE(target_finalize_intent(other, prefix, 1001)); });
    EXPECT_EQ(read_file(prefix), "candidate");
    EXPECT_EQ(upgrade_intent_commit(home, "bbbbbbbb"), IntentCommit::ended);
}

// A deadline further ahead than any swap writes one (the clock set back, or a planted intent) does
// not hold every upgrade and rollback until the clock reaches it: its window counts as over.
TEST(UpgradeIntentFile, ADeadlineFurtherAheadThanAnySwapSetsCountsAsPassed) {
    const uint64_t now = 1'700'000'000, limit = now + kUpgradeIntentGraceSecs + kUpgradeIntentClockSlackSecs;
    struct Case {
        uint64_t deadline, now;
        bool expired;
    } cases[] = {
        {now, now, false},                 // the deadline second itself
        {now - 1, now, true},
        {now + kUpgradeIntentGraceSecs, now, false},  // as a swap writes it
        {limit, now, false},               // a clock stepped back a little since
        {limit + 1, now, true},
        {UINT64_MAX, now, true},
        {UINT64_MAX, 0, false},            // a clock before 1970 measures nothing
    };
    for (const Case& c : cases) EXPECT_EQ(upgrade_intent_expired(c.deadline, c.now), c.expired) << c.deadline;

    UpgradeIntent i;
    i.deadline = 32472144000;  // 2999
    EXPECT_EQ(provisional_step(i, now * 1000, false, 0, 90'000), ProvisionalStep::RollBack);
    TempDir dir;
    i.bin_path = (dir / "tarn").string();
    i.known_good = (dir / "tarn.bak-abc").string();
    i.from_version = "1.0";
    i.to_version = "2.0";
    ASSERT_TRUE(upgrade_intent_write(dir.path(), i));
    auto wait = upgrade_waits_for_proof(dir.path(), {}, now);
    ASSERT_TRUE(wait);
    EXPECT_TRUE(wait->starts_with("the upgrade to 2.0 has a deadline (2999-01-01T00:00:00Z) further ahead than any "
                                  "upgrade sets one"))
        << *wait;
    EXPECT_NE(wait->find("is to be restored at the daemon's next start"), std::string::npos) << *wait;
}

// A new upgrade waits for another home's swap of any file it would write, not only of the one
// this process runs.
TEST(UpgradeIntentFile, ANewUpgradeWaitsForACopyBesideAnyOfItsTargets) {
    TempDir dir;
    ListedIntent l(dir);
    UpgradeIntent& i = l.intent;
    i.deadline = 2000;
    i.to_commit = "b";
    ASSERT_TRUE(target_intents_write(dir / "swapping-home", i));
    const fs::path home = dir / "home";
    EXPECT_FALSE(upgrade_waits_for_proof(home, {dir / "elsewhere/tarn"}, 1000));
    auto wait = upgrade_waits_for_proof(home, {dir / "elsewhere/tarn", i.bin_path}, 1000);
    ASSERT_TRUE(wait);
    EXPECT_TRUE(wait->starts_with(i.bin_path + " was swapped to 2.0 from another state directory")) << *wait;
}

// The copy beside a target may lie in a folder other accounts write: one that does not list the
// file it sits beside, a link to a genuine intent, a FIFO or a huge file arms nothing and restores
// nothing, and none of them blocks the reader.
TEST(UpgradeIntentRollback, APlantedCopyBesideATargetIsNoSwapOfIt) {
    TempDir dir;
    const fs::path program = dir / "tarn", victim = dir / "victim", payload = dir / "payload";
    write_file(program, "running");
    write_file(victim, "victim");
    write_file(payload, "planted");
    UpgradeIntent planted{program.string(), payload.string(), "1.0", "2.0", 1};
    planted.targets = {{victim.string(), payload.string()}};
    const fs::path copy = target_intent_path(program);
    const fs::path genuine = dir / "genuine-intent";
    UpgradeIntent listed = planted;
    listed.targets = {{program.string(), payload.string()}};
    write_file(genuine, upgrade_intent_text(listed));

    const std::function<void()> plants[] = {
        [&] { write_file(copy, upgrade_intent_text(planted)); },
        [&] { ASSERT_EQ(::symlink(genuine.c_str(), copy.c_str()), 0); },
        [&] { ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0); },
        [&] { write_file(copy, upgrade_intent_text(listed) + std::string(70 * 1024, '#')); },
    };
    for (size_t n = 0; n < std::size(plants); ++n) {
        fs::remove(copy);
        plants[n]();
        EXPECT_FALSE(target_waits_for_proof(program, 1000)) << n;
        (void)intent_stderr_of([&] { EXPECT_FALSE(target_finalize_intent(dir / "home", program, 1000)) << n; });
        EXPECT_EQ(read_file(victim), "victim") << n;
        EXPECT_EQ(read_file(program), "running") << n;
    }
}

TEST(UpgradeIntentRollback, FinishesWhatAnEarlierBootResolverRetired) {
    TempDir dir;
    ListedIntent l(dir);
    const UpgradeIntent& i = l.intent;
    // The resolver of an earlier `machine install` put back the file it boots, and retired the
    // intent as it was.
    write_file(i.bin_path, "known good");
    write_file(dir / "upgrade-intent.expired", upgrade_intent_text(i));
    // An armed intent beside it is a later upgrade's, and the retired one is left as history.
    write_file(dir / "upgrade-intent", upgrade_intent_text(UpgradeIntent{"/x", "/y", "2.0", "3.0", 9}));
    EXPECT_FALSE(finish_retired_intent(dir.path()));
    fs::remove(dir / "upgrade-intent");

    std::string err = intent_stderr_of([&] { EXPECT_TRUE(finish_retired_intent(dir.path())); });
    EXPECT_TRUE(err.ends_with("[tarnkit:upgrade] ROLLED BACK: 2.0 never proved itself before its deadline; 1.0 is "
                              "back at " + i.targets[0].bin_path + " and " + i.bin_path + "\n"))
        << err;
    EXPECT_EQ(read_file(i.targets[0].bin_path), "known good");
    EXPECT_TRUE(parse_upgrade_intent_file(dir / "upgrade-intent.expired")->restored_all);
    // Marked: a later install of anything over these files is never undone by it.
    write_file(i.targets[0].bin_path, "a later build");
    EXPECT_FALSE(finish_retired_intent(dir.path()));
    EXPECT_EQ(read_file(i.targets[0].bin_path), "a later build");

    // An intent of an earlier build lists nothing, and its retirement is not second-guessed.
    write_file(dir / "upgrade-intent.expired", upgrade_intent_text(UpgradeIntent{i.bin_path, i.known_good, "1", "2", 1}));
    EXPECT_FALSE(finish_retired_intent(dir.path()));
}

TEST(UpgradeIntentFile, TargetLinesCountInPairs) {
    TempDir dir;
    write_file(dir / "upgrade-intent", "bin_path=/b\nknown_good=/k\ndeadline=7\nto_commit=c0ffee\ntarget_known_good=/lone\n"
                                       "target=/a\ntarget=/b\ntarget_known_good=/b.k\nrestored=all\n");
    auto i = parse_upgrade_intent(dir.path());
    ASSERT_TRUE(i);
    ASSERT_EQ(i->targets.size(), 1u);
    EXPECT_EQ(i->targets[0].bin_path, "/b");
    EXPECT_EQ(i->targets[0].known_good, "/b.k");
    EXPECT_TRUE(i->restored_all);
    EXPECT_EQ(i->to_commit, "c0ffee");

    UpgradeIntent bad{"/b", "/k", "1", "2", 7, "", {{"/t\n", "/k"}}};
    auto r = upgrade_intent_write(dir / "other", bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("whose target contains a newline"), std::string::npos);
}

TEST(UpgradeIntentClear, ReportsWhatItDid) {
    TempDir dir;
    UpgradeIntent i = intent_for(dir);
    EXPECT_EQ(intent_stderr_of([&] { clear_upgrade_intent(dir.path(), false); }), "");  // nothing armed

    ASSERT_TRUE(upgrade_intent_write(dir.path(), i));
    EXPECT_EQ(intent_stderr_of([&] { clear_upgrade_intent(dir.path(), false); }),
              "[tarnkit:upgrade] committed 1.0 -> 2.0: the new daemon held a mesh connection, so the swap is now "
              "permanent (known-good " + i.known_good + " is no longer armed for restore)\n");
    EXPECT_FALSE(fs::exists(dir / "upgrade-intent"));

    ASSERT_TRUE(upgrade_intent_write(dir.path(), i));
    std::string err = intent_stderr_of([&] { clear_upgrade_intent(dir.path(), true); });
    EXPECT_TRUE(err.starts_with("[tarnkit:upgrade] UPGRADE FAILED and was rolled back: 1.0 -> 2.0 did NOT come up"))
        << err;
    EXPECT_TRUE(err.ends_with("This machine is running 1.0, NOT 2.0.\n")) << err;

    // A state directory this user cannot change: the intent stays and the warning says so.
    if (::geteuid() != 0) {
        ASSERT_TRUE(upgrade_intent_write(dir.path(), i));
        ::chmod(dir.path().c_str(), 0500);
        err = intent_stderr_of([&] { clear_upgrade_intent(dir.path(), false); });
        ::chmod(dir.path().c_str(), 0700);
        EXPECT_TRUE(err.starts_with("[tarnkit:upgrade] WARNING: could not clear " + (dir / "upgrade-intent").string()))
            << err;
        EXPECT_TRUE(fs::exists(dir / "upgrade-intent"));
    }
}

TEST(ProvisionalRule, ProofBeforeDeadline) {
    const uint64_t t0 = 1'700'000'000'000;  // ms
    UpgradeIntent i;
    i.deadline = t0 / 1000 + 600;
    const uint64_t k90 = 90'000;
    struct Case {
        uint64_t now;
        bool connected;
        uint64_t since;
        ProvisionalStep want;
    } cases[] = {
        {t0 + 89'999, true, t0, ProvisionalStep::Wait},
        {t0 + 90'000, true, t0, ProvisionalStep::Commit},
        {t0 + 95'000, false, t0, ProvisionalStep::Wait},         // the flag must still be up
        {t0 + 95'000, true, 0, ProvisionalStep::Wait},           // no start time: no uptime
        {t0 + 95'000, true, t0 + 99'000, ProvisionalStep::Wait},  // a start time ahead of the clock
        // Up 89 s, dropped and back: the uptime counts from the reconnection.
        {t0 + 120'000, true, t0 + 89'000 + 5'000, ProvisionalStep::Wait},
        {(i.deadline) * 1000 + 999, false, 0, ProvisionalStep::Wait},  // the deadline second itself
        {(i.deadline + 1) * 1000, false, 0, ProvisionalStep::RollBack},
        {(i.deadline + 1) * 1000, true, (i.deadline + 1) * 1000 - k90, ProvisionalStep::Commit},  // proof wins
    };
    for (const auto& c : cases)
        EXPECT_EQ(provisional_step(i, c.now, c.connected, c.since, k90), c.want)
            << c.now - t0 << " " << c.connected << " " << c.since;

    // Only the build swapped in proves the swap; an intent of an earlier build names none.
    const std::string b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
    EXPECT_TRUE(intent_proved_by(i, "aaaaaaaaaaaa"));
    i.to_commit = b;
    EXPECT_TRUE(intent_proved_by(i, b.substr(0, 12)));
    // The old build, booted from the target the swap had not reached, must not commit it.
    EXPECT_FALSE(intent_proved_by(i, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
}

}  // namespace
}  // namespace tarn::update
