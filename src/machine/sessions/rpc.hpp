// The machine method that carries one call of a per-session method to the session runtime, with
// who is calling. Thread-safe: each call is its own task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "machine/callctx.hpp"

namespace tarn::machine {

// [sessionId, method, params] → the session method's reply.
boost::asio::awaitable<MachineReply> session_rpc_method(const mesh::MeshIncomingCall& call,
                                                        const MachineCallContext& ctx);

}  // namespace tarn::machine
