// The host's side of the privileged helper, against a stand-in helper script: the command line it
// runs, how failures and replies read, what each operation sends, the version probes, and the
// helper-backed tenant homes' own decisions (what is written, in which order, what is refused).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/text.hpp"
#include "hosting/helper/containerhomes.hpp"
#include "hosting/helper/client.hpp"
#include "hosting/helper/homes.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Logs each run as "<args>|<stdin>" to `calls` beside it, then prints its FAKE_OUT, writes its
// FAKE_ERR on standard error and exits with its FAKE_RC; a verb named in its FAKE_FAIL_VERB fails
// with stderr "no". Its settings are files beside it: the host runs the helper with an environment
// of its own making, so nothing reaches it through the environment.
constexpr const char* kFakeHelper = R"(#!/bin/sh
d=$(dirname "$0")
get() { if [ -f "$d/$1" ]; then cat "$d/$1"; fi; }
input=$(cat)
printf '%s|%s\n' "$*" "$input" >> "$d/calls"
fail=$(get FAKE_FAIL_VERB)
if [ -n "$fail" ] && [ "$2" = "$fail" ]; then echo no >&2; exit 1; fi
get FAKE_OUT
get FAKE_ERR >&2
rc=$(get FAKE_RC)
exit "${rc:-0}"
)";

struct FakeHelper {
    TempDir dir;
    fs::path program = dir / "tarn-hostd";
    fs::path log = dir / "calls";

    FakeHelper() {
        test::write_file(program, kFakeHelper);
        fs::permissions(program, fs::perms(0755));
    }
    HelperProgram direct() const { return HelperProgram{program.string(), false}; }
    std::vector<std::string> calls() const {
        if (!fs::exists(log)) return {};
        return split(test::read_file(log), '\n');
    }
};

// One setting of the fake helper for the life of this value.
struct FakeSetting {
    fs::path file;
    FakeSetting(const FakeHelper& h, std::string_view name, std::string_view value) : file(h.dir / std::string(name)) {
        test::write_file(file, std::string(value));
    }
    ~FakeSetting() {
        std::error_code ec;
        fs::remove(file, ec);
    }
};

TEST(helper_client, CommandLineGoesThroughSudoOnlyWhenAsked) {
    const std::vector<std::string> args{"tarnkit-x", "/home/tarnkit-x/.tarn"};
    EXPECT_EQ(helper_argv({"/opt/h", false}, "stop-daemon", args),
              (std::vector<std::string>{"/opt/h", "__host_helper", "stop-daemon", "tarnkit-x", "/home/tarnkit-x/.tarn"}));
    EXPECT_EQ(helper_argv({"/opt/h", true}, "destroy-user", {"tarnkit-x"}),
              (std::vector<std::string>{"sudo", "-n", "/opt/h", "__host_helper", "destroy-user", "tarnkit-x"}));

    {
        ScopedEnv env("TARN_HOST_HELPER", "/opt/other");
        EXPECT_EQ(host_helper_path().path, "/opt/other");
        EXPECT_EQ(host_helper_path().sudo, !process_is_elevated());
    }
    ScopedEnv blank("TARN_HOST_HELPER", "");
    EXPECT_EQ(host_helper_path().path, "/usr/local/lib/tarn/tarn-hostd");
}

TEST(helper_client, FailuresNameTheVerbAndRepliesThatAreNotJsonReadAsNull) {
    FakeHelper h;
    const std::string kOverBound =
        fmt::format("privileged helper `ensure-user` printed more than {} bytes — its reply was refused", kHelperReplyMax);
    struct Case {
        std::string out, err, rc;
        std::string error;  // empty: succeeds with `reply`
        Json reply;
    };
    const Case cases[] = {
        {"", "", "1", "privileged helper `ensure-user` failed: exit status 1", {}},
        {"{}", "  sudo: a password is required\n", "1",
         "privileged helper `ensure-user` failed: sudo: a password is required", {}},
        {" {\"ok\":true}\n", "", "0", "", Json{{"ok", true}}},
        {"not json", "", "0", "", Json(nullptr)},
        {"", "", "0", "", Json(nullptr)},
        // A reply relays what a tenant sent: it is read up to the bound on either stream, no further.
        {std::string(kHelperReplyMax, 'x'), "", "0", "", Json(nullptr)},
        {std::string(kHelperReplyMax + 1, 'x'), "", "0", kOverBound, {}},
        {"", std::string(kHelperReplyMax + 1, 'e'), "1", kOverBound, {}},
    };
    for (const auto& c : cases) {
        FakeSetting out(h, "FAKE_OUT", c.out), err(h, "FAKE_ERR", c.err), rc(h, "FAKE_RC", c.rc);
        auto r = run_helper(h.direct(), "ensure-user", {"tarnkit-x"});
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.out << ": " << r.error().message;
            EXPECT_EQ(*r, c.reply) << c.out;
        } else {
            ASSERT_FALSE(r) << c.err;
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    auto missing = run_helper({(h.dir / "absent").string(), false}, "ensure-user", {"x"});
    ASSERT_FALSE(missing);
}

TEST(helper_client, OperationsSendTheirWordsAndReadTheirReplies) {
    FakeHelper h;
    HostHelper helper(h.direct());
    const fs::path state = "/home/tarnkit-x/.tarn";

    ASSERT_TRUE(helper.write_file("tarnkit-x", state / "a", "secret\nbytes", 0600));
    ASSERT_TRUE(helper.write_file("tarnkit-x", state / "b", "", 0644));
    ASSERT_TRUE(helper.start_daemon("tarnkit-x", state, 900));
    EXPECT_EQ(h.calls(), (std::vector<std::string>{
                             "__host_helper write-file tarnkit-x /home/tarnkit-x/.tarn/a 600|secret",
                             "bytes",
                             "__host_helper write-file tarnkit-x /home/tarnkit-x/.tarn/b 644|",
                             "__host_helper start-daemon tarnkit-x /home/tarnkit-x/.tarn 900|",
                             ""}));

    {
        // A status that does not read as one is a stopped daemon, not an error.
        FakeSetting out(h, "FAKE_OUT", "<html>");
        auto s = helper.daemon_status("tarnkit-x", state);
        ASSERT_TRUE(s);
        EXPECT_EQ(*s, DaemonStatus{});
        auto probe = helper.mesh_probe("tarnkit-x", state);
        ASSERT_FALSE(probe);
        EXPECT_EQ(probe.error().message, "the privileged helper returned an unreadable mesh-probe reply");
        auto user = helper.ensure_user("tarnkit-x");
        ASSERT_FALSE(user);
        EXPECT_EQ(user.error().message,
                  "helper returned an unreadable account record: an account record must be a JSON object");
    }
    {
        FakeSetting out(h, "FAKE_OUT", R"({"running":true,"pid":7,"detail":"supervised","idleStopped":true})");
        EXPECT_EQ(*helper.daemon_status("tarnkit-x", state), (DaemonStatus{true, 7u, "supervised", true, {}}));
    }
    {
        FakeSetting err(h, "FAKE_ERR", "error: unknown helper verb \"mesh-probe\""), rc(h, "FAKE_RC", "1");
        auto probe = helper.mesh_probe("tarnkit-x", state);
        ASSERT_FALSE(probe);
        EXPECT_TRUE(probe.error().message.starts_with(
            "the root helper on this computer is too old to measure mesh reachability (it does not have the "
            "`mesh-probe` verb). This is not a report about the tenant — nothing was measured."));
        EXPECT_TRUE(probe.error().message.ends_with(":\n    sudo tarn provider install-helper"));
        // Any other failure of the probe is passed on as it came.
        FakeSetting other(h, "FAKE_ERR", "error: no such account \"tarnkit-x\"");
        EXPECT_EQ(helper.mesh_probe("tarnkit-x", state).error().message,
                  "privileged helper `mesh-probe` failed: error: no such account \"tarnkit-x\"");
    }
    // A name that cannot be an account is refused before any helper runs.
    const size_t before = h.calls().size();
    EXPECT_EQ(helper.mesh_probe("Root", state).error().message,
              "invalid account name \"Root\" (must start with a lowercase letter or _)");
    EXPECT_FALSE(helper.lookup_user("../x"));
    EXPECT_EQ(h.calls().size(), before);
}

TEST(helper_client, VersionsCompareAsNumberLists) {
    struct Case {
        std::string a, b;
        std::strong_ordering want;
    };
    const Case cases[] = {
        {"0.2.288", "0.2.288+abc", std::strong_ordering::equal},
        {"0.2.29", "0.2.288", std::strong_ordering::less},
        {"0.3", "0.2.288", std::strong_ordering::greater},
        {"0.2", "0.2.0", std::strong_ordering::less},
        {"1.x.2", "1.2", std::strong_ordering::equal},  // segments without leading digits are skipped
        {"v9.1", "1", std::strong_ordering::equal},
    };
    for (const auto& c : cases) EXPECT_EQ(version_order(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_TRUE(helper_is_behind("0.2.287"));
    EXPECT_FALSE(helper_is_behind("0.2.288"));
    EXPECT_FALSE(helper_is_behind("0.10.0"));
}

TEST(helper_client, VersionProbesReadTheInstalledHelper) {
    FakeHelper h;
    {
        FakeSetting out(h, "FAKE_OUT", "tarn version: 0.2.300 (abc1234)\n");
        EXPECT_EQ(helper_version(h.program), "0.2.300");
        EXPECT_EQ(helper_knows_reinstall_self(h.program), true);
    }
    {
        FakeSetting out(h, "FAKE_OUT", "tarn 0.2.300\n");
        EXPECT_EQ(helper_version(h.program), std::nullopt);
        FakeSetting err(h, "FAKE_ERR", "error: unknown helper verb \"reinstall-self\""), rc(h, "FAKE_RC", "1");
        EXPECT_EQ(helper_knows_reinstall_self(h.program), false);
        EXPECT_EQ(helper_version(h.program), std::nullopt);  // a failure status tells nothing
    }
    EXPECT_EQ(helper_version(h.dir / "absent"), std::nullopt);
    EXPECT_EQ(helper_knows_reinstall_self(h.dir / "absent"), std::nullopt);
}

TenantHome helper_test_home(bool created) {
    return TenantHome{"tarnkit-x", "/home/tarnkit-x", "/home/tarnkit-x/.tarn", 1001, created};
}

TEST(helper_homes, CredentialFilesAreWrittenInOrderAndABlankTokenWritesNothing) {
    FakeHelper h;
    HelperHomes homes(std::make_shared<HostHelper>(h.direct()));
    const TenantHome home = helper_test_home(true);

    EXPECT_EQ(homes.place_credential(home, "https://v", "   ", "m1", "Box").error().message,
              "refusing to place an empty credential");
    EXPECT_EQ(homes.place_credential(home, "https://v", "tok\nVEXIL_SERVER_URL=https://evil", "m1", {})
                  .error()
                  .message,
              "refusing to place a credential whose server or token spans several lines");
    EXPECT_TRUE(h.calls().empty());

    ASSERT_TRUE(homes.place_credential(home, "https://v", " tok ", "  ", std::nullopt));
    EXPECT_EQ(h.calls(), (std::vector<std::string>{
                             "__host_helper write-file tarnkit-x /home/tarnkit-x/.tarn/credentials.json 600|"
                             R"({"server":"https://v","token":" tok "})",
                             "__host_helper write-file tarnkit-x /home/tarnkit-x/.tarn/.env 600|VEXIL_SERVER_URL=https://v",
                             "VEXIL_TOKEN= tok ",
                             ""}));

    // The first failing write ends it; the files before it stay.
    fs::remove(h.log);
    FakeSetting fail_env(h, "FAKE_FAIL_VERB", "write-file");
    EXPECT_EQ(homes.place_credential(home, "https://v", "t", " m1 ", " Box ").error().message,
              "privileged helper `write-file` failed: no");
    EXPECT_EQ(h.calls().size(), 2u);  // one call and the trailing empty line
}

TEST(helper_homes, StartGivesTheSandboxImageFirstAndGoesOnWhenThatFails) {
    FakeHelper h;
    HelperHomes homes(std::make_shared<HostHelper>(h.direct()));
    ScopedEnv image("TARN_SANDBOX_IMAGE", " ghcr.io/x/sandbox:1 ");
    ASSERT_TRUE(homes.set_running(helper_test_home(true), TenantRun::start, 600));
    auto calls = h.calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_TRUE(calls[0].starts_with("__host_helper write-file tarnkit-x /home/tarnkit-x/.tarn/sandbox.json 644|{"));
    EXPECT_EQ(calls[calls.size() - 2], "__host_helper start-daemon tarnkit-x /home/tarnkit-x/.tarn 600|");

    fs::remove(h.log);
    FakeSetting fail_env(h, "FAKE_FAIL_VERB", "write-file");
    ASSERT_TRUE(homes.set_running(helper_test_home(true), TenantRun::start, 0));
    calls = h.calls();
    EXPECT_EQ(calls[calls.size() - 2], "__host_helper start-daemon tarnkit-x /home/tarnkit-x/.tarn 0|");
}

TEST(helper_homes, DestroyStopsFirstAndRemovesOnlyWhatTheHostCreated) {
    FakeHelper h;
    HelperHomes homes(std::make_shared<HostHelper>(h.direct()));
    const std::string stop = "__host_helper stop-daemon tarnkit-x /home/tarnkit-x/.tarn|";
    {
        // A stop that fails does not keep a created account from being removed.
        FakeSetting fail_env(h, "FAKE_FAIL_VERB", "stop-daemon");
        ASSERT_TRUE(homes.destroy_home(helper_test_home(true), true));
    }
    EXPECT_EQ(h.calls(), (std::vector<std::string>{stop, "__host_helper destroy-user tarnkit-x|", ""}));

    fs::remove(h.log);
    EXPECT_EQ(homes.destroy_home(helper_test_home(false), true).error().message,
              "refusing to destroy account \"tarnkit-x\": it pre-existed this host and was adopted, not created");
    ASSERT_TRUE(homes.destroy_home(helper_test_home(false), false));
    EXPECT_EQ(h.calls(), (std::vector<std::string>{stop, stop, ""}));

    EXPECT_EQ(*homes.sweep_orphans(std::nullopt), std::vector<std::string>{});
}

TEST(helper_homes, AccountRecordsBecomeHomesOnlyAbovePrivilegedUids) {
    auto home = tenant_home_from_user(UserInfo{"tarnkit-x", 1001, "/home/tarnkit-x", true});
    ASSERT_TRUE(home);
    EXPECT_EQ(*home, helper_test_home(true));
    EXPECT_EQ(tenant_home_from_user(UserInfo{"svc", 500, "/home/svc", false}).error().message,
              "refusing to provision into privileged account \"svc\" (uid 500)");
}

TEST(helper_homes, TheProviderChoosesAccountsOrContainers) {
    TempDir state;
    ScopedEnv home("TARN_HOME", state.path().string()), image("TARN_SANDBOX_IMAGE", std::nullopt);
    auto helper = std::make_shared<HostHelper>(HelperProgram{"/opt/h", true});
    for (auto provider : {HostProvider::OsUser, HostProvider::External}) {
        auto chosen = tenant_backend_for(provider, helper, state.path(), "m1");
        auto* accounts = dynamic_cast<HelperHomes*>(chosen.get());
        ASSERT_TRUE(accounts);
        EXPECT_EQ(accounts->helper().program().path, "/opt/h");
    }
    auto backend = tenant_backend_for(HostProvider::Container, helper, state.path(), "m1");
    auto* containers = dynamic_cast<ContainerTenantHomes*>(backend.get());
    ASSERT_TRUE(containers);
    EXPECT_EQ(containers->image(), "");  // no default image named: the empty text
    EXPECT_EQ(containers->tenants_root(), state.path() / "tenants");
}

}  // namespace
}  // namespace tarn::hosting
