// One control connection end to end over a socket pair: the peer check, the framing, the command
// table with its replies, the status reply, and `stop` raising the shutdown notice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/encoding.hpp"
#include "daemon/control/commands.hpp"
#include "daemon/control/endpoint.hpp"
#include "daemon/control/status.hpp"
#include "machine/links.hpp"
#include "mesh/link/link.hpp"
#include "support/testing.hpp"
#include "tunnel/session.hpp"

namespace tarn::daemon {
namespace {

using test::ScopedEnv;
using test::TempDir;

struct Exchange {
    Result<void> served;
    std::string reply;  // everything the daemon wrote
};

// Writes `request` (then ends the stream unless told to keep it open), serves the connection and
// collects what came back.
Exchange exchange(const std::string& request, DaemonContextPtr ctx,
                  PeerIdentity peer = PeerIdentity::of_uid(::geteuid())) {
    auto ex = runtime().io().get_executor();
    plat::LocalSocket client(ex), server(ex);
    asio::local::connect_pair(client, server);
    asio::write(client, asio::buffer(request));
    client.shutdown(asio::socket_base::shutdown_send);
    Exchange out{test::run(serve_control_connection(std::move(server), std::move(peer), std::move(ctx))), {}};
    // The daemon closed its end; what it wrote is waiting, then the end of the stream (or a reset
    // when it left request bytes unread).
    std::array<char, 4096> buf;
    boost::system::error_code ec;
    for (;;) {
        size_t n = client.read_some(asio::buffer(buf), ec);
        if (ec) break;
        out.reply.append(buf.data(), n);
    }
    return out;
}

Json reply_of(const std::string& request, DaemonContextPtr ctx) {
    auto e = exchange(request, std::move(ctx));
    EXPECT_TRUE(e.served) << e.served.error().message;
    EXPECT_TRUE(!e.reply.empty() && e.reply.back() == '\n') << e.reply;
    EXPECT_EQ(std::count(e.reply.begin(), e.reply.end(), '\n'), 1) << e.reply;
    return Json::parse(e.reply);
}

TEST(ControlEndpoint, RepliesOfTheCommandTable) {
    TempDir home;
    ScopedEnv h("TARN_HOME", home.path().string());
    auto ctx = daemon_context_new();
    const std::pair<const char*, const char*> cases[] = {
        {"{\"cmd\":\"PING\"}\n", R"({"ok":false,"error":"unknown command: PING"})"},
        {"{}\n", R"({"ok":false,"error":"unknown command: "})"},
        {"{\"cmd\":5}\n", R"({"ok":false,"error":"unknown command: "})"},
        {"[1,2]\n", R"({"ok":false,"error":"unknown command: "})"},
        {"{\"cmd\":\"detach\"}\n", R"({"ok":false,"error":"detach: no workspace named"})"},
        {"{\"cmd\":\"detach\",\"workspace\":\"\"}", R"({"ok":false,"error":"detach: no workspace named"})"},
        {"{\"cmd\":\"detach\",\"workspace\":\"ctl-none\"}", R"({"ok":true,"workspace":"ctl-none","stopped":false})"},
        {"{\"cmd\":\"credential_reload\"}\n", R"({"ok":true,"cycled":[]})"},
        {"{\"cmd\":\"list\"}\n", R"({"ok":true,"tunnels":[],"file_service":null})"},
        {"{\"cmd\":\"process_list\"}\n", R"({"ok":true,"processes":[]})"},
        {"{\"cmd\":\"expose\",\"local\":\"127.0.0.1:1\"}\n",
         R"j({"ok":false,"error":"not logged in and no --tunnel-url given (run `tarn login` first)"})j"},
        {"{\"cmd\":\"serve_remove\"}\n", R"({"ok":false,"error":"serve: no mount named ''"})"},
        {"{\"cmd\":\"serve_list\"}\n", R"({"ok":true,"mounts":[]})"},
        // Blanks around the line, and a line that ends with the stream instead of a line feed.
        {"  {\"cmd\":\"process_list\"}  \r\n", R"({"ok":true,"processes":[]})"},
        {"{\"cmd\":\"process_list\"}", R"({"ok":true,"processes":[]})"},
        // Only the first of two lines is read and answered.
        {"{\"cmd\":\"process_list\"}\n{\"cmd\":\"stop\"}\n", R"({"ok":true,"processes":[]})"},
    };
    for (auto [request, want] : cases) EXPECT_EQ(reply_of(request, ctx), Json::parse(want)) << request;
    EXPECT_FALSE(ctx->shutdown.notified());

    // A blank line is a bad request carrying the parser's own words.
    auto bad = reply_of("   \n", ctx);
    EXPECT_EQ(bad["ok"], false);
    EXPECT_TRUE(bad["error"].get<std::string>().starts_with("bad request: ")) << bad;
    EXPECT_EQ(bad.size(), 2u);
}

TEST(ControlEndpoint, PingNamesThisProcessAndItsBuild) {
    auto ctx = daemon_context_new();
    served_workspace_names_add("ping-ws");
    auto j = reply_of("{\"cmd\":\"ping\"}\n", ctx);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "pid", "version", "commit", "exe", "workspaces"}));
    EXPECT_EQ(j["pid"], ::getpid());
    EXPECT_EQ(j["version"], "0.2.288");
    std::string commit = j["commit"];
    EXPECT_EQ(commit.size(), 40u);
    EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(j["exe"].is_string());
    EXPECT_NE(std::find(j["workspaces"].begin(), j["workspaces"].end(), "ping-ws"), j["workspaces"].end());
}

TEST(ControlEndpoint, ThePeerCheck) {
    auto ctx = daemon_context_new();
    const uint32_t me = ::geteuid();
    const uint32_t other = me == 4242 ? 4343 : 4242;

    // The owner, uid 0 and a caller the access list admitted are served.
    for (auto peer : {PeerIdentity::of_uid(me), PeerIdentity::of_uid(0), PeerIdentity::admitted()}) {
        auto e = exchange("{\"cmd\":\"process_list\"}\n", ctx, peer);
        EXPECT_EQ(e.reply, "{\"ok\":true,\"processes\":[]}\n");
    }

    // Anyone else gets the refusal as the reply and in the log, and is never read.
    testing::internal::CaptureStderr();
    auto e = exchange("{\"cmd\":\"stop\"}\n", ctx, PeerIdentity::of_uid(other));
    std::string log = testing::internal::GetCapturedStderr();
    std::string msg = fmt::format("this control endpoint belongs to uid {}; uid {} may not drive it", me, other);
    EXPECT_EQ(e.reply, json_compact(control_error_reply(msg)) + "\n");
    EXPECT_EQ(log, "[daemon] refused a control connection: " + msg + "\n");
    EXPECT_FALSE(ctx->shutdown.notified());

    e = exchange("{\"cmd\":\"ping\"}\n", ctx, PeerIdentity::unidentifiable("no credentials"));
    EXPECT_EQ(e.reply, "{\"ok\":false,\"error\":\"refusing a caller this daemon cannot identify: no credentials\"}\n");
}

TEST(ControlEndpoint, ConnectionsThatEndWithoutAReply) {
    auto ctx = daemon_context_new();
    // Closed without a byte: no reply, no error, nothing logged.
    testing::internal::CaptureStderr();
    auto e = exchange("", ctx);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(e.served);
    EXPECT_EQ(e.reply, "");
    // Bytes that are not UTF-8: the connection ends with an error and no reply.
    e = exchange("{\"cmd\":\"\xff\"}\n", ctx);
    EXPECT_FALSE(e.served);
    EXPECT_EQ(e.reply, "");
}

TEST(ControlEndpoint, StopRepliesThenRaisesTheShutdownNotice) {
    auto ctx = daemon_context_new();
    EXPECT_EQ(reply_of("{\"cmd\":\"stop\"}\n", ctx), Json::parse(R"({"ok":true,"stopping":true})"));
    EXPECT_TRUE(ctx->shutdown.notified());
    EXPECT_TRUE(daemon_stopping());
}

TEST(ControlEndpoint, ListRowsSortedWithTheirAccess) {
    auto ctx = daemon_context_new();
    auto status = std::make_shared<tunnel::TunnelStatus>();
    status->state = 1;
    status->requests = 7;
    status->connects = 2;
    ctx->tunnels.records["web"] = {"web", "127.0.0.1:3000", "https://p", "wss://t", "owner", std::nullopt, status, {}};
    auto odd = std::make_shared<tunnel::TunnelStatus>();
    odd->state = 9;
    ctx->tunnels.records["api"] = {"api", "127.0.0.1:4000", "https://q", "wss://u", "public", std::nullopt, odd, {}};
    ctx->file_service.service = FileService{4242, false};
    auto j = reply_of("{\"cmd\":\"list\"}\n", ctx);
    EXPECT_EQ(j, Json::parse(R"j({"ok":true,"tunnels":[
        {"name":"api","local":"127.0.0.1:4000","public_url":"https://q","tunnel_url":"wss://u","status":"connecting",
         "requests":0,"connects":0,"access":"public","gated":false,"access_note":"public — anyone, no secret at all"},
        {"name":"web","local":"127.0.0.1:3000","public_url":"https://p","tunnel_url":"wss://t","status":"connected",
         "requests":7,"connects":2,"access":"owner","gated":true,
         "access_note":"nobody (an empty access list) · two layers: the edge signs the visitor in, and this daemon re-checks every request before your port sees it (#0690)"}],
        "file_service":{"port":4242,"published":false}})j"));
    auto s = reply_of("{\"cmd\":\"status\"}\n", ctx);
    EXPECT_EQ(s["tunnel_count"], 2);
}

TEST(ControlEndpoint, CredentialReloadCyclesTheLinksThatAreOpen) {
    test::Standin standin;
    auto url = fmt::format("ws://127.0.0.1:{}/ws-1/ws", standin.port());
    auto open_b = test::run(mesh::mesh_connect(std::chrono::seconds(5), url, std::make_shared<mesh::LinkEnded>(),
                                               "tok", nullptr));
    auto open_a = test::run(mesh::mesh_connect(std::chrono::seconds(5), url, std::make_shared<mesh::LinkEnded>(),
                                               "tok", nullptr));
    auto closed = test::run(mesh::mesh_connect(std::chrono::seconds(5), url, std::make_shared<mesh::LinkEnded>(),
                                               "tok", nullptr));
    ASSERT_TRUE(open_a && open_b && closed);
    mesh::mesh_teardown(*closed, "gone before the reload");
    machine::live_link_register("reload-b", *open_b);
    machine::live_link_register("reload-c", *closed);
    machine::live_link_register("reload-a", *open_a);

    auto ctx = daemon_context_new();
    testing::internal::CaptureStderr();
    auto j = reply_of("{\"cmd\":\"credential_reload\",\"reason\":\"test rotated it\"}\n", ctx);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(j, Json::parse(R"({"ok":true,"cycled":["reload-a","reload-b"]})"));
    EXPECT_NE(log.find("test rotated it"), std::string::npos) << log;
    EXPECT_TRUE(mesh::mesh_link_closed(**open_a));
    EXPECT_TRUE(mesh::mesh_link_closed(**open_b));
    // The registry was emptied; the owners register their new links themselves.
    EXPECT_EQ(reply_of("{\"cmd\":\"credential_reload\"}\n", ctx), Json::parse(R"({"ok":true,"cycled":[]})"));
}

std::string jwt_with(const Json& claims) {
    std::string payload = json_compact(claims);
    return "e30." + base64url_nopad({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}) + ".sig";
}

TEST(StatusReply, LoggedOutAndLoggedIn) {
    TempDir home;
    ScopedEnv h("TARN_HOME", home.path().string());
    ScopedEnv w("VEXIL_WORKSPACE", std::nullopt);
    auto ctx = daemon_context_new();

    auto j = status_reply(*ctx);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "pid", "version", "commit", "uptime_s", "tunnel_count",
                                              "process_count", "logged_in", "cred_expires_in_s", "cred_rotates",
                                              "cred_workspace", "refresh", "server", "mesh_links", "credential"}));
    EXPECT_EQ(j["logged_in"], false);
    for (auto k : {"cred_expires_in_s", "cred_rotates", "cred_workspace", "server", "credential"})
        EXPECT_TRUE(j[k].is_null()) << k;
    EXPECT_EQ(j["refresh"], Json::parse(R"({"consecutiveFailures":0})"));
    EXPECT_EQ(j["tunnel_count"], 0);
    EXPECT_EQ(j["process_count"], 0);

    test::write_file(home / "credentials.json",
                     json_compact(Json{{"server", "https://vx.example"},
                                       {"token", jwt_with({{"sub", "u1"}, {"workspace", "acme"}})},
                                       {"refresh_token", "rt-0"},
                                       {"access_exp", 1000}}));
    test::write_file(home / "refresh-health.json",
                     R"({"consecutiveFailures":2,"firstFailureAt":100,"lastSuccessAt":50})");
    machine::link_state_set("st-b", {mesh::LinkKind::Rejected, "token revoked"});
    machine::link_state_set("st-a", {mesh::LinkKind::Connected, ""});
    j = status_reply(*ctx);
    machine::link_state_remove("st-a");
    machine::link_state_remove("st-b");
    EXPECT_EQ(j["logged_in"], true);
    EXPECT_LT(j["cred_expires_in_s"].get<int64_t>(), 0);
    EXPECT_EQ(j["cred_rotates"], true);
    EXPECT_EQ(j["cred_workspace"], "acme");
    EXPECT_EQ(j["server"], "https://vx.example");
    EXPECT_EQ(j["refresh"], Json::parse(R"({"consecutiveFailures":2,"firstFailureAt":100,"lastSuccessAt":50})"));
    EXPECT_EQ(j["mesh_links"], Json::parse(R"([{"workspace":"st-a","state":"connected","detail":null},
                                               {"workspace":"st-b","state":"REJECTED","detail":"token revoked"}])"));

    // The environment's workspace wins over the token's claim.
    ScopedEnv w2("VEXIL_WORKSPACE", "  other ");
    EXPECT_EQ(status_reply(*ctx)["cred_workspace"], "other");

    // Once it has joined, the id it joined under: what a host compares with the tenancy.
    EXPECT_FALSE(status_reply(*ctx).contains("machine_id"));
    {
        std::lock_guard lock(ctx->mesh.mu);
        ctx->mesh.machine_id = "m-9";
    }
    EXPECT_EQ(status_reply(*ctx)["machine_id"], "m-9");
}

}  // namespace
}  // namespace tarn::daemon
