// The control commands: one row per "cmd" name, compared in the table's order (the first match
// wins, names exactly, no aliases). Every command runs inside its connection's task and ends in
// exactly one reply. Thread-safe: commands of several connections run at once and meet only in
// the context's tables and the process-wide registries, each under its own lock.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "daemon/context.hpp"

namespace tarn::tunnel {
struct MountAccess;
}

namespace tarn::daemon {

// What a command gives back: the reply, and for `stop` the request to raise the shutdown notice
// once the reply is on the wire.
struct CommandOutcome {
    Json reply;
    bool raise_shutdown = false;
};

using ControlHandler = std::function<boost::asio::awaitable<CommandOutcome>(DaemonContextPtr ctx, Json request)>;

struct ControlCommandRow {
    std::string_view cmd;
    ControlHandler run;
};

std::span<const ControlCommandRow> control_command_table();

// Selects the row by the request's "cmd" (a missing or non-string "cmd" reads as "") and runs it;
// an unmatched name is answered "unknown command: {cmd}".
boost::asio::awaitable<CommandOutcome> control_command_run(DaemonContextPtr ctx, Json request);

// The `ping` reply.
Json ping_reply();

// One row of the `list` reply.
Json tunnel_row_json(const TunnelRecord& record);
// "public — anyone, no secret at all" and the other descriptions of an access tier.
std::string mount_access_describe(const tunnel::MountAccess& access);
// Workspace and address-list tiers: checked by the edge and again by this daemon.
bool mount_access_gated(const tunnel::MountAccess& access);
// The description, and for gated tiers the note that two layers check the visitor.
std::string mount_access_note(const tunnel::MountAccess& access);

}  // namespace tarn::daemon
