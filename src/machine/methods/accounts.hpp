// The machine methods of backend accounts: list them (without their secrets), create or change
// one, delete one, choose a vendor's default, and probe whether an account's credential is
// accepted by its vendor. Vendor hosts are settings (TARN_ANTHROPIC_API_BASE,
// TARN_OPENAI_API_BASE), defaulting to the vendors' own. Thread-safe: the store serialises writers.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "foundation/credentials/accounts.hpp"
#include "machine/callctx.hpp"

namespace tarn::machine {

namespace asio = boost::asio;

// The vendors' API bases, read at every call.
std::string anthropic_api_base();
std::string openai_api_base();

// {"ok", "detail"}: whether the account's credential reaches its vendor (at most 8 s).
asio::awaitable<Json> account_test(BackendAccount account, std::filesystem::path state_dir);

asio::awaitable<MachineReply> list_backend_accounts_method(const mesh::MeshIncomingCall& call,
                                                           const MachineCallContext& ctx);
asio::awaitable<MachineReply> set_backend_account_method(const mesh::MeshIncomingCall& call,
                                                         const MachineCallContext& ctx);
asio::awaitable<MachineReply> delete_backend_account_method(const mesh::MeshIncomingCall& call,
                                                            const MachineCallContext& ctx);
asio::awaitable<MachineReply> set_default_backend_account_method(const mesh::MeshIncomingCall& call,
                                                                 const MachineCallContext& ctx);
asio::awaitable<MachineReply> test_backend_account_method(const mesh::MeshIncomingCall& call,
                                                          const MachineCallContext& ctx);

// Removes every account with this id (the first one's vendor gets a new default when it was
// one), saves and raises the revision.
Result<void> account_delete(const std::filesystem::path& state_dir, const std::string& id);

}  // namespace tarn::machine
