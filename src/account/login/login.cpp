#include "account/login/login.hpp"

#include "base/buildinfo.hpp"

#include <qrencode.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "account/login/handover.hpp"
#include "account/manage.hpp"
#include "base/args.hpp"
#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/credentials/health.hpp"
#include "foundation/credentials/jwt.hpp"
#include "foundation/credentials/keywrap.hpp"
#include "foundation/ids/machine.hpp"
#include "platform/files.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"

namespace tarn::account {

namespace {

constexpr std::string_view kUsage = R"TXT(tarn login — connect this machine to a Vexil workspace

USAGE:
tarn login [<server-url>] [--server URL] [--workspace WS] [--no-browser] [--no-qr]
tarn login --token <T> [--server URL] [--workspace WS]
tarn logout                        forget the credential (and stop the daemon)

By default this runs the device-authorization flow: it prints a URL and a short
XXXX-XXXX code, opens your browser if it can, and waits while you approve. The
browser can be on ANY device — this machine, your laptop over SSH, or your phone
via the QR code — because the credential is delivered to this process, never to
the browser. There is nothing to copy or paste, and a forwarded link grants the
holder nothing.

FLAGS:
--server URL     server to log in to (default: {};
also settable as the first positional, or $VEXIL_MESH_SERVER_URL)
--workspace WS   which workspace to connect this machine to (e.g. ws-lab-1a2b).
The app's "connect a machine" card prints this for you, already
filled in. On the device flow it pre-selects the workspace on the
approval page, and login FAILS rather than binding this machine to
a different one if you approve elsewhere. Without it, the workspace
you pick in the browser wins (or, with --token, the token's claim).
--no-browser     print the URL and code only; do not try to open a browser
--browser        open a browser even on a machine with no graphical session.
Not the default there: without a display, `xdg-open` reaches a
CONSOLE browser (w3m/lynx) that takes over this terminal
--no-qr          suppress the QR code (it is shown by default on a TTY)
--token T        non-interactive: use a token you already hold. This is the CI
path, where nobody is present to click Approve. Such a token
does NOT self-rotate; a device login does.

After logging in, `tarn machine start --daemon` brings the machine onto the mesh, and
`tarn whoami` shows the identity it resolved.
)TXT";

// `browser` is a flag of this command alone; the other three are in the shared boolean list.
constexpr std::string_view kLoginBooleans[] = {"browser"};

// The operating system and processor of this build, as the server records the client.
constexpr std::string_view kPlatformOs = "linux";

std::optional<std::string> nonempty_str(const Json& j, std::string_view key) {
    auto v = json_str(j, key);
    if (v && v->empty()) return std::nullopt;
    return v;
}

std::optional<std::string> principal_of(std::string_view token) {
    auto claims = jwt_claims(token);
    if (!claims) return std::nullopt;
    return json_str(*claims, "sub");
}

// Reaps the opener once it ends, so a long login leaves no zombie behind.
asio::awaitable<void> reap(plat::Child child) { (void)co_await plat::async_wait(child); }

asio::awaitable<Result<Json>> poll_until_decided(std::string server, DeviceCodes codes) {
    using namespace std::chrono;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = steady_clock::now() + seconds(codes.expires_in);
    PollState state{codes.interval, codes.interval, 0};
    Json request = Json::object();
    request["device_code"] = codes.device_code;
    const std::string body = json_compact(request);
    for (;;) {
        if (steady_clock::now() >= deadline)
            co_return fail("login request expired before it was approved — run `tarn login` again");
        timer.expires_after(seconds(state.delay));
        co_await timer.async_wait(asio::use_awaitable);
        JsonResult reply = co_await json_request("POST", server + "/auth/device/poll", std::nullopt, body);
        PollOutcome outcome = poll_outcome_of(reply);
        PollStep step = poll_decide(state, outcome, server);
        if (step.verdict == PollVerdict::Approved) co_return std::move(outcome.body);
        if (step.verdict == PollVerdict::Failed) co_return fail(std::move(step.error));
    }
}

asio::awaitable<Result<void>> login_with_token(LoginOptions opts) {
    const std::string& server = opts.server;
    const std::string& token = *opts.token;
    auto principal = principal_of(token);
    const Credentials creds{server, token, {}, {}, {}};
    std::optional<std::vector<Json>> listed;
    if (auto list = co_await list_workspaces(creds)) listed = std::move(*list);
    auto chosen = token_login_workspace(opts.workspace, jwt_workspace_claim(token), listed);
    if (!chosen) co_return fail(chosen.error());

    std::optional<std::string> previous;
    if (auto text = credential_file_read(env_file_path())) previous = env_file_value(*text, "VEXIL_WORKSPACE");
    if (!opts.workspace && *chosen && previous && **chosen != *previous)
        plat::print_err(fmt::format(
            "[tarn] ⚠ this home was serving workspace {0}, and no --workspace was given, so this login is scoping it "
            "to {1} instead.\n"
            "[tarn]   a daemon serving {0} will REJECT the new credential as wrongly scoped.\n"
            "[tarn]   if you meant to keep it: tarn login --workspace {0}\n",
            *previous, **chosen));

    if (auto saved = credentials_save(creds); !saved) co_return fail(saved.error());
    std::optional<std::string_view> ws;
    if (*chosen) ws = **chosen;
    if (auto env = env_file_update(server, token, ws); !env) co_return fail(env.error());
    credential_health_enrolled(unix_now_secs());
    login_success_print(principal, *chosen, std::nullopt);
    // A token does not rotate, so there is nothing to derive attachments from: no re-linking.
    co_await login_reload_daemon();
    co_await mesh_health_probe(server, *chosen);
    co_return Result<void>{};
}

}  // namespace

LoginOptions login_options(std::span<const std::string> words) {
    ParsedWords parsed = cli_args_parse(words, kLoginBooleans);
    LoginOptions opts;
    std::string server;
    if (auto s = args_value_of(parsed.flags, "server"); s && !s->empty())
        server = *s;
    else if (!parsed.positionals.empty())
        server = parsed.positionals.front();
    else if (auto env = env_var("VEXIL_MESH_SERVER_URL"); env && !trim(*env).empty())
        server = trim(*env);
    else
        server = kDefaultServerUrl;
    opts.server = auth_base(server);
    opts.workspace = args_value_of(parsed.flags, "workspace");
    opts.token = args_value_of(parsed.flags, "token");
    opts.flags.no_browser = args_has_flag(parsed.flags, "no-browser");
    opts.flags.browser = args_has_flag(parsed.flags, "browser");
    opts.flags.no_qr = args_has_flag(parsed.flags, "no-qr");
    opts.flags.qr = args_has_flag(parsed.flags, "qr");
    return opts;
}

Result<DeviceCodes> device_codes_of(const Json& answer) {
    auto device_code = json_str(answer, "device_code");
    if (!device_code) return fail("server did not return a device_code");
    DeviceCodes c;
    c.device_code = std::move(*device_code);
    c.user_code = json_str(answer, "user_code").value_or("");
    c.verification_uri = json_str(answer, "verification_uri").value_or("");
    c.verification_uri_complete = json_str(answer, "verification_uri_complete").value_or(c.verification_uri);
    c.interval = std::clamp<uint64_t>(json_u64(answer, "interval").value_or(5), 1, 60);
    c.expires_in = std::clamp<uint64_t>(json_u64(answer, "expires_in").value_or(600), 30, 3600);
    return c;
}

std::string user_code_display(std::string_view code) {
    std::string bare;
    for (char ch : code)
        if (ch != '-') bare += ch;
    if (bare.size() != 8) return std::string(code);
    return bare.substr(0, 4) + "-" + bare.substr(4);
}

PollOutcome poll_outcome_of(const JsonResult& reply) {
    PollOutcome o;
    if (reply) {
        o.body = *reply;
        if (reply->is_object() && reply->contains("error")) {
            o.status = 202;
            o.code = json_str(*reply, "error");
            o.failure = o.code.value_or("");
        } else {
            o.status = 200;
        }
    } else if (reply.error().http) {
        o.status = reply.error().http->status;
        o.code = reply.error().http->message;
        o.failure = reply.error().message;
    } else {
        o.failure = reply.error().message;
    }
    return o;
}

PollStep poll_decide(PollState& state, const PollOutcome& outcome, std::string_view server) {
    enum class Row { Pending, Slower, Denied, Expired, Rejected, Approved, Other };
    Row row = Row::Other;
    const std::string code = outcome.code.value_or("");
    if (code == "authorization_pending") row = Row::Pending;
    else if (code == "slow_down") row = Row::Slower;
    else if (code == "access_denied") row = Row::Denied;
    else if (code == "expired_token") row = Row::Expired;
    else if (code == "invalid_request") row = Row::Rejected;
    else if (outcome.status == 202) row = Row::Pending;
    else if (outcome.status == 429) row = Row::Slower;
    else if (outcome.status == 403) row = Row::Denied;
    else if (outcome.status == 410) row = Row::Expired;
    else if (outcome.status == 400) row = Row::Rejected;
    else if (outcome.status == 200) row = Row::Approved;

    switch (row) {
    case Row::Pending:
        state.failures = 0;
        state.delay = state.interval;
        return {};
    case Row::Slower:
        state.failures = 0;
        state.delay += state.interval;
        return {};
    case Row::Denied: return {PollVerdict::Failed, "login was denied in the browser"};
    case Row::Expired:
        return {PollVerdict::Failed, "this login request has expired or was already used — run `tarn login` again"};
    case Row::Rejected: return {PollVerdict::Failed, "the server rejected this login request — run `tarn login` again"};
    case Row::Approved: return {PollVerdict::Approved, {}};
    case Row::Other: break;
    }
    if (++state.failures <= 4) {
        state.delay = state.interval;
        return {};
    }
    return {PollVerdict::Failed,
            fmt::format("lost contact with {} while waiting for approval: {}", server,
                        outcome.failure.empty() ? "unknown error" : outcome.failure)};
}

std::optional<QrSymbol> qr_encode(std::string_view text) {
    const std::string input(text);
    auto encode = [&](int version, QRecLevel level) {
        return QRcode_encodeString(input.c_str(), version, level, QR_MODE_8, 1);
    };
    QRcode* code = encode(0, QR_ECLEVEL_L);
    if (!code) return std::nullopt;
    char level = 'L';
    // The library does not raise the level by itself: take the highest that fits the same version.
    constexpr std::pair<QRecLevel, char> kHigher[] = {{QR_ECLEVEL_H, 'H'}, {QR_ECLEVEL_Q, 'Q'}, {QR_ECLEVEL_M, 'M'}};
    for (auto [higher, name] : kHigher) {
        QRcode* boosted = encode(code->version, higher);
        if (boosted && boosted->version == code->version) {
            QRcode_free(code);
            code = boosted;
            level = name;
            break;
        }
        if (boosted) QRcode_free(boosted);
    }
    QrSymbol sym;
    sym.version = code->version;
    sym.level = level;
    sym.width = code->width;
    sym.dark.resize(size_t(code->width) * size_t(code->width));
    for (size_t i = 0; i < sym.dark.size(); ++i) sym.dark[i] = (code->data[i] & 1) != 0;
    QRcode_free(code);
    return sym;
}

std::string qr_render(const QrSymbol& symbol) {
    const int n = symbol.width;
    const int side = n + 8;
    auto dark = [&](int x, int y) {
        int sx = x - 4, sy = y - 4;
        if (sx < 0 || sy < 0 || sx >= n || sy >= n) return false;
        return bool(symbol.dark[size_t(sy) * size_t(n) + size_t(sx)]);
    };
    std::string out;
    for (int y = 0; y < side; y += 2) {
        for (int x = 0; x < side; ++x) {
            bool upper = dark(x, y);
            bool lower = y + 1 < side && dark(x, y + 1);
            out += fmt::format("\x1b[{};{}m▀", upper ? "30" : "97", lower ? "40" : "107");
        }
        out += "\x1b[0m\n";
    }
    return out;
}

bool env_var_set(const char* name) {
    auto v = env_var(name);
    return v && !trim(*v).empty();
}

bool browser_wanted(const LoginFlags& flags) {
    if (flags.no_browser) return false;
    if (flags.browser) return true;
    return !env_var_set("SSH_CONNECTION") && !env_var_set("SSH_CLIENT") && !env_var_set("SSH_TTY");
}

void open_in_browser(std::string_view url) {
    std::string lower = to_lower_ascii(url);
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) return;
    plat::SpawnOptions opts;
    opts.argv = {"xdg-open", std::string(url)};
    opts.in = opts.out = opts.err = plat::Stdio::null;
    opts.detached = true;
    auto child = plat::spawn(opts);
    if (!child) return;
    asio::co_spawn(runtime().io(), reap(std::move(*child)), asio::detached);
}

std::pair<int, size_t> workspace_role_rank(size_t index, const Json& workspace) {
    static constexpr std::string_view kRoles[] = {"owner", "admin", "member", "viewer"};
    auto role = json_str(workspace, "role");
    for (int rank = 0; rank < 4; ++rank)
        if (role == kRoles[rank]) return {rank, index};
    return {4, index};
}

Result<std::optional<std::string>> token_login_workspace(const std::optional<std::string>& requested,
                                                         const std::optional<std::string>& claim,
                                                         const std::optional<std::vector<Json>>& listed) {
    if (requested) {
        if (listed && !listed->empty()) {
            std::vector<std::string> ids;
            bool found = false;
            for (const Json& w : *listed) {
                auto id = json_str(w, "workspace_id");
                if (!id) continue;
                found = found || *id == *requested;
                ids.push_back(*id);
            }
            if (!found)
                return failf("this token has no access to workspace {}.\nIt can reach: {}\nRe-run with one of those, "
                             "or without --workspace.",
                             *requested, fmt::join(ids, ", "));
        }
        return requested;
    }
    if (claim) return claim;
    if (!listed || listed->empty()) return std::optional<std::string>();
    size_t best = 0;
    for (size_t i = 1; i < listed->size(); ++i)
        if (workspace_role_rank(i, (*listed)[i]) < workspace_role_rank(best, (*listed)[best])) best = i;
    return json_str((*listed)[best], "workspace_id");
}

void credential_health_enrolled(int64_t now_secs) {
    refresh_health_write(RefreshHealth{0, std::nullopt, now_secs});
    append_credential_log(home_dir(), "ENROLLED a new credential family via `tarn login` (failure run cleared)");
}

void login_success_print(const std::optional<std::string>& principal, const std::optional<std::string>& workspace,
                         const std::optional<std::string>& machine) {
    std::string out = "\nLogin successful!\n";
    out += fmt::format("  User: {}\n", principal.value_or("(unknown — token is not a JWT)"));
    out += fmt::format("  Workspace: {}\n", workspace.value_or("(unknown)"));
    if (machine) out += fmt::format("  Machine: {} (revoke it any time from the dashboard)\n", *machine);
    out += fmt::format("  Token saved to: {}\n", credentials_path(home_dir()).string());
    plat::print_out(out);
}

std::string login_usage_text() { return fmt::format(fmt::runtime(kUsage), kDefaultServerUrl); }

asio::awaitable<Result<void>> login_command(std::vector<std::string> words) {
    if (is_help_word(words)) {
        plat::print_out(login_usage_text());
        co_return Result<void>{};
    }
    LoginOptions opts = login_options(words);
    if (auto vexil = env_var("VEXIL_SERVER_URL"); vexil && !trim(*vexil).empty() &&
                                                  auth_base(*vexil) != opts.server)
        plat::print_out(fmt::format("  (ignoring VEXIL_SERVER_URL={} — that configures the `vexil` CLI, not the mesh.\n"
                                    "   For the mesh use VEXIL_MESH_SERVER_URL, or pass the URL: tarn login <url>)\n",
                                    *vexil));
    plat::print_out(fmt::format("Logging in to Vexil server: {}\n", opts.server));
    if (opts.token && !opts.token->empty()) co_return co_await login_with_token(std::move(opts));
    co_return co_await login_device_flow(std::move(opts.server), opts.flags, std::move(opts.workspace));
}

asio::awaitable<Result<void>> login_device_flow(std::string server, LoginFlags flags,
                                                std::optional<std::string> workspace) {
    const std::string hostname = machine_hostname();
    std::optional<Bytes> pubkey;
    if (auto key = device_identity_key()) {
        pubkey = device_public_key(*key);
    } else {
        plat::print_err(fmt::format("warning: could not prepare this machine's encryption key ({}).\n"
                                    "         Logging in WITHOUT end-to-end encryption for this machine.\n",
                                    key.error().message));
    }

    Json begin = Json::object();
    begin["hostname"] = hostname;
    begin["machine_id"] = machine_id_for(hostname);
    begin["client_name"] = fmt::format("tarn {} ({})", buildinfo::version, buildinfo::commit_short());
    begin["platform"] = fmt::format("{}/{}", kPlatformOs, buildinfo::arch);
    begin["permission"] = "admin";
    begin["workspace"] = workspace ? Json(*workspace) : Json(nullptr);
    begin["device_pubkey"] = pubkey ? Json(hex_lower(*pubkey)) : Json(nullptr);
    JsonResult answer = co_await json_request("POST", server + "/auth/device/begin", std::nullopt, json_compact(begin));
    if (!answer)
        co_return failf("could not start a login request against {}: {}\nIf this server predates device login, use: "
                        "tarn login --token <token>",
                        server, answer.error().message);
    auto codes = device_codes_of(*answer);
    if (!codes) co_return fail(codes.error());

    plat::print_out(fmt::format("\nTo connect this machine, open:\n\n    {}\n\n", codes->verification_uri_complete));
    if (!codes->user_code.empty())
        plat::print_out(fmt::format("and confirm this code:  {}\n\n(Or go to {} and type the code by hand.)\n",
                                    user_code_display(codes->user_code), codes->verification_uri));
    if (!flags.no_qr && (flags.qr || ::isatty(STDOUT_FILENO)) && !codes->verification_uri_complete.empty()) {
        if (auto symbol = qr_encode(codes->verification_uri_complete))
            plat::print_out(fmt::format("\nOr scan with your phone:\n\n{}\n", qr_render(*symbol)));
    }
    plat::print_out("\nWaiting for approval…  (Ctrl-C to cancel)\n");
    if (pubkey)
        plat::print_out(fmt::format("This machine's fingerprint:\n\n    {}\n\nApprove only if the browser shows the SAME "
                                    "fingerprint.\n\n",
                                    key_fingerprint(*pubkey)));
    if (browser_wanted(flags)) open_in_browser(codes->verification_uri_complete);

    auto approval = co_await poll_until_decided(server, *codes);
    if (!approval) co_return fail(approval.error());
    const Json& body = *approval;
    auto access = nonempty_str(body, "access_token");
    if (!access) co_return fail("server approved the request but returned no access token");
    std::optional<int64_t> access_exp;
    if (auto expires_in = json_i64(body, "expires_in"); expires_in && *expires_in > 0) {
        int64_t exp = 0;
        if (!__builtin_add_overflow(unix_now_secs(), *expires_in, &exp)) access_exp = exp;
    }
    auto approved = nonempty_str(body, "workspace_id");
    if (!approved) approved = jwt_workspace_claim(*access);
    auto principal = principal_of(*access);
    auto device_id = nonempty_str(body, "device_id");
    if (workspace && approved && *workspace != *approved)
        co_return failf("login asked for workspace {0} but it was approved into {1}.\nNothing was saved. Re-run `tarn "
                        "login --workspace {0}` and pick {0} on the approval page,\nor drop --workspace to accept {1}.",
                        *workspace, *approved);

    if (auto saved = credentials_save(Credentials{server, *access, nonempty_str(body, "refresh_token"), access_exp,
                                                  device_id});
        !saved)
        co_return fail(saved.error());
    std::optional<std::string_view> ws;
    if (approved) ws = *approved;
    if (auto env = env_file_update(server, *access, ws); !env) co_return fail(env.error());
    credential_health_enrolled(unix_now_secs());
    login_success_print(principal, approved, device_id);
    co_await login_relink_attachments();
    co_await login_reload_daemon();
    co_await mesh_health_probe(server, approved);
    co_return Result<void>{};
}

}  // namespace tarn::account
