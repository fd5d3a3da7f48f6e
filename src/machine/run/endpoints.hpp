// The capability endpoint methods: `fileServiceEndpoint` (one session's files, or the host's),
// `chatEndpoint` (one chat thread bound to a session) and `execEndpoint` (running commands). Each
// decides who the caller is and what it may do, fills in the claims, and has the daemon sign them
// and name the local API's URL. Nothing is stored but a new thread's owner binding.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "machine/callctx.hpp"

namespace tarn::machine {

boost::asio::awaitable<MachineReply> file_service_endpoint_method(const mesh::MeshIncomingCall& call,
                                                                  const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> chat_endpoint_method(const mesh::MeshIncomingCall& call,
                                                          const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> exec_endpoint_method(const mesh::MeshIncomingCall& call,
                                                          const MachineCallContext& ctx);

}  // namespace tarn::machine
