/*
 * Keeps one JSON stamp on disk per started process group, and later weighs those stamps against
 * the live process table to decide whether a group still has an owner. procowner_scan loads the
 * stamps, pairs each with the processes in its group, asks a witness about the owner and returns
 * verdicts that procowner_summary counts; that path signals nothing and deletes nothing.
 * reap_owner_now is the path that kills: it picks stamps by owner and time, without asking a
 * witness. The stamp directory is the state both share, and a stamp stays there while its group
 * survives a reap, so that a later pass can find it.
 */
#include "foundation/host/procowner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "platform/files.hpp"
#include "platform/proctable.hpp"

namespace tarn {

std::filesystem::path procowner_dir(const std::filesystem::path& state_dir) { return state_dir / "procowner"; }

// The keys must match those stamp_of reads back. Both witness fields are written even when empty,
// but a stamp whose kind is not one stamp_of knows is skipped when the records are loaded.
std::string owner_stamp_json(const OwnerStamp& s) {
    Json j = Json::object();
    j["owner"] = s.owner;
    j["pgid"] = s.pgid;
    j["created_ms"] = s.created_ms;
    j["witness_kind"] = s.witness_kind;
    j["witness_subject"] = s.witness_subject;
    return json_compact(j);
}

Result<std::filesystem::path> owner_stamp_write(const std::filesystem::path& state_dir, const OwnerStamp& s) {
    auto dir = procowner_dir(state_dir);
    if (auto r = plat::create_private_dir_all(dir); !r) return fail(r.error());
    // The creation time is part of the name because group ids get reused: group 4321 stamped at
    // 1000 and again at 9000 gives 4321.1000.json and 4321.9000.json, so the later stamp does not
    // replace the earlier one. Loading goes by the contents, not by the name.
    auto path = dir / fmt::format("{}.{}.json", s.pgid, s.created_ms);
    if (auto r = plat::write_private_file_atomic(path, owner_stamp_json(s)); !r) return fail(r.error());
    return path;
}

namespace {

// Handed to pgroups_stop afresh for each group in a reap, not shared between them.
constexpr std::chrono::seconds kReapGrace{2};
// How much later than its stamp's time a stamped leader may seem to have started: the stamp's time
// is taken just before the spawn and a process's age is read in whole seconds. Any later start
// belongs to a process that took the id after the stamped tree had gone, which on a busy machine
// (pids wrap within minutes) is an ordinary event.
constexpr uint64_t kLeaderStartSlackMs = 5'000;

// Returns nothing unless every field has the right type and range, because the group id read here
// is later signalled by reap_owner_now.
std::optional<OwnerStamp> stamp_of(const std::string& text) {
    auto parsed = json_parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& j = *parsed;
    auto owner = j.find("owner");
    auto pgid = j.find("pgid");
    auto created = j.find("created_ms");
    if (owner == j.end() || !owner->is_string()) return std::nullopt;
    if (pgid == j.end() || !pgid->is_number_integer()) return std::nullopt;
    if (created == j.end() || !created->is_number_unsigned()) return std::nullopt;
    // An unsigned value too large for int64_t is clamped to INT64_MAX, so the conversion stays in
    // range and the next check rejects it.
    const int64_t group = pgid->is_number_unsigned() ? int64_t(std::min<uint64_t>(pgid->get<uint64_t>(), INT64_MAX))
                                                     : pgid->get<int64_t>();
    // Ids 0 and 1 must not get through: to kill(), a group of 0 means the caller's own group, and
    // a pid of -1 means every process it may signal. The upper bound makes the narrowing to
    // int32_t below lossless.
    if (group <= 1 || group > INT32_MAX) return std::nullopt;
    OwnerStamp s{owner->get<std::string>(), int32_t(group), created->get<uint64_t>(), "", ""};
    // A missing kind stays empty and is refused by the list of kinds below; a missing subject is
    // accepted for every kind but "output".
    if (auto k = j.find("witness_kind"); k != j.end()) {
        if (!k->is_string()) return std::nullopt;
        s.witness_kind = k->get<std::string>();
    }
    if (auto w = j.find("witness_subject"); w != j.end()) {
        if (!w->is_string()) return std::nullopt;
        s.witness_subject = w->get<std::string>();
    }
    static const std::string kinds[] = {"scratch", "worktree", "session", "output"};
    if (std::find(std::begin(kinds), std::end(kinds), s.witness_kind) == std::end(kinds)) return std::nullopt;
    if (s.witness_kind == "output") {
        if (s.witness_subject.empty()) return std::nullopt;
        size_t i = s.witness_subject[0] == '-' ? 1 : 0;
        // Eleven characters is the length of "-2147483648", so stoll below cannot overflow. A lone
        // "-" is refused here, while "99999999999" passes this line and falls to the range check.
        if (i == s.witness_subject.size() || s.witness_subject.size() > 11) return std::nullopt;
        for (; i < s.witness_subject.size(); ++i)
            if (s.witness_subject[i] < '0' || s.witness_subject[i] > '9') return std::nullopt;
        const int64_t n = std::stoll(s.witness_subject);
        if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
    }
    return s;
}

// How long after the stamp was written the leader started, when its age is known and it did.
std::optional<uint64_t> started_after_stamp(const plat::ProcessRow& leader, const OwnerStamp& s, uint64_t now) {
    // An unknown age gives nothing, the same answer as a start at or before the stamp, so neither
    // counts as evidence that the id was reused.
    if (!leader.age_secs) return std::nullopt;
    const uint64_t age_ms = *leader.age_secs * 1000;
    // With now at 100000 and an age of 7 s the start is 93000, which is 3000 ms after a stamp made
    // at 90000. An age larger than the clock gives 0 instead of wrapping to a huge start time that
    // would look like reuse.
    const uint64_t started = now > age_ms ? now - age_ms : 0;
    if (started <= s.created_ms) return std::nullopt;
    return started - s.created_ms;
}

// How many ms after the stamp was written the group's leader started, when the table shows the
// leader with a known age and that start is later than the slack allows; nothing otherwise.
std::optional<uint64_t> leader_started_after(const std::vector<plat::ProcessRow>& table, const OwnerStamp& s,
                                             uint64_t now) {
    for (const auto& row : table) {
        // The leader is the process whose pid equals the group id. When it has exited and other
        // members live on, no row matches and the result is nothing.
        if (row.pid != s.pgid || row.pgid != s.pgid) continue;
        auto later = started_after_stamp(row, s, now);
        // A start 5000 ms late is still within the slack; 5001 ms is returned.
        return later && *later > kLeaderStartSlackMs ? later : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::string pid_list_text(std::span<const int32_t> pids) { return fmt::format("[{}]", fmt::join(pids, ", ")); }

std::string_view witness_kind_name(const OwnerStamp& s) { return s.witness_kind; }

std::string witness_target_text(const OwnerStamp& s) {
    // A loaded "output" subject is a 32-bit number; it is shown without sign or zero padding quirks.
    if (s.witness_kind == "output") {
        // stoll throws on text that is not a number, which a stamp that did not come through
        // stamp_of may hold; the raw subject is then shown. A subject of "007" is shown as 7.
        try {
            return std::to_string(std::stoll(s.witness_subject));
        } catch (const std::exception&) {
            return s.witness_subject;
        }
    }
    return s.witness_subject;
}

// Answers gone for a missing path and cannot_tell for everything else; it never answers present.
// Through this check alone, a record past its grace is therefore either an orphan or unknown.
WitnessAnswer witness_check(std::string_view kind, std::string_view subject) {
    if (kind == "session") return {WitnessAnswer::cannot_tell, "registry did not answer"};
    if (kind != "scratch" && kind != "worktree") return {WitnessAnswer::cannot_tell, "no fd probe on this platform"};
    const std::string path(subject);
    if (path.empty() || path.front() != '/')
        return {WitnessAnswer::cannot_tell, fmt::format("'{}' is not an absolute path", path)};
    struct stat st {};
    // lstat does not follow a final symbolic link, so a dangling link still counts as existing.
    if (::lstat(path.c_str(), &st) == 0)
        return {WitnessAnswer::cannot_tell,
                fmt::format("{} still exists, which does not mean the owner does — nothing removes it when a run dies",
                            path)};
    // ENOENT also covers a missing parent directory. Other errors, such as a denied search
    // permission, say nothing about the path and must not be read as gone.
    if (errno == ENOENT) return {WitnessAnswer::gone, ""};
    return {WitnessAnswer::cannot_tell, std::strerror(errno)};
}

Classified classify_owner_record(const OwnerStamp& s, const WitnessAnswer& answer, uint64_t now_ms,
                                 uint64_t grace_ms) {
    // A stamp dated later than now has age 0, so a clock set back makes the record look new
    // instead of wrapping to a huge age.
    const uint64_t age = now_ms > s.created_ms ? now_ms - s.created_ms : 0;
    // Grace comes before the witness: a record 3000 ms old under a grace of 5000 ms is kept even
    // if its witness is already gone, which covers an owner still setting up.
    if (age < grace_ms) return {OwnerClass::keep, fmt::format("within grace ({}ms of {}ms)", age, grace_ms)};
    const std::string_view kind = witness_kind_name(s);
    const std::string target = witness_target_text(s);
    switch (answer.kind) {
    case WitnessAnswer::present:
        return {OwnerClass::keep, fmt::format("{} witness still present: {}", kind, target)};
    case WitnessAnswer::gone:
        return {OwnerClass::orphan, fmt::format("{} witness gone: {}", kind, target)};
    case WitnessAnswer::cannot_tell:
        break;
    }
    return {OwnerClass::unknown, fmt::format("{} witness unreadable ({}): {}", kind, target, answer.why)};
}

std::string owner_verdict_line(const OwnerVerdict& v) {
    switch (v.cls) {
    case OwnerClass::orphan:
        return fmt::format("orphan owner={} pgid={}: {}", v.stamp.owner, v.stamp.pgid, v.reason);
    case OwnerClass::keep:
        return fmt::format("keep owner={} pgid={}: {}", v.stamp.owner, v.stamp.pgid, v.reason);
    case OwnerClass::unknown:
        break;
    }
    return fmt::format("UNKNOWN owner={} pgid={}: {} — reaping nothing", v.stamp.owner, v.stamp.pgid, v.reason);
}

std::vector<OwnerVerdict> procowner_classify(std::span<const StampRecord> stamps,
                                             std::span<const plat::ProcessRow> live, uint64_t now_ms,
                                             int32_t self_pid,
                                             const std::function<WitnessAnswer(std::string_view, std::string_view)>& check) {
    // A leader that started this long after its stamp was written is another tree that took the id.
    constexpr uint64_t kReusedAfterMs = 300'000;
    std::vector<OwnerVerdict> out;
    for (const StampRecord& rec : stamps) {
        // The verdict starts as unknown, and the branches below that set only a reason leave it
        // so. Orphan can come from the witness branch alone.
        OwnerVerdict v{rec.stamp, {}, OwnerClass::unknown, ""};
        const OwnerStamp& s = v.stamp;
        // Stays null when the leader is not among the live rows; the reuse test is then skipped
        // and the witness decides.
        const plat::ProcessRow* leader = nullptr;
        for (const auto& row : live) {
            if (row.pgid != s.pgid) continue;
            v.members.push_back(row.pid);
            if (row.pid == s.pgid) leader = &row;
        }
        // Tested first, so no witness answer can class the daemon's own group as an orphan.
        if (std::find(v.members.begin(), v.members.end(), self_pid) != v.members.end()) {
            v.cls = OwnerClass::keep;
            v.reason = "this process group contains the daemon itself";
        } else if (v.members.empty()) {
            v.reason = "no live member in this process group";
        } else if (auto later = leader ? started_after_stamp(*leader, s, now_ms) : std::nullopt;
                   later && *later > kReusedAfterMs) {
            // The class stays unknown because the stamp says nothing about the tree now holding
            // the id. This limit is far wider than the slack in reap_owner_now: a leader 60 s late
            // still goes to the witness here, while a reap drops its record.
            v.reason = fmt::format("process group {} is not the tree that was stamped: its leader started {}s after "
                                   "this record was written, so the group id has been reused",
                                   s.pgid, *later / 1000);
        } else {
            Classified c = classify_owner_record(s, check(s.witness_kind, s.witness_subject), now_ms);
            if (c.cls == OwnerClass::unknown && s.witness_kind != "output") {
                // The group's output is a second witness; where it can tell, it decides.
                const WitnessAnswer second = check("output", std::to_string(s.pgid));
                // When the second witness cannot tell either, the first result and its reason
                // stand. That is what happens under procowner_scan, since witness_check has no
                // answer for "output".
                if (second.kind != WitnessAnswer::cannot_tell) {
                    // Works on a copy, so the reason names the output witness while the verdict
                    // keeps the stamp as loaded. The first result was unknown, so the grace has
                    // passed, and the second can only be keep or orphan.
                    OwnerStamp as_output = s;
                    as_output.witness_kind = "output";
                    as_output.witness_subject = std::to_string(s.pgid);
                    Classified again = classify_owner_record(as_output, second, now_ms);
                    again.reason = again.cls == OwnerClass::keep
                                       ? fmt::format("{} (the {} witness could not answer)", again.reason, s.witness_kind)
                                       : fmt::format("{} (and the {} witness could not answer)", again.reason,
                                                     s.witness_kind);
                    c = std::move(again);
                }
            }
            v.cls = c.cls;
            v.reason = std::move(c.reason);
        }
        out.push_back(std::move(v));
    }
    return out;
}

std::vector<OwnerVerdict> procowner_scan(const std::filesystem::path& state_dir, uint64_t now_ms) {
    // Without a process table every group would look empty: no trees is the honest answer.
    const auto table = plat::process_table_with_age();
    if (table.empty()) return {};
    std::vector<plat::ProcessRow> live;
    // The table is a snapshot, so processes that ended since it was taken are dropped here.
    for (const auto& row : table)
        if (plat::process_alive(row.pid)) live.push_back(row);
    // Loaded after the table: a group started and stamped in between has no rows yet and comes out
    // as unknown, not as an orphan.
    const auto stamps = procowner_records_load(state_dir);
    return procowner_classify(stamps, live, now_ms, int32_t(::getpid()), witness_check);
}

// procowner_classify gives orphan only to groups with members; the second test covers verdicts
// built elsewhere.
bool is_orphan_tree(const OwnerVerdict& v) { return v.cls == OwnerClass::orphan && !v.members.empty(); }

// Counts trees and processes apart, and names each owner once: three orphan trees of two processes
// under one owner give 3 trees, 6 processes and 1 affected owner.
OwnerScanSummary procowner_summary(std::span<const OwnerVerdict> verdicts) {
    OwnerScanSummary out;
    for (const OwnerVerdict& v : verdicts) {
        if (v.cls == OwnerClass::orphan) out.orphan_processes += v.members.size();
        if (v.cls == OwnerClass::keep) ++out.live_trees;
        if (v.cls == OwnerClass::unknown) ++out.unknown_trees;
        if (!is_orphan_tree(v)) continue;
        ++out.orphan_trees;
        out.affected_owners.push_back(v.stamp.owner);
        if (v.stamp.witness_kind == "session") out.affected_sessions.push_back(v.stamp.witness_subject);
    }
    for (auto* list : {&out.affected_owners, &out.affected_sessions}) {
        // unique removes only neighbouring duplicates, so the list must be sorted first.
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    return out;
}

std::vector<StampRecord> procowner_records_load(const std::filesystem::path& state_dir) {
    std::vector<StampRecord> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(procowner_dir(state_dir), ec);
    // A directory that cannot be opened, as before the first stamp is written, gives an empty list
    // and no error.
    if (ec) return out;
    for (const auto& entry : it) {
        if (!entry.is_regular_file(ec)) continue;
        auto text = plat::read_private_file(entry.path());
        // A file that cannot be read or parsed is skipped and left on disk, so one bad stamp does
        // not hide the others.
        if (!text || !*text) continue;
        if (auto stamp = stamp_of(**text)) out.push_back({std::move(*stamp), entry.path()});
    }
    // Directory order is unspecified. Sorting by number puts group 900 before 4321, which sorting
    // by file name would not, and the older stamp of a reused id comes first.
    std::sort(out.begin(), out.end(), [](const StampRecord& a, const StampRecord& b) {
        return std::pair(a.stamp.pgid, a.stamp.created_ms) < std::pair(b.stamp.pgid, b.stamp.created_ms);
    });
    return out;
}

// Stops every group stamped for this owner up to written_until and returns one outcome per
// matching stamp. No witness or grace period is consulted, so the caller must already have decided
// that the owner is finished.
std::vector<ReapOutcome> reap_owner_now(const std::filesystem::path& state_dir, const std::string& owner,
                                        const std::string& label, uint64_t written_until) {
    std::vector<ReapOutcome> out;
    const auto table = plat::process_table_with_age();
    const uint64_t now = now_ms();
    // An empty table would make every group look vanished, and the loop would then delete the
    // stamps of trees that may still be running.
    if (table.empty()) {
        std::fprintf(stderr,
                     "[tarnkit:procowner] reap_owner_now(%s): the process table came back EMPTY — declining the reap, "
                     "so this session's stamps are KEPT for the next pass\n",
                     owner.c_str());
        return out;
    }
    const int32_t self = int32_t(::getpid());
    size_t survived = 0;
    for (const StampRecord& rec : procowner_records_load(state_dir)) {
        const OwnerStamp& s = rec.stamp;
        // The bound is inclusive: with written_until at 5000, a stamp made at 5000 is handled and
        // one made at 5001 is left for its newer run.
        if (s.owner != owner || s.created_ms > written_until) continue;
        std::vector<int32_t> members;
        // Liveness is asked again for each stamp because the table ages while earlier groups are
        // being stopped. A second stamp for a group just killed finds no members and is dropped as
        // vanished.
        for (const auto& row : table)
            if (row.pgid == s.pgid && plat::process_alive(row.pid)) members.push_back(row.pid);
        std::error_code ec;
        if (members.empty()) {
            // The error_code form does not throw on a filesystem error, so a failed removal cannot
            // end the loop before the remaining stamps are handled.
            std::filesystem::remove(rec.path, ec);
            out.push_back({ReapKind::vanished,
                           fmt::format("vanished owner={} pgid={}: no live member, record dropped", s.owner, s.pgid)});
            continue;
        }
        // The id is another tree's now: the stamped one is gone, and the group that holds the id
        // is never signalled on its account.
        if (auto later = leader_started_after(table, s, now)) {
            std::filesystem::remove(rec.path, ec);
            out.push_back({ReapKind::vanished,
                           fmt::format("vanished owner={} pgid={}: process group {} is not the tree that was stamped: "
                                       "its leader started {}s after this record was written, so the group id has "
                                       "been reused; record dropped, nothing signalled",
                                       s.owner, s.pgid, s.pgid, *later / 1000)});
            continue;
        }
        // Must come before the stop below, which would otherwise signal this very process. The
        // stamp is left in place.
        if (std::find(members.begin(), members.end(), self) != members.end()) {
            const char* why = "this process group contains the daemon itself";
            std::fprintf(stderr, "[tarnkit:procowner] reap_owner_now(%s): REFUSING group %d — %s (members %s)\n",
                         owner.c_str(), s.pgid, why, pid_list_text(members).c_str());
            out.push_back({ReapKind::kept, fmt::format("keep owner={} pgid={}: {}", s.owner, s.pgid, why)});
            continue;
        }
        // The stamped id is the group's: the whole group is asked to stop, then killed, so a
        // member that ignores the request goes too.
        const int32_t group[] = {s.pgid};
        auto left = plat::pgroups_stop(group, kReapGrace);
        // A group still listed after the stop keeps its stamp, the one record by which a later
        // pass can find it.
        if (!left.empty()) {
            ++survived;
            std::vector<int32_t> still;
            // Checks the members seen before the stop, so a process that joined the group
            // afterwards is not named in the line.
            for (int32_t p : members)
                if (plat::process_alive(p)) still.push_back(p);
            out.push_back({ReapKind::failed, fmt::format("FAILED owner={} pgid={} pids={}: still alive after SIGKILL",
                                                         s.owner, s.pgid, pid_list_text(still))});
            continue;
        }
        // Removed only once the group is gone; dropping the stamp before the stop would lose track
        // of any survivor.
        std::filesystem::remove(rec.path, ec);
        out.push_back({ReapKind::reaped, fmt::format("reaped owner={} pgid={} pids={}: its owning session was torn down",
                                                     s.owner, s.pgid, pid_list_text(members))});
    }
    for (const auto& o : out) std::fprintf(stderr, "[tarnkit:procowner] %s: %s\n", label.c_str(), o.line.c_str());
    if (survived > 0)
        std::fprintf(stderr,
                     "[tarnkit:procowner] %s: %zu tree(s) SURVIVED SIGKILL — their stamps are kept so the next pass "
                     "sees them again; this is a failure, not a clean sweep\n",
                     label.c_str(), survived);
    return out;
}

}  // namespace tarn
