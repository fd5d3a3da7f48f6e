// The federation connector: joins a local mesh to a cloud workspace. Each session connects both
// links, re-registers the chosen local services on the cloud, opens the guardian's audit chain
// and carries every cloud call for an exposed service into the local mesh and its answer back;
// the loss of either link (or of the audit log) ends the session and a new one starts after a
// pause. Log replication runs beside the sessions for the life of the process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mesh/federation/fedcli.hpp"
#include "mesh/federation/guardian.hpp"
#include "mesh/mesh.hpp"

namespace tarn::mesh {

using GuardianPtr = std::shared_ptr<const BoundaryGuardian>;
using ExposedPtr = std::shared_ptr<const std::vector<std::string>>;

// Registers each exposed service of the LOCAL mesh on the CLOUD link, as `federation_peer` of the
// local label; says per service what happened. Returns how many were exposed.
boost::asio::awaitable<size_t> federation_expose(const FedConfig& c, MeshClientPtr local, MeshClientPtr cloud);

// The service record registered on the cloud for a local descriptor, and its method count.
std::pair<Json, size_t> federation_service_record(const std::string& id, const Json& descriptor,
                                                  const std::string& local_ws);

// Takes the CLOUD link's inbound calls and handles each as a task of its own, until the queue closes.
boost::asio::awaitable<void> federation_call_pump(InboundQueuePtr queue, MeshClientPtr cloud, MeshClientPtr local,
                                                  GuardianPtr guardian, ExposedPtr exposed);

// Answers one inbound call on the CLOUD link: refused unless its service is one of `exposed`,
// judged by the guardian when it is enabled, else forwarded to LOCAL as it came.
boost::asio::awaitable<void> federation_handle_call(MeshIncomingCall call, MeshClientPtr cloud, MeshClientPtr local,
                                                    GuardianPtr guardian, ExposedPtr exposed);

// One session, from connecting LOCAL to the end of the first link; the connection error when it
// never got to serve.
boost::asio::awaitable<std::optional<std::string>> federation_session(const FedConfig& c);

// The connector: configuration, start line, replication tasks, then sessions for ever. Returns
// only when a required variable is missing.
boost::asio::awaitable<uint32_t> federation_run();

}  // namespace tarn::mesh
