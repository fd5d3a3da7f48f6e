// The port proxy: a workspace caller opens a TCP connection from this machine to a port and
// carries its bytes over ordinary machine calls (`proxyOpen`, `proxyRead`, `proxyWrite`,
// `proxyClose`), polling received bytes with a cursor that may go back over the last 256 KiB.
//
// One registry per process maps stream ids ("px0", "px1", …) to streams; its mutex is held only
// for one lookup or update. Everything of one stream (its socket, its reader task, the queue of
// unread chunks, the replay window, the idle watchdog) runs on one strand, that of the link that
// opened it (so its calls need no hand-off), and no lock is held across a wait. Flow control: the reader stops reading while 8 chunks wait unread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "machine/callctx.hpp"

namespace tarn::machine {

inline constexpr size_t kProxyStreamLimit = 32;
inline constexpr size_t kProxyQueueChunks = 8;
inline constexpr size_t kProxyReadChunk = 65536;
inline constexpr size_t kProxyReplayWindow = 262144;
// Writes that may wait behind the one being sent, per stream.
inline constexpr size_t kProxyQueuedWrites = 8;
inline constexpr std::chrono::seconds kProxyIdleExpiry{300};
inline constexpr std::chrono::seconds kProxyConnectDeadline{10};
// A write the peer does not take within this time fails instead of holding the call forever.
inline constexpr std::chrono::seconds kProxyWriteDeadline{30};

// The method whose calls carry bulk base64 `data`: the machine link's reader leaves that text in
// the frame (MeshLinkSettings::bulk_data), and `proxyWrite` decodes it from there.
inline constexpr std::string_view kProxyBulkDataMethod = "proxyWrite";

boost::asio::awaitable<MachineReply> proxy_open_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> proxy_read_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> proxy_write_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> proxy_close_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx);

// How many streams the registry holds now.
size_t proxy_open_count();
// Drops every stream idle for longer than `idle` (what the sweep at each open does with the
// 300 s expiry); returns how many it dropped.
size_t proxy_sweep_idle(std::chrono::steady_clock::duration idle);

}  // namespace tarn::machine
