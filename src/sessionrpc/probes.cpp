#include "sessionrpc/probes.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/workspacekey.hpp"
#include "session/chatlog/notices.hpp"
#include "session/chatlog/sessionkey.hpp"
#include "session/livetable.hpp"
#include "session/send/path.hpp"
#include "session/statewriter.hpp"

namespace tarn::sessionrpc {

asio::awaitable<bool> session_is_live(session::ManagerHandle m, std::string session_id) {
    co_return (co_await session::session_registry_get_after_restore(m, std::move(session_id))).has_value();
}

asio::awaitable<session::ActivityReport> session_busy_probe(session::ManagerHandle m, std::string session_id) {
    const auto lifecycle = co_await session::session_doc_lifecycle_state(m, session_id);
    const session::Tri running =
        !lifecycle ? session::Tri::unknown : (*lifecycle == "running" ? session::Tri::yes : session::Tri::no);
    co_return session::session_activity_verdict(*m, session_id, running);
}

asio::awaitable<void> encryption_banner_sweep(std::string workspace, session::ManagerHandle m, bool home) {
    if (m->reconcile_started.load()) (void)co_await m->reconcile_finished.wait_for(std::chrono::hours(24));
    std::vector<std::string> ids;
    for (const std::string& id : m->live->ids()) {
        auto row = m->live->get(id);
        if (row && (row->workspace ? *row->workspace == workspace : home)) ids.push_back(id);
    }
    if (ids.empty()) co_return;
    // Nothing changes while this machine cannot read the keys: the banner may still be true.
    auto client = co_await session::workspace_keys_client(*m);
    if (!client) co_return;
    if (!co_await workspace_keys_fetch(std::move(*client), std::nullopt)) co_return;
    size_t withdrawn = 0;
    for (const std::string& id : ids) {
        {
            std::lock_guard lock(m->banner_mu);
            if (m->stale_error_checked.contains(id) && !m->encryption_error_sessions.contains(id)) continue;
        }
        const bool present = co_await session::encryption_error_present(m, id);
        {
            std::lock_guard lock(m->banner_mu);
            if (present) m->encryption_error_sessions.erase(id);
            m->stale_error_checked.insert(id);
        }
        if (!present) continue;
        Json patch = Json::object();
        patch["encryptionError"] = "";
        co_await session::session_touch_activity(m, id, std::move(patch));
        ++withdrawn;
    }
    if (withdrawn > 0)
        log_line(fmt::format("[tarnkit:e2ee] withdrew a stale undeliverable-replies banner from {} session(s) — this "
                             "machine can read the workspace keys again",
                             withdrawn));
}

}  // namespace tarn::sessionrpc
