#include "machine/info.hpp"

#include <unistd.h>

#include <array>
#include <ctime>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/buildinfo.hpp"
#include "base/debugfmt.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/ids/machine.hpp"
#include "hosting/config.hpp"
#include "hosting/service/methods.hpp"
#include "machine/node.hpp"
#include "platform/files.hpp"
#include "update/policy/status.hpp"
#include "update/upgrade/intent.hpp"

namespace tarn::machine {

namespace fs = std::filesystem;

namespace {



// The file's text when it exists and reads; nothing otherwise.
std::optional<std::string> info_file_text(const fs::path& path) {
    auto text = plat::read_private_file(path);
    if (!text || !*text) return std::nullopt;
    return std::move(**text);
}

std::optional<std::string> info_env_text(const char* name) {
    auto v = env_var(name);
    if (!v || !is_valid_utf8(*v)) return std::nullopt;
    return v;
}

uint64_t info_env_limit(const char* name, uint64_t fallback) { return env_u64_or(name, fallback); }

// The metadata file as an object: missing, unreadable or not an object give an empty one; text
// that is not JSON also warns.
Json info_metadata_file(const fs::path& state_dir) {
    auto text = info_file_text(machine_metadata_path(state_dir));
    if (!text) return Json::object();
    auto parsed = json_parse(*text);
    if (!parsed) {
        log_line(fmt::format("share: ignoring corrupt machine-metadata.json: {}", parsed.error().message));
        return Json::object();
    }
    return parsed->is_object() ? std::move(*parsed) : Json::object();
}

// Settings that once granted access and now grant nothing are named, never removed.
void info_legacy_sharing_warnings(const Json& sharing) {
    std::vector<std::string> users;
    if (const Json* allowed = json_arr(sharing, "allowedUsers")) users = sharing_legacy_users(*allowed);
    const Json* security = json_obj(sharing, "securityContextConfig");
    const bool old_security = security && !security->empty();
    if (users.empty() && !old_security) return;
    // One write for the block, so no other thread's line lands between its lines.
    std::string block = "[tarnkit:machine] machine-metadata.json carries settings from before user-to-user machine "
                        "sharing was removed (#0216). They are IGNORED — not deleted — and grant nothing:";
    if (!users.empty()) {
        std::string joined;
        for (const std::string& u : users) joined += (joined.empty() ? "" : ", ") + u;
        block += fmt::format("\n[tarnkit:machine]   {} no longer ha{} any access to this machine. Clear with `tarn "
                             "machine share --remove <email>`; to give access again, invite them to the workspace or "
                             "share one session.",
                             joined, users.size() == 1 ? "s" : "ve");
    }
    if (old_security)
        block += "\n[tarnkit:machine]   the stored securityContextConfig is no longer read by anything (it never "
                 "restricted a session — use `--sandbox` for that).";
    log_line(block);
}

Json info_hosting(std::string_view machine_id, const fs::path& state_dir) {
    // An unreadable configuration reads as the defaults: hosting off.
    const hosting::HostConfig config = hosting::load_host_config(state_dir);
    std::optional<std::string> workspace;
    if (auto creds = attached_credentials_load(state_dir)) workspace = resolve_workspace(creds->token);
    Json h = Json::object();
    h["enabled"] = config.enabled;
    h["capabilities"] = machine_capabilities_json();
    h["label"] = json_or_null(config.label);
    h["org"] = json_or_null(hosting::host_org(config));
    h["provider"] = hosting::host_provider_word(config.provider);
    h["enrollService"] = hosting::host_enroll_service_id(machine_id);
    h["workspace"] = json_or_null(workspace);
    return h;
}

std::optional<Json> info_hosted_by(const fs::path& state_dir) {
    if (auto text = info_file_text(state_dir / "hosted-by.json")) {
        auto parsed = json_parse(*text);
        if (parsed && parsed->is_object()) return std::move(*parsed);
    }
    auto substrate = info_env_text("TARN_SUBSTRATE");
    if (substrate && trim_unicode(*substrate) == "container") return Json{{"provider", "container"}};
    return std::nullopt;
}

}  // namespace

std::vector<std::string> sharing_legacy_users(const Json& allowed_users) {
    std::vector<std::string> out;
    if (!allowed_users.is_array()) return out;
    for (const Json& entry : allowed_users) {
        if (json_bool(entry, "canCreateMachine") == true) continue;
        auto email = json_str(entry, "email");
        if (!email) continue;
        std::string_view t = trim_unicode(*email);
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

void upgrade_pending_refresh(Json& metadata, const fs::path& state_dir) {
    if (!metadata.is_object()) return;
    // While a swapped binary has not yet proved itself, the workspace sees what it may roll back to.
    if (auto intent = update::parse_upgrade_intent(state_dir))
        metadata["upgradePending"] = Json{{"fromVersion", intent->from_version},
                                          {"toVersion", intent->to_version},
                                          {"deadline", intent->deadline},
                                          {"knownGood", intent->known_good}};
    else
        metadata.erase("upgradePending");
}

MachineState machine_info(const fs::path& state_dir) {
    const std::string host = machine_hostname();
    const std::string name = machine_display_name(state_dir, host);
    const std::string id = machine_id_resolve(short_host_name(), state_dir, env_var("TARNKIT_MACHINE_ID"));
    Json inventory = fleet_self_report(state_dir, id);

    Json m = Json::object();
    m["displayName"] = name;
    m["host"] = host;
    m["os"] = "linux";
    m["homeDir"] = info_env_text("HOME").value_or("");
    m["daemonVersion"] = "0.0.1";
    m["capabilities"] = Json{{"scopedShareLinks", true}, {"channelSend", true}};
    auto address = local_outbound_address();
    m["address"] = json_or_null(address);
    m["inventory"] = std::move(inventory);
    Json expires = nullptr;
    if (auto creds = attached_credentials_load(state_dir); creds && creds->access_exp)
        expires = *creds->access_exp - int64_t(std::time(nullptr));
    m["credentialExpiresInS"] = std::move(expires);

    const Json stored = info_metadata_file(state_dir);
    if (auto it = stored.find("sharing"); it != stored.end()) {
        m["sharing"] = *it;
        info_legacy_sharing_warnings(*it);
    }
    m["hosting"] = info_hosting(id, state_dir);
    if (auto hosted = info_hosted_by(state_dir)) m["hostedBy"] = std::move(*hosted);
    m["sessionLimits"] = Json{{"maxResidentAgents", info_env_limit("TARNKIT_MAX_ACTIVE_SESSIONS", 12)},
                              {"idleHibernateSec", info_env_limit("TARNKIT_SESSION_IDLE_HIBERNATE_SEC", 900)}};
    if (auto status = update::read_upgrade_status(state_dir)) m["upgradeStatus"] = std::move(*status);
    upgrade_pending_refresh(m, state_dir);

    MachineState s;
    s.machineId = id;
    s.displayName = name;
    s.status = "running";
    s.pid = uint32_t(::getpid());
    s.metadata = std::move(m);
    s.agentsHosted = primary_agents_enabled();
    s.ownWorkspace = true;
    return s;
}

}  // namespace tarn::machine
