// What every route of a channel's byte lane answers with, and the daemon services those routes
// reach: the live-session table, the daemon's served workspaces and its inbox delivery. The
// daemon fills the services once at start; the routes only read them. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::session {
class LiveSessions;
}

namespace tarn::channel {

// A channel route's answer, turned into the HTTP response by the front.
struct ChannelReply {
    std::string content_type;
    std::string body;
    uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers, in order
};

// A JSON error reply: compact {"error": code, "message": message}.
ChannelReply chan_json_error(unsigned status, std::string_view code, std::string_view message);
// 404 `channel_not_found` "no such channel, or it is closed".
ChannelReply chan_not_found_reply();
// The reply with a JSON body (compact) and the JSON content type.
ChannelReply chan_json_reply(unsigned status, const Json& body);

// Hands a letter to a session's inbox; the daemon installs it.
using InboxDeliver = std::function<boost::asio::awaitable<Result<Json>>(std::string session, Json letter)>;

struct ChannelServices {
    std::shared_ptr<session::LiveSessions> live;
    std::function<std::vector<std::string>()> served_workspaces;
    InboxDeliver deliver;
};

}  // namespace tarn::channel
