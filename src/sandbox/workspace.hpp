// The writable area a sandboxed agent works in: `<state dir>/sandboxes/<id>/workspace`, an empty
// folder or a clone of the session's directory, never the owner's working copy itself (a sandbox
// that could write there would not confine anything). The workspace outlives the agent: a later
// start of the same session reuses a non-empty one as it was left, with the kind and source its
// `workdir.json` recorded. Also the reading of a work-directory mode, shared by the spawn command
// (which refuses a word it does not know) and the start (which takes one as "not chosen"), and
// the check that keeps a mirrored workspace off the container image's own folders.
//
// `git` runs through the process helper (see `sandbox_git`), each run awaited before the next; every
// look at the disk and every write runs on the blocking pool, so no runtime thread waits on the
// disk; nothing here holds state between calls; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/process.hpp"

namespace tarn::hosting {

namespace asio = boost::asio;

enum class WorkdirMode { simple, worktree, mirror, invalid };
// Trimmed and lower-cased: "simple"/"empty", "worktree"/"clone", "mirror"/"same-path".
WorkdirMode workdir_mode(std::string_view text);
// "simple", "worktree", "mirror": the names written to `workdir.json` and the isolation record.
std::string_view workdir_mode_name(WorkdirMode mode);
// "empty", "clone", "clone, at the session's own path": the names the log shows.
std::string_view workdir_mode_shown(WorkdirMode mode);

struct SandboxWorkspace {
    std::filesystem::path path;
    WorkdirMode kind = WorkdirMode::simple;
    std::optional<std::string> source;    // the canonical directory that was cloned
    std::optional<std::string> fallback;  // why the session got an empty workspace instead of a clone
    bool reused = false;
};

// The sandbox directory of a session, when the id can name exactly one folder below `sandboxes`.
std::optional<std::filesystem::path> sandbox_dir_of(std::string_view session_id);

// Reuses a non-empty workspace, else makes one of the kind `sandbox`'s `workdir` asks for (a
// clone when it asks for none and the directory is a git repository), cloning with depth 1 unless
// `fullHistory` is true. The error is the text after "session <id>: ". Logs the fallback and the
// line that names the workspace.
asio::awaitable<Result<SandboxWorkspace>> sandbox_workspace_prepare(std::string session_id, std::string directory,
                                                                    std::optional<Json> sandbox);

// Removes a workspace `sandbox_workspace_prepare` has just made (not a reused one) for a start
// refused before any container could see it, and its record, so that the next start makes its own
// with its own settings. The workspace goes first: a record left alone names nothing to reuse.
void sandbox_workspace_unmade(const SandboxWorkspace& ws);

// A git run for a sandbox (its clone, the clone's identity, a fetch of its work), run to its end:
// git reads no hooks (`core.hooksPath=/dev/null`), no system configuration, and as its global
// configuration only `sandbox-git.config` in the state directory, written before each run (for a
// clone, once before it and the two runs that give it its identity) with the owner's
// `safe.directory` entries (a clone of a project another account owns needs one, and `-c`
// does not reach the clone's upload-pack). A sandbox may have written a folder or file the owner's
// git would read; this git reads none of them. Other git of the daemon keeps the owner's
// configuration. The error when git could not be run or the file not written.
asio::awaitable<Result<plat::Captured>> sandbox_git(std::vector<std::string> args);

// Why a canonical session directory cannot be the container's working directory of a mirrored
// workspace: relative, "/", not normalised, or on a folder the container image owns.
std::optional<std::string> sandbox_mirror_refusal(std::string_view path);

}  // namespace tarn::hosting
