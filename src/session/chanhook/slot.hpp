// The slot through which the session runtime reaches the channels, which sit on a higher floor:
// the reply drops and the unanswered calls at a turn's end, the progress rows of the agent's tool
// calls, the copy of released streams and threads into the mesh logs, and the gate a message to a
// shared session passes before it is delivered. The channel area installs its hooks at daemon
// start; until then (and in a process without channels) each hook does nothing and the gate lets
// every message through.
// Thread-safe: the slot's lock is held only to copy the hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "session/manager.hpp"

namespace tarn::session {

// What the gate of a shared session decided about one message: deliver it, or hold it back with
// the text the sender is answered with.
struct ChannelGateVerdict {
    bool deliver = true;
    std::string refusal;
};

struct ChannelHooks {
    // At a turn's end: releases the agent's reply drops, then answers every call still owed.
    std::function<asio::awaitable<void>(ManagerHandle, std::string session_id)> reply_drop;
    // The agent started tool calls (their names, in order): progress rows for the channels that
    // follow the session. Blocking: run on the blocking pool.
    std::function<void(SessionManager&, const std::string& session_id, const std::vector<std::string>& tools,
                       uint64_t now_ms)>
        progress;
    // Copies what is new in the session's released streams and its channels' threads into the logs.
    std::function<asio::awaitable<void>(ManagerHandle, std::string session_id)> mirrors;
    // The gate a message to a shared session passes before delivery.
    std::function<asio::awaitable<ChannelGateVerdict>(ManagerHandle, std::string session_id, Json message)> gate;
};

void channel_hooks_set(ChannelHooks hooks);
ChannelHooks channel_hooks_get();

// The names of the `tool_use` blocks of an assistant line's content, in order.
std::vector<std::string> tool_use_names(const Json& content);

}  // namespace tarn::session
