/*
 * Prints the machine's status report by combining what the running daemon answers over the control
 * channel with what the stored credential and the workspace roster say. cli_status asks the daemon
 * first and that reply decides the path: without a daemon, a login line drawn from the stored
 * credential is all that follows; with one, the reply feeds the counters, the refusal and the
 * login line. cli_restart_health polls the same request until links_resolved accepts a reply, then
 * runs cli_status, which asks again rather than reusing that reply.
 */
#include "account/doctor/status.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "account/manage.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/timer.hpp"
#include "daemon/context.hpp"
#include "foundation/control.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/credentials/health.hpp"
#include "foundation/ids/machine.hpp"
#include "machine/node.hpp"
#include "mesh/link/link.hpp"
#include "platform/files.hpp"
#include "remote/roster.hpp"

namespace tarn::account {

namespace asio = boost::asio;

namespace {

// The re-announce period the roster lines quote.
constexpr int kRosterReannounceSecs = 60;
// Three days in seconds (3 × 86400). The bound is inclusive: 259200 seconds left still warns,
// 259201 prints nothing.
constexpr int64_t kExpiryWarnSecs = 259200;

void status_line(const std::string& text) { plat::print_out(text + "\n"); }

// An absent field reads as 0, so a 0 in the report does not prove that the daemon sent one.
uint64_t status_u64(const Json& reply, std::string_view key) { return json_u64(reply, key).value_or(0); }

// The presence of the `credential` object is itself the sign of a refusal; its fields just fill in
// the wording, and each has a fallback.
void print_refusal(const Json& reply) {
    const Json* credential = json_obj(reply, "credential");
    if (!credential) return;
    const uint64_t failures = json_u64(*credential, "failures").value_or(0);
    const std::string detail = json_str(*credential, "detail").value_or("");
    const std::string remedy = json_str(*credential, "remedy")
                                   .value_or("run `tarn login` on this machine — its stored credential is being refused");
    status_line(fmt::format("credential: REFUSED by the server ({} failure{}) — {}", failures,
                            failures == 1 ? "" : "s", remedy));
    if (!detail.empty()) status_line(fmt::format("  last error: {}", detail));
}

void print_local_credential(const Credentials& creds, int64_t now) {
    if (!creds.access_exp) return;
    const int64_t remaining = *creds.access_exp - now;
    // Zero seconds left already counts as expired. With an expiry of 1000 and a now of 1090,
    // remaining is -90; it is negated before the unsigned cast, which gives 90 and then 90000
    // milliseconds.
    if (remaining <= 0) {
        status_line(fmt::format("credential: EXPIRED {} ago — this machine cannot authenticate until it is renewed",
                                human_duration(uint64_t(-remaining) * 1000)));
        status_line("  renew it: tarn login");
    } else if (remaining <= kExpiryWarnSecs) {
        status_line(fmt::format("credential: expires in {} — renew with `tarn login`",
                                human_duration(uint64_t(remaining) * 1000)));
    }
}

void print_refresh_health(int64_t now) {
    const RefreshHealth health = refresh_health_read();
    if (health.consecutive_failures == 0) return;
    std::string suffix;
    // The span is added when the first failure lies before now. After a clock set back the
    // difference would be negative, and the unsigned cast would turn it into an enormous duration.
    if (health.first_failure_at && now > *health.first_failure_at)
        suffix = fmt::format(" over the last {}", human_duration(uint64_t(now - *health.first_failure_at) * 1000));
    status_line(fmt::format("credential refresh: FAILING — {} consecutive failure(s){}", health.consecutive_failures,
                            suffix));
    status_line("  this machine will drop off the mesh when the token expires: tarn login");
}

asio::awaitable<void> print_roster_line() {
    auto creds = credentials_load();
    if (!creds) co_return;
    auto workspace = machine::resolve_workspace(creds->token);
    if (!workspace) co_return;
    const std::string service = fmt::format("tarnkit-machine-{}", machine_id());
    auto rows = co_await remote::discover_machine_rows(*creds, *workspace);
    if (!rows) {
        // A failed ask says nothing about the roster's content, so it must not be reported as
        // ABSENT.
        status_line(fmt::format("mesh sees this machine as: UNKNOWN (could not ask: {})", rows.error().message));
        co_return;
    }
    auto row = std::find_if(rows->begin(), rows->end(), [&](const remote::MachineRow& r) { return r.service_id == service; });
    if (row == rows->end()) {
        status_line(fmt::format("mesh sees this machine as: ABSENT from the roster (⚠ the daemon believes it is "
                                "connected; it re-announces itself within ~{}s — see #0105)",
                                kRosterReannounceSecs));
        co_return;
    }
    // An empty presence prints as "(none reported)" and, not being "PRESENT", also gets the
    // half-open warning below.
    status_line(fmt::format("mesh sees this machine as: {}", row->presence.empty() ? "(none reported)" : row->presence));
    if (row->presence != "PRESENT")
        status_line(fmt::format("  ⚠ the daemon believes it is connected and the mesh does NOT — this is a half-open "
                                "link. The daemon re-announces itself within ~{}s; if it still reads this way after a "
                                "couple of minutes, check `{}` for `[tarnkit:reannounce]` lines.",
                                kRosterReannounceSecs, daemon::daemon_log_path().string()));
}

void print_login_line(const Json& reply) {
    const bool logged_in = json_bool(reply, "logged_in").value_or(false);
    const std::string server = json_str(reply, "server").value_or("-");
    // A reply that has the array gets the per-link line even if the array cannot be parsed, which
    // then counts as no links; the plain yes/no line is for replies without it.
    if (const Json* member = json_arr(reply, "mesh_links")) {
        auto links = mesh::link_states_from_json(*member).value_or(mesh::LinkStates{});
        std::optional<std::string> login;
        if (logged_in) login = server;
        status_line(mesh::mesh_login_line(login, links));
        return;
    }
    status_line(logged_in ? fmt::format("login: yes ({})", server) : "login: no");
}

// Whether a status reply shows the mesh links settled: a refused credential is settled; else
// every link of a non-empty list has left "connecting".
bool links_resolved(const Json& reply) {
    if (json_obj(reply, "credential")) return true;
    const Json* links = json_arr(reply, "mesh_links");
    // Without this check an empty list would fall through the loop and count as settled.
    if (!links || links->empty()) return false;
    for (const Json& link : *links) {
        // A link that reports no state is taken as still connecting, so the wait goes on.
        if (json_str(link, "state").value_or("connecting") == "connecting") return false;
    }
    return true;
}

}  // namespace

asio::awaitable<Result<void>> cli_status() {
    auto reply = co_await control_send(ControlRequest("status"));
    if (!reply) {
        // The absent daemon is recognised by this wording in the error message. If the message
        // changes, a stopped daemon turns from a normal report into a failure.
        if (reply.error().message.find("daemon not running") == std::string::npos) co_return fail(reply.error());
        status_line("daemon: not running");
        auto creds = credentials_load();
        status_line(creds ? fmt::format("login: yes ({})", creds->server) : "login: no");
        co_return Result<void>{};
    }
    status_line(fmt::format("daemon: running (pid {}, up {}s)", status_u64(*reply, "pid"), status_u64(*reply, "uptime_s")));
    status_line(fmt::format("tunnels: {}", status_u64(*reply, "tunnel_count")));
    print_refusal(*reply);
    if (auto creds = credentials_load()) {
        // Taken once, so the expiry and the refresh lines measure from the same instant.
        const int64_t now = unix_now_secs();
        print_local_credential(*creds, now);
        print_refresh_health(now);
    }
    co_await print_roster_line();
    print_login_line(*reply);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> status_report_command(std::vector<std::string>) { co_return co_await cli_status(); }

asio::awaitable<void> cli_restart_health() {
    using Clock = std::chrono::steady_clock;
    // The limit is tested before each ask, so an ask begun just inside it may finish later. The
    // warning below carries its own 15, which has to change together with this value.
    constexpr auto kSettle = std::chrono::seconds(15);
    const auto began = Clock::now();
    bool resolved = false;
    while (Clock::now() - began < kSettle) {
        // A failed ask is not an error here: the loop sleeps and tries again, which covers a
        // daemon that does not answer yet.
        auto reply = co_await control_send(ControlRequest("status"));
        if (reply && links_resolved(*reply)) {
            resolved = true;
            break;
        }
        co_await sleep_for(std::chrono::milliseconds(500));
    }
    if (!resolved)
        status_line(fmt::format("⚠ the mesh link had not resolved {}s after the restart, so the lines below may still "
                                "read `connecting` — that is NOT a clean bill of health. Re-run `tarn machine status`.",
                                15));
    if (auto shown = co_await cli_status(); !shown) {
        status_line(fmt::format("⚠ could not read this machine's health after the restart: {}", shown.error().message));
        status_line("  the daemon itself did restart — run `tarn machine status` to see whether it is on the mesh.");
    }
}

}  // namespace tarn::account
