// The host's account inventory and the orphan reclaim, and the shared row operations that open a
// tenancy's home: classes of accounts against rows and mappings, and every refusal that must come
// before anything is destroyed, against a recording tenant backend.
#include <gtest/gtest.h>

#include <algorithm>

#include "hosting/helper/homes.hpp"
#include "hosting/tenants/ops.hpp"
#include "hosting/service/inventory.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace {

namespace fs = std::filesystem;

Tenant inventory_row(std::string workspace, std::string account, TenantState state, bool created = true) {
    Tenant t;
    t.workspace = std::move(workspace);
    t.os_user = std::move(account);
    t.machine_id = "m-" + t.workspace;
    t.state = state;
    t.account_created_by_host = created;
    return t;
}

TEST(host_inventory, ClassesTarnkitAccountsAgainstRowsAndMappings) {
    const std::vector<Tenant> rows{
        inventory_row("ws-b", "tarnkit-b", TenantState::Removed),
        inventory_row("ws-d1", "tarnkit-d", TenantState::Active),
        inventory_row("ws-d2", "tarnkit-d", TenantState::Removed),  // the first row decides
        inventory_row("ws-e", "tarnkit-e", TenantState::Suspended),
    };
    HostConfig config;
    config.mappings = {{"u-c", "tarnkit-c"}, {"u-b", "tarnkit-b"}};
    const std::string passwd =
        "tarnkit-b:x:1003:1003::/home/tarnkit-b:/bin/bash\n"
        "tarnkit-a:x:1002:1002::/home/tarnkit-a:/bin/bash\n"
        "ci-runner:x:1001:1001::/home/ci-runner:/bin/bash\n"
        "tarnkit-short:x:1009\n"
        "tarnkit-e:x:1005:1005::/home/tarnkit-e:/bin/bash\n"
        "tarnkit-d:x:1004:1004::/home/tarnkit-d:/bin/bash\n"
        "tarnkit-c:x:1006:1006::/home/tarnkit-c:/bin/bash\n"
        "tarnkit-a:x:1002:1002::/home/tarnkit-a:/bin/bash\n";  // listed again by a second source
    const HostAccounts got = host_accounts_from(passwd, rows, config);
    EXPECT_TRUE(got.readable);
    const std::vector<HostAccountRow> want{
        {HostAccountKind::Orphan, std::nullopt, "tarnkit-a"},
        {HostAccountKind::Tombstone, "ws-b", "tarnkit-b"},  // a row outranks the mapping
        {HostAccountKind::Mapped, "u-c", "tarnkit-c"},
        {HostAccountKind::Live, std::nullopt, "tarnkit-d"},
        {HostAccountKind::Live, std::nullopt, "tarnkit-e"},
    };
    EXPECT_EQ(got.rows, want);

    // Lines that are no accounts make the list unreadable, so an empty one means nothing.
    for (const std::string text : {"", "garbage\n", "a:b:c\n"}) {
        auto none = host_accounts_from(text, rows, config);
        EXPECT_FALSE(none.readable) << text;
        EXPECT_TRUE(none.rows.empty());
    }
    EXPECT_EQ(host_account_kind_word(HostAccountKind::Tombstone), "tombstone");
}

// A tenant backend that answers from fixed values and records what it was asked.
struct RecordingHomes final : TenantHomes {
    std::optional<Result<std::optional<TenantHome>>> found;  // nothing: no account
    Result<DaemonStatus> status = DaemonStatus{};
    Result<void> destroyed = {};
    std::vector<std::string> asked;

    Result<TenantHome> ensure_home(const TenantKey& key) override {
        asked.push_back("ensure " + key.workspace + " " + key.account + " " + key.machine_id);
        return TenantHome{key.account, "/home/" + key.account, "/home/" + key.account + "/.tarn", 1001, true};
    }
    Result<std::optional<TenantHome>> find_home(const TenantKey& key) override {
        asked.push_back("find " + key.workspace + " " + key.account + " " + key.machine_id);
        if (found) return *found;
        return std::optional<TenantHome>();
    }
    Result<void> place_credential(const TenantHome&, std::string_view, std::string_view, std::string_view,
                                  const std::optional<std::string>&) override { return {}; }
    Result<void> stopped = {};
    Result<void> set_running(const TenantHome& home, TenantRun run, uint64_t) override {
        asked.push_back((run == TenantRun::stop ? "stop " : "start ") + home.account);
        return stopped;
    }
    Result<DaemonStatus> daemon_status(const TenantHome& home) override {
        asked.push_back("status " + home.account);
        return status;
    }
    MeshProbe probe_mesh_link(const TenantHome&) override { return {}; }
    Result<void> destroy_home(const TenantHome&, bool) override { return {}; }
    Result<std::vector<std::string>> sweep_orphans(const std::optional<std::set<std::string>>&) override {
        return std::vector<std::string>{};
    }
    Result<void> destroy_by_name(std::string_view name) override {
        asked.push_back("destroy " + std::string(name));
        return destroyed;
    }
    Result<void> write_hosted_by(const TenantHome&, std::string_view) override { return {}; }
    Result<void> write_pi_extensions(const TenantHome&, const std::vector<std::string>&) override { return {}; }
    Result<void> write_harnesses(const TenantHome&, const std::vector<std::string>&) override { return {}; }
    Result<void> give_sandbox_image(const TenantHome&, std::string_view) override { return {}; }
};

TenantHome inventory_home(std::string account) {
    return TenantHome{account, "/home/" + account, "/home/" + account + "/.tarn", 1001, false};
}

TEST(host_inventory, ReclaimRefusesEveryBoundOrBusyAccountBeforeDestroying) {
    HostAccounts inv;
    inv.readable = true;
    inv.rows = {
        {HostAccountKind::Orphan, std::nullopt, "tarnkit-a"},
        {HostAccountKind::Tombstone, "ws-b", "tarnkit-b"},
        {HostAccountKind::Mapped, "u-c", "tarnkit-c"},
        {HostAccountKind::Live, std::nullopt, "tarnkit-d"},
    };
    const std::pair<std::string, std::string> refusals[] = {
        {"tarnkit-z", "no tarnkit-* account named \"tarnkit-z\" on this host (run `tarn provider orphans` for the list)"},
        {"tarnkit-A", "no tarnkit-* account named \"tarnkit-A\" on this host (run `tarn provider orphans` for the list)"},
        {"tarnkit-d", "\"tarnkit-d\" belongs to a live tenancy, not an orphan — end it with `tarn provider remove "
                      "<workspace>`"},
        {"tarnkit-b", "\"tarnkit-b\" is a retained tombstone for workspace \"ws-b\", not an orphan. Its account is "
                      "held deliberately; end it with `tarn provider remove ws-b --destroy`, which drops the account "
                      "and the row together"},
        {"tarnkit-c", "\"tarnkit-c\" is bound to \"u-c\" by an administrator's mapping, not an orphan — it has no "
                      "tenant row only because that user has not enrolled yet. Remove the mapping first with `tarn "
                      "provider map u-c` if that is really what you want"},
    };
    RecordingHomes homes;
    for (const auto& [name, text] : refusals) EXPECT_EQ(reclaim_orphan(homes, inv, name).error().message, text);
    EXPECT_TRUE(homes.asked.empty());

    // A running daemon of an orphan is stopped through the helper before the account goes; one
    // that cannot be stopped is left, with the command that stops it.
    homes.found = std::optional<TenantHome>(inventory_home("tarnkit-a"));
    homes.status = DaemonStatus{true, 12u, std::nullopt, {}, {}};
    EXPECT_TRUE(reclaim_orphan(homes, inv, "tarnkit-a"));
    EXPECT_EQ(homes.asked, (std::vector<std::string>{"find  tarnkit-a ", "status tarnkit-a", "stop tarnkit-a",
                                                     "destroy tarnkit-a"}));
    homes.asked.clear();
    homes.stopped = fail("runuser failed");
    EXPECT_EQ(reclaim_orphan(homes, inv, "tarnkit-a").error().message,
              "\"tarnkit-a\" has a RUNNING daemon that could not be stopped (runuser failed) — stop it with `sudo "
              "/usr/local/lib/tarn/tarn-hostd __host_helper stop-daemon tarnkit-a " +
                  inventory_home("tarnkit-a").state_dir.string() + "` and retry");
    EXPECT_EQ(homes.asked, (std::vector<std::string>{"find  tarnkit-a ", "status tarnkit-a", "stop tarnkit-a"}));
    homes.stopped = {};

    // Rows or mappings that could not be read make any account look like an orphan.
    homes.asked.clear();
    HostAccounts blind = inv;
    blind.bindings_known = false;
    EXPECT_FALSE(reclaim_orphan(homes, blind, "tarnkit-a"));
    EXPECT_TRUE(homes.asked.empty());
}

TEST(host_inventory, ReclaimDestroysAnIdleOrphanAndPassesTheBackendsErrors) {
    HostAccounts inv{{{HostAccountKind::Orphan, std::nullopt, "tarnkit-a"}}, true, true};
    {
        // An unmeasured status counts as stopped: userdel itself refuses an account with processes.
        RecordingHomes homes;
        homes.found = std::optional<TenantHome>(inventory_home("tarnkit-a"));
        homes.status = fail("privileged helper `daemon-status` failed: exit status 1");
        ASSERT_TRUE(reclaim_orphan(homes, inv, "tarnkit-a"));
        EXPECT_EQ(homes.asked.back(), "destroy tarnkit-a");
    }
    {
        // An account already gone skips the status and still reaches the destroy, which says why.
        RecordingHomes homes;
        homes.destroyed = fail("privileged helper `destroy-user` failed: error: no such account \"tarnkit-a\"");
        EXPECT_EQ(reclaim_orphan(homes, inv, "tarnkit-a").error().message,
                  "privileged helper `destroy-user` failed: error: no such account \"tarnkit-a\"");
        EXPECT_EQ(homes.asked, (std::vector<std::string>{"find  tarnkit-a ", "destroy tarnkit-a"}));
    }
    {
        RecordingHomes homes;
        homes.found = Result<std::optional<TenantHome>>(fail("refusing to provision into privileged account"));
        EXPECT_FALSE(reclaim_orphan(homes, inv, "tarnkit-a"));
        EXPECT_EQ(homes.asked.size(), 1u);
    }
}

TEST(host_rows, OpeningARowsHomeTakesTheRowsCreationFlag) {
    RecordingHomes homes;
    const Tenant row = inventory_row("ws1", "tarnkit-ws1", TenantState::Active, true);
    // The account record cannot tell who made the account; the row can.
    homes.found = std::optional<TenantHome>(inventory_home("tarnkit-ws1"));
    auto opened = tenant_helper_call(homes, row);
    ASSERT_TRUE(opened && *opened);
    EXPECT_TRUE((*opened)->created_by_host);

    auto existing = tenant_existing_home(homes, inventory_row("ws1", "tarnkit-ws1", TenantState::Active, false));
    ASSERT_TRUE(existing);
    EXPECT_FALSE(existing->created_by_host);

    homes.status = DaemonStatus{true, 5u, "supervised", true, std::vector<std::string>{"claude"}};
    auto status = tenant_daemon_status(homes, row);
    ASSERT_TRUE(status);
    // The view shows the status, never the tenant's own harness choice.
    EXPECT_EQ(json_compact(daemon_status_json(*status)), R"({"running":true,"pid":5,"detail":"supervised"})");

    homes.found.reset();
    EXPECT_EQ(json_compact(daemon_status_json(*tenant_daemon_status(homes, row))),
              R"({"running":false,"detail":"account tarnkit-ws1 is no longer on this computer"})");
    // A home that is gone is not made again: no road but an enrollment creates an account.
    EXPECT_EQ(tenant_existing_home(homes, row).error().message,
              "the account tarnkit-ws1 of the tenancy for ws1 is no longer on this computer — nothing was created; "
              "the tenancy must be enrolled again");
    EXPECT_EQ(std::count_if(homes.asked.begin(), homes.asked.end(), [](const std::string& a) {
                  return a.starts_with("ensure");
              }),
              0);
}

TEST(host_rows, IdleStopMarkerIsRemovedButNeverThroughALink) {
    test::TempDir t;
    fs::create_directories(t / "state");
    test::write_file(t / "state" / "idle-stopped", "1\n");
    clear_idle_stop_marker(t / "state");
    EXPECT_FALSE(fs::exists(t / "state" / "idle-stopped"));
    clear_idle_stop_marker(t / "state");  // already gone: nothing to say

    fs::create_directories(t / "elsewhere");
    test::write_file(t / "elsewhere" / "idle-stopped", "keep");
    fs::create_directory_symlink(t / "elsewhere", t / "linked");
    clear_idle_stop_marker(t / "linked");
    EXPECT_TRUE(fs::exists(t / "elsewhere" / "idle-stopped"));
}

}  // namespace
}  // namespace tarn::hosting

namespace tarn::hosting {
namespace {

TEST(host_inventory, ContainerTenantsAreTheirDirectoriesAgainstTheRows) {
    test::TempDir state;
    std::filesystem::create_directories(state / "host");
    test::write_file(state / "host" / "config.json", R"({"enabled":true,"provider":"container"})");
    test::write_file(state / "host" / "tenants.json",
                     R"({"version":1,"tenants":[{"workspace":"ws1","osUser":"t-live","machineId":"m","state":"active",)"
                     R"("createdAt":1,"createdBy":"u1"}]})");
    for (const char* dir : {"t-live", "t-half", ".tmp"}) std::filesystem::create_directories(state / "tenants" / dir);
    test::write_file(state / "tenants" / "a-file", "x");
    std::filesystem::create_directory_symlink("/etc", state / "tenants" / "t-link");
    const HostAccounts inv = host_accounts(state.path());
    ASSERT_TRUE(inv.readable);
    std::vector<std::pair<std::string, HostAccountKind>> got;
    for (const HostAccountRow& r : inv.rows) got.emplace_back(r.account, r.kind);
    // A half-made tenant (no row) is an orphan; a link or a file is no tenant at all.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, HostAccountKind>>{{"t-half", HostAccountKind::Orphan},
                                                                         {"t-live", HostAccountKind::Live}}));
}

}  // namespace
}  // namespace tarn::hosting
