#include "workspace/hosts.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "account/manage.hpp"
#include "base/text.hpp"
#include "foundation/attachment.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/http/client.hpp"
#include "platform/files.hpp"
#include "remote/servicecall.hpp"
#include "workspace/probe.hpp"

namespace tarn::workspace {

namespace asio = boost::asio;

void append_host_rows(std::vector<HostRow>& rows, const std::string& workspace, std::vector<mesh::Node> nodes) {
    for (mesh::Node& n : nodes) {
        const bool seen = std::any_of(rows.begin(), rows.end(), [&](const HostRow& r) { return r.node.id == n.id; });
        if (!seen) rows.push_back(HostRow{std::move(n), workspace});
    }
}

void sort_host_rows(std::vector<HostRow>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const HostRow& a, const HostRow& b) {
        if (a.node.name != b.node.name) return a.node.name < b.node.name;
        return a.node.id < b.node.id;
    });
}

std::vector<std::string> shared_host_workspaces(const Json& reply) {
    std::vector<std::string> out;
    if (!reply.is_object()) return out;
    for (const char* list : {"hosts", "machines"}) {
        auto it = reply.find(list);
        if (it == reply.end() || !it->is_array()) continue;
        for (const Json& entry : *it) {
            if (!entry.is_object()) continue;
            auto caps = entry.find("capabilities");
            if (caps == entry.end() || !caps->is_object()) continue;
            auto create = caps->find("canCreateMachine");
            if (create == caps->end() || !create->is_boolean() || !create->get<bool>()) continue;
            auto ws = mesh::json_str_member(&entry, "workspace");
            if (!ws || ws->empty() || std::find(out.begin(), out.end(), *ws) != out.end()) continue;
            out.push_back(std::move(*ws));
        }
    }
    return out;
}

asio::awaitable<Result<std::vector<HostRow>>> hosts_list(const RemoteContext& context) {
    const std::string plane = "exec";
    const std::optional<std::string> exec_plane = plane;
    auto own = co_await mesh::node_list_services(context.creds, context.workspace, exec_plane);
    if (!own) co_return fail(own.error());
    std::vector<HostRow> rows;
    append_host_rows(rows, context.workspace, std::move(*own));

    std::string server = context.creds.server;
    while (server.ends_with('/')) server.pop_back();
    const std::optional<std::string> token = context.creds.token;
    const std::optional<std::string> no_body;
    auto shared = co_await json_request("GET", server + "/auth/shared", token, no_body);
    const std::vector<std::string> others = shared ? shared_host_workspaces(*shared) : std::vector<std::string>{};
    for (const std::string& ws : others) {
        if (ws == context.workspace) continue;
        auto creds = co_await host_workspace_credential(context, ws);
        if (!creds) continue;
        auto nodes = co_await mesh::node_list_services(std::move(*creds), ws, exec_plane);
        if (nodes) append_host_rows(rows, ws, std::move(*nodes));
    }
    sort_host_rows(rows);
    co_return rows;
}

void note_session_flag_unused(const std::optional<std::string>& session) {
    if (session && !session->empty())
        remote::note_line("(--session is no longer used: machines and browsers belong to the workspace, not to a session)");
}

std::string strip_user_prefix_note(std::string_view word) {
    size_t at = word.find('@');
    if (at == std::string_view::npos || at + 1 == word.size()) return std::string(word);
    remote::note_line(fmt::format("(ignoring user '{}' — a tarn provider runs as the account that attached it)",
                                  word.substr(0, at)));
    return std::string(word.substr(at + 1));
}

Result<HostRow> resolve_host(const std::vector<HostRow>& hosts, std::string_view name) {
    std::vector<mesh::Node> nodes;
    for (const HostRow& h : hosts) nodes.push_back(h.node);
    auto picked = mesh::resolve_node_name(nodes, name);
    if (!picked) return fail(picked.error());
    for (const HostRow& h : hosts)
        if (h.node.id == picked->id) return h;
    return fail(fmt::format("host '{}' vanished between resolve and dial", picked->name));
}

namespace {

// The workspace and credential a remote command acts with. With no login and no attachment at all
// the refusal names both: there is no workspace to reach a host in.
asio::awaitable<Result<RemoteWorkspace>> remote_context(std::optional<std::string> workspace_flag) {
    if (!credentials_load() && served_workspaces(std::nullopt).empty())
        co_return fail("not attached to any workspace — run `tarn login` first");
    co_return co_await remote_creds_and_ws(std::move(workspace_flag));
}

}  // namespace

asio::awaitable<Result<PickedHost>> remote_pick_host(std::optional<std::string> workspace_flag,
                                                     std::optional<std::string> session, std::string word, bool force) {
    auto context = co_await remote_context(std::move(workspace_flag));
    if (!context) co_return fail(context.error());
    note_session_flag_unused(session);
    auto hosts = co_await hosts_list(*context);
    if (!hosts) co_return fail(hosts.error());
    auto row = resolve_host(*hosts, strip_user_prefix_note(word));
    if (!row) co_return fail(row.error());
    if (!force && !mesh::is_present_word(row->node.presence))
        co_return failf("{} '{}' is {} — its tarn daemon is not connected. Use --force to dial anyway.", row->node.kind,
                        row->node.name, row->node.presence.empty() ? "unreachable" : row->node.presence);
    auto creds = co_await host_workspace_credential(*context, row->workspace);
    if (!creds) co_return fail(creds.error());
    co_return PickedHost{std::move(*creds), std::move(row->workspace), std::move(row->node)};
}

std::optional<std::pair<std::string, std::string>> split_host_path(std::string_view word) {
    const size_t colon = word.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const size_t slash = word.find('/');
    if (slash != std::string_view::npos && slash < colon) return std::nullopt;
    if (colon <= 1) return std::nullopt;
    return std::pair{std::string(word.substr(0, colon)), std::string(word.substr(colon + 1))};
}

std::string host_health_note(const std::optional<Json>& health) {
    if (!health || !health->is_object()) return {};
    auto flag = [&](const char* key) -> std::optional<bool> {
        auto it = health->find(key);
        if (it == health->end() || !it->is_boolean()) return std::nullopt;
        return it->get<bool>();
    };
    if (flag("stale") == true) return "  ·  ⚠ health stale";
    if (flag("serving") != false) return {};
    auto reason = mesh::json_str_member(&*health, "reason");
    return fmt::format("  ·  ✗ not serving{}", reason && !reason->empty() ? fmt::format(" ({})", *reason) : "");
}

namespace {

constexpr std::string_view kHostsHelp =
    "usage: tarn hosts [-w <ws>] [--json] [--probe]\n"
    "  Everything `tarn ssh` can reach, with a copyable command for each.\n"
    "{}"
    "  --json            Machine-readable rows (name, kind, presence, serviceId, workspace).\n"
    "  --probe           Also ask each host whether its exec path will ACCEPT WORK.\n"
    "                    Presence alone cannot answer that: a host whose exec path has\n"
    "                    stopped serving still beats, and so still reads as PRESENT.\n"
    "                    This REPORTS; it still exits 0. To gate on one host, use\n"
    "                    `tarn ssh --probe <host>`, which exits 1 when it is not ok.\n"
    "  --session <sid>   Accepted and ignored (nodes are workspace-scoped).\n";

// Every probe at once, matched back to the rows by position.
asio::awaitable<std::vector<ProbeResult>> probe_all(std::vector<Credentials> creds, std::vector<HostRow> rows) {
    std::vector<ProbeResult> out;
    if (rows.empty()) co_return out;
    const auto ex = co_await asio::this_coro::executor;
    using Probe = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<ProbeResult>>(), asio::deferred));
    std::vector<Probe> probes;
    for (size_t i = 0; i < rows.size(); ++i) probes.push_back(asio::co_spawn(ex, host_probe(creds[i], rows[i]), asio::deferred));
    auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(probes))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (size_t i = 0; i < results.size(); ++i) {
        if (errors[i]) {
            results[i].host = rows[i].node.name;
            results[i].presence = rows[i].node.presence.empty() ? "unreachable" : rows[i].node.presence;
            results[i].verdict = "degraded";
            results[i].detail = "the probe ended unexpectedly";
        }
        out.push_back(std::move(results[i]));
    }
    co_return out;
}

Json host_row_json(const HostRow& row, const ProbeResult* probe) {
    Json o = Json::object();
    o["name"] = row.node.name;
    o["kind"] = row.node.kind;
    o["presence"] = row.node.presence;
    o["serviceId"] = row.node.id;
    o["workspace"] = row.workspace;
    if (row.node.health) o["health"] = *row.node.health;
    if (probe) o["probe"] = probe_to_json(*probe);
    return o;
}

std::string host_row_text(const HostRow& row, const std::string& current, const ProbeResult* probe) {
    std::string text = fmt::format(
        "  {}  ·  {}  ·  {}{}{}{}    →  tarn ssh {} \"<cmd>\"\n", terminal_safe(row.node.name), terminal_safe(row.node.kind),
        row.node.presence.empty() ? std::string("unreachable") : terminal_safe(row.node.presence),
        row.workspace == current ? std::string() : fmt::format("  ·  in {}", terminal_safe(row.workspace)),
        terminal_safe(host_health_note(row.node.health)),
        probe ? fmt::format("  ·  {} {} ({}ms)", probe->ok ? "✓" : "✗", probe->verdict, probe->elapsed_ms) : std::string(),
        terminal_safe(row.node.name));
    if (probe && !probe->ok) text += fmt::format("      ↳ {}\n", terminal_safe(probe->detail));
    return text;
}

}  // namespace

asio::awaitable<Result<void>> hosts_command(std::vector<std::string> words) {
    std::optional<std::string> workspace, session;
    bool json = false, probe = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if ((w == "-w" || w == "--workspace" || w == "--session") && i + 1 < words.size()) {
            (w == "--session" ? session : workspace) = words[i + 1];
            ++i;
        } else if (w == "--json") {
            json = true;
        } else if (w == "--probe") {
            probe = true;
        } else if (w == "-h" || w == "--help") {
            plat::print_out(fmt::format(fmt::runtime(kHostsHelp), kWorkspaceFlagHelp));
            co_return Result<void>{};
        } else {
            co_return failf("tarn hosts takes no subcommand (got '{0}') — did you mean `tarn provider {0}`, which "
                            "manages sharing THIS computer?",
                            terminal_safe(w));
        }
    }

    auto context = co_await remote_context(std::move(workspace));
    if (!context) co_return fail(context.error());
    note_session_flag_unused(session);
    auto rows = co_await hosts_list(*context);
    if (!rows) co_return fail(rows.error());

    std::vector<ProbeResult> probes;
    if (probe) {
        // Every credential first: a workspace that cannot be reached ends the command before any
        // probe has been sent.
        std::vector<Credentials> creds;
        for (const HostRow& row : *rows) {
            auto c = co_await host_workspace_credential(*context, row.workspace);
            if (!c) co_return fail(c.error());
            creds.push_back(std::move(*c));
        }
        probes = co_await probe_all(std::move(creds), *rows);
    }
    auto probe_of = [&](size_t i) { return i < probes.size() ? &probes[i] : nullptr; };

    if (json) {
        Json out = Json::array();
        for (size_t i = 0; i < rows->size(); ++i) out.push_back(host_row_json((*rows)[i], probe_of(i)));
        account::print_json_pretty(out);
        co_return Result<void>{};
    }
    if (rows->empty()) {
        plat::print_out(fmt::format("no hosts in {} — bring a machine online with `tarn login` then `tarn machine start "
                                    "--daemon`\n  (a box that should only run commands, with no agents: `tarn machine "
                                    "start --no-agents`)\n",
                                    terminal_safe(context->workspace)));
        co_return Result<void>{};
    }
    std::string text;
    for (size_t i = 0; i < rows->size(); ++i) text += host_row_text((*rows)[i], context->workspace, probe_of(i));
    plat::print_out(text);
    co_return Result<void>{};
}

}  // namespace tarn::workspace
