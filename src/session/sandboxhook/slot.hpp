// The slot through which the session runtime reaches the container runtime, whose calls live on a
// higher floor (hosting): running `docker`, removing a session's sandbox container, and telling
// whether a session's `sandbox` value names a sandbox. The daemon installs the hosting
// implementation at start; until then (a test, a command that never starts agents) nothing is run
// and nothing is removed: a caller that finds the slot empty does nothing.
// Thread-safe: the slot's lock is held only to copy the pointer; the runtime's calls each run their
// own child process.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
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

// An agent's environment: name to value, or to nothing (a removal mark); as `AgentEnv`.
using SandboxAgentEnv = std::map<std::string, std::optional<std::string>>;

// One sandboxed start of a Claude agent, step by step, as the start reaches each point. Every
// error is the whole text the start reports ("session <id>: …"); none falls back to a plain
// process. Used by one start only.
class SandboxLaunch {
public:
    virtual ~SandboxLaunch() = default;
    // The model route, after the web-search offer: for the `proxy` network the egress sidecar is
    // made sure of and `env` pointed at it, the real credential swapped for a placeholder only the
    // sidecar accepts; then `env` must carry a model credential.
    virtual asio::awaitable<Result<void>> route(SandboxAgentEnv& env) = 0;
    // Home, workspace and the run line: the argument vector (`docker` first) that replaces the
    // agent's own, which it ends with. A stale container of the same name is removed first.
    virtual asio::awaitable<Result<std::vector<std::string>>> prepare(SandboxAgentEnv env,
                                                                      std::vector<std::string> agent_argv) = 0;
    // Once the `docker` client was created: whether the container that started is the one planned.
    virtual asio::awaitable<Result<void>> attest() = 0;
    // The line to write first on the agent's input once the container attested: a container held
    // before anything of its image runs waits for it. Nothing when the container is not held.
    virtual std::optional<std::string> release_line() const { return std::nullopt; }
    // `docker rm -f` of the container, for a start that refused it.
    virtual asio::awaitable<void> discard() = 0;
    // `isolationMethod`, `isolationAttested` and `isolation`, for the session's state.
    virtual Json isolation_patch() const = 0;
    // The engine's id of the container that attested; empty before (or without) an attestation.
    // Safe from any thread.
    virtual std::string container_id() const { return {}; }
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
    // The container of an agent that exited, and only that one, by the engine's id: the session's
    // next start may already have made another of the same name, and its relay stays for it.
    virtual asio::awaitable<bool> remove_agent_container(std::string container_id) {
        if (container_id.empty()) co_return false;
        // Named first: a braced temporary inside a co_await expression is not safe with this compiler.
        std::vector<std::string> args{"rm", "-f", std::move(container_id)};
        auto r = co_await docker(std::move(args), std::chrono::seconds(30));
        co_return r && r->success && !r->out.empty();
    }
    // Removes the relays of this machine whose session container is gone or not running (none of
    // a start live in this process) and the sidecars no relay names; answers the names removed.
    virtual asio::awaitable<std::vector<std::string>> sweep_routes() { co_return std::vector<std::string>{}; }
    // Whether a session's `sandbox` metadata, with the machine's default image filled in, names a
    // sandbox; a value that cannot be read counts as none.
    virtual bool names_sandbox(const std::optional<Json>& value) = 0;
    // The memory cap of the sandbox a session's `sandbox` metadata names (its default image filled
    // in); nothing when it names none.
    virtual std::optional<std::string> memory_cap(const std::optional<Json>& value);
    // Whether the image of the sandbox `value` names is here (pulled when it is not and `may_pull`;
    // an outsider's session never pulls); the error is the whole refusal.
    virtual asio::awaitable<Result<void>> image_ready(std::string session_id, std::optional<Json> value,
                                                      bool may_pull);
    // The first steps of a sandboxed Claude start (the sandbox settings read with its default image, a `none`
    // network refused); the launch that carries it on, or the refusal. The image is not looked at
    // again: the start asked `image_ready` just before. Without `may_pull` the model route's
    // image is not pulled either.
    virtual asio::awaitable<Result<std::shared_ptr<SandboxLaunch>>> launch(std::string session_id,
                                                                           std::string directory,
                                                                           std::filesystem::path mailbox,
                                                                           std::optional<Json> value, bool may_pull);
};

// One start of a session's agent in flight, from before it waits for the session's start lock until
// its agent is registered. An archive, a delete or the daemon's stop that meets it ends it
// (`SandboxStartsEnded`); a sandboxed start looks again after each step that makes something
// (relay, sidecar, container) and, ended, removes what it made and refuses, so nothing of it runs
// once the step in flight ends. The archive ends the starts before its own removals, and a start
// that registers its agent after the archive let go of the session's agent looks again after
// registering. Thread-safe.
class SandboxStartWatch {
public:
    explicit SandboxStartWatch(std::string session_id);
    ~SandboxStartWatch();
    SandboxStartWatch(const SandboxStartWatch&) = delete;
    SandboxStartWatch& operator=(const SandboxStartWatch&) = delete;
    // What ended the start ("the session was archived", "the daemon is stopping"), or nothing
    // while it may go on.
    std::optional<std::string> ended() const;

    struct Mark;

private:
    std::string session_id_;
    std::shared_ptr<Mark> mark_;
};

// Held by an archive or delete for its whole run: every start of the session in flight is ended
// by `why`, and so is every start that begins while it is held (a send whose write failed on the
// dropped agent starts again at once).
class SandboxStartsEnded {
public:
    SandboxStartsEnded(std::string session_id, std::string why);
    ~SandboxStartsEnded();
    SandboxStartsEnded(const SandboxStartsEnded&) = delete;
    SandboxStartsEnded& operator=(const SandboxStartsEnded&) = delete;

private:
    std::string session_id_;
    std::string why_;
};

void sandbox_runtime_set(std::shared_ptr<SandboxRuntime> runtime);
// The refusal of a sandboxed start when no runtime (or one without the launch) is installed.
std::string sandbox_launch_missing(const std::string& session_id);
// The installed runtime, or null.
std::shared_ptr<SandboxRuntime> sandbox_runtime();

// Removes the session's sandbox container when its `sandbox` metadata names a sandbox and a runtime
// is installed; true only when a container was removed.
asio::awaitable<bool> sandbox_container_remove_if_sandboxed(std::string session_id,
                                                            std::optional<Json> sandbox_value);

}  // namespace tarn::session
