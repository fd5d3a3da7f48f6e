#include "machine/callctx.hpp"

#include <mutex>

#include "session/manager.hpp"

namespace tarn::machine {

ConnectionView connection_view(MachineStateCell& cell) {
    ConnectionView v;
    std::lock_guard lock(cell.mu);
    const MachineState& s = cell.state;
    v.workspace = s.workspace;
    v.own = s.ownWorkspace;
    if (const auto it = s.metadata.find("sharing"); s.metadata.is_object() && it != s.metadata.end()) v.sharing = *it;
    v.machine_id = s.machineId;
    return v;
}

ConnectionView connection_view(const MachineCallContext& ctx) {
    if (ctx.state) return connection_view(*ctx.state);
    ConnectionView v;
    if (ctx.sessions) v.workspace = ctx.sessions->workspace;
    return v;
}

std::unexpected<SvcError> plain_failure(std::string text) {
    return std::unexpected(SvcError{Json::object(), std::move(text)});
}

}  // namespace tarn::machine
