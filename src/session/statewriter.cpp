#include "session/statewriter.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "foundation/http/client.hpp"
#include "foundation/http/url.hpp"
#include "session/activity.hpp"

namespace tarn::session {

namespace {

constexpr int kWriteAttempts = 4;
constexpr auto kRetryPause = std::chrono::milliseconds(150);

// The member when it is a non-empty text.
std::optional<std::string> nonempty_text(const Json& j, std::string_view key) {
    auto s = json_str(j, key);
    if (s && s->empty()) return std::nullopt;
    return s;
}

// The first of `keys` that holds a non-empty text, else null.
Json first_text(const Json& j, std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        if (auto s = nonempty_text(j, key)) return *s;
    return nullptr;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<PatchEnd> doc_single_patch(ManagerHandle m, mesh::DocHandle conn, Json patch, std::string label) {
    auto r = co_await mesh::doc_patch(std::move(conn), std::nullopt, std::move(patch));
    auto& health = *m->write_health;
    if (r && !r->conflict) {
        health.consecutive_failures.store(0);
        co_return PatchEnd::applied;
    }
    m->doc_write_failures.fetch_add(1);
    if (r) {
        health.consecutive_failures.store(0);
        fmt::print(stderr, "[tarnkit:write] {}: patch conflict at version {} — not applied\n", label, r->version);
        co_return PatchEnd::conflict;
    }
    health.consecutive_failures.fetch_add(1);
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - health.made);
    health.last_failure_ms.store(std::max<uint64_t>(1, uint64_t(since.count())));
    fmt::print(stderr, "[tarnkit:write] {}: patch failed: {}\n", label, r.error().message);
    co_return PatchEnd::failed;
}

namespace {

asio::awaitable<void> state_write(ManagerHandle m, std::string session_id, Json patch, std::string label) {
    const std::string doc = "session-" + session_id;
    // A deleted session's state is written nowhere: not its document, its live row or its registry row.
    if (session_deleted(*m, session_id)) co_return;
    // A merge patch that is not an object would replace the whole document.
    if (!patch.is_object()) {
        fmt::print(stderr, "[tarnkit:write] {}: {} patch is not an object — nothing written\n", label, doc);
        co_return;
    }
    {
        auto in_order = co_await m->write_order.lock(session_id);
        bool done = false;
        for (int attempt = 1; attempt <= kWriteAttempts && !done; ++attempt) {
            auto conn = co_await m->docs.get(doc);
            if (!conn)
                fmt::print(stderr, "[tarnkit:write] {}: {} doc reopen failed: {}\n", label, doc, conn.error().message);
            else
                done = co_await doc_single_patch(m, std::move(*conn), patch, label) != PatchEnd::failed;
            if (!done && attempt < kWriteAttempts) co_await pause(kRetryPause);
        }
        if (!done)
            fmt::print(stderr,
                       "[tarnkit:write] {}: {} state NOT written after {} attempt(s) — the app will keep showing the "
                       "previous state for this session until the next successful patch\n",
                       label, doc, kWriteAttempts);
    }

    // The live row follows the document at once: a caller that saw the document change and then
    // asks this daemon must find the same state, not wait out the registry's round trip.
    m->live->patch_metadata(session_id, patch);
    co_await registry_summary_publish(m, session_id, patch);

    auto lifecycle = json_str(patch, "lifecycleState");
    if (!lifecycle) co_return;
    const bool running = *lifecycle == "running";
    ActivityReport report;
    if (running) {
        report.verdict = Verdict::working;
        report.lifecycleRunning = Tri::yes;
    } else {
        report = session_activity_verdict(*m, session_id, Tri::no);
        if (report.verdict != Verdict::idle)
            fmt::print(stderr,
                       "[tarnkit:activity] {}: the Doc settled to idle but the session is {} — NOT reporting idle; "
                       "the 60s sweep re-asks and reports the edge then\n",
                       session_id, verdict_word(report.verdict));
    }
    if (auto edge = session_manager_idle_edge(*m)) co_await edge(m, session_id, report);
    // A resident agent's entry follows every lifecycle change (else it would stay busy for ever);
    // only a Codex session gets one made here.
    if (!activity_refresh(session_id, m, running, now_ms()) && codex_driver_get(m->tables, session_id))
        activity_upsert(session_id, m, running, now_ms());
}

}  // namespace

asio::awaitable<void> session_doc_write_state(ManagerHandle m, std::string session_id, Json patch,
                                              std::string label) {
    // Taken and let go at once: the write only has to come after a turn start already under way.
    { auto after_turn_start = co_await m->turn_starts.lock(session_id); }
    co_await state_write(std::move(m), std::move(session_id), std::move(patch), std::move(label));
}

asio::awaitable<void> session_doc_write_turn_start(ManagerHandle m, std::string session_id, Json patch,
                                                   std::string label, KeyedLocks::Guard turn_start) {
    KeyedLocks::Guard held = std::move(turn_start);
    co_await state_write(std::move(m), std::move(session_id), std::move(patch), std::move(label));
}

Json summary_partial(const Json& patch) {
    Json s = Json::object();
    if (!patch.is_object()) return s;
    for (size_t i = 0; i < kSummaryMetadataCount; ++i) {
        std::string name(kListedMetadata[i]);
        if (auto it = patch.find(name); it != patch.end()) s[name] = *it;
    }
    if (patch.contains("sessionLinks")) s["sessionLinkCount"] = session_link_count(patch);
    return s;
}

Json summary_full(const Json& metadata, uint64_t v) {
    Json s = Json::object();
    s["v"] = v;
    for (size_t i = 0; i < kSummaryMetadataCount; ++i) {
        std::string name(kListedMetadata[i]);
        auto it = metadata.is_object() ? metadata.find(name) : metadata.end();
        s[name] = metadata.is_object() && it != metadata.end() ? *it : Json(nullptr);
    }
    s["sessionLinkCount"] = session_link_count(metadata);
    return s;
}

Json registry_patch_for(const std::string& session_id, const Json& metadata, uint64_t v) {
    Json entry = Json::object();
    entry["id"] = session_id;
    if (json_bool(metadata, "archived") == true) {
        entry["a"] = true;
        entry["s"] = nullptr;
    } else {
        entry["a"] = nullptr;
        entry["s"] = summary_full(metadata, v);
    }
    Json out = Json::object();
    out[session_id] = std::move(entry);
    return out;
}

asio::awaitable<void> registry_summary_publish(ManagerHandle m, std::string session_id, Json patch) {
    if (!m->live->has(session_id) || session_deleted(*m, session_id)) co_return;
    const bool touches_archive = patch.is_object() && patch.contains("archived");
    // Only an archived row's summary is built from its whole metadata; the others need one member.
    const auto archived = m->live->metadata_member(session_id, "archived");
    Json merged;
    Json registry;
    if (touches_archive || (archived && archived->is_boolean() && archived->get<bool>())) {
        auto row = m->live->get(session_id);
        if (!row) co_return;
        merged = metadata_merge(row->metadata, patch);
        registry = registry_patch_for(session_id, merged, 0);
    } else {
        Json summary = summary_partial(patch);
        if (summary.empty()) co_return;
        Json entry = Json::object();
        entry["id"] = session_id;
        entry["s"] = std::move(summary);
        registry[session_id] = std::move(entry);
    }
    if (auto conn = co_await m->docs.get(std::string(kRegistryDoc)))
        co_await doc_single_patch(m, std::move(*conn), std::move(registry), "registry.summary");
    // The server's archived index does not depend on the registry document being reachable.
    if (touches_archive) co_await archived_sync(m, std::move(session_id), std::move(merged));
}

Json archived_record(const std::string& session_id, const Json& metadata, const std::string& workspace,
                     uint64_t now) {
    Json r = Json::object();
    r["session_id"] = session_id;
    r["archived_at"] = json_u64(metadata, "lastActivityAt").value_or(now);
    r["title"] = first_text(metadata, {"customTitle", "displayName"});
    r["subtitle"] = first_text(metadata, {"projectName", "flavor"});
    r["path"] = first_text(metadata, {"path", "homeDir"});
    auto machine = json_str(metadata, "machineId");
    r["machine_id"] = machine ? Json(*machine) : Json(nullptr);
    r["summary"] = json_compact(summary_full(metadata, 0));
    r["workspace_id"] = workspace;
    return r;
}

asio::awaitable<void> archived_sync(ManagerHandle m, std::string session_id, Json metadata) {
    const bool archived = json_bool(metadata, "archived") == true;
    const std::string path = archived ? "archived/put" : "archived/remove";
    Json body;
    if (archived) {
        body = archived_record(session_id, metadata, m->workspace, now_ms());
    } else {
        body = Json::object();
        body["workspace_id"] = m->workspace;
        body["session_id"] = session_id;
    }
    if (auto r = co_await server_auth_post(m, path, std::move(body)); !r)
        fmt::print(stderr, "[tarnkit:write] {} {}: {} — the archived page repairs on reconcile\n", path, session_id,
                   r.error().message);
}

asio::awaitable<Result<Json>> server_auth_post(ManagerHandle m, std::string path, Json body) {
    std::string base = ws_to_http_url(m->server);
    while (base.ends_with('/')) base.pop_back();
    const std::string url = fmt::format("{}/auth/{}", base, path);
    auto creds = co_await session_manager_credentials(*m);
    if (!creds) co_return fail(creds.error());
    auto r = co_await json_request("POST", url, creds->token, json_compact(body));
    if (!r) co_return fail(r.error());
    co_return std::move(*r);
}

std::optional<Json> archived_index_entry(const std::string& session_id, const Json& metadata, uint64_t now) {
    if (json_bool(metadata, "archived") != true) return std::nullopt;
    auto raw = [&](std::string_view key) {
        auto it = metadata.find(std::string(key));
        return it == metadata.end() ? Json(nullptr) : *it;
    };
    Json e = Json::object();
    e["session_id"] = session_id;
    e["archived_at"] = json_u64(metadata, "lastActivityAt").value_or(now);
    e["title"] = first_text(metadata, {"customTitle", "displayName"});
    e["customTitle"] = raw("customTitle");
    e["subtitle"] = first_text(metadata, {"projectName", "flavor"});
    e["displayName"] = raw("displayName");
    e["projectName"] = raw("projectName");
    e["flavor"] = raw("flavor");
    e["path"] = raw("path");
    e["homeDir"] = raw("homeDir");
    auto machine = json_str(metadata, "machineId");
    e["machine_id"] = machine ? Json(*machine) : Json(nullptr);
    e["summary"] = json_compact(summary_full(metadata, 0));
    return e;
}

Json last_activity_patch(const Json& metadata, uint64_t ms) {
    if (!metadata.is_object()) return metadata;
    Json out = metadata;
    out["lastActivityAt"] = ms;
    return out;
}

asio::awaitable<void> session_touch_activity(ManagerHandle m, std::string session_id, Json metadata) {
    Json patch = last_activity_patch(metadata, now_ms());
    co_await session_doc_write_state(std::move(m), std::move(session_id), std::move(patch), "pump.doc");
}

asio::awaitable<void> inbox_mirror_to_doc(ManagerHandle m, std::string session_id, Json letters) {
    auto conn = co_await m->docs.get("session-" + session_id);
    if (!conn) co_return;
    Json patch = Json::object();
    patch["inbox"] = std::move(letters);
    co_await doc_single_patch(m, std::move(*conn), std::move(patch), "inbox.mirror");
}

asio::awaitable<Result<void>> session_state_patch(ManagerHandle m, std::string session_id, Json patch) {
    auto conn = co_await doc_conn(m->docs, "session-" + session_id);
    if (!conn) co_return fail(conn.error());
    auto r = co_await mesh::doc_patch(std::move(*conn), std::nullopt, patch);
    if (!r) co_return fail(r.error());
    if (r->conflict) co_return failf("patch conflict at version {}", r->version);
    co_await registry_summary_publish(m, session_id, patch);
    session_registry_patch_metadata(*m->live, session_id, patch);
    co_return Result<void>{};
}

}  // namespace tarn::session
