// A caller's effective role on a session, as a table of callers against sharing settings, and the
// refusals a shared project's configuration gives before it would read a channel.
#include <gtest/gtest.h>

#include "channel/store.hpp"
#include "foundation/ids/project.hpp"
#include "sandbox/docker_fixture.hpp"
#include "machine/sessions/sharing.hpp"
#include "session/session_fixture.hpp"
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
        {"embed:e1", {"grant:project:p1:view", "channel:c1"}, "host_unavailable", "sharedProjectConfig: the session"},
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

// A per-caller channel in a live session's folder, the share's receiver holding one session of it.
struct ShareFixture {
    test::TempDir folder;
    session::testing::ManagerFixture f;
    MachineCallContext ctx{nullptr, f.m, nullptr};
    std::string project = project_id("m1", folder.path().string());

    ShareFixture() {
        f.live->put(session::SessionRow{"s-owner", folder.path().string(), "daemon", "ws1", Json::object()});
        f.live->put(session::SessionRow{"s-e1", "/elsewhere", "daemon", "ws1",
                                        J(R"({"sharedOrigin":{"embedId":"e1","channelId":"c_door"}})")});
        f.live->put(session::SessionRow{"s-e2", "/elsewhere", "daemon", "ws1",
                                        J(R"({"sharedOrigin":{"embedId":"e2","channelId":"c_door"},"archived":true})")});
    }
    void save(Json r) {
        auto store = channel::chan_store_at(folder.path());
        auto held = channel::chan_lock(store, json_str(r, "id").value());
        ASSERT_TRUE(held);
        ASSERT_TRUE(channel::chan_save(store, r, *held));
    }
    MachineReply call(std::string channel_id = "c_door") {
        mesh::MeshIncomingCall c;
        c.method = "sharedProjectConfig";
        c.user = "embed:e1";
        c.roles = {"grant:project:" + project + ":interact", "channel:" + channel_id};
        return test::run(shared_project_config_method(c, ctx));
    }
};

TEST(SharedProjectConfig, DescribesTheShareFromItsChannel) {
    ShareFixture s;
    test::ScopedEnv image("TARN_SANDBOX_IMAGE", std::nullopt);
    Json r = channel::chan_new_record("door", "a door", "", 1);
    r["id"] = "c_door";
    r["guardian"] = J(R"({"enabled":true,"contract":"\n  \nonly arithmetic\nand nothing else"})");
    r["limits"] = J(R"({"max_sessions":1,"max_sessions_total":0})");
    s.save(r);
    auto got = s.call();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(test::keys_of(*got), (std::vector<std::string>{"label", "description", "editable", "agent", "sandbox",
                                                             "guardian", "workspaceAfter", "limits", "allowance",
                                                             "canCreate", "refusal"}));
    EXPECT_EQ((*got)["guardian"], J(R"({"enabled":true,"contractSummary":"only arithmetic","contractHash":null})"));
    EXPECT_EQ((*got)["limits"], J(R"({"maxSessions":1,"maxSessionsTotal":8,"idleReapMinutes":60})"));
    // The archived session no longer counts.
    EXPECT_EQ((*got)["allowance"], J(R"({"yours":1,"yoursMax":1,"channel":1,"channelMax":8})"));
    EXPECT_EQ((*got)["workspaceAfter"], "deleted");
    EXPECT_EQ((*got)["sandbox"]["state"], "unavailable");
    EXPECT_EQ((*got)["canCreate"], false);
    EXPECT_EQ((*got)["refusal"], "this shared project allows 1 session at a time and you already have 1. Close one of "
                                 "yours and start another — nothing is queued, so nobody is waiting on a slot for you.");

    r["enabled"] = false;
    s.save(r);
    EXPECT_EQ((*s.call())["refusal"], "the owner has turned off `door`, so no session can be started right now. "
                                      "Nothing is queued — it will work again if they turn it back on.");

    auto gone = s.call("c_gone");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "the shared project you are using is no longer configured on the owner's machine "
                                    "(channel c_gone is gone). Ask them for a new link.");
    // A channel id that would climb out of the store finds nothing.
    EXPECT_FALSE(s.call("../../x"));
}

TEST(SharedProjectConfig, RefusalsOfTheShareKindAndLimits) {
    Json r = channel::chan_new_record("door", "", "s1", 1);
    EXPECT_EQ(shared_project_refusal(r), "`door` is a door into one session's context, not a shared project — it does "
                                         "not let its receivers start their own sessions here.");
    r["session"] = "";
    r["scope"] = "singleton";
    EXPECT_EQ(shared_project_refusal(r), "`door` is answered by ONE session shared by everyone who calls it, not a "
                                         "shared project — it does not let its receivers start their own sessions "
                                         "here.");
    r.erase("scope");
    EXPECT_EQ(shared_project_refusal(r), std::nullopt);
    EXPECT_EQ(shared_project_limit_refusal(r, 1, 8).value_or("").substr(0, 60),
              "this shared project is at its limit of 8 running sessions ac");
    EXPECT_EQ(shared_project_limit_refusal(r, 1, 7), std::nullopt);
}

TEST(SharedProjectConfig, SandboxViewOfTheSandboxStep) {
    test::ScopedEnv image("TARN_SANDBOX_IMAGE", "img:default");
    using Step = std::expected<std::optional<Json>, std::string>;
    struct Case {
        const char* name;
        Step step;
        bool required;
        const char* want;
    };
    const Case cases[] = {
        {"nothing stored", Step(std::nullopt), false, R"({"state":"unconfined"})"},
        {"stored false", Step(Json(false)), false, R"({"state":"unconfined"})"},
        {"the default image filled in", Step(Json::object()), true,
         R"({"state":"confined","image":"img:default","egress":"proxy","required":true})"},
        {"a pinned session's own plan", Step(J(R"({"image":"img:2","network":"none"})")), false,
         R"({"state":"confined","image":"img:2","egress":"none","required":false})"},
        {"a refusal", Step(std::unexpected<std::string>("no runtime")), true,
         R"({"state":"unavailable","detail":"no runtime"})"},
        {"a plan that cannot be read", Step(J(R"({"image":"img:2","network":7})")), false, nullptr},
    };
    for (const Case& c : cases) {
        const Json got = shared_project_sandbox_view(c.step, c.required);
        if (c.want) {
            EXPECT_EQ(got, J(c.want)) << c.name;
        } else {
            EXPECT_EQ(got["state"], "unavailable") << c.name;
            EXPECT_TRUE(got.value("detail", "").starts_with("sandbox config: ")) << c.name << ": " << got;
        }
    }
}

TEST(SharedProjectConfig, EmbedAndChannelOfTheCall) {
    EXPECT_EQ(embed_of_caller(std::string("embed: e1 ")), "e1");
    EXPECT_EQ(embed_of_caller(std::string("embed:  ")), std::nullopt);
    EXPECT_EQ(embed_of_caller(std::string("user-1")), std::nullopt);
    EXPECT_EQ(embed_of_caller(std::nullopt), std::nullopt);
    using Roles = std::vector<std::string>;
    EXPECT_EQ(channel_of_grants(Roles{"grant:project:p:interact", "channel: c1 ", "channel:c2"}), "c1");
    // The first channel role decides: a blank one is no channel, whatever follows.
    EXPECT_EQ(channel_of_grants(Roles{"channel: ", "channel:c2"}), std::nullopt);
    EXPECT_EQ(channel_of_grants(Roles{"chan:c1"}), std::nullopt);
}

TEST(SharedProjectConfig, SandboxAsTheRuntimeAnswers) {
    hosting::FakeDocker docker(R"({"containers": [], "images": ["img:1"]})");
    test::ScopedEnv image("TARN_SANDBOX_IMAGE", "img:1");
    ShareFixture s;
    Json r = channel::chan_new_record("door", "", "", 1);
    r["id"] = "c_door";
    r["limits"] = J(R"({"max_sessions":2})");
    s.save(r);
    auto got = s.call();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["sandbox"], J(R"({"state":"confined","image":"img:1","egress":"proxy","required":true})"));
    EXPECT_EQ((*got)["canCreate"], true);

    // Pinned on the channel but absent: never pulled for an outsider, and the share cannot start.
    r["sandbox"] = J(R"({"image":"img:absent"})");
    s.save(r);
    got = s.call();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["sandbox"]["state"], "unavailable");
    const std::string detail = (*got)["sandbox"].value("detail", "");
    EXPECT_NE(detail.find("could not be provided on the owner's machine: sandbox unavailable: image `img:absent` is "
                          "not present"),
              std::string::npos)
        << detail;
    EXPECT_EQ((*got)["refusal"], detail);
    EXPECT_FALSE(docker.journalled("pull"));

    docker.set(R"({"daemon-down": true})");
    got = s.call();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_NE((*got)["refusal"].get<std::string>().find("sandbox unavailable: `docker` is installed but not responding"),
              std::string::npos)
        << (*got)["refusal"];
}

}  // namespace
}  // namespace tarn::machine
