// The dry-run listing of `tarn feature reap`: what the invocation would remove and how big it is,
// every symlink pointing out of a directory, every session transcript inside one, the volume's
// free space, the classification of every worktree git lists with the reason for each, the build
// cache survey, and the closing line. Removes nothing. Blocking; thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "crew/reap/classify.hpp"

namespace tarn::crew::reap {

// `selected` holds indices into `rows`, in selection order.
std::string render_dry_run(const std::filesystem::path& root, const std::vector<Shell>& rows,
                           const std::vector<size_t>& selected);

// The why line's evidence text of an orphaned shell.
std::string evidence_text(const Evidence& e);

}  // namespace tarn::crew::reap
