#include "session/activity.hpp"

#include <mutex>
#include <unordered_map>

namespace tarn::session {

namespace {

struct Table {
    std::mutex mu;
    std::unordered_map<std::string, ActivityEntry> entries;
};

Table& table() {
    static Table t;
    return t;
}

}  // namespace

void activity_upsert(const std::string& id, std::weak_ptr<SessionManager> handle, bool running, uint64_t idle_since) {
    auto& t = table();
    std::lock_guard lk(t.mu);
    auto [it, inserted] = t.entries.try_emplace(id);
    it->second.idle_since = idle_since;
    it->second.handle = std::move(handle);
    it->second.running = running;
}

bool activity_refresh(const std::string& id, std::weak_ptr<SessionManager> handle, bool running, uint64_t idle_since) {
    auto& t = table();
    std::lock_guard lk(t.mu);
    auto it = t.entries.find(id);
    if (it == t.entries.end()) return false;
    it->second.idle_since = idle_since;
    it->second.handle = std::move(handle);
    it->second.running = running;
    return true;
}

bool activity_has(const std::string& id) {
    auto& t = table();
    std::lock_guard lk(t.mu);
    return t.entries.contains(id);
}

bool activity_mid_turn(const std::string& id) {
    auto& t = table();
    std::lock_guard lk(t.mu);
    auto it = t.entries.find(id);
    return it != t.entries.end() && it->second.mid_turn;
}

void activity_set_mid_turn(const std::string& id, bool value, uint64_t now_ms) {
    auto& t = table();
    std::lock_guard lk(t.mu);
    auto it = t.entries.find(id);
    if (it == t.entries.end()) return;
    it->second.mid_turn = value;
    if (!value) it->second.idle_since = now_ms;
}

void activity_remove(const std::string& id) {
    auto& t = table();
    std::lock_guard lk(t.mu);
    t.entries.erase(id);
}

std::optional<uint64_t> activity_idle_since(const std::string& id) {
    auto& t = table();
    std::lock_guard lk(t.mu);
    auto it = t.entries.find(id);
    if (it == t.entries.end()) return std::nullopt;
    return it->second.idle_since;
}

std::optional<bool> activity_running(const std::string& id) {
    auto& t = table();
    std::lock_guard lk(t.mu);
    auto it = t.entries.find(id);
    if (it == t.entries.end()) return std::nullopt;
    return it->second.running;
}

std::vector<ActivityRow> activity_snapshot() {
    auto& t = table();
    std::lock_guard lk(t.mu);
    std::vector<ActivityRow> out;
    out.reserve(t.entries.size());
    for (const auto& [id, e] : t.entries) out.push_back({id, e.idle_since, e.running, e.mid_turn});
    return out;
}

std::vector<std::pair<std::string, std::shared_ptr<SessionManager>>> activity_of_sessions(
    const std::vector<std::string>& ids) {
    std::vector<std::pair<std::string, std::shared_ptr<SessionManager>>> out;
    auto& t = table();
    std::lock_guard lk(t.mu);
    for (const auto& id : ids) {
        auto it = t.entries.find(id);
        if (it == t.entries.end()) continue;
        if (auto m = it->second.handle.lock()) out.emplace_back(id, std::move(m));
    }
    return out;
}

}  // namespace tarn::session
