#include "machine/methods/accounts.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/http/client.hpp"
#include "machine/methods/env.hpp"

namespace tarn::machine {

namespace {

std::string setting_or(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    std::string_view s = v ? trim(v) : std::string_view{};
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s.empty() ? fallback : s);
}

Json test_reply(bool ok, std::string detail) {
    Json j = Json::object();
    j["ok"] = ok;
    j["detail"] = std::move(detail);
    return j;
}

std::optional<std::string> env_entry_value(const std::vector<AccountEnvPair>& pairs, std::string_view name) {
    for (const auto& [k, v] : pairs)
        if (k == name) return v;
    return std::nullopt;
}

// The status of one exchange within 8 s; "timeout" when the vendor does not answer in time.
asio::awaitable<Result<uint16_t>> account_probe_status(std::string url, HttpHeaders headers,
                                                       std::optional<std::string> body) {
    std::string method = body ? "POST" : "GET";
    std::optional<std::string> content_type;
    if (body) content_type = "application/json";
    auto r = co_await request_timeout_poll(request_timeout_new(
        8, send_request(std::move(method), std::move(url), std::move(headers), std::nullopt, std::move(body),
                        std::move(content_type))));
    if (!r) co_return fail("timeout");
    if (!*r) co_return fail(r->error());
    co_return (*r)->status;
}

std::string test_body() {
    Json msg = Json::object();
    msg["role"] = "user";
    msg["content"] = "hi";
    Json j = Json::object();
    j["model"] = "claude-3-5-haiku-20241022";
    j["max_tokens"] = 1;
    j["messages"] = Json::array({msg});
    return json_compact(j);
}

Json success() {
    Json j = Json::object();
    j["success"] = true;
    return j;
}

}  // namespace

std::string anthropic_api_base() { return setting_or("TARN_ANTHROPIC_API_BASE", "https://api.anthropic.com"); }
std::string openai_api_base() { return setting_or("TARN_OPENAI_API_BASE", "https://api.openai.com/v1"); }

asio::awaitable<Json> account_test(BackendAccount a, std::filesystem::path state_dir) {
    auto env = account_agent_env(a, daemon_env_snapshot(), state_dir);
    if (!env) co_return test_reply(false, fmt::format("Misconfigured: {}", env.error().message));
    std::string url;
    HttpHeaders headers;
    std::optional<std::string> body;
    bool oauth = false;
    const std::string& m = a.method;
    if (m == "anthropic-api-key" || m == "anthropic-gateway" || m == "vexil-proxy") {
        auto key = env_entry_value(env->claude_env, "ANTHROPIC_API_KEY");
        if (!key || key->empty()) co_return test_reply(false, "No credential resolved");
        auto base = env_entry_value(env->claude_env, "ANTHROPIC_BASE_URL");
        url = (base && !base->empty() ? *base : anthropic_api_base()) + "/v1/messages";
        // The content type goes with the body (send_request sets it).
        headers = {{"x-api-key", *key}, {"authorization", "Bearer " + *key},
                   {"anthropic-version", "2023-06-01"}};
        body = test_body();
    } else if (m == "openai-api-key" || m == "openai-gateway") {
        std::string base = openai_api_base();
        if (m == "openai-gateway") {
            auto b = base_url_normalize(a.base_url.value_or(""));
            if (!b) co_return test_reply(false, fmt::format("Misconfigured: {}", b.error().message));
            base = *b;
        }
        if (!a.secret || a.secret->empty()) co_return test_reply(false, "No credential resolved");
        url = base + "/models";
        headers = {{"authorization", "Bearer " + *a.secret}};
    } else if (m == "anthropic-oauth") {
        if (!a.access_token || a.access_token->empty())
            co_return test_reply(false, "Not signed in — start the OAuth flow");
        oauth = true;
        url = anthropic_api_base() + "/v1/messages";
        headers = {{"authorization", "Bearer " + *a.access_token},
                   {"anthropic-version", "2023-06-01"}, {"anthropic-beta", "oauth-2025-04-20"}};
        body = test_body();
    } else if (m == "claude-oauth-token") {
        if (a.secret)
            co_return test_reply(
                true, "Token stored — verified when a session starts (Claude CLI uses CLAUDE_CODE_OAUTH_TOKEN)");
        co_return test_reply(false, "No token stored");
    } else if (m == "chatgpt-oauth") {
        co_return test_reply(
            true, "ChatGPT signed in via device auth — verified when a Codex session starts (per-account CODEX_HOME)");
    } else {
        co_return test_reply(false, "Unknown method");
    }
    auto status = co_await account_probe_status(std::move(url), std::move(headers), std::move(body));
    if (!status) co_return test_reply(false, fmt::format("Unreachable: {}", status.error().message));
    if (*status == 401 || *status == 403)
        co_return test_reply(false, oauth ? "Sign-in expired or rejected — reconnect" : "Auth rejected");
    co_return test_reply(true, fmt::format("{} (HTTP {})", oauth ? "Connected" : "Reachable", *status));
}

Result<void> account_delete(const std::filesystem::path& state_dir, const std::string& id) {
    return accounts_change(state_dir, [&id](std::vector<BackendAccount>& list) -> Result<void> {
        std::optional<BackendAccount> first;
        for (const auto& a : list)
            if (a.id == id) {
                first = a;
                break;
            }
        std::erase_if(list, [&id](const BackendAccount& a) { return a.id == id; });
        if (first && first->is_default.value_or(false))
            for (auto& a : list)
                if (a.vendor == first->vendor) {
                    a.is_default = true;
                    break;
                }
        return {};
    });
}

asio::awaitable<MachineReply> list_backend_accounts_method(const mesh::MeshIncomingCall& call,
                                                           const MachineCallContext& ctx) {
    if (auto denial = admin_body_refusal(call, ctx)) co_return plain_failure(std::move(*denial));
    const auto list = accounts_load_or_empty(call_state_dir(ctx));
    Json accounts = Json::array();
    Json defaults = Json::object();
    defaults["anthropic"] = nullptr;
    defaults["openai"] = nullptr;
    for (const auto& a : list) {
        accounts.push_back(account_public_json(a));
        if (a.is_default.value_or(false) && (a.vendor == "anthropic" || a.vendor == "openai"))
            defaults[a.vendor] = a.id;
    }
    Json out = Json::object();
    out["accounts"] = std::move(accounts);
    out["defaults"] = std::move(defaults);
    co_return out;
}

asio::awaitable<MachineReply> set_backend_account_method(const mesh::MeshIncomingCall& call,
                                                         const MachineCallContext& ctx) {
    if (auto denial = admin_body_refusal(call, ctx)) co_return plain_failure(std::move(*denial));
    Json args = call.args.is_array() && !call.args.empty() ? call.args[0] : Json();
    if (args.is_object() && call.user && !args.contains("createdBy")) args["createdBy"] = *call.user;
    const std::filesystem::path dir = call_state_dir(ctx);
    auto stored = co_await run_blocking([&] { return account_upsert(args, dir); });
    if (!stored) co_return plain_failure(stored.error().message);
    Json out = success();
    out["account"] = account_public_json(*stored);
    co_return out;
}

asio::awaitable<MachineReply> delete_backend_account_method(const mesh::MeshIncomingCall& call,
                                                            const MachineCallContext& ctx) {
    if (auto denial = admin_body_refusal(call, ctx)) co_return plain_failure(std::move(*denial));
    const std::string id = call_text_arg(call, 0);
    const std::filesystem::path dir = call_state_dir(ctx);
    auto done = co_await run_blocking([&] { return account_delete(dir, id); });
    if (!done) co_return plain_failure(done.error().message);
    co_return success();
}

asio::awaitable<MachineReply> set_default_backend_account_method(const mesh::MeshIncomingCall& call,
                                                                 const MachineCallContext& ctx) {
    if (auto denial = admin_body_refusal(call, ctx)) co_return plain_failure(std::move(*denial));
    const std::string vendor = call_text_arg(call, 0);
    const std::string id = call_text_arg(call, 1);
    const std::filesystem::path dir = call_state_dir(ctx);
    const AccountsChange change = [&](std::vector<BackendAccount>& list) -> Result<void> {
        const bool found = std::any_of(list.begin(), list.end(),
                                       [&](const BackendAccount& a) { return a.id == id && a.vendor == vendor; });
        if (!found) return failf("No {} account with id {}", vendor, id);
        const uint64_t now = now_ms();
        for (auto& a : list)
            if (a.vendor == vendor) {
                a.is_default = a.id == id;
                a.updated_at = now;
            }
        return {};
    };
    auto done = co_await run_blocking([&] { return accounts_change(dir, change); });
    if (!done) co_return plain_failure(done.error().message);
    co_return success();
}

asio::awaitable<MachineReply> test_backend_account_method(const mesh::MeshIncomingCall& call,
                                                          const MachineCallContext& ctx) {
    if (auto denial = admin_body_refusal(call, ctx)) co_return plain_failure(std::move(*denial));
    auto account = backend_account_by_id(call_state_dir(ctx), call_text_arg(call, 0));
    if (!account) co_return test_reply(false, "Account not found");
    co_return co_await account_test(std::move(*account), call_state_dir(ctx));
}

}  // namespace tarn::machine
