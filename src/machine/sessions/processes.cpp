#include "machine/sessions/processes.hpp"

#include <fmt/format.h>

#include "machine/daemonstate.hpp"
#include "machine/dispatch.hpp"

namespace tarn::machine {

namespace {

using boost::asio::awaitable;

// The daemon's process operations, or nothing when this connection has no daemon behind it.
const ProcessMethods* methods_of(const MachineCallContext& ctx) {
    if (!ctx.daemon || !ctx.daemon->process_methods.rows) return nullptr;
    return &ctx.daemon->process_methods;
}

Json options_of(const mesh::MeshIncomingCall& call) {
    if (call.args.is_array() && !call.args.empty() && call.args[0].is_object()) return call.args[0];
    return Json::object();
}

// Logs and actions run things on this machine: they need interact, whatever a grant says.
std::optional<std::string> remote_exec_refusal(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    if (!ctx.state) return "Access denied: remote exec requires machine access";
    auto level = caller_machine_level(call, *ctx.state);
    if (!level) return "Access denied: remote exec requires machine access";
    if (access_level_rank(*level) < int(AccessLevel::interact))
        return "Access denied: remote exec requires interact+ machine access";
    return std::nullopt;
}

std::optional<std::string> session_filter(const mesh::MeshIncomingCall& call) {
    if (!call.args.is_array() || call.args.empty()) return std::nullopt;
    const Json& first = call.args[0];
    std::optional<std::string> sid;
    if (first.is_string()) {
        sid = first.get<std::string>();
    } else if (first.is_object()) {
        for (const char* key : {"sessionId", "sid", "session"}) {
            if (!first.contains(key)) continue;
            sid = json_str(first, key);
            break;
        }
    }
    if (sid && sid->empty()) return std::nullopt;
    return sid;
}

MachineReply reply_of(Result<Json> r) {
    if (!r) return plain_failure(r.error().message);
    return std::move(*r);
}

}  // namespace

Json process_entry_redacted(Json entry) {
    if (!entry.is_object() || !entry.contains("spec") || !entry["spec"].is_object()) return entry;
    Json& definition = entry["spec"];
    definition.erase("workdir");
    definition.erase("endpoint");
    if (definition.contains("env") && definition["env"].is_object())
        for (auto& [k, v] : definition["env"].items()) v = "***";
    return entry;
}

awaitable<MachineReply> session_process_list_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    const ProcessMethods* m = methods_of(ctx);
    if (!m) co_return plain_failure("sessionProcessList: daemon handle unavailable");
    bool details = true;
    if (ctx.state) {
        const ConnectionView v = connection_view(ctx);
        details = caller_is_machine_owner(call, v.sharing ? &*v.sharing : nullptr, v.workspace);
    }
    Json supervised = Json::array();
    for (Json& row : m->rows(session_filter(call).value_or("")))
        supervised.push_back(details ? std::move(row) : process_entry_redacted(std::move(row)));
    Json out = Json::object();
    out["supervised"] = std::move(supervised);
    out["detected"] = Json::array();
    out["agentPid"] = nullptr;
    co_return out;
}

awaitable<MachineReply> session_process_logs_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    const ProcessMethods* m = methods_of(ctx);
    if (!m) co_return plain_failure("sessionProcessLogs: daemon handle unavailable");
    if (auto refused = remote_exec_refusal(call, ctx)) co_return plain_failure(std::move(*refused));
    const Json opts = options_of(call);
    const std::string id = json_str(opts, "id").value_or("");
    if (id.empty()) co_return std::unexpected(svc_error("invalid_args", "sessionProcessLogs: 'id' is required"));
    uint64_t lines = 200;
    if (const Json* v = opts.contains("lines") ? &opts["lines"] : nullptr;
        v && v->is_number_unsigned() && v->get<uint64_t>() > 0)
        lines = std::min<uint64_t>(v->get<uint64_t>(), 1000);
    co_return reply_of(m->logs(id, lines));
}

awaitable<MachineReply> session_process_action_method(const mesh::MeshIncomingCall& call,
                                                      const MachineCallContext& ctx) {
    const ProcessMethods* m = methods_of(ctx);
    if (!m) co_return plain_failure("sessionProcessAction: daemon handle unavailable");
    if (auto refused = remote_exec_refusal(call, ctx)) co_return plain_failure(std::move(*refused));
    const Json opts = options_of(call);
    const std::string id = json_str(opts, "id").value_or("");
    if (id.empty()) co_return std::unexpected(svc_error("invalid_args", "sessionProcessAction requires {id}"));
    const std::string action = json_str(opts, "action").value_or("");
    if (action == "stop") co_return reply_of(co_await m->stop(id));
    if (action == "start" || action == "restart") co_return reply_of(co_await m->restart(id));
    co_return std::unexpected(svc_error(
        "invalid_args", fmt::format("sessionProcessAction: unknown action '{}' (start|stop|restart)", action)));
}

}  // namespace tarn::machine
