// Answering the agent's tool-permission requests. Every tool is allowed at once with its input
// unchanged, so no turn waits on an answer. Questions to the user (`AskUserQuestion`) cannot be
// asked in this build: they are allowed unanswered, which the agent reads as skipped, and the
// session's viewers are told so.
// Thread-safe: nothing here holds a lock across a wait.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "session/manager.hpp"

namespace tarn::session {

// The control response that lets a tool run with `updated_input`, as one compact JSON line
// (without its line end).
std::string claude_control_allow(std::string_view request_id, const Json& updated_input);

// Hands `line` to the session's agent through its feeder; true when the agent's stdin writer took
// it. A missing feeder or a failed write is logged.
asio::awaitable<bool> ask_deliver(ManagerHandle m, std::string session_id, std::string line);

// Answers one can_use_tool control request that carries a `request_id`.
asio::awaitable<void> control_request_answer(ManagerHandle m, std::string session_id, Json request_line);

// Closes the session's open questions when its turn is over; the number closed. No question is
// ever left open in this build, so it closes none.
asio::awaitable<size_t> question_expired_notice(ManagerHandle m, std::string session_id, std::string reason);

}  // namespace tarn::session
