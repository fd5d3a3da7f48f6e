#include "update/rescue/door.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/buildinfo.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "foundation/credentials/jwt.hpp"
#include "foundation/config.hpp"
#include "foundation/ids/machine.hpp"
#include "mesh/mesh.hpp"
#include "platform/files.hpp"
#include "platform/lineappend.hpp"
#include "platform/process.hpp"
#include "platform/proctable.hpp"
#include "remote/exec.hpp"
#include "remote/servicecall.hpp"
#include "update/rescue/companion.hpp"
#include "update/upgrade/teststop.hpp"

namespace tarn::update {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

std::string rescue_service_id(std::string_view machine_id) {
    return fmt::format("{}{}", remote::kMachinePrefix, machine_id);
}

// The workspace a credential acts in: VEXIL_WORKSPACE when set, else the one its token names.
std::optional<std::string> rescue_workspace(std::string_view token) {
    if (auto ws = env_var("VEXIL_WORKSPACE")) {
        std::string_view t = trim_unicode(*ws);
        if (!t.empty()) return std::string(t);
    }
    return jwt_workspace_named(token);
}

constexpr int64_t kDoorWindowSecs = 7'200;

asio::awaitable<void> door_pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait(asio::use_awaitable);
}

void door_log(const std::string& line) { log_line(line); }

// A small file of ours that holds one decimal number.
std::optional<int64_t> door_read_number(const fs::path& path) {
    auto text = plat::read_untrusted_file(path, 64, true);
    if (!text || !*text) return std::nullopt;
    auto n = parse_u64_decimal(trim(**text));
    if (!n || *n == 0 || *n > 0x7fffffff) return std::nullopt;
    return static_cast<int64_t>(*n);
}

std::string door_pid_list(const std::vector<int32_t>& pids) { return fmt::format("[{}]", fmt::join(pids, ", ")); }

// The texts that mark a door on a command line.
std::vector<std::string> door_words(const fs::path& home, const std::string& node) {
    return {(rescue_dir(home) / "state").string(), rescue_keplard_path(home).string(), node};
}

struct DoorSweep {
    std::vector<int32_t> doors;
    std::vector<int32_t> unidentified;
    bool command_lines_unreadable = false;
};

DoorSweep door_ledger_sweep(const fs::path& home, const std::string& node) {
    DoorSweep out;
    auto text = plat::read_untrusted_file(rescue_ledger_path(home), 1 << 20, true);
    if (!text || !*text) return out;
    std::vector<int32_t> candidates;
    const int32_t self = static_cast<int32_t>(::getpid());
    for (std::string_view rest = **text; !rest.empty();) {
        const size_t nl = rest.find('\n');
        const std::string_view line = trim(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        auto n = parse_u64_decimal(line);
        if (!n || *n == 0 || *n > 0x7fffffff) continue;
        const auto pid = static_cast<int32_t>(*n);
        if (pid == self || !plat::process_alive(pid)) continue;
        if (std::ranges::find(candidates, pid) == candidates.end()) candidates.push_back(pid);
    }
    const auto words = door_words(home, node);
    const auto lines = plat::command_lines_by_pid(candidates);
    for (int32_t pid : candidates) {
        auto it = lines.find(pid);
        if (it == lines.end()) {
            if (plat::process_alive(pid)) {
                out.unidentified.push_back(pid);
                continue;
            }
            out.command_lines_unreadable = true;
            break;
        }
        if (trim(it->second).empty()) out.unidentified.push_back(pid);
        else if (rescue_holds_word(it->second, words)) out.doors.push_back(pid);
    }
    return out;
}

std::vector<int32_t> door_identity_scan(const fs::path& home, const std::string& node) {
    const std::vector<std::string> state_word{(rescue_dir(home) / "state").string()};
    const std::vector<std::string> node_word{node};
    std::vector<int32_t> out;
    const auto pids = plat::marked_pids(node);
    const auto lines = plat::command_lines_by_pid(pids);
    for (const auto& [pid, line] : lines)
        if (rescue_holds_word(line, node_word) && rescue_holds_word(line, state_word)) out.push_back(pid);
    return out;
}

// The recorded door, when it is alive and its command line proves it is one.
std::optional<int32_t> door_recorded_pid(const fs::path& home, const std::string& node) {
    auto pid = door_read_number(rescue_pid_path(home));
    if (!pid || !plat::process_alive(*pid)) return std::nullopt;
    auto line = plat::process_command_line(*pid);
    if (!line || !rescue_holds_word(*line, door_words(home, node))) return std::nullopt;
    return static_cast<int32_t>(*pid);
}

// Evicts every earlier door that can be identified; a refusal text when the way stays blocked.
asio::awaitable<std::optional<std::string>> door_clear_way(fs::path home, std::string node) {
    std::vector<int32_t> evict;
    if (auto recorded = door_recorded_pid(home, node)) evict.push_back(*recorded);
    const DoorSweep sweep = door_ledger_sweep(home, node);
    for (int32_t pid : sweep.doors) {
        if (std::ranges::find(evict, pid) != evict.end()) continue;
        door_log(fmt::format("[rescue] {}: pid {} is a door THIS daemon started and is not the one we recorded — "
                             "evicting it too (#0495).",
                             node, pid));
        evict.push_back(pid);
    }
    for (int32_t pid : door_identity_scan(home, node)) {
        if (std::ranges::find(evict, pid) != evict.end()) continue;
        door_log(fmt::format("[rescue] {}: pid {} holds this door's identity but is not the one we recorded — a "
                             "leaked node from an earlier rotation (#0148). Evicting it too.",
                             node, pid));
        evict.push_back(pid);
    }
    if (sweep.command_lines_unreadable)
        door_log(fmt::format("[rescue] {}: `ps` is unavailable on this box, so the spawn ledger cannot be checked by "
                             "argv — duplicate doors are bounded only by the child's keplard.pid lock (#0495)",
                             node));
    const std::string refusal = fmt::format("the previous {} would not die, so it still holds this machine's door "
                                            "identity; starting a second one would put two registrants on one "
                                            "service id",
                                            node);
    if (!sweep.unidentified.empty()) {
        door_log(fmt::format("[rescue] {}: {} are doors this daemon started, still alive, and `ps` would not say what "
                             "they are — refusing to start another rather than guessing (#0495)",
                             node, door_pid_list(sweep.unidentified)));
        co_return refusal;
    }
    std::error_code ec;
    fs::remove(rescue_pid_path(home), ec);
    fs::remove(rescue_expires_path(home), ec);
    if (evict.empty()) co_return std::nullopt;
    door_log(fmt::format("[rescue] {}: taking over from {} running node(s) {}", node, evict.size(),
                         door_pid_list(evict)));
    std::vector<int64_t> targets(evict.begin(), evict.end());
    plat::StopTimings timings;
    timings.grace = std::chrono::seconds(5);
    const bool all_gone = co_await plat::pids_stop_with_grace(targets, timings);
    if (!all_gone) {
        door_log(fmt::format("[rescue] {}: a node survived SIGKILL and still holds this identity — the replacement "
                             "door will be refused the {} lock. This machine may be left without a door.",
                             node, (home / "keplard.pid").string()));
        co_return refusal;
    }
    fs::remove(rescue_ledger_path(home), ec);
    co_return std::nullopt;
}

void door_ledger_record(const fs::path& home, int32_t pid) {
    const fs::path ledger = rescue_ledger_path(home);
    std::error_code ec;
    fs::create_directories(rescue_dir(home), ec);
    // A part line a killed writer left is fenced off, so this pid is never read glued to it.
    std::optional<std::string> why;
    if (ec)
        why = ec.message();
    else if (auto appended = plat::append_lines_at(ledger, fmt::format("{}\n", pid), plat::TornTail::fence); !appended)
        why = appended.error().message;
    if (why)
        door_log(fmt::format("[rescue] could not record door pid {} in {} ({}) — if this daemon is restarted before "
                             "the next rotation, that door will only be found by the pgrep sweep",
                             pid, ledger.string(), *why));
}

struct DoorLaunch {
    Credentials creds;
    std::string workspace;
    std::string node;
    std::string machine_id;
};

Result<int32_t> keplard_spawn(const fs::path& home, const KeplardBinary& bin, const DoorLaunch& door) {
    const KeplardCapabilities& caps = bin.caps;
    const bool always_on = rescue_always_on(home);
    if (!caps.takes_machine_id)
        door_log(fmt::format("[rescue] {} will register as its own machine, not as part of {}: this keplard build "
                             "takes no `-machine-id` (#0144)",
                             door.node, door.machine_id));
    if (!caps.takes_guard)
        door_log(fmt::format("[rescue] {} will hold NO door: this keplard build takes no `-guard-home`, so it cannot "
                             "take {}, and a second one would register beside it instead of refusing. The number of "
                             "live doors on this box is bounded ONLY by this daemon's ledger (#0495). Publish a newer "
                             "keplard: keplard/publish.sh",
                             door.node, (home / "keplard.pid").string()));
    else if (!always_on && !caps.takes_guard_restart)
        door_log(fmt::format("[rescue] {} is a SWAP-WINDOW door and this keplard build takes no `-guard-restart`, so "
                             "`-guard-home` would mean lock AND revive — it would restart the connector this swap is "
                             "holding down. Withholding the door for this window; duplicates are bounded by this "
                             "daemon's ledger (#0495). Publish a newer keplard.",
                             door.node));
    if (!caps.takes_token_file)
        door_log(fmt::format("[rescue] {} CANNOT RENEW its bearer: this keplard build takes no `-token-file`, so it "
                             "holds the access token it was handed until that expires and then exits. The daemon "
                             "replaces it before expiry (see `door_deadline`), but a door that outlives its daemon "
                             "dies with its token. Publish a newer keplard: keplard/publish.sh (#1292)",
                             door.node));
    const fs::path log = rescue_log_path(home);
    plat::UniqueFd log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!log_fd) return failf("could not open {}: {}", log.string(), std::strerror(errno));
    plat::SpawnOptions opts;
    opts.argv = {bin.path.string(), "-server",   door.creds.server, "-workspace", door.workspace,
                 "-name",           door.node,   "-state-dir",      (rescue_dir(home) / "state").string()};
    if (caps.takes_token_file) {
        opts.argv.push_back("-token-file");
        opts.argv.push_back(rescue_token_path(home).string());
    }
    if (caps.takes_machine_id) {
        opts.argv.push_back("-machine-id");
        opts.argv.push_back(door.machine_id);
    }
    if (caps.takes_guard && (always_on || caps.takes_guard_restart)) {
        opts.argv.push_back("-guard-home");
        opts.argv.push_back(home.string());
        if (caps.takes_guard_restart) opts.argv.push_back(always_on ? "-guard-restart=true" : "-guard-restart=false");
        if (auto self = plat::own_executable()) {
            opts.argv.push_back("-guard-tarn");
            opts.argv.push_back(*self);
        }
    }
    opts.env["TARN_KEPLARD_TOKEN"] = door.creds.token;
    opts.in = plat::Stdio::null;
    opts.out = plat::Stdio::file;
    opts.err = plat::Stdio::file;
    opts.files[1] = log_fd.get();
    opts.files[2] = log_fd.get();
    // A session of its own: the door must outlive this process and its terminal.
    opts.detached = true;
    auto child = plat::spawn(opts);
    if (!child) return fail(child.error());
    return static_cast<int32_t>(child->pid);
}

// The first eight lines of the door's log, for a door that never showed up.
std::string door_log_summary(const fs::path& home) {
    auto text = plat::read_untrusted_file(rescue_log_path(home), 1 << 20, true);
    if (!text) return fmt::format("(no log: {})", text.error().message);
    if (!*text) return "(no log: it was never written)";
    std::vector<std::string> lines;
    for (std::string_view rest = **text; !rest.empty() && lines.size() < 8;) {
        const size_t nl = rest.find('\n');
        lines.emplace_back(terminal_safe(std::string(trim(rest.substr(0, nl)))));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    return fmt::format("{}", fmt::join(lines, " | "));
}

std::optional<mesh::Node> door_present_row(const std::vector<mesh::Node>& nodes, std::string_view service_id) {
    for (const auto& n : nodes)
        if (n.id == service_id && n.presence == "PRESENT") return n;
    return std::nullopt;
}

RescueOutcome door_not_needed(std::string text) { return {RescueOutcome::Kind::NotNeeded, std::move(text)}; }
RescueOutcome door_none(std::string text) { return {RescueOutcome::Kind::NoSecondConnection, std::move(text)}; }

}  // namespace

std::string rescue_machine_id(const fs::path& home) {
    return machine_id_resolve(short_host_name(), home, env_var("TARNKIT_MACHINE_ID"));
}

std::string rescue_node_name(std::string_view machine_id) { return fmt::format("{}-rescue", machine_id); }

fs::path rescue_dir(const fs::path& home) { return home / "rescue"; }
fs::path rescue_pid_path(const fs::path& home) { return rescue_dir(home) / "rescue.pid"; }
fs::path rescue_expires_path(const fs::path& home) { return rescue_dir(home) / "rescue.expires"; }
fs::path rescue_persistent_path(const fs::path& home) { return rescue_dir(home) / "persistent"; }
fs::path rescue_ledger_path(const fs::path& home) { return rescue_dir(home) / "spawned.pids"; }
fs::path rescue_log_path(const fs::path& home) { return rescue_dir(home) / "rescue.log"; }
fs::path rescue_keplard_path(const fs::path& home) { return home / "bin" / "keplard"; }

bool rescue_always_on(const fs::path& home) {
    std::error_code ec;
    return fs::exists(rescue_persistent_path(home), ec);
}

Result<void> rescue_always_on_set(const fs::path& home, bool on) {
    std::error_code ec;
    if (!on) {
        if (!fs::remove(rescue_persistent_path(home), ec) && ec)
            return failf("could not remove {}: {}", rescue_persistent_path(home).string(), ec.message());
        return {};
    }
    fs::create_directories(rescue_dir(home), ec);
    if (ec) return failf("could not create {}: {}", rescue_dir(home).string(), ec.message());
    return plat::write_private_file_atomic(rescue_persistent_path(home), "always-on");
}

bool rescue_holds_word(std::string_view line, const std::vector<std::string>& words) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    for (const std::string& w : words) {
        if (w.empty()) continue;
        for (size_t at = line.find(w); at != std::string_view::npos; at = line.find(w, at + 1)) {
            const size_t end = at + w.size();
            if ((at == 0 || blank(line[at - 1])) && (end == line.size() || blank(line[end]))) return true;
        }
    }
    return false;
}

asio::awaitable<Result<void>> rescue_echo_check(Credentials creds, std::string workspace, mesh::Node node) {
    const std::string nonce = fmt::format("rescue-{}-{}", ::getpid(), now_ms() / 1000);
    remote::HostTarget host{node.id, node.id, "unknown"};
    remote::RemoteExecOptions options;
    options.max_secs = 20;
    const std::string command = "echo " + nonce;
    auto ran = co_await remote::remote_exec_run(std::move(creds), std::move(workspace), command, host, options, true);
    if (!ran) co_return fail(ran.error());
    if (ran->exit_code != 0) co_return failf("the echo exited {}", ran->exit_code);
    const std::string out = ran->captured_stdout.value_or("");
    if (out.find(nonce) != std::string::npos) co_return Result<void>{};
    co_return failf("the echo came back without its nonce: {}", terminal_safe(std::string(trim(out))));
}

asio::awaitable<RescueOutcome> rescue_command(fs::path home) {
    co_return co_await rescue_command_within(std::move(home), std::chrono::seconds(60));
}

asio::awaitable<RescueOutcome> rescue_command_within(fs::path home, std::chrono::seconds limit) {
    auto creds = attached_credentials_load(home);
    if (!creds) co_return door_not_needed(fmt::format("no credential in {} — this box is not on the mesh", home.string()));
    auto workspace = rescue_workspace(creds->token);
    if (!workspace) co_return door_not_needed("the credential names no workspace");
    const std::string machine_id = rescue_machine_id(home);
    const std::string node = rescue_node_name(machine_id);
    const std::string own_id = rescue_service_id(machine_id);
    const std::string door_id = rescue_service_id(node);
    std::optional<std::string> exec_plane = "exec";
    auto roster = co_await mesh::node_list_services(*creds, *workspace, exec_plane);
    if (!roster)
        co_return door_not_needed(fmt::format("the mesh is unreachable from this box ({}) — there is no remote "
                                              "connection to preserve",
                                              roster.error().message));
    if (auto up = door_present_row(*roster, door_id)) {
        if (up->machineId != machine_id) {
            door_log(fmt::format("[rescue] {} is up but declares machineId '{}' — replacing it so it folds into {} "
                                 "(#0144)",
                                 node, terminal_safe(up->machineId), machine_id));
        } else {
            auto echoed = co_await rescue_echo_check(*creds, *workspace, *up);
            if (echoed) co_return RescueOutcome{RescueOutcome::Kind::Present, node};
            door_log(fmt::format("[rescue] {} is PRESENT in the roster but did not answer ({}) — replacing it", node,
                                 echoed.error().message));
        }
    }
    if (!door_present_row(*roster, own_id))
        co_return door_not_needed(fmt::format("{} is not PRESENT in the roster — nothing to preserve", machine_id));
    auto bin = co_await keplard_acquire(home, creds->server, std::string(buildinfo::commit));
    if (!bin) co_return door_none(bin.error().message);
    const bool always_on = rescue_always_on(home);
    std::optional<int64_t> exp;
    if (auto claims = jwt_claims(creds->token); claims && claims->is_object()) {
        auto it = claims->find("exp");
        if (it != claims->end() && it->is_number()) exp = it->get<int64_t>();
    }
    const int64_t now_s = static_cast<int64_t>(now_ms() / 1000);
    if (exp) {
        const int64_t left = *exp - now_s;
        const bool renews = bin->caps.takes_token_file && always_on;
        if (left < (renews ? 120 : 3'600)) {
            if (renews)
                co_return door_none(fmt::format("this machine's token has {}s left — not even enough to complete a "
                                                "handshake. The door re-reads {} and will come up on the next "
                                                "rotation.",
                                                left, rescue_token_path(home).string()));
            co_return door_none(fmt::format("this machine's token has {}s left — too short to cover an upgrade "
                                            "window, so a rescue node started on it could vanish mid-roll",
                                            left));
        }
    }
    if (bin->caps.takes_token_file) rescue_token_rehand(home, *creds, now_ms());
    if (auto refused = co_await door_clear_way(home, node)) co_return door_none(*refused);
    std::error_code ec;
    fs::create_directories(rescue_dir(home) / "state", ec);
    if (ec) co_return door_none(fmt::format("could not create {}: {}", (rescue_dir(home) / "state").string(), ec.message()));
    const DoorLaunch launch{*creds, *workspace, node, machine_id};
    auto pid = keplard_spawn(home, *bin, launch);
    if (!pid) co_return door_none(pid.error().message);
    door_ledger_record(home, *pid);
    test_stop_point(home, "door-ledgered");
    if (auto r = plat::write_private_file_atomic(rescue_pid_path(home), std::to_string(*pid)); !r)
        co_return door_none(r.error().message);
    int64_t deadline = now_s + kDoorWindowSecs;
    if (!bin->caps.takes_token_file && exp) deadline = *exp - 900 > now_s ? std::min(*exp - 900, deadline) : now_s;
    (void)plat::write_private_file_atomic(rescue_expires_path(home), std::to_string(deadline));
    door_log(fmt::format("[rescue] started {} (pid {}) from {}", node, *pid, bin->path.string()));
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        co_await door_pause(std::chrono::seconds(2));
        auto listed = co_await mesh::node_list_services(*creds, *workspace, exec_plane);
        if (!listed) continue;
        auto row = door_present_row(*listed, door_id);
        if (!row) continue;
        auto echoed = co_await rescue_echo_check(*creds, *workspace, *row);
        if (echoed) co_return RescueOutcome{RescueOutcome::Kind::Present, node};
        door_log(fmt::format("[rescue] {} registered but did not answer yet ({})", node, echoed.error().message));
    }
    const std::string summary = door_log_summary(home);
    co_await rescue_stand_down(home);
    co_return door_none(fmt::format("{} did not appear in the roster within {}s; log: {}", node, limit.count(), summary));
}

asio::awaitable<void> rescue_stand_down(fs::path home) {
    if (rescue_always_on(home)) {
        door_log("[rescue] leaving the always-on door up (it is not this window's to remove)");
        co_return;
    }
    const std::string node = rescue_node_name(rescue_machine_id(home));
    const auto recorded = door_read_number(rescue_pid_path(home));
    if (recorded) {
        // After a reboot or a long gap the recorded pid may name an unrelated program: only a
        // process whose command line proves it is this home's door is signalled.
        auto line = plat::process_command_line(*recorded);
        const bool is_door = line && rescue_holds_word(*line, door_words(home, node));
        if (is_door) {
            auto sent = plat::pgroup_interrupt(*recorded);
            bool killed = sent && *sent == plat::PgroupSignal::Killed;
            if (sent && *sent == plat::PgroupSignal::Signalled) {
                // A door that ignores the interrupt is ended outright, so a stand-down never
                // leaves a registrant behind.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (plat::pgroup_alive(*recorded) && std::chrono::steady_clock::now() < until)
                    co_await door_pause(std::chrono::milliseconds(50));
                if (plat::pgroup_alive(*recorded)) {
                    std::vector<int32_t> group{static_cast<int32_t>(*recorded)};
                    (void)plat::pgroups_stop(group, std::chrono::seconds(0));
                    killed = true;
                }
            }
            if (!sent)
                door_log(fmt::format("[rescue] could not stand the door down (pid {}): {}", *recorded,
                                     sent.error().message));
            else if (killed)
                door_log(fmt::format("[rescue] stood down (pid {}) — terminated outright; it ran no cleanup", *recorded));
            else
                door_log(fmt::format("[rescue] stood down (pid {})", *recorded));
        }
    }
    std::error_code ec;
    fs::remove(rescue_pid_path(home), ec);
    fs::remove(rescue_expires_path(home), ec);
    fs::remove_all(rescue_dir(home), ec);
}

asio::awaitable<void> rescue_stop(fs::path home) {
    co_await rescue_stand_down(home);
    auto creds = attached_credentials_load(home);
    if (!creds) co_return;
    auto workspace = rescue_workspace(creds->token);
    if (!workspace) co_return;
    const std::string node = rescue_node_name(rescue_machine_id(home));
    const std::string door_id = rescue_service_id(node);
    const std::string url = mesh::mesh_ws_url(creds->server, *workspace);
    auto ended = std::make_shared<mesh::LinkEnded>();
    std::optional<std::string> bearer = creds->token;
    std::optional<std::string> no_client_id;
    mesh::InboundQueuePtr no_inbound;
    auto link = co_await mesh::mesh_connect_with(std::chrono::seconds(15), url, ended, bearer, no_client_id, no_inbound);
    if (!link) {
        door_log(fmt::format("[rescue] {} was stopped but the workspace could not be reached to remove its row ({}) — "
                             "it will show as SLEEPING_WAKEABLE until something forgets it",
                             node, link.error().message));
        co_return;
    }
    auto gone = co_await mesh::mesh_unregister(*link, door_id);
    if (gone)
        door_log(fmt::format("[rescue] {} removed from {}", node, *workspace));
    else
        door_log(fmt::format("[rescue] {} was stopped but its row could not be removed from {} ({}) — it will show as "
                             "SLEEPING_WAKEABLE until something forgets it",
                             node, *workspace, gone.error().message));
    mesh::mesh_teardown(*link, "rescue door removed");
}

std::string rescue_status_line(const RescueOutcome& outcome) {
    switch (outcome.kind) {
    case RescueOutcome::Kind::Present:
        return fmt::format("rescue: {} is PRESENT in the mesh — `tarn ssh {} \"<cmd>\"` reaches this box", outcome.text,
                           outcome.text);
    case RescueOutcome::Kind::NotNeeded: return fmt::format("rescue: not needed — {}", outcome.text);
    case RescueOutcome::Kind::NoSecondConnection: break;
    }
    return fmt::format("rescue: NO second connection — {}", outcome.text);
}

}  // namespace tarn::update
