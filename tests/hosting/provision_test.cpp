// Provisioning a tenant against a real host state directory and a tenant backend that records
// what it was asked: the order of the steps and their lines, what a stop or failure undoes, the
// refusals that come before any account is touched, and the names it derives.
#include <gtest/gtest.h>

#include "base/encoding.hpp"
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
        return TenantHome{key.account, "/nonexistent/" + key.account, "/nonexistent/" + key.account + "/.tarn", 1001,
                          creates};
    }
    Result<void> place_credential(const TenantHome&, std::string_view, std::string_view, std::string_view machine_id,
                                  const std::optional<std::string>& name) override {
        asked.push_back("credential " + std::string(machine_id) + " " + name.value_or("-"));
        return {};
    }
    Result<void> set_running(const TenantHome&, TenantRun run, uint64_t) override {
        asked.push_back(run == TenantRun::start ? "start" : "stop");
        return run == TenantRun::start ? start_result : Result<void>{};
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

    Result<Json> run(ProvisionRequest request, std::string user = "u1") {
        if (request.token.empty()) request.token = provision_test_token(R"({"sub":"u1","workspace":"ws1"})");
        ProvisionProgress sink = [this](std::string_view line) -> std::optional<std::string> {
            lines.emplace_back(line);
            if (stop_at && line == *stop_at) return std::string("cancelled");
            return std::nullopt;
        };
        return provision_tenant(ctx, config, request, ProvisionCaller{user, std::nullopt}, sink);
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
                                                        "credential mid-ws1 Box", "start"}));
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
