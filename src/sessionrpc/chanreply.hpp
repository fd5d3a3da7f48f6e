// `channelReply`: a session's answer to a channel caller, handed to the release of channel replies
// (judged by the channel's guardian when armed, then released, held or refused). Answers an object
// with `ok` first; a held or refused answer is a normal reply, not a failure. One release at a time
// in the daemon through this method (`channel_release_lock`); the ledgers' own locks order it with
// the other roads. Thread-safe.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "session/manager.hpp"

namespace tarn::sessionrpc {

boost::asio::awaitable<Json> channel_reply_rpc(session::ManagerHandle m, std::string session_id, Json params);

}  // namespace tarn::sessionrpc
