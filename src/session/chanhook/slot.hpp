// The slot through which the session runtime reaches the channels, which sit on a higher floor:
// the reply drops and the unanswered calls at a turn's end, the progress rows of the agent's tool
// calls, the copy of released streams and threads into the mesh logs, and the gate a message to a
// shared session passes before it is delivered. The channel area installs its hooks at daemon
// start; until then (and in a process without channels) each hook does nothing, and a message that
// needs the gate is refused.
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

// One message the send path routes through a channel: into a shared session, or one whose record
// names its channel.
struct ChannelGateInput {
    std::string session_id;
    std::string caller;      // the name the sender is presented under
    std::string channel_id;
    std::string folder;      // the project folder that holds the channel store
    Json content;            // the message content
    std::string hint;        // appended to the refusal for a channel that is gone
    bool missing_is_error = false;  // that refusal is an error of the send, not an answer
};

// What the gate decided: deliver the message (its inbound row is recorded), answer the sender with
// a text (and the guardian's decision object when there is one) without delivering, or fail the
// send with a text.
struct ChannelGateVerdict {
    enum class Kind { go_on, answer, error } kind = Kind::go_on;
    std::string text;
    std::optional<Json> guardian;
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
    // The gate a message routed through a channel passes before delivery. Without it installed,
    // the send path refuses such a message rather than deliver it unjudged.
    std::function<asio::awaitable<ChannelGateVerdict>(ManagerHandle, ChannelGateInput)> gate;
};

void channel_hooks_set(ChannelHooks hooks);
ChannelHooks channel_hooks_get();

// The names of the `tool_use` blocks of an assistant line's content, in order.
std::vector<std::string> tool_use_names(const Json& content);

}  // namespace tarn::session
