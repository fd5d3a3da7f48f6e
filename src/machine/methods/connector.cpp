#include "machine/methods/connector.hpp"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "base/buildinfo.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/control.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/http/client.hpp"
#include "machine/dispatch.hpp"
#include "machine/node.hpp"
#include "platform/files.hpp"
#include "platform/proctable.hpp"
#include "update/policy/approval.hpp"
#include "update/upgrade/detached.hpp"
#include "update/upgrade/download.hpp"
#include "update/policy/state.hpp"

namespace tarn::machine {

namespace {

using boost::asio::awaitable;
namespace fs = std::filesystem;

bool connector_tree_known(std::string_view tree) { return !tree.empty() && tree != "unknown"; }

// Replacements are numbered across every connection of the process, so the files always end
// with the last one accepted, whichever connection took it.
std::atomic<uint64_t> g_metadata_order{0};

struct MetadataPersistGate {
    std::mutex mu;
    uint64_t written = 0;       // the newest replacement whose metadata file was written
    uint64_t name_written = 0;  // the newest replacement that named the machine
};
MetadataPersistGate& metadata_persist_gate() {
    static MetadataPersistGate* g = new MetadataPersistGate;
    return *g;
}

}  // namespace

RunningBuild running_build() {
    std::string commit = buildinfo::commit;
    return RunningBuild{buildinfo::version, commit.empty() ? std::string("unknown") : commit,
                        buildinfo::connector_tree};
}

std::string build_target() { return update::this_build_triple(); }

Json connector_status_view(const RunningBuild& current, const std::optional<update::Manifest>& latest) {
    Json out = Json::object();
    out["current"] = {{"version", current.version}, {"commit", current.commit}, {"connectorTree", current.connector_tree}};
    if (!latest) {
        out["latest"] = nullptr;
        out["upgradeAvailable"] = false;
        out["target"] = build_target();
        out["manifestUnavailable"] = true;
        return out;
    }
    const std::string tree = latest->connector_tree.value_or("");
    bool upgrade = false;
    bool same_connector = false;
    if (connector_tree_known(current.connector_tree) && connector_tree_known(tree)) {
        if (tree == current.connector_tree)
            same_connector = latest->commit != current.commit;
        else
            upgrade = update::version_order(latest->version, current.version) != std::strong_ordering::less;
    } else if (latest->commit != current.commit) {
        upgrade = update::version_order(latest->version, current.version) == std::strong_ordering::greater;
    }
    out["latest"] = {{"version", latest->version},
                     {"commit", latest->commit},
                     {"connectorTree", latest->connector_tree ? Json(*latest->connector_tree) : Json(nullptr)}};
    out["upgradeAvailable"] = upgrade;
    out["sameConnectorDifferentBuild"] = same_connector;
    out["target"] = build_target();
    out["targetPublished"] = latest->targets.contains(build_target());
    return out;
}

void machine_metadata_persist(uint64_t order, const Json& metadata, const std::optional<std::string>& display_name) {
    MetadataPersistGate& gate = metadata_persist_gate();
    std::lock_guard lock(gate.mu);
    // Each file follows its own newest writer: a later replacement without a name must not keep
    // an earlier one's name from reaching the disk.
    const bool write_metadata = order > gate.written;
    const bool write_name = display_name && order > gate.name_written;
    if (!write_metadata && !write_name) return;
    if (write_metadata) gate.written = order;
    if (write_name) gate.name_written = order;
    auto dir = home_dir_ensure();
    if (!dir) {
        log_line(fmt::format("[tarnkit:machine] updateMachineMetadata persist failed: {}", dir.error().message));
        return;
    }
    Json persisted = Json::object();
    if (const auto it = metadata.find("sharing"); metadata.is_object() && it != metadata.end())
        persisted["sharing"] = *it;
    else
        persisted["sharing"] = Json::object();
    if (write_metadata)
        if (auto w = plat::write_private_file_atomic(machine_metadata_path(*dir), persisted.dump(2) + "\n"); !w)
            log_line(fmt::format("[tarnkit:machine] updateMachineMetadata persist failed: {}", w.error().message));
    if (write_name) {
        if (auto w = plat::write_private_file_atomic(*dir / "display-name", *display_name + "\n"); !w)
            log_line(fmt::format("[tarnkit] could not persist the machine name (it will revert on restart): {}",
                                 w.error().message));
    }
}

awaitable<MachineReply> connector_status_method(const mesh::MeshIncomingCall&, const MachineCallContext&) {
    std::optional<update::Manifest> latest;
    if (auto creds = credentials_load(); creds && !creds->server.empty()) {
        std::string server = creds->server;
        while (!server.empty() && server.back() == '/') server.pop_back();
        auto answer = co_await json_request("GET", server + "/download/latest.json", std::nullopt, std::nullopt);
        // Whatever does not read as a manifest answers as no manifest: nothing reaches the caller.
        if (answer)
            if (auto m = update::manifest_from_json(*answer)) latest = std::move(*m);
    }
    co_return connector_status_view(running_build(), latest);
}

awaitable<MachineReply> upgrade_connector_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    if (ctx.state) {
        const ConnectionView v = connection_view(ctx);
        if (auto denial = machine_access_check(v.sharing ? &*v.sharing : nullptr, call.user, call.ws, v.workspace,
                                               call.roles, AccessLevel::admin, {}))
            co_return plain_failure(std::move(*denial));
    }
    const Json options = call.args.is_array() && !call.args.empty() ? call.args[0] : Json::object();
    const bool force = json_bool(options, "force").value_or(false);
    const bool allow_downgrade = json_bool(options, "allowDowngrade").value_or(false);
    const fs::path home = home_dir();
    std::optional<std::string> expect;
    if (!force) {
        const Json state = update::update_state_now(home);
        const Json approval = state.value("approval", Json());
        if (approval.is_object() && approval.value("mayProceed", Json()) != Json(true)) {
            const std::string reason = json_str(approval, "reason").value_or("");
            co_return plain_failure(fmt::format(
                "this version is not approved for this machine ({}{}). Automatic updates are off here — turn them "
                "back on in Software Update (or call setUpdatePolicy with auto=all), or pass force:true to install "
                "this one version now (`tarn fleet roll -m <machine-id> --force`).",
                json_str(approval, "state").value_or("unknown"), reason.empty() ? "" : " — " + reason));
        }
        const Json verdict = state.value("verdict", Json());
        if (auto offer = update::offer_from_verdict(&verdict)) expect = offer->to;
    }
    // Opening the log and starting the process take moments; the reply must not wait behind
    // whatever else holds the blocking pool.
    auto started = connector_upgrade_start(expect, allow_downgrade);
    if (!started) co_return plain_failure(fmt::format("could not start the upgrade: {}", started.error().message));
    Json out = Json::object();
    out["from"] = running_build().version;
    co_return out;
}

Result<void> connector_upgrade_start(std::optional<std::string> expect, bool allow_downgrade) {
    const std::optional<Credentials> cred = credentials_load();
    if (!cred || cred->server.empty()) return fail("not logged in, so there is no release server to ask");
    const RunningBuild running = running_build();
    update::DetachedUpgrade u;
    u.server = cred->server;
    u.target = build_target();
    u.binary = plat::own_executable().value_or("");
    u.endpoint = control_endpoint();
    u.home = home_dir();
    u.from_commit = running.commit;
    u.from_version = running.version;
    u.expect_version = std::move(expect);
    u.allow_downgrade = allow_downgrade;
    return update::upgrade_start_detached(u);
}

awaitable<MachineReply> update_machine_metadata_method(const mesh::MeshIncomingCall& call,
                                                       const MachineCallContext& ctx) {
    Json metadata = Json::object();
    std::optional<uint64_t> expected;
    if (call.args.is_array()) {
        if (!call.args.empty()) metadata = call.args[0];
        if (call.args.size() > 1) {
            const Json& v = call.args[1];
            if (v.is_number_unsigned()) expected = v.get<uint64_t>();
            else if (v.is_number_integer() && v.get<int64_t>() >= 0) expected = uint64_t(v.get<int64_t>());
        }
    }
    if (!ctx.state) co_return plain_failure("updateMachineMetadata: machine state unavailable");
    std::optional<std::string> name;
    if (auto given = json_str(metadata, "displayName")) {
        std::string_view t = trim(*given);
        if (!t.empty()) name = std::string(t);
    }
    Json out = Json::object();
    uint64_t order = 0;
    {
        std::lock_guard lock(ctx.state->mu);
        MachineState& st = ctx.state->state;
        if (expected && *expected != st.metadataVersion) {
            out["result"] = "version-mismatch";
            out["version"] = st.metadataVersion;
            out["metadata"] = st.metadata;
            co_return out;
        }
        st.metadata = metadata;
        st.metadataVersion += 1;
        if (name) st.displayName = *name;
        order = g_metadata_order.fetch_add(1) + 1;
        out["result"] = "success";
        out["version"] = st.metadataVersion;
        out["metadata"] = std::move(metadata);
    }
    // Files go to disk on the blocking pool; the order number keeps the last replacement on top.
    Json persisted = out["metadata"];
    auto persist = [order, persisted, name] { machine_metadata_persist(order, persisted, name); };
    co_await run_blocking(persist);
    co_return out;
}

}  // namespace tarn::machine
