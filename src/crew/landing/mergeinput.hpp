// What a landing of one crew child is asked to do: the record the crew commands build once and hand
// to every step that reads or lands the child's branch.
#pragma once

#include <string>

namespace tarn::crew {

struct MergeBackInput {
    std::string project_root, branch, worktree_path, base_branch, child_session;
    bool push_base = false;      // land a fast-forward by updating the remote ref
    bool delete_branch = false;
    bool recycle = false;
};

}  // namespace tarn::crew
