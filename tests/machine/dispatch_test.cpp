// The machine call's fixed order of checks: every kind of caller against a method of each level,
// the proxy gate, the project shortcut, grants, unknown names and the two connection gates; and
// the method table's names per level.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "machine/dispatch.hpp"
#include "session/manager.hpp"
#include "support/testing.hpp"

namespace tarn::machine {
namespace {

using test::J;

// What the handler would see: the table with every handler replaced by one that says it ran.
const MachineMethodTable& ran_table() {
    static const MachineMethodTable table = [] {
        MachineMethodTable t = machine_method_table();
        for (MachineMethod& m : t)
            m.handler = [](const mesh::MeshIncomingCall&, const MachineCallContext&) -> asio::awaitable<MachineReply> {
                co_return Json("ran");
            };
        return t;
    }();
    return table;
}

struct Conn {
    const char* sharing = nullptr;  // metadata.sharing as JSON text; none when null
    bool agents = true;
    bool own = true;
};

struct Caller {
    std::optional<std::string> user;
    std::optional<std::string> ws;
    std::vector<std::string> roles;
};

// "ran" when the handler ran, else the failure's message (with " [code]" when it has one).
std::string outcome(const Conn& conn, const Caller& caller, std::optional<std::string> method,
                    Json args = Json::array()) {
    MachineState st;
    st.machineId = "m1";
    st.workspace = "ws-1";
    if (conn.sharing) st.metadata["sharing"] = J(conn.sharing);
    st.agentsHosted = conn.agents;
    st.ownWorkspace = conn.own;
    MachineCallContext ctx{machine_state_cell(st), nullptr, nullptr};
    mesh::MeshIncomingCall call;
    call.cid = "c1";
    call.method = std::move(method);
    call.args = std::move(args);
    call.user = caller.user;
    call.ws = caller.ws;
    call.roles = caller.roles;
    MachineReply r = test::run(machine_rpc_request(call, ctx, ran_table()));
    if (r) return r->dump() == "\"ran\"" ? "ran" : r->dump();
    std::string code = json_str(r.error().data, "code").value_or("");
    return code.empty() ? r.error().message : r.error().message + " [" + code + "]";
}

Caller in_ws(const char* role) {
    Caller c{"u1", "ws-1", {}};
    if (role) c.roles.push_back(std::string("ws-role:") + role);
    return c;
}

std::string role_denied(const char* granted, const char* method, const char* needed) {
    return fmt::format("Access denied: your workspace role grants '{}' on this machine, which requires '{}' — '{}' "
                       "requires '{}' machine access",
                       granted, needed, method, needed);
}
std::string unshared(const char* method, const char* needed) {
    return fmt::format("Access denied: this machine has not been shared — '{}' requires '{}' machine access", method,
                       needed);
}
std::string no_access(const char* user, const char* method, const char* needed) {
    return fmt::format("Access denied: {} has no access to this machine — user-to-user machine sharing was removed "
                       "(#0216); ask for a workspace invite, or for a machine of your own on this host — '{}' requires "
                       "'{}' machine access",
                       user, method, needed);
}

constexpr const char* kShared = R"({"enabled": true, "owner": "alice@x.io"})";
constexpr const char* kSharedOff = R"({"enabled": false, "owner": "alice@x.io"})";

TEST(MachineDispatch, CallersAgainstEachLevel) {
    struct Row {
        const char* label;
        Conn conn;
        Caller caller;
        const char* method;
        std::string want;
    };
    const Conn plain{};
    const Conn shared{kShared};
    const Conn shared_off{kSharedOff};
    const Caller other{"bob@y.io", "ws-2", {"ws-role:owner"}};
    const Caller star{"u1", "*", {"ws-role:owner"}};
    const Caller scoped = in_ws("scoped");
    const Caller scoped_owner{"alice@x.io", "ws-1", {"ws-role:scoped"}};
    const Caller owner_blanks{"  Alice@X.IO ", "ws-9", {}};
    const Caller anonymous{std::nullopt, "ws-2", {"ws-role:viewer"}};
    const Caller blank_user{"   ", std::nullopt, {"ws-role:scoped"}};
    Row rows[] = {
        // Without a user every check passes, whatever the roles.
        {"no user view", plain, anonymous, "getMachineInfo", "ran"},
        {"no user admin", plain, anonymous, "serviceDelete", "ran"},
        {"blank user admin", plain, blank_user, "serviceDelete", "ran"},
        // The served workspace's own callers by their role.
        {"owner admin", plain, in_ws("owner"), "serviceDelete", "ran"},
        {"admin admin", plain, in_ws("admin"), "serviceDelete", "ran"},
        {"member interact", plain, in_ws("member"), "bash", "ran"},
        {"member admin", plain, in_ws("member"), "serviceDelete", role_denied("interact", "serviceDelete", "admin")},
        {"guest interact", plain, in_ws("guest"), "bash", "ran"},
        {"guest admin", plain, in_ws("guest"), "listAttachments", role_denied("interact", "listAttachments", "admin")},
        {"viewer view", plain, in_ws("viewer"), "getMachineInfo", "ran"},
        {"viewer interact", plain, in_ws("viewer"), "bash",
         "Access denied: your workspace role grants 'view' on this machine, which requires 'interact' — 'bash' "
         "requires 'interact' machine access"},
        {"viewer admin", plain, in_ws("viewer"), "serviceDelete", role_denied("view", "serviceDelete", "admin")},
        {"no ws-role admin", plain, in_ws(nullptr), "serviceDelete", "ran"},
        {"unknown role word skipped", plain, Caller{"u1", "ws-1", {"ws-role:boss", "ws-role:viewer"}}, "bash",
         role_denied("view", "bash", "interact")},
        {"scoped unshared", plain, scoped, "getMachineInfo",
         "Access denied: this machine has not been shared — 'getMachineInfo' requires 'view' machine access"},
        {"scoped, shared to another", shared, scoped, "getMachineInfo", no_access("u1", "getMachineInfo", "view")},
        {"scoped sharing owner", shared, scoped_owner, "serviceDelete", "ran"},
        // Another workspace, and "*", only through sharing.
        {"other unshared", plain, other, "getMachineInfo", unshared("getMachineInfo", "view")},
        {"other shared", shared, other, "getMachineInfo", no_access("bob@y.io", "getMachineInfo", "view")},
        {"star unshared", plain, star, "bash", unshared("bash", "interact")},
        {"star shared", shared, star, "bash", no_access("u1", "bash", "interact")},
        {"star without a role", plain, Caller{"u1", "*", {}}, "getMachineInfo", unshared("getMachineInfo", "view")},
        {"owner, case and blanks", shared, owner_blanks, "serviceDelete", "ran"},
        {"owner of disabled sharing", shared_off, owner_blanks, "serviceDelete", "ran"},
        // Grants.
        {"machine grant, sharing on", shared, Caller{"bob@y.io", "ws-2", {"grant:machine:m1:admin"}},
         "serviceDelete", "ran"},
        {"machine grant, sharing off", shared_off, Caller{"bob@y.io", "ws-2", {"grant:machine:m1:admin"}},
         "serviceDelete", no_access("bob@y.io", "serviceDelete", "admin")},
        {"machine grant, no sharing", plain, Caller{"bob@y.io", "ws-2", {"grant:machine:m1:admin"}}, "serviceDelete",
         unshared("serviceDelete", "admin")},
        {"machine grant too low", shared, Caller{"bob@y.io", "ws-2", {"grant:machine:m1:view"}}, "bash",
         no_access("bob@y.io", "bash", "interact")},
        {"machine grant of another machine", shared, Caller{"bob@y.io", "ws-2", {"grant:machine:m2:admin"}},
         "getMachineInfo", no_access("bob@y.io", "getMachineInfo", "view")},
        {"superuser grants nothing", shared, Caller{"bob@y.io", "ws-2", {"grant:machine:m1:superuser"}},
         "getMachineInfo", no_access("bob@y.io", "getMachineInfo", "view")},
        {"machine grant lifts a viewer", shared, Caller{"u1", "ws-1", {"ws-role:viewer", "grant:machine:m1:interact"}},
         "bash", "ran"},
        // Proxy methods: the effective level, no grants.
        {"proxy no user", plain, anonymous, "proxyOpen", "ran"},
        {"proxy member", plain, in_ws("member"), "proxyRead", "ran"},
        {"proxy viewer", plain, in_ws("viewer"), "proxyWrite",
         "Access denied: remote exec requires interact+ machine access"},
        {"proxy other workspace", plain, other, "proxyClose", "Access denied: remote exec requires machine access"},
        {"proxy scoped sharing owner", shared, scoped_owner, "proxyOpen",
         "Access denied: remote exec requires interact+ machine access"},
        {"proxy sharing owner elsewhere", shared, owner_blanks, "proxyOpen", "ran"},
        {"proxy machine grant", shared, Caller{"bob@y.io", "ws-2", {"grant:machine:m1:admin"}}, "proxyOpen",
         "Access denied: remote exec requires machine access"},
        // The project shortcut.
        {"spawn with project grant", plain, Caller{"bob@y.io", "ws-2", {"grant:project:p1:view"}}, "spawnSession",
         "ran"},
        {"shared config with project grant", plain, Caller{"bob@y.io", "ws-2", {"grant:project:p1:interact"}},
         "sharedProjectConfig", "ran"},
        {"spawn without grant", plain, Caller{"bob@y.io", "ws-2", {}}, "spawnSession",
         unshared("spawnSession", "interact")},
        {"spawn, malformed project grant", plain, Caller{"bob@y.io", "ws-2", {"grant:project::view"}},
         "spawnSession", unshared("spawnSession", "interact")},
        {"spawn viewer", plain, in_ws("viewer"), "spawnSession", role_denied("view", "spawnSession", "interact")},
        {"spawn member", plain, in_ws("member"), "spawnSession", "ran"},
        {"project grant is no shortcut elsewhere", plain, Caller{"bob@y.io", "ws-2", {"grant:project:p1:admin"}},
         "bash", unshared("bash", "interact")},
        // Names outside the table, before any check or gate.
        {"unknown", plain, anonymous, "frob", "Access denied: 'frob' is not an authorized machine method"},
        {"wrong case", plain, in_ws("owner"), "listsessions",
         "Access denied: 'listsessions' is not an authorized machine method"},
        {"empty name", plain, anonymous, "", "Access denied: '' is not an authorized machine method"},
    };
    for (const Row& r : rows) EXPECT_EQ(outcome(r.conn, r.caller, std::string(r.method)), r.want) << r.label;
    EXPECT_EQ(outcome(plain, anonymous, std::nullopt), "Access denied: '' is not an authorized machine method");
}

TEST(MachineDispatch, SessionGrantsFollowTheNamedSession) {
    const Caller grantee{"bob@y.io", "ws-2", {"grant:session:s1:interact"}};
    struct Row {
        const char* method;
        Json args;
        std::string want;
    } rows[] = {
        {"sessionRPC", J(R"(["s1", "ping"])"), "ran"},
        {"sessionRPC", J(R"([{"sessionId": "s1"}])"), "ran"},
        {"sessionRPC", J(R"([{"sessionId": 7, "sid": "s1"}])"), "ran"},
        {"sessionProcessLogs", J(R"([{"session": "s1"}])"), "ran"},
        {"sessionRPC", J(R"(["s2"])"), unshared("sessionRPC", "interact")},
        {"sessionRPC", J(R"([""])"), unshared("sessionRPC", "interact")},
        {"sessionRPC", J(R"({"sessionId": "s1"})"), unshared("sessionRPC", "interact")},
        // Only the four session methods name a session.
        {"bash", J(R"([{"sessionId": "s1"}])"), unshared("bash", "interact")},
    };
    for (const Row& r : rows) EXPECT_EQ(outcome(Conn{}, grantee, r.method, r.args), r.want) << r.args.dump();
    const Caller viewer_grant{"bob@y.io", "ws-2", {"grant:session:s1:view"}};
    EXPECT_EQ(outcome(Conn{}, viewer_grant, "sessionRPC", J(R"(["s1"])")), unshared("sessionRPC", "interact"));
}

TEST(MachineDispatch, ConnectionGates) {
    const std::string no_agents =
        "this machine serves this workspace with --no-agents: it accepts remote commands but hosts no agent sessions "
        "here, so 'listBackendAccounts' configures nothing reachable from this workspace (the model credentials and "
        "environment it names belong to the computer and are used by the workspaces that DO run sessions on it)";
    auto attached = [](const char* m) {
        return fmt::format(
            "'{}' configures the COMPUTER, not this workspace. This computer is attached to this workspace, which "
            "lets you use it — it is not this computer's own workspace, so it cannot change the machine's model "
            "credentials, environment, secrets, installed runtimes, name or update policy. Those belong to whoever "
            "owns the computer, on the workspace `tarn login` put it in.",
            m);
    };
    struct Row {
        bool own;
        bool agents;
        std::string list_accounts;  // listBackendAccounts from the workspace's owner
        std::string put_secret;     // putSecret from the workspace's owner
    } rows[] = {
        {true, true, "ran", "ran"},
        {true, false, no_agents, "ran"},
        {false, true, attached("listBackendAccounts"), attached("putSecret")},
        {false, false, no_agents, attached("putSecret")},
    };
    for (const Row& r : rows) {
        const Conn conn{nullptr, r.agents, r.own};
        EXPECT_EQ(outcome(conn, in_ws("owner"), "listBackendAccounts"), r.list_accounts) << r.own << r.agents;
        EXPECT_EQ(outcome(conn, in_ws("owner"), "putSecret"), r.put_secret) << r.own << r.agents;
        // A refused caller hears the access check, never a gate.
        EXPECT_EQ(outcome(conn, in_ws("member"), "listBackendAccounts"),
                  role_denied("interact", "listBackendAccounts", "admin"));
        EXPECT_EQ(outcome(conn, in_ws("viewer"), "putSecret"), role_denied("view", "putSecret", "admin"));
    }
    // The gates name no other methods.
    EXPECT_EQ(outcome(Conn{nullptr, false, false}, in_ws("owner"), "serviceDelete"), "ran");
}

TEST(MachineDispatch, HandlersOfThisBuild) {
    // The real table: a host method on a computer that offers no hosting says how to turn it on.
    MachineCallContext ctx{machine_state_cell(MachineState{}), nullptr, nullptr};
    mesh::MeshIncomingCall call;
    call.method = "listTenants";
    MachineReply r = test::run(machine_rpc_request(call, ctx));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "this computer is not offering hosting (`tarn provider enable` to turn it on)");
    EXPECT_FALSE(r.error().data.contains("code"));
}

TEST(MachineDispatch, TableNamesPerLevelAndTheAdvertisedSchema) {
    const std::set<std::string> view = {"serviceList", "serviceGet", "serveTunnelHealth", "heartbeat", "wakeTunnel",
                                        "listSessions", "getMachineInfo", "skillsInstalled", "harnessStatus",
                                        "sessionProcessList", "sharedProjectConfig", "sessionsActivity",
                                        "connectorStatus", "getUpdateState"};
    const std::set<std::string> interact = {
        "feedPublish", "fileServiceEndpoint", "chatEndpoint", "execEndpoint", "run", "execTail", "execPing",
        "execStatus", "execList", "execStop", "sessionProcessLogs", "sessionProcessAction", "spawnSession",
        "sessionRecoveredHistory", "sessionRPC", "bash", "terminalStart", "terminalWrite", "terminalResize",
        "terminalStop", "terminalReattach"};
    const std::set<std::string> admin = {
        "serviceDelete", "stop-daemon", "serveRestartTunnel", "skillsInstall", "harnessInstall", "listAttachments",
        "detachWorkspace", "legacyScan", "legacyMigrateCancel", "legacyMigrateStart", "legacyPurgePlan",
        "legacyPurgeApply", "listTenants", "tenantStatus", "suspendTenant", "resumeTenant", "removeTenant",
        "setHostOrg", "listHostAccounts", "destroyHostAccount", "upgradeConnector", "updateMachineMetadata",
        "setUpdatePolicy", "approveUpdate", "skipUpdate", "listBackendAccounts", "setBackendAccount",
        "deleteBackendAccount", "setDefaultBackendAccount", "testBackendAccount", "startBackendOAuth",
        "completeBackendOAuth", "cancelBackendOAuth", "listEnvVars", "setEnvVar", "deleteEnvVar", "restoreEnvVar",
        "putSecret", "deleteSecret", "applyEnvToSessions"};
    const std::set<std::string> proxy = {"proxyOpen", "proxyRead", "proxyWrite", "proxyClose"};
    ASSERT_EQ(view.size(), 14u);
    ASSERT_EQ(interact.size(), 21u);
    ASSERT_EQ(admin.size(), 40u);

    std::set<std::string> got_view, got_interact, got_admin, got_proxy, all;
    size_t rows = 0;
    for (const MachineMethod& m : machine_method_table()) {
        ++rows;
        all.emplace(m.name);
        if (m.proxy) got_proxy.emplace(m.name);
        else if (m.level == AccessLevel::view) got_view.emplace(m.name);
        else if (m.level == AccessLevel::interact) got_interact.emplace(m.name);
        else got_admin.emplace(m.name);
    }
    EXPECT_EQ(rows, all.size()) << "a name appears twice";
    EXPECT_EQ(got_view, view);
    EXPECT_EQ(got_interact, interact);
    EXPECT_EQ(got_admin, admin);
    EXPECT_EQ(got_proxy, proxy);

    std::set<std::string> schema;
    for (auto n : machine_method_names()) schema.emplace(n);
    std::set<std::string> answered_less = all;
    answered_less.erase("spawnSession");
    answered_less.erase("sharedProjectConfig");
    EXPECT_EQ(schema, answered_less);
    EXPECT_EQ(machine_method_names().size(), 77u);

    // The gate lists: the computer list is the agent list and seven more, all in the table.
    auto agents = agent_configuration_methods();
    auto computer = computer_configuration_methods();
    ASSERT_EQ(agents.size(), 13u);
    ASSERT_EQ(computer.size(), 20u);
    EXPECT_TRUE(std::equal(agents.begin(), agents.end(), computer.begin()));
    for (auto n : computer) EXPECT_EQ(required_machine_level(n), AccessLevel::admin) << n;
    EXPECT_EQ(required_machine_level("listsessions"), std::nullopt);
}

TEST(MachineDispatch, RoleAndGrantParsers) {
    using Roles = std::vector<std::string>;
    struct Row {
        Roles roles;
        std::optional<std::pair<std::string, std::string>> want;
    } grants[] = {
        {{"grant:project:p1:view"}, std::pair{std::string("p1"), std::string("view")}},
        {{"grant:project:p:x:view", "grant:project:p2:admin"}, std::pair{std::string("p2"), std::string("admin")}},
        {{"grant:project::view", "grant:project:p3:"}, std::nullopt},
        {{"grant:project:p4"}, std::nullopt},
        {{"grant:machine:p1:view"}, std::nullopt},
    };
    for (const Row& r : grants) EXPECT_EQ(project_grant(r.roles), r.want) << r.roles[0];

    // The caller's effective level, without grants.
    struct LevelRow {
        const char* sharing;
        Caller caller;
        std::optional<std::string> want;
    } levels[] = {
        {nullptr, Caller{std::nullopt, "ws-2", {"ws-role:viewer"}}, "admin"},
        {nullptr, in_ws("viewer"), "view"},
        {nullptr, in_ws("guest"), "interact"},
        {nullptr, in_ws(nullptr), "admin"},
        {kShared, Caller{"alice@x.io", "ws-1", {"ws-role:scoped"}}, "none"},
        {kShared, Caller{" ALICE@x.io", "ws-2", {}}, "admin"},
        {kShared, Caller{"bob@y.io", "ws-2", {"grant:machine:m1:admin"}}, std::nullopt},
        {nullptr, Caller{"bob@y.io", "ws-2", {}}, std::nullopt},
    };
    for (const LevelRow& r : levels) {
        MachineState st;
        st.machineId = "m1";
        st.workspace = "ws-1";
        if (r.sharing) st.metadata["sharing"] = J(r.sharing);
        auto cell = machine_state_cell(st);
        mesh::MeshIncomingCall call;
        call.user = r.caller.user;
        call.ws = r.caller.ws;
        call.roles = r.caller.roles;
        EXPECT_EQ(caller_machine_level(call, *cell), r.want) << r.caller.user.value_or("-");
    }

    const Json sharing = J(kShared);
    auto owner = [&](std::optional<std::string> user, std::optional<std::string> ws) {
        mesh::MeshIncomingCall call;
        call.user = std::move(user);
        call.ws = std::move(ws);
        return caller_is_machine_owner(call, &sharing, std::string("ws-1"));
    };
    EXPECT_TRUE(owner(std::nullopt, "ws-2"));
    EXPECT_TRUE(owner("", "ws-2"));
    EXPECT_TRUE(owner("bob@y.io", "ws-1"));
    EXPECT_TRUE(owner(" Alice@X.io ", "ws-2"));
    EXPECT_FALSE(owner("bob@y.io", "ws-2"));
    EXPECT_FALSE(owner("bob@y.io", ""));
}

// Whenever the connection has a machine state, that state names the workspace it serves, even while
// it names none; the session manager's workspace serves only a connection without one. The workspace
// boundary reads the same view: a view that let the manager win would show this connection the
// sessions of a workspace its access checks do not serve.
TEST(ConnectionView, TheMachineStateDecidesOverTheSessionManager) {
    test::TempDir home;
    test::ScopedEnv tarn_home{"TARN_HOME", home.path().string()};
    auto live = std::make_shared<session::LiveSessions>();
    auto manager = session::session_manager_new("http://127.0.0.1:9/", "ws-b", Credentials{}, live, "m1", "host1");
    live->put(session::SessionRow{"s-b", "", "daemon", "ws-b", Json::object()});
    MachineState served{.machineId = "m1", .workspace = "ws-a", .ownWorkspace = true};
    served.metadata = J(R"({"sharing": {"owner": "u-1"}})");
    struct Case {
        const char* name;
        MachineStatePtr state;
        std::optional<std::string> workspace;
        bool own;
        bool sharing;
    };
    const Case cases[] = {
        {"state and manager", machine_state_cell(served), "ws-a", true, true},
        {"state naming no workspace", machine_state_cell(MachineState{}), std::nullopt, false, false},
        {"manager alone", nullptr, "ws-b", false, false},
    };
    for (const Case& c : cases) {
        const MachineCallContext ctx{c.state, manager, nullptr};
        const ConnectionView v = connection_view(ctx);
        EXPECT_EQ(v.workspace, c.workspace) << c.name;
        EXPECT_EQ(v.own, c.own) << c.name;
        EXPECT_EQ(v.sharing.has_value(), c.sharing) << c.name;
        EXPECT_EQ(connection_session_row(ctx, "s-b").has_value(), c.workspace == "ws-b") << c.name;
    }
}

}  // namespace
}  // namespace tarn::machine
