#include "machine/spawn.hpp"

#include <string>

#include "base/text.hpp"
#include "machine/dispatch.hpp"
#include "session/life/create.hpp"

namespace tarn::machine {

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

    if (grant) co_return plain_failure("shared projects are not available in this build");
    if (!ctx.sessions) co_return std::unexpected(svc_error("host_unavailable", "spawnSession: the session manager unavailable"));
    auto created = co_await session::session_create(ctx.sessions, std::move(options));
    if (!created) co_return plain_failure(std::move(created.error().message));
    co_return std::move(*created);
}

}  // namespace tarn::machine
