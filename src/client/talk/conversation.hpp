// The verbs that read a session's conversation from the client side: `tarn session query` (a
// one-off question in a fresh session), `messages` (the chat log read straight from the log
// service, in clear when this machine holds the session's key) and `summarize`. No state;
// thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "client/sessionlist.hpp"

namespace tarn::client {

boost::asio::awaitable<Result<void>> session_query(const SessionWords& w);
boost::asio::awaitable<Result<void>> session_messages(const SessionWords& w);
boost::asio::awaitable<Result<void>> session_summarize(const SessionWords& w);

}  // namespace tarn::client
