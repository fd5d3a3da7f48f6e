// The machine's admin host methods around the host dispatcher: the admin check comes first, and a
// new organization reaches the live machine description only when it was set and the description
// has a hosting object to show it in.
#include <gtest/gtest.h>

#include "hosting/config.hpp"
#include "machine/methods/host.hpp"
#include "support/testing.hpp"

namespace tarn::machine {
namespace {

using test::J;

struct HostMethodsHome {
    test::TempDir home;
    test::ScopedEnv tarn_home{"TARN_HOME", home.path().string()};
    // Named so no installed helper is looked for; a missing one is only reported.
    test::ScopedEnv helper{"TARN_HOST_HELPER", (home.path() / "no-helper").string()};

    explicit HostMethodsHome(std::string_view token_claims) {
        hosting::HostConfig config;
        config.enabled = true;
        EXPECT_TRUE(hosting::host_config_json(home.path(), config));
        test::write_file(home / "credentials.json",
                         R"({"server":"http://127.0.0.1:9","token":")" + test::token_with(token_claims) + R"("})");
    }
};

MachineReply hostm_call(MachineCallContext& ctx, const char* method, Json args, std::optional<std::string> user) {
    mesh::MeshIncomingCall call;
    call.method = method;
    call.args = std::move(args);
    call.user = std::move(user);
    call.ws = "ws-a";
    call.roles = {"ws-role:member"};
    return test::run(host_method(call, ctx));
}

TEST(HostMethods, SetHostOrgReachesTheLiveDescriptionOnlyWhenSetAndShown) {
    HostMethodsHome h(R"({"sub":"u1","workspace":"ws-a"})");
    MachineState st{.machineId = "m1", .workspace = "ws-a", .ownWorkspace = true};
    st.metadata = J(R"({"hosting":{"enabled":true,"org":null}})");
    MachineCallContext ctx{machine_state_cell(st), nullptr, nullptr};

    // A member is refused by the access check before any host context is built.
    auto denied = hostm_call(ctx, "setHostOrg", J(R"([{"org":"acme"}])"), "u2");
    ASSERT_FALSE(denied);
    EXPECT_FALSE(hosting::load_host_config(h.home.path()).org);

    // A call without a user is the server's own, and acts as the host's owner.
    auto set = hostm_call(ctx, "setHostOrg", J(R"([{"org":"@Acme"}])"), std::nullopt);
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ((*set)["org"], "acme");
    EXPECT_EQ(ctx.state->state.metadata["hosting"]["org"], "acme");
    EXPECT_EQ(ctx.state->state.metadataVersion, 2u);

    // Without a hosting object there is nothing to show it in.
    ctx.state->state.metadata = J(R"({"displayName":"box"})");
    ASSERT_TRUE(hostm_call(ctx, "setHostOrg", J(R"([{"org":"beta"}])"), std::nullopt));
    EXPECT_EQ(ctx.state->state.metadata, J(R"({"displayName":"box"})"));
    EXPECT_EQ(ctx.state->state.metadataVersion, 2u);
}

TEST(HostMethods, ARefusedSetHostOrgLeavesTheDescription) {
    // No `sub` and no sharing owner: nobody administers the host.
    HostMethodsHome h(R"({"workspace":"ws-a"})");
    MachineState st{.machineId = "m1", .workspace = "ws-a", .ownWorkspace = true};
    st.metadata = J(R"({"hosting":{"org":"old"}})");
    MachineCallContext ctx{machine_state_cell(st), nullptr, nullptr};
    auto refused = hostm_call(ctx, "setHostOrg", J(R"([{"org":"acme"}])"), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "only this host's administrator may change who this computer is shared with");
    EXPECT_EQ(ctx.state->state.metadata["hosting"]["org"], "old");
    EXPECT_EQ(ctx.state->state.metadataVersion, 1u);

    // The machine's sharing owner is the host's owner even when the token names nobody.
    ctx.state->state.metadata["sharing"] = J(R"({"enabled":true,"owner":"u7"})");
    auto listed = hostm_call(ctx, "listTenants", Json::array(), std::nullopt);
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(json_compact(*listed), R"({"tenants":[],"admin":true})");
}

}  // namespace
}  // namespace tarn::machine
