// The table of every per-session method that reaches this machine through `sessionRPC`: the
// method name picks one row, compared byte for byte, and the row's handler answers. Retired names
// and names the table does not know get fixed errors; a known method that is not served is refused
// by name, so a caller can tell it from a typo. The dispatcher adds nothing to a handler's answer and checks no role: each handler
// applies its own rule to the caller it is handed.
// Thread-safe: keeps nothing between calls; each call is one task.
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "session/caller.hpp"
#include "session/manager.hpp"

namespace tarn::sessionrpc {

namespace asio = boost::asio;

// The answer of one session method: its reply, or the error whose message the caller sees.
asio::awaitable<Result<Json>> session_rpc_dispatch(session::ManagerHandle m, std::string session_id,
                                                   std::string method, Json params, session::CallerIdentity caller);

// Whether the method works on the mailbox folder named after the id, which exists whether or not
// a session holds the id: a letter to a session not restored yet is queued, not refused. Every
// other method answers only for a session living here.
bool session_rpc_mailbox_method(std::string_view method);

// The error texts of a retired method and of an unknown one.
std::string retired_method_text(std::string_view method);
std::string unknown_method_text(std::string_view method);

}  // namespace tarn::sessionrpc
