// Containers a previous daemon started for its sessions' sandboxes and never removed: after a
// start they are listed by name and removed. The container runtime is `docker` from PATH.
// Thread-safe: every call runs its own child process.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::session {

namespace asio = boost::asio;

// The sandbox container of a session: "tarnkit-sbx-<id>".
std::string sandbox_container_name(const std::string& session_id);

struct DockerOutput {
    int status = -1;  // the exit code; -1 when it did not exit normally
    std::string out;
    std::string err;
};
// Runs `docker` with the arguments (an argument vector, never a shell line).
asio::awaitable<Result<DockerOutput>> docker_output(std::vector<std::string> args);

// `docker rm -f <name>`; a failure is logged and answered false.
asio::awaitable<bool> sandbox_remove_container(std::string name);

// Why the listing cannot be trusted: the run error, else its trimmed standard error, else a word
// that it failed silently; none for a listing that succeeded.
std::optional<std::string> docker_listing_failure(const Result<DockerOutput>& r);

// Removes the sandbox containers of the given sessions that are still there, and says so; a
// listing that cannot be made is logged as orphans not swept.
asio::awaitable<void> sandbox_orphan_sweep(std::vector<std::string> session_ids);

}  // namespace tarn::session
