// Who is working in a tree right now, as the two registries of this computer say: the test-gate
// roster (a running or queued gate holds the tree it tests, and its compile child may still be
// writing there) and the agent-claim records the daemon writes for every agent it starts. Both are
// read into one answer that keeps apart "nobody claims it" and "the registries could not be asked"
// (`error`) and "some record could not be placed" (`unplaced`), so no caller mistakes an unread
// registry for an empty one. Also the active window of the recent-write test and the wording of a
// claim. Reads only: never removes or repairs a registration or a claim. Nothing is cached (each
// call reads afresh); thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarn::crew {

enum class ClaimKind { Gate, Session };

struct OccupancyClaim {
    std::string session;  // may be empty
    std::filesystem::path directory;
    std::string detail;  // may be empty
    uint32_t pid = 0;
    ClaimKind kind = ClaimKind::Session;
};

struct Occupancy {
    std::vector<OccupancyClaim> claims;  // gate rows in roster order, then live session claims
    std::vector<std::string> unplaced;   // one per record that could not be tied to a directory
    std::optional<std::string> error;    // a registry that could not be read at all
};

// A running or queued gate of this computer.
struct GateClaim {
    std::filesystem::path worktree;  // trimmed, never empty
    std::string phase, branch;
    uint32_t pid = 0;
};

// Reads the gate roster (registry and lease directories) and `<state dir>/agent-claims`.
Occupancy gate_registry_claims();
// The roster's rows that are not STALE and name a worktree.
std::vector<GateClaim> box_gate_claims();

// The source text named for a kind of claim.
std::string claim_source(ClaimKind kind);
// "a LIVE <kind> — <holder>[, <detail>] — claims <dir>, per <source>".
std::string claimant_description(const OccupancyClaim& c);
std::string gate_claim_reason(const GateClaim& g);

// The claim holding `tree` (its directory is the tree or inside it, except under a nested
// worktree parent), nothing, or the reason the answer is not known.
struct ClaimantUnknown {
    std::string why;
};
std::variant<std::optional<OccupancyClaim>, ClaimantUnknown> worktree_claimant(const Occupancy& occ,
                                                                              const std::filesystem::path& tree);

// TARN_REAP_ACTIVE_MINUTES: 45 minutes when unset or empty, none for "0", n minutes for a whole
// number; anything else warns on standard error and uses 45.
std::optional<std::chrono::seconds> reap_active_window();

}  // namespace tarn::crew
