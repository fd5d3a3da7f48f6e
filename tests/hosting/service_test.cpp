// The host service's dispatcher and its management methods, against a state directory with real
// host files and a tenant backend that records what it was asked: who sees which tenancy, which
// surface offers which method, and that every refusal comes before a tenant home is touched.
#include <stdexcept>

#include <gtest/gtest.h>

#include "hosting/helper/client.hpp"
#include "hosting/homes_fixture.hpp"
#include "hosting/service/methods.hpp"
#include "hosting/tenants/ops.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace {

namespace fs = std::filesystem;

// Answers from fixed values and records every operation in order.
struct ServiceHomes : QuietTenantHomes {
    // Holds a result, not a bare status, so a test can assign `fail(...)` and make the status
    // question itself fail.
    Result<DaemonStatus> status = DaemonStatus{};
    // Returned for starts and stops alike, after the request has been logged, so a failed request
    // still shows up in `asked`.
    Result<void> run_result = {};
    // Tests compare this log to prove order, and check that it is empty to prove that a refusal
    // came before the backend was asked anything.
    std::vector<std::string> asked;

    Result<TenantHome> ensure_home(const TenantKey& key) override {
        asked.push_back("ensure " + key.account);
        return TenantHome{key.account, "/nonexistent/" + key.account, "/nonexistent/" + key.account + "/.tarn", 1001,
                          false};
    }
    // Finds a home for whatever account is asked, with `created_by_host` false. The tests still
    // see "created" reach `destroy_home`, so that flag has to come from the tenancy row and not
    // from this lookup.
    Result<std::optional<TenantHome>> find_home(const TenantKey& key) override {
        asked.push_back("find " + key.account);
        return std::optional<TenantHome>(TenantHome{key.account, "/nonexistent", "/nonexistent/.tarn", 1001, false});
    }
    // The idle timeout is part of the log entry. An expected "stop tarnkit-a 600" therefore also
    // proves that the value in the host configuration was passed through.
    Result<void> set_running(const TenantHome& home, TenantRun run, uint64_t idle) override {
        asked.push_back(std::string(run == TenantRun::start ? "start " : "stop ") + home.account + " " +
                        std::to_string(idle));
        return run_result;
    }
    Result<DaemonStatus> daemon_status(const TenantHome& home) override {
        asked.push_back("status " + home.account);
        return status;
    }
    // Keeping the files and deleting them arrive through this one call. The log words "retire" and
    // "destroy" tell `remove_files` false from true.
    Result<void> destroy_home(const TenantHome& home, bool remove_files) override {
        asked.push_back(std::string(remove_files ? "destroy " : "retire ") + home.account +
                        (home.created_by_host ? " created" : " adopted"));
        return {};
    }
};

// Builds an enrolled tenancy whose other fields are fixed or derived: "tarnkit-a" gets machine id
// "m-tarnkit-a", and the creation time is a constant 5, which lets a listing be compared as exact
// JSON text.
Tenant service_row(std::string workspace, std::string account, std::optional<std::string> by,
                   TenantState state = TenantState::Active) {
    Tenant t;
    t.workspace = std::move(workspace);
    t.os_user = std::move(account);
    // Reads `t.os_user` because `account` was moved from on the line before.
    t.machine_id = "m-" + t.os_user;
    t.state = state;
    t.created_at = 5;
    t.created_by = std::move(by);
    t.account_created_by_host = true;
    return t;
}

// A host owned by u1 with hosting on, ws1 enrolled twice (by u2 and u3) and ws2 once (by u4).
struct ServiceHost {
    test::TempDir dir;
    // The same object is handed to `ctx.homes`. Keeping the concrete type here lets a test set
    // results and read the log while the service sees only the interface.
    std::shared_ptr<ServiceHomes> homes = std::make_shared<ServiceHomes>();
    HostContext ctx;

    // Configuration and rows go to disk and not into `ctx`, so a test can change the files between
    // calls. The checks are EXPECT because gtest's ASSERT macros return from the function, which a
    // constructor does not allow.
    ServiceHost() {
        HostConfig config;
        config.enabled = true;
        config.idle_timeout_sec = 600;
        config.label = "lab box";
        EXPECT_TRUE(host_config_json(dir.path(), config));
        EXPECT_TRUE(save_tenants(dir.path(), {service_row("ws1", "tarnkit-a", "u2"), service_row("ws1", "tarnkit-b", "u3"),
                                              service_row("ws2", "tarnkit-c", "u4")}));
        ctx.machine_id = "mid";
        ctx.state_dir = dir.path();
        ctx.owner = "u1";
        ctx.homes = homes;
    }

    // Sends one call through the dispatcher. With `enroll` set, the call carries the enrollment
    // service's id, which has the machine id "mid" from the constructor built into it, so the two
    // must change together.
    Result<Json> call(std::string method, Json args, HostCaller caller, bool enroll = false) {
        HostCall c{std::move(method), std::nullopt, std::move(args)};
        if (enroll) c.service_id = "tarnkit-host-mid-enroll";
        return host_rpc_dispatch(ctx, c, caller);
    }
    // An unexpected success comes back as text starting with "succeeded: ". The comparison then
    // fails and shows the reply, where reading `error()` of a successful result would not be
    // possible.
    std::string refusal(std::string method, Json args, HostCaller caller, bool enroll = false) {
        auto r = call(std::move(method), std::move(args), std::move(caller), enroll);
        return r ? "succeeded: " + json_compact(*r) : r.error().message;
    }
    // Reads the file again on each use, so it shows what was really saved. If the account has no
    // row, it records a failure and returns a default tenant, since `ADD_FAILURE` does not end the
    // test.
    Tenant row(std::string_view account) {
        for (const Tenant& t : load_tenants(dir.path()))
            if (t.os_user == account) return t;
        ADD_FAILURE() << "no row for " << account;
        return {};
    }
};

// This caller administers the host only because its user equals `ctx.owner`. Tests that reset the
// owner turn the same caller into an ordinary one.
const HostCaller kAdmin{"u1", std::nullopt, std::nullopt, std::nullopt};

TEST(host_service, ArgumentsAreReadOnlyInTheirOwnTypes) {
    // Arguments arrive as an array, and the object in first place is the one used. The trailing 2
    // is ignored.
    EXPECT_EQ(host_args_object(test::J(R"([{"a":1},2])")), test::J(R"({"a":1})"));
    // Input without a leading object becomes an empty object and not an error, so a method then
    // reports the field it misses in its own words.
    for (const char* no_object : {"[]", "[[1]]", "[7]", "{}", "null"})
        EXPECT_EQ(host_args_object(test::J(no_object)), Json::object()) << no_object;

    // Nearly every field here has the wrong type on purpose, to show that a reader neither
    // converts a value nor fails on it.
    const Json args = test::J(R"({"job":5,"jobId":"j2","destroy":"true","async":true,"since":-3,
                                  "capabilities":["a",1,"b",null],"harnesses":"claude"})");
    EXPECT_EQ(json_arg_job(args), "j2");  // a numeric `job` counts as absent
    EXPECT_EQ(json_arg_job(test::J(R"({"job":"j1","jobId":"j2"})")), "j1");
    // The text "true" is not the boolean true. A caller that sends `destroy` as a string does not
    // get a destruction.
    EXPECT_FALSE(json_arg_flag(args, "destroy"));
    EXPECT_TRUE(json_arg_flag(args, "async"));
    // A negative or fractional position falls back to 0, the start. Converting -3 to an unsigned
    // number would instead give a huge position.
    EXPECT_EQ(json_arg_since(args), 0u);
    EXPECT_EQ(json_arg_since(test::J(R"({"since":12})")), 12u);
    EXPECT_EQ(json_arg_since(test::J(R"({"since":1.5})")), 0u);
    // Elements that are not strings are dropped and the rest kept in order. A bare string is not
    // taken as a list of one.
    EXPECT_EQ(json_arg_strings(args, "capabilities"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(json_arg_strings(args, "harnesses").empty());
}

TEST(host_service, SurfaceAndNameChecksComeBeforeAnyMethod) {
    ServiceHost h;
    // Matches no row by user or by workspace and is not the owner, so the answers below do not
    // depend on any right to a tenancy.
    const HostCaller anyone{"u9", "ws9", std::nullopt, std::nullopt};
    // The administrator is the caller here, so it is the surface that refuses and not a missing
    // right. Reading the configuration back shows that the organization was not written.
    EXPECT_EQ(h.refusal("setHostOrg", test::J(R"([{"org":"acme"}])"), kAdmin, true),
              "'setHostOrg' is not available on the enrollment surface");
    EXPECT_FALSE(load_host_config(h.dir.path()).org);
    EXPECT_EQ(h.refusal("listTenants", Json::array(), kAdmin, true),
              "'listTenants' is not available on the enrollment surface");
    // An unknown name is refused as such on the machine surface, as not on the surface here.
    EXPECT_EQ(h.refusal("frob", Json::array(), anyone), "unknown host method 'frob'");
    EXPECT_EQ(h.refusal("frob", Json::array(), anyone, true), "'frob' is not available on the enrollment surface");
    // Method names are matched with their case: `tenantStatus` exists, `TenantStatus` does not.
    EXPECT_EQ(h.refusal("TenantStatus", Json::array(), anyone), "unknown host method 'TenantStatus'");
    // Without a verified token subject nothing is provisioned; a job id is needed to follow one.
    EXPECT_EQ(h.refusal("createTenant", test::J(R"([{"workspace":"ws1","token":"t"}])"), anyone, true),
              "the supplied machine token could not be verified");
    EXPECT_EQ(h.refusal("provisionTail", Json::array(), anyone, true), "provisionTail requires {job}");

    // These calls pass the surface check and stop in the method for want of an argument. `[[1]]`
    // holds no object and the workspace 7 is not a string, so both count as no workspace given.
    EXPECT_EQ(h.refusal("tenantStatus", test::J("[[1]]"), anyone, true), "tenantStatus requires {workspace}");
    EXPECT_EQ(h.refusal("suspendTenant", test::J(R"([{"workspace":7}])"), kAdmin), "requires {workspace}");
    EXPECT_EQ(h.refusal("resumeTenant", Json::array(), kAdmin), "requires {workspace}");
    EXPECT_EQ(h.refusal("removeTenant", Json::array(), kAdmin), "removeTenant requires {workspace}");
    EXPECT_EQ(h.refusal("destroyHostAccount", Json::array(), kAdmin), "destroyHostAccount requires {osUser}");
    // Covers all the refusals above at once, because the log is not cleared anywhere in this test.
    EXPECT_TRUE(h.homes->asked.empty());
}

TEST(host_service, HostInfoAnswersEveryCallerAndSaysWhyEnrollmentIsRefused) {
    ServiceHost h;
    // Overwrites the row of the same account, which leaves three rows of which two are not
    // removed.
    ASSERT_TRUE(upsert_tenant(h.dir.path(), service_row("ws2", "tarnkit-c", "u4", TenantState::Removed)));
    const HostCaller anonymous{"anonymous", std::nullopt, std::nullopt, std::nullopt};
    // The call itself succeeds although this caller may not enroll. The reason travels inside the
    // reply, so a client can show it before trying.
    auto refused = h.call("hostInfo", Json::array(), anonymous, true);
    ASSERT_TRUE(refused);
    // Compares names and order. `refusal` comes last and is present only when enrollment is
    // refused, as the owner's reply below confirms.
    EXPECT_EQ(test::keys_of(*refused),
              (std::vector<std::string>{"hostId", "label", "platform", "arch", "org", "mayEnroll", "capabilities",
                                        "runtime", "tenantCount", "provider", "methods", "ts", "refusal"}));
    EXPECT_EQ((*refused)["mayEnroll"], false);
    EXPECT_EQ((*refused)["refusal"], "enrollment requires an authenticated mesh identity");
    EXPECT_EQ((*refused)["label"], "lab box");
    EXPECT_EQ((*refused)["platform"], "linux");
    EXPECT_EQ((*refused)["tenantCount"], 2);  // the removed tenancy is not counted
    // The list depends on the surface the call came through: `listTenants` and `setHostOrg` are
    // absent, and the dispatcher refuses them there.
    EXPECT_EQ((*refused)["methods"], test::J(R"(["hostInfo","createTenant","provisionTail","provisionCancel",
                                                 "tenantStatus","suspendTenant","resumeTenant","removeTenant"])"));

    auto owner = h.call("hostInfo", Json::array(), kAdmin, true);
    ASSERT_TRUE(owner);
    EXPECT_EQ((*owner)["mayEnroll"], true);
    EXPECT_FALSE(owner->contains("refusal"));
    EXPECT_GT((*owner)["ts"].get<uint64_t>(), 0u);
}

TEST(host_service, FindingTheTenantACallMeans) {
    ServiceHost h;
    // One expected string serves both outcomes, so a row that succeeds where a refusal was
    // expected fails with the account name in view.
    struct Case {
        HostCaller caller;
        std::string workspace;
        std::optional<std::string> user;
        std::string want;  // the account, or the refusal
    };
    const std::string several = "workspace ws1 has several machines on this host — say whose with {user: \"<mesh "
                                "user>\"} (listTenants shows them)";
    // A named user picks the row; without one, the caller's own row in that workspace wins; only
    // then are several rows ambiguous. In ws1, u3 gets tarnkit-b unasked, while u9, who belongs to
    // ws1 but created nothing, must say whose. Callers with no claim get "not your tenant" whether
    // or not they name a user.
    const Case cases[] = {
        {kAdmin, "ws1", std::nullopt, several},
        {kAdmin, "ws1", "u3", "tarnkit-b"},
        {kAdmin, "ws1", "u7", "no tenant for workspace ws1"},
        {kAdmin, "ws5", std::nullopt, "no tenant for workspace ws5"},
        // The caller's own machine is found without naming it, even where the workspace has several.
        {{"u3", std::nullopt, {}, {}}, "ws1", std::nullopt, "tarnkit-b"},
        {{"u4", "ws2", {}, {}}, "ws1", std::nullopt, "not your tenant"},
        {{"u4", "ws2", {}, {}}, "ws1", "u2", "not your tenant"},
        {{"u9", "ws1", {}, {}}, "ws1", "u2", "tarnkit-a"},
        {{"u9", "ws1", {}, {}}, "ws1", std::nullopt, several},
        {{"u9", "ws3", {}, {}}, "ws3", std::nullopt, "no tenant for workspace ws3"},
        // Without an owner nobody administers the host, the caller without an id included.
        {{std::nullopt, std::nullopt, {}, {}}, "ws2", std::nullopt, "not your tenant"},
    };
    for (const Case& c : cases) {
        auto got = find_caller_tenant(h.ctx, c.caller, c.workspace, c.user);
        EXPECT_EQ(got ? got->os_user : got.error().message, c.want) << c.caller.user.value_or("-") << " " << c.workspace;
    }
    h.ctx.owner.reset();
    // With an owner set, this caller would find the single ws2 tenancy. Once the owner is gone, u1
    // neither created it nor calls from its workspace.
    EXPECT_EQ(find_caller_tenant(h.ctx, kAdmin, "ws2", std::nullopt).error().message, "not your tenant");
}

TEST(host_service, ListingShowsWhatTheCallerMaySee) {
    ServiceHost h;
    // Changes the second row in place. The administrator's listing still holds three entries,
    // since a removed tenancy stays visible there.
    ASSERT_TRUE(upsert_tenant(h.dir.path(), service_row("ws1", "tarnkit-b", "u3", TenantState::Removed)));
    // The last two fields are left empty, and the reply below shows that empty fields are omitted
    // instead of being sent as null.
    h.homes->status = DaemonStatus{true, 42u, "supervised", {}, {}};
    auto all = h.call("listTenants", Json::array(), kAdmin);
    ASSERT_TRUE(all);
    EXPECT_EQ((*all)["admin"], true);
    ASSERT_EQ((*all)["tenants"].size(), 3u);
    EXPECT_EQ((*all)["tenants"][0]["daemon"], test::J(R"({"running":true,"pid":42,"detail":"supervised"})"));
    EXPECT_EQ((*all)["tenants"][0]["accountCreatedByHost"], true);
    EXPECT_FALSE((*all)["tenants"][1].contains("daemon"));  // removed: its home is not asked
    EXPECT_EQ(h.homes->asked, (std::vector<std::string>{"find tarnkit-a", "status tarnkit-a", "find tarnkit-c",
                                                        "status tarnkit-c"}));

    // A status that cannot be read leaves the row without one; others see their own rows only.
    h.homes->status = fail("helper down");
    // u4 calls from ws7 yet sees the ws2 row, because having created it is enough. The reply also
    // lacks `accountCreatedByHost`, which the administrator's listing above contains.
    auto mine = h.call("listTenants", Json::array(), HostCaller{"u4", "ws7", {}, {}});
    ASSERT_TRUE(mine);
    EXPECT_EQ(json_compact(*mine), R"({"tenants":[{"workspace":"ws2","osUser":"tarnkit-c","machineId":"m-tarnkit-c",)"
                                   R"("state":"active","createdAt":5,"createdBy":"u4","label":null}],"admin":false})");

    // Without an owner, listing tenancies still succeeds but is empty, as u1 created none of them.
    // The account methods refuse outright, because they are for the administrator alone.
    h.ctx.owner.reset();
    EXPECT_EQ(json_compact(*h.call("listTenants", Json::array(), kAdmin)), R"({"tenants":[],"admin":false})");
    EXPECT_EQ(h.refusal("listHostAccounts", Json::array(), kAdmin), "only this host's administrator may list its accounts");
    EXPECT_EQ(h.refusal("destroyHostAccount", test::J(R"([{"osUser":"tarnkit-a"}])"), kAdmin),
              "only this host's administrator may destroy an account");
}

TEST(host_service, SuspendResumeAndRemoveMoveATenancyThroughItsStates) {
    ServiceHost h;
    // ws1 has two tenancies, so even the administrator has to name the user for a call to reach a
    // single row.
    const Json u2 = test::J(R"([{"workspace":"ws1","user":"u2"}])");
    auto status = h.call("tenantStatus", u2, kAdmin);
    ASSERT_TRUE(status);
    // A default status carries no process id and no detail, and both are left out of the reply.
    EXPECT_EQ((*status)["daemon"], test::J(R"({"running":false})"));

    auto suspended = h.call("suspendTenant", u2, kAdmin);
    ASSERT_TRUE(suspended);
    EXPECT_EQ((*suspended)["state"], "suspended");
    EXPECT_FALSE(suspended->contains("daemon"));
    EXPECT_EQ(h.row("tarnkit-a").state, TenantState::Suspended);
    // Looks at the last entry because the status call and the home lookup were logged before it.
    EXPECT_EQ(h.homes->asked.back(), "stop tarnkit-a 600");

    // A failed start leaves the row as it was.
    h.homes->run_result = fail("privileged helper `start-daemon` failed: no");
    // The backend is asked first and the row is written after it succeeds. In the other order, a
    // failed start would leave a row that claims to be active with no daemon behind it.
    EXPECT_EQ(h.refusal("resumeTenant", u2, kAdmin), "privileged helper `start-daemon` failed: no");
    EXPECT_EQ(h.row("tarnkit-a").state, TenantState::Suspended);
    // The same call now goes through, so the failed attempt left nothing behind that blocks a
    // retry.
    h.homes->run_result = {};
    ASSERT_TRUE(h.call("resumeTenant", u2, kAdmin));
    EXPECT_EQ(h.row("tarnkit-a").state, TenantState::Active);

    auto removed = h.call("removeTenant", u2, kAdmin);
    ASSERT_TRUE(removed);
    EXPECT_EQ(json_compact(*removed), R"({"removed":"ws1","destroyed":false})");
    // Without `destroy` the backend is asked to end the home but keep its files, and the row stays
    // as a tombstone.
    EXPECT_EQ(h.homes->asked.back(), "retire tarnkit-a created");
    EXPECT_EQ(h.row("tarnkit-a").state, TenantState::Removed);

    // A tombstone answers its status without its home, and is never started again.
    h.homes->asked.clear();
    auto tomb = h.call("tenantStatus", u2, kAdmin);
    ASSERT_TRUE(tomb);
    EXPECT_EQ((*tomb)["state"], "removed");
    EXPECT_FALSE(tomb->contains("daemon"));
    EXPECT_EQ(h.refusal("resumeTenant", u2, kAdmin), tenancy_removed_text("ws1"));
    EXPECT_EQ(h.refusal("suspendTenant", u2, kAdmin), tenancy_removed_text("ws1"));
    // The log was cleared before the three calls on the tombstone, so this covers the status and
    // both refusals.
    EXPECT_TRUE(h.homes->asked.empty());
}

TEST(host_service, DestroyingIsForTheAdministratorOrTheMachinesOwnWorkspace) {
    ServiceHost h;
    const Json destroy_ws1 = test::J(R"([{"workspace":"ws1","user":"u2","destroy":true}])");
    // u2 created the tenancy but calls from another workspace: it may see it, not destroy it.
    EXPECT_EQ(h.refusal("removeTenant", destroy_ws1, HostCaller{"u2", "ws2", {}, {}}, true),
              "only the host administrator, or the machine's own workspace, may destroy an account and its home "
              "directory");
    // u2 above learns which right is missing because it may see the tenancy. u4 has no relation to
    // ws1 and is told only that the tenancy is not its own.
    EXPECT_EQ(h.refusal("removeTenant", destroy_ws1, HostCaller{"u4", "ws2", {}, {}}, true), "not your tenant");
    EXPECT_TRUE(h.homes->asked.empty());
    EXPECT_EQ(load_tenants(h.dir.path()).size(), 3u);

    // u9 did not create this tenancy. Calling from the workspace the machine belongs to is what
    // permits the destruction, even through the enrollment surface.
    auto gone = h.call("removeTenant", destroy_ws1, HostCaller{"u9", "ws1", {}, {}}, true);
    ASSERT_TRUE(gone);
    EXPECT_EQ(json_compact(*gone), R"({"removed":"ws1","destroyed":true})");
    EXPECT_EQ(h.homes->asked.back(), "destroy tarnkit-a created");
    // Destroying deletes the row, where a plain removal keeps it as a tombstone. The others keep
    // their order, so tarnkit-b is now first.
    const std::vector<Tenant> left = load_tenants(h.dir.path());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].os_user, "tarnkit-b");
}

TEST(host_service, AnEndingTakesTheTenancyOutOfWhatPassesStartBeforeItsAccountIsTouched) {
    // Fails the first destroy, and notes the row's state as the backend is asked to act.
    struct EndingHomes final : ServiceHomes {
        // The test sets this to the state directory, so the backend can read the same tenants file
        // the service writes.
        fs::path dir;
        // Also serves as the call counter: its size is 1 only while the first destroy is being
        // answered, which is the one made to fail.
        std::vector<std::string> row_states;
        Result<void> destroy_home(const TenantHome& home, bool remove_files) override {
            // The state is read from disk and noted before any outcome is chosen, so failed
            // attempts are recorded too.
            for (const Tenant& t : load_tenants(dir))
                if (t.os_user == home.account) row_states.emplace_back(tenant_state_name(t.state));
            if (!home.created_by_host) return fail("refusing to destroy account: it pre-existed this host");
            if (row_states.size() == 1) return fail("privileged helper `destroy-user` failed: userdel refused");
            return {};
        }
    };
    ServiceHost h;
    auto homes = std::make_shared<EndingHomes>();
    homes->dir = h.dir.path();
    h.ctx.homes = homes;
    const Json destroy_u2 = test::J(R"([{"workspace":"ws1","user":"u2","destroy":true}])");
    // A copy taken while the row is active. It plays the part of a pass that read the list just
    // before the removal.
    const Tenant seen = h.row("tarnkit-a");

    // The reply joins the backend's error with a second line saying what already holds and which
    // command finishes the work.
    EXPECT_EQ(h.refusal("removeTenant", destroy_u2, kAdmin),
              "privileged helper `destroy-user` failed: userdel refused\nThe tenancy for ws1 is ended and nothing "
              "starts it again; `tarn provider remove ws1 --destroy --yes` finishes destroying its account.");
    // The row survives the failure as a tombstone. Deleting it at this point would lose the record
    // of an account that still exists.
    EXPECT_EQ(h.row("tarnkit-a").state, TenantState::Removed);
    // A pass that listed the row while it was active decides on it as it is now.
    {
        // `seen` says active, but the turn hands back the row as stored now. `later` has to stay
        // alive for the two checks after it, and the end of the block gives up the turn before the
        // same row is removed again.
        auto later = tenant_pass_turn(h.dir.path(), seen);
        ASSERT_TRUE(later);
        EXPECT_EQ(later->row.state, TenantState::Removed);
        // While a turn holds a row a pass leaves it to that turn; another row is not held up.
        EXPECT_FALSE(tenant_pass_turn(h.dir.path(), seen));
        EXPECT_TRUE(tenant_pass_turn(h.dir.path(), h.row("tarnkit-b")));
    }
    // A tombstone still accepts `destroy`, although it refuses resume and suspend. That is what
    // makes the retry possible.
    ASSERT_TRUE(h.call("removeTenant", destroy_u2, kAdmin));
    // Already at the first attempt the row read "removed", so the new state is written before the
    // backend is asked to destroy anything.
    EXPECT_EQ(homes->row_states, (std::vector<std::string>{"removed", "removed"}));
    EXPECT_EQ(load_tenants(h.dir.path()).size(), 2u);

    // An account the host did not create is refused with its row as it was.
    Tenant adopted = h.row("tarnkit-c");
    adopted.account_created_by_host = false;
    ASSERT_TRUE(upsert_tenant(h.dir.path(), adopted));
    // No user is needed, since ws2 has a single tenancy.
    EXPECT_EQ(h.refusal("removeTenant", test::J(R"([{"workspace":"ws2","destroy":true}])"), kAdmin),
              "refusing to destroy account: it pre-existed this host");
    EXPECT_EQ(h.row("tarnkit-c").state, TenantState::Active);
}

TEST(host_service, SettingTheOrganizationChangesOnlyThatSetting) {
    ServiceHost h;
    // u2 has a tenancy on this host, but that gives no say in the host's own settings.
    EXPECT_EQ(h.refusal("setHostOrg", test::J(R"([{"org":"acme"}])"), HostCaller{"u2", {}, {}, {}}),
              "only this host's administrator may change who this computer is shared with");
    // Surrounding blanks and the leading @ are dropped and the name is lowercased, so "  @Acme "
    // is stored as "acme".
    auto set = h.call("setHostOrg", test::J(R"([{"org":"  @Acme "}])"), kAdmin);
    ASSERT_TRUE(set);
    EXPECT_EQ(json_compact(*set), R"({"org":"acme","admitsNobody":false,"existingTenants":3,)"
                                  R"("appliesTo":"machines created from now on; existing ones keep running"})");
    // Label and timeout are checked because the configuration is one file: writing a fresh one
    // with just the organization would reset them.
    const HostConfig after = load_host_config(h.dir.path());
    EXPECT_EQ(after.org, "acme");
    EXPECT_EQ(after.label, "lab box");
    EXPECT_EQ(after.idle_timeout_sec, 600u);

    // Blank text, a missing field and a number all clear the setting. A mistyped `org` is
    // therefore neither an error nor a call that changes nothing.
    for (const char* clear : {R"([{"org":"  "}])", "[{}]", R"([{"org":5}])"}) {
        auto cleared = h.call("setHostOrg", test::J(clear), kAdmin);
        ASSERT_TRUE(cleared) << clear;
        EXPECT_EQ((*cleared)["org"], nullptr);
        EXPECT_EQ((*cleared)["admitsNobody"], true);
        EXPECT_FALSE(load_host_config(h.dir.path()).org);
    }
}

TEST(host_service, EnrollmentDescriptorAndCallers) {
    const Json d = host_enroll_descriptor("m1", std::nullopt);
    // The architecture word is filled in at run time so the comparison holds on whichever machine
    // runs the test.
    EXPECT_EQ(json_compact(d["config"]), R"({"type":"tarnkit-host","surface":"enroll","hostId":"m1","label":null,)"
                                         R"("platform":"linux","arch":")" +
                                             std::string(host_arch_word()) + R"(","wakeable":true,"visibility":"public"})");
    EXPECT_EQ(d["id"], "tarnkit-host-m1-enroll");
    EXPECT_EQ(d["name"], "Tarnkit Host enrollment (m1)");
    // Eight entries, as many as the methods `hostInfo` lists on the enrollment surface.
    EXPECT_EQ(d["schema"].size(), 8u);

    mesh::MeshIncomingCall call;
    call.user = "u4";
    call.ws = "";
    const HostCaller caller = enrollment_caller(call);
    EXPECT_EQ(caller.user, "u4");
    EXPECT_FALSE(caller.ws);  // an empty workspace is none, so it matches no tenancy
    EXPECT_FALSE(caller.orgs);

    struct Case {
        HostCaller caller;
        std::string want;
    };
    // The third field is the subject of the supplied token. The anonymous caller is refused
    // although its subject matches, so matching names alone are not enough. After that a subject
    // must be present and equal the signed-in user, whose id is then the result.
    const Case cases[] = {
        {{"anonymous", {}, "anonymous", {}}, "enrollment requires an authenticated mesh identity"},
        {{"u1", {}, std::nullopt, {}}, "the supplied machine token could not be verified"},
        {{"u1", {}, "u2", {}}, "the supplied machine token belongs to u2, but you are signed in as u1"},
        {{"u1", {}, "u1", {}}, "u1"},
    };
    for (const Case& c : cases) {
        auto got = caller_identity_check(c.caller);
        EXPECT_EQ(got ? *got : got.error().message, c.want);
    }
}

TEST(host_service, AThrowingBackendIsAnsweredAsAPanickedCall) {
    struct ThrowingHomes final : ServiceHomes {
        // Replaces only this operation. The inherited lookup still finds a home, so the call gets
        // as far as asking for the status before it throws.
        Result<DaemonStatus> daemon_status(const TenantHome&) override { throw std::runtime_error("boom"); }
    };
    ServiceHost h;
    // A copy with its own backend, held by a shared pointer as the blocking dispatcher takes it.
    auto ctx = std::make_shared<HostContext>(h.ctx);
    ctx->homes = std::make_shared<ThrowingHomes>();
    HostCall call{"tenantStatus", std::nullopt, test::J(R"([{"workspace":"ws1","user":"u2"}])")};
    // The exception must come back as an ordinary error result. If it escaped the dispatcher, this
    // line would throw and the checks below would not run.
    auto r = test::run(host_rpc_dispatch_blocking(ctx, call, kAdmin));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "host call panicked: boom");
}

TEST(host_service, ContextRefusalsFollowTheConfiguration) {
    test::TempDir t;
    const fs::path dir = t.path();
    // The directory is empty at this point, and a host with no configuration counts as one that
    // does not offer hosting.
    EXPECT_FALSE(host_context("m1", std::nullopt, dir));
    EXPECT_EQ(host_context_refusal("m1", dir), "this computer is not offering hosting (`tarn provider enable` to turn it on)");
    HostConfig config;
    config.enabled = true;
    // Hosting is enabled here, yet this daemon offers no context, because another service does the
    // work. The message names that service by an id built from the machine id "m1".
    config.provider = HostProvider::External;
    ASSERT_TRUE(host_config_json(dir, config));
    EXPECT_FALSE(host_context("m1", std::nullopt, dir));
    EXPECT_EQ(host_context_refusal("m1", dir),
              "this computer delegates hosting to an external provisioner — manage machines through the service that "
              "holds `tarnkit-host-m1-enroll`, not through this daemon");
    config.provider = HostProvider::OsUser;
    ASSERT_TRUE(host_config_json(dir, config));
    EXPECT_FALSE(host_context("m1", std::nullopt, dir));  // no login stored
    EXPECT_EQ(host_context_refusal("m1", dir), "hosting is enabled but this computer is not logged in — run `tarn login`");
    config.provider = HostProvider::Container;
    ASSERT_TRUE(host_config_json(dir, config));
    // A container provider gets the same answer as hosting switched off, although `enabled` is
    // still true.
    EXPECT_EQ(host_context_refusal("m1", dir), "this computer is not offering hosting (`tarn provider enable` to turn it on)");

    EXPECT_EQ(host_privileged_path_ready((dir / "nothing").string(), true),
              "privileged helper not installed at " + (dir / "nothing").string() +
                  " — run `sudo tarn provider install-helper`");
    test::write_file(dir / "helper", "");
    // An empty file at the path does not count as a ready helper, so the check asks for more than
    // existence.
    EXPECT_FALSE(host_privileged_path_ready((dir / "helper").string(), true));
}

}  // namespace
}  // namespace tarn::hosting
