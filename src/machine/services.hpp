// The services a machine connection offers on its link: registering the machine service and its
// companions (channels, project tools) each time a connection comes up, retrying a companion that
// failed in the background, and handing every inbound call to the handler that owns it in a task of
// its own. Thread-safe: each call and each retry is an independent task; the machine state is
// locked only while descriptors are built.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "machine/callctx.hpp"
#include "machine/descriptor.hpp"
#include "mesh/mesh.hpp"

namespace tarn::hosting {
struct HostContext;
}

namespace tarn::machine {

// The service ids registered on one connection; they live as long as the connection.
struct ConnectionServices {
    std::string machine_id;     // the machine service's id
    std::string channels_id;
    std::string project_tools_id;
    // The host enrolment service's id when hosting is offered on this connection.
    std::optional<std::string> enroll_id;
    // The host context the enrolment service's calls share, built when it was registered.
    std::shared_ptr<const hosting::HostContext> host;
};

// The sleeps before each background retry of a companion registration, and the period of the
// machine service's re-announce audit.
struct CompanionRetry {
    std::array<std::chrono::milliseconds, 3> delays{std::chrono::seconds(2), std::chrono::seconds(10),
                                                    std::chrono::seconds(30)};
    std::chrono::milliseconds reannounce_period{std::chrono::seconds(60)};
};

// One companion registration: its log label, what is unavailable while it is not registered, and
// its descriptor.
struct CompanionJob {
    std::string label;
    std::string unavailable;
    Json descriptor;
};

// The device public key as lower-case hex, or none when the key cannot be loaded.
std::optional<std::string> device_pubkey_hex();

// Registers the machine service, then the channels and project-tools services, on a fresh link, and
// the host enrolment service when this computer offers hosting.
// Only the machine service's failure is returned; a companion that fails is retried in the
// background. Starts the machine service's re-announce audit.
boost::asio::awaitable<Result<ConnectionServices>> register_connection_services(mesh::MeshClientPtr link,
                                                                               MachineStatePtr state,
                                                                               CompanionRetry retry);

// Registers one companion; on failure records the incident, starts its retry task and answers false.
boost::asio::awaitable<bool> machine_service_register(mesh::MeshClientPtr link, CompanionJob job,
                                                      CompanionRetry retry);
// Up to three more attempts, each after its delay, while the link lives.
boost::asio::awaitable<void> companion_register_retry(mesh::MeshClientPtr link, CompanionJob job,
                                                      CompanionRetry retry);

// Where a call's progress events go, from its positional arguments: the first argument whose
// `on_progress` is {"__callback__": true, "target": non-empty, "cb_id": non-empty}.
struct ProgressCallback {
    std::string target;
    std::string cb_id;
    bool operator==(const ProgressCallback&) const = default;
};
std::optional<ProgressCallback> progress_callback_of(const Json& args);

// Which handler owns an inbound call.
enum class CallRoute { ProjectTools, Channels, Enrollment, Machine };
CallRoute call_route(const mesh::MeshIncomingCall& call, const ConnectionServices& services);

// Milliseconds since 1970 of the latest inbound call on any connection; 0 before the first.
uint64_t last_machine_call_ms();

// Answers one inbound call on `link` with what `handler` gives; a handler that throws is answered
// at once with "internal error in <method>: <what>".
boost::asio::awaitable<void> call_task(mesh::MeshClientPtr link, mesh::MeshIncomingCall call, MachineCallContext ctx,
                                       MachineHandler handler);

// Sets the time of the latest call and spawns the task that answers it; returns at once. A
// machine call runs with the connection's context (its state, session manager and daemon).
void dispatch_inbound_call(mesh::MeshIncomingCall call, const ConnectionServices& services,
                           mesh::MeshClientPtr link, MachineCallContext ctx);

// Serves a connection's inbound calls until `queue` closes, each through dispatch_inbound_call:
// the calls queued so far, then every later one straight from the link's reader (the queue stays
// for a call that still comes through it). Runs on the link's strand (mesh_link_executor).
boost::asio::awaitable<void> serve_inbound_calls(mesh::InboundQueuePtr queue, ConnectionServices services,
                                                 mesh::MeshClientPtr link, MachineCallContext ctx);

}  // namespace tarn::machine
