// The answers about sharing computed on the machine that owns what is shared: a caller's effective
// role on one session (from the session's sharing settings, the caller's workspace role and session
// grants, and its machine level), and what a shared project would start for its receiver.
// Thread-safe: each answer is computed from copies; nothing is kept.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "machine/callctx.hpp"

namespace tarn::session {
struct SessionManager;
}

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

// The role for a call with inputs `in` (copied from the call and its connection by the caller, who
// has read them already) on `session_id`, reading the session's state document. With `strict`, a
// document service that cannot be reached at all is the error; without, it counts as a session
// without sharing settings (a send is not refused because the role could not be refined). With
// `state`, a document that was read is handed back through it.
boost::asio::awaitable<Result<std::optional<std::string>>> session_role_of_call(const MachineCallContext& ctx,
                                                                                RoleInputs in,
                                                                                const std::string& session_id,
                                                                                bool strict,
                                                                                std::optional<Json>* state = nullptr);

// The caller's level on one session for a service that looks into its project, from the session's
// state document: its sharing settings decide first (the owner holds admin; when sharing is on, its
// public access, interact at most), then the owner the session was registered for (`ownerUserId`,
// admin). A workspace role, a grant or the machine's own level gives nothing here. A caller
// without a user is this computer's own, and holds admin.
std::optional<std::string> session_access_level(const Json& state, const std::optional<std::string>& user);
// The same for the call, reading the session's state document; one that cannot be read grants
// nothing.
boost::asio::awaitable<std::optional<std::string>> session_access_of_call(const mesh::MeshIncomingCall& call,
                                                                          const MachineCallContext& ctx,
                                                                          const std::string& session_id);

// The receiver a call speaks for: the trimmed id of a "embed:<id>" user, when not empty.
std::optional<std::string> embed_of_caller(const std::optional<std::string>& user);
// The channel that governs a shared-project call: the trimmed id of the first "channel:" role. The
// first one decides, so a blank id there is no channel even when a later role names one.
std::optional<std::string> channel_of_grants(std::span<const std::string> roles);

// The folder of a live session (its directory or its `projectRoot`) whose project id on this
// machine is `project`; only folders of sessions this manager knows resolve.
std::optional<std::filesystem::path> shared_project_folder(const session::SessionManager& m,
                                                          std::string_view project);
// Live, unarchived sessions started through a share: those of the receiver, those of the channel.
struct SharedCounts {
    uint64_t yours = 0;
    uint64_t channel = 0;
};
SharedCounts shared_session_counts(const session::SessionManager& m, std::string_view embed_id,
                                   std::string_view channel_id);
// Why the share's kind lets no session start (turned off, or not a per-caller channel), if it does not.
std::optional<std::string> shared_project_refusal(const Json& record);
// Why the receiver's or the channel's session limit lets no session start, if it does not.
std::optional<std::string> shared_project_limit_refusal(const Json& record, uint64_t yours, uint64_t channel);
// The sandbox a session started through the share would run in, from the answer of the shared
// session's sandbox step (its value, or its refusal): "confined" with the plan's image, network and
// whether the channel requires it, "unavailable" with the reason, or "unconfined".
Json shared_project_sandbox_view(const std::expected<std::optional<Json>, std::string>& step, bool required);

// sharedProjectConfig: what a session started through the share would be, and whether one may
// start now.
boost::asio::awaitable<MachineReply> shared_project_config_method(const mesh::MeshIncomingCall& call,
                                                                  const MachineCallContext& ctx);

}  // namespace tarn::machine
