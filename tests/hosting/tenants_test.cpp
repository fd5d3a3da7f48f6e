// The host's tenancy rows: a file reads strictly as its rows or as none, the written form keeps
// its members and order, a change replaces the tenancy's own row, and writers in several
// processes, or killed mid-write, never lose rows, tear the file or bury one they could not read.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "hosting/tenants/file.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using Kind = HostFileStatus::Kind;

// Puts a file in the host directory as someone editing it by hand would.
void plant_tenants(const fs::path& state_dir, std::string_view text) {
    // Created first because most callers plant into a fresh temporary directory where nothing has
    // saved yet; a directory that already exists is accepted as it is.
    fs::create_directories(host_dir(state_dir));
    test::write_file(tenants_path(state_dir), text);
}

// Rows built from the same arguments compare equal, which is what the whole-row comparisons below
// rest on. State and the account_created_by_host flag keep the type's defaults, which the written
// form shows as "active" and false.
Tenant row(std::string workspace, std::optional<std::string> by, std::string os_user = "tn-a") {
    Tenant t;
    t.workspace = std::move(workspace);
    t.os_user = std::move(os_user);
    // Reads t.workspace because the parameter has already been moved from; row("ws", ...)
    // therefore carries the machine id "m-ws".
    t.machine_id = "m-" + t.workspace;
    t.created_at = 1700000000000;
    t.created_by = std::move(by);
    return t;
}

TEST(tenants_file, ReadsStrictlyOrAsNoRows) {
    // The plain row must come out of a text whose optional members are absent or null, while the
    // rich one sets them all, so a value dropped or shifted by the array form breaks the equality.
    Tenant plain = row("ws", std::nullopt);
    Tenant rich = row("ws", "u1");
    rich.state = TenantState::Suspended;
    rich.label = "lab";
    rich.account_created_by_host = true;
    // Left without its closing brace so that a case can append more members, or repeat one, and
    // close the object itself.
    const std::string plain_row = R"({"workspace":"ws","osUser":"tn-a","machineId":"m-ws","createdAt":1700000000000)";
    // Rows default to none, so an unreadable case also proves that no partly read row is handed
    // back. The array form is positional and uses the member order of the object form. Unknown
    // members and trailing white space are accepted, but a missing version, a repeated key, text
    // after the value, a state in another case, and a fractional or negative time each cost the
    // whole file.
    struct Case {
        std::string text;
        Kind kind;
        std::vector<Tenant> rows = {};
    } cases[] = {
        {R"({"version":1})", Kind::Loaded},
        {"[1]", Kind::Loaded},
        {R"({"version":1,"tenants":[)" + plain_row + R"(,"createdBy":null,"label":null,"extra":[1]}]} )" "\n",
         Kind::Loaded, {plain}},
        {R"([1,[["ws","tn-a","m-ws","suspended",1700000000000,"u1","lab",true]]])", Kind::Loaded, {rich}},
        {"[]", Kind::Unreadable},
        {"not json", Kind::Unreadable},
        {R"({"tenants":[]})", Kind::Unreadable},
        {R"({"version":1} x)", Kind::Unreadable},
        {R"({"version":1,"version":1})", Kind::Unreadable},
        {R"({"version":1,"tenants":[)" + plain_row + R"(,"state":"Active"}]})", Kind::Unreadable},
        {R"({"version":1,"tenants":[)" + plain_row + R"(,"state":"paused"}]})", Kind::Unreadable},
        {R"({"version":1,"tenants":[{"workspace":"ws","osUser":"tn-a","machineId":"m","createdAt":1.5}]})",
         Kind::Unreadable},
        {R"({"version":1,"tenants":[{"workspace":"ws","osUser":"tn-a","machineId":"m","createdAt":-1}]})",
         Kind::Unreadable},
        {R"({"version":1,"tenants":[{"workspace":"ws","osUser":"tn-a","createdAt":1}]})", Kind::Unreadable},
        {R"({"version":1,"tenants":[)" + plain_row + R"(,"osUser":"tn-b"}]})", Kind::Unreadable},
    };
    for (const auto& c : cases) {
        TempDir d;
        plant_tenants(d.path(), c.text);
        const TenantsRecord r = tenants_record(d.path());
        EXPECT_EQ(r.status.kind, c.kind) << c.text << ": " << r.status.message;
        EXPECT_EQ(r.tenants, c.rows) << c.text;
        // The short form returns rows without a status, so its caller can't tell an unreadable
        // file from one that holds no rows.
        EXPECT_EQ(load_tenants(d.path()), c.rows) << c.text;
        EXPECT_EQ(read_file(tenants_path(d.path())), c.text) << "a read never rewrites the file";
    }
    // A missing file has a kind of its own, apart from Unreadable, although both give no rows.
    TempDir none;
    EXPECT_EQ(tenants_record(none.path()).status.kind, Kind::Missing);
    EXPECT_TRUE(load_tenants(none.path()).empty());

    // Called directly because the table compares only the status kind and would not notice a
    // change in the wording.
    auto bad = parse_tenant_state("paused");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "unknown tenant state \"paused\", expected \"active\", \"suspended\" or \"removed\"");
}

TEST(tenants_file, WrittenFormAndView) {
    TempDir d;
    // Nothing has created the host directory at this point, so saving has to make it, and an empty
    // list still produces a file with an empty array.
    ASSERT_TRUE(save_tenants(d.path(), {}));
    EXPECT_EQ(read_file(tenants_path(d.path())), "{\n  \"version\": 1,\n  \"tenants\": []\n}\n");
    EXPECT_EQ(test::mode_of(tenants_path(d.path())) & 0777, 0600u);

    // A row read without `state` is written back with it; the two optional texts stay out.
    plant_tenants(d.path(),
               R"({"version":1,"tenants":[{"createdAt":5,"machineId":"m","osUser":"tn-a","workspace":"ws"}]})");
    const std::vector<Tenant> rows = load_tenants(d.path());
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(save_tenants(d.path(), rows));
    // The planted members stood in a different order, createdAt first, so this order comes from
    // the writer and not from the file that was read.
    EXPECT_EQ(read_file(tenants_path(d.path())),
              "{\n"
              "  \"version\": 1,\n"
              "  \"tenants\": [\n"
              "    {\n"
              "      \"workspace\": \"ws\",\n"
              "      \"osUser\": \"tn-a\",\n"
              "      \"machineId\": \"m\",\n"
              "      \"state\": \"active\",\n"
              "      \"createdAt\": 5,\n"
              "      \"accountCreatedByHost\": false\n"
              "    }\n"
              "  ]\n"
              "}\n");
    // The view differs from the stored row in two ways: unset texts appear as null instead of
    // being left out, and accountCreatedByHost is not shown.
    EXPECT_EQ(json_compact(tenant_view_json(rows[0])),
              R"({"workspace":"ws","osUser":"tn-a","machineId":"m","state":"active","createdAt":5,)"
              R"("createdBy":null,"label":null})");
    Tenant full = row("ws", "u1");
    full.label = "lab";
    full.account_created_by_host = true;
    EXPECT_EQ(test::keys_of(tenant_row_json(full)),
              (std::vector<std::string>{"workspace", "osUser", "machineId", "state", "createdAt", "createdBy", "label",
                                        "accountCreatedByHost"}));
    // The fallback "" would come back if the member were absent, so this checks its presence as
    // well as its value.
    EXPECT_EQ(tenant_view_json(full).value("createdBy", ""), "u1");
    EXPECT_FALSE(tenant_view_json(full).contains("accountCreatedByHost"));
}

TEST(tenants_file, RowsOfATenancy) {
    // These two share a workspace and differ only in their creator, so they are separate
    // tenancies. An absent creator is a value to match and not a wildcard: it finds only rows that
    // have none. The workspace is compared with regard to case.
    const Tenant mine = row("ws", "u1");
    const Tenant legacy = row("ws", std::nullopt);
    EXPECT_TRUE(tenant_matches(mine, "u1", "ws"));
    EXPECT_FALSE(tenant_matches(legacy, "u1", "ws"));
    EXPECT_FALSE(tenant_matches(mine, std::nullopt, "ws"));
    EXPECT_TRUE(tenant_matches(legacy, std::nullopt, "ws"));
    EXPECT_FALSE(tenant_matches(mine, "u1", "WS"));

    TempDir d;
    // With no file and no rows the claimed set is known to be empty, in contrast to the last check
    // of this test.
    EXPECT_EQ(claimed_accounts({}, tenants_file_exists(d.path())), std::set<std::string>{});
    ASSERT_TRUE(upsert_tenant(d.path(), mine));
    ASSERT_TRUE(upsert_tenant(d.path(), legacy));
    ASSERT_TRUE(upsert_tenant(d.path(), row("other", "u1", "tn-c")));
    // Only the state and the account change; workspace and creator still match the first row, so
    // the upsert replaces that one and leaves three rows.
    Tenant suspended = mine;
    suspended.state = TenantState::Suspended;
    suspended.os_user = "tn-b";
    ASSERT_TRUE(upsert_tenant(d.path(), suspended));
    EXPECT_EQ(load_tenants(d.path()), (std::vector<Tenant>{suspended, legacy, row("other", "u1", "tn-c")}))
        << "replaced where it stood";
    EXPECT_EQ(tenants_of_workspace(d.path(), "ws"), (std::vector<Tenant>{suspended, legacy}));
    // "tn-a" remains claimed through the legacy row although the first row has moved to "tn-b",
    // and a suspended row still claims its account.
    EXPECT_EQ(claimed_accounts(load_tenants(d.path()), true), (std::set<std::string>{"tn-a", "tn-b", "tn-c"}));

    // Passing no creator removes the row without one and leaves u1's row in the same workspace.
    ASSERT_TRUE(remove_tenant_rows(d.path(), "ws", std::nullopt));
    EXPECT_EQ(load_tenants(d.path()), (std::vector<Tenant>{suspended, row("other", "u1", "tn-c")}));
    ASSERT_TRUE(remove_tenant_rows(d.path(), "ws", "u1"));
    ASSERT_TRUE(remove_tenant_rows(d.path(), "other", "u1"));
    EXPECT_TRUE(tenants_file_exists(d.path()));
    // No rows in a file that is there: the store cannot vouch that no account is claimed.
    EXPECT_EQ(claimed_accounts(load_tenants(d.path()), true), std::nullopt);
}

TEST(tenants_file, AChangeNeverBuriesAFileItCouldNotRead) {
    TempDir d;
    // One text is not JSON at all, the other is valid JSON whose row lacks required members; both
    // must block a change.
    for (std::string_view bad : {"not json", R"({"version":1,"tenants":[{"workspace":"ws"}]})"}) {
        plant_tenants(d.path(), bad);
        // Built from the error that a plain read reports, so each kind of change has to quote the
        // same reason.
        const std::string refusal =
            fmt::format("{} could not be read ({}) — refusing to overwrite it; fix or move the file first",
                        tenants_path(d.path()).string(), tenants_record(d.path()).status.error);
        // All three changes are attempted while the list is built, before the first check runs.
        // Even a save that replaces every row, and so needs none of the old ones, is refused.
        for (auto change : {upsert_tenant(d.path(), row("ws", "u1")), remove_tenant_rows(d.path(), "ws", "u1"),
                            save_tenants(d.path(), {})}) {
            ASSERT_FALSE(change);
            EXPECT_EQ(change.error().message, refusal);
        }
        EXPECT_EQ(read_file(tenants_path(d.path())), bad);
        // An unreadable file yields no answer about claimed accounts, which a caller must not take
        // for an empty set.
        EXPECT_EQ(claimed_accounts(load_tenants(d.path()), tenants_file_exists(d.path())), std::nullopt);
    }
}

TEST(tenants_file, WritersInEightProcessesLoseNoRows) {
    TempDir d;
    constexpr int kWriters = 8;
    constexpr int kRows = 50;
    std::vector<pid_t> writers;
    // Each row name holds the writer and the index, so no upsert replaces another's row and 8
    // writers with 50 rows each must end at 400.
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = ::fork();
        // The child reports through its exit status, since a failed expectation there would not
        // reach the parent's results. Leaving by _exit keeps it from running on into the parent's
        // part of the test.
        if (pid == 0) {
            int failed = 0;
            for (int i = 0; i < kRows; ++i)
                if (!upsert_tenant(d.path(), row(fmt::format("ws-{}-{}", w, i), fmt::format("u{}", w)))) ++failed;
            ::_exit(failed ? 1 : 0);
        }
        ASSERT_GT(pid, 0);
        writers.push_back(pid);
    }
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // WEXITSTATUS means something only after a normal exit, so a writer ended by a signal is
        // counted as failed too.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed an upsert";
    }
    const TenantsRecord r = tenants_record(d.path());
    EXPECT_EQ(r.status.kind, Kind::Loaded) << r.status.message;
    // A writer that saved over a list read before another writer's change would drop that row and
    // leave fewer than 400.
    EXPECT_EQ(r.tenants.size(), size_t(kWriters * kRows));
}

TEST(tenants_file, AWriterKilledMidWriteNeverLeavesATornFile) {
    TempDir d;
    std::vector<Tenant> rows;
    for (int i = 0; i < 40; ++i) rows.push_back(row(fmt::format("ws-{}", i), "u1"));
    ASSERT_TRUE(save_tenants(d.path(), rows));
    // The fixed seed repeats the same delays in every run, though where a kill lands still depends
    // on scheduling.
    std::mt19937 gen(11);
    for (int kill = 0; kill < 100; ++kill) {
        // The pipe tells the parent that the first save is over, so the kill falls among repeated
        // saves and not in the child's start-up.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            // The length runs from 1 (n = 0) to 40 (n = 39) and then starts again at 1. It is
            // never 0, which is why the parent may insist on a non-empty list after each kill.
            for (size_t n = 0;; ++n) {
                // A different length each time, so a torn write would show as a cut-off file.
                std::vector<Tenant> some(rows.begin(), rows.begin() + long(1 + n % rows.size()));
                (void)save_tenants(d.path(), some);
                if (n == 0) (void)!::write(ready[1], "r", 1);
            }
        }
        ASSERT_GT(pid, 0);
        ::close(ready[1]);
        // The parent has closed its own write end, so a child that died early gives end of file
        // here instead of blocking the read for good.
        char r;
        (void)!::read(ready[0], &r, 1);
        ::close(ready[0]);
        // Waits 0 to 2999 microseconds; SIGKILL can't be caught, so the child gets no chance to
        // finish or tidy up.
        std::this_thread::sleep_for(std::chrono::microseconds(gen() % 3000));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // Read only after waitpid has collected the child, so no save is still running.
        const TenantsRecord after = tenants_record(d.path());
        ASSERT_EQ(after.status.kind, Kind::Loaded) << "after kill " << kill << ": " << after.status.message;
        ASSERT_FALSE(after.tenants.empty());
    }
    // The next writer clears the temporaries the killed ones left, and is not refused.
    ASSERT_TRUE(upsert_tenant(d.path(), row("last", "u1")));
    for (const auto& e : fs::directory_iterator(host_dir(d.path())))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// The mode hosted machines get: an unreadable setting is enforced as the strictest mode, never
// the permissive default a missing file gives.
TEST(host_config, EgressModeFailsClosed) {
    TempDir none;
    const HostEgress open = host_egress_policy(none.path());
    EXPECT_EQ(open.mode, mesh::EgressPolicy::Open);
    EXPECT_EQ(open.warning, std::nullopt);
    EXPECT_FALSE(fs::exists(host_dir(none.path()))) << "reading creates nothing";

    TempDir d;
    fs::create_directories(host_dir(d.path()));
    test::write_file(host_config_path(d.path()), R"({"egress":"gated"})");
    EXPECT_EQ(host_egress_policy(d.path()).mode, mesh::EgressPolicy::Gated);
    EXPECT_EQ(host_egress_policy(d.path()).warning, std::nullopt);

    test::write_file(host_config_path(d.path()), "not json");
    const HostEgress closed = host_egress_policy(d.path());
    EXPECT_EQ(closed.mode, mesh::EgressPolicy::LocalOnly);
    EXPECT_EQ(closed.warning,
              fmt::format("this host's config could not be read ({}), so its egress policy is being enforced as "
                          "'local-only'. An unreadable policy must not resolve to the permissive one — fix the file "
                          "to restore the setting you chose.",
                          host_config_record(d.path()).status.message));
    // The expected text above is built from the reported message itself, so the path in it needs a
    // check of its own.
    EXPECT_NE(closed.warning->find(host_config_path(d.path()).string() + ": "), std::string::npos);
    EXPECT_EQ(read_file(host_config_path(d.path())), "not json");

    const auto gated = mesh::EgressPolicy::Gated;
    // One decision per harness, in the order asked, each equal to a direct call with neither base
    // URL set.
    EXPECT_EQ(egress_decisions_for(gated, {"claude", "codex", "pi"}),
              (std::vector<mesh::EgressDecision>{mesh::model_egress_remedy(gated, "claude", {}, {}),
                                                 mesh::model_egress_remedy(gated, "codex", {}, {}),
                                                 mesh::model_egress_remedy(gated, "pi", {}, {})}));
    // The base URLs reach every decision: the Anthropic-compatible one pins claude, not codex.
    const auto pinned = egress_decisions_for(gated, {"codex", "claude"}, std::string("https://gw.example"), {});
    // Asserted before indexing. The result keeps the requested order, so codex is at 0 and claude
    // at 1.
    ASSERT_EQ(pinned.size(), 2u);
    EXPECT_EQ(pinned[0].kind, mesh::EgressDecision::Kind::Refused);
    EXPECT_EQ(pinned[1].kind, mesh::EgressDecision::Kind::Allowed);
    EXPECT_EQ(pinned[1].harness, "claude");
}

}  // namespace
}  // namespace tarn::hosting
