// The answers about sharing computed on the machine that owns what is shared: a caller's effective
// role on one session (from the session's sharing settings, the caller's workspace role and session
// grants, and its machine level), and what a shared project would start for its receiver.
// Thread-safe: each answer is computed from copies; nothing is kept.
#pragma once

#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "machine/callctx.hpp"

namespace tarn::machine {

// The inputs of one role decision, copied from the call and the connection.
struct RoleInputs {
    std::optional<std::string> user;
    std::optional<std::string> ws;
    std::optional<std::string> machine_workspace;
    std::span<const std::string> roles;
    std::optional<std::string> machine_level;
};

// "admin", "interact", "view" or "none"; nothing when no role applies. `sharing` is the session's
// sharing settings, null when it has none.
std::optional<std::string> session_effective_role(const Json& sharing, const RoleInputs& in,
                                                  const std::string& session_id);

// The role for the call on `session_id`, reading the session's state document. With `strict`, a
// document service that cannot be reached at all is the error; without, it counts as a session
// without sharing settings (a send is not refused because the role could not be refined).
boost::asio::awaitable<Result<std::optional<std::string>>> session_role_of_call(const mesh::MeshIncomingCall& call,
                                                                                const MachineCallContext& ctx,
                                                                                const std::string& session_id,
                                                                                bool strict);

// sharedProjectConfig: the call's grant, embed and channel checked, then refused while this build
// has no channel records.
boost::asio::awaitable<MachineReply> shared_project_config_method(const mesh::MeshIncomingCall& call,
                                                                  const MachineCallContext& ctx);

}  // namespace tarn::machine
