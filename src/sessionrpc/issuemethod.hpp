// The session method `issue`: one issue operation in the project the session runs in, and the
// session-side follow-ups it calls for: the loop wake-up of the session an issue was handed to,
// and the delivery of the comment turn the operation asks to send to the issue's worker.
// Thread-safe: each call is one task; the store work runs on the blocking pool.
#pragma once

#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "session/manager.hpp"

namespace tarn::sessionrpc {

namespace asio = boost::asio;

// The request: params.`params` when present, else params; its `cwd` set to the session's directory.
Json issue_request_build(const Json& params, const std::string& directory);

// Runs only for a session with a directory on this machine; a session without one answers
// {"error": "session <id> has no project directory on this machine"} and runs nothing.
asio::awaitable<Result<Json>> session_issue(session::ManagerHandle m, std::string session_id, Json params);

}  // namespace tarn::sessionrpc
