// The session call method: its argument checks, the methods this build does not carry, and the
// params it hands on to the send path (an empty object when the caller gave none).
#include <gtest/gtest.h>

#include "machine/sessionrpc.hpp"
#include "session/session_fixture.hpp"

namespace tarn::machine {
namespace {

using session::testing::ManagerFixture;
using test::J;

struct SessionRpcFixture {
    test::TempDir home;
    test::ScopedEnv tarn_home{"TARN_HOME", home.path().string()};
    ManagerFixture f;
    MachineStatePtr state = machine_state_cell(
        MachineState{.machineId = "m1", .displayName = "host1", .workspace = "ws1", .agentsHosted = true, .ownWorkspace = true});
    MachineCallContext ctx{state, f.m, nullptr};

    MachineReply call(Json args) {
        mesh::MeshIncomingCall c;
        c.cid = "c1";
        c.method = "sessionRPC";
        c.args = std::move(args);
        c.user = "user-1";
        c.ws = "ws1";
        return test::run(session_rpc_method(c, ctx));
    }
};

TEST(SessionRpc, ChecksItsArgumentsAndForwardsOnlySendMessage) {
    SessionRpcFixture s;
    s.f.live->put(session::SessionRow{"s1", s.home.path().string(), "daemon", "ws1", Json::object()});
    for (const char* args : {R"([])", R"(["s1"])", R"(["", "sendMessage"])", R"(["s1", ""])", R"([5, "sendMessage"])",
                             R"(["s1", 7, {}])", R"({"sessionId":"s1"})"}) {
        auto r = s.call(J(args));
        ASSERT_FALSE(r) << args;
        EXPECT_EQ(r.error().message, "sessionRPC requires [sessionId, method, params]") << args;
        EXPECT_EQ(json_compact(r.error().data), R"({"code":"invalid_args"})") << args;
    }

    struct Case {
        const char* args;
        const char* error;
    } cases[] = {
        {R"(["s1", "getInbox", {}])", "sessionRPC 'getInbox' is not available in this build"},
        {R"(["nope", "sendMessage", {"content":"hi"}])", "no such session 'nope'"},
        // Without params the send path gets {} and asks for content; a string is handed on as it is.
        {R"(["s1", "sendMessage"])", "sendMessage requires 'content' (RawRecord or string)"},
        {R"(["s1", "sendMessage", "hello"])", "sendMessage requires 'content' (RawRecord or string)"},
    };
    for (const auto& c : cases) {
        auto r = s.call(J(c.args));
        ASSERT_FALSE(r) << c.args;
        EXPECT_EQ(r.error().message, c.error) << c.args;
        EXPECT_EQ(r.error().data, Json::object()) << c.args;
    }
}

}  // namespace
}  // namespace tarn::machine
