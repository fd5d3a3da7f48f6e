#include "gate/roster.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/jsonfast.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/host/gatelease.hpp"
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

namespace {

// The members a registration is read from, in the order of RegistrationText's fields.
constexpr std::string_view kRegistrationKeys[] = {"pid",    "launcherPid", "session", "started", "worktree", "branch",
                                                  "head",   "issue",       "log",     "phase",   "cargoPid"};
using RegistrationText = std::array<std::string, std::size(kRegistrationKeys)>;

GateRegistration registration_from(RegistrationText& f, int32_t pid) {
    GateRegistration g;
    g.pid = pid;
    g.launcherPid = parse_i32_decimal(f[1]).value_or(0);
    g.session = std::move(f[2]);
    // Only plain digits: a sign is not part of a Unix time as the script writes it.
    if (!f[3].empty() && f[3].front() != '+') g.started = parse_u64_decimal(f[3]).value_or(0);
    g.worktree = std::move(f[4]);
    g.branch = std::move(f[5]);
    g.head = std::move(f[6]);
    g.issue = std::move(f[7]);
    g.log = std::move(f[8]);
    g.phase = std::move(f[9]);
    g.cargoPid = parse_i32_decimal(f[10]).value_or(0);
    return g;
}

}  // namespace

std::optional<GateRegistration> gate_registration_parse(std::string_view content) {
    // The fast reader hands the members over as it reads them, with no document built; a repeated
    // member is handed over again and its later value is the one kept, as the library keeps it.
    // What it leaves to the library (a text it does not read exactly as the library does) is
    // parsed below as a document, with the same answer.
    RegistrationText fast;
    const bool read = json_read_members(content, [&](JsonMember& m) {
        const auto at = std::ranges::find(kRegistrationKeys, std::string_view(m.key));
        if (at == std::end(kRegistrationKeys)) return;
        std::string& f = fast[size_t(at - std::begin(kRegistrationKeys))];
        if (m.is_string) f = std::move(m.text);
        else if (m.value.is_number()) f = m.value.dump();
        else f.clear();
    });
    if (read) {
        auto pid = parse_i32_decimal(fast[0]);
        if (!pid || *pid <= 0) return std::nullopt;
        return registration_from(fast, *pid);
    }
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

// slot_held_secs from the slot's mtime as its listing saw it.
std::optional<uint64_t> held_secs(const LeaseHolder& h, uint64_t now) {
    if (!h.takenAt || *h.takenAt < 0 || uint64_t(*h.takenAt) > now) return std::nullopt;
    return now - uint64_t(*h.takenAt);
}

// A registered row's state, age and orphaned compiler; its slot is found once the slots are read.
RosterRow classify(GateRegistration&& g, fs::path&& source, uint64_t now, PidProbe& probe) {
    RosterRow r;
    r.session = std::move(g.session);
    r.worktree = std::move(g.worktree);
    r.branch = std::move(g.branch);
    r.head = std::move(g.head);
    r.issue = std::move(g.issue);
    r.log = std::move(g.log);
    r.phase = std::move(g.phase);
    r.started = g.started;
    r.pid = g.pid;
    r.launcherPid = g.launcherPid;
    r.cargoPid = g.cargoPid;
    r.source = std::move(source);
    const bool alive = probe.alive(g.pid);
    if (!alive) {
        r.state = RosterState::Stale;
        r.because = fmt::format("pid {} is gone; the EXIT trap never ran", g.pid);
    } else if (g.launcherPid > 0 && probe.alive(g.launcherPid)) {
        r.state = RosterState::Running;
        r.because = fmt::format("launcher pid {} is alive", g.launcherPid);
    } else if (r.session.empty()) {
        r.state = RosterState::Orphaned;
        r.because = fmt::format("launcher pid {} is gone and no session owns it — nothing is waiting for this verdict",
                                g.launcherPid);
    } else {
        r.state = RosterState::Detached;
        r.because = fmt::format("launcher pid {} is gone, but session {} owns it — backgrounded, not abandoned",
                                g.launcherPid, r.session);
    }
    if (g.started != 0 && now >= g.started) r.ageSecs = now - g.started;
    if (!alive && g.cargoPid > 0 && probe.alive(g.cargoPid)) r.orphanedChild = g.cargoPid;
    return r;
}

RosterRow unregistered_row(const LeaseHolder& h, uint64_t now) {
    RosterRow r;
    r.session = h.session;
    r.worktree = h.worktree;
    r.phase = "running";
    r.pid = h.pid;
    r.slot = h.name;
    r.heldSecs = held_secs(h, now);
    r.state = RosterState::Unregistered;
    r.because = fmt::format(
        "holds lease token {} but never registered — a gate script predating #0450 (tools/cargo-test-gate.sh), "
        "which takes and releases a token without writing <home>/gates/<pid>.json. It is REAL and it is "
        "compiling; the registry simply cannot see it.",
        h.name);
    return r;
}

// One row per usable registration in listing order, one note per entry that was read and could
// not be used; `registryError` when the directory cannot be listed at all. The entries are listed
// and opened through the directory's descriptor, by their names in it.
RosterRead gate_registry_scan(const fs::path& registry, uint64_t now, PidProbe& probe) {
    RosterRead out;
    auto message = [](int err) { return std::error_code(err, std::generic_category()).message(); };
    auto listing_error = [&](int err) { out.registryError = fmt::format("{}: {}", registry.string(), message(err)); };
    DIR* d = ::opendir(registry.c_str());
    if (!d) {
        listing_error(errno);
        return out;
    }
    const int rfd = ::dirfd(d);
    bool listed_one = false;
    int read_errno = 0;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            read_errno = errno;
            break;
        }
        const std::string_view raw = e->d_name;
        if (raw == "." || raw == "..") continue;
        listed_one = true;
        // `.json` as the path's extension: a name that is only `.json` is a hidden file's stem.
        if (raw.size() <= 5 || !raw.ends_with(".json")) continue;
        const std::string name = is_valid_utf8(raw) ? std::string(raw) : std::string("<unprintable name>");
        auto content = plat::read_private_file_at(rfd, e->d_name, e->d_type == DT_REG);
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
        out.rows.push_back(classify(std::move(*reg), registry / raw, now, probe));
    }
    ::closedir(d);
    // An entry that cannot be read before any was listed is the listing failing, as the directory
    // iterator reports it when it is made.
    if (read_errno && !listed_one) {
        listing_error(read_errno);
        return out;
    }
    if (read_errno)
        out.unusable.push_back(
            fmt::format("<unnamed entry> — the directory entry could not be read: {}", message(read_errno)));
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
    RosterRead out = gate_registry_scan(registry, now, probe);
    std::unordered_set<int32_t> registered;
    for (const auto& r : out.rows) registered.insert(r.pid);

    // A row's slot is the first live holder of its pid in name order. A registered gate's
    // row carries its session and worktree from the registration, so the slot's own files are
    // read only for a holder no registration names.
    auto holders = gate_lease_queue_read(slots, probe.as_function(),
                                         [&](int32_t pid) { return !registered.contains(pid); });
    for (auto& r : out.rows) {
        const auto h = std::ranges::find(holders, r.pid, &LeaseHolder::pid);
        if (h == holders.end()) continue;
        r.slot = h->name;
        r.heldSecs = held_secs(*h, now);
    }
    for (const auto& h : holders)
        if (!registered.contains(h.pid)) out.rows.push_back(unregistered_row(h, now));
    out.holders = std::move(holders);

    // Sorted by place, then each row moved once into it: a row is some twenty members, so sorting
    // the rows themselves would move each many times over.
    std::vector<uint32_t> order(out.rows.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::stable_sort(order, [&](uint32_t x, uint32_t y) {
        const RosterRow &a = out.rows[x], &b = out.rows[y];
        if (a.started != b.started) return a.started > b.started;
        return a.pid < b.pid;
    });
    std::vector<RosterRow> sorted;
    sorted.reserve(order.size());
    for (uint32_t i : order) sorted.push_back(std::move(out.rows[i]));
    out.rows = std::move(sorted);
    return out;
}

std::vector<RosterRow> gate_roster_rows(const fs::path& registry, const fs::path& slots, uint64_t now) {
    return gate_roster_read(registry, slots, now).rows;
}

}  // namespace tarn::gate
