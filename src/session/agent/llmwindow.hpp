// The model context window an agent assumes: before each start the gateway's model list is asked
// for the model's input-token limit and the environment adjusted ("[1m]" tag or
// CLAUDE_CODE_MAX_CONTEXT_TOKENS), then the one-million-token beta is dropped for models that do
// not ask for that window. Nothing here fails a start; problems are logged. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "session/agent/env.hpp"

namespace tarn::session {

// The model text up to its first "[", trimmed, starts with "claude-".
bool is_claude_model_id(std::string_view model);
// The trimmed model ends with "]" and holds "[".
bool model_has_window_tag(std::string_view model);

// Asks the gateway (at most `deadline_secs`) and changes the environment.
asio::awaitable<void> context_window_probe(std::string session_id, AgentEnv& env, uint64_t deadline_secs = 5);
void one_million_beta_filter(const std::string& session_id, AgentEnv& env);

}  // namespace tarn::session
