/*
 * Stores the backend accounts of a state directory in one JSON file and turns an account into the
 * environment its agent runs with. Loading is strict: one malformed record fails the whole load,
 * so a later save cannot silently drop it. Edits go through accounts_change, which holds the
 * store's write lock across load, edit, save and revision bump; account_upsert validates a request
 * first and then supplies the edit. Two JSON forms exist and must not be mixed up: the one for the
 * disk carries full secrets, the public one only a preview.
 */
#include "foundation/credentials/accounts.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "foundation/env/store.hpp"
#include "foundation/store/write.hpp"
#include "platform/files.hpp"

// Declared outside the namespace, since inside it the name would mean a different variable,
// `tarn::environ`.
extern char** environ;

namespace tarn {

namespace fs = std::filesystem;

namespace {

// A method added to either list also needs a branch in account_agent_env, which fails on methods
// it does not know.
constexpr std::array<std::string_view, 5> kAnthropicMethods = {"anthropic-oauth", "anthropic-api-key",
                                                               "claude-oauth-token", "vexil-proxy",
                                                               "anthropic-gateway"};
constexpr std::array<std::string_view, 3> kOpenAiMethods = {"chatgpt-oauth", "openai-api-key", "openai-gateway"};

// Any vendor other than "anthropic" is checked against the OpenAI list, so the caller must have
// validated the vendor first, as account_upsert does.
bool method_of_vendor(std::string_view vendor, std::string_view method) {
    auto in = [method](const auto& list) {
        for (std::string_view m : list)
            if (m == method) return true;
        return false;
    };
    return vendor == "anthropic" ? in(kAnthropicMethods) : in(kOpenAiMethods);
}

// Absent and wrong are kept apart: a missing member succeeds with nothing, while a member of
// another type, null included, is an error.
Result<std::optional<std::string>> opt_text(const Json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end()) return std::optional<std::string>();
    if (!it->is_string()) return failf("`{}` is not text", name);
    return std::optional<std::string>(it->get<std::string>());
}

// Only absence is refused here; an empty string passes. The double dereference goes through the
// result, then the optional inside it.
Result<std::string> req_text(const Json& j, const char* name) {
    auto v = opt_text(j, name);
    if (!v) return fail(v.error());
    if (!*v) return failf("`{}` is missing", name);
    return std::move(**v);
}

// A negative number or one with a fraction is refused rather than converted.
Result<std::optional<uint64_t>> opt_u64(const Json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end()) return std::optional<uint64_t>();
    if (!it->is_number_unsigned()) return failf("`{}` is not an unsigned integer", name);
    return std::optional<uint64_t>(it->get<uint64_t>());
}

// Checks the shape of a record, not its meaning: an unknown vendor or method, or an id of unusual
// form, still loads. Code that uses these values has to check them itself.
Result<BackendAccount> account_parse(const Json& j) {
    if (!j.is_object()) return fail("an account is not an object");
    BackendAccount a;
    auto text = [&j](const char* name, std::string& out) -> Result<void> {
        auto v = req_text(j, name);
        if (!v) return fail(v.error());
        out = std::move(*v);
        return {};
    };
    auto opt = [&j](const char* name, std::optional<std::string>& out) -> Result<void> {
        auto v = opt_text(j, name);
        if (!v) return fail(v.error());
        out = std::move(*v);
        return {};
    };
    // The list is built before the loop starts, so all ten reads run, in the order written, and
    // the first failure in that order is the one reported.
    for (auto r : {text("id", a.id), text("label", a.label), text("vendor", a.vendor), text("method", a.method),
                   opt("secret", a.secret), opt("accessToken", a.access_token), opt("refreshToken", a.refresh_token),
                   opt("baseUrl", a.base_url), opt("model", a.model), opt("createdBy", a.created_by)})
        if (!r) return fail(r.error());
    auto expires = opt_u64(j, "expiresAt");
    if (!expires) return fail(expires.error());
    a.expires_at = *expires;
    // Absent stays unset instead of becoming false, so loading and saving does not add the member.
    if (auto it = j.find("isDefault"); it != j.end()) {
        if (!it->is_boolean()) return fail("`isDefault` is not a boolean");
        a.is_default = it->get<bool>();
    }
    for (auto [name, out] : {std::pair{"createdAt", &a.created_at}, std::pair{"updatedAt", &a.updated_at}}) {
        auto v = opt_u64(j, name);
        if (!v) return fail(v.error());
        if (!*v) return failf("`{}` is missing", name);
        *out = **v;
    }
    return a;
}

// The names must match those account_parse reads. Unset members are omitted because a null would
// make the next load fail. The result holds secrets in full; account_public_json is the form for
// display.
Json account_json(const BackendAccount& a) {
    Json j = Json::object();
    j["id"] = a.id;
    j["label"] = a.label;
    j["vendor"] = a.vendor;
    j["method"] = a.method;
    if (a.secret) j["secret"] = *a.secret;
    if (a.access_token) j["accessToken"] = *a.access_token;
    if (a.refresh_token) j["refreshToken"] = *a.refresh_token;
    if (a.expires_at) j["expiresAt"] = *a.expires_at;
    if (a.base_url) j["baseUrl"] = *a.base_url;
    if (a.model) j["model"] = *a.model;
    if (a.is_default) j["isDefault"] = *a.is_default;
    if (a.created_by) j["createdBy"] = *a.created_by;
    j["createdAt"] = a.created_at;
    j["updatedAt"] = a.updated_at;
    return j;
}

// 16 bytes become 32 hex digits, within the 64 characters that account_id_valid allows.
std::string random_hex_id() {
    auto bytes = random_bytes(16);
    return hex_lower(bytes);
}

// The byte offsets at which the characters of UTF-8 text start.
std::vector<size_t> char_starts(std::string_view s) {
    std::vector<size_t> out;
    // UTF-8 continuation bytes look like 10xxxxxx, so masking with 0xC0 leaves 0x80. For "é" (C3
    // A9), C3 gives C0 and is a start; A9 gives 80 and is skipped.
    for (size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
    return out;
}

// A variable set to an empty value comes back as an empty string, not as nothing, so callers that
// need content must test for it.
std::optional<std::string> map_get(const std::map<std::string, std::string>& m, const char* name) {
    auto it = m.find(name);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

}  // namespace

fs::path accounts_path(const fs::path& state_dir) { return state_dir / "accounts.json"; }

// With neither dots nor slashes allowed, an id cannot be `..` or contain a path separator. The
// explicit ranges keep the answer independent of the locale.
bool account_id_valid(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

Result<std::vector<BackendAccount>> accounts_parse(std::string_view text) {
    auto j = json_parse(text);
    if (!j) return fail(j.error());
    if (!j->is_object()) return fail("not a JSON object");
    auto ver = j->find("version");
    if (ver == j->end() || !ver->is_number_unsigned() || ver->get<uint64_t>() > UINT32_MAX)
        return fail("`version` is missing or not an unsigned 32-bit number");
    std::vector<BackendAccount> out;
    auto list = j->find("accounts");
    // A missing list is an empty store, whereas a member of the wrong type is an error.
    if (list == j->end()) return out;
    if (!list->is_array()) return fail("`accounts` is not an array");
    for (const Json& e : *list) {
        auto a = account_parse(e);
        if (!a) return fail(a.error());
        out.push_back(std::move(*a));
    }
    return out;
}

std::string accounts_serialize(const std::vector<BackendAccount>& accounts) {
    Json j = Json::object();
    j["version"] = 1;
    Json list = Json::array();
    for (const auto& a : accounts) list.push_back(account_json(a));
    j["accounts"] = std::move(list);
    return json_pretty(j) + "\n";
}

Result<std::vector<BackendAccount>> accounts_load(const fs::path& state_dir) {
    const auto path = accounts_path(state_dir);
    auto text = plat::read_private_file(path);
    if (!text) return failf("cannot read {}: {}", path.string(), text.error().message);
    // A read that succeeds without any text gives an empty list; text that is present, even if
    // empty, goes to the parser.
    if (!*text) return std::vector<BackendAccount>{};
    auto list = accounts_parse(**text);
    // If a damaged file passed for an empty store, the next accounts_change would save over it and
    // lose every account in it.
    if (!list)
        return failf("cannot parse {} ({}) — refusing to treat it as an empty store", path.string(),
                     list.error().message);
    return list;
}

// For lookups only. The result must not be the basis of a save, because a failed load looks the
// same as having no accounts.
std::vector<BackendAccount> accounts_load_or_empty(const fs::path& state_dir) {
    return accounts_load(state_dir).value_or(std::vector<BackendAccount>{});
}

// Takes no lock itself. Code that loads, edits and saves must hold the store lock throughout, as
// accounts_change does.
Result<void> accounts_save(const std::vector<BackendAccount>& accounts, const fs::path& state_dir) {
    if (auto made = plat::create_missing_dirs(state_dir); !made) return fail(made.error());
    return plat::write_private_file_atomic(accounts_path(state_dir), accounts_serialize(accounts));
}

// The edit passed on changes nothing; the call is made for the revision it raises. A failure is
// only logged, since the accounts are already saved and an error would suggest that they were not.
void accounts_bump_revision(const fs::path& state_dir) {
    auto r = envstore_change(state_dir, [](EnvStore&) -> Result<void> { return {}; });
    if (!r)
        log_line(fmt::format("[accounts] could not bump the settings revision: {} (running sessions will not be "
                             "flagged stale)",
                             r.error().message));
}

Result<void> accounts_change(const fs::path& state_dir, const AccountsChange& change) {
    {
        // Taken before the load, so two simultaneous changes cannot both start from the same list
        // and the second overwrite the first.
        auto guard = store_write_lock(accounts_path(state_dir));
        if (!guard) return fail(guard.error());
        auto list = accounts_load(state_dir);
        if (!list) return fail(list.error());
        // The callback edits a copy in memory, so when it fails the file is still as it was.
        if (auto r = change(*list); !r) return fail(r.error());
        if (auto saved = accounts_save(*list, state_dir); !saved) return fail(saved.error());
        // The revision is raised while the accounts are still locked, so a session that starts
        // after this change is never recorded at the revision before it.
        accounts_bump_revision(state_dir);
    }
    return {};
}

// Because empty means absent, a request that sends `""` for a secret keeps the stored one instead
// of clearing it.
std::optional<std::string> account_text_member(const Json& args, std::string_view name) {
    auto v = json_str(args, name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

// The request is checked before the lock is taken, so a refused one touches nothing. Arguments
// that are not an object are treated as an empty one and fail at the vendor check.
Result<BackendAccount> account_upsert(const Json& args, const fs::path& state_dir) {
    const Json empty = Json::object();
    const Json& in = args.is_object() ? args : empty;
    const std::string vendor = json_str(in, "vendor").value_or("");
    const std::string method = json_str(in, "method").value_or("");
    if (vendor != "anthropic" && vendor != "openai") return failf("Invalid account vendor: {}", vendor);
    // The vendor check has to come first, because method_of_vendor takes every other vendor for
    // OpenAI.
    if (method.empty() || !method_of_vendor(vendor, method))
        return failf("Invalid method \"{}\" for vendor \"{}\"", method, vendor);
    const std::string label(trim(json_str(in, "label").value_or("")));
    if (label.empty()) return fail("Account label is required");
    const auto given_id = account_text_member(in, "id");
    // An id names the account's Codex home below the state directory: nothing that leaves it.
    if (given_id && !account_id_valid(*given_id))
        return failf("'{}' is not a usable account id (1 to 64 letters, digits, '_' or '-')", *given_id);
    const auto secret = account_text_member(in, "secret");
    // The proxy method takes its token from the daemon's environment and the OAuth methods use
    // login tokens, so none of them needs a secret. A request with an id may leave it out because
    // the stored one is carried over.
    if (method != "vexil-proxy" && !is_oauth_method(method) && !given_id && !secret)
        return failf("A credential is required for method \"{}\"", method);
    // This looks at the request alone, so an update of a gateway account must send its URL again
    // even when one is stored.
    if ((method == "anthropic-gateway" || method == "openai-gateway") && !account_text_member(in, "baseUrl"))
        return fail("A base URL is required for a custom gateway");

    // Lives outside the callback so that it can be returned once the save has succeeded.
    BackendAccount record;
    auto change = [&](std::vector<BackendAccount>& list) -> Result<void> {
        const uint64_t now = now_ms();
        // Points into `list`, so it is valid only until the erase below; everything taken from the
        // old record must be read before that.
        const BackendAccount* stored = nullptr;
        if (given_id)
            for (const auto& a : list)
                if (a.id == *given_id) {
                    stored = &a;
                    break;
                }
        // An id that matches no account is kept and names the new one; a random id is made only
        // when none was given.
        record.id = stored ? stored->id : given_id ? *given_id : random_hex_id();
        record.label = label;
        record.vendor = vendor;
        record.method = method;
        // The request wins, then the stored record, then nothing. With "A" stored, a request
        // without the member keeps "A" and one with "B" replaces it.
        auto keep = [stored](std::optional<std::string> given, std::optional<std::string> BackendAccount::*m) {
            return given ? given : stored ? (*stored).*m : std::nullopt;
        };
        record.secret = keep(secret, &BackendAccount::secret);
        record.access_token = keep(account_text_member(in, "accessToken"), &BackendAccount::access_token);
        record.refresh_token = keep(account_text_member(in, "refreshToken"), &BackendAccount::refresh_token);
        if (auto it = in.find("expiresAt"); it != in.end() && it->is_number_unsigned())
            record.expires_at = it->get<uint64_t>();
        else if (stored)
            record.expires_at = stored->expires_at;
        for (auto [name, out, member] : {std::tuple{"baseUrl", &record.base_url, &BackendAccount::base_url},
                                         std::tuple{"model", &record.model, &BackendAccount::model}}) {
            if (auto v = account_text_member(in, name))
                *out = std::string(trim(*v));
            else if (stored)
                *out = (*stored).*member;
        }
        // Both branches set the flag, which the dereference further down relies on.
        if (auto b = json_bool(in, "isDefault"))
            record.is_default = *b;
        else
            record.is_default = stored && stored->is_default.value_or(false);
        // A stored creator cannot be replaced by a request; `createdBy` counts only while none is
        // recorded. The creation time is kept the same way.
        record.created_by = stored ? stored->created_by : std::nullopt;
        if (!record.created_by) record.created_by = json_str(in, "createdBy");
        record.created_at = stored ? stored->created_at : now;
        record.updated_at = now;
        // The old record goes and the new one is appended, so an updated account moves to the end
        // of the list. From here on `stored` must not be used.
        std::erase_if(list, [&](const BackendAccount& a) { return a.id == record.id; });
        // A new default takes the flag from the vendor's other accounts. Otherwise the record
        // becomes the default if the vendor has none left, so a vendor's sole account sent with
        // `isDefault` false is still stored as true.
        if (*record.is_default) {
            for (auto& a : list)
                if (a.vendor == vendor) a.is_default = false;
        } else {
            bool has_default = false;
            for (const auto& a : list) has_default |= a.vendor == vendor && a.is_default.value_or(false);
            if (!has_default) record.is_default = true;
        }
        list.push_back(record);
        return {};
    };
    if (auto r = accounts_change(state_dir, change); !r) return fail(r.error());
    // The returned record still holds its secrets in full.
    return record;
}

// An unreadable store gives the same answer as an unknown id. Moving out of the loop is fine
// because the list is a temporary copy.
std::optional<BackendAccount> backend_account_by_id(const fs::path& state_dir, std::string_view id) {
    for (auto& a : accounts_load_or_empty(state_dir))
        if (a.id == id) return std::move(a);
    return std::nullopt;
}

Result<std::string> base_url_normalize(std::string_view raw) {
    std::string_view s = trim(raw);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (s.ends_with("/v1")) return fail("Base URL must not end in /v1 — the SDK appends it (double /v1/v1)");
    return std::string(s);
}

// The id is checked again because a record loaded from the file may hold any text there. Only the
// path is formed; no directory is created.
Result<fs::path> codex_account_dir(const fs::path& state_dir, std::string_view id) {
    if (!account_id_valid(id)) return failf("'{}' is not a usable account id", id);
    return state_dir / "codex-accounts" / std::string(id);
}

bool is_oauth_method(std::string_view method) { return method == "anthropic-oauth" || method == "chatgpt-oauth"; }

std::optional<std::string> secret_preview(std::string_view secret) {
    if (secret.empty()) return std::nullopt;
    const auto starts = char_starts(secret);
    // Four characters are shown at each end, so a secret of eight would be shown whole; below nine
    // only dots appear. "abcdefghi" becomes "abcd…fghi". Cutting at character starts keeps
    // multi-byte characters intact.
    if (starts.size() < 9) return std::string("••••");
    return fmt::format("{}…{}", secret.substr(0, starts[4]), secret.substr(starts[starts.size() - 4]));
}

Json account_public_json(const BackendAccount& a) {
    // Members are copied by name, so a field added to the account stays out of this form until it
    // is listed here. The refresh token and the expiry are left out.
    Json j = Json::object();
    j["id"] = a.id;
    j["label"] = a.label;
    j["vendor"] = a.vendor;
    j["method"] = a.method;
    j["createdAt"] = a.created_at;
    j["updatedAt"] = a.updated_at;
    if (a.base_url) j["baseUrl"] = *a.base_url;
    if (a.model) j["model"] = *a.model;
    if (a.is_default) j["isDefault"] = *a.is_default;
    if (a.created_by) j["createdBy"] = *a.created_by;
    std::optional<std::string> preview;
    // An empty secret does not count, so the preview then comes from the access token. With
    // neither, the member is absent.
    if (a.secret && !a.secret->empty())
        preview = secret_preview(*a.secret);
    else if (a.access_token)
        preview = secret_preview(*a.access_token);
    if (preview) j["secretPreview"] = *preview;
    // Tells whether an access token is stored, not whether it is still accepted.
    if (a.method == "anthropic-oauth") j["oauthConnected"] = a.access_token.has_value();
    if (a.method == "chatgpt-oauth") j["oauthConnected"] = true;
    return j;
}

// Each Claude method lists the base URL, API key and OAuth token together, giving the unused ones
// no value instead of omitting them, so the reader can tell "no value" from "not mentioned". The
// OpenAI methods fill only the Codex members. A failure returns no partial environment.
Result<AccountEnv> account_agent_env(const BackendAccount& a, const std::map<std::string, std::string>& daemon_env,
                                     const fs::path& state_dir) {
    AccountEnv env;
    env.vendor = a.vendor;
    // Runs only in the branches that use a URL, so a bad one does not fail the subscription
    // methods, which ignore it.
    auto base = [&a]() { return base_url_normalize(a.base_url.value_or("")); };
    auto& c = env.claude_env;
    const std::optional<std::string> none;
    if (a.method == "anthropic-api-key") {
        c.emplace_back("ANTHROPIC_API_KEY", a.secret.value_or(""));
        if (a.base_url) {
            auto b = base();
            if (!b) return fail(b.error());
            c.emplace_back("ANTHROPIC_BASE_URL", *b);
        } else {
            c.emplace_back("ANTHROPIC_BASE_URL", none);
        }
        c.emplace_back("CLAUDE_CODE_OAUTH_TOKEN", none);
        env.description = fmt::format("anthropic API key ({})", a.label);
    } else if (a.method == "anthropic-gateway") {
        auto b = base();
        if (!b) return fail(b.error());
        c.emplace_back("ANTHROPIC_BASE_URL", *b);
        // Passed on as an optional, so a gateway without a secret gets no value here, unlike the
        // API key method, which sends an empty string.
        c.emplace_back("ANTHROPIC_API_KEY", a.secret);
        c.emplace_back("CLAUDE_CODE_OAUTH_TOKEN", none);
        env.description = fmt::format("anthropic gateway {} ({})", *b, a.label);
    } else if (a.method == "vexil-proxy") {
        std::string url;
        // The account's own URL wins over the daemon's variable. If it is present but normalises
        // to nothing, such as "/", the variable is not tried and the empty check below fails.
        if (a.base_url) {
            auto b = base();
            if (!b) return fail(b.error());
            url = *b;
        } else if (auto raw = map_get(daemon_env, "TARNKIT_VEXIL_PROXY_URL")) {
            auto b = base_url_normalize(*raw);
            if (!b) return fail(b.error());
            url = *b;
        }
        if (url.empty()) return fail("vexil-proxy account has no URL (set TARNKIT_VEXIL_PROXY_URL or an account base URL)");
        // The token comes from the daemon's environment; a secret stored in the account is not
        // used by this method.
        auto token = map_get(daemon_env, "VEXIL_TOKEN");
        if (!token || token->empty()) return fail("vexil-proxy account requires VEXIL_TOKEN on the machine");
        c.emplace_back("ANTHROPIC_BASE_URL", url);
        c.emplace_back("ANTHROPIC_API_KEY", *token);
        c.emplace_back("CLAUDE_CODE_OAUTH_TOKEN", none);
        // Only the presence of FORCE_PROMPT_CACHING_5M matters, so even "0" or an empty value
        // suppresses the one-hour setting.
        c.emplace_back("ENABLE_PROMPT_CACHING_1H",
                       daemon_env.contains("FORCE_PROMPT_CACHING_5M") ? none : std::optional<std::string>("1"));
        env.description = fmt::format("vexil proxy {} ({})", url, a.label);
    } else if (a.method == "claude-oauth-token") {
        c.emplace_back("CLAUDE_CODE_OAUTH_TOKEN", a.secret.value_or(""));
        c.emplace_back("ANTHROPIC_BASE_URL", none);
        c.emplace_back("ANTHROPIC_API_KEY", none);
        env.description = fmt::format("claude subscription token ({})", a.label);
    } else if (a.method == "anthropic-oauth") {
        // The expiry is not considered here; account_token_due answers that separately.
        c.emplace_back("CLAUDE_CODE_OAUTH_TOKEN", a.access_token);
        c.emplace_back("ANTHROPIC_BASE_URL", none);
        c.emplace_back("ANTHROPIC_API_KEY", none);
        env.description = fmt::format("claude subscription oauth ({})", a.label);
    } else if (a.method == "openai-api-key") {
        env.codex_env.emplace_back("OPENAI_API_KEY", a.secret.value_or(""));
        env.codex_provider = AccountCodexProvider{std::nullopt, std::nullopt, a.model};
        env.description = fmt::format("openai API key ({})", a.label);
    } else if (a.method == "openai-gateway") {
        auto b = base();
        if (!b) return fail(b.error());
        env.codex_env.emplace_back("TARNKIT_CODEX_API_KEY", a.secret.value_or(""));
        // The members are URL, key and model; the other two OpenAI methods leave the first two
        // unset.
        env.codex_provider = AccountCodexProvider{*b, a.secret, a.model};
        env.description = fmt::format("openai gateway {} ({})", *b, a.label);
    } else if (a.method == "chatgpt-oauth") {
        // Each account gets its own Codex home, keyed by id, which is why an unusable id ends in
        // an error here.
        auto dir = codex_account_dir(state_dir, a.id);
        if (!dir) return fail(dir.error());
        env.codex_env.emplace_back("CODEX_HOME", dir->string());
        env.codex_home = dir->string();
        env.codex_provider = AccountCodexProvider{std::nullopt, std::nullopt, a.model};
        env.description = fmt::format("chatgpt subscription ({})", a.label);
    } else {
        // Reachable with a record loaded from the file, since account_parse does not check the
        // method.
        return failf("Unknown account method: {}", a.method);
    }
    return env;
}

// A copy, so later changes to the environment do not show in it. Splitting at the first `=` turns
// `A=b=c` into `A` with value `b=c`, and the first of two entries with one name wins. Entries that
// are not valid UTF-8 are left out whole.
std::map<std::string, std::string> daemon_env_snapshot() {
    std::map<std::string, std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos || !is_valid_utf8(entry)) continue;
        out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return out;
}

// Only anthropic-oauth accounts with a refresh token can be due. An unknown expiry counts as due.
bool account_token_due(const BackendAccount& a, uint64_t now, uint64_t margin_ms) {
    if (a.method != "anthropic-oauth" || !a.refresh_token) return false;
    if (!a.expires_at) return true;
    // An unsigned difference below zero would wrap to a huge time and the token would never be
    // due, so it stops at 0. With expiry 100000 and margin 60000 the token is due from 40000 on;
    // with expiry 1000 it is due at once.
    const uint64_t from = *a.expires_at > margin_ms ? *a.expires_at - margin_ms : 0;
    return now >= from;
}

}  // namespace tarn
