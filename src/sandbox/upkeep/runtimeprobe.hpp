// What this machine tells the workspace about running sandboxed sessions, before anyone asks for
// one: the daemon keeps one task that asks the container runtime whether the default image can be
// used (never pulling, never changing anything) and keeps the answer under `sandbox` of the
// daemon's shared capabilities, which `getMachineInfo` reports. It asks again at once when the
// image setting or `sandbox.json` changes, and every 300 seconds otherwise, so a runtime started
// later is noticed without a restart. On a machine set up for sandboxes (a default image it can
// use, or sandboxed sessions' scratch kept) each probe also has the engine's state asked ahead of
// any start, which asks nothing while the engine it knows is the same.
//
// Thread-safe: the capabilities cell has its own lock, held only to copy or to compare and
// replace one member; the probe's state belongs to its one task.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/slot.hpp"
#include "sandbox/guard/settings.hpp"

namespace tarn::hosting {

// The daemon's shared capabilities object and its change counter.
class SandboxStatusCell {
public:
    // Replaces the member and adds one to the counter when it is missing or differs; true then.
    bool replace_member(std::string_view name, const Json& value);
    // A copy of the object (empty until something was put in it).
    Json capabilities() const;
    // The `sandbox` member, once the probe has filled it.
    std::optional<Json> sandbox() const;
    uint64_t changes() const;

private:
    mutable std::mutex mu_;
    Json capabilities_ = Json::object();
    uint64_t changes_ = 0;
};
using SandboxStatusCellPtr = std::shared_ptr<SandboxStatusCell>;

// The running daemon's cell, installed when its probe starts; empty in every other process.
Slot<SandboxStatusCellPtr>& sandbox_status_slot();

// The probe's own state: the inputs it last saw, ticks since it last asked, its last report.
struct SandboxProbeState {
    std::string fingerprint;
    uint32_t ticks = UINT32_MAX;  // the first tick always probes
    std::optional<Json> last;
};

// TARN_SANDBOX_IMAGE (empty when unset), U+001F, the text of `sandbox.json` (empty when
// unreadable), U+001F, "runtime=?".
std::string sandbox_probe_fingerprint();

// The report for an available sandbox (from the probe sandbox) and for an unavailable one.
Json sandbox_report_available(const SandboxSpec& probe, uint64_t tracked_images);
Json sandbox_report_unavailable(const SandboxError& error, const std::optional<std::string>& default_image);

// One tick: probes when the fingerprint changed or this is the 30th tick since the last probe,
// then puts the report into the cell. True when it probed.
boost::asio::awaitable<bool> sandbox_probe_tick(SandboxProbeState& state, SandboxStatusCell& cell);

// The daemon task: a tick at once, then every 10 seconds, for as long as the daemon runs.
boost::asio::awaitable<void> sandbox_runtime_probe(SandboxStatusCellPtr cell);

}  // namespace tarn::hosting
