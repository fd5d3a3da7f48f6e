// The crew's one way of asking a repository anything: runs of the external `git` program with an
// argument vector (never a shell line), standard input on /dev/null, both streams captured and
// decoded as UTF-8 (invalid bytes become U+FFFD), and the small probes built on those runs.
//
// Every run names its directory. A run that touches the network (fetch, push, ls-remote, pull,
// clone) always gets a non-interactive environment, so a remote that wants a password or a host
// key fails at once instead of waiting on a prompt nobody sees. Nothing here changes a repository
// (`merge-tree --write-tree` only adds unreferenced objects).
//
// Names that come from the command line or from session metadata (branches, bases, worktree
// names) are checked with `usable_ref_name` before they reach git, and revisions and refspecs are
// passed after `--end-of-options`, so a word like `--upload-pack=…` is never read as an option.
//
// Thread-safe: every function blocks its caller until git ends (no state is kept); callers on the
// runtime run them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tarn::crew {

using GitArgs = std::vector<std::string>;

// The environment every network run of git gets: no terminal prompt, ssh in batch mode with a
// short connect time-out.
inline constexpr std::string_view kGitSshCommand = "ssh -o BatchMode=yes -o ConnectTimeout=4";

// The words that begin a run's failure when git could not be started at all: "failed to run git: <why>".
inline constexpr std::string_view kGitStartFailed = "failed to run git: ";
// The <why> of a failure that says git could not be started; nothing for any other failure.
std::optional<std::string_view> git_start_failure(std::string_view message);

// The status arguments every cleanliness question asks with: untracked files listed one by one
// and submodules compared, whatever `status.showUntrackedFiles` or `diff.ignoreSubmodules` the
// user set, so a new file is never read as a clean tree.
inline const GitArgs kStatusArgs = {"status", "--porcelain", "--untracked-files=all", "--ignore-submodules=none"};
// The one status a command's readers share (see GitAsk): every other status view is drawn from it.
inline const GitArgs kStatusV2Args = {"status", "--porcelain=v2", "-z", "--untracked-files=all", "--ignore-submodules=none"};
// kStatusArgs followed by `more`.
GitArgs status_args(std::initializer_list<std::string_view> more = {});

// The files tarn itself writes into a child's worktree (its agent settings and its crew folder):
// never the child's work.
bool child_scaffold_path(std::string_view path);

namespace gitmerge {

// Standard output (untrimmed) on exit 0. Otherwise the trimmed standard error, or the trimmed
// standard output when standard error is blank; "failed to run git: <why>" when git cannot start.
Result<std::string> git(const std::filesystem::path& dir, const GitArgs& args);
// As `git`, but a failure carries the trimmed standard output, a line break and the trimmed
// standard error, trimmed once more (either part may be missing).
Result<std::string> git_both(const std::filesystem::path& dir, const GitArgs& args);

// `git branch --show-current`, trimmed; empty on failure or a detached HEAD.
std::string current_branch(const std::filesystem::path& dir);
// `git status` (kStatusArgs) without the lines whose path lies under ".tarnkit/" or ".dev/" (the
// program's own state and the crew's worktrees) or is a child's scaffold, trimmed; the runner's
// failure unchanged.
Result<std::string> worktree_status(const std::filesystem::path& dir);

// The main repository root of a linked worktree (walking up from an existing directory), or, for
// a path that no longer exists, the text before its first "/.dev/worktree/"; nothing otherwise.
std::optional<std::string> project_root_from_worktree(const std::filesystem::path& path);

}  // namespace gitmerge

// The trimmed standard output when git exits 0 and it is not blank; nothing otherwise.
std::optional<std::string> git_quiet(const std::filesystem::path& dir, const GitArgs& args);
// The untrimmed standard output of a run with TZ=UTC when git exits 0; nothing otherwise.
std::optional<std::string> git_utc(const std::filesystem::path& dir, const GitArgs& args);
// As `git_utc`, with `input` written to git's standard input (from the capture's own loop, while
// the output is read, so neither side can block the other); standard error is dropped.
std::optional<std::string> git_utc_input(const std::filesystem::path& dir, const GitArgs& args, std::string input);
// Standard output when git exits 0 within `limit_secs` (checked every 20 ms); at the limit git's
// process group is killed with SIGKILL and reaped, and the answer is nothing. Standard error is
// discarded; TZ=UTC and the non-interactive environment are set.
std::optional<std::string> git_timed(const std::filesystem::path& dir, const GitArgs& args, unsigned limit_secs);
// Standard output on exit 0; else git's trimmed standard error; "failed to run git: <why>" when
// git cannot start. `utc`: git runs with TZ=UTC (and only git).
Result<std::string> git_plain(const std::filesystem::path& dir, const GitArgs& args, bool utc = false);

// A run that must not hang: as `gitmerge::git`, but git's process group is killed once
// `limit_secs` have passed, failing with "did not finish within <n>s".
Result<std::string> git_bounded(const std::filesystem::path& dir, const GitArgs& args, unsigned limit_secs);

// Refuses a name that would reach git as an option, is revision syntax rather than a name (`@`,
// `@{…}`, HEAD and the other pseudo-refs) or is not a valid branch name (`git check-ref-format
// --branch`). `what` names it in the refusal ("base", "branch").
Result<void> usable_ref_name(std::string_view what, std::string_view name);
// Whether `git check-ref-format --branch <name>`, run outside a repository, accepts `name` (no
// `@{-N}` is expanded, so one is refused).
bool branch_name_valid(std::string_view name);

// `git rev-parse --verify --quiet <rev>^{commit}` exits 0 with a non-blank answer.
bool commit_resolves(const std::filesystem::path& dir, std::string_view rev);
// `git rev-parse -q --verify <name>` exits 0.
bool ref_exists(const std::filesystem::path& dir, std::string_view name);
// The path git gives for `--git-path <name>` exists.
bool git_path_exists(const std::filesystem::path& dir, std::string_view name);
// "a merge", "a cherry-pick", "a revert", "a rebase", or nothing.
std::optional<std::string> in_progress_operation(const std::filesystem::path& dir);
// `git rev-parse --short <rev>`, trimmed; "?" on failure or a blank answer.
std::string sha_short(const std::filesystem::path& dir, std::string_view rev);

enum class Ancestry { Yes, No, Unknown };
Ancestry is_ancestor(const std::filesystem::path& dir, std::string_view a, std::string_view b);

// The tree id a merge of `a` and `b` would produce, or the reason there is none.
Result<std::string> merge_tree_write_tree(const std::filesystem::path& dir, std::string_view a, std::string_view b);

// `git rev-list --count <include…> --not <exclude…> --`; 0 when git fails or answers no number.
uint32_t rev_list_count(const std::filesystem::path& dir, const std::vector<std::string>& include,
                        const std::vector<std::string>& exclude);
// (left, right) of `git rev-list --left-right --count <a>...<b> --`; nothing when unreadable.
std::optional<std::pair<uint32_t, uint32_t>> left_right_counts(const std::filesystem::path& dir, std::string_view a,
                                                               std::string_view b);

namespace guard {
// The repository's common git directory (shared by every worktree), canonical when it can be.
std::optional<std::filesystem::path> common_dir(const std::filesystem::path& repository);
}  // namespace guard

}  // namespace tarn::crew
