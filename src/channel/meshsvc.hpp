// The `tarnkit-channels` mesh service: how other machines and browsers of the workspace list the
// channels this machine hosts, find the one holding a channel, relay an HTTP request to a
// channel's site (`channelHttp`) and send a text message (`ask`). It admits nobody on its own:
// every caller-facing method goes through the same lookup, identity check and request handler as
// the channel's site, and a mesh caller is answered with one of four words it can act on — HELD,
// RATE, DENIED, OFFLINE. Each call is its own task; nothing is kept between calls. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "channel/serve.hpp"
#include "session/manager.hpp"

namespace tarn::channel {

// What a call runs with; no services or no manager is a daemon without a session plane.
struct ChannelServiceContext {
    std::shared_ptr<const ChannelServices> services;
    session::ManagerHandle manager;
    std::string machine_id;
    std::string file_tunnel_url;  // the published file tunnel's public URL; empty when none
};

// A method's answer: a result, or a mesh-level failure with its text (retired and unknown methods).
struct ChannelServiceAnswer {
    bool ok = true;
    Json result;
    std::string error;
};

// The keyword arguments when they are an object; else the first positional argument when it is an
// object; else {}.
Json chan_service_args(const Json& args, const std::optional<Json>& kwargs);

// {"error": {"code", "message"}}.
Json chan_service_error(std::string_view code, std::string_view message);

// The tunnel label of a published file-tunnel URL (its host's first label, when it begins `tl-` and
// has at least four characters); empty otherwise.
std::string chan_file_tunnel_base(std::string_view url);

boost::asio::awaitable<ChannelServiceAnswer> chan_service_call(std::string method, Json args,
                                                               ChannelServiceContext ctx);

}  // namespace tarn::channel
