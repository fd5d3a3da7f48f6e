#include "session/sandboxhook/slot.hpp"

#include "base/slot.hpp"

namespace tarn::session {

namespace {
Slot<std::shared_ptr<SandboxRuntime>> g_runtime;
}  // namespace

void sandbox_runtime_set(std::shared_ptr<SandboxRuntime> runtime) { g_runtime.set(std::move(runtime)); }

std::shared_ptr<SandboxRuntime> sandbox_runtime() { return g_runtime.get(); }

asio::awaitable<bool> sandbox_container_remove_if_sandboxed(std::string session_id,
                                                            std::optional<Json> sandbox_value) {
    auto rt = sandbox_runtime();
    if (!rt || !rt->names_sandbox(sandbox_value)) co_return false;
    co_return co_await rt->remove_container(std::move(session_id));
}

}  // namespace tarn::session
