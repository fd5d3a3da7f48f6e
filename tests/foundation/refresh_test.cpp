#include <gtest/gtest.h>

#include <thread>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "foundation/attachment.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/credentials/health.hpp"
#include "foundation/store/lock.hpp"
#include "support/forked.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;

// A state directory and a server of its own for each test; short lock waits.
class CredentialRefresh : public ::testing::Test {
protected:
    CredentialRefresh() {
        credentials_refresh_lock_waits_set(300, 600);
        // A run of refusals left open by an earlier test would print when this one is accepted.
        refusal_run_take();
    }
    ~CredentialRefresh() override { credentials_refresh_lock_waits_set(2000, 20000); }

    test::TempDir tmp;
    fs::path home = tmp / "state";
    test::ScopedEnv env{"TARN_HOME", home.string()};
    test::ScopedEnv no_agents{"TARN_NO_AGENTS", std::nullopt};
    test::Standin standin;

    // Stored and due: 100 s of life left.
    Credentials stored_due(int64_t life = 100) {
        Credentials c{standin.url(), "at-0", "rt-0", unix_now_secs() + life, std::nullopt};
        EXPECT_TRUE(credentials_save(c));
        return c;
    }

    // The bodies of the refresh requests the server saw, in order.
    std::vector<Json> refresh_bodies() {
        std::vector<Json> out;
        for (const Json& e : standin.journal())
            if (json_str(e, "path") == "/auth/device/refresh") out.push_back(*json_parse(*json_str(e, "text")));
        return out;
    }

    std::string log() {
        auto text = credential_file_read(home / "credential.log");
        return text.value_or("");
    }

    Result<Credentials> refresh(Credentials c, bool force = false,
                                std::optional<std::string> workspace = std::nullopt) {
        return test::run(credentials_refresh(std::move(c), std::move(workspace), force));
    }
};

TEST_F(CredentialRefresh, RotatesStoresAndLogsOnce) {
    Credentials c = stored_due();
    c.server += "//";
    ASSERT_TRUE(credentials_save(c));
    test::write_file(home / ".env", "OTHER=1\nVEXIL_TOKEN=at-0\nVEXIL_WORKSPACE=ws-1\n");

    auto r = refresh(c);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->token, "at-1");
    EXPECT_EQ(r->refresh_token, "rt-1");
    EXPECT_EQ(r->device_id, "dev-1");
    EXPECT_EQ(r->server, c.server);
    ASSERT_TRUE(r->access_exp);
    EXPECT_EQ(credentials_load(), *r);
    // The rotated token replaces the old line; the workspace is kept.
    EXPECT_EQ(test::read_file(home / ".env"),
              fmt::format("OTHER=1\nVEXIL_SERVER_URL={}\nVEXIL_TOKEN=at-1\nVEXIL_WORKSPACE=ws-1\n", c.server));
    EXPECT_FALSE(fs::exists(home / ".credentials.json.rotating"));
    EXPECT_FALSE(fs::exists(home / ".credentials.json.lock"));

    // No bearer token; the refresh token and this device's 65-byte public key in hex.
    auto bodies = refresh_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(json_str(bodies[0], "refresh_token"), "rt-0");
    EXPECT_EQ(json_str(bodies[0], "device_pubkey").value_or("").size(), 130u);
    for (const Json& e : standin.journal())
        for (const Json& h : e["headers"]) EXPECT_NE(to_lower_ascii(h[0].get<std::string>()), "authorization");

    EXPECT_NE(log().find(fmt::format("ROTATED access token (exp={}, 3600s of life)\n", *r->access_exp)),
              std::string::npos)
        << log();
    RefreshHealth health = refresh_health_read();
    EXPECT_EQ(health.consecutive_failures, 0u);
    EXPECT_EQ(health.last_success_at, *r->access_exp - 3600);

    // Fresh now: nothing more is presented.
    auto again = test::run(credentials_fresh());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->token, "at-1");
    EXPECT_EQ(refresh_bodies().size(), 1u);
}

TEST_F(CredentialRefresh, ReplyMembersAndAbsentEnvFile) {
    // Without expires_in the new credential has no expiry (never due again).
    standin.set_switch("auth_expires_in", nullptr);
    auto r = refresh(stored_due());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->access_exp);
    EXPECT_NE(log().find("ROTATED access token (exp=unknown, 0s of life)\n"), std::string::npos) << log();
    EXPECT_FALSE(fs::exists(home / ".env"));
    auto kept = test::run(credentials_fresh());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->token, "at-1");

    // An empty refresh token in the reply keeps the one held.
    standin.set_switch("auth_refresh_reply_token", "");
    standin.set_switch("auth_expires_in", 60);
    auto forced = refresh(*r, true);
    ASSERT_TRUE(forced) << forced.error().message;
    EXPECT_EQ(forced->token, "at-2");
    EXPECT_EQ(forced->refresh_token, "rt-1");
    EXPECT_EQ(refresh_bodies().size(), 2u);
}

TEST_F(CredentialRefresh, AttachedWorkspaceRecordIsRewrittenKeepingItsFlags) {
    Credentials c{standin.url(), "at-0", "rt-0", unix_now_secs() + 10, std::nullopt};
    AttachmentProvenance prov{"2024-01-01T00:00:00Z", "tarn attach", "me", std::nullopt, std::nullopt};
    ASSERT_TRUE(attachment_record_write(home, "ws-a", c, false, prov));
    auto r = test::run(credentials_for_workspace("ws-a"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->token, "at-1");
    auto served = served_workspaces_at(home, std::nullopt);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].creds, *r);
    EXPECT_FALSE(served[0].agents);
    EXPECT_EQ(served[0].attached, prov);
    EXPECT_FALSE(fs::exists(home / "credentials.json"));
    EXPECT_FALSE(fs::exists(home / "workspaces" / ".ws-a.json.rotating"));
}

TEST_F(CredentialRefresh, ForkSignalTellsAnInterruptedRotationFromAnotherPresenter) {
    standin.set_switch("auth_refresh_mode", "fork");
    standin.set_switch("auth_fork_count", 2);
    testing::internal::CaptureStderr();
    auto r = refresh(stored_due());
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(err.find("[tarn] ANOTHER PROCESS IS PRESENTING THIS MACHINE'S CREDENTIAL. This home had no rotation in "
                       "flight, yet the server reports"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("will only buy one more cycle. (forks in a row: 2; server: a credential issued to this machine "
                       "was never received, so its refresh chain has forked)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(log().find("s of life), fork signal present\n"), std::string::npos) << log();

    // The marker of an interrupted rotation of our own turns the same signal into good news.
    standin.set_switch("auth_fork_warning", "resumed");
    test::write_file(home / ".credentials.json.rotating", "1");
    testing::internal::CaptureStderr();
    auto resumed = refresh(*r, true);
    err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(resumed) << resumed.error().message;
    EXPECT_EQ(err,
              "[tarn] credential rotation resumed after an interrupted attempt — the server honoured the secret this "
              "machine still held. Nothing to do. (resumed)\n");
    EXPECT_FALSE(fs::exists(home / ".credentials.json.rotating"));
}

TEST_F(CredentialRefresh, RefusedWhileTheTokenWorksKeepsTheOldToken) {
    standin.set_switch("auth_refresh_mode", "refuse");
    Credentials c = stored_due();
    testing::internal::CaptureStderr();
    auto r = refresh(c);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c);
    const std::string e = "HTTP 401: invalid_grant: token has been revoked";
    EXPECT_NE(err.find(fmt::format("[tarn] token refresh REJECTED ({}) — the server refused this credential; it is "
                                   "not a network blip. The refresh token has already been used or is no longer valid, "
                                   "so this machine is likely to be revoked entirely.\n",
                                   e)),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[tarn]   run `tarn login` on this machine NOW. Waiting to see whether it 'repeats' is how a "
                       "daemon ends up looping on `token has been revoked`.\n"),
              std::string::npos)
        << err;
    // The HTTP client has already counted the 401 on the connect plane; the refresh plane follows.
    EXPECT_NE(log().find(fmt::format("REFUSED plane=refresh failures=2 detail=rejected: {}\n", e)), std::string::npos)
        << log();
    EXPECT_NE(test::read_file(home / "incidents.json").find("cred.refresh.rejected"), std::string::npos);
    EXPECT_EQ(refresh_health_read().consecutive_failures, 2u);
    // The marker stays after a failure; the stored credential is untouched.
    EXPECT_EQ(test::read_file(home / ".credentials.json.rotating"), "1");
    EXPECT_EQ(credentials_load(), c);
}

TEST_F(CredentialRefresh, OtherFailuresWarnThenSayItRepeated) {
    struct Case {
        const char* mode;
        bool force_without_refresh_token;
        std::string error;
    } cases[] = {
        {"fail", false, "HTTP 500: refresh backend unavailable"},
        {"no_access_token", false, "refresh response carried no access token"},
        {"ok", true, "credential does not rotate"},
    };
    for (const auto& k : cases) {
        fs::remove(refresh_health_path());
        standin.set_switch("auth_refresh_mode", k.mode);
        Credentials c = stored_due();
        if (k.force_without_refresh_token) {
            c.refresh_token.reset();
            ASSERT_TRUE(credentials_save(c));
            // Not forced, a credential that does not rotate is never due.
            EXPECT_EQ(refresh(c), c);
        }
        testing::internal::CaptureStderr();
        auto r = refresh(c, k.force_without_refresh_token);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r) << k.mode;
        EXPECT_EQ(r->token, "at-0") << k.mode;
        EXPECT_EQ(err, fmt::format("[tarn] token refresh failed ({}); the current token still works for now — run "
                                   "`tarn login` again if this repeats\n",
                                   k.error));
        EXPECT_NE(log().find(fmt::format("REFUSED plane=refresh failures=1 detail={}\n", k.error)), std::string::npos);
    }
    EXPECT_EQ(refresh_bodies().size(), 2u);  // the credential without a refresh token sent nothing

    // The second failure in a row, the first one 95 minutes ago.
    standin.set_switch("auth_refresh_mode", "fail");
    Credentials c = stored_due();
    RefreshHealth earlier{1, unix_now_secs() - 95 * 60, std::nullopt};
    refresh_health_write(earlier);
    testing::internal::CaptureStderr();
    auto r = refresh(c);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(err, "[tarn] ⚠ token refresh has now failed 2 times over the last 1h — IT HAS REPEATED. Latest: HTTP "
                   "500: refresh backend unavailable. This machine will drop off the mesh when the access token "
                   "expires, and nothing else will warn you. Run `tarn login` on this machine now.\n");
}

TEST_F(CredentialRefresh, ExpiredAndRefusedIsAnError) {
    standin.set_switch("auth_refresh_mode", "refuse");
    Credentials c = stored_due(-10);
    auto r = refresh(c);
    ASSERT_FALSE(r);
    const std::string e = "HTTP 401: invalid_grant: token has been revoked";
    EXPECT_EQ(r.error().message,
              fmt::format("access token expired and could not be refreshed ({}) — run `tarn login` again", e));
    EXPECT_NE(log().find(fmt::format("detail=expired and unrefreshable: {}\n", e)), std::string::npos) << log();
}

TEST_F(CredentialRefresh, AHeldLockYieldsTheStoredCredentialInsteadOfPresentingItAgain) {
    fs::create_directories(home);
    fs::path lock = home / ".credentials.json.lock";

    // The holder is mid-refresh and the stored token still works: it is used as it is.
    {
        StoreLock other = store_lock_acquire(lock, 0, 20000);
        ASSERT_TRUE(other.held());
        Credentials c = stored_due();
        EXPECT_EQ(refresh(c), c);
    }
    // The stored token has expired and the holder never lets go: nothing is presented.
    {
        StoreLock other = store_lock_acquire(lock, 0, 20000);
        Credentials c = stored_due(-5);
        auto r = refresh(c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "another process is still refreshing this credential; try again shortly");
    }
    // The holder stores its rotated credential and lets go during the second wait: its result is used.
    // The second wait is long so a loaded machine cannot make the holder miss it.
    {
        credentials_refresh_lock_waits_set(300, 30000);
        Credentials c = stored_due(-5);
        StoreLock other = store_lock_acquire(lock, 0, 20000);
        Credentials rotated{standin.url(), "at-9", "rt-9", unix_now_secs() + 3600, std::nullopt};
        std::thread holder([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(450));
            EXPECT_TRUE(credentials_save(rotated));
            other.release();
        });
        auto r = refresh(c);
        holder.join();
        EXPECT_EQ(r, rotated);
    }
    EXPECT_TRUE(refresh_bodies().empty());
}

TEST_F(CredentialRefresh, ProcessesNeedingItTogetherRefreshItOnce) {
    credentials_refresh_lock_waits_set(10000, 10000);
    standin.set_switch("auth_refresh_delay_ms", 200);
    stored_due();
    auto tokens = test::run_forked_together(4, [](int) -> std::string {
        // The parent's runtime threads do not exist in a forked child.
        auto* rt = new Runtime(2);
        set_runtime(rt);
        auto r = test::run(credentials_fresh());
        return r ? r->token : "error: " + r.error().message;
    });
    ASSERT_EQ(tokens.size(), 4u);
    for (const auto& t : tokens) EXPECT_EQ(t, "at-1");
    auto bodies = refresh_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(json_str(bodies[0], "refresh_token"), "rt-0");
    EXPECT_EQ(credentials_load()->token, "at-1");
}

}  // namespace
}  // namespace tarn
