// The upgrade intent: the record a self-upgrade leaves in the state directory (`upgrade-intent`)
// before it swaps the binary, naming the binary it replaced, the known-good copy, the two versions
// and the deadline by which a daemon on the new binary must prove itself (hold the mesh connection
// for a while). Until then the swap is provisional: the new daemon's provisional task commits it
// (removes the intent) on proof, and whichever of that task, the supervisor or the boot resolver
// first sees the deadline pass puts the known-good binary back.
//
// Every step is a whole-file write, copy or rename, so an interruption anywhere leaves either the
// old or the new file and the intent armed for the next actor; a repeated restore copies the same
// known-good binary again. File functions are thread-safe; the provisional task is one task.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::update {

// One file the swap wrote and the known-good copy that puts it back.
struct IntentTarget {
    std::string bin_path;
    std::string known_good;
};

struct UpgradeIntent {
    std::string bin_path;    // the target the boot resolver execs
    std::string known_good;  // its known-good copy
    std::string from_version;
    std::string to_version;
    uint64_t deadline = 0;  // Unix seconds
    // `to_commit=`, after the deadline: the commit swapped in, so that only a daemon of that build
    // commits the swap by its uptime. Empty in an intent of an earlier build.
    std::string to_commit;
    // Every file the swap wrote, the boot one among them, as `target=` and `target_known_good=`
    // line pairs after the deadline; empty in an intent of an earlier build, which names only the
    // boot target.
    std::vector<IntentTarget> targets;
    // `restoring=all`, on a copy beside a target: another home decided under the locks to roll
    // this swap back, before it put anything back. Written first so that a rollback cut short is
    // still a rollback: whoever holds the locks next finishes it (the restore is idempotent) and
    // never takes the swap for one still waiting to prove itself.
    bool restoring_all = false;
    // `restored=all`: whoever retired this intent had put every target back. A retired intent
    // without it (with targets) was retired by a boot resolver that restored only its own.
    bool restored_all = false;
    // `proved=all`, on a copy beside a target: the swap's daemon proved itself and its commit
    // began. Written to the copies before the home's intent goes, so that a commit cut between the
    // two is still a commit: such a copy arms nothing, and whoever holds the locks next finishes
    // the commit instead of rolling back.
    bool proved_all = false;
};

// How long a swapped binary has to prove itself, from the writing of its intent.
inline constexpr uint64_t kUpgradeIntentGraceSecs = 900;
// How far past that window a deadline may lie before it counts as a clock's error, not a window:
// room for a clock stepped back a little (a time sync) between the writing and the reading.
inline constexpr uint64_t kUpgradeIntentClockSlackSecs = 3600;

// Whether an intent's window is over at `now_s` (Unix seconds): its deadline passed, or it lies
// further ahead than any swap writes one (the grace and the slack), so it was written by a clock
// far ahead of this one (set back since) or by no swap at all. The window such a deadline claims
// cannot be measured, so it counts as passed: the last proven build goes back and later upgrades
// may run, rather than every swap and rollback waiting until the clock reaches it.
bool upgrade_intent_expired(uint64_t deadline, uint64_t now_s);

// The file this process runs, with the " (deleted)" mark of a file replaced since removed; nothing
// when it cannot be read.
std::optional<std::filesystem::path> running_program_file();

std::filesystem::path upgrade_intent_path(const std::filesystem::path& home);
std::filesystem::path upgrade_intent_expired_path(const std::filesystem::path& home);

// The intent of `home`: `key=value` lines (a carriage return ending a line dropped, keys exact,
// the four texts verbatim, a later line winning; `deadline` trimmed and parsed as an unsigned
// decimal, the last such line deciding). Nothing when the file is absent, unreadable, not UTF-8, or
// lacks `bin_path`, `known_good` or a valid deadline; nor when it is a link, not a regular file,
// larger than 64 KiB or owned by another user (a copy beside a target may lie in a shared folder).
std::optional<UpgradeIntent> parse_upgrade_intent(const std::filesystem::path& home);
// The same for the intent file at `path` (a retired one among them).
std::optional<UpgradeIntent> parse_upgrade_intent_file(const std::filesystem::path& path);

// The file's seven lines for `intent`, then one pair of lines for each of its targets.
std::string upgrade_intent_text(const UpgradeIntent& intent);
// Writes the intent (its deadline as given: now + kUpgradeIntentGraceSecs for a swap), creating the
// state directory when missing. A text holding a line feed or carriage return is refused before
// anything is written: the boot resolver reads the file a line at a time. The file is written to
// a temporary beside it, flushed and renamed, so a crash never leaves a truncated intent.
Result<void> upgrade_intent_write(const std::filesystem::path& home, const UpgradeIntent& intent);

// The copy of a swap's intent kept beside each target it writes ("<target>.upgrade-intent"), so
// that every state directory whose daemon runs that file finds it armed, not only the one that
// swapped it. Written whole (temporary and rename) after the home's intent and before the swap,
// under the targets' locks; removed with the home's intent when the swap commits or is rolled
// back.
//
// Who ends a swap decides it under the locks of every file the swap lists (`target_lock_take`, the
// lock the swap itself holds), reading the home's intent and the copies again once it holds them:
// a commit and another home's rollback of one target are never both decided on what each read
// before the other acted.
std::filesystem::path target_intent_path(const std::filesystem::path& target);
Result<void> target_intents_write(const std::filesystem::path& home, const UpgradeIntent& intent);
// Removes those copies that are of this very swap (the same deadline and commit), so a later
// swap's copy is never taken for this one's.
void target_intents_remove(const UpgradeIntent& intent);
// Before a home starts `program`: when another home's swap armed it (its copy beside it) and the
// deadline passed without proof, every target that swap lists is restored, all under their locks
// with the copy read again under them; the copies are marked `restoring=all` before anything is
// put back and `restored=all` after (the home that swapped reads from them that its swap was
// undone, rather than committing it, and finishes a rollback cut between the two). A copy marked
// `restoring=all` alone is due whatever the clock says. True when it restored. Nothing for a copy still within its deadline: the target is armed, and the home that
// swapped it (or this check at a later start) ends it. A copy that does not list `program` among
// its targets is no swap of it and is ignored, here and below; a marked copy arms nothing.
bool target_finalize_intent(const std::filesystem::path& home, const std::filesystem::path& program, uint64_t now_s);
// Why a new upgrade of `target` must wait for a swap another home made of it; nothing when none is
// armed there.
std::optional<std::string> target_waits_for_proof(const std::filesystem::path& target, uint64_t now_s);

// Rolls an intent back now (callers decide that its deadline passed): each known-good binary is
// staged beside its target (".restore") and renamed onto it — every target the intent lists,
// whichever of them this process runs from — then the intent is retired to
// `upgrade-intent.expired`, marked `restored=all`. True only when every target holds its
// known-good binary again. Reports each outcome on standard error; a failure leaves the intent
// armed (a target that failed untouched) for the next actor. Every target's lock is held
// throughout (taken without waiting: a target locked by a swap or restore in flight is left to
// it, and the intent stays armed). An intent without a list restores
// `bin_path` and, when this process runs another copy beside which the swap left a known-good
// copy of the same name, that copy too.
bool boot_finalize_intent(const std::filesystem::path& home);

// Finishes a rollback that a boot resolver of an earlier build began: it puts back only the file
// it boots and retires the intent, so a retired intent that lists targets but is not marked
// `restored=all` has the rest still on the build that never proved itself. Each listed target gets
// its known-good binary again and the retired intent is marked. Nothing for any other state.
// True when it restored something.
bool finish_retired_intent(const std::filesystem::path& home);

// Removes the staging copies (".restore", ".boot-restore") that a restore cut short left beside
// any file this home may boot: the targets its armed and its retired intent name, and the program
// this process runs. Each under its target's lock, taken without waiting: a target locked now has
// a restore in flight, whose copy is its own.
void restore_leftovers_sweep(const std::filesystem::path& home);

// Removes the intent after proof (`rolled_back` false: the copies beside the targets are marked
// `proved=all` first, and removed once the intent is gone) or after the pipeline's own rollback,
// with the report that fits; nothing at all when there is no intent. The caller holds the locks of the
// intent's targets (the pipeline's own, or `upgrade_intent_commit`'s).
void clear_upgrade_intent(const std::filesystem::path& home, bool rolled_back);

// What a commit on proof found under the targets' locks.
enum class IntentCommit {
    committed,            // the intent and its copies are gone: the swap is permanent
    busy,                 // a target is locked by a swap or restore in flight, or another home's
                          // rollback cut short could not be finished here: try again later
    ended,                // no intent this daemon proves is armed any more (ended meanwhile)
    rolled_back_elsewhere // another home put the known-good binaries back at the deadline
};
// The commit of the provisional task, for a daemon of `own_commit` that proved itself: takes the
// locks of every target the home's intent lists (without waiting), reads the intent again under
// them, and commits it (`clear_upgrade_intent`) only when this daemon still proves it and no
// other home has rolled it back or decided to (`restoring=all`, whose restore this finishes first).
// After such a rollback the intent is retired instead, its copies removed, and the answer says
// so: the file this daemon runs holds the known-good build again.
IntentCommit upgrade_intent_commit(const std::filesystem::path& home, std::string_view own_commit);

// Why a new upgrade of `home` that writes `targets` must wait, or nothing when no swap is armed.
// While one is armed the running build has not proved itself, and the intent's known-good copy is
// the last build that did: a swap now would keep the unproven build as its known-good and arm a
// rollback onto it. The text names what is armed and says when a new upgrade may run (`now_s`:
// Unix seconds). Without an intent of its own, the home waits as well for another home's swap of
// any file the swap would write (`target_waits_for_proof`).
std::optional<std::string> upgrade_waits_for_proof(const std::filesystem::path& home,
                                                   const std::vector<std::filesystem::path>& targets, uint64_t now_s);

// Whether a daemon of `own_commit` proves the swap `intent` arms: it runs the build swapped in (or
// the intent does not say which that is). The old build, booted from a target the swap had not
// reached yet, proves nothing, and its commit would leave the other target on an unproven build.
bool intent_proved_by(const UpgradeIntent& intent, std::string_view own_commit);

// What the provisional task does on one tick.
enum class ProvisionalStep { Commit, RollBack, Wait };
// Commit once the connection has been up `threshold_ms` (mesh uptime = now - since, when since is
// set and not later than now); else roll back when the window is over (`upgrade_intent_expired`:
// now, in seconds, strictly past the deadline, or the deadline impossibly far ahead); else wait.
// Proof wins a tick in which both hold.
ProvisionalStep provisional_step(const UpgradeIntent& intent, uint64_t now_ms, bool connected, uint64_t since_ms,
                                 uint64_t threshold_ms);

// The mesh connection's state as the machine service keeps it (this area sits below it).
struct MeshUptimeReader {
    std::function<bool()> connected;
    std::function<uint64_t()> since_ms;  // start of the current connection, ms since 1970; 0 = none
};

// The daemon's provisional task: ends at once without an intent; commits after `threshold_ms` of
// unbroken mesh connection, when this daemon is the build the intent arms (`upgrade_intent_commit`;
// a target locked now is tried again at the next tick); at the deadline rolls back and ends the
// process with status 1 (so the supervisor starts the restored binary), as it does when another
// home already rolled the swap back; when its own rollback fails, it ends leaving the intent armed
// for the supervisor and the boot resolver.
boost::asio::awaitable<void> upgrade_provisional_task(std::filesystem::path home, std::chrono::milliseconds poll,
                                                      uint64_t threshold_ms, MeshUptimeReader mesh);

}  // namespace tarn::update
