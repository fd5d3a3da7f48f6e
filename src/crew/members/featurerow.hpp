// One crew child as the lead's roster shows it: a plain record computed from the child's session
// row, what git says about its worktree, the gate tokens held on this machine and the armed fences.
// The table and the JSON answer are both rendered from this record, so the two never word one
// child differently. An unanswered question keeps its own state: an unread tree is unreadable,
// not clean; an unreported activity is "unknown", not idle; an unasked landing is null, not false;
// an unrecorded fence is null, not empty.
// Computing a row blocks (git in the child's worktree); rendering is pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "crew/fence/marker.hpp"
#include "crew/gates/overrides.hpp"
#include "crew/gates/readiness.hpp"
#include "crew/members/treefacts.hpp"

namespace tarn::crew {

// One lease token of this machine's gate slots directory.
struct GateHolder {
    std::string session;  // may be empty
    std::string slot;
    int32_t pid = 0;
};

// " ✗dirty", " ?unreadable" or nothing; "clean", "dirty" or "unreadable".
std::string_view dirt_marker(const TreeDirt& d);
std::string_view dirt_word(const TreeDirt& d);
// Anything but clean blocks a merge.
bool dirt_blocks_merge(const TreeDirt& d);
// " ⟳REBASING", " ⟳MERGING", " ⟳CHERRY-PICK", " ⟳REVERTING", " ⚠DETACHED" or nothing.
std::string_view head_marker(const headstate::HeadState& h);

struct FeatureRow {
    std::string id, title;
    bool standalone = false;
    std::string dir, branch, base = "main";
    uint32_t ahead = 0, behind = 0;
    TreeDirt dirt{TreeDirt::Clean{}};
    headstate::HeadState head_state{headstate::HeadState::Attached{}};
    bool gone = false;
    std::string activity = "unknown";
    std::optional<uint64_t> idle_ms;
    std::string feature, name;
    std::optional<std::vector<std::string>> area;  // none: unfenced
    override_record::Ledger overrides;
    std::string brief, oracle;
    std::string gate_slot;
    int32_t gate_pid = 0;
    std::string base_sha;
    uint64_t as_of_ms = 0;
    std::optional<bool> landed;
    std::optional<readiness::Liveness> witness;

    Json to_json() const;
    // "folder-gone", "worktree-gone", else the activity word.
    std::string state() const;
    // The second line of the row, six blanks in.
    std::optional<std::string> detail_line(bool fences) const;
};

// Keeps the text up to the first sentence end (a colon stays in) when that end is 8 bytes in or
// more; blanks folded.
std::string first_clause(std::string_view text);
// At most 56 characters, cut at a word and ended with "…" when longer.
std::string clamp_label(std::string_view text);
// The feature text, else the brief, first clause clamped.
std::string label_for_row(std::string_view feature, std::string_view brief);

// `compute_row_at` at the current time.
FeatureRow compute_row_full(const Json& session_row, const std::vector<GateHolder>& holders,
                            const std::vector<guard::ArmedChild>& fences);
FeatureRow compute_row_at(const Json& session_row, const std::vector<GateHolder>& holders,
                          const std::vector<guard::ArmedChild>& fences, uint64_t now_ms);
// Without gate tokens and fences.
FeatureRow compute_row(const Json& session_row);

// The gate lease holders of a slots directory.
std::vector<GateHolder> gate_holders(const std::filesystem::path& slots_dir);

}  // namespace tarn::crew
