// The machine methods that sign a subscription account in on behalf of a remote administrator:
// Claude through the vendor's OAuth code flow with PKCE (the user pastes the code back), ChatGPT
// through the Codex agent's own device-code login, run as a child in a private Codex home whose
// login is copied into the account's Codex home once it succeeds. Pending flows live in memory
// (foundation/credentials/backendoauth.hpp). Thread-safe: flows are shared under their own locks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "machine/callctx.hpp"

namespace tarn::machine {

namespace asio = boost::asio;

asio::awaitable<MachineReply> start_backend_oauth_method(const mesh::MeshIncomingCall& call,
                                                         const MachineCallContext& ctx);
asio::awaitable<MachineReply> complete_backend_oauth_method(const mesh::MeshIncomingCall& call,
                                                            const MachineCallContext& ctx);
asio::awaitable<MachineReply> cancel_backend_oauth_method(const mesh::MeshIncomingCall& call,
                                                          const MachineCallContext& ctx);

// Copies a directory tree: files by content, links as links (never followed), directories by
// recursion; the first failure ends the copy.
Result<void> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// The authorisation code in what a user pasted: the `code` of a callback link's query, else the
// text before the first "#", trimmed.
std::string pasted_auth_code(std::string_view pasted);
// The state the paste carries, if any: the `state` of a callback link's query, else the text after
// the first "#", trimmed; nothing when it is empty.
std::optional<std::string> pasted_auth_state(std::string_view pasted);

}  // namespace tarn::machine
