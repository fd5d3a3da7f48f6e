// The facts of a healthy machine, for tests to spoil one at a time.
#pragma once

#include "account/doctor/health.hpp"

namespace tarn::account {

// PRESENT on the roster, a running daemon, a rotating credential of `ws-1` valid for ten days.
inline HealthFacts healthy_facts() {
    HealthFacts f;
    f.mesh = {MeshPresence::Kind::Present, {}};
    f.daemon_running = true;
    f.credential_present = true;
    f.credential_scope = "ws-1";
    f.expiry_known = true;
    f.seconds_left = 10 * 86'400;
    f.rotates = true;
    f.connector_version = "0.2.288";
    return f;
}

}  // namespace tarn::account
