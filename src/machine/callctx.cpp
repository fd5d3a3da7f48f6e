#include "machine/callctx.hpp"

#include <mutex>

#include "session/manager.hpp"

namespace tarn::machine {

ConnectionView connection_view(MachineStateCell& cell) {
    return with_connection_view(cell, [](const ConnectionViewRef& r) {
        return ConnectionView{r.workspace, r.own, r.sharing ? std::optional<Json>(*r.sharing) : std::nullopt,
                              r.machine_id};
    });
}

ConnectionView connection_view(const MachineCallContext& ctx) {
    if (ctx.state) return connection_view(*ctx.state);
    ConnectionView v;
    if (ctx.sessions) v.workspace = ctx.sessions->workspace;
    return v;
}

ConnectionView connection_place(const MachineCallContext& ctx) {
    if (ctx.state)
        return with_connection_view(*ctx.state, [](const ConnectionViewRef& r) {
            return ConnectionView{r.workspace, r.own, std::nullopt, r.machine_id};
        });
    ConnectionView v;
    if (ctx.sessions) v.workspace = ctx.sessions->workspace;
    return v;
}

std::unexpected<SvcError> plain_failure(std::string text) {
    return std::unexpected(SvcError{Json::object(), std::move(text)});
}

}  // namespace tarn::machine
