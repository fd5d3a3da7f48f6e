// The answer a caller gives to a question the session's agent is waiting on: by its id, approved
// with answers or a response, or skipped. The answer is written to the agent and the session's
// questions published again, whether or not the agent took it, so no question stays open for an
// agent that can no longer read its answer.
// Thread-safe: each call is one task; the question is taken out of the table in one step, so an
// id is answered at most once.
#pragma once

#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "session/manager.hpp"

namespace tarn::session {

// kwargs: `id` (text, required), `approved` (only the boolean true approves), `answers` (object)
// and `response` (text), both used only when approved. Answers {"answered": true, "carriedAnswer":
// …}; {"answered": false, "detail": …} when the agent is gone; {"answered": false} when nothing
// waits under that id. The one error: "permission requires {id}".
asio::awaitable<Result<Json>> session_permission(ManagerHandle m, std::string session_id, Json kwargs);

}  // namespace tarn::session
