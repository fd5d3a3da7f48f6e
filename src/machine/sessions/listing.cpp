#include "machine/sessions/listing.hpp"

#include <algorithm>

#include "foundation/config.hpp"
#include "foundation/credentials/health.hpp"
#include "sandbox/upkeep/runtimeprobe.hpp"
#include "machine/info.hpp"
#include "machine/dispatch.hpp"
#include "machine/node.hpp"
#include "session/activity.hpp"
#include "session/livetable.hpp"
#include "session/manager.hpp"

namespace tarn::machine {

namespace {

// A member counts only as an unsigned integer; anything else reads as absent.
std::optional<uint64_t> listing_unsigned(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return uint64_t(it->get<int64_t>());
    return std::nullopt;
}

}  // namespace

std::vector<ListedSession> visible_sessions(const session::LiveSessions& live,
                                            const std::optional<std::string>& workspace, bool own_workspace) {
    std::vector<ListedSession> out;
    for (const std::string& id : live.ids()) {
        auto row = live.get(id);
        if (!row || !session::session_in_workspace(*row, workspace, own_workspace)) continue;
        out.push_back({row->sessionId, session::session_list_row(*row, session::activity_has(row->sessionId))});
    }
    std::sort(out.begin(), out.end(), [](const ListedSession& a, const ListedSession& b) { return a.id < b.id; });
    return out;
}

Json list_sessions_page(const std::vector<ListedSession>& sessions, const std::optional<std::string>& after,
                        uint64_t limit_bytes) {
    auto it = sessions.begin();
    if (after) {
        it = std::upper_bound(sessions.begin(), sessions.end(), *after,
                              [](const std::string& key, const ListedSession& s) { return key < s.id; });
    }
    Json page = Json::array();
    Json next = nullptr;
    uint64_t used = 0;
    for (; it != sessions.end(); ++it) {
        const uint64_t size = json_compact(it->entry).size() + 1;
        if (!page.empty() && used + size > limit_bytes) {
            next = page.back()["sessionId"];
            break;
        }
        used += size;
        page.push_back(it->entry);
    }
    Json out = Json::object();
    out["sessions"] = std::move(page);
    out["nextCursor"] = std::move(next);
    return out;
}

Json list_sessions_reply(const session::LiveSessions* live, const std::optional<std::string>& workspace,
                         bool own_workspace, const Json* arg) {
    std::optional<std::string> after;
    uint64_t limit = kListPageMaxBytes;
    if (arg && arg->is_object()) {
        after = json_str(*arg, "after");
        if (auto n = listing_unsigned(*arg, "limit_bytes")) limit = std::clamp(*n, kListPageMinBytes, kListPageMaxBytes);
    }
    std::vector<ListedSession> seen;
    if (live) seen = visible_sessions(*live, workspace, own_workspace);
    Json out = list_sessions_page(seen, after, limit);

    // The counts come from a second read, so sessions that came or went since the page show here.
    if (live) seen = visible_sessions(*live, workspace, own_workspace);
    out["total"] = seen.size();
    if (after) {
        out["cursorFound"] =
            std::any_of(seen.begin(), seen.end(), [&](const ListedSession& s) { return s.id == *after; });
    } else {
        out["cursorFound"] = nullptr;
    }
    return out;
}

boost::asio::awaitable<MachineReply> list_sessions_method(const mesh::MeshIncomingCall& call,
                                                          const MachineCallContext& ctx) {
    const ConnectionView v = connection_view(ctx);
    const session::LiveSessions* live = ctx.sessions ? ctx.sessions->live.get() : nullptr;
    co_return list_sessions_reply(live, v.workspace, v.own, call_first_arg(call));
}

boost::asio::awaitable<MachineReply> get_machine_info_method(const mesh::MeshIncomingCall&,
                                                             const MachineCallContext& ctx) {
    MachineState s;
    {
        std::lock_guard lock(ctx.state->mu);
        s = ctx.state->state;
    }
    Json metadata = s.metadata;
    if (auto address = local_outbound_address(); address && metadata.is_object()) metadata["address"] = *address;
    if (auto cell = hosting::sandbox_status_slot().get(); cell && metadata.is_object())
        if (auto sandbox = cell->sandbox()) {
            if (!metadata["capabilities"].is_object()) metadata["capabilities"] = Json::object();
            metadata["capabilities"]["sandbox"] = std::move(*sandbox);
        }
    upgrade_pending_refresh(metadata, home_dir());
    Json daemon_state = Json::object();
    daemon_state["status"] = s.status;
    daemon_state["machineId"] = s.machineId;
    daemon_state["pid"] = s.pid;
    if (auto health = credential_health_json()) daemon_state["credential"] = std::move(*health);
    Json out = Json::object();
    out["machineId"] = s.machineId;
    out["metadata"] = std::move(metadata);
    out["metadataVersion"] = s.metadataVersion;
    out["daemonState"] = std::move(daemon_state);
    out["daemonStateVersion"] = s.daemonStateVersion;
    co_return out;
}

}  // namespace tarn::machine
