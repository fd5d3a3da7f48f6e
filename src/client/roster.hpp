// The workspace's machine roster as the vexil server reports it: the registered services of a
// workspace, kept to the machine services, one row per registration. No state; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/credentials.hpp"

namespace tarn::client {

// One machine registration of the roster.
struct MachineRow {
    std::string service_id;
    std::string presence;  // the server's verdict ("PRESENT", "STALE", …); empty when it gives none
    Json config;
};

// A registration whose `config.type` is "tarnkit-machine" and whose `id` is a string, as a row.
std::optional<MachineRow> machine_row_of(const Json& registration);

// `GET <service url of the workspace>/services` with the credential's token: the machine rows in
// reply order. A reply that is not an array is an empty roster; a failed request is the error.
boost::asio::awaitable<Result<std::vector<MachineRow>>> discover_machine_rows(Credentials creds, std::string workspace);

}  // namespace tarn::client
