/*
 * Gathers the settings and side jobs an agent start needs: session variables, skill syncing and
 * the offer of a web-search server. Environment switches are read afresh on each call, while the
 * skill hooks sit in one process-wide slot behind a mutex. agent_skill_hooks_set has to fill that
 * slot before a sync or a root listing can yield anything. For search, search_tool_server_entry
 * decides on the offer and mcp_search_config turns it into JSON.
 */
#include "session/agent/startops.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/text.hpp"
#include "session/agent/llmroute.hpp"

namespace tarn::session {

namespace {

// Copies the value, because a later change to the environment may invalidate getenv's pointer. A
// variable set to nothing gives an empty text, not nullopt.
std::optional<std::string> startops_env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> agent_session_env(const std::string& session_id,
                                                                   const std::string& directory,
                                                                   const std::string& workspace,
                                                                   const std::optional<std::string>& parent) {
    std::vector<std::pair<std::string, std::string>> out{
        {"TARNKIT_SESSION_ID", session_id}, {"TARNKIT_SESSION_DIR", directory}, {"TARNKIT_WORKSPACE", workspace}};
    // A blank parent adds no variable at all, so "  " leaves three entries and " p1 " adds a
    // fourth with "p1".
    if (parent && !trim(*parent).empty()) out.emplace_back("TARNKIT_PARENT_SESSION_ID", std::string(trim(*parent)));
    return out;
}

bool skill_sync_disabled() {
    auto v = startops_env("TARN_SKILL_SYNC");
    if (!v) return false;
    // Trimmed and lowercased first, so " Off " turns the sync off.
    const std::string s = to_lower_ascii(trim(*v));
    return s == "0" || s == "false" || s == "off" || s == "no";
}

namespace {

std::mutex& skill_hooks_lock() {
    static std::mutex m;
    return m;
}

// Hands out a reference to the shared slot, so the caller must hold skill_hooks_lock for as long
// as it uses it.
AgentSkillHooks& skill_hooks() {
    static AgentSkillHooks hooks;
    return hooks;
}

// Copying lets the hooks run with the lock released, so a slow sync does not block other users of
// the slot.
AgentSkillHooks skill_hooks_copy() {
    std::lock_guard lock(skill_hooks_lock());
    return skill_hooks();
}

}  // namespace

void agent_skill_hooks_set(AgentSkillHooks hooks) {
    std::lock_guard lock(skill_hooks_lock());
    skill_hooks() = std::move(hooks);
}

bool agent_skills_sync_at_spawn() {
    if (skill_sync_disabled()) return false;
    const AgentSkillHooks hooks = skill_hooks_copy();
    if (!hooks.sync) return false;
    static std::atomic<bool> done{false};
    // Claimed only after the checks above, so a call made before the slot is filled does not use
    // up the one sync. Of two racing starts, one gets false and syncs; the other returns at once
    // without waiting. The flag stays set after an error, so a failed sync is not retried.
    if (done.exchange(true)) return false;
    auto summary = hooks.sync();
    if (!summary) log_line(fmt::format("[tarnkit:skills] sync skipped: {}", summary.error().message));
    else if (*summary) log_line("[tarnkit:skills] " + **summary);
    return true;
}

std::vector<std::string> agent_skill_roots() {
    const AgentSkillHooks hooks = skill_hooks_copy();
    return hooks.installed_roots ? hooks.installed_roots() : std::vector<std::string>{};
}

bool search_disabled() {
    auto v = startops_env("TARN_SEARCH_DISABLE");
    // Compared as written, unlike TARN_SKILL_SYNC: "TRUE" or " 1" does not disable search.
    return v && (*v == "1" || *v == "true" || *v == "yes");
}

std::optional<SearchToolEntry> search_tool_server_entry(const std::optional<std::string>& model_endpoint,
                                                        const std::optional<std::string>& credential,
                                                        const std::string& program, bool excluded) {
    // The agent starts this same program; without its full path there is nothing to start.
    if (search_disabled() || excluded || !model_endpoint || program.empty() || program == "tarn") return std::nullopt;
    if (json_str(llm_route_describe(*model_endpoint), "kind") != "proxy") return std::nullopt;
    if (!credential || trim(*credential).empty()) return std::nullopt;
    // The credential only gates the offer; it is not placed in the entry, whose env stays empty.
    return SearchToolEntry{program, {"__mcp_search"}, {}};
}

Json mcp_search_config(const SearchToolEntry& server, const std::vector<std::pair<std::string, Json>>& extra) {
    Json entry = Json::object();
    entry["command"] = server.command;
    entry["args"] = server.args;
    // Written last, so an extra named "command" or "args" replaces the server's own. server.env is
    // not copied; variables have to come in through `extra`.
    for (const auto& [name, value] : extra) entry[name] = value;
    Json servers = Json::object();
    servers["vexil_search"] = std::move(entry);
    Json config = Json::object();
    config["mcpServers"] = std::move(servers);
    return config;
}

std::string search_tool_offer_text(std::string_view session_id, std::string_view flavor,
                                   const std::optional<std::pair<std::string, bool>>& native) {
    std::string note;
    if (!native)
        note = "— this runtime has no native web search of its own";
    else if (native->second)
        note = fmt::format("and TURNING OFF this runtime's own `{}`", native->first);
    else
        note = fmt::format("as an ADDITION — this runtime's own `{}` is untouched", native->first);
    return fmt::format("[tarnkit:{}:{}] this session's model is reached through a gateway: offering the client-side "
                       "`web_search` {}",
                       flavor, session_id, note);
}

void search_tool_offer_log(std::string_view session_id, std::string_view flavor,
                           const std::optional<std::pair<std::string, bool>>& native) {
    log_line(search_tool_offer_text(session_id, flavor, native));
}

}  // namespace tarn::session
