// The daemon as the session methods reach it: the managed processes and served folders of a
// session, behind the interface the session runtime declares (session::DaemonHandle). It holds
// the daemon's context weakly: once the daemon is gone its operations fail with "the daemon is
// stopping" and its listings are empty. Thread-safe: each call locks one daemon table at a time.
#pragma once

#include "daemon/context.hpp"

namespace tarn::daemon {

// Builds the handle into `ctx->session_daemon`, where the mesh service finds it for the session
// managers it builds.
void session_daemon_install(const DaemonContextPtr& ctx);

}  // namespace tarn::daemon
