// Which model provider a Codex agent talks to: the Codex CLI's own login, or a custom
// OpenAI-compatible gateway (base URL, key, optional model) taken from the state directory's
// `.env`, this daemon's environment and the environment store, later sources winning, or the
// backend account the session is pinned to. Also the masked form of a key for display. Thread-safe (no shared state; files are read anew each call).
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/env/store.hpp"
#include "session/manager.hpp"

namespace tarn::session {

// The nine provider names, in three groups of three (base URL, API key, model); within a group
// the first name present decides.
inline constexpr std::array<std::string_view, 3> kCodexBaseNames = {"TARNKIT_CODEX_API_BASE", "LLM_API_BASE",
                                                                    "OPENAI_BASE_URL"};
inline constexpr std::array<std::string_view, 3> kCodexKeyNames = {"TARNKIT_CODEX_API_KEY", "LLM_API_KEY",
                                                                   "OPENAI_API_KEY"};
inline constexpr std::array<std::string_view, 3> kCodexModelNames = {"TARNKIT_CODEX_MODEL", "LLM_MODEL",
                                                                     "OPENAI_MODEL"};
std::vector<std::string_view> codex_env_names();

using CodexEnvMap = std::map<std::string, std::string>;

struct CodexProvider {
    std::optional<std::string> base_url;
    std::optional<std::string> api_key;
    std::optional<std::string> model;
};

struct CodexProviderSettings {
    std::vector<std::pair<std::string, std::string>> extra_env;  // from a backend account
    CodexProvider provider;
    std::vector<EnvPair> session_env;  // the env store's list for the session
    bool from_account = false;         // the provider is a backend account's, not the machine's
};

// Applies the entries naming one of the nine: a non-empty value sets, anything else removes.
void codex_env_apply(CodexEnvMap& map, const std::vector<EnvPair>& list);
// The group's value: the first name present decides; an empty value there means none.
std::optional<std::string> codex_env_first(const CodexEnvMap& map, const std::array<std::string_view, 3>& names);
CodexProvider codex_provider_pick(const CodexEnvMap& map);
// `<state dir>/.env`, then this process's environment (set and non-empty), then `list`.
CodexEnvMap codex_env_resolve(const std::filesystem::path& state_dir, const std::vector<EnvPair>& list);

// The session's provider; never fails: problems are logged and the machine default is used. A
// session pinned to an "openai" backend account takes that account's base URL, key, model and
// environment; only the environment store's model still applies over them.
CodexProviderSettings codex_auth_resolve(const SessionManager& m, const std::string& session_id);

// The base URL a Codex agent of the session would be started with (for the route record).
std::optional<std::string> codex_route_base_url(const SessionManager& m, const std::string& session_id);

// A key for display: its first 8 characters, "…" and its last 4 when longer than 12; else "***".
std::string codex_key_mask(std::string_view key);

}  // namespace tarn::session
