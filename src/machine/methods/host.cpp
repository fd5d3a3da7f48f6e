#include "machine/methods/host.hpp"

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "foundation/config.hpp"
#include "hosting/service/methods.hpp"
#include "machine/dispatch.hpp"

namespace tarn::machine {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Shows the new organization in the machine's description at once; the metadata file itself is
// not rewritten (the host configuration is where the organization lives).
void hostm_copy_org(MachineStateCell& cell, const Json& reply) {
    const auto org = reply.is_object() ? reply.find("org") : reply.end();
    if (!reply.is_object() || org == reply.end()) return;
    std::lock_guard lock(cell.mu);
    MachineState& st = cell.state;
    if (!st.metadata.is_object()) return;
    auto hosting = st.metadata.find("hosting");
    if (hosting == st.metadata.end() || !hosting->is_object()) return;
    (*hosting)["org"] = *org;
    ++st.metadataVersion;
}

}  // namespace

awaitable<MachineReply> host_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    const std::string method = call.method.value_or("");
    ConnectionView view;
    if (ctx.state) view = connection_view(ctx);
    const Json* sharing = view.sharing ? &*view.sharing : nullptr;
    if (auto denial = machine_access_check(sharing, call.user, call.ws, view.workspace, call.roles,
                                           AccessLevel::admin, {}))
        co_return plain_failure(std::move(*denial));
    std::optional<std::string> owner;
    if (sharing) owner = json_str(*sharing, "owner");
    const std::filesystem::path state_dir = home_dir();
    const std::string machine_id = view.machine_id;
    auto build = [&machine_id, &owner, &state_dir] { return hosting::host_context(machine_id, owner, state_dir); };
    std::shared_ptr<const hosting::HostContext> host = co_await run_blocking(build);
    if (!host) {
        auto refusal = [&machine_id, &state_dir] { return hosting::host_context_refusal(machine_id, state_dir); };
        co_return plain_failure(co_await run_blocking(refusal));
    }
    hosting::HostCaller caller;
    caller.user = host->owner;
    caller.orgs = call.orgs;
    hosting::HostCall host_call{method, call.service_id, call.args};
    Result<Json> reply =
        co_await hosting::host_rpc_dispatch_blocking(std::move(host), std::move(host_call), std::move(caller));
    if (!reply) co_return plain_failure(std::move(reply.error().message));
    if (method == "setHostOrg" && ctx.state) hostm_copy_org(*ctx.state, *reply);
    co_return std::move(*reply);
}

awaitable<MachineReply> enrollment_handler(std::shared_ptr<const hosting::HostContext> host,
                                           mesh::MeshIncomingCall call) {
    if (!host) co_return plain_failure("hosting unavailable this connection");
    Result<Json> reply = co_await hosting::enrollment_call(std::move(call), std::move(host));
    if (!reply) co_return plain_failure(std::move(reply.error().message));
    co_return std::move(*reply);
}

}  // namespace tarn::machine
