// How a session's model is reached: the route description built from the endpoint an agent is
// started with, and its publication into the session's state document when it changes.
// Thread-safe: the per-session route table has its own lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "session/manager.hpp"

namespace tarn::session {

// {"kind":"direct"} for a blank endpoint; else {"kind":"proxy","endpoint",...,"provider"
// (host[:port], when not empty), "account" (for /llm/<anthropic|openai>/<account>)}.
Json llm_route_describe(std::string_view endpoint);

// Publishes the session's route (label for the state write) when it differs from the one last
// published (the table, else the state document); a change from an earlier route also clears
// the served-model list.
asio::awaitable<void> llm_route_update(ManagerHandle m, std::string session_id, std::optional<std::string> endpoint,
                                       std::string label);

}  // namespace tarn::session
