// The machine method `sessionsActivity`: for each of up to 128 session ids, whether the session is
// working, idle or unknown and since when it has been idle, or `found` false for a session that is
// not live here or belongs to another workspace connection (the two look the same).
// Thread-safe: ids are probed one after another; tables are locked by their accessors.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "machine/callctx.hpp"

namespace tarn::machine {

inline constexpr size_t kActivityIdsMax = 128;

boost::asio::awaitable<MachineReply> sessions_activity_method(const mesh::MeshIncomingCall& call,
                                                              const MachineCallContext& ctx);

}  // namespace tarn::machine
