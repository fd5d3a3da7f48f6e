#include "platform/files.hpp"
#include "workspace/probe.hpp"

#include <chrono>

#include <fmt/format.h>

#include "account/manage.hpp"
#include "remote/exec.hpp"
#include "remote/quiet.hpp"
#include "remote/servicecall.hpp"

namespace tarn::workspace {

namespace asio = boost::asio;

Json probe_to_json(const ProbeResult& r) {
    Json o = Json::object();
    o["host"] = r.host;
    o["ok"] = r.ok;
    o["verdict"] = r.verdict;
    o["detail"] = r.detail;
    o["presence"] = r.presence;
    o["ms"] = r.elapsed_ms;
    o["info"] = r.info ? *r.info : Json(nullptr);
    return o;
}

std::string probe_text_line(const ProbeResult& r) {
    return fmt::format("{} {}  ·  {}  ·  {} ({}ms, presence {})", r.ok ? "✓" : "✗", r.host, r.verdict, r.detail,
                       r.elapsed_ms, r.presence);
}

std::string exec_ping_detail(const Json& reply) {
    auto last = remote::non_negative_field(reply, "lastAppendMs");
    if (!last) return "exec path serving";
    return fmt::format("exec path serving ({} live, last log write {}ms)",
                       remote::non_negative_field(reply, "liveExecs").value_or(0), *last);
}

asio::awaitable<ProbeResult> host_probe(Credentials creds, HostRow host) {
    const auto start = std::chrono::steady_clock::now();
    ProbeResult r;
    r.host = host.node.name;
    r.presence = host.node.presence.empty() ? "unreachable" : host.node.presence;
    auto verdict = [&r](bool ok, std::string verdict, std::string detail) {
        r.ok = ok;
        r.verdict = std::move(verdict);
        r.detail = std::move(detail);
    };

    Json empty_object_arg = Json::array();
    empty_object_arg.push_back(Json::object());
    auto ping = co_await remote::call_with_deadline_b(
        std::chrono::seconds(10), "execPing",
        remote::call_service(creds, host.workspace, host.node.id, "execPing", std::move(empty_object_arg)));
    if (ping) {
        verdict(true, "ok", exec_ping_detail(*ping));
        r.info = std::move(*ping);
    } else {
        const std::string& text = ping.error().message;
        const bool stalled = remote::is_transport_failure(text);
        if (text.find("unknown machine method") != std::string::npos || text.find("unknown method") != std::string::npos) {
            // A host from before execPing: whether a trivial command comes back is the answer.
            remote::RemoteExecOptions opts;
            opts.max_secs = 5;
            remote::HostTarget target = remote::host_target_from_node(host.node);
            auto ran = co_await remote::remote_exec_run_b(creds, host.workspace, "exit 0", std::move(target), opts, true);
            if (!ran)
                verdict(false, remote::is_transport_failure(ran.error().message) ? "dispatch-stalled" : "degraded",
                        ran.error().message);
            else if (ran->exit_code != 0)
                verdict(false, "degraded", fmt::format("a trivial command returned exit {} instead of 0", ran->exit_code));
            else
                verdict(true, "ok", "exec path serving (verified by running a command; no execPing)");
        } else {
            verdict(false, stalled ? "dispatch-stalled" : "refused", text);
        }
    }
    r.elapsed_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    co_return r;
}

namespace {

// The words of `tarn ssh` up to the host; flags are matched exactly and come before it.
struct SshWords {
    std::optional<std::string> workspace;
    std::optional<std::string> session;
    bool probe = false;
    bool json = false;
    std::optional<std::string> host;
    std::vector<std::string> command;
};

SshWords ssh_words_scan(const std::vector<std::string>& words) {
    SshWords s;
    size_t i = 0;
    for (; i < words.size(); ++i) {
        const std::string& w = words[i];
        const bool valued = w == "-w" || w == "--workspace" || w == "--session" || w == "--cwd" ||
                            w == "--idempotency-key" || w == "--max-secs" || w == "--stdin-wait";
        if (valued && i + 1 < words.size()) {
            if (w == "-w" || w == "--workspace") s.workspace = words[i + 1];
            if (w == "--session") s.session = words[i + 1];
            ++i;
        } else if (w == "--probe") {
            s.probe = true;
        } else if (w == "--json") {
            s.json = true;
        } else if (!valued && (w == "--force" || w == "--quiet" || w == "-q" || w == "--allow-truncated" ||
                               w == "-h" || w == "--help")) {
        } else {
            s.host = w;
            break;
        }
    }
    if (s.host) s.command.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
    return s;
}

}  // namespace

asio::awaitable<Result<std::optional<uint32_t>>> ssh_probe_command(std::vector<std::string> words) {
    const SshWords s = ssh_words_scan(words);
    if (!s.probe) co_return std::optional<uint32_t>{};
    if (!s.host) co_return fail(std::string("usage: tarn ssh [flags] <host> <command>…    (see hosts with `tarn hosts`)"));
    if (!s.command.empty()) co_return fail(std::string("tarn ssh --probe runs nothing — drop the command, or drop --probe"));

    auto place = co_await remote_creds_and_ws(s.workspace);
    if (!place) co_return fail(place.error());
    if (s.session && !s.session->empty())
        remote::note_line("(--session is no longer used: machines and browsers belong to the workspace, not to a session)");
    auto hosts = co_await hosts_list(*place);
    if (!hosts) co_return fail(hosts.error());
    // Unlike a run, a host that is not PRESENT is probed all the same: that is what is in question.
    auto host = resolve_host(*hosts, strip_user_prefix_note(*s.host));
    if (!host) co_return fail(host.error());
    auto creds = co_await host_workspace_credential(*place, host->workspace);
    if (!creds) co_return fail(creds.error());

    const ProbeResult r = co_await host_probe(std::move(*creds), std::move(*host));
    if (s.json)
        account::print_json_pretty(probe_to_json(r));
    else
        plat::print_out(probe_text_line(r) + "\n");
    co_return std::optional<uint32_t>(r.ok ? 0u : 1u);
}

}  // namespace tarn::workspace
