#include "daemon/fileservice.hpp"

#include <array>
#include <chrono>
#include <cstdio>


#include <boost/asio.hpp>
#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/runtime.hpp"
#include "base/strand.hpp"
#include "channel/admission/front.hpp"
#include "daemon/expose.hpp"
#include "daemon/serve/http.hpp"
#include "foundation/config.hpp"
#include "foundation/filecap.hpp"
#include "foundation/credentials/keywrap.hpp"
#include "foundation/ids/machine.hpp"
#include "localapi/exec/routes.hpp"
#include "localapi/files.hpp"
#include "localapi/server.hpp"
#include "localapi/threads/routes.hpp"
#include "platform/files.hpp"
#include "session/livetable.hpp"
#include "session/mail/sender.hpp"
#include "tunnel/io.hpp"
#include "tunnel/session.hpp"

namespace tarn::daemon {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kFilesWantedText = "a safe channel on this machine publishes over this tunnel\n";
constexpr auto kFilesAttachWait = 5s;

std::string files_trim_dashes(std::string s) {
    const size_t a = s.find_first_not_of('-');
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of('-') - a + 1);
}

asio::awaitable<void> files_listener_serve(std::shared_ptr<tcp::acceptor> listener,
                                          std::shared_ptr<const localapi::LocalApiState> state) {
    std::function<void(std::shared_ptr<tcp::socket>)> serve = [state](std::shared_ptr<tcp::socket> sock) {
        auto ex = sock->get_executor();
        asio::co_spawn(ex, localapi::local_api_connection(std::move(sock), state), asio::detached);
    };
    ListenerBounds bounds;
    bounds.log_prefix = "[tarnkit:files]";
    bounds.busy_answer = localapi::local_api_busy_answer();
    co_await loopback_accept_each(std::move(listener), std::move(serve), std::move(bounds));
}

asio::awaitable<Result<Json>> files_endpoint_weak(std::weak_ptr<DaemonContext> weak, Json claims) {
    auto ctx = weak.lock();
    if (!ctx) co_return fail("file service not running on this daemon");
    co_return co_await file_service_endpoint(std::move(ctx), std::move(claims));
}

// A thread's owning session gets its letter through the daemon's inbox slot; nothing once the
// daemon's context is gone.
asio::awaitable<Result<Json>> files_deliver_weak(std::weak_ptr<DaemonContext> weak, std::string session, Json letter) {
    auto ctx = weak.lock();
    if (!ctx) co_return fail("no session manager registered for inbox delivery");
    co_return co_await session::daemon_deliver_inbox(ctx->session_manager, std::move(session), std::move(letter));
}

std::optional<std::string> files_tunnel_state(DaemonContext& ctx) {
    std::lock_guard lock(ctx.tunnels.mu);
    auto it = ctx.tunnels.records.find(files_tunnel_name());
    if (it == ctx.tunnels.records.end() || !it->second.status) return std::nullopt;
    return std::string(tunnel::tunnel_state_word(it->second.status->state.load()));
}

void files_set_published(DaemonContext& ctx, std::optional<std::string> url) {
    std::lock_guard lock(ctx.file_service.mu);
    if (!ctx.file_service.service) return;
    ctx.file_service.service->published = url.has_value();
    ctx.file_service.service->published_url = std::move(url);
}

asio::awaitable<void> files_sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(as_tuple);
}

// The file routes over the daemon's live sessions, sandboxes and device key.
localapi::FamilyHandler files_api_for(std::shared_ptr<session::LiveSessions> live) {
    localapi::FileApiDeps deps;
    deps.session_get = [live](const std::string& id) -> std::optional<std::pair<std::string, Json>> {
        if (!live) return std::nullopt;
        auto row = session::session_registry_get(*live, id);
        if (!row) return std::nullopt;
        return std::make_pair(row->directory, row->metadata);
    };
    deps.sandboxes = home_dir() / "sandboxes";
    deps.device_key = [] { return device_identity_key_cached(); };
    return localapi::file_api_handler(std::move(deps));
}

}  // namespace

std::string files_tunnel_name_for(std::string_view machine_id) {
    const std::string prefix = sha256_lower_hex(machine_id).substr(0, 8);
    std::string slug;
    for (char c : machine_id) {
        const unsigned char u = static_cast<unsigned char>(c);
        slug += std::isalnum(u) && u < 0x80 ? char(std::tolower(u)) : '-';
    }
    slug = files_trim_dashes(files_trim_dashes(std::move(slug)).substr(0, 16));
    if (slug.empty()) return fmt::format("tarnkit-files-{}", prefix);
    return fmt::format("tarnkit-files-{}-{}", slug, prefix);
}

const std::string& files_tunnel_name() {
    static const std::string name = files_tunnel_name_for(machine_id_for(machine_hostname()));
    return name;
}

Result<uint16_t> file_service_start(const DaemonContextPtr& ctx, std::shared_ptr<session::LiveSessions> live) {
    std::weak_ptr<DaemonContext> weak = ctx;
    // The channel service is set up whether or not the listener comes up: the mesh reaches channels
    // without it.
    channel::ChannelServices channels;
    channels.live = live;
    channels.served_workspaces = [] { return served_workspace_names(); };
    channels.deliver = [weak](std::string session, Json letter) {
        return files_deliver_weak(weak, std::move(session), std::move(letter));
    };
    ctx->channels = std::make_shared<const channel::ChannelServices>(std::move(channels));
    auto listener = loopback_listener(0);
    if (!listener) return fail(listener.error());
    const uint16_t port = (*listener)->local_endpoint().port();
    auto state = std::make_shared<localapi::LocalApiState>();
    state->key = filecap_key_new();
    state->fs = files_api_for(live);
    if (ctx->exec_state) state->exec = localapi::exec_routes(ctx->exec_state);
    {
        std::lock_guard lock(ctx->file_service.mu);
        FileService fs;
        fs.port = port;
        fs.key = state->key;
        ctx->file_service.service = std::move(fs);
    }
    if (ctx->threads) {
        auto routes = std::make_shared<localapi::ThreadRoutes>();
        routes->store = ctx->threads;
        routes->deliver = [weak](std::string session, Json letter) {
            return files_deliver_weak(weak, std::move(session), std::move(letter));
        };
        state->msg = localapi::msg_family(std::move(routes));
    }
    state->channel = channel::chan_front_handler(*ctx->channels);
    ctx->local_api_endpoint = [weak](Json claims) { return files_endpoint_weak(weak, std::move(claims)); };
    asio::co_spawn(runtime().io(), files_listener_serve(std::move(*listener), std::move(state)), asio::detached);
    return port;
}

bool files_tunnel_dead(DaemonContext& ctx) { return files_tunnel_state(ctx) == "stopped"; }

asio::awaitable<Result<std::string>> ensure_files_tunnel(DaemonContextPtr ctx) {
    const std::string& name = files_tunnel_name();
    if (files_tunnel_dead(*ctx)) {
        std::optional<TunnelRecord> dropped;
        {
            std::lock_guard lock(ctx->tunnels.mu);
            if (auto node = ctx->tunnels.records.extract(name)) dropped = std::move(node.mapped());
        }
        if (dropped) {
            std::fprintf(stderr, "[tarnkit:files] tunnel '%s' (%s) had stopped for good; dropping it and re-publishing\n",
                         name.c_str(), dropped->public_url.c_str());
            if (dropped->task) dropped->task->abort();
        }
        files_set_published(*ctx, std::nullopt);
    }
    uint16_t port = 0;
    {
        std::lock_guard lock(ctx->file_service.mu);
        if (!ctx->file_service.service) co_return fail("file service not running on this daemon");
        port = ctx->file_service.service->port;
        if (ctx->file_service.service->published_url) co_return *ctx->file_service.service->published_url;
    }
    std::optional<std::string> url;
    {
        std::lock_guard lock(ctx->tunnels.mu);
        if (auto it = ctx->tunnels.records.find(name); it != ctx->tunnels.records.end()) url = it->second.public_url;
    }
    if (!url) {
        Json args = Json::object();
        args["local"] = std::to_string(port);
        args["name"] = name;
        auto reply = co_await expose_tunnel(ctx, std::move(args));
        if (!reply)
            co_return failf("could not publish the file service: {}. Creating a tunnel requires an ADMIN token \u2014 "
                            "re-login with one (`tarn login`) and retry.",
                            reply.error().message);
        url = json_str(*reply, "public_url");
        if (!url) co_return fail("expose returned no public_url");
        const auto deadline = std::chrono::steady_clock::now() + kFilesAttachWait;
        while (true) {
            const auto status = files_tunnel_state(*ctx);
            if (status != "connecting" && status != "reconnecting") break;
            if (std::chrono::steady_clock::now() >= deadline) {
                std::fprintf(stderr,
                             "[tarnkit:files] tunnel '%s' has not connected within 5s; returning its URL anyway (the "
                             "first request may see a 503 until it attaches)\n",
                             name.c_str());
                break;
            }
            co_await files_sleep_for(50ms);
        }
    }
    files_set_published(*ctx, url);
    co_return *url;
}

void mark_files_tunnel_wanted() {
    const auto path = home_dir() / "files-tunnel-wanted";
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return;
    if (!plat::create_private_dir_all(path.parent_path(), "the state directory")) return;
    (void)plat::write_private_file_atomic(path, kFilesWantedText);
}

asio::awaitable<Result<std::string>> publish_file_service(DaemonContextPtr ctx) {
    auto url = co_await ensure_files_tunnel(ctx);
    if (url) mark_files_tunnel_wanted();
    co_return url;
}

std::string capability_token_mint(const Bytes& key, const Json& claims) {
    return localapi::cap_token_sign(key, claims);
}

asio::awaitable<Result<Json>> file_service_endpoint(DaemonContextPtr ctx, Json claims) {
    Bytes key;
    {
        std::lock_guard lock(ctx->file_service.mu);
        if (!ctx->file_service.service || ctx->file_service.service->key.empty())
            co_return fail("file service not running on this daemon");
        key = ctx->file_service.service->key;
    }
    const std::string token = capability_token_mint(key, claims);
    auto url = co_await ensure_files_tunnel(ctx);
    if (!url) co_return fail(url.error());
    mark_files_tunnel_wanted();
    Json out = Json::object();
    out["url"] = *url;
    out["token"] = token;
    co_return out;
}

}  // namespace tarn::daemon
