#include "machine/legacy.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"

namespace tarn::machine {

namespace fs = std::filesystem;

namespace {

using boost::asio::awaitable;

constexpr std::string_view kStoreName = ".quarn";
constexpr int kLegacyWalkDepth = 7;
constexpr std::array<std::string_view, 10> kLegacySkipped = {"node_modules", ".git",    "target",       "dist",
                                                             "build",        ".cache",  "Library",      "Applications",
                                                             ".Trash",       ".npm"};

void legacy_walk_into(const fs::path& dir, int depth, std::set<fs::path>& found) {
    if (depth > kLegacyWalkDepth) return;
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::directory_entry& entry = *it;
        std::error_code tec;
        // The link test first: a link's target (perhaps a dead network mount) is never looked at.
        if (entry.is_symlink(tec) || !entry.is_directory(tec)) continue;
        const std::string name = entry.path().filename().string();
        if (name == kStoreName) {
            found.insert(entry.path());
            continue;
        }
        if (std::find(kLegacySkipped.begin(), kLegacySkipped.end(), name) != kLegacySkipped.end()) continue;
        legacy_walk_into(entry.path(), depth + 1, found);
    }
}

// The marker's session count, or nothing when the store carries no readable marker.
std::optional<size_t> legacy_marker_sessions(const fs::path& store) {
    auto text = plat::read_private_file(store / "MIGRATED-TO-TARNKIT.json");
    if (!text || !*text) return std::nullopt;
    auto parsed = json_parse(**text);
    if (!parsed || !json_str(*parsed, "workspace")) return std::nullopt;
    const Json* sessions = json_arr(*parsed, "sessions");
    return sessions ? sessions->size() : 0;
}

std::vector<std::string> legacy_roots_of(const Json& opts) {
    std::vector<std::string> roots;
    if (const Json* given = json_arr(opts, "roots"))
        for (const Json& r : *given)
            if (r.is_string()) roots.push_back(r.get<std::string>());
    return roots;
}

std::vector<std::string> legacy_default_roots() {
    if (auto home = env_var("HOME")) return {*home};
    return {};
}

struct LegacyScanCache {
    std::mutex mu;
    std::optional<Json> reply;
    std::chrono::steady_clock::time_point taken;
};
LegacyScanCache& legacy_scan_cache() {
    static LegacyScanCache* c = new LegacyScanCache;
    return *c;
}

Json legacy_options(const mesh::MeshIncomingCall& call) {
    if (call.args.is_array() && !call.args.empty() && call.args[0].is_object()) return call.args[0];
    return Json::object();
}

}  // namespace

std::vector<fs::path> legacy_store_walk(const std::vector<std::string>& roots) {
    std::set<fs::path> found;
    for (const std::string& root : roots) {
        std::error_code ec;
        fs::path p = fs::canonical(root, ec);
        if (ec) p = root;
        if (!fs::is_directory(p, ec)) continue;
        if (p.filename() == kStoreName) {
            found.insert(p);
            continue;
        }
        legacy_walk_into(p, 1, found);
    }
    return {found.begin(), found.end()};
}

Json legacy_scan(const std::vector<std::string>& roots) {
    const std::vector<fs::path> stores = legacy_store_walk(roots);
    uint64_t sessions = 0, bytes = 0, migrated_stores = 0, migrated_sessions = 0;
    Json paths = Json::array();
    for (const fs::path& store : stores) {
        if (auto marked = legacy_marker_sessions(store)) {
            ++migrated_stores;
            migrated_sessions += *marked;
        }
        std::error_code ec;
        fs::directory_iterator it(store, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code tec;
            // Links in a store are not followed: nothing outside it is counted.
            if (it->is_symlink(tec) || !it->is_directory(tec) ||
                !fs::is_regular_file(fs::symlink_status(it->path() / "session.json", tec)))
                continue;
            ++sessions;
            const fs::path messages = it->path() / "messages.jsonl";
            if (fs::is_regular_file(fs::symlink_status(messages, tec))) {
                const uint64_t size = fs::file_size(messages, tec);
                if (!tec) bytes += size;
            }
        }
        paths.push_back(store.string());
    }
    Json out = Json::object();
    out["installed"] = sessions > 0;
    out["stores"] = stores.size();
    out["sessions"] = sessions;
    out["bytes"] = bytes;
    out["migratedStores"] = migrated_stores;
    out["migratedSessions"] = migrated_sessions;
    out["storePaths"] = std::move(paths);
    return out;
}

awaitable<MachineReply> legacy_scan_method(const mesh::MeshIncomingCall& call, const MachineCallContext&) {
    const Json opts = legacy_options(call);
    const std::vector<std::string> given = legacy_roots_of(opts);
    const bool refresh = json_bool(opts, "refresh").value_or(false);
    LegacyScanCache& cache = legacy_scan_cache();
    if (!refresh && given.empty()) {
        std::lock_guard lock(cache.mu);
        if (cache.reply && std::chrono::steady_clock::now() - cache.taken < kLegacyScanCacheFor) {
            Json copy = *cache.reply;
            copy["cached"] = true;
            co_return copy;
        }
    }
    const std::vector<std::string> roots = given.empty() ? legacy_default_roots() : given;
    const auto started = std::chrono::steady_clock::now();
    auto scan = [roots] { return legacy_scan(roots); };
    Json reply = co_await run_blocking(scan);
    const auto taken = std::chrono::steady_clock::now();
    reply["scanMs"] = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(taken - started).count());
    reply["scannedAt"] = now_ms();
    reply["cached"] = false;
    reply["roots"] = roots;
    if (given.empty()) {
        std::lock_guard lock(cache.mu);
        cache.reply = reply;
        cache.taken = taken;
    }
    co_return reply;
}

awaitable<MachineReply> legacy_migration_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    const std::string method = call.method.value_or("");
    if (method == "legacyMigrateCancel") {
        // No migration run is ever started, so no id names a running one.
        Json out = Json::object();
        out["cancelled"] = false;
        co_return out;
    }
    const std::optional<std::string> workspace = connection_view(ctx).workspace;
    if (!workspace || workspace->empty()) co_return plain_failure("machine is not attached to a workspace yet");
    co_return plain_failure("legacy migration is not available in this build");
}

}  // namespace tarn::machine
