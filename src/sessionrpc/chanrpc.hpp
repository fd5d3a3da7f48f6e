// The owner's channel methods of a session: list, create, change, switch on and off, remove, read
// the calls and the thread, compile the guardian contract, decide embed requests, invite callers and
// mint share links, all on the channel store of the session's folder. Every reply is a JSON object,
// `{"ok": true, …}` or `{"error": <text>}`; a method's own refusal is a normal reply, not an error.
// Records change only under the channel's lock (`chan_update`); the guardian compile and the
// share-link request are awaited with no lock held. No reply carries a guardian credential, an
// embed request's join code, or an invite code other than the one `chanInvite` just minted.
// Thread-safe: each call works on its own copies.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "session/manager.hpp"

namespace tarn::sessionrpc {

// Runs the channel method `method` (one of chanShare, chanList, chanCreate, chanUpdate,
// chanSetEnabled, chanRemove, chanCalls, chanThread, chanCompile, chanEmbedRequests,
// chanEmbedDecide, chanInvite) for the session.
boost::asio::awaitable<Json> chanrpc_call(session::ManagerHandle m, std::string session_id, std::string method,
                                          Json params);

}  // namespace tarn::sessionrpc
