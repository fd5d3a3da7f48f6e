// Merge readiness: whether a crew child is finished, read from five witnesses held apart — its
// feature-done record, the gate verdict ledger, the daemon's word about its agent, the write
// recency of its worktree and what the merge would land. Each witness is present, absent or
// unknown, and an unknown never reads as a pass. Also every sentence that renders the reading,
// and the split of a porcelain status into tracked and untracked paths.
// Blocking (git runs, file stats); keeps no state; read-only; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "crew/members/discovery.hpp"
#include "crew/gates/done.hpp"
#include "crew/members/treefacts.hpp"

namespace tarn::crew::readiness {

inline constexpr uint64_t WRITING_WINDOW_MS = 300'000;
inline constexpr std::string_view FULL_SUITE_SELECTION = "cargo test --locked · crate connector";

struct Liveness {
    struct Gone {};
    struct SourcesWarm { uint64_t age_ms = 0; };
    struct CheckoutRefreshed { std::string moved_by; uint64_t age_ms = 0, moved_ms = 0; };
    struct Quiet { std::optional<uint64_t> newest_age_ms; };
    struct Unreadable { std::string why; };
    std::variant<Gone, SourcesWarm, CheckoutRefreshed, Quiet, Unreadable> v{Gone{}};
};

struct GateEvidence {
    struct GreenOnTip { std::string oracle, sha; uint64_t inconclusive = 0; };
    struct GreenOnOtherSha { std::string oracle, gate_sha, tip; };
    struct GreenByTransfer { std::string oracle, verdict_sha, tip; uint64_t inconclusive = 0; };
    struct GreenShaUnknown { std::string oracle; };
    struct VoidedByTreeMove { std::string oracle, sha; };
    struct Red { std::string oracle, sha; std::vector<std::string> failed; };
    struct Unreadable { std::string why; };
    struct None {};
    std::variant<GreenOnTip, GreenOnOtherSha, GreenByTransfer, GreenShaUnknown, VoidedByTreeMove, Red, Unreadable, None> v{None{}};
    std::string_view kind() const;
    int rank() const;
    bool vouches_for_tip() const;
};

struct Refusal {
    enum class Kind { AgentWorking, StillEditing, LivenessUnknown, WorktreeUnreadable, Unverified, NotSaidDone } kind;
    uint64_t age_ms = 0;  // still-editing, liveness-unknown
    std::string why;      // worktree-unreadable
    GateEvidence gate{GateEvidence::None{}};  // unverified, not-said-done
    DoneState done{DoneState::Absent{}};
};

// Whether the child has an oracle; only the remedy note of a refusal depends on it.
struct OracleBinding {
    std::optional<std::string> oracle;
    static OracleBinding of(const std::optional<std::string>& configured);
};

struct Assessment {
    std::optional<uint64_t> done_age_ms;
    AgentState agent;
    DoneState done{DoneState::Absent{}};
    LandingContent content{LandingContent::Unknown{"not read"}};
    Liveness liveness{Liveness::Gone{}};
    GateEvidence gate{GateEvidence::None{}};

    std::vector<Refusal> refusals(bool will_gate) const;
    Json to_json(bool will_gate) const;
    // The five report lines; `roommates` are the other children standing in `wt`, in roster order.
    std::vector<std::string> lines_attributed(const std::filesystem::path& wt,
                                              const std::vector<std::string>& roommates) const;
};

// The verdict directory: TARN_GATE_VERDICT_DIR when set and not empty, else `gate-verdicts` in
// the state directory.
struct GateLedger {
    std::filesystem::path dir;
    static GateLedger default_for_user();
};

// `tip` is the worktree's HEAD (empty when unknown); `base` is the child's base branch, against
// which the landing content is read.
// The listing the scan reads: every file git does not ignore, NUL-ended — the index's names, then
// the untracked ones the worktree's shared status names, so the tree is walked by that status alone.
// The index's names come from its file where it can be read exactly, else from `git ls-files`.
Result<std::string> scan_listing(const std::filesystem::path& worktree);
// The modification times (ms) of a listing's files, taken ahead of a scan in the same command so
// the stats can run while other work does; a file that cannot be stat'ed is left out.
// Each name is a view into the listing the object holds, kept pointing there when it moves.
struct ListedTimes {
    ListedTimes() = default;
    ListedTimes(ListedTimes&& o) noexcept;
    ListedTimes& operator=(ListedTimes&& o) noexcept;

    std::string listing;  // the listing they are of
    std::vector<std::pair<std::string_view, uint64_t>> times;
};
ListedTimes listed_times(const std::filesystem::path& worktree, std::string listing);
// The newest entry of the worktree's HEAD reflog: "HEAD@{<unix secs>}", a NUL, and its subject.
Result<std::string> last_head_move(const std::filesystem::path& worktree);
// The times of scan_listing's files; nothing when git could not list them. Read after the status,
// which refreshes what the index records of each file, an indexed file's time is the index's own
// where it can vouch for it (see the scan's reading of it); every other file is stat'ed.
std::optional<ListedTimes> scan_times(const std::filesystem::path& worktree);

// `seed`, when given, holds the times scan_times took of the same worktree earlier in the same
// command; the scan reads them in place of listing and timing the tree again.
Assessment assess_child(const std::filesystem::path& worktree, std::string_view child, std::string_view tip,
                        AgentState agent, uint64_t now_ms, std::string_view base, const ListedTimes* seed = nullptr);
Assessment assess_child_with(const std::filesystem::path& worktree, std::string_view child, std::string_view tip,
                             AgentState agent, uint64_t now_ms, std::string_view base, const DoneLedger& done,
                             const GateLedger& gates, const ListedTimes* seed = nullptr);

Liveness scan(const std::filesystem::path& worktree, uint64_t window_ms, uint64_t now_ms,
              const ListedTimes* seed = nullptr);
// A scan bought only for a row that claims "working" and has a directory.
std::optional<Liveness> witness_for(std::string_view activity, const std::filesystem::path& dir);

std::optional<bool> selection_is_full(std::string_view selection);
// (tracked paths, untracked paths) of a porcelain status body; a rename counts under its new name.
std::pair<std::vector<std::string>, std::vector<std::string>> classify_dirt(std::string_view body);

std::string readiness_gate_line(const GateEvidence& g);
std::string landing_line(const LandingContent& c);
bool lands_nothing(const LandingContent& c);
std::string_view kind(const Refusal& r);
std::string describe_with(const Refusal& r, const std::filesystem::path& wt, const OracleBinding& binding);
std::string activity_word(std::string_view activity, std::optional<uint64_t> idle_ms,
                          const std::optional<Liveness>& witness);

}  // namespace tarn::crew::readiness
