// The session start method: who may start a session (levels, project grants, the no-agents
// connection), the owner written over the caller's options, and the creation it hands on to.
#include <gtest/gtest.h>

#include "foundation/workspacekey.hpp"
#include "machine/spawn.hpp"
#include "session/session_fixture.hpp"

namespace tarn::machine {
namespace {

using session::testing::ManagerFixture;
using test::J;

struct SpawnFixture {
    test::TempDir home;
    test::ScopedEnv tarn_home{"TARN_HOME", home.path().string()};
    test::TempDir work;
    ManagerFixture f;
    MachineStatePtr state = machine_state_cell(
        MachineState{.machineId = "m1", .displayName = "host1", .workspace = "ws1", .agentsHosted = true, .ownWorkspace = true});
    MachineCallContext ctx{state, f.m, nullptr};

    SpawnFixture() { workspace_keys_cache_forget("ws1"); }

    MachineReply call(std::optional<std::string> user, std::optional<std::string> ws, std::vector<std::string> roles,
                      Json args) {
        mesh::MeshIncomingCall c;
        c.cid = "c1";
        c.method = "spawnSession";
        c.args = std::move(args);
        c.user = std::move(user);
        c.ws = std::move(ws);
        c.roles = std::move(roles);
        ::testing::internal::CaptureStderr();
        auto r = test::run(spawn_session_method(c, ctx));
        ::testing::internal::GetCapturedStderr();
        return r;
    }
    Json args_with(Json options) {
        options["directory"] = work.path().string();
        return Json::array({options});
    }
};

TEST(SpawnSession, WhoMayStartASession) {
    SpawnFixture s;
    s.state->state.metadata = J(R"({"sharing":{"enabled":true,"owner":"Owner@X"}})");
    const std::string view_only =
        "Access denied: starting a session requires interact+ machine access (a view-only grant can watch sessions "
        "but not start them)";
    const std::string no_access = "Access denied: starting a session requires machine access";
    const std::string read_only =
        "Access denied: this shared project was shared read-only, so it cannot start sessions (a `view` grant on "
        "project p1 can watch, not run)";
    struct Case {
        const char* name;
        std::optional<std::string> user;
        std::optional<std::string> ws;
        std::vector<std::string> roles;
        std::string want;  // "ok" or the refusal
    };
    const Case cases[] = {
        {"no user", std::nullopt, std::nullopt, {}, "ok"},
        {"same workspace, no role", "u-1", "ws1", {}, "ok"},
        {"member", "u-1", "ws1", {"ws-role:bogus", "ws-role:member"}, "ok"},
        {"viewer", "u-1", "ws1", {"ws-role:viewer"}, view_only},
        {"scoped", "u-1", "ws1", {"ws-role:scoped"}, no_access},
        {"machine grant plays no part", "u-1", "ws1", {"ws-role:viewer", "grant:machine:m1:admin"}, view_only},
        {"another workspace", "u-9", "ws9", {}, no_access},
        {"any workspace", "u-9", "*", {"ws-role:owner"}, no_access},
        {"the sharing owner", " owner@x ", "ws9", {}, "ok"},
        {"view project grant", "u-1", "ws1", {"ws-role:owner", "grant:project:p1:view"}, read_only},
        {"unknown grant level", "u-1", "ws1", {"grant:project:p1:none"}, read_only},
        {"interact project grant", "embed:e1", "ws9", {"grant:project:p1:interact"},
         "shared projects are not available in this build"},
        {"malformed grants are skipped", "u-1", "ws1", {"grant:project::admin", "grant:project:a:b:admin"}, "ok"},
        {"first well-formed grant counts", "u-1", "ws1",
         {"grant:project:p1:view", "grant:project:p2:admin"}, read_only},
    };
    for (const Case& c : cases) {
        auto r = s.call(c.user, c.ws, c.roles, s.args_with(Json::object()));
        if (c.want == "ok") {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            EXPECT_EQ(r->value("type", ""), "success") << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message, c.want) << c.name;
        }
    }
}

TEST(SpawnSession, OwnerOptionsAndTheNoAgentsConnection) {
    SpawnFixture s;
    // The caller's own user is written over the owner it sent; an anonymous caller keeps its own.
    auto owned = s.call("u-1", "ws1", {}, s.args_with(J(R"({"ownerUserId":"someone-else"})")));
    ASSERT_TRUE(owned) << owned.error().message;
    EXPECT_EQ(s.f.live->get((*owned)["sessionId"])->metadata["ownerUserId"], "u-1");
    auto anonymous = s.call("anonymous", "ws1", {}, s.args_with(J(R"({"ownerUserId":"u-7"})")));
    ASSERT_TRUE(anonymous) << anonymous.error().message;
    EXPECT_EQ(s.f.live->get((*anonymous)["sessionId"])->metadata["ownerUserId"], "u-7");

    // No arguments: default options, the session in HOME.
    test::ScopedEnv home{"HOME", s.work.path().string()};
    auto bare = s.call("u-1", "ws1", {}, Json::array());
    ASSERT_TRUE(bare) << bare.error().message;
    EXPECT_EQ(s.f.live->get((*bare)["sessionId"])->directory, s.work.path().string());

    // A creation error is the reply's error.
    auto refused = s.call("u-1", "ws1", {}, J(R"([{"directory":"/nope/nope"}])"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("cannot spawn a session in `/nope/nope`: no such directory on "
                                                    "machine 'm1'."))
        << refused.error().message;

    s.state->state.agentsHosted = false;
    auto off = s.call("u-1", "ws1", {}, s.args_with(Json::object()));
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().message,
              "this machine serves this workspace with --no-agents: it accepts remote commands but does not host "
              "agent sessions here (re-attach it with `tarn attach <workspace>` without --no-agents, or restart the "
              "daemon with `tarn machine start --agents` if this is its default workspace)");
    EXPECT_EQ(s.f.live->ids().size(), 3u);
}

}  // namespace
}  // namespace tarn::machine
