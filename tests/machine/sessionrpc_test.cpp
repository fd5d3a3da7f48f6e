// The session call method: its argument checks, the workspace boundary between the connections
// that share the live table, the names it answers itself, and the params it hands on to the send
// path (an empty object when the caller gave none).
#include <gtest/gtest.h>

#include "machine/sessions/rpc.hpp"
#include "sessionrpc/dispatch.hpp"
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

TEST(SessionRpc, ChecksItsArgumentsAndRoutesItsOwnNames) {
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

// Every served workspace shares the live table; a connection reaches only its own sessions, and
// one of another workspace answers as an unknown id does, before any method is chosen.
TEST(SessionRpc, ASessionAnswersOnlyOnItsOwnWorkspacesConnection) {
    SessionRpcFixture s;
    s.f.live->put(session::SessionRow{"on1", s.home.path().string(), "daemon", "ws1", Json::object()});
    s.f.live->put(session::SessionRow{"on2", s.home.path().string(), "daemon", "ws2", Json::object()});
    s.f.live->put(session::SessionRow{"bare", s.home.path().string(), "daemon", std::nullopt, Json::object()});
    struct Case {
        const char* connection;
        bool home;
        const char* session;
        bool reachable;
    } cases[] = {
        {"ws1", true, "on1", true},   {"ws1", true, "on2", false},  {"ws1", true, "bare", true},
        {"ws2", false, "on2", true},  {"ws2", false, "on1", false}, {"ws2", false, "bare", false},
        {"ws1", false, "bare", false},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(s.state->mu);
            s.state->state.workspace = c.connection;
            s.state->state.ownWorkspace = c.home;
        }
        // A name no row has: reached, the session's dispatcher answers it; unreached, nothing is chosen.
        auto r = s.call(Json::array({c.session, "frob", Json::object()}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.reachable ? sessionrpc::unknown_method_text("frob")
                                                 : fmt::format("no such session '{}'", c.session))
            << c.connection << " " << c.session;
    }

    // A send from another workspace's connection stores nothing and feeds nothing.
    {
        std::lock_guard lock(s.state->mu);
        s.state->state.workspace = "ws2";
        s.state->state.ownWorkspace = false;
    }
    auto r = s.call(J(R"(["on1", "sendMessage", {"content":"X","localId":"L1"}])"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no such session 'on1'");
    EXPECT_EQ(r.error().data, Json::object());
    for (const Json& e : s.f.s.journal())
        EXPECT_EQ(e.value("path", "").find("chat-on1"), std::string::npos) << e.dump();
}

// An id no session holds reaches the mailbox methods, which work on the folder named after it (a
// letter to a session not restored yet is queued); every other method refuses it. The boundary
// between workspaces holds for folders too: an id whose folder is a session of another workspace
// is unknown here.
TEST(SessionRpc, AnIdNoSessionHoldsReachesOnlyTheMailbox) {
    SessionRpcFixture s;
    s.f.live->put(session::SessionRow{"theirs", s.home.path().string(), "daemon", "ws2", Json::object()});
    auto sent = s.call(J(R"(["later", "sendInboxMessage", {"message": {"messageId": "m1", "body": "b",
        "subject": "s", "urgency": "urgent"}}])"));
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ((*sent)["delivery"], "queued");
    EXPECT_EQ((*sent)["queued"], 1);
    auto listed = s.call(J(R"(["later", "getInbox", {}])"));
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ((*listed)["total"], 1);
    EXPECT_TRUE(s.call(J(R"(["later", "clearInbox", {"all": true}])")));

    struct Case {
        const char* args;
        const char* error;
    } cases[] = {
        {R"(["later", "workflow", {}])", "no such session 'later'"},
        {R"(["later", "hibernate", {}])", "no such session 'later'"},
        {R"(["theirs.", "getInbox", {}])", "no such session 'theirs.'"},
        {R"(["theirs.", "sendInboxMessage", {"message": {"messageId": "m2", "body": "b", "subject": "s"}}])",
         "no such session 'theirs.'"},
    };
    for (const auto& c : cases) {
        auto r = s.call(J(c.args));
        ASSERT_FALSE(r) << c.args;
        EXPECT_EQ(r.error().message, c.error) << c.args;
    }
    EXPECT_FALSE(std::filesystem::exists(s.f.m->state_dir / "sessions" / "theirs"));
}

}  // namespace
}  // namespace tarn::machine
