#include "workspace/hosts.hpp"

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "foundation/http/client.hpp"
#include "remote/servicecall.hpp"

namespace tarn::workspace {

namespace asio = boost::asio;

asio::awaitable<Result<std::vector<HostRow>>> hosts_list(const RemoteWorkspace& place) {
    auto nodes = co_await mesh::node_list_services(place.creds, place.workspace, std::string("exec"));
    if (!nodes) co_return fail(nodes.error());
    std::vector<HostRow> rows;
    for (mesh::Node& n : *nodes) rows.push_back(HostRow{std::move(n), place.workspace});
    co_return rows;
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
    return fail(fmt::format("host '{}' vanished between resolve and dial", name));
}

Result<Credentials> host_credential(const RemoteWorkspace& place, const HostRow&) { return place.creds; }

asio::awaitable<Result<Json>> machine_call_deadline(std::chrono::seconds deadline, Credentials creds, HostRow host,
                                                    std::string method, Json args) {
    std::string url = remote::service_call_url(creds.server, host.workspace, host.node.id, method);
    auto reply = co_await json_request_within("POST", std::move(url), creds.token,
                                              json_compact(remote::service_call_body(std::move(args), std::nullopt)),
                                              deadline);
    if (!reply) {
        // The client's own deadline: named for the host, since the URL says nothing to the user.
        if (!reply.error().http && reply.error().message.find("(client deadline)") != std::string::npos)
            co_return fail(fmt::format("{}: no reply within {}s (client deadline)", host.node.name, deadline.count()));
        co_return fail(Error(reply.error()));
    }
    co_return remote::service_answer(host.node.id, method, *reply);
}

asio::awaitable<Result<std::optional<int64_t>>> remote_exec_run(Credentials creds, HostRow host, std::string command,
                                                                uint64_t max_secs) {
    Json request = Json::object();
    request["command"] = std::move(command);
    request["idempotencyKey"] = hex_lower(random_bytes(16));
    request["maxSecs"] = max_secs;
    Json args = Json::array();
    args.push_back(std::move(request));
    auto reply = co_await machine_call_deadline(std::chrono::seconds(45), std::move(creds), std::move(host),
                                                std::string("run"), std::move(args));
    if (!reply) co_return fail(reply.error());
    co_return json_i64(*reply, "exitCode");
}

}  // namespace tarn::workspace
