// The `status` reply: what this daemon is, how long it has run, what it serves, whether it holds a
// usable credential and how its mesh links stand. Reads the context's tables and the registries
// each under its own lock; thread-safe. Never fails: what is missing reads as null, zero or empty.
#pragma once

#include <string_view>

#include "base/json.hpp"
#include "daemon/context.hpp"

namespace tarn::daemon {

// The program's version text and the build's full commit id (40 lower-case hex digits; empty for a
// build made outside a git checkout), as `ping` and `status` report them.
std::string_view daemon_version();
std::string_view daemon_commit();

// The reply, members in order: ok, pid, version, commit, uptime_s, tunnel_count, process_count,
// logged_in, cred_expires_in_s, cred_rotates, cred_workspace, refresh, server, mesh_links,
// credential.
Json status_reply(DaemonContext& ctx);

}  // namespace tarn::daemon
