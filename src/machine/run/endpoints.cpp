#include "machine/run/endpoints.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "localapi/threads/store.hpp"
#include "machine/daemonstate.hpp"
#include "machine/dispatch.hpp"
#include "session/manager.hpp"

namespace tarn::machine {

namespace {

constexpr uint64_t kFilesLifetime = 900;
constexpr uint64_t kChatLifetime = 3'600, kChatLifetimeMax = 86'400;
constexpr uint64_t kExecLifetime = 300, kExecLifetimeMax = 900;

MachineReply refuse(std::string_view code, std::string text) { return std::unexpected(svc_error(code, std::move(text))); }

uint64_t now_ms() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

// The first positional argument when it is an object, else an empty one.
Json endpoint_options(const mesh::MeshIncomingCall& call) {
    const Json* first = call_first_arg(call);
    return first && first->is_object() ? *first : Json::object();
}

std::optional<std::string> option_text(const Json& opts, const char* name) {
    auto it = opts.find(name);
    if (it == opts.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A positive integer `ttl`, capped; anything else gives the default.
uint64_t lifetime_of(const Json& opts, uint64_t def, uint64_t max) {
    auto it = opts.find("ttl");
    if (it == opts.end() || !it->is_number_integer()) return def;
    const int64_t v = it->get<int64_t>();
    if (v <= 0) return def;
    return std::min<uint64_t>(uint64_t(v), max);
}

// The caller's own machine level; a connection without machine state is the daemon's own.
std::optional<std::string> caller_level(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    return ctx.state ? caller_machine_level(call, *ctx.state) : std::optional<std::string>("admin");
}

// The role for a session-bound method: the caller's level, else "admin" for the session's sharing
// owner; and the session must be live here.
MachineReply session_role(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx, std::string_view method,
                          const std::string& session) {
    std::optional<session::SessionRow> row;
    if (ctx.sessions && ctx.sessions->live) row = ctx.sessions->live->get(session);
    std::optional<std::string> role = caller_level(call, ctx);
    if (!role) {
        const std::string user = to_lower_ascii(trim(call.user.value_or("")));
        const Json* sharing = row && row->metadata.is_object() && row->metadata.contains("sharing")
                                  ? &row->metadata["sharing"]
                                  : nullptr;
        const auto owner = sharing && sharing->is_object() ? json_str(*sharing, "owner") : std::nullopt;
        if (!user.empty() && owner && to_lower_ascii(trim(*owner)) == user) role = "admin";
    }
    if (!role) return refuse("access_denied", fmt::format("Access denied: not authorized for session '{}'", session));
    if (!row) return refuse("not_found", fmt::format("{}: no {} '{}' on this machine", method, "session", session));
    return Json(*role);
}

boost::asio::awaitable<MachineReply> mint(const MachineCallContext& ctx, Json claims) {
    if (!ctx.daemon->local_api_endpoint) co_return refuse("host_unavailable", "file service not running on this daemon");
    auto reply = co_await ctx.daemon->local_api_endpoint(std::move(claims));
    if (!reply) co_return plain_failure(reply.error().message);
    co_return std::move(*reply);
}

Json claims_of(const MachineCallContext& ctx, std::string_view scope, Json scope_value, std::string role,
               uint64_t lifetime) {
    Json claims = Json::object();
    claims["wid"] = connection_place(ctx).workspace.value_or("");
    claims[std::string(scope)] = std::move(scope_value);
    claims["role"] = std::move(role);
    claims["exp"] = now_ms() / 1000 + lifetime;
    return claims;
}

MachineReply no_daemon(std::string_view method) {
    return refuse("host_unavailable", fmt::format("{}: {} unavailable", method, "the daemon"));
}

}  // namespace

boost::asio::awaitable<MachineReply> file_service_endpoint_method(const mesh::MeshIncomingCall& call,
                                                                  const MachineCallContext& ctx) {
    const std::string method = "fileServiceEndpoint";
    if (!ctx.daemon) co_return no_daemon(method);
    const Json opts = endpoint_options(call);
    if (option_text(opts, "scope") == "host") {
        const auto level = caller_level(call, ctx);
        if (!level) co_return refuse("access_denied", "Access denied: host browse requires machine access");
        if (access_level_rank(*level) < access_level_rank("interact"))
            co_return refuse("access_denied", "Access denied: host browse requires interact+ machine access");
        Json claims = claims_of(ctx, "host", nullptr, *level, kFilesLifetime);
        co_return co_await mint(ctx, std::move(claims));
    }
    const auto session = option_text(opts, "session");
    if (!session || session->empty())
        co_return refuse("invalid_args", fmt::format("{}: '{}' is required", method, "session"));
    auto role = session_role(call, ctx, method, *session);
    if (!role) co_return role;
    Json claims = claims_of(ctx, "session", Json{{"session", *session}}, role->get<std::string>(), kFilesLifetime);
    co_return co_await mint(ctx, std::move(claims));
}

boost::asio::awaitable<MachineReply> chat_endpoint_method(const mesh::MeshIncomingCall& call,
                                                          const MachineCallContext& ctx) {
    const std::string method = "chatEndpoint";
    if (!ctx.daemon) co_return no_daemon(method);
    const Json opts = endpoint_options(call);
    const auto session = option_text(opts, "session");
    if (!session || session->empty())
        co_return refuse("invalid_args", fmt::format("{}: '{}' is required", method, "session"));
    auto role = session_role(call, ctx, method, *session);
    if (!role) co_return role;
    const std::filesystem::path base = ctx.daemon->thread_home;
    std::string thread = option_text(opts, "thread").value_or("");
    const bool fresh = thread.empty();
    if (!fresh) {
        // Only the id as minted below names a thread: another spelling of its folder would get a
        // token that numbers and reads the thread apart from its owner.
        auto meta = localapi::thread_id_canonical(thread) ? localapi::thread_meta_load(base, thread) : std::nullopt;
        if (!meta) co_return refuse("not_found", fmt::format("unknown thread '{}'", thread));
        if (meta->owner_session != *session)
            co_return refuse("access_denied", fmt::format("Access denied: thread '{}' belongs to another session", thread));
    } else {
        thread = "c_" + hex_lower(random_bytes(5));
    }
    std::string participant = option_text(opts, "participant").value_or("");
    if (participant.empty()) participant = "pt_" + hex_lower(random_bytes(18));
    if (fresh && !localapi::thread_meta_load(base, thread)) {
        auto wrote = localapi::thread_meta_write(base, thread, localapi::ThreadMeta{*session, participant, now_ms()});
        if (!wrote)
            co_return refuse("host_unavailable", fmt::format("chatEndpoint: could not record the owner of thread '{}': {}",
                                                             thread, wrote.error().message));
    }
    Json claims = claims_of(ctx, "thread", Json{{"thread", thread}, {"participant", participant}},
                            role->get<std::string>(), lifetime_of(opts, kChatLifetime, kChatLifetimeMax));
    auto reply = co_await mint(ctx, std::move(claims));
    if (reply && reply->is_object()) {
        (*reply)["thread"] = thread;
        (*reply)["participant"] = participant;
    }
    co_return reply;
}

boost::asio::awaitable<MachineReply> exec_endpoint_method(const mesh::MeshIncomingCall& call,
                                                          const MachineCallContext& ctx) {
    const std::string method = "execEndpoint";
    if (!ctx.daemon) co_return no_daemon(method);
    const auto level = caller_level(call, ctx);
    if (!level) co_return refuse("access_denied", "Access denied: remote exec requires machine access");
    if (access_level_rank(*level) < access_level_rank("interact"))
        co_return refuse("access_denied", "Access denied: remote exec requires interact+ machine access");
    std::string machine;
    {
        std::lock_guard lock(ctx.daemon->mesh.mu);
        machine = ctx.daemon->mesh.machine_id.value_or("");
    }
    const Json opts = endpoint_options(call);
    Json constraints = Json::object();
    if (auto cwd = option_text(opts, "cwd")) constraints["cwd"] = *cwd;
    if (auto it = opts.find("allow"); it != opts.end() && it->is_array()) {
        Json allow = Json::array();
        for (const Json& a : *it)
            if (a.is_string()) allow.push_back(a);
        constraints["allow"] = std::move(allow);
    }
    if (auto it = opts.find("maxSecs"); it != opts.end() && it->is_number_unsigned()) constraints["max_secs"] = *it;
    Json scope = Json{{"machine", machine}};
    if (!constraints.empty()) scope["constraints"] = std::move(constraints);
    Json claims = claims_of(ctx, "exec", std::move(scope), *level, lifetime_of(opts, kExecLifetime, kExecLifetimeMax));
    co_return co_await mint(ctx, std::move(claims));
}

}  // namespace tarn::machine
