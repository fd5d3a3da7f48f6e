// One HTTP exchange of a tunnel and the access gate in front of it: who may use a published URL,
// decided from the identity headers the tunnel edge adds, and the forwarding of an admitted
// request to the local HTTP server with its answer streamed back as frames within the exchange's
// credit window. The gate functions are pure and thread-safe; an exchange is one task that
// shares only the outgoing queue and its window with the session.
//
// Trust: the gate believes the `x-tarnkit-*` identity headers because the tunnel edge strips any
// the visitor sent and sets its own after its sign-in step. That holds only while the local
// server is reachable through the edge alone: anyone who can reach the local address directly can
// claim any identity, so publish servers bound to loopback.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tunnel/frame.hpp"
#include "tunnel/io.hpp"

namespace tarn::tunnel {

// Who may pass a tunnel's gate, fixed when the tunnel starts.
struct GateConfig {
    std::string access = "link";  // "link", "public", "workspace", "owner", or a comma list of people
    std::string workspace;         // the publishing daemon's workspace; empty when it had none
    std::optional<std::string> owner;
};

// Access "link", no workspace, no owner: every request passes.
GateConfig gate_config_link_default();

struct AccessEntry {
    bool email = false;  // an e-mail address (stored lower-cased), else a user id (as written)
    std::string value;
    bool operator==(const AccessEntry&) const = default;
};

struct MountAccess {
    enum Kind { link, public_, workspace, list } kind = link;
    std::vector<AccessEntry> entries;  // for `list`
    bool operator==(const MountAccess&) const = default;
};

// Never fails: "" and "link" give link; "public", "workspace"; "owner" gives a list of the owner
// alone (empty without an owner); any other word is a comma list of people.
MountAccess parse_mount_access(std::string_view access, const std::optional<std::string>& owner);

struct VisitorIdentity {
    std::string user;
    std::optional<std::string> email;
    std::string workspace;
};

// The identity the edge put in the headers; nothing without `x-tarnkit-user`.
std::optional<VisitorIdentity> visitor_identity(const TunnelHeaders& headers);

struct GateDecision {
    enum Kind { allow, sign_in_required, denied } kind = allow;
    std::string reason;  // for `denied`
};

GateDecision mount_gate_decide(const MountAccess& access, const std::optional<VisitorIdentity>& who,
                               std::string_view gate_workspace);

struct GateRefusal {
    std::string body;
    std::string status_line;  // "401 Unauthorized" or "403 Forbidden"
    uint16_t status = 0;
};

std::optional<GateRefusal> mount_gate_refusal(const GateDecision& d);

// The whole gate step for one request or WebSocket open.
std::optional<GateRefusal> gate_check(const GateConfig& gate, const TunnelHeaders& headers);

// One of the local server's response headers as a frame carries it: the name lower-cased, the
// value as UTF-8 with invalid bytes replaced.
TunnelHeaders::value_type response_header_pair(std::string_view name, std::string_view value);

// The local server's response headers as a frame's header list: every value of every header in
// order, each as `response_header_pair` gives it.
TunnelHeaders response_header_pairs(const std::vector<std::pair<std::string, std::string>>& raw);

// What the session hands every exchange task.
struct ExchangeContext {
    uint64_t rid = 0;
    std::shared_ptr<OutQueue> out;
    std::string local_addr;
    GateConfig gate;
    std::shared_ptr<Task> self;  // the task running the exchange (for its abort closer)
};

inline constexpr size_t RESPONSE_PIECE = 1'048'576;  // largest ResponseData the exchange sends
inline constexpr uint64_t CREDIT_BATCH = 1'048'576;   // least request credit returned at once

// The HTTP exchange: gate, then forward to local_addr and stream the answer back. `body` is null
// when the request has none.
boost::asio::awaitable<void> mount_gate_proxy(ExchangeContext cx, std::string method, std::string target,
                                              TunnelHeaders headers, bool has_body,
                                              std::shared_ptr<BodyQueue> body, std::shared_ptr<Window> window);

// A header value HTTP/1.1 can carry as it is (no control characters other than tab).
bool http_header_value_ok(std::string_view value);

// host:port (or [v6]:port) split for the resolver; a missing port is an error.
Result<std::pair<std::string, std::string>> split_host_port(std::string_view addr);

}  // namespace tarn::tunnel
