#include "cli/fleet/ensure.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/shellquote.hpp"
#include "base/text.hpp"
#include "cli/fleet/fleet.hpp"
#include "cli/machine/remote.hpp"
#include "mesh/link/call.hpp"
#include "platform/files.hpp"
#include "remote/roster.hpp"
#include "remote/servicecall.hpp"
#include "remote/exec.hpp"
#include "workspace/hosts.hpp"
#include "workspace/scp.hpp"

namespace tarn::cli {

namespace asio = boost::asio;

namespace {

// Whether the machine answers at all: 30 tries, 3 s apart, of `tarn --version` through `bash`.
asio::awaitable<bool> ensure_wait_back(mesh::MeshCaller& caller, const remote::MachineRow& row) {
    std::optional<std::string> key;
    if (auto k = json_str(row.config, "devicePubkey"); k && !k->empty()) key = *k;
    for (int attempt = 0; attempt < 30; ++attempt) {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(3));
        co_await timer.async_wait(asio::use_awaitable);
        Json args = Json::array({"tarn --version"});
        std::string service = row.service_id;
        std::optional<std::string> hint = key;
        auto answer = co_await mesh::mesh_call(caller, std::move(service), "bash", std::move(args), std::move(hint));
        if (answer) co_return true;
    }
    co_return false;
}

// The credential, the selected roster rows and a mesh caller; nothing (said on standard output)
// when the roster is empty.
struct EnsureSetup {
    remote::CredsAndWs cw;
    std::vector<remote::MachineRow> targets;
    mesh::MeshCaller caller;
};

asio::awaitable<Result<std::optional<EnsureSetup>>> ensure_setup(std::optional<std::string> machine) {
    auto cw = co_await remote::creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto rows = co_await remote::discover_machine_rows(cw->creds, cw->workspace);
    if (!rows) co_return fail(rows.error());
    std::vector<remote::MachineRow> targets;
    for (auto& r : *rows)
        if (!machine || machine_filter_matches(r.service_id, *machine)) targets.push_back(std::move(r));
    if (targets.empty()) {
        if (machine) co_return failf("no machine matching '{}' — `tarn fleet status` lists them", terminal_safe(*machine));
        plat::print_out("No machines found.\n");
        co_return std::optional<EnsureSetup>();
    }
    auto caller = co_await remote::mesh_caller_for(cw->creds, cw->workspace);
    if (!caller) co_return fail(caller.error());
    EnsureSetup setup{std::move(*cw), std::move(targets), std::move(*caller)};
    co_return std::optional<EnsureSetup>(std::move(setup));
}

// One command on the host, its output captured.
asio::awaitable<Result<remote::RemoteExecOutcome>> ensure_host_run(std::string workspace, std::string host,
                                                                   std::string command) {
    auto picked = co_await workspace::remote_pick_host(std::move(workspace), std::nullopt, std::move(host), false);
    if (!picked) co_return fail(picked.error());
    remote::HostTarget target = remote::host_target_from_node(picked->node);
    remote::RemoteExecOptions options;
    options.caller = "tarn fleet ensure";
    co_return co_await remote::remote_exec_run(std::move(picked->creds), std::move(picked->workspace),
                                               std::move(command), std::move(target), std::move(options), true);
}

// Runs mktemp -d on the host and hands back the folder it made.
asio::awaitable<Result<std::string>> ensure_ship_dir(std::string workspace, std::string host, std::string_view sha) {
    auto ran = co_await ensure_host_run(std::move(workspace), std::move(host), ensure_ship_dir_command(sha));
    if (!ran) co_return fail(ran.error());
    std::string dir = ran->captured_stdout.value_or("");
    while (!dir.empty() && dir.back() == '\n') dir.pop_back();
    const std::string prefix = fmt::format("/tmp/tarn-ensure-{}.", sha.substr(0, 12));
    if (ran->exit_code != 0 || !dir.starts_with(prefix) || dir.find_first_of("/\n", prefix.size()) != std::string::npos)
        co_return failf("could not make a private folder for it (remote exit {})", ran->exit_code);
    co_return dir;
}

// The wait for each daemon, the skills phase and the end state, whichever way phase 1 installed.
asio::awaitable<Result<uint32_t>> ensure_converge_rest(mesh::MeshCaller& caller,
                                                       const std::vector<remote::MachineRow>& targets,
                                                       const std::optional<std::string>& machine);

}  // namespace

std::string ensure_ship_dir_command(std::string_view sha) {
    return fmt::format("mktemp -d /tmp/tarn-ensure-{}.XXXXXXXX", sha.substr(0, 12));
}

std::string ensure_phase1_command(std::string_view sha, const std::optional<std::string>& claude_version) {
    const std::string short_hash(sha.substr(0, 12));
    // The liveness probe is spliced into the detached shell's own command line, so a plain pattern
    // would find that shell and call every daemon live; "[_]" matches the daemon's word but not itself.
    // The log is kept in the account's own state folder: a fixed name in /tmp is one another account
    // of the host could create first (or link elsewhere) and so read or redirect what is appended.
    std::string s =
        "set -u; mkdir -p \"$HOME/.tarn\"; LOG=\"$HOME/.tarn/ensure.log\"; ROLL=\"$HOME/.tarn/bin/tarn.rollback\"; HEAL_WAIT=\"${TARN_HEAL_WAIT:-60}\"; "
        "LIVE=\"${LIVE:-pgrep -f [_]_tarnkit_supervised_child=$HOME/.tarn}\"; "
        "OLD=$(readlink -f \"$HOME/.tarn/bin/tarn\" 2>/dev/null || true); "
        "if [ -n \"$OLD\" ] && [ -x \"$OLD\" ]; then cp -f \"$OLD\" \"$ROLL\" && echo \"rollback copy: $OLD\" >> \"$LOG\"; "
        "fi; ";
    if (claude_version) {
        const std::string v = shell_single_quote(*claude_version);
        s += fmt::format("claude install {} >/dev/null 2>&1 || claude update >/dev/null 2>&1; ", v);
    }
    // The binary is taken only from a folder of ours that mktemp made (another account cannot make
    // or write into one), and only when it is still the one shipped.
    s += workspace::kScpSha256Def;
    s += fmt::format("R=; for d in /tmp/tarn-ensure-{h}.*; do if [ -d \"$d\" ] && [ ! -L \"$d\" ] && [ -O \"$d\" ] && "
                     "[ -f \"$d/tarn\" ] && [ ! -L \"$d/tarn\" ] && [ \"$(__tarn_sha256 < \"$d/tarn\")\" = {sha} ]; then "
                     "R=\"$d/tarn\"; fi; done; if [ -z \"$R\" ]; then echo \"the shipped binary is not here — NOT "
                     "installing\" | tee -a \"$LOG\"; exit 1; fi; ",
                     fmt::arg("h", short_hash), fmt::arg("sha", shell_single_quote(sha)));
    s += fmt::format("mkdir -p \"$HOME/tarn-bin\"; chmod +x \"$R\"; mv \"$R\" \"$HOME/tarn-bin/tarn-{h}\"; "
                     "rmdir \"${{R%/tarn}}\" 2>/dev/null; "
                     "ln -sfn \"$HOME/tarn-bin/tarn-{h}\" \"$HOME/.tarn/bin/tarn\"; echo \"installed tarn-{h}\" >> \"$LOG\"; ",
                     fmt::arg("h", short_hash));
    s += "if ! tarn --version; then echo \"new binary does not run — NOT restarting\" | tee -a \"$LOG\"; exit 1; fi; "
         "setsid nohup sh -c \"sleep 3; tarn machine restart >> $LOG 2>&1; sleep $HEAL_WAIT; if $LIVE >/dev/null; then "
         "echo self-heal:not-needed-daemon-live >> $LOG; else echo self-heal:restoring-$ROLL >> $LOG; \\\"$ROLL\\\" "
         "machine start >> $LOG 2>&1; fi\" >> \"$LOG\" 2>&1 & "
         "echo armed-with-self-heal";
    return fmt::format("bash -lc {}", shell_single_quote(s));
}

asio::awaitable<Result<uint32_t>> fleet_ensure_from(std::string from, std::optional<std::string> version,
                                                    std::optional<std::string> machine) {
    auto setup = co_await ensure_setup(machine);
    if (!setup) co_return fail(setup.error());
    if (!*setup) co_return 0u;
    EnsureSetup& set = **setup;
    const remote::CredsAndWs* cw = &set.cw;
    std::vector<remote::MachineRow>& targets = set.targets;
    mesh::MeshCaller* caller = &set.caller;

    auto bytes = workspace::scp_read_local(from);
    if (!bytes) co_return fail(bytes.error());
    const std::string sha = sha256_lower_hex(*bytes);
    for (const auto& t : targets) {
        plat::print_out(fmt::format("  shipping {} bytes to {}\n", bytes->size(), t.service_id));
        std::string host = remote::machine_short_name(t.service_id);
        // A private folder made on the host for this copy: a name known in advance (from the digest)
        // could be made first by another account there.
        auto dir = co_await ensure_ship_dir(cw->workspace, host, sha);
        if (!dir) co_return failf("{}: could not receive the binary: {}", t.service_id, dir.error().message);
        std::optional<std::string> ws = cw->workspace;
        std::string local = from;
        std::string path = *dir + "/tarn";
        auto shipped = co_await workspace::scp_command(std::move(ws), std::nullopt, false, std::move(local), host,
                                                       std::move(path));
        if (!shipped) {
            // A failed copy has removed its part file; the folder made for it goes too (only if empty).
            (void)co_await ensure_host_run(cw->workspace, host, fmt::format("rmdir {}", shell_single_quote(*dir)));
            co_return failf("{}: could not receive the binary: {}", t.service_id, shipped.error().message);
        }
        plat::print_out(fmt::format("  {}: received and verified {}\n", t.service_id, sha.substr(0, 16)));
    }

    plat::print_out(fmt::format("phase 1/2 — installing (connector{}) and scheduling a detached daemon restart\n\n",
                                version ? " + claude" : ""));
    // A machine that failed phase 1 ends the run after the summary: nothing was restarted there, and
    // waiting for it or syncing its skills would report a convergence that did not happen.
    std::string phase1 = ensure_phase1_command(sha, version);
    std::string started = "started";
    auto installed = co_await fleet_fanout(std::move(phase1), std::move(started), machine);
    if (installed && *installed != 0) co_return *installed;
    co_return co_await ensure_converge_rest(*caller, targets, machine);
}

asio::awaitable<Result<uint32_t>> fleet_ensure_published(std::optional<std::string> version,
                                                         std::optional<std::string> machine) {
    auto setup = co_await ensure_setup(machine);
    if (!setup) co_return fail(setup.error());
    if (!*setup) co_return 0u;
    EnsureSetup& set = **setup;
    const remote::CredsAndWs* cw = &set.cw;
    std::vector<remote::MachineRow>& targets = set.targets;
    mesh::MeshCaller* caller = &set.caller;

    plat::print_out(fmt::format("phase 1/2 — installing (connector{}) and scheduling a detached daemon restart\n\n",
                                version ? " + claude" : ""));
    // Each machine installs the signed published release itself and rolls back on its own if the
    // new build does not prove itself; nothing downloaded is piped into a shell.
    size_t refused = 0;
    for (const auto& t : targets) {
        Json args = Json::array({Json{{"force", true}}});
        auto answer = co_await remote::call_service(cw->creds, cw->workspace, t.service_id, "upgradeConnector",
                                                    std::move(args));
        if (answer) {
            const std::string from = answer->is_object() ? json_str(*answer, "from").value_or("?") : "?";
            plat::print_out(fmt::format("  {}: upgrade started (from {})\n", t.service_id, terminal_safe(from)));
        } else {
            ++refused;
            plat::print_out(fmt::format("  {}: REFUSED — {}\n", t.service_id, terminal_safe(answer.error().message)));
        }
    }
    if (refused > 0) co_return 1u;
    if (version) {
        const std::vector<std::string> claude_words = {"upgrade-claude", "-v", *version};
        auto line = fleet_fanout_command(claude_words);
        if (line && !*line) co_return fail(line->error());
        if (line) {
            std::string command = **line;
            std::string word = "machines upgraded";
            auto claude = co_await fleet_fanout(std::move(command), std::move(word), machine);
            if (claude && *claude != 0) co_return *claude;
        }
    }
    co_return co_await ensure_converge_rest(*caller, targets, machine);
}

namespace {

asio::awaitable<Result<uint32_t>> ensure_converge_rest(mesh::MeshCaller& caller,
                                                       const std::vector<remote::MachineRow>& targets,
                                                       const std::optional<std::string>& machine) {
    plat::print_out("\nwaiting for daemons to come back…\n");
    for (const auto& t : targets) {
        const bool back = co_await ensure_wait_back(caller, t);
        plat::print_out(fmt::format("  {:<24} {}\n", utf8_prefix(t.service_id, 22), back ? "back" : "STILL DOWN — skipped below"));
    }

    plat::print_out("\nphase 2/2 — syncing each machine's own skill family\n\n");
    std::optional<std::string> only = machine;
    // The restart log exists only where phase 1 scheduled a restart (a signed update writes none):
    // its absence is no failure of the sync.
    std::string phase2 =
        "bash -lc 'tarn skills sync --force 2>&1 | tail -2; tail -2 \"$HOME/.tarn/ensure.log\" 2>/dev/null || true'";
    std::string synced_word = "synced";
    auto synced = co_await fleet_fanout(std::move(phase2), std::move(synced_word), std::move(only));
    if (synced && *synced != 0) co_return *synced;

    plat::print_out("\nend state:\n\n");
    co_return co_await machine_list_report();
}

}  // namespace

}  // namespace tarn::cli
