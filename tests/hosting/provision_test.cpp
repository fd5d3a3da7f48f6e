// Provisioning a tenant against a real host state directory and a tenant backend that records
// what it was asked: the order of the steps and their lines, what a stop or failure undoes, the
// refusals that come before any account is touched, and the names it derives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "foundation/ids/project.hpp"
#include "hosting/service/methods.hpp"
#include "hosting/service/provision.hpp"
#include "hosting/tenants/file.hpp"
#include "hosting/homes_fixture.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace {

// Gives a home created (or adopted) as told and records each operation in order.
struct ProvisionHomes : QuietTenantHomes {
    bool creates = true;
    Result<void> start_result = {};
    std::vector<std::string> asked;
    std::vector<std::string> harnesses;
    std::optional<std::string> hosted_by;

    Result<TenantHome> ensure_home(const TenantKey& key) override {
        asked.push_back("ensure " + key.account + " " + key.machine_id);
        if (auto hook = std::exchange(on_ensure, nullptr)) hook();
        return home_of(key, creates);
    }
    static TenantHome home_of(const TenantKey& key, bool created) {
        return TenantHome{key.account, "/nonexistent/" + key.account, "/nonexistent/" + key.account + "/.tarn", 1001,
                          created};
    }
    // Whether an account once made is found again by the verbs (which never make one).
    bool finds = false;
    Result<std::optional<TenantHome>> find_home(const TenantKey& key) override {
        if (!finds) return std::optional<TenantHome>();
        return std::optional<TenantHome>(home_of(key, false));
    }
    Result<void> place_credential(const TenantHome&, std::string_view, std::string_view, std::string_view machine_id,
                                  const std::optional<std::string>& name) override {
        asked.push_back("credential " + std::string(machine_id) + " " + name.value_or("-"));
        return {};
    }
    // Runs while the account is being made, and while the daemon is being started.
    std::function<void()> on_ensure, on_start;
    Result<void> set_running(const TenantHome& home, TenantRun run, uint64_t) override {
        asked.push_back(run == TenantRun::start ? "start " + home.machine_id : "stop");
        if (run == TenantRun::start && on_start) on_start();
        return run == TenantRun::start ? start_result : Result<void>{};
    }
    // A daemon is seen running once it was started, until it is stopped.
    Result<DaemonStatus> daemon_status(const TenantHome&) override {
        const auto start = std::find_if(asked.rbegin(), asked.rend(), [](const std::string& a) { return a.starts_with("start"); });
        const auto stop = std::find(asked.rbegin(), asked.rend(), "stop");
        return DaemonStatus{.running = start != asked.rend() && start < stop};
    }
    Result<void> destroy_home(const TenantHome& home, bool remove_files) override {
        asked.push_back(std::string(remove_files ? "destroy " : "retire ") + home.account);
        return {};
    }
    Result<void> write_hosted_by(const TenantHome&, std::string_view bytes) override {
        hosted_by = std::string(bytes);
        return {};
    }
    Result<void> write_harnesses(const TenantHome&, const std::vector<std::string>& ids) override {
        harnesses = ids;
        return {};
    }
};

std::string provision_test_token(const std::string& claims) {
    const std::string_view text = claims;
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return "eyJhbGciOiJub25lIn0." + base64url_nopad(bytes) + ".sig";
}

// A host "mid" owned by u1, hosting on, with a host workspace.
struct ProvisionHost {
    test::TempDir dir;
    std::shared_ptr<ProvisionHomes> homes = std::make_shared<ProvisionHomes>();
    HostContext ctx;
    HostConfig config;
    std::vector<std::string> lines;
    std::optional<std::string> stop_at;  // the line the sink answers "cancelled" to
    std::function<void(std::string_view)> on_line;

    ProvisionHost() {
        config.enabled = true;
        config.label = "lab";
        EXPECT_TRUE(host_config_json(dir.path(), config));
        ctx.machine_id = "mid";
        ctx.server = "http://127.0.0.1:1";
        ctx.state_dir = dir.path();
        ctx.workspace = "hostws";
        ctx.owner = "u1";
        ctx.homes = homes;
    }

    Result<Json> run(ProvisionRequest request, std::string user = "u1",
                     std::optional<std::vector<std::string>> orgs = std::nullopt) {
        if (request.token.empty()) request.token = provision_test_token(R"({"sub":"u1","workspace":"ws1"})");
        ProvisionProgress sink = [this](std::string_view line) -> std::optional<std::string> {
            lines.emplace_back(line);
            if (on_line) on_line(line);
            if (stop_at && line == *stop_at) return std::string("cancelled");
            return std::nullopt;
        };
        return provision_tenant(ctx, config, request, ProvisionCaller{user, std::move(orgs)}, sink);
    }

    // The rows of (`workspace`, `user`), read afresh.
    Tenant row_of(std::string_view workspace, const std::string& user) {
        for (const Tenant& t : load_tenants(dir.path()))
            if (t.workspace == workspace && t.created_by == user) return t;
        ADD_FAILURE() << "no row of " << user;
        return {};
    }
};

TEST(provision, CreatesRecordsAndReportsEachStep) {
    ProvisionHost h;
    ProvisionRequest req;
    req.workspace = " ws1 ";
    req.label = " Box ";
    req.harnesses = {"claude", "gemini"};
    req.capabilities = {"no-such-capability"};
    auto view = h.run(req);
    ASSERT_TRUE(view) << view.error().message;
    const std::string account = *derive_account_name("ws1", "u1");
    EXPECT_EQ(account, "tarnkit-ws1-08c47b07");
    EXPECT_EQ(h.lines, (std::vector<std::string>{
                           "Ignoring a capability this machine does not offer: no-such-capability",
                           "Ignoring an agent this host cannot install: gemini — its daemon may be older than your app",
                           "Preparing an account for ws1 on mid",
                           "Created the account and its home directory",
                           "Installed the machine credential",
                           "Recorded 1 selected agent — the machine installs it as it starts",
                           "Starting the machine — booting its daemon can take a moment",
                           "Started the machine — it should appear in your workspace shortly",
                       }));
    EXPECT_EQ(h.homes->asked, (std::vector<std::string>{"ensure " + account + " mid-ws1", "stop",
                                                        "credential mid-ws1 Box", "start mid-ws1"}));
    EXPECT_EQ(h.homes->harnesses, (std::vector<std::string>{"claude"}));
    ASSERT_TRUE(h.homes->hosted_by);
    const Json provenance = test::J(h.homes->hosted_by->c_str());
    EXPECT_EQ(provenance["enrollService"], "tarnkit-host-mid-enroll");
    EXPECT_EQ(provenance["hostWorkspace"], "hostws");
    EXPECT_EQ(provenance["provider"], "os-user");

    const std::vector<Tenant> rows = load_tenants(h.dir.path());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].os_user, account);
    EXPECT_EQ(rows[0].created_by, "u1");
    EXPECT_EQ(rows[0].label, "Box");
    EXPECT_TRUE(rows[0].account_created_by_host);
    EXPECT_EQ(*view, tenant_view_json(rows[0]));

    // Enrolling again reuses the account and keeps what the first enrollment recorded.
    h.homes->creates = false;
    h.lines.clear();
    req.label.reset();
    req.machine_id = "My Box!";
    ASSERT_TRUE(h.run(req));
    EXPECT_EQ(h.lines[3], "Reusing the existing account and home directory");
    const std::vector<Tenant> again = load_tenants(h.dir.path());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].created_at, rows[0].created_at);
    EXPECT_EQ(again[0].label, "Box");
    EXPECT_EQ(again[0].machine_id, "My-Box");
    EXPECT_TRUE(again[0].account_created_by_host);
}

TEST(provision, StopsAndFailuresRemoveOnlyAnAccountTheyCreated) {
    struct Case {
        const char* stop_at;
        bool creates;
        bool start_fails;
        const char* error;
        bool destroyed;
    };
    for (const Case& c : {
             Case{"Installed the machine credential", true, false, "cancelled", true},
             Case{"Installed the machine credential", false, false, "cancelled", false},
             Case{"Preparing an account for ws1 on mid", true, false, "cancelled", false},
             Case{"", true, true, "helper said no", true},
         }) {
        ProvisionHost h;
        h.homes->creates = c.creates;
        if (*c.stop_at) h.stop_at = c.stop_at;
        if (c.start_fails) h.homes->start_result = fail("helper said no");
        ProvisionRequest req;
        req.workspace = "ws1";
        auto r = h.run(req);
        ASSERT_FALSE(r) << c.stop_at;
        EXPECT_EQ(r.error().message, c.error) << c.stop_at;
        const bool destroyed = !h.homes->asked.empty() && h.homes->asked.back().starts_with("destroy ");
        EXPECT_EQ(destroyed, c.destroyed) << c.stop_at;
        EXPECT_TRUE(load_tenants(h.dir.path()).empty()) << c.stop_at;
    }
}

TEST(provision, RefusalsComeBeforeAnyAccountIsTouched) {
    auto row = [](std::string ws, std::string account, std::optional<std::string> by) {
        Tenant t;
        t.workspace = std::move(ws);
        t.os_user = std::move(account);
        t.machine_id = "m";
        t.created_at = 3;
        t.created_by = std::move(by);
        return t;
    };
    struct Case {
        std::vector<Tenant> rows;
        std::map<std::string, std::string> mappings;
        std::string token;
        std::string user;
        std::string error;
    };
    const std::string derived = *derive_account_name("ws1", "u1");
    const std::vector<Case> cases = {
        {{}, {}, provision_test_token(R"({"sub":"u1","workspace":"ws9"})"), "u1",
         "the supplied token belongs to workspace \"ws9\", not \"ws1\" — mint the machine token in the workspace you "
         "are enrolling"},
        {{row("ws1", "tarnkit-old", std::nullopt)}, {}, "", "u1",
         "this host already has a machine for workspace \"ws1\" (account \"tarnkit-old\") that predates per-person "
         "tenancies and cannot be attributed to anyone. An administrator on this computer must settle it — `tarn "
         "provider remove ws1` ends that tenancy, or map an account for you explicitly."},
        {{row("ws2", derived, "u1")}, {}, "", "u1",
         "account \"" + derived + "\" is already bound to a tenancy in workspace \"ws2\" — an administrator must map "
         "this workspace explicitly"},
        {{}, {{"u1", " root "}}, "", "u1", "refusing to use the reserved account \"root\""},
        {{}, {}, "", "u2",
         "this computer is not shared with an organization, so only its owner may create machines here — share it "
         "with `tarn provider org <slug>`"},
        {{}, {}, " ", "u1", "createTenant requires {token} — the machine token minted by your own session"},
    };
    for (const Case& c : cases) {
        ProvisionHost h;
        h.config.mappings = c.mappings;
        ASSERT_TRUE(save_tenants(h.dir.path(), c.rows));
        ProvisionRequest req;
        req.workspace = "ws1";
        req.token = c.token;
        auto r = h.run(req, c.user);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_TRUE(h.homes->asked.empty()) << c.error;
        EXPECT_EQ(load_tenants(h.dir.path()), c.rows) << c.error;
    }
}

// A removal (kept or destroyed) or a suspend made while the tenancy is provisioned, before its
// daemon is started or while it starts, for a new tenancy and for a tombstone enrolled again: the
// tenancy stays as the removal or suspend left it, the call answers why, and no daemon is left.
TEST(provision, ATenancyEndedWhileItIsProvisionedStaysEnded) {
    enum class Act { remove, destroy, suspend };
    enum class When { before_start, while_starting };
    const std::string ended = "the tenancy was ended while it was being provisioned";
    const std::string suspended = "the tenancy was suspended while it was being provisioned";
    struct Case {
        Act act;
        When when;
        bool tombstone;
        std::string error;
        std::optional<TenantState> state;  // nothing: the row is gone
    };
    for (const Case& c : {
             Case{Act::remove, When::before_start, false, ended, TenantState::Removed},
             Case{Act::remove, When::while_starting, false, ended, TenantState::Removed},
             Case{Act::destroy, When::before_start, false, ended, std::nullopt},
             Case{Act::destroy, When::while_starting, false, ended, std::nullopt},
             Case{Act::suspend, When::while_starting, false, suspended, TenantState::Suspended},
             Case{Act::remove, When::before_start, true, ended, TenantState::Removed},
             Case{Act::remove, When::while_starting, true, ended, TenantState::Removed},
             // A tombstone suspended while it is enrolled again was never re-enrolled: it stays one.
             Case{Act::suspend, When::while_starting, true, suspended, TenantState::Removed},
         }) {
        const std::string name = fmt::format("act {} when {} tombstone {}", int(c.act), int(c.when), c.tombstone);
        ProvisionHost h;
        ProvisionRequest req;
        req.workspace = "ws1";
        if (c.tombstone) {
            ASSERT_TRUE(h.run(req)) << name;
            const Tenant made = h.row_of("ws1", "u1");
            ASSERT_TRUE(end_tenancy(*h.homes, h.dir.path(), made, false)) << name;
            h.homes->asked.clear();
        }
        auto act = [&] {
            const Tenant now = h.row_of("ws1", "u1");
            EXPECT_TRUE(now.provisioning) << name;
            if (c.act == Act::suspend) {
                EXPECT_TRUE(tenant_run_turn(*h.homes, h.dir.path(), now, TenantRun::stop, 0)) << name;
            } else {
                EXPECT_TRUE(end_tenancy(*h.homes, h.dir.path(), now, c.act == Act::destroy)) << name;
            }
        };
        if (c.when == When::before_start) {
            h.on_line = [&](std::string_view line) {
                if (line.starts_with("Starting the machine")) act();
            };
        } else {
            h.homes->on_start = act;
        }
        auto r = h.run(req);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message, c.error) << name;
        const std::vector<std::string>& asked = h.homes->asked;
        const auto started = std::find(asked.begin(), asked.end(), "start mid-ws1");
        if (c.when == When::before_start) EXPECT_EQ(started, asked.end()) << name;
        else EXPECT_NE(std::find(started, asked.end(), "stop"), asked.end()) << name;
        const std::vector<Tenant> rows = load_tenants(h.dir.path());
        if (!c.state) {
            EXPECT_TRUE(rows.empty()) << name;
            continue;
        }
        ASSERT_EQ(rows.size(), 1u) << name;
        EXPECT_EQ(rows[0].state, *c.state) << name;
        if (c.act == Act::remove) {
            EXPECT_FALSE(rows[0].provisioning) << name;
        }
        if (c.act == Act::suspend && !c.tombstone) {
            EXPECT_EQ(rows[0].provisioning, kSuspendedWhileProvisioning) << name;
        }
    }
}

// A re-enrollment meets the tenancy's turns one at a time: a resume that read the row before the
// re-enrollment marked it has written it before the mark is set (never an active row still marked
// as being provisioned), and the tenancy it makes active carries no reason for a host suspension.
TEST(provision, AReEnrollmentWaitsForATurnOnItsRowAndClearsAHostSuspension) {
    for (const bool racing_resume : {false, true}) {
        ProvisionHost h;
        ProvisionRequest req;
        req.workspace = "ws1";
        ASSERT_TRUE(h.run(req));
        h.homes->creates = false;
        h.homes->finds = true;
        // As the supervisor leaves a tenancy whose daemon took another id twice.
        ASSERT_TRUE(tenant_row_update(h.dir.path(), h.row_of("ws1", "u1"), [](Tenant& r) -> Result<bool> {
            r.state = TenantState::Suspended;
            r.suspended_for = "answered as mid again after being stopped";
            r.id_taken_at = 1;
            return false;
        }));
        if (!racing_resume) {
            ASSERT_TRUE(h.run(req));
        } else {
            std::thread enrolling;
            Result<Json> enrolled = fail("not run");
            std::atomic<bool> came = false, marked = false, resumed_done = false;
            auto wait_for = [](const std::atomic<bool>& flag) {
                for (int i = 0; i < 100 && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            };
            // The re-enrollment, once it has marked the row, waits for the resume to have answered.
            h.on_line = [&](std::string_view line) {
                if (!line.starts_with("Reusing the existing account")) return;
                marked = true;
                wait_for(resumed_done);
            };
            // While the resume holds its turn (starting the daemon), the re-enrollment comes in; the
            // mark cannot be set while the turn is held, so this bounded wait for it runs out.
            h.homes->on_start = [&] {
                if (came.exchange(true)) return;
                enrolling = std::thread([&] { enrolled = h.run(req); });
                wait_for(marked);
            };
            auto resumed = tenant_run_turn(*h.homes, h.dir.path(), h.row_of("ws1", "u1"), TenantRun::start, 0);
            resumed_done = true;
            if (enrolling.joinable()) enrolling.join();
            ASSERT_TRUE(came);
            ASSERT_TRUE(resumed) << resumed.error().message;
            EXPECT_EQ(resumed->state, TenantState::Active);
            EXPECT_FALSE(resumed->provisioning) << *resumed->provisioning;
            ASSERT_TRUE(enrolled) << enrolled.error().message;
        }
        const Tenant row = h.row_of("ws1", "u1");
        EXPECT_EQ(row.state, TenantState::Active) << racing_resume;
        EXPECT_FALSE(row.provisioning) << racing_resume;
        EXPECT_FALSE(row.suspended_for) << racing_resume;
    }
}

// Without `machineId` the first person of a workspace gets "{host}-{workspace}", the next ones that
// with a digest of who they are, the same at every enrollment; two enrolling at once both get a
// tenancy; a tenancy keeps the id it has; a refusal never advises what the caller already did.
Result<Json> provision_enroll_as(ProvisionHost& h, const std::string& user,
                                 std::optional<std::string> machine_id = std::nullopt) {
    h.config.org = "acme";
    ProvisionRequest req;
    req.workspace = "ws1";
    req.token = provision_test_token(fmt::format(R"({{"sub":"{}","workspace":"ws1"}})", user));
    req.machine_id = std::move(machine_id);
    return h.run(req, user, std::vector<std::string>{"acme"});
}

std::string provision_digest(std::string_view user) { return fmt::format("{:016x}", fnv1a64(user)).substr(0, 8); }

TEST(provision, TheDefaultMachineIdIsEachPersonsOwn) {
    ProvisionHost h;
    auto enroll = [&](const std::string& user, std::optional<std::string> machine_id = std::nullopt) {
        return provision_enroll_as(h, user, std::move(machine_id));
    };
    auto digest = provision_digest;

    ASSERT_TRUE(enroll("u1"));
    ASSERT_TRUE(enroll("u2"));
    EXPECT_EQ(h.row_of("ws1", "u1").machine_id, "mid-ws1");
    EXPECT_EQ(h.row_of("ws1", "u2").machine_id, "mid-ws1-" + digest("u2"));
    ASSERT_TRUE(enroll("u2"));
    ASSERT_TRUE(enroll("u1"));
    EXPECT_EQ(h.row_of("ws1", "u2").machine_id, "mid-ws1-" + digest("u2"));
    EXPECT_EQ(h.row_of("ws1", "u1").machine_id, "mid-ws1");

    // A tenancy made under an id of its own keeps it when enrolled again without one.
    std::vector<Tenant> rows = load_tenants(h.dir.path());
    for (Tenant& t : rows)
        if (t.created_by == "u1") t.machine_id = "first-box";
    ASSERT_TRUE(save_tenants(h.dir.path(), rows));
    ASSERT_TRUE(enroll("u1"));
    EXPECT_EQ(h.row_of("ws1", "u1").machine_id, "first-box");

    // Asked for a taken id, the caller may leave it out; left out and taken, it may name one.
    EXPECT_EQ(enroll("u5", "first-box").error().message,
              "machine id \"first-box\" is already used on this host — choose another, or leave `machineId` out and "
              "this host names the machine");
    rows = load_tenants(h.dir.path());
    rows[0].machine_id = "mid-ws1";
    rows[1].machine_id = "mid-ws1-" + digest("u5");
    ASSERT_TRUE(save_tenants(h.dir.path(), rows));
    EXPECT_EQ(enroll("u5").error().message, "machine id \"mid-ws1-" + digest("u5") +
                                                "\" is already used on this host — name the machine yourself with "
                                                "`machineId`");
}

// Two people enrolling at once: u2's enrollment runs to its end while u1's makes its account.
// Both are made; the one that records second is told apart by its digest.
TEST(provision, TwoPeopleEnrollingAtOnceBothGetAMachine) {
    ProvisionHost h;
    h.homes->on_ensure = [&] { EXPECT_TRUE(provision_enroll_as(h, "u2")); };
    auto first = provision_enroll_as(h, "u1");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(h.row_of("ws1", "u2").machine_id, "mid-ws1");
    EXPECT_EQ(h.row_of("ws1", "u1").machine_id, "mid-ws1-" + provision_digest("u1"));
    EXPECT_EQ((*first)["machineId"], "mid-ws1-" + provision_digest("u1"));
    EXPECT_EQ(h.row_of("ws1", "u1").state, TenantState::Active);
}

TEST(provision, DerivedNamesAndSlugs) {
    auto team = derive_account_name("Team Alpha/2024 Project", "someone");
    ASSERT_TRUE(team);
    EXPECT_TRUE(team->starts_with("tarnkit-team-alpha-202-")) << *team;
    EXPECT_EQ(team->size(), 31u);
    EXPECT_EQ(derive_account_name("ÄÖÜ", "u1").error().message, "cannot derive an account name from an empty workspace");
    EXPECT_EQ(derive_account_name("ws1", "   ").error().message,
              "cannot derive an account name without an authenticated mesh identity");
    EXPECT_EQ(*derive_account_name("ws1", " u1 "), "tarnkit-ws1-08c47b07");

    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"My Box!", "My-Box"}, {"!!!", ""}, {"a.b_c-d", "a.b_c-d"}, {std::string(70, 'x'), std::string(64, 'x')}})
        EXPECT_EQ(machine_id_slug(in), out) << in;
}

}  // namespace
}  // namespace tarn::hosting
