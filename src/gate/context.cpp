/*
 * Fills one GateContext from the environment, the cap file, the clock and the current directory,
 * so later steps work from the same values.
 */
#include "gate/context.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "foundation/config.hpp"
#include "foundation/host/gatelease.hpp"
#include "gate/render.hpp"
#include "gate/roster.hpp"
#include "gate/verdicts.hpp"

namespace tarn::gate {

namespace fs = std::filesystem;

GateContext gate_context_read(bool json) {
    GateContext c;
    c.json = json;
    c.registry = gate_registry_dir();
    c.slots = gate_slots_dir();
    c.cap = gate_cap_read(gate_cap_file());
    // A clock reading below zero becomes 0; cast directly to uint64_t, -1 would be an enormous
    // time.
    c.now = uint64_t(std::max<int64_t>(0, unix_now_secs()));
    c.verdicts = default_verdict_dir();
    std::error_code ec;
    c.cwd = fs::current_path(ec);
    if (ec) c.cwd = ".";
    c.asking = current_session_id();
    return c;
}

}  // namespace tarn::gate
