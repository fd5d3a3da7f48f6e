#include "machine/oauth/flows.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/credentials/accounts.hpp"
#include "foundation/credentials/backendoauth.hpp"
#include "foundation/http/client.hpp"
#include "machine/methods/accounts.hpp"
#include "machine/methods/env.hpp"
#include "platform/files.hpp"
#include "session/codex/start.hpp"

namespace tarn::machine {

namespace fs = std::filesystem;

namespace {

// The one answer a waiting start gets from the Codex login: (true, url, code) or (false, error).
using DeviceChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, bool, std::string, std::string)>;

struct DeviceReply {
    explicit DeviceReply(const asio::any_io_executor& ex) : ch(ex, 1) {}
    std::mutex mu;
    bool sent = false;
    DeviceChannel ch;

    void send(bool ok, std::string a, std::string b) {
        std::lock_guard lock(mu);
        if (sent) return;
        sent = true;
        (void)ch.try_send(boost::system::error_code{}, ok, std::move(a), std::move(b));
    }
    void close() { ch.close(); }
};

fs::path flow_dir(const fs::path& state_dir, const std::string& id) { return state_dir / "oauth-flows" / id; }

asio::awaitable<void> login_output_task(asio::posix::stream_descriptor stream, OAuthFlowPtr flow,
                                        std::shared_ptr<DeviceReply> reply) {
    std::string buf;
    for (;;) {
        auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buf), '\n', as_tuple);
        std::string line;
        if (ec) {
            if (buf.empty()) break;
            line = std::move(buf);
            buf.clear();
        } else {
            line = buf.substr(0, n - 1);
            buf.erase(0, n);
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::optional<std::string> url, code;
        {
            std::lock_guard lock(flow->mu);
            flow->output += line;
            flow->output += '\n';
            auto found = codex_device_prompt_parse(flow->output);
            if (found.verification_url) flow->verification_url = found.verification_url;
            if (found.user_code) flow->user_code = found.user_code;
            url = flow->verification_url;
            code = flow->user_code;
        }
        if (url && code) reply->send(true, *url, *code);
        if (ec) break;
    }
}

// Follows the sign-in process to its end (a cancelled flow has its group stopped by the cancel)
// and records how it went.
asio::awaitable<void> login_watch_task(plat::Child child, OAuthFlowPtr flow, std::shared_ptr<DeviceReply> reply) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto out = plat::pipe_stream(ex, std::move(child.out));
    auto err = plat::pipe_stream(ex, std::move(child.err));
    Result<plat::ExitStatus> status = fail("not waited");
    try {
        status = co_await (login_output_task(std::move(out), flow, reply) &&
                           login_output_task(std::move(err), flow, reply) && plat::async_wait(child));
    } catch (const std::exception& e) {
        status = fail(e.what());
    }
    std::optional<std::string> error;
    {
        std::lock_guard lock(flow->mu);
        flow->child.reset();
        if (flow->state == OAuthFlowState::pending) {
            const bool signed_in = status && status->success() && flow->home &&
                                   fs::exists(*flow->home / "auth.json");
            if (signed_in) {
                flow->state = OAuthFlowState::completed;
            } else {
                const std::string lower = to_lower_ascii(flow->output);
                const bool hint = lower.find("device code") != std::string::npos ||
                                  lower.find("workspace admin") != std::string::npos ||
                                  lower.find("not enabled") != std::string::npos;
                flow->state = OAuthFlowState::failed;
                flow->error = std::string("codex login failed") +
                              (hint ? " — device-code login may be disabled for this ChatGPT workspace (ask an admin "
                                      "to enable it)."
                                    : "");
                error = flow->error;
            }
        }
    }
    if (status && !status->success()) {
        // Nothing of the process's own output is logged: it may carry the device code.
        log_line(fmt::format("[oauth] codex login ended with {}", plat::describe(*status)));
    }
    if (error) reply->send(false, *error, "");
    reply->close();
}

// The verification link and user code of the login, or why there are none. Runs on the strand of
// the reply's channel.
asio::awaitable<Result<std::pair<std::string, std::string>>> wait_device_prompt(std::shared_ptr<DeviceReply> reply) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(30));
    auto got = co_await (reply->ch.async_receive(as_tuple) || timer.async_wait(as_tuple));
    if (got.index() == 1) co_return fail("Timed out waiting for the device code from codex login.");
    auto [ec, ok, first, second] = std::get<0>(std::move(got));
    if (ec) co_return fail("codex login exited before printing a device code.");
    if (!ok) co_return fail(std::move(first));
    co_return std::pair{std::move(first), std::move(second)};
}

asio::awaitable<MachineReply> start_codex_flow(const fs::path& state_dir, std::string vendor, std::string label) {
    const std::string id = oauth_flow_id();
    const fs::path home = flow_dir(state_dir, id) / "codex";
    if (auto made = plat::create_private_dir_all(home, "the sign-in's Codex home"); !made)
        co_return plain_failure(made.error().message);
    auto flow = std::make_shared<OAuthFlow>();
    flow->id = id;
    flow->vendor = vendor;
    flow->label = label;
    flow->created_at = now_ms();
    flow->home = home;
    oauth_flow_insert(flow);

    plat::SpawnOptions opts;
    opts.argv = {session::codex_command(), "login", "--device-auth"};
    opts.env["CODEX_HOME"] = home.string();
    opts.in = plat::Stdio::null;
    opts.out = plat::Stdio::pipe;
    opts.err = plat::Stdio::pipe;
    opts.new_process_group = true;
    auto child = plat::spawn(opts);
    if (!child) {
        oauth_flow_cancel(id);
        co_return plain_failure(fmt::format("Failed to run codex login: {}. Is the Codex CLI installed on this machine?",
                                      child.error().message));
    }
    {
        std::lock_guard lock(flow->mu);
        flow->child = plat::Child{child->pid, child->leads_group, {}, {}, {}, child->state};
        // A cancel that came before the handle was stored still stops the process.
        if (flow->state == OAuthFlowState::cancelled) (void)plat::send_signal(*flow->child, SIGTERM);
    }
    // The channel and the race on it share one strand: machine calls run on a multi-threaded context.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto reply = std::make_shared<DeviceReply>(strand);
    asio::co_spawn(asio::make_strand(runtime().io()), login_watch_task(std::move(*child), flow, reply),
                   asio::detached);
    auto got = co_await asio::co_spawn(strand, wait_device_prompt(reply), asio::use_awaitable);
    if (!got) {
        // The login is of no more use: stop it and drop its directory.
        oauth_flow_cancel(id);
        co_return plain_failure(got.error().message);
    }
    const auto& [first, second] = *got;
    Json out = Json::object();
    out["vendor"] = vendor;
    out["flowId"] = id;
    out["mode"] = "device-code";
    out["verificationUrl"] = first;
    out["userCode"] = second;
    co_return out;
}

MachineReply start_claude_flow(const std::string& vendor, const std::string& label) {
    auto flow = std::make_shared<OAuthFlow>();
    const std::string verifier = pkce_verifier();
    const std::string state = pkce_verifier();
    flow->id = oauth_flow_id();
    flow->vendor = "anthropic";
    flow->label = label;
    flow->created_at = now_ms();
    flow->oauth_state = state;
    flow->code_verifier = verifier;
    const std::string url = fmt::format(
        "{}?response_type=code&client_id={}&redirect_uri={}&code_challenge={}&code_challenge_method=S256&state={}"
        "&scope={}&oauth_beta=oauth-2025-04-20",
        anthropic_authorize_url(), form_urlencode(kAnthropicOAuthClientId),
        form_urlencode(anthropic_oauth_base() + "/oauth/code/callback"), form_urlencode(pkce_challenge(verifier)),
        form_urlencode(state), form_urlencode(kAnthropicOAuthScope));
    Json out = Json::object();
    out["vendor"] = vendor;
    out["flowId"] = flow->id;
    out["mode"] = "paste-code";
    out["authorizeUrl"] = url;
    oauth_flow_insert(std::move(flow));
    return out;
}

Json done_reply(const BackendAccount& a) {
    Json out = Json::object();
    out["done"] = true;
    out["account"] = account_public_json(a);
    return out;
}

asio::awaitable<MachineReply> complete_claude_flow(const fs::path& state_dir, const std::string& id,
                                                   const std::string& label, std::optional<std::string> created_by,
                                                   std::string pasted) {
    const std::string trimmed(trim(pasted));
    if (trimmed.empty()) co_return plain_failure("Paste the authorization code");
    std::optional<std::string> verifier, state;
    if (auto flow = oauth_flow_get(id)) {
        std::lock_guard lock(flow->mu);
        verifier = flow->code_verifier;
        state = flow->oauth_state;
    }
    if (!verifier || !state) co_return plain_failure("Invalid or expired OAuth flow");
    // A code pasted from another sign-in (or forged) is refused before it is spent.
    if (auto pasted_state = pasted_auth_state(trimmed); pasted_state && *pasted_state != *state)
        co_return plain_failure("OAuth state mismatch — start again");
    Json body = Json::object();
    body["grant_type"] = "authorization_code";
    body["code"] = pasted_auth_code(trimmed);
    body["redirect_uri"] = anthropic_oauth_base() + "/oauth/code/callback";
    body["client_id"] = std::string(kAnthropicOAuthClientId);
    body["code_verifier"] = *verifier;
    body["state"] = *state;
    auto r = co_await http_exchange("POST", anthropic_oauth_base() + "/v1/oauth/token", std::nullopt,
                                    json_compact(body), std::string("application/json"));
    if (!r) co_return plain_failure(r.error().message);
    if (r->status < 200 || r->status > 299)
        co_return plain_failure(fmt::format("Token exchange failed ({}): {}", r->status, oauth_error_body(r->body)));
    auto parsed = json_parse(r->body);
    const OAuthTokens tokens = oauth_token_reply_parse(parsed ? *parsed : Json(nullptr), now_ms());
    // Only the caller that still finds the flow stores an account: a second paste of the same
    // flow, or a cancel while the exchange ran, stores nothing.
    if (!oauth_flow_remove(id)) co_return plain_failure("OAuth flow expired — start again");
    Json account = Json::object();
    account["label"] = label;
    account["vendor"] = "anthropic";
    account["method"] = "anthropic-oauth";
    account["accessToken"] = tokens.access_token;
    account["refreshToken"] = tokens.refresh_token;
    account["expiresAt"] = tokens.expires_at;
    account["createdBy"] = json_or_null(created_by);
    auto stored = co_await run_blocking([&] { return account_upsert(account, state_dir); });
    if (!stored) co_return plain_failure(stored.error().message);
    co_return done_reply(*stored);
}

// Claims the completed flow first, so of two polls only one makes an account; then copies the
// signed-in home to the new account's own directory, and only then stores the account, so a
// stored chatgpt account always has its home.
Result<BackendAccount> finish_codex_flow(const fs::path& state_dir, const std::string& id, const std::string& label,
                                         const std::optional<std::string>& created_by) {
    OAuthFlowPtr flow = oauth_flow_remove(id);
    if (!flow) return fail("OAuth flow expired — start again");
    std::optional<fs::path> home;
    bool completed = false;
    bool openai = false;
    {
        std::lock_guard lock(flow->mu);
        home = flow->home;
        completed = flow->state == OAuthFlowState::completed;
        openai = flow->vendor == "openai";
    }
    auto drop_flow_dir = [&] {
        std::error_code ec;
        fs::remove_all(flow_dir(state_dir, id), ec);
    };
    if (!openai || !completed || !home) {
        // Only a completed Codex flow reaches here; anything else is put back as it was.
        oauth_flow_insert(flow);
        return fail(!openai ? "Invalid or expired OAuth flow" : "Device authorization not complete yet");
    }
    const std::string account_id = oauth_flow_id();
    auto target = codex_account_dir(state_dir, account_id);
    if (!target) {
        drop_flow_dir();
        return fail(target.error());
    }
    auto remove_target = [&] {
        std::error_code ec;
        fs::remove_all(*target, ec);
    };
    auto copied = [&]() -> Result<void> {
        if (auto made = plat::create_private_dir_all(target->parent_path(), "the Codex accounts directory"); !made)
            return fail(made.error());
        return copy_tree(*home, *target);
    }();
    drop_flow_dir();
    if (!copied) {
        remove_target();
        return fail(copied.error());
    }
    Json account = Json::object();
    account["id"] = account_id;
    account["label"] = label;
    account["vendor"] = "openai";
    account["method"] = "chatgpt-oauth";
    account["createdBy"] = json_or_null(created_by);
    auto stored = account_upsert(account, state_dir);
    if (!stored) {
        remove_target();
        return fail(stored.error());
    }
    return stored;
}

}  // namespace

std::string pasted_auth_code(std::string_view pasted) {
    std::string_view text = trim(pasted);
    if (text.starts_with("http")) {
        if (size_t q = text.find('?'); q != std::string_view::npos) {
            for (const auto& pair : split(text.substr(q + 1), '&')) {
                size_t eq = pair.find('=');
                if (eq == std::string::npos || pair.substr(0, eq) != "code") continue;
                std::string value(trim(std::string_view(pair).substr(eq + 1)));
                if (!value.empty()) return value;
                break;
            }
        }
    }
    return std::string(trim(text.substr(0, text.find('#'))));
}

std::optional<std::string> pasted_auth_state(std::string_view pasted) {
    std::string_view text = trim(pasted);
    std::string value;
    if (text.starts_with("http")) {
        if (size_t q = text.find('?'); q != std::string_view::npos) {
            std::string_view query = text.substr(q + 1);
            query = query.substr(0, query.find('#'));
            for (const auto& pair : split(query, '&')) {
                size_t eq = pair.find('=');
                if (eq != std::string::npos && pair.substr(0, eq) == "state") {
                    value = std::string(trim(std::string_view(pair).substr(eq + 1)));
                    break;
                }
            }
        }
    } else if (size_t hash = text.find('#'); hash != std::string_view::npos) {
        value = std::string(trim(text.substr(hash + 1)));
    }
    if (value.empty()) return std::nullopt;
    return value;
}

Result<void> copy_tree(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) return failf("cannot create {}: {}", to.string(), ec.message());
    fs::directory_iterator it(from, ec), end;
    if (ec) return failf("cannot read {}: {}", from.string(), ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) return failf("cannot read {}: {}", from.string(), ec.message());
        const fs::path src = it->path();
        const fs::path dst = to / src.filename();
        const auto st = fs::symlink_status(src, ec);
        if (ec) return failf("cannot read {}: {}", src.string(), ec.message());
        if (fs::is_symlink(st))
            fs::copy_symlink(src, dst, ec);
        else if (fs::is_directory(st)) {
            if (auto r = copy_tree(src, dst); !r) return r;
        } else
            fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
        if (ec) return failf("cannot copy {}: {}", src.string(), ec.message());
    }
    return {};
}

asio::awaitable<MachineReply> start_backend_oauth_method(const mesh::MeshIncomingCall& call,
                                                         const MachineCallContext& ctx) {
    if (auto denial = admin_body_refusal(call, ctx)) co_return plain_failure(std::move(*denial));
    const std::string vendor = call_text_arg(call, 0);
    std::string label(trim(call_text_arg(call, 1)));
    if (label.empty()) label = vendor == "anthropic" ? "Claude subscription" : "ChatGPT subscription";
    if (vendor != "anthropic" && vendor != "openai")
        co_return plain_failure(fmt::format("Unsupported OAuth vendor: {}", vendor));
    oauth_flows_sweep(now_ms());
    if (vendor == "anthropic") co_return start_claude_flow(vendor, label);
    co_return co_await start_codex_flow(call_state_dir(ctx), vendor, label);
}

asio::awaitable<MachineReply> complete_backend_oauth_method(const mesh::MeshIncomingCall& call,
                                                            const MachineCallContext& ctx) {
    if (auto denial = admin_body_refusal(call, ctx)) co_return plain_failure(std::move(*denial));
    const std::string id = call_text_arg(call, 0);
    OAuthFlowPtr flow = account_id_valid(id) ? oauth_flow_get(id) : nullptr;
    if (!flow) co_return plain_failure("OAuth flow expired — start again");
    std::string vendor, label;
    OAuthFlowState state;
    std::optional<std::string> url, code, error;
    {
        std::lock_guard lock(flow->mu);
        vendor = flow->vendor;
        label = flow->label;
        state = flow->state;
        url = flow->verification_url;
        code = flow->user_code;
        error = flow->error;
    }
    const fs::path dir = call_state_dir(ctx);
    if (vendor == "anthropic") {
        std::optional<std::string> user = call.user;
        std::string pasted = call_text_arg(call, 1);
        co_return co_await complete_claude_flow(dir, id, label, std::move(user), std::move(pasted));
    }
    switch (state) {
        case OAuthFlowState::pending: {
            Json out = Json::object();
            out["done"] = false;
            out["status"] = "pending";
            out["verificationUrl"] = json_or_null(url);
            out["userCode"] = json_or_null(code);
            co_return out;
        }
        case OAuthFlowState::failed: co_return plain_failure(error.value_or("Device authorization failed"));
        case OAuthFlowState::cancelled: co_return plain_failure("Device authorization was cancelled");
        case OAuthFlowState::completed: break;
    }
    const std::optional<std::string> user = call.user;
    auto stored = co_await run_blocking([&] { return finish_codex_flow(dir, id, label, user); });
    if (!stored) co_return plain_failure(stored.error().message);
    co_return done_reply(*stored);
}

asio::awaitable<MachineReply> cancel_backend_oauth_method(const mesh::MeshIncomingCall& call,
                                                          const MachineCallContext& ctx) {
    if (auto denial = admin_body_refusal(call, ctx)) co_return plain_failure(std::move(*denial));
    const std::string id = call_text_arg(call, 0);
    if (account_id_valid(id)) oauth_flow_cancel(id);
    Json out = Json::object();
    out["success"] = true;
    co_return out;
}

}  // namespace tarn::machine
