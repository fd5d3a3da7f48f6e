// The activity table: one process-wide map from session id to the entry of a resident agent (its
// idle-since time, its session manager, whether it is published as running, and whether a turn
// is in flight). It is created on first use; one mutex is held inside each operation only, and
// nothing else is locked or awaited under it. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarn::session {

struct SessionManager;

struct ActivityEntry {
    uint64_t idle_since = 0;  // Unix ms
    // The manager of the session; a manager that is gone is not kept alive by its entries.
    std::weak_ptr<SessionManager> handle;
    bool running = false;  // published as running
    bool mid_turn = false;
};

// One entry as activity_snapshot copies it.
struct ActivityRow {
    std::string session_id;
    uint64_t idle_since = 0;
    bool running = false;
    bool mid_turn = false;
};

// With an entry: sets idle-since, running and the handle (mid-turn is left); without one, inserts
// an entry with those values, not mid-turn.
void activity_upsert(const std::string& id, std::weak_ptr<SessionManager> handle, bool running, uint64_t idle_since);
// activity_upsert on an existing entry only; false when there is none.
bool activity_refresh(const std::string& id, std::weak_ptr<SessionManager> handle, bool running, uint64_t idle_since);
bool activity_has(const std::string& id);
// The entry's mid-turn flag; false without an entry.
bool activity_mid_turn(const std::string& id);
// Sets the entry's mid-turn flag; when it drops, idle-since becomes `now_ms`. Nothing happens
// without an entry.
void activity_set_mid_turn(const std::string& id, bool value, uint64_t now_ms);
void activity_remove(const std::string& id);
std::optional<uint64_t> activity_idle_since(const std::string& id);
// Whether the entry is published as running; nothing without an entry.
std::optional<bool> activity_running(const std::string& id);
// A copy of every entry.
std::vector<ActivityRow> activity_snapshot();
// (id, manager) for each listed id that has an entry whose manager still lives, in list order.
std::vector<std::pair<std::string, std::shared_ptr<SessionManager>>> activity_of_sessions(
    const std::vector<std::string>& ids);

}  // namespace tarn::session
