// What every agent start (Claude, Codex, Pi) does the same way: the session variables an agent is
// given, the one sync of the shipped skills per daemon process, the list of installed skill
// directories, and the decision to offer the client-side web-search tool with its log note.
// Thread-safe: the sync's once-flag is atomic and the skills slot's lock is held only to copy it;
// the rest holds no state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::session {

// TARNKIT_SESSION_ID, TARNKIT_SESSION_DIR, TARNKIT_WORKSPACE and, when the parent is given and not
// blank, TARNKIT_PARENT_SESSION_ID (trimmed), in that order.
std::vector<std::pair<std::string, std::string>> agent_session_env(const std::string& session_id,
                                                                   const std::string& directory,
                                                                   const std::string& workspace,
                                                                   const std::optional<std::string>& parent);

// What an agent start asks of the skills area, which sits on a higher floor: the daemon fills
// the slot at start. `sync` writes the shipped skills (never forcing over a user's edit) and
// answers its one-line summary (none when nothing changed) or its error; `installed_roots` names
// the shipped skill directories present, for agents that are handed their skill roots explicitly.
struct AgentSkillHooks {
    std::function<Result<std::optional<std::string>>()> sync;
    std::function<std::vector<std::string>()> installed_roots;
};
void agent_skill_hooks_set(AgentSkillHooks hooks);

// Syncs the shipped skills at most once per process, unless TARN_SKILL_SYNC turns it off or no
// skills area filled the slot, and logs one "[tarnkit:skills]" line: the summary when anything
// changed, or the error.
// Never fails a start. Whether this call was the one that ran it.
bool agent_skills_sync_at_spawn();
// TARN_SKILL_SYNC is "0", "false", "off" or "no".
bool skill_sync_disabled();
// The installed shipped-skill directories in the family's order; empty while the slot is.
std::vector<std::string> agent_skill_roots();

// A stdio server an agent is told to start for web search.
struct SearchToolEntry {
    std::string command;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
};
// TARN_SEARCH_DISABLE is exactly "1", "true" or "yes".
bool search_disabled();
// The offer, when the tool is wanted, the model is reached through the workspace's inference
// proxy, the credential is not blank and this program's full path is known.
std::optional<SearchToolEntry> search_tool_server_entry(const std::optional<std::string>& model_endpoint,
                                                        const std::optional<std::string>& credential,
                                                        const std::string& program, bool excluded);
// The agent's server configuration: {"mcpServers": {"vexil_search": {"command", "args", extra...}}}.
Json mcp_search_config(const SearchToolEntry& server, const std::vector<std::pair<std::string, Json>>& extra = {});
// The daemon log line saying the tool is offered; `native` is the runtime's own search tool and
// whether it is turned off.
void search_tool_offer_log(std::string_view session_id, std::string_view flavor,
                           const std::optional<std::pair<std::string, bool>>& native);
// The line itself, without its line end.
std::string search_tool_offer_text(std::string_view session_id, std::string_view flavor,
                                   const std::optional<std::pair<std::string, bool>>& native);

}  // namespace tarn::session
