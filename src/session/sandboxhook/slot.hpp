// The slot through which the session runtime reaches the container runtime, whose calls live on a
// higher floor (hosting): running `docker`, removing a session's sandbox container, and telling
// whether a session's `sandbox` value names a sandbox. The daemon installs the hosting
// implementation at start; until then (a test, a command that never starts agents) nothing is run
// and nothing is removed: a caller that finds the slot empty does nothing.
// Thread-safe: the slot's lock is held only to copy the pointer; the runtime's calls each run their
// own child process.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::session {

namespace asio = boost::asio;

// One finished `docker` run: both texts decoded leniently as UTF-8 and trimmed; `success` is a zero
// exit status.
struct DockerOutput {
    std::string out;
    std::string err;
    bool success = false;
};

class SandboxRuntime {
public:
    virtual ~SandboxRuntime() = default;
    // Runs `docker` with the arguments under the deadline. A run that could not finish is an error:
    // os_code ENOENT when the program is missing, ETIMEDOUT when the deadline passed (its message
    // "`docker …` did not answer within Ns (daemon wedged?)"); the child is killed either way.
    virtual asio::awaitable<Result<DockerOutput>> docker(std::vector<std::string> args,
                                                         std::chrono::seconds limit) = 0;
    // `docker rm -f tarnkit-sbx-<id>`: true only when a container was removed. A run error is logged
    // by the runtime and answered false.
    virtual asio::awaitable<bool> remove_container(std::string session_id) = 0;
    // Whether a session's `sandbox` metadata, with the machine's default image filled in, names a
    // sandbox; a value that cannot be read counts as none.
    virtual bool names_sandbox(const std::optional<Json>& value) = 0;
};

void sandbox_runtime_set(std::shared_ptr<SandboxRuntime> runtime);
// The installed runtime, or null.
std::shared_ptr<SandboxRuntime> sandbox_runtime();

// Removes the session's sandbox container when its `sandbox` metadata names a sandbox and a runtime
// is installed; true only when a container was removed.
asio::awaitable<bool> sandbox_container_remove_if_sandboxed(std::string session_id,
                                                            std::optional<Json> sandbox_value);

}  // namespace tarn::session
