#include "sessionrpc/sysprompt.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "session/agent/prompt.hpp"
#include "session/statewriter.hpp"
#include "session/send/path.hpp"
#include "session/tables.hpp"
#include "sessionrpc/lifecycle.hpp"

namespace tarn::sessionrpc {

namespace {

Json not_found(const std::string& session_id) {
    return Json{{"success", false}, {"message", fmt::format("session {} not found", session_id)}};
}

asio::awaitable<bool> live_after_restore(session::ManagerHandle m, const std::string& session_id) {
    co_return (co_await session::session_registry_get_after_restore(m, session_id)).has_value();
}

// Writes the patch, then restarts the agent whatever changed; success is the restart's.
asio::awaitable<Result<Json>> patch_and_restart(session::ManagerHandle m, std::string session_id, Json patch) {
    if (auto r = co_await session::session_state_patch(m, session_id, std::move(patch)); !r) co_return fail(r.error());
    Json restarted = co_await restart_session(m, session_id);
    auto success = json_bool(restarted, "success");
    Json reply = Json::object();
    reply["success"] = success.value_or(false);
    co_return reply;
}

}  // namespace

Json prompt_layer_value(const Json& arg) {
    if (!arg.is_string()) return nullptr;
    std::string text(trim(arg.get<std::string>()));
    return text.empty() ? Json() : Json(std::move(text));
}

asio::awaitable<Result<Json>> session_system_prompt_apply(session::ManagerHandle m, std::string session_id,
                                                          Json params) {
    if (!co_await live_after_restore(m, session_id)) co_return not_found(session_id);
    const Json args = params.is_object() ? params : Json::object();
    Json patch = Json::object();
    patch["customSystemPrompt"] = prompt_layer_value(args.contains("prompt") ? args["prompt"] : Json());
    if (args.contains("accountPrompt")) patch["accountSystemPrompt"] = prompt_layer_value(args["accountPrompt"]);
    co_return co_await patch_and_restart(m, std::move(session_id), std::move(patch));
}

asio::awaitable<Result<Json>> session_claude_chrome_set(session::ManagerHandle m, std::string session_id,
                                                        Json params) {
    if (!co_await live_after_restore(m, session_id)) co_return not_found(session_id);
    const bool enabled = json_bool(params, "enabled").value_or(false);
    Json patch = Json::object();
    patch["claudeChrome"] = enabled;
    co_return co_await patch_and_restart(m, std::move(session_id), std::move(patch));
}

asio::awaitable<Result<Json>> session_system_prompt_get(session::ManagerHandle m, std::string session_id) {
    if (!co_await live_after_restore(m, session_id)) co_return not_found(session_id);
    auto [prompt, revision] = co_await session::session_system_prompt(m, session_id);
    auto [workspace, unused] = co_await session::workspace_settings_read(m);
    (void)unused;
    const std::optional<uint64_t> spawned = m->tables.prompt_revisions.get(session_id);

    // A live session counts whether or not its agent runs now: what is compared is the revision
    // its last agent was started under.
    const uint64_t current = (co_await session::workspace_settings_read(m)).second;
    const bool live = session::session_registry_get(*m->live, session_id).has_value();
    const bool stale = current > 0 && live && spawned.value_or(0) < current;

    Json layers = Json::object();
    layers["builtin"] = session::base_system_prompt(session_id);
    layers["workspace"] = json_or_null(workspace);
    layers["account"] = json_or_null(session::session_metadata_str(*m, session_id, "accountSystemPrompt"));
    layers["session"] = json_or_null(session::session_metadata_str(*m, session_id, "customSystemPrompt"));
    Json reply = Json::object();
    reply["success"] = true;
    reply["sessionId"] = session_id;
    reply["prompt"] = std::move(prompt);
    reply["layers"] = std::move(layers);
    reply["workspaceRevision"] = revision;
    reply["spawnedUnderRevision"] = spawned ? Json(*spawned) : Json();
    reply["stale"] = stale;
    co_return reply;
}

}  // namespace tarn::sessionrpc
