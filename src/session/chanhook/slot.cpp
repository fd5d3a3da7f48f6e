#include "session/chanhook/slot.hpp"

#include <mutex>

namespace tarn::session {

namespace {
std::mutex g_mu;
ChannelHooks g_hooks;
}  // namespace

void channel_hooks_set(ChannelHooks hooks) {
    std::lock_guard lock(g_mu);
    g_hooks = std::move(hooks);
}

ChannelHooks channel_hooks_get() {
    std::lock_guard lock(g_mu);
    return g_hooks;
}

std::vector<std::string> tool_use_names(const Json& content) {
    std::vector<std::string> names;
    if (!content.is_array()) return names;
    for (const Json& block : content)
        if (json_str(block, "type") == "tool_use")
            if (auto name = json_str(block, "name")) names.push_back(std::move(*name));
    return names;
}

}  // namespace tarn::session
