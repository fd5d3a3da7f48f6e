// The eight host methods of the machine service (listing, status, suspend, resume and removal of
// hosted machines, the host's organization and its accounts), and the answer to a call addressed
// to the host's enrollment service. Each builds the host's context afresh (so enabling or disabling
// hosting takes effect at the next call) and runs the host dispatcher on the blocking pool; the
// connection's machine state is locked only to copy from it and to update it after a new
// organization was set. Thread-safe.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "machine/callctx.hpp"

namespace tarn::hosting {
struct HostContext;
}

namespace tarn::machine {

// One of the eight admin host methods: the admin check again, the host context (or why there is
// none), the dispatcher with the owner as the caller, and after `setHostOrg` the new organization
// copied into the live metadata's `hosting` object.
boost::asio::awaitable<MachineReply> host_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx);

// A call to the enrollment service registered with `host` on this connection.
boost::asio::awaitable<MachineReply> enrollment_handler(std::shared_ptr<const hosting::HostContext> host,
                                                        mesh::MeshIncomingCall call);

}  // namespace tarn::machine
