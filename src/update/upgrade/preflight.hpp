// The staged build's proof that it serves, before the running daemon is stopped: the candidate is
// started as a throwaway daemon (`__daemon_serve`, no agents, TARN_IN_PREFLIGHT) on a copy of the
// state directory and asked over that copy's control socket which build it is.
//
// The copy lives in the shared /tmp under a predictable name, so it is made with mkdir 0700 (an
// entry of that name that is not our own directory is refused, never followed or reused), and it
// leaves out the machine's identity, its secrets and the running daemon's runtime files at every
// depth: a second daemon holding them would compete with this one, and anyone who pre-created the
// name could read them. Symbolic links are neither copied nor followed.
//
// One preflight runs at a time per caller; the home name's counter keeps two of one process apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::update {

struct PreflightVerdict {
    enum class Kind { Served, Refused, CouldNotRun };
    Kind kind = Kind::CouldNotRun;
    std::string text;  // the reported commit (Served) or the reason
};

// "preflight: the staged build served, reporting …", "preflight: REFUSED — …; the running daemon was
// not stopped", "preflight: could not be run (…); proceeding on the artifact checks and the armed
// rollback".
std::string preflight_outcome_line(const PreflightVerdict& verdict);

// Whether an entry of this name stays out of the preflight copy, at any depth.
bool preflight_skips(std::string_view name);

// Copies `from` into the existing directory `to` by the rules above; the number of entries
// copied (a directory counts one plus its contents) or the first error (what was copied stays).
// The home is copied while its daemon runs and writes it: an entry gone between the listing and its
// copy (a record replaced by a rename, a folder removed) is no longer part of it and is passed over,
// and each file is read from the one open of it, so its copy is one version of it, whole.
Result<uint64_t> preflight_home_files(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `dir` as a fresh private directory: a leftover directory of our own is removed first; a
// link, a file or a directory of another user is refused and left alone.
Result<void> preflight_home_make(const std::filesystem::path& dir);

struct PreflightTimings {
    std::chrono::milliseconds deadline{45'000};
    std::chrono::milliseconds interval{500};
};

// The next preflight home under `base`: "tarn-preflight-<pid>-<n>", n counting from 0 per process.
std::filesystem::path preflight_home_next(const std::filesystem::path& base);

// Runs the preflight of `staged`, which must report `target_commit`, on a copy of `state_dir`
// made under `base` (/tmp outside tests). The candidate and the copy are gone when it returns.
boost::asio::awaitable<PreflightVerdict> preflight_run(std::filesystem::path staged, std::string target_commit,
                                                       std::filesystem::path state_dir,
                                                       std::filesystem::path base = "/tmp",
                                                       PreflightTimings timings = {});

}  // namespace tarn::update
