#include "machine/methods/update.hpp"

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "foundation/config.hpp"
#include "machine/methods/env.hpp"
#include "update/policy/approval.hpp"
#include "update/policy/settings.hpp"
#include "update/policy/state.hpp"

namespace tarn::machine {

namespace {

using boost::asio::awaitable;

Json first_object_arg(const mesh::MeshIncomingCall& call) {
    if (call.args.is_array() && !call.args.empty() && call.args[0].is_object()) return call.args[0];
    return Json::object();
}

std::string caller_by(const mesh::MeshIncomingCall& call) { return call.user.value_or(""); }

MachineReply reply_of(Result<Json> r) {
    if (!r) return plain_failure(r.error().message);
    return std::move(*r);
}

awaitable<MachineReply> decide(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx, bool approved) {
    if (auto denial = admin_body_refusal(call, ctx)) co_return plain_failure(std::move(*denial));
    const Json request = first_object_arg(call);
    const std::string by = caller_by(call);
    auto r = co_await run_blocking([&] {
        return update::update_decision_record(home_dir(), request, by, int64_t(now_ms()), approved);
    });
    co_return reply_of(std::move(r));
}

}  // namespace

awaitable<MachineReply> get_update_state_method(const mesh::MeshIncomingCall&, const MachineCallContext&) {
    // The plan may ask git about the build's lineage: not on a thread that serves the connection.
    co_return co_await run_blocking([] { return update::update_state_now(home_dir()); });
}

awaitable<MachineReply> set_update_policy_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    if (auto denial = admin_body_refusal(call, ctx)) co_return plain_failure(std::move(*denial));
    const Json request = first_object_arg(call);
    const std::string by = caller_by(call);
    auto r = co_await run_blocking([&] { return update::set_update_policy(home_dir(), request, by, int64_t(now_ms())); });
    co_return reply_of(std::move(r));
}

awaitable<MachineReply> approve_update_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    co_return co_await decide(call, ctx, true);
}

awaitable<MachineReply> skip_update_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    co_return co_await decide(call, ctx, false);
}

}  // namespace tarn::machine
