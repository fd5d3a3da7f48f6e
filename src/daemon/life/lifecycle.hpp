// Bringing this state directory's background daemon up, taking it down and cycling it from the
// command line. These talk to the daemon only through the control client and to its supervisor
// only through the files of daemon/life/markers.hpp and process signals. Every wait is a timed poll on
// the runtime. Starts, stops and restarts of one state directory take turns on a lock file in it,
// each to its end. Callers print a returned error as the command's error.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::daemon {

// Waits up to 8 s for the daemon to report a mesh link, then prints the login line (on standard
// error when it says "OFF THE MESH" or "REJECTED"); prints nothing when no daemon answers. The wait
// ends early once no daemon answers and no supervisor is alive to start one.
boost::asio::awaitable<void> daemon_status_probe();

// What a command reports once its start has succeeded (the machine commands' health lines), run in
// the start's turn so that no stop ends the daemon under the report.
using AfterStart = std::function<boost::asio::awaitable<void>()>;

// Starts the supervisor in the background, its output appended to `daemon.log`, and waits up to
// about 8 s for the daemon to answer (less when the supervisor ends first and no other runs);
// "daemon started (pid N)". A live supervisor gives "daemon already running"; a daemon that
// answers without one (a foreground daemon) is refused, and nothing is started.
boost::asio::awaitable<Result<void>> daemon_start_background(AfterStart after = {});

// Writes the stop marker ("stop", or "restart <now + 120>" for a restart), asks the daemon to stop
// and waits for it to go, then asks the supervisor's group to stop and, when it lingers, kills it.
boost::asio::awaitable<Result<void>> daemon_stop(bool for_restart);

// Stop, marker removed, start. Refused from inside the daemon it would stop: the stop would end the
// restarting process half-way and leave the machine down, with no other node to finish it.
// `after` runs once the restart has succeeded.
boost::asio::awaitable<Result<void>> machine_restart(AfterStart after = {});

}  // namespace tarn::daemon
