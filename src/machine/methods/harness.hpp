// The machine methods over this computer's agent runtimes: `harnessStatus` (the report of every
// runtime: found, version, node refusal, selection, last attempt) and `harnessInstall` (records
// "installing", starts one untracked install task, answers at once). The task runs on a thread of
// its own: an installer may take up to its time limit, and the daemon must be able to stop
// meanwhile (the record then stays "installing" and reads as interrupted later).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "machine/callctx.hpp"

namespace tarn::machine {

boost::asio::awaitable<MachineReply> harness_status_method(const mesh::MeshIncomingCall& call,
                                                           const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> harness_install_method(const mesh::MeshIncomingCall& call,
                                                            const MachineCallContext& ctx);

}  // namespace tarn::machine
