// Log replication from the local mesh server into the cloud: one endless task per pair of logs.
// Each run subscribes to the local log under a durable consumer name, appends every entry to the
// cloud log under an idempotency key made of the local workspace, log and sequence number, and
// acknowledges it locally only once the cloud has taken it. Any failure ends the run; the next
// resumes after the last acknowledged entry, and an entry whose acknowledgement was lost is
// appended again under the same key, which the cloud reports as deduplicated.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mesh/sockets/wiresock.hpp"

namespace tarn::mesh {

struct ReplicateSettings {
    std::string local_url, local_ws;
    std::optional<std::string> local_token;
    std::string cloud_url, cloud_ws;
    std::optional<std::string> cloud_token;
    std::chrono::milliseconds reconnect{2000};
    std::chrono::milliseconds timeout{30000};
    std::string local_log, cloud_log;
};

// "fed-repl:<cloud ws>/<cloud log>": the local server keeps this consumer's position.
std::string replicate_consumer(const ReplicateSettings& s);
// "fed:<local ws>/<local log>:<seq>".
std::string replicate_idem(const ReplicateSettings& s, uint64_t seq);

// Runs for the life of the process; reports only on standard error.
boost::asio::awaitable<void> federation_replicate(ReplicateSettings s);

}  // namespace tarn::mesh
