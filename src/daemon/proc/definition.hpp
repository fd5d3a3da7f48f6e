// Process specs: the declarative record of one long-running local process that the daemon
// supervises and exposes, either as a public tunnel to its local port or as a mesh service whose
// calls are forwarded to it. Specs arrive as JSON objects, are stored as received and are parsed
// here into `ProcessSpec`; every refusal is a message the user reads as it stands.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::daemon {

enum class RestartPolicy : uint8_t { always, on_failure, never };

// The policy a restart word selects: trimmed and lower-cased; an unknown word means `always`.
RestartPolicy restart_policy_parse(std::string_view word);
// "always", "on-failure" or "never".
std::string_view restart_policy_name(RestartPolicy p);

// The child's local port published as a tunnel.
struct TunnelExpose {
    std::string name;
    std::optional<std::string> tunnel_url;
    std::optional<std::string> token;
    std::optional<std::string> tunnel_host;
    uint16_t port = 0;
};

// The child's local HTTP port behind a mesh service.
struct ServiceExpose {
    std::string id;
    std::string name;
    std::string server;  // empty when not given
    std::string workspace;
    std::vector<std::string> methods;
    std::optional<std::string> token;
    uint16_t port = 0;
};

struct ProcessSpec {
    std::string id;
    std::variant<TunnelExpose, ServiceExpose> expose;
    RestartPolicy restart = RestartPolicy::always;
};

// Parses a spec, checking its members in a fixed order and stopping at the first refusal. A value
// that is not an object has no members.
Result<ProcessSpec> process_spec_parse(const Json& spec);

// The port in `obj` under the last dot-separated segment of `label` (e.g. "expose.tunnel.port"):
// a JSON integer or an unsigned decimal string (a leading '+' allowed, no white space), 1 to
// 65535. The refusals name the label.
Result<uint16_t> port_value(const Json& obj, std::string_view label);

}  // namespace tarn::daemon
