// The machine method that starts a session for a remote caller. Thread-safe: each call is its own
// task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "machine/callctx.hpp"

namespace tarn::machine {

boost::asio::awaitable<MachineReply> spawn_session_method(const mesh::MeshIncomingCall& call,
                                                          const MachineCallContext& ctx);

}  // namespace tarn::machine
