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
            opts.caller = "tarn ssh --probe";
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

asio::awaitable<Result<uint32_t>> ssh_probe_command(std::optional<std::string> workspace,
                                                   std::optional<std::string> session, std::string word, bool json) {
    // Unlike a run, a host that is not PRESENT is probed all the same: that is what is in question.
    const bool any_presence = true;
    auto picked = co_await remote_pick_host(std::move(workspace), std::move(session), std::move(word), any_presence);
    if (!picked) co_return fail(picked.error());
    HostRow host{std::move(picked->node), std::move(picked->workspace)};

    const ProbeResult r = co_await host_probe(std::move(picked->creds), std::move(host));
    if (json)
        account::print_json_pretty(probe_to_json(r));
    else
        plat::print_out(probe_text_line(r) + "\n");
    co_return r.ok ? 0u : 1u;
}

}  // namespace tarn::workspace
