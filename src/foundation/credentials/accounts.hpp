// Backend accounts: the credentials with which this computer's coding agents reach their model
// vendors, kept in `accounts.json` in the state directory (owner-only, replaced atomically), and
// what an agent process gets from one of them. Every change of the file raises the settings
// revision of the environment store, so running sessions notice they are stale.
// Writers are serialised (see storewrite.hpp) and stop on a file they cannot read or parse, so a
// damaged store is never replaced by an empty one. Thread-safe: no shared state besides the locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn {

struct BackendAccount {
    std::string id;
    std::string label;
    std::string vendor;  // "anthropic" or "openai"
    std::string method;
    std::optional<std::string> secret;
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<uint64_t> expires_at;  // ms since 1970
    std::optional<std::string> base_url;
    std::optional<std::string> model;
    std::optional<bool> is_default;
    std::optional<std::string> created_by;
    uint64_t created_at = 0;
    uint64_t updated_at = 0;
};

// One change of a Claude process's environment: a value sets, nothing removes.
using AccountEnvPair = std::pair<std::string, std::optional<std::string>>;

// The model provider a Codex agent uses with an "openai" account; a part it leaves out is none.
struct AccountCodexProvider {
    std::optional<std::string> base_url;
    std::optional<std::string> api_key;
    std::optional<std::string> model;
};

struct AccountEnv {
    std::string vendor;
    std::vector<AccountEnvPair> claude_env;
    std::vector<std::pair<std::string, std::string>> codex_env;
    std::string description;  // names the method and the account; never a secret
    std::optional<std::string> codex_home;                 // the account's own Codex home ("chatgpt-oauth")
    std::optional<AccountCodexProvider> codex_provider;  // every "openai" account, none for "anthropic"
};

std::filesystem::path accounts_path(const std::filesystem::path& state_dir);

// An id that may name a path below the state directory: 1 to 64 of [A-Za-z0-9_-].
bool account_id_valid(std::string_view id);

// The accounts read from text (the parser's error otherwise).
Result<std::vector<BackendAccount>> accounts_parse(std::string_view text);
std::string accounts_serialize(const std::vector<BackendAccount>& accounts);

// The stored accounts in file order; none when there is no file. "cannot read {path}: {error}" or
// "cannot parse {path} ({error}) — refusing to treat it as an empty store".
Result<std::vector<BackendAccount>> accounts_load(const std::filesystem::path& state_dir);
// The same with every failure an empty list, for listings.
std::vector<BackendAccount> accounts_load_or_empty(const std::filesystem::path& state_dir);
// Writes the list owner-only through a flushed temporary renamed over `accounts.json`. Callers
// hold the store's write lock (accounts_change does).
Result<void> accounts_save(const std::vector<BackendAccount>& accounts, const std::filesystem::path& state_dir);

// One change cycle under the store's locks: load (strictly), `change`, save, then raise the
// settings revision. An error of `change` writes nothing.
using AccountsChange = std::function<Result<void>(std::vector<BackendAccount>&)>;
Result<void> accounts_change(const std::filesystem::path& state_dir, const AccountsChange& change);

// Validates the account given as camelCase members, merges it with the stored one of the same id,
// keeps one default per vendor, stores it last in the file, raises the revision and returns it.
Result<BackendAccount> account_upsert(const Json& args, const std::filesystem::path& state_dir);

// Raises the environment store's revision by one; a failure is printed to standard error.
void accounts_bump_revision(const std::filesystem::path& state_dir);

// The first stored account with this id (an unreadable file counts as empty).
std::optional<BackendAccount> backend_account_by_id(const std::filesystem::path& state_dir, std::string_view id);

// Trims, removes trailing "/", refuses a base ending in "/v1".
Result<std::string> base_url_normalize(std::string_view raw);

// `<state dir>/codex-accounts/<id>`; an error for an id that is not account_id_valid.
Result<std::filesystem::path> codex_account_dir(const std::filesystem::path& state_dir, std::string_view id);

bool is_oauth_method(std::string_view method);
// The member when it is non-empty text, untrimmed.
std::optional<std::string> account_text_member(const Json& args, std::string_view name);

// The account for callers: no secret, token or expiry, a masked preview instead.
Json account_public_json(const BackendAccount& a);
// Nothing for an empty secret, "••••" under 9 characters, else the first four, "…", the last four.
std::optional<std::string> secret_preview(std::string_view secret);

// The environment an agent gets for the account. `daemon_env` is the daemon's own environment.
Result<AccountEnv> account_agent_env(const BackendAccount& a, const std::map<std::string, std::string>& daemon_env,
                                     const std::filesystem::path& state_dir);
// This process's environment as a map (entries that are not valid UTF-8 are left out).
std::map<std::string, std::string> daemon_env_snapshot();

// Whether an "anthropic-oauth" account with a refresh token has (or nearly has) an expired token:
// no expiry recorded, or `now_ms` at least expiry minus `margin_ms` (0 when the margin is larger).
bool account_token_due(const BackendAccount& a, uint64_t now_ms, uint64_t margin_ms);

}  // namespace tarn
