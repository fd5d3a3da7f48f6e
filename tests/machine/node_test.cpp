// Workspace resolution, numeric settings, the update progress line and the outbound address.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include "base/encoding.hpp"
#include "foundation/config.hpp"
#include "machine/node.hpp"
#include "platform/process.hpp"
#include "support/forked.hpp"
#include "support/testing.hpp"

namespace tarn::machine {
namespace {

using test::ScopedEnv;

std::string token_with(const Json& claims) {
    return "e30." + base64url_nopad(as_bytes(json_compact(claims))) + ".sig";
}

TEST(ResolveWorkspace, TheEnvironmentOverridesTheToken) {
    std::string token = token_with({{"workspace", "from-token"}});
    struct Case { std::optional<std::string> env; std::string token; std::optional<std::string> want; };
    const Case cases[] = {
        {std::nullopt, token, "from-token"},
        {"", token, "from-token"},
        {"   ", token, "from-token"},
        {"  ws-env \n", token, "ws-env"},
        {"ws-env", "not-a-jwt", "ws-env"},
        {std::nullopt, token_with({{"sub", "u1"}}), std::nullopt},
        {std::nullopt, "not-a-jwt", std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv env("VEXIL_WORKSPACE", c.env);
        EXPECT_EQ(resolve_workspace(c.token), c.want) << c.env.value_or("<unset>") << " " << c.token;
    }
}

TEST(EnvU64Or, ParsesOrFallsBack) {
    struct Case { std::optional<std::string> value; uint64_t want; };
    const Case cases[] = {
        {std::nullopt, 50000}, {"", 50000},       {"0", 50000},  {"-5", 50000},
        {"12x", 50000},        {" 42 ", 42},      {"7", 7},      {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", 50000},          {"+3", 3}, {"\xff", 50000},
    };
    for (const auto& c : cases) {
        ScopedEnv env("TARN_TEST_U64", c.value);
        EXPECT_EQ(env_u64_or("TARN_TEST_U64", 50000), c.want) << c.value.value_or("<unset>");
    }
}

TEST(UpdateProgressLine, WithAndWithoutDetail) {
    testing::internal::CaptureStderr();
    update_progress_line("downloading", std::nullopt);
    update_progress_line("verifying", "sha256 ok");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[update] downloading\n[update] verifying sha256 ok\n");
}

TEST(MachineFacts, CapabilitiesAndMetadataPath) {
    EXPECT_EQ(json_compact(machine_capabilities_json()), R"(["machine"])");
    EXPECT_EQ(machine_metadata_path("/s/home"), std::filesystem::path("/s/home/machine-metadata.json"));
}

// Brings the loopback interface up and routes everything through it, from 127.0.0.1.
bool route_all_through_loopback() {
    for (auto argv : {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
                      std::vector<std::string>{"ip", "route", "add", "default", "dev", "lo", "src", "127.0.0.1"}}) {
        plat::SpawnOptions o;
        o.argv = argv;
        auto r = plat::run_capture(o);
        if (!r || !r->status.success()) return false;
    }
    return true;
}

TEST(MachineFacts, OutboundAddressInIsolatedNetworks) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
    if (!plat::find_program("ip", std::nullopt)) GTEST_SKIP() << "iproute2 is not installed";
    // With no route at all, and with every route leaving through loopback: no address either way.
    auto seen = test::run_forked_together(2, [](int i) -> std::string {
        if (::unshare(CLONE_NEWNET) != 0) return "no namespace";
        if (i == 1 && !route_all_through_loopback()) return "no loopback route";
        auto a = local_outbound_address();
        return a ? *a : "none";
    });
    ASSERT_EQ(seen.size(), 2u);
    if (seen[0] == "no namespace") GTEST_SKIP() << "network namespaces are not available here";
    EXPECT_EQ(seen[0], "none");
    EXPECT_EQ(seen[1], "none");
}

TEST(MachineFacts, OutboundAddressHasNoPort) {
    auto a = local_outbound_address();
    if (!a) GTEST_SKIP() << "this computer has no route to the internet";
    auto parsed = asio::ip::make_address(*a);  // throws on "host:port"
    EXPECT_FALSE(parsed.is_loopback());
    EXPECT_FALSE(parsed.is_unspecified());
}

}  // namespace
}  // namespace tarn::machine
