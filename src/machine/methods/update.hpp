// The machine methods through which the workspace sees and steers how this computer updates
// itself: `getUpdateState` (view), and `setUpdatePolicy`, `approveUpdate` and `skipUpdate`
// (admin, the check repeated in the method so that no grant counts). Nothing here installs
// anything: an approval is a record the update task acts on at its next tick. The file work runs
// on the blocking pool. Thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "machine/callctx.hpp"

namespace tarn::machine {

boost::asio::awaitable<MachineReply> get_update_state_method(const mesh::MeshIncomingCall& call,
                                                             const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> set_update_policy_method(const mesh::MeshIncomingCall& call,
                                                              const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> approve_update_method(const mesh::MeshIncomingCall& call,
                                                           const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> skip_update_method(const mesh::MeshIncomingCall& call,
                                                        const MachineCallContext& ctx);

}  // namespace tarn::machine
