// The served-directory, liveness and stop methods of the machine service: `serviceList`,
// `serviceGet`, `serviceDelete`, `serveTunnelHealth`, `serveRestartTunnel`, `stop-daemon`,
// `heartbeat` and `wakeTunnel`. The mounts come from the daemon's serve manager through the
// operations it installs in its context; a caller who is not this machine's owner sees every
// mount (in a listing and in the health report alike) without its link token, directory, URLs and
// tunnel, and with its process environment masked.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "machine/callctx.hpp"

namespace tarn::machine {

boost::asio::awaitable<MachineReply> service_list_method(const mesh::MeshIncomingCall& call,
                                                         const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> service_get_method(const mesh::MeshIncomingCall& call,
                                                        const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> service_delete_method(const mesh::MeshIncomingCall& call,
                                                           const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> serve_tunnel_health_method(const mesh::MeshIncomingCall& call,
                                                                const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> serve_restart_tunnel_method(const mesh::MeshIncomingCall& call,
                                                                 const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> stop_daemon_method(const mesh::MeshIncomingCall& call,
                                                        const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> heartbeat_method(const mesh::MeshIncomingCall& call,
                                                      const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> wake_tunnel_method(const mesh::MeshIncomingCall& call,
                                                        const MachineCallContext& ctx);

}  // namespace tarn::machine
