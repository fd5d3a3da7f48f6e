// The machine state of one served workspace and the service descriptors built from it: the machine
// service (its planes and method schema) and the two companion services, channels and project
// tools. The builders are pure functions; `MachineStateCell` is thread-safe behind its mutex, held
// only while a field is read or set or a descriptor is built.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace tarn::machine {

// What a served workspace knows of this machine. `metadata` is the machine's configuration
// record, of which `inventory`, `capabilities` and `sharing` are read here.
struct MachineState {
    std::string machineId;
    std::string displayName;
    std::string status = "running";  // the daemon's state as last reported
    uint32_t pid = 0;
    std::optional<std::string> workspace;
    Json metadata = Json::object();
    uint64_t metadataVersion = 1;
    uint64_t daemonStateVersion = 1;
    bool agentsHosted = true;   // agent sessions are served, not only commands
    bool ownWorkspace = false;  // the workspace of this machine's own login
    std::optional<Json> update;  // the update state the update task last published
};

struct MachineStateCell {
    std::mutex mu;
    MachineState state;
};
using MachineStatePtr = std::shared_ptr<MachineStateCell>;

// The least machine record: the machine id, the host name as its display name, agents unless
// TARN_NO_AGENTS says otherwise, the primary flag, and an empty `capabilities`.
MachineState machine_state_least(bool own_workspace);
MachineStatePtr machine_state_cell(MachineState state);

// "tarnkit-machine-<id>".
std::string machine_service_id(std::string_view machine_id);
// The names a machine service advertises, in order.
std::span<const std::string_view> machine_method_names();

// The machine service descriptor; `inventory` and `capabilities` are copied only when they are
// objects with members, `devicePubkey` only when given.
Json machine_service_descriptor(std::string_view machine_id, std::string_view display_name, bool agents,
                                const std::optional<std::string>& device_pubkey_hex, const Json* inventory,
                                const Json* capabilities);
Json channels_descriptor(std::string_view machine_id, std::string_view display_name);
Json project_tools_descriptor(std::string_view machine_id, std::string_view display_name);

}  // namespace tarn::machine
