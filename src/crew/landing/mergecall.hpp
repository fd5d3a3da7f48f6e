// Everything said about a mergeability blocker: its description (the multi-line refusal a lead
// reads, saying what was measured, that nothing was merged, and whose remedy it is), the lead-tree
// sentence and its notes, the block naming whose work a path is, the candidate sessions of a
// lead-dirty refusal, and the merge call that ends `feature check`: MERGE NOW, NOT YET or
// CANNOT TELL, decided only from what `feature merge` itself enforces (the blocker, the readiness
// refusals, the gate evidence, whether an oracle will run), so the two cannot disagree.
//
// Commands printed for pasting into a shell quote every inserted name (`shell_word`), and the
// `tarn session send` ask is one single-quoted word, so a path like `a$(…)` is never run.
// The descriptions run git and read the crew markers (blocking); the rest is pure. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crew/members/discovery.hpp"
#include "crew/landing/mergeability.hpp"
#include "crew/gates/readiness.hpp"

namespace tarn::crew {

// At most 12 lines of "\n  <path>", then "\n  … and <k> more".
std::string path_lines(const std::vector<std::string>& paths);

// Whose uncommitted work the paths are, from the crew markers of the project root, and why the
// remedy is not the reader's.
std::string whose_work_block(const std::filesystem::path& project_root, const std::vector<std::string>& paths);

// The lead-tree sentence of a census answer.
std::string describe(const gitmerge::LeadDirt& dirt, const std::filesystem::path& project_root);

// "⚠ BASE REFS DISAGREE …" when the resolution holds a local and a remote-tracking candidate on
// different commits; nothing otherwise.
std::optional<std::string> base_refs_note(const BaseResolution& res);

// The note after a lead-dirty description when some of the lead tree's modified paths differ only
// from the local base and are byte-identical to the resolved one; empty otherwise.
std::string byte_identical_note(const std::filesystem::path& project_root, std::string_view base);

// The blocker's description for this merge.
std::string describe(const mergeability::Blocker& blocker, const MergeBackInput& input);

// At most this many candidate rows are listed.
inline constexpr size_t SUSPECT_ROWS = 20;

// The candidate-session lines printed under a lead-dirty blocker: the sessions whose folder is the
// project root (a trailing "/" ignored), less `leave_out`, and the one `tarn session send` line.
std::vector<std::string> lead_dirty_suspects(const std::filesystem::path& project_root,
                                             const std::vector<std::string>& paths,
                                             const std::vector<SessionHere>& sessions,
                                             const std::vector<std::string>& leave_out);

struct MergeCall {
    struct MergeNow { std::string why; std::optional<std::string> still_refuses; };
    struct NotYet { std::string why; mergeability::Owner owner = mergeability::Owner::Child; };
    struct CannotTell { std::vector<std::string> unknowns; };
    std::variant<MergeNow, NotYet, CannotTell> v;

    // "MERGE NOW", "NOT YET" or "CANNOT TELL".
    std::string_view verdict() const;
    std::string line() const;
};

// The call a merge would reach: a blocker first, then the first firm refusal, then every absent
// reading, else MERGE NOW (CANNOT TELL when no oracle will run and no gate vouches for the tip).
MergeCall decide(const std::optional<mergeability::Blocker>& blocker,
                 const std::vector<readiness::Refusal>& refusals, const readiness::GateEvidence& gate,
                 bool will_gate);

}  // namespace tarn::crew
