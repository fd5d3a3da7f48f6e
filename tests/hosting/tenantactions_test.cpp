// The tenant action verbs against a recording backend and a real tenants file: restart and upgrade
// with what the restarted daemon proves, suspend and resume, relogin's checks before anything is
// written, and ending a tenancy with and without its account.
#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

#include "homes_fixture.hpp"
#include "hosting/service/methods.hpp"
#include "hosting/tenants/actions.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace {

using namespace tarn::test;

namespace fs = std::filesystem;

// Accounts tarnkit-a and tarnkit-c exist; a start makes the account's daemon answer with `after`.
struct ActHomes : QuietTenantHomes {
    // Holds the acting calls and the probes, but not lookups. An empty log therefore means that
    // nothing was changed, not that nothing was looked up.
    std::vector<std::string> calls;
    std::map<std::string, Json> after;  // the reply once started; none: it never answers
    // Follows the last successful start or stop of each account. A daemon answers probes only
    // while this is true, so a reply proves that a start came first.
    std::map<std::string, bool> started;
    // Applies to starts alone; stops succeed whatever is set here.
    Result<void> start_result;

    // An unknown account gives an empty optional and not an error, which is how a verb can tell
    // "the account is gone" from "the lookup failed".
    Result<std::optional<TenantHome>> find_home(const TenantKey& key) override {
        if (key.account != "tarnkit-a" && key.account != "tarnkit-c") return std::optional<TenantHome>();
        return std::optional<TenantHome>(home_of(key.account));
    }
    // Logged so that a verb which recreates a missing account is caught by the tests expecting an
    // empty log.
    Result<TenantHome> ensure_home(const TenantKey& key) override {
        calls.push_back("ensure " + key.account);
        return home_of(key.account);
    }
    // The request is logged before a refused start returns. `started` then keeps the false left by
    // the stop before it, so later probes stay silent.
    Result<void> set_running(const TenantHome& home, TenantRun run, uint64_t idle) override {
        calls.push_back(fmt::format("{} {} {}", run == TenantRun::start ? "start" : "stop", home.account, idle));
        if (run == TenantRun::start && !start_result) return start_result;
        started[home.account] = run == TenantRun::start;
        return {};
    }
    // Both conditions matter: an account that was started but has no entry in `after` models a
    // daemon that comes up and stays silent.
    MeshProbe probe_mesh_link(const TenantHome& home) override {
        calls.push_back("probe " + home.account);
        if (started[home.account] && after.contains(home.account)) return MeshProbe{after[home.account], {}};
        return MeshProbe{std::nullopt, "connection refused"};
    }
    // Logs only whether a name was given, which is the trailing true or false of the entry.
    Result<void> place_credential(const TenantHome& home, std::string_view server, std::string_view token,
                                  std::string_view machine_id, const std::optional<std::string>& name) override {
        calls.push_back(fmt::format("place {} {} {} {} {}", home.account, server, token, machine_id, name.has_value()));
        return {};
    }
    Result<void> destroy_home(const TenantHome& home, bool remove_files) override {
        calls.push_back(fmt::format("destroy {} {}", home.account, remove_files));
        return {};
    }
    // The paths lie under a directory that should not exist, so a verb has to go through the
    // backend to reach a home.
    static TenantHome home_of(const std::string& account) {
        return TenantHome{account, "/nonexistent/" + account, "/nonexistent/" + account + "/.tarn", 1001, true};
    }
};

// Builds the control reply of a connected daemon. The doubled braces are fmt's escape for literal
// ones. With an empty `commit` the field is left out, for tests where the build does not matter.
Json act_online(std::string_view ws, std::string_view commit) {
    Json reply = Json::parse(fmt::format(R"({{"mesh_links":[{{"workspace":"{}","state":"connected"}}]}})", ws));
    if (!commit.empty()) reply["commit"] = commit;
    return reply;
}

struct ActFixture : ::testing::Test {
    TempDir dir;
    std::shared_ptr<ActHomes> homes = std::make_shared<ActHomes>();
    // Collects everything the verbs print. It grows from call to call, so a test clears it before
    // comparing a whole output again.
    std::string out;
    std::string stdin_text;
    TenantActionEnv env;

    ActFixture() {
        env.state_dir = dir.path();
        env.homes = homes;
        env.server = "https://vexil.test";
        // Nothing exists at this path until a test calls `helper_prints`.
        env.helper_program = dir / "tarn-hostd";
        // No wait between probes, so a test that uses up all 30 of them still ends at once.
        env.daemon_pause = std::chrono::milliseconds(0);
        env.say = [this](std::string_view t) { out += t; };
        // Reads `stdin_text` when it is called, so a test can change the input between two verbs.
        env.read_stdin = [this]() -> Result<std::string> { return stdin_text; };
        std::filesystem::create_directories(dir / "host");
        // The timeout of 600 is the number that appears in the expected start and stop entries.
        write_file(dir / "host/config.json", R"({"enabled":true,"provider":"os-user","idleTimeoutSec":600})");
        // A: ws1 serving the helper's build; B: ws2 over; C: ws3 with its daemon silent.
        write_rows(R"([{"workspace":"ws1","osUser":"tarnkit-a","machineId":"m-a","state":"active","createdAt":1,
            "createdBy":"u1","accountCreatedByHost":true},
          {"workspace":"ws2","osUser":"tarnkit-b","machineId":"m-b","state":"removed","createdAt":1,
            "createdBy":"u1","accountCreatedByHost":true},
          {"workspace":"ws3","osUser":"tarnkit-c","machineId":"m-c","state":"active","createdAt":1,
            "createdBy":"u1","accountCreatedByHost":true}])");
    }

    // Replaces the whole tenants file, so rows that are not passed in are gone afterwards.
    void write_rows(std::string_view rows) {
        write_file(dir / "host/tenants.json", fmt::format(R"({{"version":1,"tenants":{}}})", rows));
    }
    // Installs a small shell script as the helper, printing the given line when run. The text sits
    // inside single quotes, so it must not contain one itself.
    void helper_prints(std::string_view text) {
        write_file(env.helper_program, fmt::format("#!/bin/sh\necho '{}'\n", text));
        ::chmod(env.helper_program.c_str(), 0755);
    }
    // A fixed picture of the three tenancies, built without reading the tenants file. It goes
    // stale as soon as a test changes a row, and several tests rely on that gap between listing
    // and acting.
    std::vector<TenantLiveRow> live() const {
        std::vector<TenantLiveRow> rows(3);
        const char* ws[] = {"ws1", "ws2", "ws3"};
        const char* acct[] = {"tarnkit-a", "tarnkit-b", "tarnkit-c"};
        for (size_t i = 0; i < 3; ++i) {
            rows[i].workspace = ws[i];
            rows[i].os_user = acct[i];
            // Index 8 is the letter after "tarnkit-", so "tarnkit-a" gives "m-a", matching the
            // rows in the file.
            rows[i].machine_id = std::string("m-") + acct[i][8];
            rows[i].state = i == 1 ? "removed" : "active";
            rows[i].created_by = "u1";
        }
        // Only ws1 gets a build, a process and a mesh state. The ws3 row keeps the defaults, which
        // stand for a daemon that could not be measured.
        rows[0].commit = "abcdef0123456789";
        rows[0].version = "1.2.0";
        rows[0].process.kind = TenantProcess::Kind::Running;
        rows[0].process.pid = 41;
        rows[0].mesh.kind = TenantMesh::Kind::Online;
        return rows;
    }
    // Puts "tenant" in front of the words, as on the command line, and always passes the fixed
    // rows from `live()`.
    Result<void> tenant(std::vector<std::string> words) {
        words.insert(words.begin(), "tenant");
        return tenant_action(env, live(), cli_args_split(words));
    }
    std::string rows_text() const { return read_file(dir / "host/tenants.json"); }
};

TEST_F(ActFixture, RestartProvesWhichBuildAnswered) {
    // A commit other than the one in `live()`, so the printed build must come from the answer
    // after the restart. It is shortened to 12 digits: 0123456789abcdef becomes 0123456789ab.
    homes->after["tarnkit-a"] = act_online("ws1", "0123456789abcdef");
    ASSERT_TRUE(tenant({"restart", "ws1"}));
    EXPECT_EQ(out, "restart ws1 (tarnkit-a): stop, then start into its own per-tenant unit\n"
                   "  ws1 is serving 0123456789ab — MESH online\n"
                   "\nrestart: 1 done, 0 skipped, 0 failed\n");
    // The stop has to come before the start, or the old process could answer the probe. One probe
    // is enough here because the first answer settles the matter.
    EXPECT_EQ(homes->calls, (std::vector<std::string>{"stop tarnkit-a 600", "start tarnkit-a 600", "probe tarnkit-a"}));

    // Silent after the start: every ask is spent, and the restart is not reported as done.
    out.clear();
    homes->calls.clear();
    // ws3 has no entry in `after`, so its start succeeds but no probe is ever answered.
    auto r = tenant({"restart", "ws3"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "1 of 1 tenant(s) could not be restarted");
    EXPECT_NE(out.find("\nrestart: 0 done, 0 skipped, 1 failed\n  ws3: restarted, but nothing answered its control "
                       "socket afterwards (connection refused) — so this restart is NOT proven\n"),
              std::string::npos)
        << out;
    // Fixes the limit on probes. A daemon that never answers costs 30 asks and then counts as a
    // failure.
    EXPECT_EQ(std::count(homes->calls.begin(), homes->calls.end(), "probe tarnkit-c"), 30);

    // A start that is refused is reported with the backend's own reason, not as a silent daemon.
    homes->start_result = fail("unit refused");
    out.clear();
    EXPECT_FALSE(tenant({"restart", "ws3"}));
    EXPECT_NE(out.find("  ws3: start failed: unit refused\n"), std::string::npos);

    // Without a target nothing is chosen by default; acting on all tenants takes an explicit
    // `--all`.
    auto usage = tenant({"restart"});
    EXPECT_EQ(usage.error().message,
              "usage: tarn provider tenant restart <workspace|os-user|machine-id> | --all [--dry-run]");
}

TEST_F(ActFixture, RestartDryRunStartsNothing) {
    // The dry run succeeds and still sorts out the tenancy that is over, so its text matches what
    // a real run would attempt.
    ASSERT_TRUE(tenant({"restart", "--all", "--dry-run"}));
    EXPECT_EQ(out, "would restart ws1 (tarnkit-a): stop, then start into its own per-tenant unit\n"
                   "ws2: tenancy is over (account retained) — nothing to restart.\n"
                   "would restart ws3 (tarnkit-c): stop, then start into its own per-tenant unit\n"
                   "\n--dry-run: nothing below was done. Re-run without --dry-run to do it.\n");
    // Not even a probe is sent in a dry run.
    EXPECT_TRUE(homes->calls.empty());
}

TEST_F(ActFixture, UpgradeSkipsWhatItCannotOrNeedNotMove) {
    // The helper gives 12 digits of the commit and the ws1 row has 16 that begin with them. They
    // count as the same build although the versions, 1.2.0 and 1.3.0, differ: the commit decides.
    helper_prints("tarn version: 1.3.0 (abcdef012345)");
    // Skipping all three tenants is still a success; only failures turn the result into an error.
    ASSERT_TRUE(tenant({"upgrade", "--all"}));
    EXPECT_EQ(out, "ws1: already serving abcdef012345 — nothing to upgrade.\n"
                   "ws2: tenancy is over (account retained) — nothing to upgrade.\n"
                   "ws3: NOT UPGRADED — its daemon did not answer, so which build it is running is UNKNOWN and there "
                   "is nothing to compare. `tarn provider tenant restart ws3` restarts it unconditionally; this verb "
                   "will not act on an unmeasured premise.\n"
                   "\nupgrade: 0 done, 3 skipped, 0 failed\n");
    EXPECT_TRUE(homes->calls.empty());

    // A daemon that still reports the old build did not prove the upgrade.
    helper_prints("tarn version: 1.3.0 (fedcba987654)");
    // The daemon is restarted and answers, but with the commit it had before.
    homes->after["tarnkit-a"] = act_online("ws1", "abcdef0123456789");
    out.clear();
    // Stop, start and probe all went through, yet the verb fails, since success means that the new
    // build is the one answering.
    auto r = tenant({"upgrade", "ws1"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "1 of 1 tenant(s) could not be upgraded");
    EXPECT_EQ(out, "upgrade ws1 (tarnkit-a): 1.2.0 (abcdef012345) → 1.3.0 (fedcba987654)\n"
                   "\nupgrade: 0 done, 0 skipped, 1 failed\n"
                   "  ws1: a daemon answered but reports abcdef012345 — the restart did not displace the process that "
                   "was already serving this socket\n");
}

TEST(tenant_actions, HelperBuildNeedsAVersionAndAHexCommit) {
    struct Case {
        const char* out;
        bool ok;
    } cases[] = {
        {"tarn version: 1.3.0 (abcdef012345)\n", true},
        {"tarn version: 1.3.0 ( abcdef0 )", true},
        {"tarn version: 1.3.0 (abc12)", false},       // too short to name a build
        {"tarn version: 1.3.0 (unknown)", false},     // not hexadecimal
        {"tarn version: 1.3.0", false},
        {"tarn 1.3.0 (abcdef012345)", false},
    };
    // Blanks around the commit and a trailing newline are accepted. A seven-digit commit is long
    // enough, while five digits are not.
    for (const auto& c : cases) EXPECT_EQ(helper_build_parse(c.out).has_value(), c.ok) << c.out;
    const auto b = helper_build_parse("tarn version: 1.3.0 (abcdef012345)");
    EXPECT_EQ(b->version, "1.3.0");
    EXPECT_EQ(b->commit, "abcdef012345");
}

TEST_F(ActFixture, UpgradeWithoutAReadableHelperRefuses) {
    // No helper was written in this test. The refusal comes once for the whole command, before
    // single tenants are considered.
    auto r = tenant({"upgrade", "--all"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              fmt::format("cannot read the installed root helper's build ({}), so there is nothing to upgrade a tenant "
                          "ONTO and no way to prove afterwards which build answered. Install it first: sudo tarn "
                          "provider install-helper",
                          env.helper_program.string()));
}

TEST_F(ActFixture, SuspendAndResumeRecordTheStateAfterTheBackendActed) {
    // The last argument is the dry-run flag, and the missing user is fine because ws1 has one
    // tenancy here.
    ASSERT_TRUE(tenant_unit_start_stop(env, "suspend", "ws1", std::nullopt, true));
    EXPECT_EQ(out, "would suspend ws1 (tarnkit-a)\n  its daemon would be stopped — this is reversible either way, and "
                   "`tarn provider tenants` shows what it is doing now.\n"
                   "\n--dry-run: nothing below was done. Re-run without --dry-run to do it.\n");
    EXPECT_TRUE(homes->calls.empty());

    out.clear();
    // `stop` acts as suspend, and the target may be the account name as well as the workspace.
    ASSERT_TRUE(tenant({"stop", "tarnkit-a"}));
    EXPECT_EQ(out, "Suspended ws1 (tarnkit-a) — account and home kept; `tarn provider resume ws1` starts it again.\n");
    EXPECT_EQ(homes->calls, (std::vector<std::string>{"stop tarnkit-a 600"}));
    // Read back from disk, since the printed line alone does not prove that the state was saved.
    EXPECT_EQ(load_tenants(dir.path())[0].state, TenantState::Suspended);

    // Suspended, it is left alone by what restarts tenants and by a relogin, each naming `resume`;
    // nothing is stopped, started or placed.
    homes->calls.clear();
    out.clear();
    // `live()` still shows ws1 as active, so the restart is announced first. The row is then read
    // again before acting, and the suspended state found there turns it into a skip.
    ASSERT_TRUE(tenant({"restart", "tarnkit-a"}));
    EXPECT_EQ(out, "restart ws1 (tarnkit-a): stop, then start into its own per-tenant unit\n"
                   "ws1: tenancy is suspended — nothing to restart; `tarn provider resume ws1` starts it again.\n"
                   "\nrestart: 0 done, 1 skipped, 0 failed\n");
    // The token's scope fits the tenancy, which leaves the suspended state as the one reason to
    // refuse.
    stdin_text = token_with(R"({"workspace":"ws1"})");
    EXPECT_EQ(tenant({"relogin", "ws1", "--token-file", "-"}).error().message,
              "ws1 is suspended — nothing was placed; `tarn provider resume ws1` starts it, then relogin places a "
              "credential");
    EXPECT_TRUE(homes->calls.empty());

    out.clear();
    ASSERT_TRUE(tenant_unit_start_stop(env, "resume", "ws1", std::nullopt, false));
    EXPECT_EQ(out, "Resumed ws1 (tarnkit-a) — its machine is starting.\n");
    EXPECT_EQ(load_tenants(dir.path())[0].state, TenantState::Active);

    // Uses the same text as the service does, so both ways to a removed tenancy give one answer.
    auto removed = tenant_unit_start_stop(env, "resume", "ws2", std::nullopt, false);
    EXPECT_EQ(removed.error().message, tenancy_removed_text("ws2"));
    // An account that is gone is not made again: only an enrollment creates one.
    write_rows(R"([{"workspace":"ws4","osUser":"tarnkit-d","machineId":"m-d","state":"suspended","createdAt":1}])");
    homes->calls.clear();
    // The backend knows no tarnkit-d, so the lookup comes back empty. Creating a fresh account
    // here would give the tenancy an empty home in place of the one it had.
    EXPECT_EQ(tenant_unit_start_stop(env, "resume", "ws4", std::nullopt, false).error().message,
              "the account tarnkit-d of the tenancy for ws4 is no longer on this computer — nothing was created; the "
              "tenancy must be enrolled again");
    EXPECT_TRUE(homes->calls.empty());
    // The row stays suspended, because marking it active would promise a machine that does not
    // exist.
    EXPECT_EQ(load_tenants(dir.path())[0].state, TenantState::Suspended);
    auto usage = provider_suspend_resume(env, cli_args_split(std::vector<std::string>{"resume"}));
    EXPECT_EQ(usage.error().message, "usage: tarn provider resume <workspace> [--user <mesh user>]");
}

TEST_F(ActFixture, SeveralTenanciesOfOneWorkspaceMustBeNamed) {
    write_rows(R"([{"workspace":"ws1","osUser":"tarnkit-a","machineId":"m-a","state":"active","createdAt":1,
        "createdBy":"u1"},{"workspace":"ws1","osUser":"tarnkit-c","machineId":"m-c","state":"suspended",
        "createdAt":1,"createdBy":"u2"},{"workspace":"ws1","osUser":"tarnkit-x","machineId":"m-x",
        "state":"active","createdAt":1}])");
    // Kept to show at the end that the removal did change the file.
    const std::string before = rows_text();
    auto r = provider_remove(env, cli_args_split(std::vector<std::string>{"remove", "ws1"}));
    ASSERT_FALSE(r);
    // The user column is padded to 32 characters so the accounts line up. The third row has no
    // creator and is listed as `<unattributed>`.
    EXPECT_EQ(r.error().message, fmt::format("workspace ws1 has 3 machines on this computer — say whose:\n"
                                             "  --user {:32} tarnkit-a (active)\n  --user {:32} tarnkit-c (suspended)\n"
                                             "  --user {:32} tarnkit-x (active)",
                                             "u1", "u2", "<unattributed>"));
    // When a user was named, the message includes it, so a wrong user can be told from a wrong
    // workspace.
    EXPECT_EQ(provider_find_tenant(dir.path(), "ws1", "u9").error().message, "no tenant for workspace ws1 enrolled by u9");
    EXPECT_EQ(provider_find_tenant(dir.path(), "ws9", std::nullopt).error().message, "no tenant for workspace ws9");

    // Naming u2 selects tarnkit-c, which is suspended: a tenancy need not be active to be removed.
    ASSERT_TRUE(provider_remove(env, cli_args_split(std::vector<std::string>{"remove", "ws1", "--user", "u2"})));
    EXPECT_EQ(out, "Removed tenant ws1 (tarnkit-c) — account and home retained.\nRe-enrolling ws1 reuses them; "
                   "`tarn provider remove ws1 --destroy` deletes the account.\n");
    // The backend is asked to end the home with its files kept, which is what the trailing false
    // says.
    EXPECT_EQ(homes->calls, (std::vector<std::string>{"destroy tarnkit-c false"}));
    const auto rows = load_tenants(dir.path());
    // All three rows remain and only the second changes state, so the other tenancies of the same
    // workspace are untouched.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].state, TenantState::Active);
    EXPECT_EQ(rows[1].state, TenantState::Removed);
    EXPECT_NE(rows_text(), before);
}

TEST_F(ActFixture, RemoveDestroysOnlyWithYes) {
    const std::string before = rows_text();
    // Without `--yes` the verb prints its plan and returns success. The process and mesh lines
    // come from the fixed ws1 row in `live()`.
    ASSERT_TRUE(tenant({"remove", "ws1", "--destroy"}));
    EXPECT_EQ(out, "Tenant ws1 (tarnkit-a) on machine m-a\n  PROCESS running (pid 41)\n  MESH    online\n"
                   "\nWOULD DESTROY:\n  the OS account tarnkit-a and its ENTIRE home directory — irreversibly\n"
                   "  the tenancy row, so this host can never destroy that account again\n"
                   "\nthis is IRREVERSIBLE, so it is a dry run unless you add --yes: nothing below was done.\n"
                   "To really destroy it:  tarn provider tenant remove ws1 --destroy --yes\n");
    EXPECT_TRUE(homes->calls.empty());
    // Compares the whole file, so a change to any row would be noticed, not just one to ws1.
    EXPECT_EQ(rows_text(), before);

    out.clear();
    // `rm` is accepted for `remove`. Keeping the account can be undone by enrolling again, so this
    // goes ahead without `--yes`.
    ASSERT_TRUE(tenant({"rm", "ws3"}));
    EXPECT_NE(out.find("\nWOULD END THE TENANCY, reversibly:\n  stop its daemon; keep the account tarnkit-c and its "
                       "home\n  leave a tombstone, so re-enrolling ws3 reuses them\n\nRemoved tenant ws3 — account and "
                       "home retained.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(load_tenants(dir.path())[2].state, TenantState::Removed);

    out.clear();
    ASSERT_TRUE(tenant({"remove", "ws1", "--destroy", "--yes"}));
    EXPECT_NE(out.find("\nRemoved tenant ws1 and destroyed its account.\n"), std::string::npos);
    // The log was not cleared in between: the first entry is the ws3 removal that kept its files,
    // the second the real destruction of ws1.
    EXPECT_EQ(homes->calls, (std::vector<std::string>{"destroy tarnkit-c false", "destroy tarnkit-a true"}));
    const auto rows = load_tenants(dir.path());
    // The ws1 row is deleted, while ws2 and ws3 remain as tombstones.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].workspace, "ws2");

    // The row went away between the list and the act: nothing is recreated.
    homes->calls.clear();
    // `live()` still lists ws1, so the target is found there, but its row is no longer in the
    // file. The verb must stop instead of acting on the old copy.
    auto gone = tenant({"remove", "ws1", "--destroy", "--yes"});
    EXPECT_EQ(gone.error().message, "tenant row vanished between read and write");
    EXPECT_TRUE(homes->calls.empty());

    // An account already gone is not made again to be ended: only the row records the end.
    homes->calls.clear();
    out.clear();
    write_rows(R"([{"workspace":"ws9","osUser":"tarnkit-gone","machineId":"m-9","state":"active","createdAt":1,
        "accountCreatedByHost":true}])");
    // The backend knows no account of this name, so the removal leaves it alone and still
    // succeeds.
    ASSERT_TRUE(provider_remove(env, cli_args_split(std::vector<std::string>{"remove", "ws9"})));
    EXPECT_TRUE(homes->calls.empty());
    EXPECT_EQ(load_tenants(dir.path())[0].state, TenantState::Removed);
}

TEST_F(ActFixture, ReloginChecksTheTokenBeforeWritingAnything) {
    // A well-formed token for the wrong workspace. That ws2 is also listed on this host does not
    // help, because the scope must match the tenancy named in the command.
    write_file(dir / "k2", token_with(R"({"workspace":"ws2"})") + "\n");
    auto wrong = tenant({"relogin", "ws1", "--token-file", (dir / "k2").string()});
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().message.starts_with(
        "REFUSING to place this credential: it is scoped to \"ws2\", and the tenancy here is \"ws1\" — placing it "
        "would give this account a running machine in somebody else's workspace.\n\nThis command VERIFIES a "
        "workspace and never chooses one — enrolling tarnkit-a into a workspace\n"))
        << wrong.error().message;
    write_file(dir / "k0", token_with(R"({"sub":"u1"})"));
    // A token whose workspace cannot be read is refused, since there is nothing to check it
    // against.
    EXPECT_NE(tenant({"relogin", "ws1", "--token-file", (dir / "k0").string()})
                  .error()
                  .message.find("no workspace claim could be read from it"),
              std::string::npos);
    // Blanks and newlines alone count as empty. The message names the source by what was typed,
    // here "-" for standard input.
    stdin_text = " \n";
    EXPECT_EQ(tenant({"relogin", "ws1", "--token-file", "-"}).error().message,
              "\"-\" is empty — refusing to place an empty credential");
    auto none = tenant({"relogin", "ws1"});
    EXPECT_TRUE(none.error().message.starts_with("no token given, and this computer CANNOT MINT one for ws1 — "));
    EXPECT_NE(none.error().message.find("    tarn provider tenant relogin ws1 --token-file ./key.txt\n"),
              std::string::npos);
    // Covers all four refusals: nothing was placed, stopped or started, and no progress text was
    // printed.
    EXPECT_TRUE(homes->calls.empty());
    EXPECT_TRUE(out.empty());

    const std::string token = token_with(R"({"workspace":"ws1"})");
    stdin_text = token + "\n";
    // The reply has no commit, because a relogin asks whether the tenant is on the mesh and not
    // which build it runs.
    homes->after["tarnkit-a"] = act_online("ws1", "");
    ASSERT_TRUE(tenant({"relogin", "ws1", "--token-file", "-"}));
    EXPECT_EQ(out, "Re-enrol ws1 (tarnkit-a)\n  token scope   ws1 — matches this tenancy\n"
                   "  would write   /nonexistent/tarnkit-a/.tarn/credentials.json (owned by tarnkit-a, 0600)\n"
                   "  then          restart it, and ask the tenant whether it is on the mesh\n"
                   "  placed.\n  restarted.\n  MESH online\n");
    // The credential is the first acting call, so the restarted daemon can find it. The logged
    // token has no trailing newline although the input had one.
    EXPECT_EQ(homes->calls.at(0), fmt::format("place tarnkit-a https://vexil.test {} m-a false", token));

    // A link still connecting is asked again; one that stays so is the answer when the asks run out.
    homes->calls.clear();
    homes->after["tarnkit-a"] = Json::parse(R"({"mesh_links":[{"workspace":"ws1","state":"connecting"}]})");
    auto slow = tenant({"relogin", "ws1", "--token-file", "-"});
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().message.starts_with("the credential was placed and the tenant restarted, but it is NOT "
                                                 "on the mesh: connecting\n"));
    // Uses the same limit of 30 asks as a restart. "connecting" is not treated as final, but
    // neither does it count as success at the end.
    EXPECT_EQ(std::count(homes->calls.begin(), homes->calls.end(), "probe tarnkit-a"), 30);

    // Placed and restarted, but not on the mesh: that is not a success.
    homes->after["tarnkit-a"] = Json::parse(R"({"mesh_links":[{"workspace":"ws1","state":"REJECTED"}]})");
    // `stdin_text` still holds the valid token, so the only thing that differs from the run that
    // succeeded is the link state the daemon reports.
    auto off = tenant({"relogin", "ws1", "--token-file", "-"});
    ASSERT_FALSE(off);
    EXPECT_TRUE(off.error().message.starts_with(
        "the credential was placed and the tenant restarted, but it is NOT on the mesh: OFFLINE (REJECTED)\n"))
        << off.error().message;
}

}  // namespace
}  // namespace tarn::hosting
