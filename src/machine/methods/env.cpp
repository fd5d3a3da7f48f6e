#include "machine/methods/env.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/credentials/accounts.hpp"
#include "foundation/config.hpp"
#include "foundation/env/store.hpp"
#include "foundation/secrets.hpp"
#include "machine/dispatch.hpp"
#include "session/agent/env.hpp"
#include "session/agent/llmroute.hpp"
#include "session/codex/auth.hpp"
#include "session/livetable.hpp"
#include "session/manager.hpp"
#include "session/pi/start.hpp"
#include "sessionrpc/lifecycle.hpp"

namespace tarn::machine {

namespace {

struct CatalogRow {
    std::string_view name;
    std::string_view group;
    std::string_view description;
};

constexpr std::array<CatalogRow, 18> kEnvCatalog = {{
    {"ANTHROPIC_API_KEY", "Anthropic", "Anthropic API key (sk-ant-…)"},
    {"ANTHROPIC_AUTH_TOKEN", "Anthropic", "Bearer token for an Anthropic-compatible gateway"},
    {"ANTHROPIC_BASE_URL", "Anthropic", "Anthropic-compatible endpoint (must not end in /v1)"},
    {"ANTHROPIC_MODEL", "Anthropic", "Override the model Claude Code requests"},
    {"CLAUDE_CODE_MAX_CONTEXT_TOKENS", "Anthropic",
     "Context window to assume, in tokens (gateway/third-party model ids only)"},
    {"CLAUDE_CODE_OAUTH_TOKEN", "Anthropic", "Long-lived token from `claude setup-token`"},
    {"OPENAI_API_KEY", "OpenAI", "OpenAI API key (sk-…), used by Codex"},
    {"OPENAI_BASE_URL", "OpenAI", "OpenAI-compatible endpoint (Responses API; Codex dropped chat-completions)"},
    {"OPENAI_MODEL", "OpenAI",
     "Model id Codex requests — set this when the endpoint serves only some models. Wins over a selected "
     "account’s model. Codex does not read this variable itself; the daemon passes it as `-c model=…` at spawn."},
    {"GEMINI_API_KEY", "Google", "Google Gemini API key"},
    {"GOOGLE_API_KEY", "Google", "Google API key (Gemini fallback name)"},
    {"DEEPSEEK_API_KEY", "Other providers", "DeepSeek API key"},
    {"OPENROUTER_API_KEY", "Other providers", "OpenRouter API key"},
    {"GROQ_API_KEY", "Other providers", "Groq API key"},
    {"XAI_API_KEY", "Other providers", "xAI (Grok) API key"},
    {"MISTRAL_API_KEY", "Other providers", "Mistral API key"},
    {"TOGETHER_API_KEY", "Other providers", "Together AI API key"},
    {"Z_AI_API_KEY", "Other providers", "Z.AI key (Anthropic-compatible gateway)"},
}};

const CatalogRow* catalog_row(std::string_view name) {
    for (const auto& r : kEnvCatalog)
        if (r.name == name) return &r;
    return nullptr;
}

bool env_name_valid(std::string_view name) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (name.empty() || !letter(name[0])) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// The scope an edit changes: the machine's for no (or an empty) session id, else the session's,
// created empty when it has none yet.
EnvScope& env_scope_for(EnvStore& store, const std::string& session_id) {
    if (session_id.empty()) return store.machine;
    return store.sessions[session_id];
}

std::optional<std::string> inherited_text(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

enum class EnvEdit { set, remove, restore };

asio::awaitable<MachineReply> env_edit(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx,
                                       EnvEdit edit) {
    if (auto denial = admin_body_refusal(call, ctx)) co_return plain_failure(std::move(*denial));
    const std::string name = call_text_arg(call, 0);
    const std::string value = edit == EnvEdit::set ? call_text_arg(call, 1) : std::string();
    const std::string session_id = call_text_arg(call, edit == EnvEdit::set ? 2 : 1);
    if (edit == EnvEdit::set) {
        if (name.empty()) co_return plain_failure("Variable name is required");
        if (!env_name_valid(name))
            co_return plain_failure(fmt::format("'{}' is not a valid environment variable name (letters, digits and _ "
                                          "only, not starting with a digit)",
                                          name));
    }
    const std::filesystem::path dir = call_state_dir(ctx);
    const EnvStoreChange change = [&](EnvStore& store) -> Result<void> {
        EnvScope& scope = env_scope_for(store, session_id);
        switch (edit) {
            case EnvEdit::set:
                scope.removed.erase(name);
                scope.vars[name] = value;
                break;
            case EnvEdit::remove:
                scope.vars.erase(name);
                if (inherited_text(name))
                    scope.removed.insert(name);
                else
                    scope.removed.erase(name);
                break;
            case EnvEdit::restore: scope.removed.erase(name); break;
        }
        return {};
    };
    auto stored = co_await run_blocking([&] { return envstore_change(dir, change); });
    if (!stored) co_return plain_failure(stored.error().message);
    std::optional<std::string> refreshed;
    if (!session_id.empty()) refreshed = session_id;
    co_await refresh_session_routes(ctx, std::move(refreshed));
    Json out = Json::object();
    out["success"] = true;
    out["revision"] = stored->revision;
    co_return out;
}

constexpr std::string_view kGuardianToken = "guardian-token";

}  // namespace

std::filesystem::path call_state_dir(const MachineCallContext& ctx) {
    if (ctx.sessions) return ctx.sessions->state_dir;
    return home_dir();
}

std::optional<std::string> admin_body_refusal(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    if (!ctx.state) return std::nullopt;
    const ConnectionView v = connection_view(ctx);
    return machine_access_check(v.sharing ? &*v.sharing : nullptr, call.user, call.ws, v.workspace, call.roles,
                                AccessLevel::admin, {});
}

std::string call_text_arg(const mesh::MeshIncomingCall& call, size_t i) {
    if (!call.args.is_array() || call.args.size() <= i || !call.args[i].is_string()) return {};
    return call.args[i].get<std::string>();
}

asio::awaitable<void> refresh_session_routes(const MachineCallContext& ctx, std::optional<std::string> session_id) {
    if (!ctx.sessions) co_return;
    session::ManagerHandle m = ctx.sessions;
    std::vector<std::string> ids;
    if (session_id) {
        if (m->tables.feeders.has(*session_id)) ids.push_back(*session_id);
    } else {
        ids = m->tables.feeders.ids();
    }
    for (const std::string& sid : ids) {
        auto flavor = m->live ? session::session_meta_value(*m->live, sid, "agent") : std::nullopt;
        const std::string kind = flavor && flavor->is_string() ? flavor->get<std::string>() : "claude";
        if (kind == "pi") {
            co_await session::pi_llm_route_refresh(m, sid);
            continue;
        }
        std::optional<std::string> endpoint =
            kind == "codex" ? session::codex_route_base_url(*m, sid)
                            : session::anthropic_base_url_resolve(session::claude_proxy_env(m->state_dir),
                                                                  envstore_effective(m->state_dir, sid));
        co_await session::llm_route_update(m, sid, std::move(endpoint), "env.llmRoute");
    }
}

asio::awaitable<MachineReply> list_env_vars_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    if (auto denial = admin_body_refusal(call, ctx)) co_return plain_failure(std::move(*denial));
    const std::string session_id = call_text_arg(call, 0);
    const std::filesystem::path dir = call_state_dir(ctx);
    const EnvStore store = envstore_load(dir);
    const std::map<std::string, std::string> env = daemon_env_snapshot();
    std::vector<std::pair<std::string, const EnvScope*>> scopes{{"machine", &store.machine}};
    if (!session_id.empty())
        if (auto it = store.sessions.find(session_id); it != store.sessions.end())
            scopes.emplace_back("session", &it->second);
    std::set<std::string> names;
    for (const auto& r : kEnvCatalog) names.emplace(r.name);
    for (const auto& [_, scope] : scopes) {
        for (const auto& [k, v] : scope->vars) names.insert(k);
        names.insert(scope->removed.begin(), scope->removed.end());
    }
    Json vars = Json::array();
    for (const std::string& name : names) {
        std::string source = "unset", scope_name;
        std::optional<std::string> value;
        if (auto it = env.find(name); it != env.end()) {
            source = "inherited";
            value = it->second;
        }
        for (const auto& [sname, scope] : scopes) {
            if (auto it = scope->vars.find(name); it != scope->vars.end()) {
                source = "store";
                scope_name = sname;
                value = it->second;
            } else if (scope->removed.contains(name)) {
                source = "removed";
                scope_name = sname;
                value.reset();
            }
        }
        const CatalogRow* row = catalog_row(name);
        const bool secret = session::secret_like_name(name);
        Json e = Json::object();
        e["name"] = name;
        e["group"] = row ? std::string(row->group) : "Custom";
        e["description"] = row ? std::string(row->description) : "";
        e["known"] = row != nullptr;
        e["secret"] = secret;
        e["source"] = source;
        e["scope"] = scope_name;
        e["preview"] = !value ? "" : secret ? secret_preview(*value).value_or("") : *value;
        e["value"] = secret ? Json(nullptr) : Json(value.value_or(""));
        e["isSet"] = source == "store" || source == "inherited";
        vars.push_back(std::move(e));
    }
    Json stale = Json::array();
    if (ctx.sessions)
        for (const auto& [id, rev] : sessionrpc::env_stale_sessions(*ctx.sessions)) {
            Json s = Json::object();
            s["sessionId"] = id;
            s["envRevision"] = rev;
            stale.push_back(std::move(s));
        }
    Json out = Json::object();
    out["revision"] = store.revision;
    out["vars"] = std::move(vars);
    out["staleSessions"] = std::move(stale);
    co_return out;
}

asio::awaitable<MachineReply> set_env_var_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    co_return co_await env_edit(call, ctx, EnvEdit::set);
}

asio::awaitable<MachineReply> delete_env_var_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    co_return co_await env_edit(call, ctx, EnvEdit::remove);
}

asio::awaitable<MachineReply> restore_env_var_method(const mesh::MeshIncomingCall& call,
                                                     const MachineCallContext& ctx) {
    co_return co_await env_edit(call, ctx, EnvEdit::restore);
}

asio::awaitable<MachineReply> put_secret_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    if (auto denial = admin_body_refusal(call, ctx)) co_return plain_failure(std::move(*denial));
    const std::string raw = call_text_arg(call, 0);
    const std::string name(trim(raw));
    const std::string value = call_text_arg(call, 1);
    if (name == kGuardianToken)
        co_return plain_failure(fmt::format("'{}' is the platform guardian's own credential and is not settable from here — "
                                      "a provider's token belongs in a secret named for that provider",
                                      name));
    if (trim(value).empty()) co_return plain_failure(fmt::format("secret '{}' was given no value", name));
    const std::filesystem::path dir = call_state_dir(ctx);
    auto written = co_await run_blocking([&] { return secret_write(dir, name, value); });
    if (!written) co_return plain_failure(written.error().message);
    Json out = Json::object();
    out["success"] = true;
    out["name"] = name;
    co_return out;
}

asio::awaitable<MachineReply> delete_secret_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    if (auto denial = admin_body_refusal(call, ctx)) co_return plain_failure(std::move(*denial));
    const std::string raw = call_text_arg(call, 0);
    const std::string name(trim(raw));
    if (name == kGuardianToken)
        co_return plain_failure(
            fmt::format("'{}' is the platform guardian's own credential and is not removable from here", name));
    const std::filesystem::path dir = call_state_dir(ctx);
    auto removed = co_await run_blocking([&] { return secret_remove(dir, name); });
    if (!removed) co_return plain_failure(removed.error().message);
    Json out = Json::object();
    out["success"] = true;
    out["name"] = name;
    out["removed"] = *removed;
    co_return out;
}

asio::awaitable<MachineReply> apply_env_to_sessions_method(const mesh::MeshIncomingCall& call,
                                                           const MachineCallContext& ctx) {
    if (auto denial = admin_body_refusal(call, ctx)) co_return plain_failure(std::move(*denial));
    std::vector<std::string> ids;
    if (call.args.is_array() && !call.args.empty() && call.args[0].is_array())
        for (const Json& e : call.args[0])
            if (e.is_string()) ids.push_back(e.get<std::string>());
    Json restarted = Json::array(), skipped = Json::array();
    if (ctx.sessions) {
        session::ManagerHandle m = ctx.sessions;
        if (ids.empty())
            for (const auto& [id, _] : sessionrpc::env_stale_sessions(*m)) ids.push_back(id);
        std::vector<std::string> done;
        for (const std::string& id : ids) {
            Json r = co_await sessionrpc::restart_session(m, id);
            if (r.value("success", false) == true) {
                (void)m->tables.env_revisions.remove(id);
                (void)m->tables.prompt_revisions.remove(id);
                (void)m->tables.prompt_notices.remove(id);
                restarted.push_back(id);
                done.push_back(id);
            } else {
                skipped.push_back(id);
            }
        }
        for (const std::string& id : done) {
            std::optional<std::string> one = id;
            co_await refresh_session_routes(ctx, std::move(one));
        }
    } else {
        for (const std::string& id : ids) skipped.push_back(id);
    }
    Json out = Json::object();
    out["success"] = true;
    out["restarted"] = std::move(restarted);
    out["skipped"] = std::move(skipped);
    out["revision"] = envstore_load(call_state_dir(ctx)).revision;
    co_return out;
}

}  // namespace tarn::machine
