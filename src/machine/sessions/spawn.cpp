#include "machine/sessions/spawn.hpp"

#include <string>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "channel/store.hpp"
#include "machine/sessions/sharing.hpp"
#include "machine/dispatch.hpp"
#include "session/life/create.hpp"
#include "session/tables.hpp"
#include "sessionrpc/probes.hpp"

namespace tarn::machine {

namespace {

// Held from the count of shared sessions until the new one is in the live table, so parallel
// starts cannot pass a limit together: one lock per receiver (whose count spans every channel),
// then one per channel, always in that order.
session::KeyedLocks& spawn_channel_locks() {
    static session::KeyedLocks locks;
    return locks;
}

// A session of the receiver's own in the shared project's folder, always in the sandbox the
// channel calls for; every refusal leaves nothing created.
boost::asio::awaitable<MachineReply> spawn_shared_session(const mesh::MeshIncomingCall& call,
                                                          const MachineCallContext& ctx, const std::string& project) {
    const auto embed = embed_of_caller(call.user);
    if (!embed)
        co_return plain_failure(
            "a shared project starts sessions for the receiver who asked, and this call carries no embed to start one "
            "for. Nothing was started.");
    const auto channel_id = channel_of_grants(call.roles);
    if (!channel_id)
        co_return plain_failure(
            "this share does not say which channel governs it, so the owner's machine cannot tell whether the session "
            "must be sandboxed. Nothing was started — ask the owner for a link minted by a current version of `tarn "
            "channel share`.");
    const Json options = call.args.is_array() && !call.args.empty() ? call.args[0] : Json::object();
    if (auto asked = json_str(options, "projectId"); asked && *asked != project)
        co_return plain_failure(
            fmt::format("this share is for project {} and the request named {}. Nothing was started.", project, *asked));
    if (!ctx.sessions)
        co_return std::unexpected(svc_error("host_unavailable", "spawnSession: the session manager unavailable"));
    auto folder = shared_project_folder(*ctx.sessions, project);
    if (!folder)
        co_return plain_failure(
            "this shared project does not name a folder on the machine that answered. Nothing was started. (The "
            "owner's machine resolves the share by project id; if they have moved or renamed the folder, the share has "
            "to be made again.)");
    auto record = co_await run_blocking(
        [&] { return channel::chan_load_by_id(channel::chan_store_at(*folder), *channel_id); });
    if (!record)
        co_return plain_failure(fmt::format("the shared project you are using is no longer configured on the owner's "
                                            "machine (channel {} is gone), so no session was started. Ask them for a "
                                            "new link.",
                                            *channel_id));
    const std::string label = json_str(*record, "label").value_or(*channel_id);
    if (auto refusal = shared_project_refusal(*record))
        co_return plain_failure(fmt::format("{} Nothing was started.", *refusal));

    std::string receiver_key = "receiver:" + *embed;
    auto receiver_held = co_await spawn_channel_locks().lock(std::move(receiver_key));
    std::string lock_key = "channel:" + *channel_id;
    auto held = co_await spawn_channel_locks().lock(std::move(lock_key));
    const SharedCounts n = shared_session_counts(*ctx.sessions, *embed, *channel_id);
    if (auto refusal = shared_project_limit_refusal(*record, n.yours, n.channel)) {
        log_line(fmt::format("[tarnkit:chanspawn] refused a session for embed {} on channel {} ({} held by that "
                             "receiver, {} across the channel): {}",
                             *embed, *channel_id, n.yours, n.channel, *refusal));
        co_return plain_failure(std::move(*refusal));
    }
    // The refusal already says that nothing was started and never will be unsandboxed.
    Json governing = *record;
    auto sandbox = co_await sessionrpc::shared_project_sandbox_ensure(ctx.sessions, std::move(governing), label);
    if (!sandbox) co_return plain_failure(std::move(sandbox.error()));

    Json shared = Json::object();
    shared["directory"] = folder->string();
    shared["agent"] = "claude";
    if (*sandbox) shared["sandbox"] = **sandbox;
    shared["sharedOrigin"] = Json{{"embedId", *embed}, {"channelId", *channel_id}, {"projectId", project},
                                  {"startedAt", now_ms()}};
    shared["ownerUserId"] = "embed:" + *embed;
    auto created = co_await session::session_create(ctx.sessions, std::move(shared));
    if (!created) co_return plain_failure(std::move(created.error().message));
    co_return std::move(*created);
}

}  // namespace

boost::asio::awaitable<MachineReply> spawn_session_method(const mesh::MeshIncomingCall& call,
                                                          const MachineCallContext& ctx) {
    const auto grant = project_grant(call.roles);
    if (grant) {
        if (access_level_rank(grant->second) < access_level_rank("interact"))
            co_return plain_failure(fmt::format(
                "Access denied: this shared project was shared read-only, so it cannot start sessions (a `view` grant "
                "on project {} can watch, not run)",
                grant->first));
    } else {
        // The dispatcher's effective level, without grants: none when the caller has no access at all.
        const std::optional<std::string> level =
            ctx.state ? caller_machine_level(call, *ctx.state) : std::optional<std::string>("admin");
        if (!level) co_return plain_failure("Access denied: starting a session requires machine access");
        if (access_level_rank(*level) < access_level_rank("interact"))
            co_return plain_failure(
                "Access denied: starting a session requires interact+ machine access (a view-only grant can watch "
                "sessions but not start them)");
    }

    bool agents = true;
    if (ctx.state) {
        std::lock_guard lk(ctx.state->mu);
        agents = ctx.state->state.agentsHosted;
    }
    if (!agents)
        co_return plain_failure(
            "this machine serves this workspace with --no-agents: it accepts remote commands but does not host agent "
            "sessions here (re-attach it with `tarn attach <workspace>` without --no-agents, or restart the daemon "
            "with `tarn machine start --agents` if this is its default workspace)");

    Json options = call.args.is_array() && !call.args.empty() ? call.args[0] : Json::object();
    const std::string owner(trim(call.user.value_or("")));
    if (options.is_object() && !owner.empty() && owner != "anonymous") options["ownerUserId"] = owner;

    if (grant) co_return co_await spawn_shared_session(call, ctx, grant->first);
    if (!ctx.sessions) co_return std::unexpected(svc_error("host_unavailable", "spawnSession: the session manager unavailable"));
    auto created = co_await session::session_create(ctx.sessions, std::move(options));
    if (!created) co_return plain_failure(std::move(created.error().message));
    co_return std::move(*created);
}

}  // namespace tarn::machine
