// The exec machine methods: `run`, `execTail`, `execStatus`, `execStop`, `execPing` and `execList`
// let another machine of the workspace run a shell command here through the daemon's exec engine
// and follow it. Each checks the caller's own machine level (interact or admin) before anything
// else; a grant role that admitted the call does not raise that level. No state of their own.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "localapi/exec/log.hpp"
#include "machine/callctx.hpp"

namespace tarn::machine {

// The `execTail` reply {entries, cursor, more} written around the log's own lines, cut to what one
// mesh message carries (the first line always kept, `more` then true), after `opening` (the reply
// frame's, or nothing for the value alone). Lines read after `opening` and the page's own head
// stay where they are.
std::string exec_tail_page(localapi::ExecTailLines tail, uint64_t since, std::string_view opening = {});

boost::asio::awaitable<MachineReply> run_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> exec_tail_method(const mesh::MeshIncomingCall& call,
                                                      const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> exec_status_method(const mesh::MeshIncomingCall& call,
                                                        const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> exec_stop_method(const mesh::MeshIncomingCall& call,
                                                      const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> exec_ping_method(const mesh::MeshIncomingCall& call,
                                                      const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> exec_list_method(const mesh::MeshIncomingCall& call,
                                                      const MachineCallContext& ctx);

}  // namespace tarn::machine
