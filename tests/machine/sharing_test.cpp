// A caller's effective role on a session, as a table of callers against sharing settings, and the
// refusals a shared project's configuration gives before it would read a channel.
#include <gtest/gtest.h>

#include "machine/sharing.hpp"
#include "support/testing.hpp"

namespace tarn::machine {
namespace {

using test::J;

TEST(SessionRole, CallersAgainstSharingSettings) {
    struct Case {
        const char* sharing;
        const char* user;
        const char* ws;
        std::vector<std::string> roles;
        std::optional<std::string> machine_level;
        std::optional<std::string> want;
    } cases[] = {
        // Outside the workspace: grants do not count, public access stops at interact.
        {R"({"enabled":true,"publicAccess":"admin"})", "user-9", "ws-2", {"grant:session:s1:admin"}, {}, "interact"},
        {R"({"enabled":true,"publicAccess":"view"})", "user-9", "ws-2", {}, {}, "view"},
        {R"({"enabled":false,"publicAccess":"interact"})", "user-9", "ws-2", {}, {}, std::nullopt},
        {R"({"enabled":true,"publicAccess":"none"})", "user-9", "ws-2", {}, {}, std::nullopt},
        {R"({"enabled":true})", "user-9", "ws-2", {}, "view", "view"},
        {R"({"enabled":true,"publicAccess":"view"})", "user-9", "ws-2", {}, "admin", "admin"},
        {R"({"owner":" User-2 "})", "user-2", "ws-2", {}, {}, "admin"},
        {"null", "user-9", "ws-2", {"grant:session:s1:interact"}, {}, std::nullopt},
        {"null", "user-9", "ws-2", {}, "view", "view"},
        // Inside it: the workspace role, raised by a grant on this session only.
        {"null", "user-3", "ws-1", {"ws-role:viewer", "grant:session:s1:interact"}, "view", "interact"},
        {"null", "user-3", "ws-1", {"ws-role:viewer", "grant:session:s2:admin"}, "view", "view"},
        {"null", "user-3", "ws-1", {"ws-role:member", "grant:session:s1:view"}, {}, "interact"},
        {"null", "user-3", "ws-1", {"ws-role:scoped"}, {}, "none"},
        {R"({"enabled":true,"publicAccess":"interact"})", "user-3", "ws-1", {"ws-role:viewer"}, {}, "view"},
        // The server's own calls carry no user.
        {"null", "  ", "ws-2", {}, {}, "admin"},
    };
    for (const auto& c : cases) {
        RoleInputs in;
        in.user = c.user;
        in.ws = c.ws;
        in.machine_workspace = "ws-1";
        in.roles = c.roles;
        in.machine_level = c.machine_level;
        EXPECT_EQ(session_effective_role(J(c.sharing), in, "s1"), c.want) << c.sharing << " " << c.user << " " << c.ws;
    }
}

TEST(SharedProjectConfig, RefusesWithoutGrantEmbedOrChannel) {
    struct Case {
        const char* user;
        std::vector<std::string> roles;
        const char* code;
        const char* starts;
    } cases[] = {
        {"embed:e1", {}, "access_denied", "this call carries no shared-project grant"},
        {"user-1", {"grant:project:p1:interact"}, "access_denied", "a shared project's configuration is answered"},
        {"embed:", {"grant:project:p1:interact"}, "access_denied", "a shared project's configuration is answered"},
        {"embed:e1", {"grant:project:p1:interact"}, "access_denied", "this share does not say which channel governs it"},
        {"embed:e1", {"grant:project:p1:view", "channel:c1"}, nullptr, "shared projects are not available in this build"},
    };
    for (const auto& c : cases) {
        mesh::MeshIncomingCall call;
        call.method = "sharedProjectConfig";
        call.user = c.user;
        call.roles = c.roles;
        auto r = test::run(shared_project_config_method(call, MachineCallContext{}));
        ASSERT_FALSE(r) << c.user;
        EXPECT_TRUE(r.error().message.starts_with(c.starts)) << r.error().message;
        EXPECT_EQ(json_str(r.error().data, "code"), c.code ? std::optional<std::string>(c.code) : std::nullopt);
    }
}

}  // namespace
}  // namespace tarn::machine
