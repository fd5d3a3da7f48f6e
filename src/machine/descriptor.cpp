#include "machine/descriptor.hpp"

#include <array>

#include <fmt/format.h>

#include "foundation/credentials/login.hpp"
#include "foundation/ids/machine.hpp"

namespace tarn::machine {

namespace {

constexpr std::string_view kCallingConvention =
    "positional: `args` is an ARRAY; a method taking an object takes it as args[0]. Keyword arguments are not read.";

constexpr std::array<std::string_view, 77> kMachineMethods = {
    "sessionRPC", "listSessions", "getMachineInfo", "heartbeat", "sessionsActivity", "sessionRecoveredHistory",
    "connectorStatus", "upgradeConnector", "wakeTunnel", "bash", "terminalStart", "terminalWrite", "terminalResize",
    "terminalStop", "terminalReattach", "listTenants", "tenantStatus", "suspendTenant", "resumeTenant",
    "removeTenant", "setHostOrg", "listHostAccounts", "destroyHostAccount", "serviceList", "serviceGet",
    "serviceDelete", "listAttachments", "detachWorkspace", "getUpdateState", "setUpdatePolicy", "approveUpdate",
    "skipUpdate", "feedPublish", "skillsInstall", "skillsInstalled", "harnessStatus", "harnessInstall", "stop-daemon",
    "serveTunnelHealth", "serveRestartTunnel", "fileServiceEndpoint", "chatEndpoint", "execEndpoint", "run",
    "execTail", "execStatus", "execStop", "execPing", "execList", "proxyOpen", "proxyRead", "proxyWrite",
    "proxyClose", "sessionProcessList", "sessionProcessLogs", "sessionProcessAction", "updateMachineMetadata",
    "listBackendAccounts", "setBackendAccount", "deleteBackendAccount", "setDefaultBackendAccount",
    "testBackendAccount", "startBackendOAuth", "completeBackendOAuth", "cancelBackendOAuth", "listEnvVars",
    "setEnvVar", "deleteEnvVar", "restoreEnvVar", "applyEnvToSessions", "putSecret", "deleteSecret", "legacyScan",
    "legacyMigrateStart", "legacyMigrateCancel", "legacyPurgePlan", "legacyPurgeApply"};

Json error_codes() { return Json::array({"invalid_args", "not_found", "host_unavailable", "access_denied"}); }

bool has_members(const Json* v) { return v && v->is_object() && !v->empty(); }

Json string_array(std::span<const std::string_view> names) {
    Json a = Json::array();
    for (auto n : names) a.push_back(std::string(n));
    return a;
}

}  // namespace

MachineState machine_state_least(bool own_workspace) {
    MachineState s;
    s.machineId = machine_id();
    s.displayName = machine_hostname();
    s.metadata = Json::object();
    s.metadata["capabilities"] = Json::object();
    s.agentsHosted = primary_agents_enabled();
    s.ownWorkspace = own_workspace;
    return s;
}

MachineStatePtr machine_state_cell(MachineState state) {
    auto cell = std::make_shared<MachineStateCell>();
    cell->state = std::move(state);
    return cell;
}

std::string machine_service_id(std::string_view machine_id) { return fmt::format("tarnkit-machine-{}", machine_id); }

std::span<const std::string_view> machine_method_names() { return kMachineMethods; }

Json machine_service_descriptor(std::string_view machine_id, std::string_view display_name, bool agents,
                                const std::optional<std::string>& device_pubkey_hex, const Json* inventory,
                                const Json* capabilities) {
    Json planes = Json::array({"exec", "files", "files-e2e", "files-hdr", "serve", "feed", "secrets", "harness",
                               "attachments"});
    if (agents) planes.push_back("agent");
    Json config = Json::object();
    config["type"] = "tarnkit-machine";
    config["machineId"] = std::string(machine_id);
    config["wakeable"] = true;
    config["planes"] = std::move(planes);
    config["impl"] = "connector";
    config["rescueServiceId"] = machine_service_id(fmt::format("{}-rescue", machine_id));
    config["callingConvention"] = std::string(kCallingConvention);
    config["errorCodes"] = error_codes();
    if (device_pubkey_hex) config["devicePubkey"] = *device_pubkey_hex;
    if (has_members(inventory)) config["inventory"] = *inventory;
    if (has_members(capabilities)) config["capabilities"] = *capabilities;

    Json d = Json::object();
    d["id"] = machine_service_id(machine_id);
    d["name"] = fmt::format("Tarnkit Machine ({})", display_name);
    d["config"] = std::move(config);
    d["schema"] = string_array(kMachineMethods);
    return d;
}

Json channels_descriptor(std::string_view machine_id, std::string_view display_name) {
    Json config = {{"type", "tarnkit-channels"}, {"visibility", "public"}, {"require_context", true}};
    return Json{{"id", fmt::format("tarnkit-channels-{}", machine_id)},
                {"name", fmt::format("Tarnkit Channels ({})", display_name)},
                {"config", std::move(config)},
                {"schema", Json::array({"list", "channelHosted", "channelHttp", "rows", "subscribe", "ask", "now"})}};
}

Json project_tools_descriptor(std::string_view machine_id, std::string_view display_name) {
    Json config = {{"type", "project-tools"},
                   {"visibility", "protected"},
                   {"require_context", true},
                   {"callingConvention", std::string(kCallingConvention)},
                   {"errorCodes", error_codes()}};
    return Json{{"id", fmt::format("project-tools-{}", machine_id)},
                {"name", fmt::format("Project Tools ({})", display_name)},
                {"config", std::move(config)},
                {"schema", Json::array({"ping", "ls", "gitLog"})}};
}

}  // namespace tarn::machine
