// The host supervisor: while this computer offers hosting, one task per daemon announces the host
// to its owner's index on the server (once; a refusal is printed and not retried), brings the
// hosted plane up to this build and starts the tenants that should run, then every minute repeats
// both passes and reclaims tenant objects no tenancy claims.
//
// Every pass runs on the blocking pool and is awaited before the next, so two passes never
// overlap; a pass that throws counts as failed and the next tick runs as usual. A pass longer
// than a minute makes the ticks it covered lapse rather than run back to back. Nothing is kept
// between passes: each reads the host configuration and the tenants file afresh.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "hosting/service/methods.hpp"

namespace tarn::hosting {

inline constexpr std::chrono::seconds kHostSupervisorPeriod{60};

// {"host_id": <machine id>, "label": <label or null>}.
Json host_self_register_body(std::string_view machine_id, const std::optional<std::string>& label);

// The orphan sweep's line: the failure, or what it reclaimed; nothing when it reclaimed nothing.
std::optional<std::string> host_orphan_sweep_line(const Result<std::vector<std::string>>& swept);

// Runs until the daemon stops. `period` is the tick; the daemon's is kHostSupervisorPeriod, which a
// test build takes from TARN_TEST_HOST_SUPERVISOR_MS.
boost::asio::awaitable<void> host_supervisor(std::shared_ptr<const HostContext> ctx,
                                             std::chrono::milliseconds period = kHostSupervisorPeriod);

}  // namespace tarn::hosting
