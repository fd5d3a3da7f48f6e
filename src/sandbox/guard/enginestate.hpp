// What the container engine in use keeps on this host, asked when a session starts (the guard at
// parse time cannot reach the engine): the store and run root `docker info` and, where the
// `podman` program is there, `podman info` report, podman's API socket, and the store, run root and
// network configuration folders the engine's own process was started with (read from the command
// line of the process serving the engine's socket). Each becomes a place the mount guard protects,
// named in its refusal. The engine's two `info` answers change only with the engine, so they are
// asked once and kept until its identity changes: the process serving each of its sockets (pid,
// start time, command line) and the socket file, the docker context the command line talks to, the
// podman program, the engine's `version` answer, and, where no process serves it, the change times
// of its configuration files; what the serving processes were started with is read at every call
// (no engine call). The two `info`s are asked side by side, and a start that finds them already on
// their way (asked beside its image check, or by a start beside it) waits for that answer rather
// than asking again. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "sandbox/guard/settings.hpp"

namespace tarn::hosting {

namespace asio = boost::asio;

struct EngineState {
    std::vector<SandboxProtectedPath> paths;
    // Why no store is known: the engine did not answer or did not say where it keeps it. A requested
    // mount is refused then, never judged against a guess.
    std::optional<std::string> unknown_store;
};

// The places a `docker info --format {{json .}}` answer names (its `DockerRootDir`).
std::vector<SandboxProtectedPath> engine_docker_info_paths(const Json& info);
// The places a `podman info --format json` answer names: the store's graph root, run root and
// volume path, and the API socket.
std::vector<SandboxProtectedPath> engine_podman_info_paths(const Json& info);
// The folders an engine's command line names with --root, --runroot, --network-config-dir,
// --volumepath, --data-root or --exec-root (either `--flag value` or `--flag=value`); `cmdline` is
// the NUL-separated text of /proc/<pid>/cmdline.
std::vector<SandboxProtectedPath> engine_cmdline_paths(std::string_view cmdline);

asio::awaitable<EngineState> sandbox_engine_state();
// Sends the engine's questions ahead, answered into what `sandbox_engine_state` keeps, without
// waiting for them: a start with mounts to judge asks them beside its image check, so that they are
// in (or on their way) when the judgement needs them.
void sandbox_engine_state_warm();

// The first of `sandbox`'s mounts the guard refuses against the engine's places too, or the refusal
// of every requested mount when the engine's store is not known.
std::optional<SandboxError> sandbox_engine_guard(const SandboxSpec& sandbox, const EngineState& engine);

}  // namespace tarn::hosting
