// What happens to a crew child after its branch landed (or was found already on the base): its
// fence is declared again so its session stays out of the shared checkout, the commit-guard hooks
// are made sure of, and its worktree is removed (the normal end) or, on request, kept and reset
// onto the base that now carries its work so the same child can take its next issue.
//
// Nothing here discards work. Session transcripts inside the tree are carried out to the rescue
// directory before git's forced removal, which would otherwise delete them with the ignored files;
// a recycled worktree that is dirty is never reset, and its tracked changes are captured on a ref
// under `refs/crew-preserved/` and announced in a note inside the worktree.
// Blocking (git and the file system) on the caller's thread; keeps no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crew/landing/mergeinput.hpp"

namespace tarn::crew {

enum class Contains { Yes, No, Unknown };
// `git rev-list --count <ref>..<branch>` is 0; unknown when git fails or answers no number.
Contains base_contains_branch(const std::filesystem::path& project_root, std::string_view ref, std::string_view branch);

// "refs/crew-preserved/<child>/<sha12>", the child's id reduced to letters, digits, "_" and "-".
std::string preservation_ref(std::string_view child_session, std::string_view sha);

// Re-arms, installs the hooks, then recycles or removes. Answers nothing when the landing may be
// reported as done; otherwise the detail of a removal that did not happen (the merge itself has
// landed either way).
std::optional<std::string> close_out(const MergeBackInput& input);

}  // namespace tarn::crew
