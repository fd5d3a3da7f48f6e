// The container runtime as every sandbox step reaches it: the `docker` program run with an
// argument list under a deadline (never a shell line, standard input null, the child's process
// group killed at the deadline or when the waiting task is cancelled), pointed at a rootless
// runtime's socket when the system one is absent; the short failure detail used in messages; the
// check that the runtime answers and an image is present (pulling it when allowed, and recording
// pulls and uses in the images ledger); and the removal of a session's sandbox container.
// Thread-safe: each call runs its own child process; what is kept (the runtime's answer to
// `version`, what an image check read of the image's entrypoint) is behind a lock.
//
// Tests point these calls at tests/standins/fake_docker.py (first on PATH) for faults a real
// runtime cannot show on demand, and at a private podman service (tests/standins/realdocker.py)
// for the real thing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "sandbox/guard/settings.hpp"
#include "session/sandboxhook/slot.hpp"

namespace tarn::hosting {

namespace asio = boost::asio;

using session::DockerOutput;

// The deadline of every runtime call but a pull, and a pull's.
inline constexpr uint32_t kDockerTimeoutSecs = 10;
inline constexpr uint32_t kDockerPullTimeoutSecs = 600;

// Runs `docker` with the arguments under the deadline. A run that could not finish is an error:
// "cannot run docker: not found on PATH" with os_code ENOENT when the program is missing; at the
// deadline "`docker <args>` did not answer within <n>s (daemon wedged?)" with os_code ETIMEDOUT.
asio::awaitable<Result<DockerOutput>> docker_output_within(std::vector<std::string> args, uint32_t timeout_secs);
// The same for another engine program (`podman`), named in the texts in place of `docker`.
asio::awaitable<Result<DockerOutput>> engine_output_within(std::string program, std::vector<std::string> args,
                                                          uint32_t timeout_secs);
asio::awaitable<Result<DockerOutput>> docker_output(std::vector<std::string> args);

// The `DOCKER_HOST` a child gets for a rootless runtime: nothing when DOCKER_HOST is set (not
// blank), when /var/run/docker.sock exists, or when XDG_RUNTIME_DIR is unset or blank; else
// "unix://$XDG_RUNTIME_DIR/docker.sock" when that socket exists.
std::optional<std::string> docker_host_override();

// The first line of `text` that is not blank, trimmed and cut to 300 characters; "no detail" when
// there is none.
std::string command_failure_detail(std::string_view text);

using SandboxStep = std::expected<void, SandboxError>;

// Whether the runtime answers and the sandbox's image is present, in this order: the program missing
// (runtime_not_installed, "<program> not found on PATH"), the runtime not answering (a run error or
// a failing `version`: runtime_not_responding), the image absent (image_missing: "not present
// locally" without `pull`, else the pull's failure). A present image's use and a successful pull
// are recorded in the images ledger; a ledger write failure never fails the step.
// With `engine_known`, a runtime that answered `version` once before in this process is not asked
// again; any failure of the steps after it asks again before anything is reported.
asio::awaitable<SandboxStep> sandbox_image_ensure(std::string program, SandboxSpec wanted, bool pull,
                                                  bool engine_known = false);
// The form a sandboxed session start uses: pulling allowed unless the session is an outsider's,
// the runtime's answer kept for the daemon's life.
asio::awaitable<SandboxStep> sandbox_image_present(SandboxSpec wanted, bool may_pull = true);

// The last `version` answer of the runtime in this process; nothing before one.
std::optional<std::string> docker_version_seen();
// The entrypoint (`Config.Entrypoint`, null when it has none) the image check of a start read for
// `image` less than a minute ago, taken once: a start inspects its image once. Nothing otherwise.
std::optional<Json> sandbox_image_entrypoint_seen(const std::string& image);

// `docker rm -f tarnkit-sbx-<id>`: true only when the runtime printed the name it removed (a
// container that is already gone prints nothing). A run error is logged as
// "[tarnkit:sandbox] could not remove container …" and answered false.
asio::awaitable<bool> sandbox_remove_container(std::string session_id);

// Installs these calls in the session runtime's slot (daemon start).
void sandbox_runtime_install();

}  // namespace tarn::hosting
