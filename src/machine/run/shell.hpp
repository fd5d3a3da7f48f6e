// The machine method `bash`: one shell command line run on this computer for a workspace caller
// with interact access. The command runs on the blocking pool so the mesh task is never held, and
// each output stream is cut at the shell runner's cap.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "machine/callctx.hpp"

namespace tarn::machine {

// `bash [command, cwd?]` → the shell runner's record {success, stdout, stderr, exitCode}.
boost::asio::awaitable<MachineReply> bash_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx);

}  // namespace tarn::machine
