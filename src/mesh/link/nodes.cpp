#include "mesh/link/nodes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "foundation/http/client.hpp"

namespace tarn::mesh {

namespace {

constexpr std::string_view kTypePrefix = "tarnkit-";

std::vector<std::string> default_planes(std::string_view kind) {
    if (kind == "machine") return {"exec", "agent", "files", "serve"};
    if (kind == "keplard") return {"exec"};
    if (kind == "browser") return {"browser"};
    return {};
}

NodesResult listing_nodes(const JsonResult& answer, const std::optional<std::string>& plane) {
    if (!answer) return std::unexpected(answer.error());
    std::vector<Node> nodes = nodes_from_listing(*answer);
    if (plane) nodes = nodes_with_plane(std::move(nodes), *plane);
    nodes_sort(nodes);
    return nodes;
}

}  // namespace

std::optional<std::string> json_str_member(const Json* obj, std::string_view key) {
    if (!obj || !obj->is_object()) return std::nullopt;
    auto it = obj->find(key);
    if (it == obj->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<Node> node_of(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto id = json_str_member(&entry, "id");
    if (!id) return std::nullopt;
    auto cit = entry.find("config");
    const Json* config = cit != entry.end() && cit->is_object() ? &*cit : nullptr;
    auto type = json_str_member(config, "type");
    if (!type || !type->starts_with(kTypePrefix)) return std::nullopt;

    Node n;
    n.id = *id;
    n.kind = type->substr(kTypePrefix.size());
    const std::string id_prefix = std::string(kTypePrefix) + n.kind + "-";
    auto machine_id = json_str_member(config, "machineId");
    if (auto name = json_str_member(config, "name")) {
        n.name = *name;
    } else if (id->starts_with(id_prefix)) {
        n.name = id->substr(id_prefix.size());
    } else {
        n.name = machine_id.value_or(*id);
    }
    n.machineId = machine_id.value_or(n.name);
    n.presence = json_str_member(&entry, "presence").value_or("");
    if (config) {
        auto pit = config->find("planes");
        if (pit != config->end() && pit->is_array())
            for (const Json& p : *pit)
                if (p.is_string()) n.planes.push_back(p.get<std::string>());
    }
    if (n.planes.empty()) n.planes = default_planes(n.kind);
    n.surface = json_str_member(config, "surface").value_or("");
    if (auto hit = entry.find("health"); hit != entry.end() && hit->is_object()) n.health = *hit;
    return n;
}

std::vector<Node> nodes_from_listing(const Json& listing) {
    std::vector<Node> out;
    if (!listing.is_array()) return out;
    for (const Json& entry : listing)
        if (auto n = node_of(entry)) out.push_back(std::move(*n));
    return out;
}

std::vector<Node> nodes_with_plane(std::vector<Node> nodes, std::string_view plane) {
    std::erase_if(nodes, [&](const Node& n) { return std::find(n.planes.begin(), n.planes.end(), plane) == n.planes.end(); });
    return nodes;
}

void nodes_sort(std::vector<Node>& nodes) {
    std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.id < b.id;
    });
}

Result<Node> resolve_node_name(std::span<const Node> nodes, std::string_view query) {
    auto listed = [](const std::vector<const Node*>& list) {
        std::string out;
        for (const Node* n : list) out += fmt::format("{}{} ({})", out.empty() ? "" : ", ", n->name, n->kind);
        return out;
    };
    std::vector<const Node*> picked;
    for (const Node& n : nodes)
        if (n.name == query) picked.push_back(&n);
    if (picked.empty())
        for (const Node& n : nodes)
            if (n.name.find(query) != std::string::npos || n.id.find(query) != std::string::npos) picked.push_back(&n);
    if (picked.size() == 1) return *picked.front();
    if (picked.size() > 1)
        return fail(fmt::format("'{}' matches {} nodes ({}) — name one exactly", query, picked.size(), listed(picked)));
    if (nodes.empty()) return fail(fmt::format("no node named '{}' — none are attached", query));
    std::vector<const Node*> all;
    for (const Node& n : nodes) all.push_back(&n);
    return fail(fmt::format("no node named '{}' — have: {}", query, listed(all)));
}

std::optional<std::string_view> presence_label(std::string_view presence) {
    if (presence == "PRESENT") return "online";
    if (presence == "STALE") return "not responding (socket open, heartbeat lapsed)";
    if (presence == "SLEEPING_WAKEABLE") return "asleep — a call wakes it";
    if (presence == "ABSENT") return "offline";
    return std::nullopt;
}

bool is_present_word(std::string_view presence) { return presence == "PRESENT"; }

boost::asio::awaitable<NodesResult> node_list_services(Credentials creds, std::string workspace,
                                                       std::optional<std::string> plane) {
    auto answer = co_await json_request("GET", service_url(creds.server, workspace) + "/services", creds.token,
                                        std::nullopt);
    co_return listing_nodes(answer, plane);
}

boost::asio::awaitable<std::optional<std::vector<Node>>> workspace_nodes(std::string server, std::string workspace,
                                                                         std::string token,
                                                                         std::optional<std::string> plane) {
    Credentials creds;
    creds.server = std::move(server);
    creds.token = std::move(token);
    auto nodes = co_await node_list_services(std::move(creds), std::move(workspace), std::move(plane));
    if (!nodes) co_return std::nullopt;
    co_return std::move(*nodes);
}

}  // namespace tarn::mesh
