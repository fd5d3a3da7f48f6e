#include "machine/spawn.hpp"

#include <string>

#include "base/text.hpp"
#include "session/create.hpp"

namespace tarn::machine {

namespace {

constexpr int kRankNone = -1;
constexpr int kRankView = 0;
constexpr int kRankInteract = 1;
constexpr int kRankAdmin = 2;

int spawn_level_rank(std::string_view word) {
    if (word == "view") return kRankView;
    if (word == "interact") return kRankInteract;
    if (word == "admin") return kRankAdmin;
    return kRankNone;
}

struct SpawnProjectGrant {
    std::string project_id;
    std::string level;
};

// The first well-formed "grant:project:<project>:<level>" role: a non-empty project without a colon
// and a non-empty level.
std::optional<SpawnProjectGrant> spawn_project_grant(const std::vector<std::string>& roles) {
    constexpr std::string_view kPrefix = "grant:project:";
    for (const auto& role : roles) {
        if (!role.starts_with(kPrefix)) continue;
        std::string_view rest = std::string_view(role).substr(kPrefix.size());
        auto colon = rest.rfind(':');
        if (colon == std::string_view::npos) continue;
        std::string_view project = rest.substr(0, colon);
        std::string_view level = rest.substr(colon + 1);
        if (project.empty() || level.empty() || project.find(':') != std::string_view::npos) continue;
        return SpawnProjectGrant{std::string(project), std::string(level)};
    }
    return std::nullopt;
}

std::string spawn_norm_id(std::string_view s) { return to_lower_ascii(trim(s)); }

// The rank of the caller's workspace role: the first "ws-role:" entry with one of the six words;
// none of them counts as admin, `scoped` as below view.
int spawn_ws_role_rank(const std::vector<std::string>& roles) {
    constexpr std::string_view kPrefix = "ws-role:";
    for (const auto& role : roles) {
        if (!role.starts_with(kPrefix)) continue;
        std::string_view word = std::string_view(role).substr(kPrefix.size());
        if (word == "owner" || word == "admin") return kRankAdmin;
        if (word == "member" || word == "guest") return kRankInteract;
        if (word == "viewer") return kRankView;
        if (word == "scoped") return kRankNone;
    }
    return kRankAdmin;
}

// The caller's effective machine level without grants, as a rank; nothing when the caller has no
// access to this machine at all. A caller without a user passes: the server stamps the user on
// every call it relays, so only the machine's own side calls without one.
std::optional<int> spawn_caller_rank(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    Json sharing;
    std::optional<std::string> workspace;
    if (ctx.state) {
        std::lock_guard lk(ctx.state->mu);
        if (const Json* s = json_obj(ctx.state->state.metadata, "sharing")) sharing = *s;
        workspace = ctx.state->state.workspace;
    }
    const std::string user(trim(call.user.value_or("")));
    if (user.empty()) return kRankAdmin;
    const bool same_workspace = call.ws && workspace && !call.ws->empty() && !workspace->empty() && *call.ws != "*" &&
                                *workspace != "*" && *call.ws == *workspace;
    const int role = spawn_ws_role_rank(call.roles);
    if (same_workspace && role >= kRankView) return role;
    // Another workspace, or a scoped role: only the machine's sharing owner gets in.
    if (!sharing.is_object()) return std::nullopt;
    auto owner = json_str(sharing, "owner");
    if (!owner || spawn_norm_id(*owner) != spawn_norm_id(user)) return std::nullopt;
    return same_workspace ? role : kRankAdmin;
}

MachineReply spawn_refusal(std::string text) { return std::unexpected(SvcError{Json::object(), std::move(text)}); }

}  // namespace

boost::asio::awaitable<MachineReply> spawn_session_method(const mesh::MeshIncomingCall& call,
                                                          const MachineCallContext& ctx) {
    const auto grant = spawn_project_grant(call.roles);
    if (grant) {
        if (spawn_level_rank(grant->level) < kRankInteract)
            co_return spawn_refusal(fmt::format(
                "Access denied: this shared project was shared read-only, so it cannot start sessions (a `view` grant "
                "on project {} can watch, not run)",
                grant->project_id));
    } else {
        auto rank = spawn_caller_rank(call, ctx);
        if (!rank) co_return spawn_refusal("Access denied: starting a session requires machine access");
        if (*rank < kRankInteract)
            co_return spawn_refusal(
                "Access denied: starting a session requires interact+ machine access (a view-only grant can watch "
                "sessions but not start them)");
    }

    bool agents = true;
    if (ctx.state) {
        std::lock_guard lk(ctx.state->mu);
        agents = ctx.state->state.agentsHosted;
    }
    if (!agents)
        co_return spawn_refusal(
            "this machine serves this workspace with --no-agents: it accepts remote commands but does not host agent "
            "sessions here (re-attach it with `tarn attach <workspace>` without --no-agents, or restart the daemon "
            "with `tarn machine start --agents` if this is its default workspace)");

    Json options = call.args.is_array() && !call.args.empty() ? call.args[0] : Json::object();
    const std::string owner(trim(call.user.value_or("")));
    if (options.is_object() && !owner.empty() && owner != "anonymous") options["ownerUserId"] = owner;

    if (grant) co_return spawn_refusal("shared projects are not available in this build");
    if (!ctx.sessions) co_return std::unexpected(svc_error("host_unavailable", "spawnSession: the session manager unavailable"));
    auto created = co_await session::session_create(ctx.sessions, std::move(options));
    if (!created) co_return spawn_refusal(std::move(created.error().message));
    co_return std::move(*created);
}

}  // namespace tarn::machine
