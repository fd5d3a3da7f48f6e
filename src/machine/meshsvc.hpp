// The machine's presence on the mesh: for every served workspace one connection loop that resolves
// the workspace credential, opens the mesh link, registers the services, hands inbound calls on and
// reconnects by fixed rules. Credential refusals back off to once an hour; five connections thrown
// off within seconds in a row are taken as a second daemon under the same machine id, after which
// the workspace is abandoned until the daemon restarts. Thread-safe: each loop is one task; the
// process-wide link registries and flags are behind their own locks or atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "foundation/credentials/login.hpp"
#include "foundation/neighbours.hpp"
#include "machine/descriptor.hpp"
#include "machine/services.hpp"
#include "mesh/link/link.hpp"
#include "mesh/mesh.hpp"

namespace tarn::session {
struct SessionManager;
class LiveSessions;
}  // namespace tarn::session

namespace tarn::machine {

struct DaemonContext;  // machine/daemonstate.hpp

// The timing of a connection loop. The defaults are the program's; tests shorten them.
struct LoopSettings {
    std::chrono::milliseconds connect{30'000};     // handed to every connect
    std::chrono::milliseconds base_delay{2'000};   // the unit of every reconnect delay
    std::chrono::milliseconds kick_window{5'000};  // a connection ending sooner counts as a kick
    CompanionRetry companion;
    mesh::MeshLinkSettings link;
};

// The wait before the next attempt after a failed connect, and the stand-down text once refusals
// reach ten in a row.
struct RetryDelay {
    std::chrono::milliseconds delay{0};
    std::optional<std::string> stand_down;
};
RetryDelay connect_retry_delay(bool refusal, uint64_t refusals, std::chrono::milliseconds base);

// What a failed connect reports: the wait, the incident's cause, severity and text.
struct ConnectFailureReport {
    std::chrono::milliseconds delay{0};
    std::string cause;
    IncidentSeverity severity = IncidentSeverity::Warn;
    std::string text;
};
ConnectFailureReport connect_failure_report(const std::string& error, bool refusal, uint64_t refusals,
                                            std::chrono::milliseconds base, const std::string& timestamp);

// The link state a connect error puts the workspace in: REJECTED when its text names a refusal,
// else unreachable; either carries the text.
mesh::LinkState connect_failure_state(const std::string& error);

// Whether a connection is up, and since when (ms since 1970; 0 while none is).
bool mesh_connected_flag();
uint64_t mesh_connected_since_ms();

// Ends a connection loop from outside: it stops waiting, closes its link and returns.
class LoopStop {
public:
    void stop();
    bool stopped() const { return stopped_.load(); }
    // Called by the loop: the link to close on stop (none between connections).
    void set_link(mesh::MeshClientPtr link);
    // Called by the loop as it returns, for whoever waits on it.
    void set_finished() { finished_.store(true); }
    bool finished() const { return finished_.load(); }
    // Waits until the loop has returned, at most `limit`; true when it has.
    boost::asio::awaitable<bool> wait_finished(std::chrono::milliseconds limit) const;

private:
    std::atomic<bool> stopped_{false};
    std::atomic<bool> finished_{false};
    std::mutex mu_;
    mesh::MeshClientPtr link_;
};
using LoopStopPtr = std::shared_ptr<LoopStop>;

// What one workspace's connection loop serves with.
struct ConnectionLoop {
    std::string workspace;
    std::string mesh_url;
    CredentialTarget credential;
    MachineStatePtr state;
    std::shared_ptr<session::SessionManager> manager;  // may be empty
    std::shared_ptr<DaemonContext> daemon;      // empty when no daemon runs behind the loop
    LoopSettings settings;
    LoopStopPtr stop = std::make_shared<LoopStop>();
};

// The connection loop; returns only when the collision rule abandoned the workspace or it was
// stopped.
boost::asio::awaitable<void> machine_service_connect(ConnectionLoop loop);

// What the daemon adds to its primary workspace's task, installed once at start-up: steps run
// before the session manager is built (the upgrade finalize, the idle self-stop, the companion
// record) and the sweeps started once it is. Either may be empty.
struct PrimaryStart {
    std::string server;
    std::string workspace;
    std::string machine_id;
    bool primary = false;
    std::shared_ptr<session::LiveSessions> live;
    std::shared_ptr<DaemonContext> daemon;
    // The machine's `sharing.owner`: the owner a host context names before the stored login's.
    std::optional<std::string> sharing_owner;
};
struct PrimaryHooks {
    std::function<void(const PrimaryStart&)> before_manager;
    std::function<void(std::shared_ptr<session::SessionManager>, bool primary)> with_manager;
};
void primary_hooks_install(PrimaryHooks hooks);

// The primary workspace's task: names the workspace in the machine state, builds its session
// manager and runs its connection loop.
boost::asio::awaitable<void> mesh_service_main(std::string server, std::string workspace, Credentials creds,
                                               MachineStatePtr state, std::shared_ptr<session::LiveSessions> live,
                                               LoopStopPtr stop,
                                               std::shared_ptr<DaemonContext> daemon = nullptr);

// One attached workspace: its own machine state (primary off, its agents flag), session manager
// and connection loop under that workspace's credential.
boost::asio::awaitable<void> serve_attached_workspace(std::string workspace, Credentials creds, bool agents,
                                                      MachineState machine, std::shared_ptr<session::LiveSessions> live,
                                                      LoopStopPtr stop,
                                                      std::shared_ptr<DaemonContext> daemon = nullptr);

}  // namespace tarn::machine
