// The file service's publication: the files tunnel's name, the capability token's bytes, the
// refusal without a running service, and a files tunnel provisioned through the mesh stand-in,
// cached, revoked by the edge stand-in, dropped and provisioned anew.
#include <gtest/gtest.h>

#include "daemon/expose.hpp"
#include "daemon/fileservice.hpp"
#include "support/testing.hpp"
#include "tunnel/io.hpp"

namespace tarn::daemon {
namespace {

using test::ScopedEnv;
using test::TempDir;

TEST(FilesTunnel, NameCarriesASlugOfTheMachineIdAndItsDigest) {
    const std::pair<std::string, std::string> cases[] = {
        {"m-1", "tarnkit-files-m-1-a461b472"},
        {"!!!", "tarnkit-files-e84c538e"},
        {"ABCDEFGHIJKLMNOP-QRSTU", "tarnkit-files-abcdefghijklmnop-38cc5266"},
        {"--Box.Local--", "tarnkit-files-box-local-813477a5"},
        {"abcdefghijklmno.x", "tarnkit-files-abcdefghijklmno-8c580094"},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(files_tunnel_name_for(id), name) << id;
}

TEST(FilesTunnel, TokenIsTheClaimsAndTheirMac) {
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i);
    Json claims = Json::object();
    claims["wid"] = "ws-1";
    claims["session"] = Json{{"session", "s-1"}};
    claims["role"] = "view";
    claims["exp"] = 1700000000;
    EXPECT_EQ(capability_token_mint(key, claims),
              "v1.eyJ3aWQiOiJ3cy0xIiwic2Vzc2lvbiI6eyJzZXNzaW9uIjoicy0xIn0sInJvbGUiOiJ2aWV3IiwiZXhwIjoxNzAwMDAwMDAwfQ."
              "TZK9CRwR4VBVJJ67_CXORmIrUdQ5ydou_aPKPX0vmfU");
}

TEST(FilesTunnel, NothingIsMintedOrProvisionedWithoutTheService) {
    TempDir home;
    ScopedEnv h("TARN_HOME", home.path().string());
    auto ctx = daemon_context_new();
    auto endpoint = test::run(file_service_endpoint(ctx, Json::object()));
    ASSERT_FALSE(endpoint);
    EXPECT_EQ(endpoint.error().message, "file service not running on this daemon");
    EXPECT_FALSE(std::filesystem::exists(home / "files-tunnel-wanted"));
}

size_t files_provisions(test::Standin& mesh) {
    size_t n = 0;
    for (const Json& e : mesh.journal())
        if (e.value("path", "") == "/auth/tunnels") {
            ++n;
            EXPECT_EQ(json_parse(e.value("text", "")).value_or(Json())["name"], files_tunnel_name());
        }
    return n;
}

TEST(FilesTunnel, IsProvisionedOnceAndAnewAfterTheEdgeRevokesIt) {
    TempDir home;
    ScopedEnv h("TARN_HOME", home.path().string());
    test::Standin edge({}, "tunnel_edge.py");
    test::Standin mesh({"--switch", fmt::format("auth_tunnel_host=\"127.0.0.1:{}\"", edge.port())});
    test::write_file(home / "credentials.json",
                     json_compact(Json{{"server", mesh.url()}, {"token", "e30.eyJ3b3Jrc3BhY2UiOiJ3cy0xIn0.sig"}}));
    auto ctx = daemon_context_new();
    auto port = file_service_start(ctx);
    ASSERT_TRUE(port);
    const std::string public_url = fmt::format("http://127.0.0.1:{}", edge.port());

    auto url = test::run(publish_file_service(ctx));
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(*url, public_url);
    EXPECT_EQ(test::read_file(home / "files-tunnel-wanted"),
              "a safe channel on this machine publishes over this tunnel\n");
    // The cached URL: no second provisioning.
    EXPECT_EQ(test::run(ensure_files_tunnel(ctx)).value_or(""), public_url);
    EXPECT_EQ(files_provisions(mesh), 1u);
    EXPECT_FALSE(files_tunnel_dead(*ctx));

    auto revoke = test::run_process({"/usr/bin/python3", "-c",
                                     "import sys,urllib.request as u;"
                                     "u.urlopen(u.Request(sys.argv[1]+'/_standin/revoke',data=b'{\"id\":\"tt-1\","
                                     "\"reason\":\"gone\"}',method='POST',headers={'content-type':'application/json'}))",
                                     fmt::format("http://127.0.0.1:{}", edge.port())});
    ASSERT_EQ(revoke.exit_code, 0) << revoke.err;
    ASSERT_TRUE(test::wait_until([&] { return files_tunnel_dead(*ctx); }));

    testing::internal::CaptureStderr();
    url = test::run(ensure_files_tunnel(ctx));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(*url, public_url);
    EXPECT_NE(err.find(fmt::format("[tarnkit:files] tunnel '{}' ({}) had stopped for good; dropping it and "
                                   "re-publishing\n",
                                   files_tunnel_name(), public_url)),
              std::string::npos)
        << err;
    EXPECT_EQ(files_provisions(mesh), 2u);
    EXPECT_FALSE(files_tunnel_dead(*ctx));

    std::lock_guard lock(ctx->tunnels.mu);
    for (auto& [name, rec] : ctx->tunnels.records)
        if (rec.task) rec.task->abort();
}

}  // namespace
}  // namespace tarn::daemon
