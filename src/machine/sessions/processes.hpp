// The session process methods of the machine service: `sessionProcessList` (every supervised
// process, or one session's, with their secrets hidden from callers who are not this machine's
// owner), `sessionProcessLogs` and `sessionProcessAction` (stop, start, restart). They reach the
// daemon's process manager through the operations it installs in its context.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "machine/callctx.hpp"

namespace tarn::machine {

boost::asio::awaitable<MachineReply> session_process_list_method(const mesh::MeshIncomingCall& call,
                                                                 const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> session_process_logs_method(const mesh::MeshIncomingCall& call,
                                                                 const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> session_process_action_method(const mesh::MeshIncomingCall& call,
                                                                   const MachineCallContext& ctx);

// Hides what a caller who is not the owner must not read: `workdir` and `endpoint` go, and every
// `env` value becomes "***".
Json process_entry_redacted(Json entry);

}  // namespace tarn::machine
