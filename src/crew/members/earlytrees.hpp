// The trees `feature check` may walk before the child it names is resolved over the mesh, so that
// the two status walks, the slowest part of the command, run while the mesh answers.
//
// Git run in a folder runs the commands that folder's repository configures (core.fsmonitor, a
// pager, hooks of some verbs), so a tree is walked early only where git in the user's own shell
// would run the very same commands: the main worktree of the repository the command is run from,
// and a linked worktree that the files prove belongs to that repository. The child's tree is the
// one the repository's own crew marker names for the reference given, exactly as given (an id, not
// a name or a prefix); its lead is the main worktree a walk of that tree would name. The proof
// reads files only, each bounded, as a regular file the user owns, opened without following a link
// (see `early_trees`). Anything not proven is nothing, and the command walks its trees once they
// are resolved, as it always did; an early answer is used only where the resolved tree is the
// same path (GitAsk keys its answers by tree), so a guess that turns out wrong changes no answer.
// Thread-safe: reads files only and keeps no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::crew {

struct EarlyTrees {
    std::string child;  // the marker's worktree, as written there
    std::string lead;   // its main worktree, as the walk of `child` names it
};

// The trees for `child_ref` when, for the repository `here` lies in (found from the files, as git
// would find it; nothing when git's environment points it elsewhere):
// - `<common dir>/tarnkit-crew/<child_ref>` is a marker naming an absolute worktree W;
// - W/.git is a pointer file `gitdir: G` where G is `<common dir>/worktrees/<name>`, G's `gitdir`
//   names W/.git back, and G's `commondir` names the common directory;
// - the lead L the walk names for W holds `.git` as a folder (not a link) that is the common
//   directory, which points nowhere else (no `commondir` of its own).
std::optional<EarlyTrees> early_trees(const std::filesystem::path& here, std::string_view child_ref);

}  // namespace tarn::crew
