// The channel request handler: one request addressed to a channel, whichever way it arrived (the
// mesh service's relay, or the view routes of the local API's channel front). It finds the channel
// in a live session's folder, holds the body limit, sends the attachment byte routes to the file
// tunnel, identifies the caller and lets the JSON routes answer; an accepted message then goes down
// the inbound road: the guardian's verdict, the answering session (the pinned one, or the caller's
// contained session), the letter into its inbox, the turn, the call's records and the upload grants
// for the files it declared. The letter is stored before the call is recorded as delivered, so a
// crash between the two never leaves a `delivered` row for a letter that is not there.
// Asynchronous; requests run concurrently and share only the files they write. Thread-safe.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "channel/record.hpp"
#include "channel/calls/routes.hpp"
#include "channel/serve.hpp"
#include "session/manager.hpp"

namespace tarn::channel {

// Who is asking and through what: this machine's id, its published file tunnel (empty when none),
// the caller's credential and, when the request names one, the owner the channel must belong to.
struct ChannelCallContext {
    std::string machine_id;
    std::string file_tunnel_base;
    std::optional<std::string> credential;
    std::optional<OwnerRef> owner;
};

struct HandlerOutcome {
    enum class Kind { not_found, reply, forward } kind = Kind::not_found;
    ChannelReply reply;   // reply
    std::string tunnel;   // forward: the file-tunnel base
    std::string path;     // forward: `/c/<segment>/<path>`
};

// `manager` is the session plane messages are carried by; none answers every send as a session
// that could not be started. Never fails as a call.
boost::asio::awaitable<HandlerOutcome> chanserve_handle(ChannelRequest req, const ChannelServices& services,
                                                        session::ManagerHandle manager, std::string segment,
                                                        ChannelCallContext ctx);

}  // namespace tarn::channel
