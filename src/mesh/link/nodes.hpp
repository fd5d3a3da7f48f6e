// The workspace's nodes: the program's own services registered on the mesh (machines, browsers
// with the navigator extension, rescue companions), read from the workspace's service listing,
// narrowed to one plane when asked and ordered by name then id. One request per call, nothing
// cached; pure apart from that request. Thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/http/error.hpp"

namespace tarn::mesh {

struct Node {
    std::string id;
    std::string kind;  // the config type without its "tarnkit-" prefix
    std::string name;
    std::string machineId;
    std::string presence;
    std::vector<std::string> planes;
    std::string surface;
    std::optional<Json> health;
};

// The member `key` of `obj` when `obj` is an object and the member a string.
std::optional<std::string> json_str_member(const Json* obj, std::string_view key);

// One listing entry as a node; none for an entry that is not an object, lacks a text id or is
// not of the program's own "tarnkit-" types.
std::optional<Node> node_of(const Json& entry);
// Every entry that reads as a node, in the listing's order; a non-array is no node.
std::vector<Node> nodes_from_listing(const Json& listing);
std::vector<Node> nodes_with_plane(std::vector<Node> nodes, std::string_view plane);
// By name, then id, in byte order; stable.
void nodes_sort(std::vector<Node>& nodes);

// One node of `nodes` named by `query`: the nodes whose name is exactly the query, else those
// whose name or id contains it; exactly one must remain. The errors list what there is, each node
// as "name (kind)" in list order, since the user typed the word to pick from them.
Result<Node> resolve_node_name(std::span<const Node> nodes, std::string_view query);

// The words for a presence: "online", "offline", … ; nothing for a word without any.
std::optional<std::string_view> presence_label(std::string_view presence);
// A node whose daemon holds its mesh connection right now.
bool is_present_word(std::string_view presence);

using NodesResult = std::expected<std::vector<Node>, RequestError>;

// GET `<workspace service address>/services`: the sorted nodes (of `plane` when given), or the
// request's error unchanged.
boost::asio::awaitable<NodesResult> node_list_services(Credentials creds, std::string workspace,
                                                       std::optional<std::string> plane);

// The same for callers that word a failure themselves: none when the request failed.
boost::asio::awaitable<std::optional<std::vector<Node>>> workspace_nodes(std::string server, std::string workspace,
                                                                         std::string token,
                                                                         std::optional<std::string> plane);

}  // namespace tarn::mesh
