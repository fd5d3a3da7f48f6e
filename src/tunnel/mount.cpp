/*
 * Turns a mount's stored tunnel record into a running tunnel client and tells the server about
 * changes to that tunnel. The record is parsed from JSON, mapped to a TunnelConfig, adjusted by
 * the caller's hook and handed to the client task. Revoking and publishing access are separate
 * coroutines that fetch the stored credential first and then post JSON with its token. Nothing is
 * shared between calls.
 */
#include "tunnel/mount.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/http/client.hpp"
#include "tunnel/connector.hpp"
#include "tunnel/http.hpp"

namespace tarn::tunnel {

namespace asio = boost::asio;

// Every trailing slash goes, so "a//" gives "a" and a text of slashes alone gives an empty one.
std::string server_url_base(std::string_view server) {
    std::string s(server);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::optional<MountTunnel> mount_tunnel_parse(const Json& j) {
    auto id = json_str(j, "tunnelId");
    auto connect = json_str(j, "connectUrl");
    auto pub = json_str(j, "publicUrl");
    auto token = json_str(j, "token");
    // Tests presence, not content. The last member below is `parked`, false here even if the JSON
    // says otherwise.
    if (!id || !connect || !pub || !token) return std::nullopt;
    return MountTunnel{*id, *connect, *pub, *token, false};
}

std::optional<MountTunnel> mount_tunnel_parse_parked(const Json& j) {
    auto t = mount_tunnel_parse(j);
    if (t) t->parked = json_bool(j, "parked").value_or(false);
    return t;
}

// `parked` is not written: a parked tunnel's record needs that member added by the caller, or it
// reads back as not parked.
Json mount_tunnel_json(const MountTunnel& t) {
    Json j = Json::object();
    j["tunnelId"] = t.tunnel_id;
    j["connectUrl"] = t.connect_url;
    j["publicUrl"] = t.public_url;
    j["token"] = t.token;
    return j;
}

bool is_tunnel_id(std::string_view id) {
    // 3 characters of prefix plus 22 digits make 25. The length is checked first, so the loop sees
    // exactly the digits.
    if (id.size() != 25 || !id.starts_with("tl-")) return false;
    for (char c : id.substr(3))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool mount_access_word_gated(std::string_view access) {
    const MountAccess a = parse_mount_access(trim(access), std::nullopt);
    return a.kind == MountAccess::workspace || a.kind == MountAccess::list;
}

TunnelConfig mount_tunnel_config(const MountTunnel& t, uint16_t port, const std::optional<std::string>& path_name) {
    TunnelConfig config;
    config.url = t.connect_url;
    config.token = t.token;
    config.local_addr = fmt::format("127.0.0.1:{}", port);
    config.gate = gate_config_link_default();
    if (path_name) config.base_path = "/" + *path_name;
    config.reconnect_delay = std::chrono::seconds(2);
    config.ping_interval = std::chrono::seconds(20);
    return config;
}

std::shared_ptr<Task> mount_tunnel_start(const MountTunnel& t, uint16_t port,
                                         const std::optional<std::string>& path_name,
                                         const std::function<void(TunnelConfig&)>& park) {
    TunnelConfig config = mount_tunnel_config(t, port, path_name);
    // Runs last, before the config is moved away, so the hook can override any setting made above.
    // It is not kept after this call.
    if (park) park(config);
    return spawn_tunnel_client(std::move(config), t.tunnel_id, tunnel_status_new());
}

asio::awaitable<Result<void>> mount_tunnel_revoke(std::string tunnel_id) {
    auto creds = co_await credentials_fresh();
    if (!creds) co_return fail("not logged in");
    Json body = Json::object();
    // The server's requests spell this key "tunnel_id", unlike "tunnelId" in the stored record.
    body["tunnel_id"] = tunnel_id;
    auto r = co_await json_request("POST", server_url_base(creds->server) + "/auth/tunnels/revoke", creds->token,
                                   json_compact(body));
    if (!r) co_return failf("serve: could not revoke {} ({})", tunnel_id, r.error().message);
    co_return Result<void>{};
}

asio::awaitable<void> mount_access_publish(std::string tunnel_id, std::string access,
                                           std::optional<std::string> workspace, std::string name) {
    // Both failures, no credential and a failed request, end up in this text, so a call prints one
    // warning at most. Empty means the request succeeded.
    std::string error;
    auto creds = co_await credentials_fresh();
    if (!creds) {
        error = "not logged in";
    } else {
        Json body = Json::object();
        body["tunnel_id"] = tunnel_id;
        body["access"] = access;
        body["gated"] = mount_access_word_gated(access);
        // Without a workspace the key is still sent, as an explicit null.
        body["workspace"] = workspace ? Json(*workspace) : Json(nullptr);
        auto r = co_await json_request("POST", server_url_base(creds->server) + "/auth/tunnels/access", creds->token,
                                       json_compact(body));
        if (!r) error = fmt::format("could not publish the access tier for {} ({})", tunnel_id, r.error().message);
    }
    if (!error.empty())
        std::fprintf(stderr,
                     "[tarnkit:serve] '%s' is RESTRICTED locally but the edge was not told (%s) \u2014 visitors will "
                     "not be asked to sign in, and the daemon will refuse them with 401. Re-run `tarn serve` for this "
                     "mount once connectivity is back.\n",
                     name.c_str(), error.c_str());
}

}  // namespace tarn::tunnel
