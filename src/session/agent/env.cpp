#include "session/agent/env.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/credentials/accounts.hpp"
#include "foundation/credentials/backendoauth.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/login.hpp"

namespace tarn::session {

namespace {

struct KnownVar {
    std::string_view name;
    bool secret;
};
constexpr KnownVar kKnownVars[] = {
    {"ANTHROPIC_API_KEY", true},      {"ANTHROPIC_AUTH_TOKEN", true},
    {"ANTHROPIC_BASE_URL", false},    {"ANTHROPIC_MODEL", false},
    {"CLAUDE_CODE_MAX_CONTEXT_TOKENS", false}, {"CLAUDE_CODE_OAUTH_TOKEN", true},
    {"OPENAI_API_KEY", true},         {"OPENAI_BASE_URL", false},
    {"OPENAI_MODEL", false},          {"GEMINI_API_KEY", true},
    {"GOOGLE_API_KEY", true},         {"DEEPSEEK_API_KEY", true},
    {"OPENROUTER_API_KEY", true},     {"GROQ_API_KEY", true},
    {"XAI_API_KEY", true},            {"MISTRAL_API_KEY", true},
    {"TOGETHER_API_KEY", true},       {"Z_AI_API_KEY", true},
};

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

void insert_pairs(AgentEnv& env, const std::vector<EnvPair>& pairs) {
    for (const auto& [k, v] : pairs) env.insert_or_assign(k, v);
}

}  // namespace

std::optional<std::string> session_account_id(const SessionManager& m, const std::string& session_id) {
    if (!m.live) return std::nullopt;
    auto account = session_meta_value(*m.live, session_id, "accountId");
    if (!account || !account->is_string() || account->get_ref<const std::string&>().empty()) return std::nullopt;
    return account->get<std::string>();
}

std::optional<std::string> agent_env_value(const AgentEnv& env, const std::string& name) {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
}

bool secret_like_name(std::string_view name) {
    for (const auto& k : kKnownVars)
        if (k.name == name) return k.secret;
    auto up = upper_ascii(name);
    for (std::string_view w : {"KEY", "TOKEN", "SECRET", "PASSWORD", "CREDENTIAL"})
        if (up.find(w) != std::string::npos) return true;
    return false;
}

std::vector<EnvPair> claude_proxy_env_from(const EnvFileMap& map) {
    std::vector<EnvPair> out;
    auto mode = claude_auth_mode(map);
    if (mode == "vexil") {
        std::optional<std::string> url;
        if (auto raw = map.find("TARNKIT_VEXIL_PROXY_URL"); raw != map.end()) {
            auto n = proxy_url_normalize(raw->second);
            if (n) url = *n;
        }
        auto it = map.find("VEXIL_TOKEN");
        if (url && it != map.end()) {
            out.emplace_back("ANTHROPIC_BASE_URL", *url);
            out.emplace_back("ANTHROPIC_API_KEY", it->second);
        }
    } else if (mode == "custom") {
        for (const char* name : {"ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY"})
            if (auto v = env_map_get(map, name)) out.emplace_back(name, *v);
    }
    return out;
}

std::vector<EnvPair> claude_proxy_env(const std::filesystem::path& state_dir) {
    return claude_proxy_env_from(env_file_read(state_dir / ".env"));
}

std::optional<std::string> env_resolve_last(const std::string& name, const std::vector<EnvPair>& first,
                                            const std::vector<EnvPair>& last) {
    std::optional<std::string> out;
    if (const char* v = std::getenv(name.c_str()); v && *v) out = v;
    auto take = [&out](const std::optional<std::string>& v) {
        out = v && !v->empty() ? v : std::nullopt;
    };
    for (const auto& [k, v] : first)
        if (k == name) {
            take(v);
            break;
        }
    for (auto it = last.rbegin(); it != last.rend(); ++it)
        if (it->first == name) {
            take(it->second);
            break;
        }
    return out;
}

std::optional<std::string> anthropic_base_url_resolve(const std::vector<EnvPair>& first,
                                                      const std::vector<EnvPair>& last) {
    return env_resolve_last("ANTHROPIC_BASE_URL", first, last);
}

AgentEnv claude_agent_env(const SessionManager& m, const std::string& session_id) {
    AgentEnv env;
    for (const char* name : {"ANTHROPIC_BETAS", "CLAUDE_CODE_ENABLE_TODO_TOOLS", "ENABLE_PROMPT_CACHING_1H",
                             "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_AUTOUPDATER"})
        env.insert_or_assign(name, std::string(name == std::string_view("ANTHROPIC_BETAS") ? "context-1m-2025-08-07"
                                                                                             : "1"));
    insert_pairs(env, claude_proxy_env(m.state_dir));
    if (auto account = session_account_id(m, session_id)) {
        auto found = backend_account_by_id(m.state_dir, *account);
        Result<AccountEnv> resolved = found ? account_agent_env(*found, daemon_env_snapshot(), m.state_dir)
                                            : Result<AccountEnv>(failf("account {} not found", *account));
        if (found && found->vendor != "anthropic") {
            // Another vendor's account: the machine default stands, and nothing is said.
        } else if (resolved) {
            for (const auto& [k, v] : resolved->claude_env) env.insert_or_assign(k, v);
            log_line(fmt::format("[tarnkit:agent:{}] Claude auth (account): {}", session_id, resolved->description));
        } else {
            log_line(fmt::format("[tarnkit:agent:{}] account {} resolve failed ({}) — using machine default",
                                 session_id, *account, resolved.error().message));
        }
    }
    insert_pairs(env, envstore_effective(m.state_dir, session_id));
    return env;
}

asio::awaitable<void> claude_account_refresh(ManagerHandle m, std::string session_id) {
    auto account = session_account_id(*m, session_id);
    if (!account) co_return;
    // A failed refresh is not reported here: the start uses the account as it is.
    (void)co_await account_refresh_if_due(m->state_dir, *account, 300'000);
}

std::optional<Json> settings_env_overlay(const AgentEnv& env) {
    Json obj = Json::object();
    for (const auto& [k, v] : env) {
        if (!v) continue;
        if (!k.starts_with("ANTHROPIC_") && !k.starts_with("CLAUDE_CODE_")) continue;
        if (secret_like_name(k)) continue;
        obj[k] = *v;
    }
    if (obj.empty()) return std::nullopt;
    Json out = Json::object();
    out["env"] = std::move(obj);
    return out;
}

std::vector<std::string> settings_conflicts(std::string_view settings_text, const AgentEnv& env) {
    std::vector<std::string> out;
    auto j = json_parse(settings_text);
    if (!j) return out;
    const Json* file_env = json_obj(*j, "env");
    if (!file_env) return out;
    for (const auto& [name, value] : file_env->items()) {
        if (!value.is_string()) continue;
        auto mine = agent_env_value(env, name);
        if (!mine || *mine == value.get_ref<const std::string&>()) continue;
        bool secret = secret_like_name(name);
        out.push_back(fmt::format("~/.claude/settings.json sets {} = {} but this session uses {} — the daemon wins "
                                  "here (--settings); the FILE still wins for a `claude` you run yourself",
                                  name, secret ? "<secret>" : value.get<std::string>(),
                                  secret ? "<secret>" : *mine));
    }
    return out;
}

std::optional<std::filesystem::path> claude_config_dir() {
    if (const char* d = std::getenv("CLAUDE_CONFIG_DIR"); d && !trim(d).empty()) return std::filesystem::path(d);
    auto home = user_home_dir();
    if (!home) return std::nullopt;
    return *home / ".claude";
}

void settings_conflicts_log(const std::string& session_id, const AgentEnv& env) {
    auto dir = claude_config_dir();
    if (!dir) return;
    auto text = credential_file_read(*dir / "settings.json");
    if (!text) return;
    for (const auto& line : settings_conflicts(*text, env))
        fmt::print(stderr, "[tarnkit:agent:{}] {}\n", session_id, line);
}

}  // namespace tarn::session
