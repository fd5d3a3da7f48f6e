// The workspace's machine roster as the vexil server reports it, read fresh on every call: the
// registered services kept to the machine services, the registrations of one machine folded into
// one row, and the choice of one machine by name. Nothing is cached. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/credentials/login.hpp"

namespace tarn::remote {

// One registration of a machine.
struct MachineRegistration {
    std::string service_id;
    std::string kind;      // "keplard" for a rescue registration, else "connector"
    std::string presence;  // empty when the server gives none
    std::vector<std::string> planes;
};

// One machine of the roster.
struct MachineRow {
    std::optional<uint64_t> wake_failed_at;
    std::optional<uint64_t> presence_since;
    std::string service_id;  // the chosen registration's
    std::string presence;    // the first ordinary registration's; empty with rescue ones only
    std::string machine_id;
    std::vector<MachineRegistration> registrations;
    Json config;
    bool attached = false;
};

// (service id, presence): the shape every fan-out takes.
using RosterEntry = std::pair<std::string, std::string>;

// The credential and the workspace of this command (its `--workspace` flag, then the environment,
// then the default login).
struct CredsAndWs {
    Credentials creds;
    std::string workspace;
};
boost::asio::awaitable<Result<CredsAndWs>> creds_and_ws();

// A registration whose `config.type` is "tarnkit-machine" and whose `id` is a string, as a row of
// one registration.
std::optional<MachineRow> machine_row_of(const Json& registration);

// The rows of a services reply: machine registrations grouped by machine id in order of first
// appearance, each group ordered ordinary before rescue, then by service id.
std::vector<MachineRow> machine_rows_of(const Json& reply);

// `GET <service url of the workspace>/services`; a reply that is not an array is an empty roster.
boost::asio::awaitable<Result<std::vector<MachineRow>>> discover_machine_rows(Credentials creds, std::string workspace);
boost::asio::awaitable<Result<std::vector<RosterEntry>>> discover_machine_services(Credentials creds,
                                                                                    std::string workspace);

// One machine: by exact id, else the only one whose id contains `name`; without a name, the only
// machine there is. The error says why none or several.
Result<std::string> pick_machine(const std::vector<RosterEntry>& services, std::optional<std::string> name);

}  // namespace tarn::remote
