// What an agent is told before the conversation: `applySystemPrompt` sets the session's own
// prompt layer (and, when asked, the account layer), `setClaudeChrome` switches the Claude agent's
// browser tool, each then restarting the agent so the change takes effect; `getSystemPrompt`
// reports the effective prompt, its layers and whether the running agent was started under an
// older workspace prompt. A session that is not live gets {success: false, message}.
// Thread-safe: keeps nothing between calls.
#pragma once

#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "session/manager.hpp"

namespace tarn::sessionrpc {

namespace asio = boost::asio;

asio::awaitable<Result<Json>> session_system_prompt_apply(session::ManagerHandle m, std::string session_id,
                                                          Json params);
asio::awaitable<Result<Json>> session_system_prompt_get(session::ManagerHandle m, std::string session_id);
asio::awaitable<Result<Json>> session_claude_chrome_set(session::ManagerHandle m, std::string session_id,
                                                        Json params);

// The stored form of a prompt argument: the text trimmed, null when not a text or blank.
Json prompt_layer_value(const Json& arg);

}  // namespace tarn::sessionrpc
