// The machine methods that administer the environment store and the named secrets: list the
// variables with where each value comes from, set, delete and restore one (machine or session
// scope), write and delete a secret, and restart the sessions whose environment is stale. Secret
// values never leave the machine: listings show a masked preview and no value.
// Thread-safe: store writes are serialised by the store and run on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "machine/callctx.hpp"

namespace tarn::machine {

namespace asio = boost::asio;

// The state directory of the connection's session manager (the daemon's own otherwise).
std::filesystem::path call_state_dir(const MachineCallContext& ctx);
// The admin check repeated inside a configuration method, without grant targets, so a grant role
// never counts: the refusal's text, or nothing.
std::optional<std::string> admin_body_refusal(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx);
// Positional argument `i` as text; missing or not text gives "".
std::string call_text_arg(const mesh::MeshIncomingCall& call, size_t i);

// Refreshes the published inference route of one live session, or of every one, from the
// environment a start would now use. Running agents are left alone.
asio::awaitable<void> refresh_session_routes(const MachineCallContext& ctx, std::optional<std::string> session_id);

asio::awaitable<MachineReply> list_env_vars_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx);
asio::awaitable<MachineReply> set_env_var_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx);
asio::awaitable<MachineReply> delete_env_var_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx);
asio::awaitable<MachineReply> restore_env_var_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx);
asio::awaitable<MachineReply> put_secret_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx);
asio::awaitable<MachineReply> delete_secret_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx);
asio::awaitable<MachineReply> apply_env_to_sessions_method(const mesh::MeshIncomingCall& call,
                                                           const MachineCallContext& ctx);

}  // namespace tarn::machine
