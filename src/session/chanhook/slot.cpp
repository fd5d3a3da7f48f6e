#include "session/chanhook/slot.hpp"

#include "base/slot.hpp"

namespace tarn::session {

namespace {
Slot<ChannelHooks> g_hooks;
}  // namespace

void channel_hooks_set(ChannelHooks hooks) { g_hooks.set(std::move(hooks)); }

ChannelHooks channel_hooks_get() { return g_hooks.get(); }

std::vector<std::string> tool_use_names(const Json& content) {
    std::vector<std::string> names;
    if (!content.is_array()) return names;
    for (const Json& block : content)
        if (json_str(block, "type") == "tool_use")
            if (auto name = json_str(block, "name")) names.push_back(std::move(*name));
    return names;
}

}  // namespace tarn::session
