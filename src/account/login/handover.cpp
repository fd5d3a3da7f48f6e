#include "account/login/handover.hpp"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "account/machine/attach.hpp"
#include "account/login/login.hpp"
#include "account/manage.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "daemon/life/lifecycle.hpp"
#include "daemon/life/markers.hpp"
#include "foundation/attachment.hpp"
#include "foundation/config.hpp"
#include "foundation/control.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/http/client.hpp"
#include "foundation/http/error.hpp"
#include "foundation/credentials/jwt.hpp"
#include "platform/files.hpp"

namespace tarn::account {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogoutMarkerText = "stopped by `tarn logout`\n";

std::string handover_strip_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text);
}

std::string handover_replace_prefix(std::string text, std::string_view from, std::string_view to) {
    if (text.starts_with(from)) text = std::string(to) + text.substr(from.size());
    return text;
}

void handover_warn(std::string_view text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

bool handover_path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

fs::path logout_marker_path() { return home_dir() / "daemon-stopped-by-logout"; }

asio::awaitable<void> login_relink_attachments() {
    auto login = credentials_load();
    if (!login) co_return;
    const std::optional<std::string> hint = jwt_workspace_claim(login->token);
    std::optional<std::string_view> hint_view;
    if (hint) hint_view = *hint;
    std::vector<std::string> relinked;
    std::vector<std::pair<std::string, std::string>> failed;
    const std::vector<ServedWorkspace> served_list = served_workspaces(hint_view);
    for (const ServedWorkspace& served : served_list) {
        if (served.primary) continue;
        auto creds = co_await derive_workspace_credential(served.name, *login);
        if (creds) {
            if (auto stored = attachment_rewrite(home_dir(), served.name, *creds); stored) {
                relinked.push_back(served.name);
                continue;
            } else {
                failed.emplace_back(served.name, stored.error().message);
            }
        } else {
            failed.emplace_back(served.name, creds.error().message);
        }
    }
    if (!relinked.empty())
        plat::print_out(fmt::format("\nRe-linked {} attached workspace(s): {}\n", relinked.size(),
                                    fmt::join(relinked, ", ")));
    for (const auto& [ws, error] : failed)
        handover_warn(fmt::format("\n[tarn] could NOT re-link the attached workspace {} — it will stay offline:\n  {}\n"
                                 "  if you no longer need it: tarn machine detach {}\n",
                                 ws, error.empty() ? "unknown error" : error, ws));
}

std::string reload_reply_text(const Result<Json>& reply) {
    std::string out;
    std::optional<std::string> reason;
    if (!reply) {
        reason = reply.error().message;
    } else if (json_bool(*reply, "ok") != true) {
        reason = json_str(*reply, "error").value_or("the daemon refused");
    }
    if (reason) {
        out = fmt::format("\nThe credential is saved, but this daemon did not load it ({}).\n"
                          "It keeps using the credential it started with until its connection is cycled:\n"
                          "  tarn machine restart           (stops the agent sessions on this computer)\n",
                          *reason);
    } else {
        std::vector<std::string> cycled;
        if (const Json* list = json_arr(*reply, "cycled"))
            for (const Json& ws : *list)
                if (ws.is_string()) cycled.push_back(ws.get<std::string>());
        if (cycled.empty())
            out = "\nThe credential is saved. The running daemon had no live connection to\n"
                  "cycle, so it reads this credential on its next reconnect attempt.\n";
        else
            out = fmt::format("\nThe credential is saved and the running daemon has LOADED it — it\n"
                              "reconnected {} ({}). No session was stopped.\n",
                              cycled.size() == 1 ? std::string("1 link") : fmt::format("{} links", cycled.size()),
                              fmt::join(cycled, ", "));
    }
    return out + "  tarn machine status            (check which workspace it is serving)\n";
}

asio::awaitable<void> login_reload_daemon() {
    if (co_await daemon_ping()) {
        ControlRequest request("credential_reload");
        request.add("reason", "`tarn login` replaced the stored credential");
        auto reply = co_await control_send(std::move(request));
        plat::print_out(reload_reply_text(reply));
        co_return;
    }
    const fs::path marker = logout_marker_path();
    if (!handover_path_exists(marker)) {
        plat::print_out("\nYou can now start the daemon: tarn machine start --daemon\n");
        co_return;
    }
    daemon::remove_file_quiet(marker);
    plat::print_out("\nThe credential is saved. Starting the daemon `tarn logout` stopped…\n");
    if (auto started = co_await daemon::daemon_start_background(); !started)
        plat::print_out(fmt::format("  could not start it: {}\n  start it yourself:  tarn machine start --daemon\n",
                                    started.error().message));
}

std::string mesh_health_url(std::string_view server, std::string_view workspace) {
    std::string url = service_url(handover_strip_slashes(server), workspace);
    url = handover_replace_prefix(std::move(url), "wss://", "https://");
    url = handover_replace_prefix(std::move(url), "ws://", "http://");
    return url + "/health";
}

asio::awaitable<void> mesh_health_probe(std::string server, std::optional<std::string> workspace) {
    if (!workspace || workspace->empty()) co_return;
    const std::string url = mesh_health_url(server, *workspace);
    auto answer = co_await request_timeout_poll(
        request_timeout_new(request_timeout_secs(), http_exchange("GET", url, std::nullopt, std::nullopt, std::nullopt)));
    std::string error;
    if (!answer)
        error = fmt::format("no reply within {}s", request_timeout_secs());
    else if (!*answer)
        error = answer->error().message;
    else
        co_return;
    std::string text = fmt::format("\n⚠ THE CREDENTIAL IS VALID BUT THIS MACHINE CANNOT REACH THE MESH.\n"
                                   "   tried: {}\n   error: {}\n",
                                   url, error);
    if (error.find("HandshakeFailure") != std::string::npos || to_lower_ascii(error).find("tls") != std::string::npos ||
        error.find("certificate") != std::string::npos) {
        const std::string pad(24, ' ');
        text += "\n   This looks like a TLS/certificate problem on the per-workspace subdomain.\n";
        text += pad + "The mesh is dialled as <workspace>.<host>, and a wildcard certificate covers only\n";
        text += pad + "ONE label: a certificate for *.<apex> does not cover <workspace>.<product>.<apex>.\n";
        text += pad + fmt::format("Try logging in against the apex host instead:  tarn login {}\n", kDefaultServerUrl);
    }
    text += "\n   `tarn machine start --daemon` will come up and retry forever without connecting.\n";
    handover_warn(text);
}

asio::awaitable<Result<void>> logout_command(std::vector<std::string>) {
    using namespace std::chrono_literals;
    const fs::path home = home_dir();
    const bool answered = co_await daemon_ping();
    // The stop marker keeps a supervised daemon down: a supervisor that restarted it now would
    // bring it back without a credential, and the next login would promise a reconnect that never
    // comes.
    if (auto stopped = co_await daemon::daemon_stop(false); !stopped)
        handover_warn(fmt::format("[tarn] warning: could not stop the daemon: {}\n", stopped.error().message));
    // A daemon without a supervisor removes `daemon.pid` last in its drain; the credential goes
    // only once it has finished with it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (answered && handover_path_exists(home / "daemon.pid") && std::chrono::steady_clock::now() < deadline)
        co_await sleep_for(50ms);
    if (answered) (void)plat::write_private_file_atomic(logout_marker_path(), kLogoutMarkerText);

    std::error_code ec;
    fs::remove(credentials_path(home), ec);
    if (ec) co_return failf("cannot remove {}: {}", credentials_path(home).string(), ec.message());
    const fs::path env = home / ".env";
    if (handover_path_exists(env)) fs::remove(env, ec);
    plat::print_out("Logged out (credentials removed).\n");
    co_return Result<void>{};
}

}  // namespace tarn::account
