/*
 * Works out the base URL, API key and model a Codex agent starts with. The entry point is
 * codex_auth_resolve: it merges the `.env` file, the process environment and the session's store
 * list into one map, picks one value per name group, lets a pinned account replace the result, and
 * lays the store's model on top last. The order of these steps is what decides precedence.
 * Problems end in a log line and a fallback, not in an error for the caller.
 */
#include "session/codex/auth.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/credentials/accounts.hpp"
#include "foundation/credentials/claudeauth.hpp"
#include "platform/files.hpp"
#include "session/agent/env.hpp"
#include "session/livetable.hpp"

namespace tarn::session {

namespace {

std::string codex_names_joined(const std::array<std::string_view, 3>& names) {
    return fmt::format("{} / {} / {}", names[0], names[1], names[2]);
}

// Filter for codex_env_apply: the session's list may carry unrelated variables, and these must not
// enter the provider map.
bool codex_name_known(std::string_view name) {
    for (auto group : {&kCodexBaseNames, &kCodexKeyNames, &kCodexModelNames})
        for (std::string_view n : *group)
            if (n == name) return true;
    return false;
}

// A session pinned to an "openai" account runs on that account's provider and environment; any
// other outcome keeps the machine's settings and says why.
void codex_account_apply(const std::filesystem::path& state_dir, const std::string& sid, const std::string& id,
                         CodexProviderSettings& s) {
    // Each early return comes before the first write to `s`, so an account that cannot be used
    // leaves the machine's settings whole, not half replaced.
    auto account = backend_account_by_id(state_dir, id);
    if (!account) {
        log_line(fmt::format("[tarnkit:codex:{}] account {} not found — using machine default", sid, id));
        return;
    }
    if (account->vendor != "openai") {
        log_line(fmt::format("[tarnkit:codex:{}] account {} is a {} account, not usable for Codex — using machine "
                             "default",
                             sid, id, account->vendor));
        return;
    }
    auto env = account_agent_env(*account, daemon_env_snapshot(), state_dir);
    if (!env) {
        log_line(fmt::format("[tarnkit:codex:{}] account {} resolve failed ({}) — using machine default", sid, id,
                             env.error().message));
        return;
    }
    // A home directory that cannot be created is only logged; the account is still applied below.
    if (env->codex_home)
        if (auto made = plat::create_missing_dirs(*env->codex_home); !made)
            log_line(fmt::format("[tarnkit:codex:{}] could not create {} ({})", sid, *env->codex_home,
                                 made.error().message));
    // The provider is replaced as a whole: a field the account lacks becomes empty and does not
    // keep the machine's value. Otherwise an account's key could be paired with the machine's base
    // URL.
    const AccountCodexProvider p = env->codex_provider.value_or(AccountCodexProvider{});
    s.provider = CodexProvider{p.base_url, p.api_key, p.model};
    s.extra_env = std::move(env->codex_env);
    s.from_account = true;
    log_line(fmt::format("[tarnkit:codex:{}] Codex auth (account): {}", sid, env->description));
}

}  // namespace

std::vector<std::string_view> codex_env_names() {
    std::vector<std::string_view> out;
    for (auto group : {&kCodexBaseNames, &kCodexKeyNames, &kCodexModelNames}) out.insert(out.end(), group->begin(), group->end());
    return out;
}

// Entries are applied in list order, so the last one wins for a repeated name. Erasing differs
// from storing an empty string, because codex_env_first stops at an empty entry but passes over a
// missing one. With OPENAI_MODEL=b in the map, an empty TARNKIT_CODEX_MODEL in the list therefore
// still yields b.
void codex_env_apply(CodexEnvMap& map, const std::vector<EnvPair>& list) {
    for (const auto& [name, value] : list) {
        if (!codex_name_known(name)) continue;
        if (value && !value->empty())
            map.insert_or_assign(name, *value);
        else
            map.erase(name);
    }
}

std::optional<std::string> codex_env_first(const CodexEnvMap& map, const std::array<std::string_view, 3>& names) {
    for (std::string_view n : names) {
        auto it = map.find(std::string(n));
        if (it == map.end()) continue;
        // An empty entry blocks the names after it: with LLM_API_BASE empty, OPENAI_BASE_URL is
        // not looked at.
        if (it->second.empty()) return std::nullopt;
        return it->second;
    }
    return std::nullopt;
}

CodexProvider codex_provider_pick(const CodexEnvMap& map) {
    return {codex_env_first(map, kCodexBaseNames), codex_env_first(map, kCodexKeyNames),
            codex_env_first(map, kCodexModelNames)};
}

CodexEnvMap codex_env_resolve(const std::filesystem::path& state_dir, const std::vector<EnvPair>& list) {
    CodexEnvMap map = env_file_read(state_dir / ".env");
    for (std::string_view n : codex_env_names()) {
        const char* v = std::getenv(std::string(n).c_str());
        // An empty process variable counts as unset and leaves the `.env` value alone, whereas an
        // empty entry in `list`, applied next, removes it.
        if (v && *v) map.insert_or_assign(std::string(n), v);
    }
    codex_env_apply(map, list);
    return map;
}

CodexProviderSettings codex_auth_resolve(const SessionManager& m, const std::string& sid) {
    CodexProviderSettings s;
    s.session_env = envstore_effective(m.state_dir, sid);
    s.provider = codex_provider_pick(codex_env_resolve(m.state_dir, s.session_env));
    const auto& p = s.provider;
    if (p.api_key && !p.base_url)
        log_line(fmt::format("[tarnkit:codex:{}] a custom Codex API key is set but no base URL — set one of {} "
                             "(ignoring the key, using native ~/.codex)",
                             sid, codex_names_joined(kCodexBaseNames)));
    else if (p.base_url && !p.api_key)
        log_line(fmt::format("[tarnkit:codex:{}] a custom Codex base URL is set but no key — set one of {} "
                             "(ignoring the base, using native ~/.codex)",
                             sid, codex_names_joined(kCodexKeyNames)));
    if (auto id = session_account_id(m, sid)) codex_account_apply(m.state_dir, sid, *id, s);
    // The env store's model is the one machine setting that also applies to a pinned account.
    CodexEnvMap store_only;
    // A fresh map keeps `.env` and process values out, so they cannot override an account's model.
    // It also lets a store entry beat name order: with TARNKIT_CODEX_MODEL=a in the process and
    // OPENAI_MODEL=b in the store, the merged pick is a, but the final model is b.
    codex_env_apply(store_only, s.session_env);
    if (auto model = codex_env_first(store_only, kCodexModelNames)) s.provider.model = model;
    return s;
}

std::optional<std::string> codex_route_base_url(const SessionManager& m, const std::string& session_id) {
    return codex_auth_resolve(m, session_id).provider.base_url;
}

std::string codex_key_mask(std::string_view key) {
    // Counted in characters, so a cut never splits one.
    std::vector<size_t> starts;
    // UTF-8 continuation bytes have the form 10xxxxxx; any other byte begins a character, so
    // `starts` holds the byte offset of each character.
    for (size_t i = 0; i < key.size(); ++i)
        if ((static_cast<unsigned char>(key[i]) & 0xC0) != 0x80) starts.push_back(i);
    // With 12 characters or fewer, the first 8 and last 4 would show the whole key. At 13, one
    // character stays hidden. The check also keeps the indexes 8 and size - 4 in range.
    if (starts.size() <= 12) return "***";
    return fmt::format("{}…{}", key.substr(0, starts[8]), key.substr(starts[starts.size() - 4]));
}

}  // namespace tarn::session
