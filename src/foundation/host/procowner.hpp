// Ownership stamps of started process groups: `<state dir>/procowner/<pgid>.<created_ms>.json`,
// which owner (a session) a group belongs to and the witness that shows the owner still needs it;
// the scan that tells, for a report, which stamped groups look orphaned (it reads and never
// signals); and the reap that stops every stamped group of an owner that has gone away.
// Thread-safe (no shared state); the reap blocks, so it runs on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/proctable.hpp"

namespace tarn {

std::filesystem::path procowner_dir(const std::filesystem::path& state_dir);

struct OwnerStamp {
    std::string owner;
    int32_t pgid = 0;
    uint64_t created_ms = 0;
    std::string witness_kind;  // "scratch", "worktree", "session" or "output"
    std::string witness_subject;
};

// The compact JSON of a stamp, members in file order.
std::string owner_stamp_json(const OwnerStamp& s);
// Creates the folder (0700) when missing and writes the stamp (0600); answers its path.
Result<std::filesystem::path> owner_stamp_write(const std::filesystem::path& state_dir, const OwnerStamp& s);

// A stamp as read back, with the file it came from.
struct StampRecord {
    OwnerStamp stamp;
    std::filesystem::path path;
};
// The readable stamps of the state directory's procowner folder, by pgid then created_ms; files
// that are not stamps are skipped, and a folder that cannot be listed gives none.
std::vector<StampRecord> procowner_records_load(const std::filesystem::path& state_dir);

// "[4120, 4388]".
std::string pid_list_text(std::span<const int32_t> pids);

// How a stamp's witness is shown: its kind name, and its target (the path, the session id, or the
// output number in decimal).
std::string_view witness_kind_name(const OwnerStamp& s);
std::string witness_target_text(const OwnerStamp& s);

// What a witness says about its owner. On this system no witness ever answers present: a path
// that still exists proves nothing, since nothing removes it when a run dies.
struct WitnessAnswer {
    enum Kind { present, gone, cannot_tell } kind = cannot_tell;
    std::string why;  // for cannot_tell
};
// `scratch` and `worktree`: the path looked at without following a link; absent is gone, anything
// else cannot tell (a path that is not absolute too, as it would be judged against whatever
// folder the reader happens to run in). `session` and `output` cannot tell.
WitnessAnswer witness_check(std::string_view kind, std::string_view subject);

enum class OwnerClass { orphan, keep, unknown };
struct Classified {
    OwnerClass cls = OwnerClass::unknown;
    std::string reason;
};
inline constexpr uint64_t kOwnerGraceMs = 600'000;
// Within the grace after the stamp was written a group is kept whatever its witness says (its
// owner may still be starting); after it, the witness decides.
Classified classify_owner_record(const OwnerStamp& s, const WitnessAnswer& answer, uint64_t now_ms,
                                 uint64_t grace_ms = kOwnerGraceMs);

// One stamp as the scan judged it.
struct OwnerVerdict {
    OwnerStamp stamp;
    std::vector<int32_t> members;  // the group's live pids
    OwnerClass cls = OwnerClass::unknown;
    std::string reason;
};
// "orphan owner={} pgid={}: {}", "keep owner={} pgid={}: {}" or
// "UNKNOWN owner={} pgid={}: {} — reaping nothing".
std::string owner_verdict_line(const OwnerVerdict& v);

// The judgement of each stamp against a process table of live processes: a group holding
// `self_pid` is kept, one with no live member is unknown, one whose leader started well after
// its stamp was written holds a reused id and is unknown, else `check` asks the witness.
std::vector<OwnerVerdict> procowner_classify(std::span<const StampRecord> stamps,
                                             std::span<const plat::ProcessRow> live, uint64_t now_ms,
                                             int32_t self_pid,
                                             const std::function<WitnessAnswer(std::string_view, std::string_view)>& check);
// procowner_classify over this state directory's stamps and the system's live processes.
std::vector<OwnerVerdict> procowner_scan(const std::filesystem::path& state_dir, uint64_t now_ms);

// What a report publishes of a scan.
struct OwnerScanSummary {
    size_t orphan_trees = 0;      // orphan verdicts with a live member
    size_t orphan_processes = 0;  // their members, summed
    size_t live_trees = 0;        // keep verdicts
    size_t unknown_trees = 0;     // unknown verdicts
    std::vector<std::string> affected_owners;    // owners of the orphan trees, sorted, each once
    std::vector<std::string> affected_sessions;  // `session` witness targets of orphan trees, likewise
};
OwnerScanSummary procowner_summary(std::span<const OwnerVerdict> verdicts);
bool is_orphan_tree(const OwnerVerdict& v);

enum class ReapKind { vanished, kept, failed, reaped };
struct ReapOutcome {
    ReapKind kind = ReapKind::vanished;
    std::string line;
};

// Stops every stamped group of `owner` (SIGTERM to the group, SIGKILL after 2 s) and drops the
// stamps of groups that are gone; a group holding this process is never touched, and a group
// that survives keeps its stamp for the next pass. A group whose leader started after its stamp
// was written (beyond the few seconds the start and the age's whole seconds account for) is
// another tree that took the id: it is never signalled, and the stamp, whose tree is gone, is
// dropped. Only stamps written at or before `written_until` (ms) are taken: a later one belongs to
// a process started since the caller decided to reap. Prints each outcome as
// "[tarnkit:procowner] {label}: {line}". Blocks.
std::vector<ReapOutcome> reap_owner_now(const std::filesystem::path& state_dir, const std::string& owner,
                                        const std::string& label,
                                        uint64_t written_until = std::numeric_limits<uint64_t>::max());

}  // namespace tarn
