// The session start method: who may start a session (levels, project grants, the no-agents
// connection), the owner written over the caller's options, and the creation it hands on to.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <thread>

#include "channel/store.hpp"
#include "foundation/ids/project.hpp"
#include "foundation/credentials/workspacekey.hpp"
#include "sandbox/docker_fixture.hpp"
#include "machine/sessions/spawn.hpp"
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
         "this share does not say which channel governs it, so the owner's machine cannot tell whether the session "
         "must be sandboxed. Nothing was started — ask the owner for a link minted by a current version of `tarn "
         "channel share`."},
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

// A per-caller share "demo" (channel c1) of a folder with a live session, its guardian armed and
// no sandbox stored; the fake runtime holds the machine's default image.
struct SharedSpawnFixture {
    hosting::FakeDocker docker{R"({"containers": [], "images": ["localhost/tarn-agent:1"]})"};
    test::ScopedEnv image{"TARN_SANDBOX_IMAGE", "localhost/tarn-agent:1"};
    test::TempDir folder;
    test::TempDir elsewhere;
    ManagerFixture f;
    MachineStatePtr state = machine_state_cell(
        MachineState{.machineId = "m1", .displayName = "host1", .workspace = "ws1", .agentsHosted = true, .ownWorkspace = true});
    MachineCallContext ctx{state, f.m, nullptr};
    std::string project = project_id("m1", folder.path().string());
    Json record = channel::chan_new_record("demo", "", "", 1);

    SharedSpawnFixture() {
        workspace_keys_cache_forget("ws1");
        f.live->put(session::SessionRow{"s-owner", folder.path().string(), "daemon", "ws1", Json::object()});
        record["id"] = "c1";
        record["guardian"] = J(R"({"enabled":true,"contract":"answer questions about the code"})");
        save();
    }
    void save() {
        auto store = channel::chan_store_at(folder.path());
        auto held = channel::chan_lock(store, "c1");
        ASSERT_TRUE(held);
        ASSERT_TRUE(channel::chan_save(store, record, *held));
    }
    mesh::MeshIncomingCall shared_call(std::string user = "embed:e1", std::vector<std::string> roles = {},
                                       Json args = Json::array({Json::object()})) {
        mesh::MeshIncomingCall c;
        c.cid = "c1";
        c.method = "spawnSession";
        c.args = std::move(args);
        c.user = std::move(user);
        c.ws = "ws-outside";
        c.roles = roles.empty() ? std::vector<std::string>{"grant:project:" + project + ":interact", "channel:c1"}
                                : std::move(roles);
        return c;
    }
    MachineReply run(const mesh::MeshIncomingCall& c) { return test::run(spawn_session_method(c, ctx)); }
};

TEST(SpawnSharedSession, StartsTheReceiversOwnSessionAlwaysSandboxed) {
    SharedSpawnFixture s;
    // The caller's options are replaced whole: it chooses neither the folder, the agent nor the sandbox.
    auto got = s.run(s.shared_call("embed:e1", {}, J(R"([{"directory":"/tmp","agent":"codex","sandbox":false}])")));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["type"], "success");
    const auto row = s.f.live->get((*got)["sessionId"]);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->directory, s.folder.path().string());
    const Json& md = row->metadata;
    // An armed guardian with nothing stored still gets the default sandbox, never none.
    EXPECT_EQ(md["sandbox"], Json::object());
    EXPECT_EQ(md["ownerUserId"], "embed:e1");
    EXPECT_EQ(md["sharedOrigin"]["embedId"], "e1");
    EXPECT_EQ(md["sharedOrigin"]["channelId"], "c1");
    EXPECT_EQ(md["sharedOrigin"]["projectId"], s.project);
    EXPECT_TRUE(md["sharedOrigin"]["startedAt"].is_number_unsigned());
    EXPECT_FALSE(s.docker.journalled("pull"));
}

TEST(SpawnSharedSession, RefusalsCreateNothing) {
    const std::string prefix = "a session started through this shared project is started by somebody outside this "
                               "workspace, so it must run inside a sandbox — and that sandbox could not be provided on "
                               "the owner's machine: ";
    struct Case {
        const char* name;
        std::function<void(SharedSpawnFixture&)> arrange;
        std::function<mesh::MeshIncomingCall(SharedSpawnFixture&)> call;
        std::string want;  // the start of the error
    };
    auto plain = [](SharedSpawnFixture& s) { return s.shared_call(); };
    auto none = [](SharedSpawnFixture&) {};
    const std::vector<Case> cases = {
        {"no embed", none, [](SharedSpawnFixture& s) { return s.shared_call("user-1"); },
         "a shared project starts sessions for the receiver who asked, and this call carries no embed to start one "
         "for. Nothing was started."},
        {"blank first channel", none,
         [](SharedSpawnFixture& s) {
             return s.shared_call("embed:e1", {"grant:project:" + s.project + ":interact", "channel: ", "channel:c1"});
         },
         "this share does not say which channel governs it"},
        {"project id differing in case", none,
         [](SharedSpawnFixture& s) {
             std::string upper = s.project;
             for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
             Json opts{{"projectId", upper}};
             return s.shared_call("embed:e1", {}, Json::array({opts}));
         },
         "this share is for project "},
        {"a folder without a live session", [](SharedSpawnFixture& s) { s.f.live->remove("s-owner"); }, plain,
         "this shared project does not name a folder on the machine that answered. Nothing was started."},
        {"the record deleted",
         [](SharedSpawnFixture& s) { std::filesystem::remove(s.folder / ".tarnkit/channels/c1.json"); }, plain,
         "the shared project you are using is no longer configured on the owner's machine (channel c1 is gone), so no "
         "session was started. Ask them for a new link."},
        {"turned off",
         [](SharedSpawnFixture& s) {
             s.record["enabled"] = false;
             s.save();
         },
         plain,
         "the owner has turned off `demo`, so no session can be started right now. Nothing is queued — it will work "
         "again if they turn it back on. Nothing was started."},
        {"the image absent",
         [](SharedSpawnFixture& s) {
             s.record["sandbox"] = J(R"({"image":"localhost/absent:1"})");
             s.save();
         },
         plain, prefix + "sandbox unavailable: image `localhost/absent:1` is not present"},
        {"no image anywhere",
         [](SharedSpawnFixture&) { ::unsetenv("TARN_SANDBOX_IMAGE"); }, plain,
         prefix + "this machine has no sandbox image configured (set `TARN_SANDBOX_IMAGE`"},
        {"the runtime down", [](SharedSpawnFixture& s) { s.docker.set(R"({"daemon-down": true})"); }, plain,
         prefix + "sandbox unavailable: `docker` is installed but not responding"},
    };
    for (const Case& c : cases) {
        SharedSpawnFixture s;
        c.arrange(s);
        const size_t before = s.f.live->ids().size();
        auto got = s.run(c.call(s));
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().message.starts_with(c.want)) << c.name << ": " << got.error().message;
        EXPECT_EQ(s.f.live->ids().size(), before) << c.name;
        EXPECT_FALSE(s.docker.journalled("pull")) << c.name;
    }
}

// A receiver's allowance spans the shares: parallel starts through two channels of one folder
// still leave them with no more sessions than one share allows.
TEST(SpawnSharedSession, ParallelStartsThroughTwoChannelsStayWithinTheReceiversLimit) {
    SharedSpawnFixture s;
    s.record["limits"] = J(R"({"max_sessions":2})");
    s.save();
    Json second = s.record;
    second["id"] = "c2";
    second["label"] = "demo2";
    {
        auto store = channel::chan_store_at(s.folder.path());
        auto held = channel::chan_lock(store, "c2");
        ASSERT_TRUE(held);
        ASSERT_TRUE(channel::chan_save(store, second, *held));
    }
    std::vector<MachineReply> replies(6);
    ::testing::internal::CaptureStderr();
    {
        std::vector<std::thread> starts;
        for (size_t i = 0; i < replies.size(); ++i)
            starts.emplace_back([&s, &replies, i] {
                const std::string channel = i % 2 ? "c2" : "c1";
                replies[i] = s.run(s.shared_call("embed:e1", {"grant:project:" + s.project + ":interact",
                                                              "channel:" + channel}));
            });
        for (auto& t : starts) t.join();
    }
    (void)::testing::internal::GetCapturedStderr();
    size_t started = 0;
    for (const auto& r : replies) started += r ? 1 : 0;
    EXPECT_EQ(started, 2u);
}

TEST(SpawnSharedSession, ParallelStartsStayWithinTheLimit) {
    SharedSpawnFixture s;
    s.record["limits"] = J(R"({"max_sessions":2})");
    s.save();
    std::vector<MachineReply> replies(5);
    ::testing::internal::CaptureStderr();
    {
        std::vector<std::thread> starts;
        for (auto& reply : replies) starts.emplace_back([&s, &reply] { reply = s.run(s.shared_call()); });
        for (auto& t : starts) t.join();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> started;
    int refused = 0;
    for (const auto& r : replies) {
        if (r) {
            started.push_back((*r)["sessionId"]);
            continue;
        }
        ++refused;
        EXPECT_TRUE(r.error().message.starts_with(
            "this shared project allows 2 sessions at a time and you already have 2. Close one of yours"))
            << r.error().message;
    }
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(refused, 3);
    EXPECT_NE(err.find("[tarnkit:chanspawn] refused a session for embed e1 on channel c1 (2 held by that receiver, 2 "
                       "across the channel): this shared project allows 2 sessions"),
              std::string::npos)
        << err;

    // An archived session no longer holds a slot.
    auto row = *s.f.live->get(started[0]);
    row.metadata["archived"] = true;
    s.f.live->put(row);
    auto next = s.run(s.shared_call());
    EXPECT_TRUE(next) << next.error().message;
}

}  // namespace
}  // namespace tarn::machine
