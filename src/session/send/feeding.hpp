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
#include "session/agent/prompt.hpp"
#include "session/manager.hpp"
#include "session/send/message.hpp"

namespace tarn::session {

struct FeedOutcome {
    bool fed = false;
    bool mid_turn = false;  // fed: the agent was already in a turn
    bool final = false;     // not fed: sending again will not help
    std::string reason;     // not fed
};

struct StoredFeed {
    std::string directory;  // the session's folder, as its row gave it
    Json params;
    Json record;
    MessageSender sender;
    std::optional<std::string> local_id;
    std::string entry_id;
    uint64_t seq = 0;
    // The workspace prompt revision, when its read was started beside the store; else it is read
    // when the text is built.
    std::optional<RevisionRead> revision;
};

asio::awaitable<FeedOutcome> feed_stored_message(ManagerHandle m, std::string session_id, StoredFeed message);

// The round told as one text, and who drove it ("human" when any message came from a person, else
// the last message's source, else empty).
struct RoundText {
    std::string text;
    std::string source;
};
struct SteerNote {
    bool mid_turn = false;  // the agent was mid-turn when the text was noted
    RoundText round;        // the round with the text in it
};
// Notes the text in the session's round (a new round when the agent is not mid-turn).
SteerNote steer_note_round(SessionManager& m, const std::string& session_id, std::string text, std::string source);
// Starts the intent job for a round a person drove, unless a current statement exists.
void steer_intent_start(ManagerHandle m, const std::string& session_id, const RoundText& round);
// Both: notes the text, starts the intent job, and answers whether the agent was mid-turn.
asio::awaitable<bool> steer_note_message(ManagerHandle m, std::string session_id, std::string text,
                                         std::string source);

// Adds a message to a round: its source joins `sources` when non-empty and not the last one there;
// a blank text adds nothing more; past 64 messages the oldest is dropped and counted.
void round_push(UserRound& round, std::string text, std::string source);
RoundText user_round_text(const UserRound& round);

// The Pi "set_model" members for a model: {"modelId", "provider"} when "provider/name" has both
// sides, else {"modelId": model}.
Json pi_model_args(const std::string& model);

// Appended (after a blank line) to the first message a session gets after the workspace prompt
// changed under its running agent.
inline constexpr std::string_view kWorkspacePromptNote =
    "[workspace] The workspace system prompt has changed since this session started. Your standing instructions "
    "are out of date — run `tarn workspace prompt` to read the current one, and follow it. Restart the session to "
    "have it applied as the system prompt again.";

}  // namespace tarn::session
