// The machine method `sessionRecoveredHistory`: a Claude session's conversation read back from the
// transcript file the Claude CLI keeps on this computer, as plain user and agent turns. Problems
// with the transcript are answered inside a successful reply (`ok` false); only a missing session
// id or a session that is not live on this connection is an error.
// Thread-safe: the file is read on the blocking pool; nothing is kept between calls.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "machine/callctx.hpp"

namespace tarn::machine {

boost::asio::awaitable<MachineReply> session_recovered_history_method(const mesh::MeshIncomingCall& call,
                                                                      const MachineCallContext& ctx);

}  // namespace tarn::machine
