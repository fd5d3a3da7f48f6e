#include "machine/legacy.hpp"

#include <mutex>
#include <optional>
#include <system_error>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "skills/legacy.hpp"

namespace tarn::machine {

namespace fs = std::filesystem;

namespace {

using boost::asio::awaitable;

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
    auto scan = [roots] { return skills::legacy_scan_json(skills::legacy_scan_summary(roots)); };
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
