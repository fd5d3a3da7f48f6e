// The release of channel replies: an agent's answer to a call passes here before any caller sees
// it. On a channel whose guardian is armed the answer is judged at the `post` phase (the contract
// compiled first when its policy is stale) and is then released into the outbox, held for a second
// party's review, or refused; on an unarmed channel it is released unjudged. Three roads lead here:
// the reply command, a reply drop at a turn's end and the `channelReply` session method.
// Suspends only for the compile and the guardian; the file work runs on the blocking pool, where
// the ledgers' locks (outbox.hpp) are taken. Thread-safe: each release works on its own copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "channel/calls/outbox.hpp"
#include "channel/record.hpp"

namespace tarn::channel {

inline constexpr size_t kReleasedTextChars = 16384;

struct ReleaseRequest {
    std::vector<ReleaseAttachment> attachments;
    std::string proposer;
    ChannelRecord channel;
    std::filesystem::path folder;
    std::string call_id;
    std::string to;
    std::string text;
    uint64_t now = 0;
};

struct ReleaseReleased {
    uint64_t seq = 0;
    std::vector<Json> attachments;
    bool truncated = false;
};
struct ReleaseHeld {
    std::string review_id;
    std::string message;
};
struct ReleaseRefused {
    std::string message;
};
struct ReleaseFailed {
    std::string message;
};
using ReleaseOutcome = std::variant<ReleaseReleased, ReleaseHeld, ReleaseRefused, ReleaseFailed>;

// The text as released: its first 16384 characters, then the note naming the attached files.
struct ReleasedText {
    std::string text;
    bool truncated = false;
};
ReleasedText chanrelease_released_text(std::string_view text, const std::vector<ReleaseAttachment>& attachments);

// What the agent is told of a decision: "allowed", "held for the channel owner to review…",
// "refused by this channel's contract…", or that the guardian could not be reached.
std::string chanrelease_verdict_text(const Json& decision);

boost::asio::awaitable<ReleaseOutcome> chanrelease_release(ReleaseRequest request);

}  // namespace tarn::channel
