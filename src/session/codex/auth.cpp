#include "session/codex/auth.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/claudeauth.hpp"
#include "session/livetable.hpp"

namespace tarn::session {

namespace {

std::string codex_names_joined(const std::array<std::string_view, 3>& names) {
    return fmt::format("{} / {} / {}", names[0], names[1], names[2]);
}

bool codex_name_known(std::string_view name) {
    for (auto group : {&kCodexBaseNames, &kCodexKeyNames, &kCodexModelNames})
        for (std::string_view n : *group)
            if (n == name) return true;
    return false;
}

}  // namespace

std::vector<std::string_view> codex_env_names() {
    std::vector<std::string_view> out;
    for (auto group : {&kCodexBaseNames, &kCodexKeyNames, &kCodexModelNames}) out.insert(out.end(), group->begin(), group->end());
    return out;
}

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
    if (m.live) {
        auto account = session_meta_value(*m.live, sid, "accountId");
        if (account && account->is_string() && !account->get_ref<const std::string&>().empty())
            log_line(fmt::format("[tarnkit:codex:{}] account {} resolve failed (backend accounts are not available "
                                 "in this build) — using machine default",
                                 sid, account->get<std::string>()));
    }
    // The env store's model is the one machine setting that also applies to a pinned account.
    CodexEnvMap store_only;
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
    for (size_t i = 0; i < key.size(); ++i)
        if ((static_cast<unsigned char>(key[i]) & 0xC0) != 0x80) starts.push_back(i);
    if (starts.size() <= 12) return "***";
    return fmt::format("{}…{}", key.substr(0, starts[8]), key.substr(starts[starts.size() - 4]));
}

}  // namespace tarn::session
