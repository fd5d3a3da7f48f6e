#include "machine/health.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/buildinfo.hpp"
#include "base/runtime.hpp"
#include "mesh/link/link.hpp"

namespace tarn::machine {

namespace asio = boost::asio;

namespace {

uint64_t counter(const Json& health, const char* key) {
    auto it = health.find(key);
    if (it == health.end() || !it->is_number_unsigned()) {
        if (it != health.end() && it->is_number_integer() && it->get<int64_t>() > 0) return uint64_t(it->get<int64_t>());
        return 0;
    }
    return it->get<uint64_t>();
}

}  // namespace

HealthReading health_read(const HealthSources& sources) {
    HealthReading r;
    if (sources.exec_health) {
        if (auto h = sources.exec_health(); h && h->is_object()) {
            r.exec = *h;
            auto ok = h->find("ok");
            r.serving = ok != h->end() && ok->is_boolean() && ok->get<bool>();
        }
    }
    if (sources.pressure) r.pressure = sources.pressure();
    return r;
}

std::string health_signature(const HealthReading& r) {
    return std::string(r.serving ? "true" : "false") + ":" + r.pressure.level;
}

Json health_report(const HealthReading& r) {
    Json h = Json::object();
    h["serving"] = r.serving;
    h["impl"] = "connector";
    h["version"] = buildinfo::version;
    h["commit"] = buildinfo::commit_short();
    h["platform"] = "linux";
    h["liveExecs"] = counter(r.exec, "liveExecs");
    h["lastAppendMs"] = counter(r.exec, "lastAppendMs");
    h["idemRecords"] = counter(r.exec, "idemRecords");
    h["idemTTLMs"] = counter(r.exec, "idemTTLMs");
    h["logTTLMs"] = counter(r.exec, "logTTLMs");
    h["pressure"] = r.pressure.level;
    h["pressureWhy"] = r.pressure.why;
    h["pressureSafeToStartHeavyWork"] = r.pressure.level == "CLEAR" || r.pressure.level == "TIGHT";
    return h;
}

Json health_frame(const std::string& service_id, const HealthReading& r) {
    Json f = Json::object();
    f["type"] = "health";
    f["service_id"] = service_id;
    f["health"] = health_report(r);
    return f;
}

asio::awaitable<Result<void>> machine_health_report(std::string service_id, HealthSources sources,
                                                    std::weak_ptr<mesh::MeshClient> link, HealthTiming timing) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::string last_signature;
    std::optional<std::chrono::steady_clock::time_point> last_send;  // none: the first reading is sent
    for (;;) {
        // The engine's health counts records on disk.
        HealthReading reading = co_await run_blocking([&sources] { return health_read(sources); });
        const std::string signature = health_signature(reading);
        const auto now = std::chrono::steady_clock::now();
        if (!last_send || signature != last_signature || now - *last_send > timing.resend_after) {
            bool sent = false;
            if (auto client = link.lock(); client && !mesh::mesh_link_closed(*client))
                sent = co_await mesh::mesh_enqueue(*client, ws::Message::text(health_frame(service_id, reading).dump()));
            if (!sent) co_return fail("mesh connection closed before the health report was sent");
            last_signature = signature;
            last_send = now;
        }
        timer.expires_after(timing.tick);
        co_await timer.async_wait(asio::use_awaitable);
        // A connection that is gone ends the task at once rather than at its next send.
        if (auto client = link.lock(); !client || mesh::mesh_link_closed(*client))
            co_return fail("mesh connection closed before the health report was sent");
    }
}

}  // namespace tarn::machine
