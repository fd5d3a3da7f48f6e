// The guardian's verdict on one inbound message before it reaches the session that answers a
// guarded channel: pass it on, hold it for the owner's review, or refuse it with a text for the
// caller. It fails closed: a contract that cannot be compiled, or a guardian that cannot be found
// or reached, refuses the message. A channel that is not guarded passes without asking anyone.
// Asynchronous; many verdicts may run at once and share only the channel store, the reviews folder
// and the guardian service. Thread-safe.
#pragma once

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "channel/record.hpp"
#include "channel/store.hpp"

namespace tarn::channel {

struct IngressRequest {
    ChannelRecord record;
    ChannelStore store;
    std::filesystem::path root;  // the folder whose channel store holds the channel
    std::string channel_id;
    std::string call_id;
    std::string proposer;
    std::string message;
    Json action;  // what approving a hold carries out
};

struct IngressPass {
    std::optional<Json> verdict;  // none when the channel is not guarded
};
struct IngressHeld {
    std::string review_id;
    std::string caller_text;
    Json verdict;  // with `outcome` "held" and `reviewId`
};
struct IngressRefused {
    std::string caller_text;
    Json verdict;  // with `outcome` "refused"
    bool unavailable = false;
    bool uncompiled = false;  // the contract could not be compiled: no verdict on the message itself
};
using IngressVerdict = std::variant<IngressPass, IngressHeld, IngressRefused>;

// The letter that tells the owner's session a message waits for review; its text is deliberately
// not reproduced. `typed_in_shared` names a message typed into a shared session.
Json chaningress_notice_letter(std::string_view channel_id, std::string_view sender, std::string_view review_id,
                               uint64_t timestamp, bool typed_in_shared);

// Never fails: every failure is a refusal.
boost::asio::awaitable<IngressVerdict> chaningress_verdict(IngressRequest request);

}  // namespace tarn::channel
