// `tarn machine reap-caches [--yes]`: where the build-cache disk space went (the caches outside
// every worktree, the worktrees' own build output with the headroom arithmetic, the main
// checkout's cache) and, with --yes, the removal of the caches that provably belong to nobody.
// Fails when any root or removal could not be settled, after printing everything.
#pragma once

#include <string>
#include <vector>

#include "base/args.hpp"
#include "base/result.hpp"

namespace tarn::cli {

Result<void> machine_reap_caches(const std::vector<std::string>& positionals, const FlagMap& flags);

}  // namespace tarn::cli
