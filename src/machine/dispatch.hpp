// The one door of every call a workspace makes to this machine: the method table (name, level,
// handler), the caller's access level from its workspace role, its grants and the machine's
// sharing, the two connection gates, and the request that runs them in their fixed order before
// the method's handler. The rules are pure functions; the request reads the connection state under
// its lock, one short copy at a time. Thread-safe: many requests run at once on one connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "machine/callctx.hpp"
#include "session/livetable.hpp"

namespace tarn::machine {

// Ordered: a caller holding a level may call every method needing that level or a lower one.
enum class AccessLevel : int { view = 0, interact = 1, admin = 2 };

// "view", "interact", "admin".
std::string_view access_level_word(AccessLevel level);
// The order number of a grant's level word: 0, 1, 2, or -1 for any other word (so "superuser"
// and "none" grant nothing).
int access_level_rank(std::string_view word);

// What a method configures, for the connection gates: the computer's agents (refused on a
// connection that hosts no agents, and on one to a workspace the machine is only attached to), the
// computer itself (refused on an attached workspace's connection), or neither.
enum class Configures : uint8_t { nothing, computer, agents };

// One row of the method table. A proxy row is gated by the caller's effective level alone.
struct MachineMethod {
    std::string_view name;
    AccessLevel level;
    bool proxy = false;
    MachineHandler handler;
    Configures configures = Configures::nothing;
    bool names_session = false;  // the first argument names a session (a grant on it counts)
};
using MachineMethodTable = std::vector<MachineMethod>;

// Every method this machine answers, in a fixed order; built once.
const MachineMethodTable& machine_method_table();
// The level a method needs; nothing for a name the table does not hold (names are exact).
std::optional<AccessLevel> required_machine_level(std::string_view method);

// The names of the rows that configure the agents, and of those that configure the computer (the
// agents' rows first, then the rest), each in table order.
std::span<const std::string_view> agent_configuration_methods();
std::span<const std::string_view> computer_configuration_methods();

// A grant target: ("machine", machine id) or ("session", session id).
using GrantTarget = std::pair<std::string, std::string>;

// Whether the caller may call a method needing `required`: its grants on the targets (machine
// grants only while sharing is enabled), then a caller without a user, then a caller of the served
// workspace by its role, then the sharing owner. Nothing when allowed, else the denial's text.
// A caller without `user` passes: the server stamps `user` on every call it relays, so only the
// server's own calls arrive without one.
std::optional<std::string> machine_access_check(const Json* sharing, const std::optional<std::string>& user,
                                                const std::optional<std::string>& ws,
                                                const std::optional<std::string>& machine_workspace,
                                                std::span<const std::string> roles, AccessLevel required,
                                                std::span<const GrantTarget> targets);
// "<denial> — '<method>' requires '<level>' machine access".
std::string access_denial_message(std::string_view denial, std::string_view method, AccessLevel required);

// The caller's effective level without grants: "admin", "interact", "view" or "none" (a scoped
// role, which counts below view); nothing when the caller is refused even `view`.
std::optional<std::string> caller_machine_level(const mesh::MeshIncomingCall& call, MachineStateCell& state);
// Whether the caller is treated as this machine's owner: no user, the served workspace's own
// caller, or the sharing owner.
bool caller_is_machine_owner(const mesh::MeshIncomingCall& call, const Json* sharing,
                             const std::optional<std::string>& served_workspace);
// The session a method names, for a row that names one.
std::optional<std::string> call_session_id(const mesh::MeshIncomingCall& call, std::string_view method);
// The first well-formed "grant:project:<project>:<level>" role: (project, level).
std::optional<std::pair<std::string, std::string>> project_grant(std::span<const std::string> roles);
// The first "ws-role:" entry with one of the six role words, and its level word ("none" for scoped,
// "admin" when the caller has no role entry).
std::optional<std::string> ws_role_of(std::span<const std::string> roles);
std::string_view ws_role_level(const std::optional<std::string>& role);

// The caller as the session methods see it; `level` left empty.
CallerIdentity caller_identity(const mesh::MeshIncomingCall& call);

// `args[0]`: nothing when `args` is not an array or is empty.
const Json* call_first_arg(const mesh::MeshIncomingCall& call);

// The live row of a session this connection may reach (the live table is shared by every served
// workspace); nothing for one that is not live or belongs to another workspace's connection.
std::optional<session::SessionRow> connection_session_row(const MachineCallContext& ctx, const std::string& id);

// The body of one inbound call: proxy gate, method table, project shortcut, access check,
// no-agents gate, attached gate, then the handler, whose answer is returned unchanged.
boost::asio::awaitable<MachineReply> machine_rpc_request(const mesh::MeshIncomingCall& call,
                                                         const MachineCallContext& ctx);
// The same over another table (tests replace the handlers).
boost::asio::awaitable<MachineReply> machine_rpc_request(const mesh::MeshIncomingCall& call,
                                                         const MachineCallContext& ctx,
                                                         const MachineMethodTable& table);

// A plain failure: "'<method>' is not available in this build".
MachineReply method_not_available(std::string_view method);

}  // namespace tarn::machine
