#include "foundation/procowner.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "platform/files.hpp"
#include "platform/proctable.hpp"

namespace tarn {

std::filesystem::path procowner_dir(const std::filesystem::path& state_dir) { return state_dir / "procowner"; }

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
    auto path = dir / fmt::format("{}.{}.json", s.pgid, s.created_ms);
    if (auto r = plat::write_private_file_atomic(path, owner_stamp_json(s)); !r) return fail(r.error());
    return path;
}

namespace {

constexpr std::chrono::seconds kReapGrace{2};
// How much later than its stamp's time a stamped leader may seem to have started: the stamp's time
// is taken just before the spawn and a process's age is read in whole seconds. Any later start
// belongs to a process that took the id after the stamped tree had gone, which on a busy machine
// (pids wrap within minutes) is an ordinary event.
constexpr uint64_t kLeaderStartSlackMs = 5'000;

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
    const int64_t group = pgid->is_number_unsigned() ? int64_t(std::min<uint64_t>(pgid->get<uint64_t>(), INT64_MAX))
                                                     : pgid->get<int64_t>();
    if (group <= 1 || group > INT32_MAX) return std::nullopt;
    OwnerStamp s{owner->get<std::string>(), int32_t(group), created->get<uint64_t>(), "", ""};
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
        if (i == s.witness_subject.size() || s.witness_subject.size() > 11) return std::nullopt;
        for (; i < s.witness_subject.size(); ++i)
            if (s.witness_subject[i] < '0' || s.witness_subject[i] > '9') return std::nullopt;
        const int64_t n = std::stoll(s.witness_subject);
        if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
    }
    return s;
}

std::string pid_list(const std::vector<int32_t>& pids) { return fmt::format("[{}]", fmt::join(pids, ", ")); }

// How many ms after the stamp was written the group's leader started, when the table shows the
// leader with a known age and that start is later than the slack allows; nothing otherwise.
std::optional<uint64_t> leader_started_after(const std::vector<plat::ProcessRow>& table, const OwnerStamp& s,
                                             uint64_t now) {
    for (const auto& row : table) {
        if (row.pid != s.pgid || row.pgid != s.pgid || !row.age_secs) continue;
        const uint64_t age_ms = *row.age_secs * 1000;
        const uint64_t started = now > age_ms ? now - age_ms : 0;
        if (started > s.created_ms && started - s.created_ms > kLeaderStartSlackMs) return started - s.created_ms;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::vector<StampRecord> procowner_records_load(const std::filesystem::path& state_dir) {
    std::vector<StampRecord> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(procowner_dir(state_dir), ec);
    if (ec) return out;
    for (const auto& entry : it) {
        if (!entry.is_regular_file(ec)) continue;
        auto text = plat::read_private_file(entry.path());
        if (!text || !*text) continue;
        if (auto stamp = stamp_of(**text)) out.push_back({std::move(*stamp), entry.path()});
    }
    std::sort(out.begin(), out.end(), [](const StampRecord& a, const StampRecord& b) {
        return std::pair(a.stamp.pgid, a.stamp.created_ms) < std::pair(b.stamp.pgid, b.stamp.created_ms);
    });
    return out;
}

std::vector<ReapOutcome> reap_owner_now(const std::filesystem::path& state_dir, const std::string& owner,
                                        const std::string& label, uint64_t written_until) {
    std::vector<ReapOutcome> out;
    const auto table = plat::process_table_with_age();
    const uint64_t now = now_ms();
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
        if (s.owner != owner || s.created_ms > written_until) continue;
        std::vector<int32_t> members;
        for (const auto& row : table)
            if (row.pgid == s.pgid && plat::process_alive(row.pid)) members.push_back(row.pid);
        std::error_code ec;
        if (members.empty()) {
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
        if (std::find(members.begin(), members.end(), self) != members.end()) {
            const char* why = "this process group contains the daemon itself";
            std::fprintf(stderr, "[tarnkit:procowner] reap_owner_now(%s): REFUSING group %d — %s (members %s)\n",
                         owner.c_str(), s.pgid, why, pid_list(members).c_str());
            out.push_back({ReapKind::kept, fmt::format("keep owner={} pgid={}: {}", s.owner, s.pgid, why)});
            continue;
        }
        // The stamped id is the group's: the whole group is asked to stop, then killed, so a
        // member that ignores the request goes too.
        const int32_t group[] = {s.pgid};
        auto left = plat::pgroups_stop(group, kReapGrace);
        if (!left.empty()) {
            ++survived;
            std::vector<int32_t> still;
            for (int32_t p : members)
                if (plat::process_alive(p)) still.push_back(p);
            out.push_back({ReapKind::failed, fmt::format("FAILED owner={} pgid={} pids={}: still alive after SIGKILL",
                                                         s.owner, s.pgid, pid_list(still))});
            continue;
        }
        std::filesystem::remove(rec.path, ec);
        out.push_back({ReapKind::reaped, fmt::format("reaped owner={} pgid={} pids={}: its owning session was torn down",
                                                     s.owner, s.pgid, pid_list(members))});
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
