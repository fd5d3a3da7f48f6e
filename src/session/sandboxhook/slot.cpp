#include "session/sandboxhook/slot.hpp"

#include <fmt/format.h>

#include "base/slot.hpp"

namespace tarn::session {

namespace {
Slot<std::shared_ptr<SandboxRuntime>> g_runtime;
}  // namespace

std::string sandbox_launch_missing(const std::string& session_id) {
    return fmt::format(
        "session {}: sandbox unavailable: this process has no container runtime wired in. The session was NOT "
        "started: a session configured to run sandboxed is never started unsandboxed.",
        session_id);
}

std::optional<std::string> SandboxRuntime::memory_cap(const std::optional<Json>&) { return std::nullopt; }

// A runtime without the launch (a test's) refuses every sandboxed start: a session configured to
// run sandboxed is never started unsandboxed.
asio::awaitable<Result<void>> SandboxRuntime::image_ready(std::string session_id, std::optional<Json>, bool) {
    co_return fail(sandbox_launch_missing(session_id));
}

asio::awaitable<Result<std::shared_ptr<SandboxLaunch>>> SandboxRuntime::launch(std::string session_id, std::string,
                                                                               std::filesystem::path,
                                                                               std::optional<Json>, bool) {
    co_return fail(sandbox_launch_missing(session_id));
}

void sandbox_runtime_set(std::shared_ptr<SandboxRuntime> runtime) { g_runtime.set(std::move(runtime)); }

std::shared_ptr<SandboxRuntime> sandbox_runtime() { return g_runtime.get(); }

asio::awaitable<bool> sandbox_container_remove_if_sandboxed(std::string session_id,
                                                            std::optional<Json> sandbox_value) {
    auto rt = sandbox_runtime();
    if (!rt || !rt->names_sandbox(sandbox_value)) co_return false;
    co_return co_await rt->remove_container(std::move(session_id));
}

}  // namespace tarn::session
