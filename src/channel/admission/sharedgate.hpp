// The gate of a message the send path routes through a channel (a caller typing into a shared
// session, or a message whose record names its channel): the channel's guardian judges it, the
// inbound call is recorded in the channel's files, and the message is then delivered by the send
// path, refused with a text for the sender, or held for review while the owner's own sessions in
// the folder are told. The gate never feeds the agent itself. Runs inside the send task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "session/chanhook/slot.hpp"
#include "session/manager.hpp"

namespace tarn::channel {

boost::asio::awaitable<session::ChannelGateVerdict> chan_deliver_to_session(session::ManagerHandle m,
                                                                           session::ChannelGateInput in);

}  // namespace tarn::channel
