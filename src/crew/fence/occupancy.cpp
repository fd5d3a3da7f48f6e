/*
 * Collects the live gate and session claims on this computer's worktrees and decides whether one
 * of them holds a given tree. Two readers fill a single `Occupancy` in turn: the gate roster
 * first, then the agent-claim files, each adding claims, notes on records it could not place, or
 * an error. `worktree_claimant` works on that finished value alone and does no reading of its own,
 * so its answer is as old as the snapshot passed in. The remaining functions turn claims into
 * text, list gates by themselves, and read the active window from the environment.
 */
#include "crew/fence/occupancy.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/host/gatelease.hpp"
#include "gate/roster.hpp"
#include "platform/files.hpp"
#include "platform/procprobe.hpp"
#include "session/agent/claims.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

namespace {

// A pid of zero or below counts as dead without a probe, so a record that carries no process never
// looks alive.
bool alive(int64_t pid) { return pid > 0 && plat::process_probe(pid).exists; }

// Trees are compared as text, so `/w/a//` must become `/w/a` first. The size test keeps the root
// `/` from turning into an empty string.
std::string without_trailing_slashes(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

void read_gate_roster(Occupancy& occ) {
    const fs::path registry = ::tarn::gate::gate_registry_dir();
    auto read = ::tarn::gate::gate_roster_read(registry, gate_slots_dir(), static_cast<uint64_t>(unix_now_secs()));
    if (read.registryError) {
        // `symlink_status` does not follow a link, so a registry path that is a dangling link
        // still counts as present and its failed read is reported as an error.
        std::error_code ec;
        // No registry at all means no gate ever registered here, which is an answer.
        if (fs::symlink_status(registry, ec).type() != fs::file_type::not_found)
            occ.error = fmt::format("{} could not be read: {}", registry.string(), *read.registryError);
    }
    for (const auto& note : read.unusable) occ.unplaced.push_back(fmt::format("gate registration {}", note));
    for (const auto& row : read.rows) {
        const bool compiling = alive(row.cargoPid);
        // A stale gate whose cargo process still runs is kept, because that child may go on
        // writing into the tree after the gate itself has gone.
        if (row.state == ::tarn::gate::RosterState::Stale && !compiling) continue;
        const std::string state(::tarn::gate::roster_state_name(row.state));
        std::string tree(trim(row.worktree));
        // A relative path cannot be matched against a tree by text. The row goes to `unplaced`
        // instead of being dropped, which later stops `worktree_claimant` from answering that
        // nobody is there.
        if (tree.empty() || !fs::path(tree).is_absolute()) {
            occ.unplaced.push_back(fmt::format("gate pid {} ({}) records worktree {}, which is not an absolute path",
                                               row.pid, state, row.worktree));
            continue;
        }
        std::string detail = state;
        if (!row.phase.empty()) detail += fmt::format(" phase={}", row.phase);
        if (compiling) detail += fmt::format(" with cargo pid {} STILL COMPILING", row.cargoPid);
        // The pid given is that of the process that matters now: with gate pid 100 and live cargo
        // pid 120 the claim carries 120, and once cargo has ended it carries 100.
        occ.claims.push_back({row.session, fs::path(tree), detail,
                              static_cast<uint32_t>(compiling ? row.cargoPid : row.pid), ClaimKind::Gate});
    }
}

void read_agent_claims(Occupancy& occ) {
    const fs::path dir = session::agent_claims_dir(home_dir());
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A missing directory means that no session has recorded a claim, so it adds nothing and
    // leaves an error from the gate roster standing.
    if (ec == std::errc::no_such_file_or_directory) return;
    if (ec) {
        // `error` has room for one text, so a gate registry failure noted earlier is folded into
        // the new message in parentheses instead of being lost.
        std::string earlier = occ.error ? fmt::format(" (and {})", *occ.error) : std::string();
        occ.error = fmt::format("{} could not be read: {}{}", dir.string(), ec.message(), earlier);
        return;
    }
    std::vector<fs::path> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() == ".json") files.push_back(it->path());
    }
    for (const auto& file : files) {
        const std::string name = file.filename().string();
        // Three outcomes are kept apart: a failed read becomes an unplaced note, an empty optional
        // is skipped, and only real text reaches `claim_parse`, hence the double dereference
        // there.
        auto text = plat::read_private_file(file);
        if (!text) {
            occ.unplaced.push_back(fmt::format("session claim {} — unreadable: {}", name, text.error().message));
            continue;
        }
        if (!*text) continue;  // removed by its owner since the listing
        auto claim = session::claim_parse(**text);
        if (!claim) {
            occ.unplaced.push_back(
                fmt::format("session claim {} — not a usable claim (not JSON, or a field is missing)", name));
            continue;
        }
        // Liveness is tested before the directory, so a dead session with a bad path leaves no
        // unplaced note and cannot turn a clear answer into an unknown one.
        if (!alive(claim->pid)) continue;  // a dead process holds nothing
        std::string tree(trim(claim->directory));
        if (tree.empty() || !fs::path(tree).is_absolute()) {
            occ.unplaced.push_back(fmt::format("session {} (pid {}) records directory {}, which is not an absolute path",
                                               claim->sid, claim->pid, claim->directory));
            continue;
        }
        occ.claims.push_back({claim->sid, fs::path(tree), {}, claim->pid, ClaimKind::Session});
    }
}

}  // namespace

// The order matters twice: the agent reader appends the gate reader's error to its own, and
// `worktree_claimant` returns the first match, so a gate is named ahead of a session in the same
// tree.
Occupancy gate_registry_claims() {
    Occupancy occ;
    read_gate_roster(occ);
    read_agent_claims(occ);
    return occ;
}

// Rows left out here are not reported to the caller, so an empty list does not prove that a tree
// is free; `worktree_claimant` is the call that keeps that distinction.
std::vector<GateClaim> box_gate_claims() {
    std::vector<GateClaim> out;
    for (const auto& row : ::tarn::gate::gate_roster_rows(::tarn::gate::gate_registry_dir(), gate_slots_dir(),
                                                  static_cast<uint64_t>(unix_now_secs()))) {
        std::string tree(trim(row.worktree));
        if (row.state == ::tarn::gate::RosterState::Stale || tree.empty()) continue;
        out.push_back({fs::path(tree), row.phase, row.branch, static_cast<uint32_t>(row.pid)});
    }
    return out;
}

std::string claim_source(ClaimKind kind) {
    return kind == ClaimKind::Gate ? "<home>/gates (cargo-test-gate.sh, RUNNING or QUEUED)"
                                   : "<home>/agent-claims (the daemon's agent spawn record)";
}

// For session `s1` with pid 42, no detail and directory `/w/a` this gives "a LIVE session —
// session s1 (pid 42) — claims /w/a, per …". Without a session id the holder is just "pid 42".
std::string claimant_description(const OccupancyClaim& c) {
    std::string holder = c.session.empty() ? fmt::format("pid {}", c.pid)
                                           : fmt::format("session {} (pid {})", c.session, c.pid);
    std::string detail = c.detail.empty() ? std::string() : fmt::format(", {}", c.detail);
    return fmt::format("a LIVE {} — {}{} — claims {}, per {}", c.kind == ClaimKind::Gate ? "gate" : "session", holder,
                       detail, c.directory.string(), claim_source(c.kind));
}

std::string gate_claim_reason(const GateClaim& g) {
    std::string phase = g.phase == "queued"
                            ? "QUEUED for admission — it has written nothing yet, so every mtime in this tree is old, "
                              "and it starts compiling the moment a slot frees"
                        : g.phase == "running" ? "COMPILING in it right now"
                                               : "registered against it (phase unrecorded)";
    std::string branch = g.branch.empty() ? std::string() : fmt::format(" on {}", g.branch);
    return fmt::format(
        "⛔ gate pid {}{} is {}. Removing the tree fails that run with a link or metadata error attributed to the "
        "BRANCH under test — somebody else's red, costing them real time to prove was not theirs (#0700). `tarn gate "
        "list` is the roster this was read from. REFUSED with or without --yes.",
        g.pid, branch, phase);
}

std::variant<std::optional<OccupancyClaim>, ClaimantUnknown> worktree_claimant(const Occupancy& occ,
                                                                              const fs::path& tree) {
    // An unread registry outweighs even a matching claim already in the list: the caller gets the
    // unknown answer, never a partial one.
    if (occ.error) return ClaimantUnknown{fmt::format("WHO IS WORKING HERE COULD NOT BE ASKED — {}", *occ.error)};
    const std::string t = without_trailing_slashes(tree.string());
    for (const auto& c : occ.claims) {
        const std::string d = without_trailing_slashes(c.directory.string());
        if (d == t) return c;
        // A shared prefix is not enough. For tree `/w/a`, the claim `/w/ab` starts with it but has
        // `b` at index 4, so it is passed over, while `/w/a/src` has the slash and goes on. The
        // index is valid because `d` is longer than `t` once equality is ruled out.
        if (!d.starts_with(t) || d[t.size()] != '/') continue;
        // A worktree nested under this one belongs to itself, not to this tree.
        const std::string below = d.substr(t.size() + 1);
        bool nested = false;
        for (std::string_view p : {".dev/worktree", ".claude/worktrees"})
            if (below == p || below.starts_with(std::string(p) + "/")) nested = true;
        if (!nested) return c;
    }
    // Unplaced records matter only after the scan finds no holder: a match is certain without
    // them, but any of them might have named this tree.
    if (!occ.unplaced.empty())
        return ClaimantUnknown{fmt::format("NO live session was found claiming this tree, but {} registration(s) could "
                                           "not be placed, so absence was not measured: {}",
                                           occ.unplaced.size(), fmt::join(occ.unplaced, "; "))};
    return std::optional<OccupancyClaim>{};
}

std::optional<std::chrono::seconds> reap_active_window() {
    constexpr std::chrono::seconds kDefault{2700};
    const char* v = std::getenv("TARN_REAP_ACTIVE_MINUTES");
    if (!v || !*v) return kDefault;
    std::string_view s(v);
    if (s == "0") return std::nullopt;
    uint64_t n = 0;
    // Nine digits at most keeps the sum and the later multiplication by 60 far inside 64 bits. A
    // longer run of digits is treated as not a number and gets the warning and the default.
    bool ok = s.size() <= 9 && std::ranges::all_of(s, [](char ch) { return ch >= '0' && ch <= '9'; });
    if (ok)
        for (char ch : s) n = n * 10 + static_cast<uint64_t>(ch - '0');
    if (!ok || n == 0) {
        // "00" and the like read as a number; only a non-number falls back.
        if (ok) return std::nullopt;
        std::string msg = fmt::format(
            "⚠ TARN_REAP_ACTIVE_MINUTES={} is not a number of minutes; using the {}-minute default. Set it to 0 to "
            "skip the check entirely.\n",
            s, 45);
        std::fwrite(msg.data(), 1, msg.size(), stderr);
        return kDefault;
    }
    // A value of `15` arrives here as n = 15 and gives 900 seconds.
    return std::chrono::seconds(n * 60);
}

}  // namespace tarn::crew
