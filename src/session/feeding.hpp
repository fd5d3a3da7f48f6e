// Handing a stored message to the session's agent: an agent is made sure of, the per-message model
// applied, the fed text built (sender envelope, the one-time workspace prompt note), open questions
// skipped, the round noted, and the user frame written, with one retry on a fresh agent. Every
// failure here comes after the message is stored: a notice in the session and a "not fed" outcome.
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "session/livetable.hpp"
#include "session/manager.hpp"
#include "session/message.hpp"

namespace tarn::session {

struct FeedOutcome {
    bool fed = false;
    bool mid_turn = false;  // fed: the agent was already in a turn
    bool final = false;     // not fed: sending again will not help
    std::string reason;     // not fed
};

struct StoredFeed {
    SessionRow row;
    Json params;
    Json record;
    MessageSender sender;
    std::optional<std::string> local_id;
    std::string entry_id;
    uint64_t seq = 0;
};

asio::awaitable<FeedOutcome> feed_stored_message(ManagerHandle m, std::string session_id, StoredFeed message);

// Notes the fed text in the session's round (a new round when the agent is not mid-turn) and
// answers whether the agent was mid-turn.
asio::awaitable<bool> steer_note_message(ManagerHandle m, std::string session_id, std::string text,
                                         std::string source);

}  // namespace tarn::session
