// What every machine method handler is given and gives back: the caller of one inbound call (its
// record lives with the session methods that read it), the connection's context the call runs in,
// and the handler shape the machine method table holds. Plain values; a context is shared read-only by one call's task.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "foundation/svcerr.hpp"
#include "machine/descriptor.hpp"
#include "mesh/mesh.hpp"
#include "session/caller.hpp"

namespace tarn::session {
struct SessionManager;
}

namespace tarn::machine {

struct DaemonContext;  // machine/daemonstate.hpp

using session::CallerIdentity;


// The connection a call arrived on: its machine state, the session manager of the workspace it
// serves (empty when none), and the daemon behind it (empty when no daemon runs).
struct MachineCallContext {
    MachineStatePtr state;
    std::shared_ptr<session::SessionManager> sessions;
    std::shared_ptr<DaemonContext> daemon;
    // Where a handler with a large result may write it straight into its reply frame instead of
    // returning it as a value, which would be written out again: this text holds the frame's
    // opening (mesh_reply_opening) and the handler appends the result's compact JSON (UTF-8, no
    // white space) to it; its returned value is then ignored. Set by the task that answers the
    // call, for as long as the handler runs; empty when the caller wants the value; left as it
    // is, it is not used.
    std::string* written_frame = nullptr;
    // The arguments of the call being answered, which the handler may take over (move from) rather
    // than copy when it hands them on: set to that call's own `args` by the task that owns the
    // call, for as long as the handler runs. A handler checks that it points at its call's `args`
    // and, once it has moved from them, reads those members no more.
    Json* takeable_args = nullptr;
};

// A handler's answer: the reply's `result`, or a failure whose `data` is empty (a plain failure)
// or {"code": …}.
using MachineReply = std::expected<Json, SvcError>;
using MachineHandler =
    std::function<boost::asio::awaitable<MachineReply>(const mesh::MeshIncomingCall&, const MachineCallContext&)>;

// What a call's connection says of itself, copied at once under the machine state's lock: the
// workspace it serves, whether that is this computer's own workspace, the machine's sharing
// settings (the `sharing` member of its configuration record, when there is one) and its id.
struct ConnectionView {
    std::optional<std::string> workspace;
    bool own = false;
    std::optional<Json> sharing;
    std::string machine_id;
};
// The machine state decides whenever the connection has one, even while it names no workspace:
// the access levels and the workspace boundary between connections both read it, and `own` exists
// only there, so a workspace taken from elsewhere could pair one connection's workspace with
// another's standing. The session manager's workspace serves only a connection without a state.
ConnectionView connection_view(const MachineCallContext& ctx);
ConnectionView connection_view(MachineStateCell& cell);
// The same view without its sharing record (left empty), for the checks that every call makes and
// that read only where the connection stands: the record's copy cost more than they do.
ConnectionView connection_place(const MachineCallContext& ctx);

// The same view, borrowed for as long as `use` runs with the state's lock held, the sharing record
// not copied: for the access check every call makes, where the copy cost more than the check.
// `use` must not block or take the lock again.
struct ConnectionViewRef {
    const std::optional<std::string>& workspace;
    bool own;
    const Json* sharing;
    const std::string& machine_id;
};
template <class F>
decltype(auto) with_connection_view(MachineStateCell& cell, F&& use) {
    std::lock_guard lock(cell.mu);
    const MachineState& s = cell.state;
    const auto it = s.metadata.is_object() ? s.metadata.find("sharing") : s.metadata.end();
    return use(ConnectionViewRef{s.workspace, s.ownWorkspace, it != s.metadata.end() ? &*it : nullptr, s.machineId});
}

// A failure with empty `data`: the caller shows `text` as it stands. It converts to a
// MachineReply and to any other answer whose failure is an SvcError.
std::unexpected<SvcError> plain_failure(std::string text);

}  // namespace tarn::machine
