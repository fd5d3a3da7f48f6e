// The owning session's side of the chat threads, as control commands: `chat_reply` writes as the
// thread's owner participant, `chat_recv` reads what the other side wrote, `chat_close` forgets the
// thread. Thread-safe: the store serialises its appends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "daemon/control/commands.hpp"

namespace tarn::daemon {

// {thread, message} -> {ok, seq, thread}; refuses a thread with no owner record here.
boost::asio::awaitable<CommandOutcome> cmd_chat_reply(DaemonContextPtr ctx, Json request);
// {thread, since?} -> {ok, entries, cursor}, the owner's own lines passed over.
boost::asio::awaitable<CommandOutcome> cmd_chat_recv(DaemonContextPtr ctx, Json request);
// {thread} -> {ok, closed}; no check, also for a thread that does not exist.
boost::asio::awaitable<CommandOutcome> cmd_chat_close(DaemonContextPtr ctx, Json request);

}  // namespace tarn::daemon
