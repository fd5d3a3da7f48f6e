#include "mesh/federation/federation.hpp"

#include <algorithm>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/strand.hpp"
#include "mesh/link/call.hpp"
#include "mesh/federation/replicate.hpp"

namespace tarn::mesh {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

asio::awaitable<void> answer_ok(const MeshClientPtr& cloud, const std::string& cid, Json result) {
    (void)co_await mesh_reply(cloud, cid, true, std::move(result), std::nullopt);
}

asio::awaitable<void> answer_failure(const MeshClientPtr& cloud, const std::string& cid, std::string text) {
    (void)co_await mesh_reply(cloud, cid, false, Json(nullptr), std::move(text));
}

asio::awaitable<Result<Json>> forward(const MeshClientPtr& local, const MeshIncomingCall& call) {
    co_return co_await mesh_call_plain(local, call.service_id.value_or(""), call.method.value_or(""), call.args,
                                       call.kwargs);
}

// The guarded path: identity and "pre" policy, the local call, then the "post" policy and
// redaction. Every decision is recorded before its answer leaves.
asio::awaitable<void> handle_guarded(MeshIncomingCall call, MeshClientPtr cloud, MeshClientPtr local,
                                     GuardianPtr g) {
    const BoundaryCall bc = boundary_call_from(call);
    const std::string args_digest = guardian_args_digest(call);
    BoundaryVerdict pre;
    if (!guardian_identity_allowed(g->allow, bc)) {
        pre = {fmt::format("identity '{}' (user '{}') not authorized locally (cloud-attested, locally re-checked)",
                           bc.caller, bc.user),
               BoundaryDecision::deny};
    } else {
        pre = guardian_policy_match(g->rules, bc, "pre");
    }
    if (pre.decision != BoundaryDecision::allow) {
        std::string disposition = pre.decision == BoundaryDecision::require_approval ? "pending_approval" : "blocked";
        co_await guardian_audit_record(*g, bc, pre, "pre", disposition, args_digest, std::nullopt);
        co_await answer_failure(cloud, call.cid, pre.reason);
        co_return;
    }
    auto result = co_await forward(local, call);
    if (!result) {
        co_await guardian_audit_record(*g, bc, pre, "pre", "delivered", args_digest, std::nullopt);
        co_await answer_failure(cloud, call.cid, result.error().message);
        co_return;
    }
    BoundaryVerdict post = guardian_policy_match(g->rules, bc, "post");
    if (post.decision == BoundaryDecision::deny || post.decision == BoundaryDecision::require_approval) {
        std::string disposition = post.decision == BoundaryDecision::require_approval ? "pending_approval" : "redacted";
        co_await guardian_audit_record(*g, bc, post, "post", disposition, args_digest, json_digest(*result));
        co_await answer_failure(cloud, call.cid, post.reason);
        co_return;
    }
    const std::string local_digest = json_digest(*result);
    auto [sent, removed] = guardian_redact(g->redact, std::move(*result));
    if (post.decision == BoundaryDecision::redact && !removed) {
        // A rule that demands redaction the list could not carry out withholds the result.
        co_await guardian_audit_record(*g, bc, post, "post", "redacted", args_digest, local_digest);
        co_await answer_failure(cloud, call.cid, post.reason);
        co_return;
    }
    const char* const outcome = removed ? "redacted" : "delivered";
    co_await guardian_audit_record(*g, bc, post, "post", outcome, args_digest, json_digest(sent));
    co_await answer_ok(cloud, call.cid, std::move(sent));
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Until either mesh link or the audit log's socket ends.
asio::awaitable<void> wait_session_end(LinkEndedPtr ended, std::shared_ptr<Notify> audit_closed) {
    co_await (ended->wait() || audit_closed->wait());
}

}  // namespace

std::pair<Json, size_t> federation_service_record(const std::string& id, const Json& descriptor,
                                                  const std::string& local_ws) {
    Json methods = Json::array();
    Json config = Json::object();
    std::string name = id;
    if (descriptor.is_object()) {
        if (descriptor.contains("methods")) methods = descriptor["methods"];
        if (descriptor.contains("config")) config = descriptor["config"];
        if (auto n = json_str(descriptor, "name")) name = *n;
    }
    if (config.is_object()) {
        config["federated"] = true;
        config["federation_peer"] = local_ws;
    }
    size_t count = methods.is_array() ? methods.size() : 0;
    Json service = Json::object();
    service["id"] = id;
    service["name"] = name;
    service["config"] = std::move(config);
    service["schema"] = std::move(methods);
    return {std::move(service), count};
}

asio::awaitable<size_t> federation_expose(const FedConfig& c, MeshClientPtr local, MeshClientPtr cloud) {
    size_t exposed = 0;
    for (const std::string& id : c.expose) {
        auto desc = co_await mesh_get_service(local, id);
        if (!desc) {
            say(fmt::format("[federation] skip '{}': not available on LOCAL yet ({})", id, desc.error().message));
            continue;
        }
        auto [service, methods] = federation_service_record(id, *desc, c.local_ws);
        if (auto reg = co_await mesh_register(cloud, std::move(service)); !reg) {
            say(fmt::format("[federation] FAILED to expose '{}': {}", id, reg.error().message));
            continue;
        }
        say(fmt::format("[federation] exposed '{}' UP ({} method(s))", id, methods));
        ++exposed;
    }
    if (exposed)
        say(fmt::format("[federation] {} service(s) exposed into {}", exposed, c.cloud_ws));
    else
        say("[federation] exposing NOTHING (allow-list empty or no listed service available locally)");
    co_return exposed;
}

asio::awaitable<void> federation_call_pump(InboundQueuePtr queue, MeshClientPtr cloud, MeshClientPtr local,
                                           GuardianPtr guardian, ExposedPtr exposed) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto [ec, call] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::co_spawn(ex, federation_handle_call(std::move(call), cloud, local, guardian, exposed), asio::detached);
    }
}

asio::awaitable<void> federation_handle_call(MeshIncomingCall call, MeshClientPtr cloud, MeshClientPtr local,
                                             GuardianPtr guardian, ExposedPtr exposed) {
    if (!call.service_id) {
        co_await answer_failure(cloud, call.cid, "federation: callback invocation not supported");
        co_return;
    }
    // The cloud side may deliver a call for any id; only the services this connector exposed
    // are reachable through it.
    if (std::find(exposed->begin(), exposed->end(), *call.service_id) == exposed->end()) {
        co_await answer_failure(cloud, call.cid, fmt::format("federation: service '{}' is not exposed", *call.service_id));
        co_return;
    }
    if (guardian->enabled) {
        co_await handle_guarded(std::move(call), std::move(cloud), std::move(local), std::move(guardian));
        co_return;
    }
    auto result = co_await forward(local, call);
    if (result)
        co_await answer_ok(cloud, call.cid, std::move(*result));
    else
        co_await answer_failure(cloud, call.cid, result.error().message);
}

asio::awaitable<std::optional<std::string>> federation_session(const FedConfig& c) {
    auto ex = co_await asio::this_coro::executor;
    auto ended = std::make_shared<LinkEnded>();
    auto local = co_await mesh_connect(c.timeout, fed_link_url(c.local_url, c.local_ws), ended, c.local_token, nullptr);
    if (!local) co_return local.error().message;
    say(fmt::format("[federation] LOCAL connected as {} @ {}", (*local)->client_id, c.local_ws));
    auto queue = std::make_shared<InboundQueue>(ex, 64);
    auto cloud = co_await mesh_connect(c.timeout, fed_link_url(c.cloud_url, c.cloud_ws), ended, c.cloud_token, queue);
    if (!cloud) co_return cloud.error().message;
    say(fmt::format("[federation] CLOUD connected as {} @ {}", (*cloud)->client_id, c.cloud_ws));

    co_await federation_expose(c, *local, *cloud);

    auto guardian = std::make_shared<BoundaryGuardian>(c.guardian);
    auto audit_closed = std::make_shared<Notify>();
    if (guardian->enabled) {
        // Named: g++ 12 frees a braced temporary handed to a coroutine twice.
        AuditConnection conn{c.local_url, c.local_ws, c.local_token, c.timeout};
        guardian->chain = co_await audit_chain_open(*guardian, std::move(conn), audit_closed);
        say(fmt::format("[federation] boundary guardian ENABLED (identity allow-list: [{}]{})",
                        fmt::join(guardian->allow, ", "),
                        guardian->audit_target ? ", audit-Log: " + *guardian->audit_target : ""));
    }
    auto exposed = std::make_shared<const std::vector<std::string>>(c.expose);
    asio::co_spawn(ex, federation_call_pump(queue, *cloud, *local, guardian, exposed), asio::detached);

    co_await on_a_strand(wait_session_end(ended, audit_closed));
    // Closing the queue ends the pump; calls already being handled keep their links and finish.
    queue->close();
    say("[federation] session closed; reconnecting");
    co_return std::nullopt;
}

asio::awaitable<uint32_t> federation_run() {
    auto config = fed_config_read();
    if (!config) {
        say(config.error().message);
        co_return 1;
    }
    const FedConfig& c = *config;
    say(fed_start_line(c));
    auto ex = co_await asio::this_coro::executor;
    for (const auto& [local_log, cloud_log] : c.replicate) {
        ReplicateSettings s{c.local_url, c.local_ws, c.local_token, c.cloud_url, c.cloud_ws, c.cloud_token,
                            c.reconnect, c.timeout, local_log, cloud_log};
        asio::co_spawn(ex, federation_replicate(std::move(s)), asio::detached);
    }
    if (!c.replicate.empty()) say(fmt::format("[federation] replicating {} log(s) UP", c.replicate.size()));
    for (;;) {
        if (auto error = co_await federation_session(c))
            say(fmt::format("[federation] session ended: {}; reconnecting", *error));
        co_await sleep_for(c.reconnect);
    }
}

}  // namespace tarn::mesh
