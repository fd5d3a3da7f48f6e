#include "machine/methods/legacy.hpp"

#include <mutex>
#include <optional>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "skills/bundles/legacy.hpp"
#include "skills/bundles/migratesvc.hpp"

namespace tarn::machine {

namespace fs = std::filesystem;

namespace {

using boost::asio::awaitable;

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
    const std::vector<std::string> given = skills::legacy_roots_given(opts);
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
    const std::vector<std::string> roots = given.empty() ? skills::legacy_default_roots() : given;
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
    const Json opts = legacy_options(call);
    if (method == "legacyMigrateCancel") {
        Json out = Json::object();
        out["cancelled"] = skills::migration_runs_cancel(json_str(opts, "runId").value_or(""));
        co_return out;
    }
    const ConnectionView view = connection_view(ctx);
    if (!view.workspace || view.workspace->empty()) co_return plain_failure("machine is not attached to a workspace yet");
    if (method == "legacyMigrateStart") {
        skills::MigrationRunInputs in;
        in.run_id = skills::migration_run_id();
        in.roots = skills::legacy_roots_or_home(opts);
        in.machine_id = view.machine_id;
        in.workspace = *view.workspace;
        in.cancel = std::make_shared<std::atomic<bool>>(false);
        in.dry_run = json_bool(opts, "dryRun").value_or(false);
        skills::migration_runs_enter(in.run_id, in.cancel);
        Json out = Json::object();
        out["runId"] = in.run_id;
        out["dryRun"] = in.dry_run;
        // The run outlives the call: it is the runtime's task, answered for at once.
        boost::asio::co_spawn(runtime().io(), skills::migration_task(std::move(in)), boost::asio::detached);
        co_return out;
    }
    const bool apply = method == "legacyPurgeApply";
    std::vector<std::string> roots = skills::legacy_roots_or_home(opts);
    const skills::PurgeReport report =
        co_await skills::legacy_purge(std::move(roots), apply, skills::PurgeSizing::direct_files);
    if (apply) {
        // Folders are gone: the next scan must read the disk again.
        LegacyScanCache& cache = legacy_scan_cache();
        std::lock_guard lock(cache.mu);
        cache.reply.reset();
    }
    co_return skills::legacy_purge_json(report);
}

}  // namespace tarn::machine
