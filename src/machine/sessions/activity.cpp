#include "machine/sessions/activity.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "machine/dispatch.hpp"
#include "session/activity.hpp"
#include "session/livetable.hpp"
#include "sessionrpc/probes.hpp"

namespace tarn::machine {

boost::asio::awaitable<MachineReply> sessions_activity_method(const mesh::MeshIncomingCall& call,
                                                              const MachineCallContext& ctx) {
    std::vector<std::string> ids;
    const Json* first = call_first_arg(call);
    if (first && first->is_array())
        for (const Json& v : *first)
            if (v.is_string())
                if (auto t = trim(v.get_ref<const std::string&>()); !t.empty()) ids.emplace_back(t);
    if (ids.empty())
        co_return std::unexpected(svc_error(
            "invalid_args", "sessionsActivity requires [[sessionId, …]] — name the sessions to report on"));
    if (ids.size() > kActivityIdsMax)
        co_return std::unexpected(svc_error(
            "invalid_args", fmt::format("sessionsActivity accepts at most {} session ids per call ({} were asked for); "
                                        "it costs a process probe each. Ask in batches.",
                                        kActivityIdsMax, ids.size())));

    const uint64_t now = now_ms();

    Json out = Json::object();
    for (const std::string& id : ids) {
        if (!connection_session_row(ctx, id)) {
            out[id] = Json::object();
            out[id]["found"] = false;
            continue;
        }
        const session::ActivityReport report = co_await sessionrpc::session_busy_probe(ctx.sessions, id);
        const std::optional<uint64_t> since = session::activity_idle_since(id);
        Json rec = Json::object();
        rec["found"] = true;
        rec["activity"] = session::verdict_word(report.verdict);
        rec["idleSinceMs"] = json_or_null(since);
        rec["idleMs"] = since ? Json(now > *since ? now - *since : 0) : Json(nullptr);
        if (report.tracked) rec["midTurn"] = report.midTurn;
        out[id] = std::move(rec);
    }
    co_return out;
}

}  // namespace tarn::machine
