// The environment a Claude agent process is started with (`AgentEnv`): fixed defaults, the
// machine's proxy mode from `.env`, the session's backend account and the environment store,
// each later source replacing the earlier; plus the helpers other agent starts share (the
// secret-name test, the PATH with the command shim, the settings overlay and its conflict lines).
// Thread-safe (no shared state; files are read anew at every call).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/credentials/claudeauth.hpp"
#include "foundation/env/store.hpp"
#include "session/manager.hpp"

namespace tarn::session {

// Name to value, or to nothing (a removal mark); kept and applied in name order.
using AgentEnv = std::map<std::string, std::optional<std::string>>;

// The value of an entry; nothing for a removal mark or no entry.
std::optional<std::string> agent_env_value(const AgentEnv& env, const std::string& name);

// True for the secret rows of the known-variables table; for other names, when the upper-cased
// name holds KEY, TOKEN, SECRET, PASSWORD or CREDENTIAL.
bool secret_like_name(std::string_view name);

// The pairs of the machine's proxy mode from a `.env` map.
std::vector<EnvPair> claude_proxy_env_from(const EnvFileMap& map);
// The same, reading `<state dir>/.env`.
std::vector<EnvPair> claude_proxy_env(const std::filesystem::path& state_dir);

// A variable as a spawn resolves it: this process's value (empty counts as none), replaced by the
// first pair of `first` with the name, then by the last pair of `last` with it; a replacing pair
// that is empty or a removal mark leaves none.
std::optional<std::string> env_resolve_last(const std::string& name, const std::vector<EnvPair>& first,
                                            const std::vector<EnvPair>& last);
// env_resolve_last of ANTHROPIC_BASE_URL.
std::optional<std::string> anthropic_base_url_resolve(const std::vector<EnvPair>& first,
                                                      const std::vector<EnvPair>& last);


// The session's `accountId` when it is non-empty text: the backend account it is pinned to.
std::optional<std::string> session_account_id(const SessionManager& m, const std::string& session_id);

// The Claude environment of the session: defaults, proxy mode, backend account, store.
AgentEnv claude_agent_env(const SessionManager& m, const std::string& session_id);
// Before a Claude start: refreshes the session's "anthropic-oauth" account when its token expires
// within five minutes (one refresh of an account at a time; a failure leaves the account as it
// was, and the start goes on with it).
asio::awaitable<void> claude_account_refresh(ManagerHandle m, std::string session_id);

// {"env": {...}} of the non-secret ANTHROPIC_* and CLAUDE_CODE_* values; nothing when empty.
std::optional<Json> settings_env_overlay(const AgentEnv& env);
// The conflict lines (without the prefix) between a settings.json text and the environment.
std::vector<std::string> settings_conflicts(std::string_view settings_text, const AgentEnv& env);
// The Claude configuration directory: CLAUDE_CONFIG_DIR when set and not blank, else ~/.claude.
std::optional<std::filesystem::path> claude_config_dir();
// Logs the conflicts of the user's settings.json for the session.
void settings_conflicts_log(const std::string& session_id, const AgentEnv& env);

}  // namespace tarn::session
