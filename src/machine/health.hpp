// The machine's health report on a mesh connection: whether its command-execution plane works,
// which build it runs, how busy its exec engine is and how much memory pressure the computer is
// under. One task per connection on which the machine service registered: it reads every tick,
// sends when `serving` or the pressure level changed, and otherwise at least every five minutes;
// it ends when the connection is gone or a send fails. The exec counters alone are no change.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "mesh/mesh.hpp"

namespace tarn::machine {

struct PressureReading {
    std::string level = "UNKNOWN";  // UNKNOWN, CLEAR, TIGHT or SATURATED
    std::string why = "memory-pressure probe is not available in this build";
};

// Where a reading comes from. Without an exec engine the machine is not serving and its counters
// are 0; without a probe the pressure is unknown.
struct HealthSources {
    std::function<std::optional<Json>()> exec_health;
    std::function<PressureReading()> pressure;
};

struct HealthTiming {
    std::chrono::milliseconds tick{20'000};
    std::chrono::milliseconds resend_after{299'000};  // a reading later than this is sent unchanged
};

struct HealthReading {
    bool serving = false;
    Json exec = Json::object();  // the exec engine's health, or empty
    PressureReading pressure;
};

HealthReading health_read(const HealthSources& sources);
// "<serving>:<level>": what counts as a change.
std::string health_signature(const HealthReading& reading);
// The report object, members in the order the server reads them.
Json health_report(const HealthReading& reading);
// {"type": "health", "service_id", "health"}.
Json health_frame(const std::string& service_id, const HealthReading& reading);

// Runs until the link is gone or refuses a frame; the error says which report was not sent.
boost::asio::awaitable<Result<void>> machine_health_report(std::string service_id, HealthSources sources,
                                                           std::weak_ptr<mesh::MeshClient> link,
                                                           HealthTiming timing = {});

}  // namespace tarn::machine
