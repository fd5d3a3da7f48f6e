// Where a close's evidence runs and what the record says about it: a git worktree shown to contain
// the issue's fix branch (preferring one whose `connector/target` is already built, never one a
// crew child of another session works in), the store's own checkout when nothing can be shown,
// or, for evidence declared tree-independent, wherever the close runs. Plus the evidence hook of
// the close: the prepass that lets passing evidence stand in for the stored verify, and evidence
// run because it was cited. Blocking (git); prints to standard error; no state.
#pragma once

#include <filesystem>
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/host/pressure.hpp"
#include "issue/closing/close.hpp"

namespace tarn::issue {

enum class EvidenceMode { Tree, Live, Verify };

struct Containment {
    struct Contained {};
    struct Uncontained { std::string reason; };
    struct Live { std::string path, description; };
    std::variant<Contained, Uncontained, Live> v;
};

struct EvidenceTree {
    std::filesystem::path path;
    Containment containment;
};

std::variant<EvidenceTree, std::string> evidence_tree_select(const std::filesystem::path& root, std::string_view id,
                                                             const std::optional<std::string>& fix_branch, bool force,
                                                             EvidenceMode mode, std::string_view base);
std::string containment_line(const Containment& c);
// `connector/target` is a real directory (a link there does not count).
bool tree_is_warm(const std::filesystem::path& tree);
struct TreeCost {
    bool cold = false;
    PressureLevel level = PressureLevel::Unknown;
    std::string note;
};
// What a check in `tree` costs on this box: warm or cold, free space, and landing gates holding a slot.
TreeCost tree_cost_note(const std::filesystem::path& tree, const PressureReading& reading);
// `text` names the tree `a` (compared as written) or `canonical_b` (compared canonicalised).
bool same_tree(const std::filesystem::path& a, const std::filesystem::path& canonical_b, std::string_view text);
// A gate-class verify moves from a chosen tree being edited to the clean invoking tree that also
// holds the fix: (the invoking tree, the note), or nothing when the choice stands.
std::optional<std::pair<std::string, std::string>> gate_verify_relocation(std::string_view chosen,
                                                                          std::optional<uint32_t> chosen_dirty,
                                                                          std::string_view invoking,
                                                                          bool invoking_readable,
                                                                          uint32_t invoking_dirty,
                                                                          bool invoking_contains_fix);
// "<path> @ <short>", with its dirty count and its distance behind the base when it has them.
std::string evidence_tree_label(const std::filesystem::path& tree, std::string_view base);

// The close's evidence gate for an issue whose verify is not agent-type.
CloseGateAnswer close_evidence_gate(const CloseGateInput& in);

}  // namespace tarn::issue
