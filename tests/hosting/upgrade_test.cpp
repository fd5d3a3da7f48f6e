// The hosted plane's supervision pass against a recording tenant backend, the recording of an
// upgrade phase in the status record, and the host supervisor's own lines.
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "hosting/homes_fixture.hpp"
#include "hosting/supervisor.hpp"
#include "hosting/upgrade.hpp"
#include "base/clock.hpp"
#include "support/testing.hpp"
#include "update/policy/status.hpp"

namespace tarn::hosting {
namespace {

namespace fs = std::filesystem;

// Each account's home lies under the test's directory; the daemon status is per account.
struct UpgradeHomes final : QuietTenantHomes {
    fs::path root;
    std::map<std::string, Result<DaemonStatus>> status;
    std::map<std::string, Json> replies;  // what each account's daemon answers a status request
    std::vector<std::string> asked;

    TenantHome home_of(const std::string& account) const {
        return TenantHome{account, root / account, root / account / ".tarn", 1001, false};
    }
    // Supervision opens existing homes only: an ensure would create an account.
    Result<TenantHome> ensure_home(const TenantKey& key) override {
        asked.push_back("ensure " + key.account);
        return home_of(key.account);
    }
    Result<std::optional<TenantHome>> find_home(const TenantKey& key) override {
        if (key.account == "tarnkit-gone") return std::optional<TenantHome>();
        return std::optional<TenantHome>(home_of(key.account));
    }
    Result<void> set_running(const TenantHome& home, TenantRun run, uint64_t idle) override {
        asked.push_back(std::string(run == TenantRun::start ? "start " : "stop ") + home.account + " " +
                        std::to_string(idle));
        return {};
    }
    Result<DaemonStatus> daemon_status(const TenantHome& home) override {
        auto it = status.find(home.account);
        return it == status.end() ? Result<DaemonStatus>(DaemonStatus{}) : it->second;
    }
    Result<void> end_processes(const TenantHome& home) override {
        asked.push_back("end " + home.account);
        return {};
    }
    MeshProbe probe_mesh_link(const TenantHome& home) override {
        auto it = replies.find(home.account);
        if (it == replies.end()) return MeshProbe{std::nullopt, "did not answer"};
        return MeshProbe{it->second, {}};
    }
};

Tenant upgrade_row(std::string account, TenantState state = TenantState::Active) {
    Tenant t;
    t.workspace = "ws-" + account.substr(8);
    t.os_user = std::move(account);
    t.machine_id = "m-" + t.os_user;
    t.state = state;
    return t;
}

// A row a provisioning is working on, left active by the build before the mark (a re-enrollment).
Tenant provisioning_row(std::string account) {
    Tenant t = upgrade_row(std::move(account));
    t.provisioning = "credential";
    return t;
}

TEST(HostedPlane, SupervisionEnforcesEachRowsStateAndAnswersATakenIdOnce) {
    test::TempDir dir;
    HostConfig config;
    config.enabled = true;
    config.idle_timeout_sec = 900;
    ASSERT_TRUE(host_config_json(dir.path(), config));
    const uint64_t now = now_ms();
    auto taken_before = [](Tenant t, uint64_t at) {
        t.id_taken_at = at;
        return t;
    };
    Tenant banned = upgrade_row("tarnkit-banned", TenantState::Suspended);
    banned.suspended_for = "answered as host-id again after being stopped";
    ASSERT_TRUE(save_tenants(dir.path(), {upgrade_row("tarnkit-down"), upgrade_row("tarnkit-running"),
                                          upgrade_row("tarnkit-idle"), upgrade_row("tarnkit-marker"),
                                          upgrade_row("tarnkit-unknown"), upgrade_row("tarnkit-gone"),
                                          upgrade_row("tarnkit-held", TenantState::Suspended), banned,
                                          upgrade_row("tarnkit-over", TenantState::Removed),
                                          upgrade_row("tarnkit-own"), upgrade_row("tarnkit-taken"),
                                          taken_before(upgrade_row("tarnkit-again"), now - 60'000),
                                          taken_before(upgrade_row("tarnkit-stale"), now - 7'200'000),
                                          upgrade_row("tarnkit-odd"), provisioning_row("tarnkit-making")}));
    UpgradeHomes homes;
    homes.root = dir / "homes";
    homes.status["tarnkit-running"] = DaemonStatus{.running = true};
    homes.status["tarnkit-idle"] = DaemonStatus{.idle_stopped = true};
    // The helper said nothing about idleness: the marker file decides.
    fs::create_directories(homes.root / "tarnkit-marker" / ".tarn");
    std::ofstream(homes.root / "tarnkit-marker" / ".tarn" / "idle-stopped") << "1\n";
    // A failed status call is treated as a daemon that is down.
    homes.status["tarnkit-unknown"] = fail("helper timed out");
    // A suspended tenancy's daemon found running (started by hand) is stopped; an ended one's too.
    homes.status["tarnkit-held"] = DaemonStatus{.running = true};
    // One the host suspended has every process of its account ended on every pass, though nothing
    // listens on its socket: what it started elsewhere is not seen there.
    // Running daemons answering under their own id, under the host's (started by hand in the
    // account), under another row's id a second time within the window, under the host's after a
    // stop long ago, and under an id that is no word at all.
    for (const char* account : {"tarnkit-own", "tarnkit-taken", "tarnkit-again", "tarnkit-stale", "tarnkit-odd"})
        homes.status[account] = DaemonStatus{.running = true};
    homes.replies["tarnkit-own"] = Json{{"machine_id", "m-tarnkit-own"}};
    homes.replies["tarnkit-taken"] = Json{{"machine_id", "host-id"}};
    homes.replies["tarnkit-again"] = Json{{"machine_id", "m-tarnkit-own"}};
    homes.replies["tarnkit-stale"] = Json{{"machine_id", "host-id"}};
    homes.replies["tarnkit-odd"] = Json{{"machine_id", "two\nlines"}};
    homes.status["tarnkit-making"] = DaemonStatus{};

    const SupervisionCounts counts = supervise_tenants_at_start(dir.path(), homes, "host-id");

    EXPECT_EQ(counts.supervised, 11u);
    EXPECT_EQ(counts.restarted, 5u);
    EXPECT_EQ(homes.asked, (std::vector<std::string>{
                               "start tarnkit-down 900", "start tarnkit-unknown 900", "stop tarnkit-held 0",
                               "end tarnkit-banned",
                               "stop tarnkit-taken 900", "start tarnkit-taken 900",
                               // the second time: suspended, and its processes ended rather than restarted
                               "end tarnkit-again", "stop tarnkit-stale 900", "start tarnkit-stale 900",
                               "stop tarnkit-odd 900", "start tarnkit-odd 900"}));
    std::map<std::string, Tenant> rows;
    for (const Tenant& t : load_tenants(dir.path())) rows[t.os_user] = t;
    EXPECT_EQ(rows["tarnkit-again"].state, TenantState::Suspended);
    EXPECT_EQ(rows["tarnkit-again"].suspended_for, "answered as m-tarnkit-own again after being stopped");
    // Counted on the row: the host's id and another row's; an id that is no other machine's is not.
    EXPECT_TRUE(rows["tarnkit-taken"].id_taken_at && *rows["tarnkit-taken"].id_taken_at >= now);
    EXPECT_TRUE(rows["tarnkit-stale"].id_taken_at && *rows["tarnkit-stale"].id_taken_at >= now);
    EXPECT_FALSE(rows["tarnkit-odd"].id_taken_at);
    EXPECT_EQ(rows["tarnkit-taken"].state, TenantState::Active);
}

TEST(HostedPlane, GuardRefusesOnAComputerThatIsNotAHost) {
    test::TempDir dir;
    auto r = host_upgrade_guard(dir.path(), "/proc/self/exe", "00");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "this machine is not a host (hosting disabled) — nothing to upgrade");
}

TEST(HostedPlane, RecordingAPhaseKeepsTheCommitsOnlyOfAnUpgradeInProgress) {
    const std::string from = "1111111aaaa", to = "2222222bbbb";
    struct Case {
        const char* previous;  // nothing: no record
        bool kept;
    };
    for (const Case c : {Case{"started", true}, Case{"live", false}, Case{nullptr, false}}) {
        test::TempDir dir;
        if (c.previous) {
            Json prior = update::upgrade_status_record(c.previous, std::string("0.2.1"), std::string("0.2.2"),
                                                       std::nullopt, 5);
            prior = update::upgrade_status_with_commits(std::move(prior), from, to);
            ASSERT_TRUE(update::record_upgrade_status(dir.path(), prior, "test"));
        }
        ASSERT_TRUE(hosted_plane_upgrade_reconcile(dir.path(), "hosted-plane-done", std::nullopt, "0.2.288",
                                                   "1 tenant(s) restarted, 1 skipped, 0 failed"));
        const std::optional<Json> rec = update::read_upgrade_status(dir.path());
        ASSERT_TRUE(rec);
        const char* label = c.previous ? c.previous : "none";
        EXPECT_EQ(rec->value("phase", ""), "hosted-plane-done") << label;
        EXPECT_EQ(rec->value("to", ""), "0.2.288") << label;
        EXPECT_FALSE(rec->contains("from")) << label;
        EXPECT_EQ(rec->value("detail", ""), "1 tenant(s) restarted, 1 skipped, 0 failed") << label;
        EXPECT_EQ(rec->contains("fromCommit"), c.kept) << label;
        EXPECT_EQ(rec->contains("toCommit"), c.kept) << label;
        EXPECT_TRUE(upgrade_record_is_terminal(*rec));
    }
    EXPECT_FALSE(upgrade_record_is_terminal(Json{{"phase", "started"}}));
    EXPECT_FALSE(upgrade_record_is_terminal(Json{{"phase", 3}}));
    EXPECT_FALSE(upgrade_record_is_terminal(Json::object()));
}

TEST(HostSupervisor, RegisterBodyAndOrphanSweepLines) {
    EXPECT_EQ(json_compact(host_self_register_body("mid", std::nullopt)), R"({"host_id":"mid","label":null})");
    EXPECT_EQ(json_compact(host_self_register_body("mid", std::string("lab"))), R"({"host_id":"mid","label":"lab"})");
    EXPECT_FALSE(host_orphan_sweep_line(std::vector<std::string>{}));
    EXPECT_EQ(host_orphan_sweep_line(std::vector<std::string>{"tarnkit-a", "tarnkit-b"}),
              "[host] orphan sweep reclaimed 2 object(s): tarnkit-a, tarnkit-b");
    const Result<std::vector<std::string>> failed = fail("docker is down");
    EXPECT_EQ(host_orphan_sweep_line(failed), "[host] orphan sweep failed: docker is down");
}

}  // namespace
}  // namespace tarn::hosting
