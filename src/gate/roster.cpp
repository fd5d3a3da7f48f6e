#include "gate/roster.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/gatelease.hpp"
#include "platform/files.hpp"
#include "session/life/verdict.hpp"

namespace tarn::gate {

namespace fs = std::filesystem;

namespace {

// A member as text: a string as it is, a number as its decimal text, anything else empty.
std::string field_text(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return {};
}

int32_t field_i32(const Json& j, const char* key) { return parse_i32_decimal(field_text(j, key)).value_or(0); }

}  // namespace

std::string_view roster_state_name(RosterState s) {
    static constexpr std::string_view names[] = {"RUNNING", "DETACHED", "ORPHANED", "STALE", "UNREGISTERED"};
    return names[static_cast<size_t>(s)];
}

std::string_view roster_row_kind_name(GateLoad k) {
    static constexpr std::string_view names[] = {"RUNNING", "UNCOUNTED", "QUEUED", "STALE"};
    return names[static_cast<size_t>(k)];
}

std::optional<int32_t> parse_i32_decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<GateRegistration> gate_registration_parse(std::string_view content) {
    auto doc = json_parse(content);
    if (!doc || !doc->is_object()) return std::nullopt;
    const Json& j = *doc;
    auto pid = parse_i32_decimal(field_text(j, "pid"));
    if (!pid || *pid <= 0) return std::nullopt;
    GateRegistration g;
    g.pid = *pid;
    g.launcherPid = field_i32(j, "launcherPid");
    g.session = field_text(j, "session");
    const std::string started = field_text(j, "started");
    // Only plain digits: a sign is not part of a Unix time as the script writes it.
    if (!started.empty() && started.front() != '+') g.started = parse_u64_decimal(started).value_or(0);
    g.worktree = field_text(j, "worktree");
    g.branch = field_text(j, "branch");
    g.head = field_text(j, "head");
    g.issue = field_text(j, "issue");
    g.log = field_text(j, "log");
    g.phase = field_text(j, "phase");
    g.cargoPid = field_i32(j, "cargoPid");
    return g;
}

fs::path gate_registry_dir() {
    auto v = env_var("TARN_GATE_REGISTRY_DIR");
    if (v && !trim(*v).empty()) return fs::path(*v);
    return home_dir() / "gates";
}

fs::path gate_cap_file() {
    auto v = env_var("TARN_GATE_CAP_FILE");
    if (v && !v->empty()) return fs::path(*v);
    return user_home_dir().value_or(fs::path()) / ".tarn" / "gate-cap";
}

std::optional<uint64_t> gate_cap_read(const fs::path& file) {
    auto text = plat::read_private_file(file);
    if (!text || !*text) return std::nullopt;
    const std::string_view t = trim(**text);
    if (t.starts_with('+')) return std::nullopt;
    return parse_u64_decimal(t);
}

std::optional<uint64_t> slot_held_secs(const fs::path& slots, std::string_view name, uint64_t now) {
    struct stat st{};
    if (::stat((slots / std::string(name)).c_str(), &st) != 0) return std::nullopt;
    const int64_t taken = st.st_mtim.tv_sec;
    if (taken < 0 || uint64_t(taken) > now) return std::nullopt;
    return now - uint64_t(taken);
}

GateLoad roster_row_kind(const RosterRow& row) {
    if (row.state == RosterState::Stale) return GateLoad::Stale;
    if (row.slot) return GateLoad::Running;
    if (row.phase == "queued") return GateLoad::Queued;
    return GateLoad::Uncounted;
}

bool row_is_reapable(const RosterRow& row) { return row.state == RosterState::Stale && !row.orphanedChild; }

namespace {

// Steps 4 to 7 of a registered row: state, slot, age and an orphaned compiler.
RosterRow classify(const GateRegistration& g, const fs::path& source, const std::vector<LeaseHolder>& holders,
                   const fs::path& slots, uint64_t now, PidProbe& probe) {
    RosterRow r;
    r.session = g.session;
    r.worktree = g.worktree;
    r.branch = g.branch;
    r.head = g.head;
    r.issue = g.issue;
    r.log = g.log;
    r.phase = g.phase;
    r.started = g.started;
    r.pid = g.pid;
    r.launcherPid = g.launcherPid;
    r.cargoPid = g.cargoPid;
    r.source = source;
    const bool alive = probe.alive(g.pid);
    if (!alive) {
        r.state = RosterState::Stale;
        r.because = fmt::format("pid {} is gone; the EXIT trap never ran", g.pid);
    } else if (g.launcherPid > 0 && probe.alive(g.launcherPid)) {
        r.state = RosterState::Running;
        r.because = fmt::format("launcher pid {} is alive", g.launcherPid);
    } else if (g.session.empty()) {
        r.state = RosterState::Orphaned;
        r.because = fmt::format("launcher pid {} is gone and no session owns it — nothing is waiting for this verdict",
                                g.launcherPid);
    } else {
        r.state = RosterState::Detached;
        r.because = fmt::format("launcher pid {} is gone, but session {} owns it — backgrounded, not abandoned",
                                g.launcherPid, g.session);
    }
    for (const auto& h : holders) {
        if (h.pid != g.pid) continue;
        r.slot = h.name;
        r.heldSecs = slot_held_secs(slots, h.name, now);
        break;
    }
    if (g.started != 0 && now >= g.started) r.ageSecs = now - g.started;
    if (!alive && g.cargoPid > 0 && probe.alive(g.cargoPid)) r.orphanedChild = g.cargoPid;
    return r;
}

RosterRow unregistered_row(const LeaseHolder& h, const fs::path& slots, uint64_t now) {
    RosterRow r;
    r.session = h.session;
    r.worktree = h.worktree;
    r.phase = "running";
    r.pid = h.pid;
    r.slot = h.name;
    r.heldSecs = slot_held_secs(slots, h.name, now);
    r.state = RosterState::Unregistered;
    r.because = fmt::format(
        "holds lease token {} but never registered — a gate script predating #0450 (tools/cargo-test-gate.sh), "
        "which takes and releases a token without writing <home>/gates/<pid>.json. It is REAL and it is "
        "compiling; the registry simply cannot see it.",
        h.name);
    return r;
}

// One row per usable registration in listing order, one note per entry that was read and could
// not be used; `registryError` when the directory cannot be listed at all.
RosterRead gate_registry_scan(const fs::path& registry, const std::vector<LeaseHolder>& holders,
                              const fs::path& slots, uint64_t now, PidProbe& probe) {
    RosterRead out;
    std::error_code ec;
    fs::directory_iterator it(registry, ec), end;
    if (ec) {
        out.registryError = fmt::format("{}: {}", registry.string(), ec.message());
        return out;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        if (path.extension() != ".json") continue;
        const std::string raw = path.filename().native();
        const std::string name = is_valid_utf8(raw) ? raw : std::string("<unprintable name>");
        auto content = plat::read_private_file(path);
        if (!content || !*content) {
            const std::string why = content ? std::string("No such file or directory") : content.error().message;
            out.unusable.push_back(fmt::format("{} — unreadable: {}", name, why));
            continue;
        }
        if (!is_valid_utf8(**content)) {
            out.unusable.push_back(fmt::format("{} — unreadable: the content is not valid UTF-8", name));
            continue;
        }
        auto reg = gate_registration_parse(**content);
        if (!reg) {
            out.unusable.push_back(fmt::format(
                "{} — not a usable registration (not JSON, or its `pid` is missing, unparseable, or <= 0)", name));
            continue;
        }
        out.rows.push_back(classify(*reg, path, holders, slots, now, probe));
    }
    if (ec)
        out.unusable.push_back(fmt::format("<unnamed entry> — the directory entry could not be read: {}", ec.message()));
    return out;
}

}  // namespace

bool PidProbe::alive(int32_t pid) {
    auto [it, fresh] = seen_.try_emplace(pid, false);
    if (fresh) it->second = session::pid_alive(pid);
    return it->second;
}

RosterRead gate_roster_read(const fs::path& registry, const fs::path& slots, uint64_t now) {
    PidProbe probe;
    return gate_roster_read(registry, slots, now, probe);
}

RosterRead gate_roster_read(const fs::path& registry, const fs::path& slots, uint64_t now, PidProbe& probe) {
    auto holders = gate_lease_queue_read(slots, probe.as_function());
    RosterRead out = gate_registry_scan(registry, holders, slots, now, probe);

    std::unordered_set<int32_t> registered;
    for (const auto& r : out.rows) registered.insert(r.pid);
    for (const auto& h : holders)
        if (!registered.contains(h.pid)) out.rows.push_back(unregistered_row(h, slots, now));
    out.holders = std::move(holders);

    std::ranges::stable_sort(out.rows, [](const RosterRow& a, const RosterRow& b) {
        if (a.started != b.started) return a.started > b.started;
        return a.pid < b.pid;
    });
    return out;
}

std::vector<RosterRow> gate_roster_rows(const fs::path& registry, const fs::path& slots, uint64_t now) {
    return gate_roster_read(registry, slots, now).rows;
}

}  // namespace tarn::gate
