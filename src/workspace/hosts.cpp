#include "workspace/hosts.hpp"

#include <fmt/format.h>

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

}  // namespace tarn::workspace
