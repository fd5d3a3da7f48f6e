#include "workspace/lab.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/strand.hpp"
#include "base/text.hpp"
#include "foundation/http/client.hpp"
#include "foundation/http/error.hpp"
#include "foundation/credentials/jwt.hpp"
#include "foundation/http/url.hpp"
#include "remote/fanout.hpp"
#include "remote/servicecall.hpp"

namespace tarn::workspace {

namespace {

using ErrorCode = boost::system::error_code;

constexpr auto kPinboardDial = std::chrono::seconds(20);
constexpr std::string_view kMachineType = "tarnkit-machine";
constexpr std::string_view kBrowserType = "tarnkit-browser";

// A roster entry read as a machine or browser registration.
struct Registration {
    bool browser = false;
    std::string stripped_id;
    std::string machine_id;
    std::string name;
    LabPart part;
};

std::string first_non_empty(std::initializer_list<std::optional<std::string>> candidates) {
    for (const auto& c : candidates)
        if (c && !c->empty()) return *c;
    return {};
}

std::optional<Registration> registration_of(const Json& entry) {
    const Json* config = json_obj(entry, "config");
    const auto type = config ? json_str(*config, "type") : std::nullopt;
    if (type != kMachineType && type != kBrowserType) return std::nullopt;
    Registration r;
    r.browser = type == kBrowserType;
    r.part.serviceId = json_str(entry, "id").value_or("");
    r.part.presence = json_str(entry, "presence").value_or("");
    r.part.impl = json_str(*config, "impl") == "keplard" ? "keplard" : "connector";
    if (const Json* planes = json_arr(*config, "planes")) {
        for (const Json& p : *planes)
            if (p.is_string()) r.part.planes.push_back(p.get<std::string>());
    } else if (r.browser) {
        r.part.planes = {"browser"};
    } else {
        r.part.planes = {"exec", "agent", "files", "serve"};
    }
    std::string_view id = r.part.serviceId;
    if (id.starts_with("tarnkit-machine-")) id.remove_prefix(std::string_view("tarnkit-machine-").size());
    else if (id.starts_with("tarnkit-browser-")) id.remove_prefix(std::string_view("tarnkit-browser-").size());
    r.stripped_id = id;
    r.machine_id = first_non_empty({json_str(*config, "machineId")});
    if (r.machine_id.empty()) r.machine_id = r.stripped_id;
    r.name = first_non_empty({json_str(*config, "name"), json_str(*config, "displayName"), json_str(entry, "name")});
    if (r.name.empty()) r.name = r.stripped_id;
    return r;
}

bool part_before(const LabPart& a, const LabPart& b) {
    const bool a_rescue = a.impl == "keplard", b_rescue = b.impl == "keplard";
    if (a_rescue != b_rescue) return !a_rescue;
    return a.serviceId < b.serviceId;
}

LabNode machine_node(std::vector<Registration> group) {
    std::ranges::stable_sort(group,
                             [](const Registration& a, const Registration& b) { return part_before(a.part, b.part); });
    LabNode n;
    n.id = group.front().part.serviceId;
    n.kind = "machine";
    // A machine nobody named is shown by its machine id, which is what its registrations share.
    const bool named = std::ranges::any_of(group, [](const Registration& r) { return r.name != r.stripped_id; });
    n.name = named ? group.front().name : group.front().machine_id;
    for (auto& r : group) {
        for (const auto& plane : r.part.planes)
            if (std::ranges::find(n.planes, plane) == n.planes.end()) n.planes.push_back(plane);
        n.parts.push_back(std::move(r.part));
    }
    // The presence is the first connector part's, even when that part reports none: a rescue
    // part's presence says nothing of whether the machine itself answers.
    for (const LabPart& p : n.parts) {
        if (p.impl == "connector") {
            n.presence = p.presence;
            break;
        }
    }
    return n;
}

bool is_present(std::string_view presence) { return to_lower_ascii(presence) == "present"; }

bool has_plane(const std::vector<std::string>& planes, std::string_view plane) {
    return std::ranges::find(planes, plane) != planes.end();
}

// The first array among `keys` of an object.
const Json* first_array_member(const Json& j, std::initializer_list<const char*> keys) {
    for (const char* k : keys)
        if (const Json* a = json_arr(j, k)) return a;
    return nullptr;
}

std::string roster_url(const Credentials& creds, const std::string& workspace, std::string_view path) {
    std::string server = creds.server;
    while (server.ends_with('/')) server.pop_back();
    return service_url(server, workspace) + std::string(path);
}

// One node call, run detached so that a call given up on can end on its own; its outcome goes to
// a slot of one value that nobody may read any more.
using Outcome = Result<std::vector<Json>>;
using OutcomeSlot = asio::experimental::concurrent_channel<void(ErrorCode, std::shared_ptr<Outcome>)>;

asio::awaitable<void> ask_node_into(remote::CredsAndWs login, std::string service, std::string method,
                                    std::shared_ptr<OutcomeSlot> out) {
    Outcome got = fail("no answer");
    if (method == "listSessions") {
        got = co_await remote::list_sessions_paged(login.creds, login.workspace, service);
    } else {
        auto answer = co_await remote::call_service(login.creds, login.workspace, service, method, Json::array());
        if (answer) got = lab_mount_items(*answer);
        else got = fail(answer.error());
    }
    out->try_send(ErrorCode{}, std::make_shared<Outcome>(std::move(got)));
}

asio::awaitable<LabNodeAnswer> await_node(std::shared_ptr<OutcomeSlot> slot,
                                          std::chrono::steady_clock::time_point deadline) {
    auto receive = [&slot](auto token) { return slot->async_receive(token); };
    auto got = co_await within(deadline, receive);
    LabNodeAnswer answer;
    if (got.expired) {
        answer.timed_out = true;
    } else if (std::get<0>(got.values) || !std::get<1>(got.values)) {
        answer.error = "the call ended without an answer";
    } else if (Outcome& outcome = *std::get<1>(got.values); outcome) {
        answer.items = std::move(*outcome);
    } else {
        answer.error = outcome.error().message;
    }
    co_return answer;
}

// One node call of a group, its answer handed to the group's collector under its index.
using Collected = asio::experimental::concurrent_channel<void(ErrorCode, size_t, std::shared_ptr<LabNodeAnswer>)>;

struct NodeCall {
    LabNode node;
    std::string plane, method;
    std::chrono::milliseconds limit;
};

asio::awaitable<void> run_node_call(remote::CredsAndWs login, NodeCall call, size_t index,
                                    std::shared_ptr<Collected> out) {
    LabNodeAnswer answer = co_await lab_node_query(std::move(login), std::move(call.node), std::move(call.plane),
                                                   std::move(call.method), call.limit);
    out->try_send(ErrorCode{}, index, std::make_shared<LabNodeAnswer>(std::move(answer)));
}

// Every call at once, each under its own deadline; the answers in call order.
asio::awaitable<std::vector<LabNodeAnswer>> ask_all(const remote::CredsAndWs& login,
                                                    const std::vector<NodeCall>& calls) {
    std::vector<LabNodeAnswer> answers(calls.size());
    if (calls.empty()) co_return answers;
    auto collected = std::make_shared<Collected>(runtime().io().get_executor(), calls.size());
    for (size_t i = 0; i < calls.size(); ++i)
        asio::co_spawn(asio::make_strand(runtime().io()), run_node_call(login, calls[i], i, collected), asio::detached);
    for (size_t got = 0; got < calls.size(); ++got) {
        auto [ec, index, answer] = co_await collected->async_receive(as_tuple);
        if (ec) break;
        answers[index] = std::move(*answer);
    }
    co_return answers;
}

// Adds each node's items (with its name) to `rows`, and a warning per node that did not answer;
// true when one did not.
bool take_answers(const std::vector<NodeCall>& calls, std::span<LabNodeAnswer> answers, std::vector<LabRow>& rows,
                  std::vector<std::string>& warnings) {
    bool hole = false;
    for (size_t i = 0; i < calls.size(); ++i) {
        const NodeCall& call = calls[i];
        LabNodeAnswer& a = answers[i];
        if (a.timed_out) {
            warnings.push_back(fmt::format("{}: {} timed out after {}s", call.node.name, call.method,
                                           std::chrono::duration_cast<std::chrono::seconds>(call.limit).count()));
            hole = true;
        } else if (a.error) {
            warnings.push_back(fmt::format("{}: {} failed ({})", call.node.name, call.method, *a.error));
            hole = true;
        } else {
            for (Json& item : a.items) rows.push_back({call.node.name, std::move(item)});
        }
    }
    return hole;
}

std::vector<NodeCall> calls_for(const std::vector<LabNode>& nodes, std::string_view plane, std::string_view method,
                                std::chrono::milliseconds limit) {
    std::vector<NodeCall> out;
    for (LabNode& n : lab_node_answers(nodes, plane))
        out.push_back({std::move(n), std::string(plane), std::string(method), limit});
    return out;
}

}  // namespace

bool lab_wants(const std::optional<std::string>& asked, std::string_view kind) { return !asked || *asked == kind; }

void lab_part_order(std::vector<LabPart>& parts) { std::ranges::stable_sort(parts, part_before); }

std::vector<LabNode> lab_nodes_of(const Json& roster, std::vector<Json>& services) {
    std::vector<LabNode> nodes;
    std::vector<std::vector<Registration>> machines;
    if (!roster.is_array()) return nodes;
    for (const Json& entry : roster) {
        auto reg = registration_of(entry);
        if (!reg) {
            services.push_back(entry);
        } else if (reg->browser) {
            const LabPart& p = reg->part;
            nodes.push_back({p.serviceId, reg->name, "browser", p.presence, p.planes, {p}});
        } else {
            // Grouped by machine id, never by name: two machines may share a display name.
            auto group = std::ranges::find_if(
                machines, [&](const auto& g) { return g.front().machine_id == reg->machine_id; });
            if (group == machines.end()) machines.push_back({std::move(*reg)});
            else group->push_back(std::move(*reg));
        }
    }
    for (auto& group : machines) nodes.push_back(machine_node(std::move(group)));
    std::ranges::stable_sort(nodes, [](const LabNode& a, const LabNode& b) { return a.name < b.name; });
    return nodes;
}

std::vector<LabNode> lab_node_answers(const std::vector<LabNode>& nodes, std::string_view plane) {
    std::vector<LabNode> out;
    for (const LabNode& n : nodes)
        if (has_plane(n.planes, plane) && is_present(n.presence)) out.push_back(n);
    return out;
}

std::string lab_node_service_for(const LabNode& node, std::string_view plane) {
    const LabPart* present = nullptr;
    const LabPart* any = nullptr;
    for (const LabPart& p : node.parts) {
        if (!has_plane(p.planes, plane)) continue;
        if (is_present(p.presence)) {
            if (p.impl == "connector") return p.serviceId;
            if (!present) present = &p;
        }
        if (!any) any = &p;
    }
    if (present) return present->serviceId;
    if (any) return any->serviceId;
    return node.id;
}

std::vector<Json> lab_mount_items(const Json& answer) {
    static constexpr std::initializer_list<const char*> kKeys = {"mounts", "services", "items", "result"};
    if (answer.is_array()) return answer.get<std::vector<Json>>();
    if (!answer.is_object()) return {};
    if (const Json* a = first_array_member(answer, kKeys)) return a->get<std::vector<Json>>();
    for (const char* k : kKeys) {
        const Json* inner = json_obj(answer, k);
        if (!inner) continue;
        if (const Json* a = first_array_member(*inner, kKeys)) return a->get<std::vector<Json>>();
    }
    return {};
}

asio::awaitable<LabNodeAnswer> lab_node_query(remote::CredsAndWs login, LabNode node, std::string plane,
                                              std::string method, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto slot = std::make_shared<OutcomeSlot>(runtime().io().get_executor(), 1);
    std::string service = lab_node_service_for(node, plane);
    asio::co_spawn(asio::make_strand(runtime().io()),
                   ask_node_into(std::move(login), std::move(service), std::move(method), slot), asio::detached);
    co_return co_await on_a_strand(await_node(slot, deadline));
}

asio::awaitable<Result<LabBoard>> lab_gather(std::optional<std::string> kind) {
    auto login = co_await remote::creds_and_ws();
    if (!login) co_return fail(login.error());
    LabBoard board;
    board.workspace = login->workspace;
    board.server = login->creds.server;
    if (auto claims = jwt_claims(login->creds.token)) {
        board.operator_ = json_str(*claims, "email");
        if (!board.operator_) board.operator_ = json_str(*claims, "sub");
        board.permission = json_str(*claims, "permission");
    }

    Json roster = Json::array();
    if (auto reply = co_await lab_fetch_roster(*login)) {
        roster = std::move(*reply);
    } else {
        board.warnings.push_back("service roster unavailable: " + reply.error().message);
        board.failed.insert(board.failed.end(), {"node", "service"});
    }
    board.nodes = lab_nodes_of(roster, board.services);

    // Sessions and mounts are asked together, every node at once; each call is bounded from here.
    std::vector<NodeCall> session_calls, mount_calls;
    if (lab_wants(kind, "session")) session_calls = calls_for(board.nodes, "agent", "listSessions", kLabSessionsLimit);
    if (lab_wants(kind, "mount")) mount_calls = calls_for(board.nodes, "serve", "serviceList", kLabMountsLimit);
    std::vector<NodeCall> calls = session_calls;
    calls.insert(calls.end(), mount_calls.begin(), mount_calls.end());
    std::vector<LabNodeAnswer> answers = co_await ask_all(*login, calls);
    const std::span<LabNodeAnswer> all(answers);
    if (take_answers(session_calls, all.first(session_calls.size()), board.sessions, board.warnings))
        board.failed.push_back("session");
    if (take_answers(mount_calls, all.subspan(session_calls.size()), board.mounts, board.warnings))
        board.failed.push_back("mount");

    if (lab_wants(kind, "art")) {
        auto reply = co_await json_request("GET", roster_url(login->creds, login->workspace, "/artifacts/list"),
                                           login->creds.token, std::nullopt);
        if (!reply) {
            board.warnings.push_back("artifacts unavailable: " + reply.error().message);
            board.failed.push_back("art");
        } else if (const Json* items = json_arr(*reply, "items")) {
            board.artifacts = items->get<std::vector<Json>>();
        } else if (reply->is_array()) {
            board.artifacts = reply->get<std::vector<Json>>();
        }
    }
    if (lab_wants(kind, "pin")) {
        if (auto pins = co_await lab_read_pins(*login)) {
            board.pins = std::move(*pins);
        } else {
            board.warnings.push_back("pinboard unavailable: " + pins.error().message);
            board.failed.push_back("pin");
        }
    }
    if (const char* id = std::getenv("TARNKIT_SESSION_ID"); id && *id) board.currentSession = id;
    co_return board;
}

asio::awaitable<Result<Json>> lab_fetch_roster(const remote::CredsAndWs& login) {
    co_return co_await json_request("GET", roster_url(login.creds, login.workspace, "/services"), login.creds.token,
                                    std::nullopt);
}

asio::awaitable<Result<mesh::DocHandle>> lab_index_doc(const remote::CredsAndWs& login) {
    co_return co_await mesh::doc_connect(kPinboardDial, http_to_ws_url(login.creds.server), login.workspace,
                                         "lab-index", nullptr, login.creds.token);
}

asio::awaitable<Result<std::vector<LabPin>>> lab_read_pins(remote::CredsAndWs login) {
    auto doc = co_await lab_index_doc(login);
    if (!doc) co_return fail(doc.error());
    auto value = co_await mesh::doc_get(*doc);
    co_await mesh::doc_close(*doc);
    if (!value) co_return fail(value.error());
    co_return lab_pins_of(value->first);
}

std::optional<LabPin> lab_pin_from_entry(const std::string& name, const Json& value) {
    auto ref = json_str(value, "ref");
    if (!value.is_object() || !ref) return std::nullopt;
    return LabPin{name, std::move(*ref), json_str(value, "note"), json_str(value, "by"), json_str(value, "at")};
}

std::vector<LabPin> lab_pins_of(const Json& doc) {
    std::vector<LabPin> pins;
    if (!doc.is_object()) return pins;
    for (const auto& [name, value] : doc.items())
        if (auto pin = lab_pin_from_entry(name, value)) pins.push_back(std::move(*pin));
    // The stamps are fixed-width UTC, so comparing the text compares the times.
    std::ranges::stable_sort(pins, [](const LabPin& a, const LabPin& b) {
        if (a.at.has_value() != b.at.has_value()) return a.at.has_value();
        if (a.at && *a.at != *b.at) return *a.at > *b.at;
        return a.name < b.name;
    });
    return pins;
}

std::string lab_leaf_name(std::string_view path) {
    const size_t cut = path.find_last_of("/\\");
    if (cut == std::string_view::npos || cut + 1 == path.size()) return std::string(path);
    return std::string(path.substr(cut + 1));
}

}  // namespace tarn::workspace
