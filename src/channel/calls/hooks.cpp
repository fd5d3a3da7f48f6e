/*
 * Connects session events to the channel code by filling fields of the session runtime's hook
 * slot. The mirror hook works out which streams follow a session and copies them only when there
 * are some.
 */
#include "channel/calls/hooks.hpp"

#include "channel/calls/drops.hpp"
#include "channel/calls/mirrors.hpp"
#include "channel/admission/sharedgate.hpp"
#include "session/chanhook/slot.hpp"

namespace tarn::channel {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> mirrors_of(session::ManagerHandle m, std::string sid) {
    auto bindings = session_channel_bindings(*m->live, sid);
    if (!bindings.empty()) co_await channel_mirrors_run(std::move(m), std::move(bindings));
}

}  // namespace

void channel_hooks_install() {
    // Starts from the hooks already in the slot, so fields not assigned below keep their values
    // when the whole set is written back.
    session::ChannelHooks hooks = session::channel_hooks_get();
    hooks.reply_drop = chanrelease_reply_drop;
    hooks.progress = [](session::SessionManager& m, const std::string& sid, const std::vector<std::string>& tools,
                        uint64_t now) { channel_progress_rows(*m.live, sid, tools, now); };
    hooks.mirrors = mirrors_of;
    hooks.gate = chan_deliver_to_session;
    session::channel_hooks_set(std::move(hooks));
}

}  // namespace tarn::channel
