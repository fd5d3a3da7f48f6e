// The workspace inventory: one picture of a workspace (its machines and browsers with the
// registrations that make them up, the sessions they host, the other registered services, the
// served mounts, the artifacts and the pins) gathered afresh from every source with the stored
// login. A source that does not answer is named with its reason in `warnings` and its kind in
// `failed`, so an empty section can be told from one nobody could read; only a missing login fails
// the gather. `tarn lab` and `tarn brief` read it. Nothing is kept between gathers; thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "mesh/sockets/docwire.hpp"
#include "remote/roster.hpp"

namespace tarn::workspace {

// One roster entry that belongs to a node.
struct LabPart {
    std::string serviceId;
    std::string impl;      // "keplard" for a rescue registration, else "connector"
    std::string presence;  // empty when the roster gives none
    std::vector<std::string> planes;
};

// A machine (its registrations grouped by machine id) or a browser.
struct LabNode {
    std::string id;    // the first part's service id
    std::string name;
    std::string kind;  // "machine" or "browser"
    std::string presence;  // the first connector part's; empty with rescue parts only
    std::vector<std::string> planes;
    std::vector<LabPart> parts;
};

// One pin of the pinboard as read back.
struct LabPin {
    std::string name;
    std::string ref;
    std::optional<std::string> note, by, at;
};

// A session or a served mount with the name of the node that listed it.
struct LabRow {
    std::string node;
    Json record;
};

struct LabBoard {
    std::string workspace;
    std::string server;  // as the credential stores it
    std::vector<LabNode> nodes;  // by name
    std::vector<LabRow> sessions;  // node order, then reply order
    std::vector<Json> services;    // roster entries that are not nodes, roster order
    std::vector<LabRow> mounts;
    std::vector<Json> artifacts;
    std::vector<LabPin> pins;
    std::vector<std::string> warnings;
    std::vector<std::string> failed;  // kinds whose picture is incomplete
    std::optional<std::string> operator_;  // the token's `email`, else its `sub`
    std::optional<std::string> permission;
    std::optional<std::string> currentSession;  // TARNKIT_SESSION_ID when set and non-empty
};

// How long one node may take: every `listSessions` page together, and one `serviceList`.
inline constexpr std::chrono::seconds kLabSessionsLimit{40};
inline constexpr std::chrono::seconds kLabMountsLimit{8};

// Gathers the board; with a kind, only the sources that kind needs (the roster always). Fails
// only with the login's error.
boost::asio::awaitable<Result<LabBoard>> lab_gather(std::optional<std::string> kind);

// True when no kind was asked for, or the asked one is `kind`.
bool lab_wants(const std::optional<std::string>& asked, std::string_view kind);

// The nodes of a roster reply (an array; anything else holds none), by name; the entries that are
// neither machines nor browsers are appended to `services` unchanged, in roster order.
std::vector<LabNode> lab_nodes_of(const Json& roster, std::vector<Json>& services);

// Non-rescue parts first, then by service id; stable.
void lab_part_order(std::vector<LabPart>& parts);

// The nodes that carry `plane` and are PRESENT (ASCII case ignored): the only ones worth asking.
std::vector<LabNode> lab_node_answers(const std::vector<LabNode>& nodes, std::string_view plane);

// The service id to call for a plane: the first present connector part with the plane, else the
// first present part with it, else the first part with it, else the node's id.
std::string lab_node_service_for(const LabNode& node, std::string_view plane);

// The mounts of a `serviceList` answer: the answer when an array, else its first array member of
// mounts, services, items, result, else the first such array inside an object-valued one of those.
std::vector<Json> lab_mount_items(const Json& answer);

// What one node said: its items, or why not (`timed_out` when its limit passed first).
struct LabNodeAnswer {
    std::vector<Json> items;
    std::optional<std::string> error;
    bool timed_out = false;
};

// Asks a node `method` ("listSessions", every page, or "serviceList") on the service chosen for
// `plane`, giving up at `limit` from now; a call given up on is left to end unread.
boost::asio::awaitable<LabNodeAnswer> lab_node_query(remote::CredsAndWs login, LabNode node, std::string plane,
                                                     std::string method, std::chrono::milliseconds limit);

// The workspace's service roster as the server answers it (any JSON; the gather reads an array).
boost::asio::awaitable<Result<Json>> lab_fetch_roster(const remote::CredsAndWs& login);

// The workspace's pinboard document "lab-index", dialled within 20 s.
boost::asio::awaitable<Result<mesh::DocHandle>> lab_index_doc(const remote::CredsAndWs& login);

// The pins, newest `at` first (pins without one last), ties by name; the document's own error
// when it cannot be opened or read.
boost::asio::awaitable<Result<std::vector<LabPin>>> lab_read_pins(remote::CredsAndWs login);

// One member of the pinboard as a pin; nothing unless its value is an object with a string `ref`.
std::optional<LabPin> lab_pin_from_entry(const std::string& name, const Json& value);

// The pins of a pinboard document value (not an object: none), sorted as lab_read_pins gives them.
std::vector<LabPin> lab_pins_of(const Json& doc);

// The last component of a path split at "/" or "\"; the whole text when it has no separator or
// ends with one.
std::string lab_leaf_name(std::string_view path);

}  // namespace tarn::workspace
