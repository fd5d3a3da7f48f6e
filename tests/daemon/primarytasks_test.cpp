// The primary workspace's housekeeping: how the boot finalize settles an upgrade record, the
// companion record's file, the idle self-stop's decision and which shared sessions the reaper ends.
#include <algorithm>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/runtime.hpp"
#include "channel/store.hpp"
#include "daemon/idleshared.hpp"
#include "daemon/primarytasks.hpp"
#include "session/livetable.hpp"
#include "session/manager.hpp"
#include "session/session_fixture.hpp"
#include "session/sharedorigin.hpp"
#include "support/testing.hpp"

namespace tarn::daemon {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// These tests settle upgrade records, run the idle stop and sweep shared sessions, with running
// version, commit and, where the call takes one, the current time passed in as plain arguments.
// Upgrade records are first settled in memory, then through the status file in a temporary folder.
// The idle stop runs as a detached coroutine on the shared runtime, so its test watches the
// context's shutdown signal and a marker file. The sweep reads channel records from disk and
// sessions from the live table. Exact log text is part of what is checked, so rewording a message
// breaks a test.
const std::string kRun = "4fa4322c370bcec14ce5e0cf6c6881b6116d4951";
// Shares no prefix with kRun, so neither can pass for the other; messages show its first 12
// characters, 1111111aaaaa.
const std::string kOld = "1111111aaaaaaaaaaaaa";

TEST(UpgradeFinalize, SettlesARecordThatIsNotFinal) {
    // Two of the expected details contain this run of 26 spaces, and the comparison is exact.
    const std::string spaces(26, ' ');
    struct Case {
        std::string record, commit;
        // Empty means the record is left as it stands and nothing is returned.
        std::optional<std::pair<std::string, std::string>> want;  // phase, detail
    };
    // The running version is 0.2 in each row. Row one's target, 4FA4322C37, is an upper-case
    // prefix of kRun and still matches, so the upgrade is live. In row two the target version
    // matches but the commit does not, and the source commit 4fa4322 does, hence rolled-back; row
    // four has no source commit and ends as failed. Without any recorded commit the version alone
    // decides. A running version that is neither from nor to settles nothing, nor does a final or
    // missing phase.
    const Case cases[] = {
        {R"({"phase":"started","from":"0.1","to":"0.2","fromCommit":")" + kOld + R"(","toCommit":"4FA4322C37"})", kRun,
         std::pair{"live", "live on 0.2 (4fa4322c370b)"}},
        {R"({"phase":"started","from":"0.1","to":"0.2","fromCommit":"4fa4322","toCommit":")" + kOld + R"("})", kRun,
         std::pair{"rolled-back", "the target commit 1111111aaaaa is not what came up — running 4fa4322c370b, the build "
                                  "this" + spaces + "upgrade started from"}},
        {R"({"phase":"started","from":"0.1","to":"0.9","toCommit":")" + kOld + R"("})", kRun, std::nullopt},
        {R"({"phase":"started","from":"0.1","to":"0.2","toCommit":")" + kOld + R"("})", kRun,
         std::pair{"failed", "version 0.2 matches the target but the commit does not:" + spaces +
                                 "expected 1111111aaaaa, running 4fa4322c370b"}},
        {R"({"phase":"downloading","from":"0.1","to":"0.2"})", "unknown", std::pair{"live", "live on 0.2"}},
        {R"({"phase":"downloading","from":"0.2","to":"0.3"})", kRun,
         std::pair{"rolled-back", "the new binary did not come up; restored the previous one"}},
        {R"({"phase":"downloading","from":"0.5","to":"0.3"})", kRun, std::nullopt},
        {R"({"phase":"live","from":"0.1","to":"0.2"})", kRun, std::nullopt},
        {R"({"from":"0.1","to":"0.2"})", kRun, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = upgrade_finalize_record(Json::parse(c.record), "0.2", c.commit, 77);
        // Must be an ASSERT: once both sides agree on having a value, the dereferences of want
        // below are valid.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.record;
        if (!got) continue;
        EXPECT_EQ((*got)["phase"], c.want->first) << c.record;
        EXPECT_EQ((*got)["detail"], c.want->second) << c.record;
        // The time is the argument 77, not the clock.
        EXPECT_EQ((*got)["at"], 77);
    }
    auto kept = upgrade_finalize_record(Json::parse(cases[0].record), "0.2", kRun, 5);
    std::vector<std::string> keys;
    for (auto& [k, v] : kept->items()) keys.push_back(k);
    // The settled record has its own key order, with phase and at first, whatever the order in the
    // input. Comparing a vector rather than a set pins that order.
    EXPECT_EQ(keys, (std::vector<std::string>{"phase", "at", "from", "to", "detail", "fromCommit", "toCommit"}));
}

TEST(UpgradeFinalize, RecordsAndSaysSo) {
    TempDir d;
    write_file(d / "upgrade-status.json", R"({"phase":"started","from":"0.1","to":"0.2","toCommit":")" + kRun + "\"}");
    // One capture spans both calls below, so the single expected line also proves that the second
    // call printed nothing.
    testing::internal::CaptureStderr();
    upgrade_boot_finalize(d.path(), "0.2", kRun);
    upgrade_boot_finalize(d.path(), "0.2", kRun);  // final now: nothing more
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[tarnkit:upgrade] boot finalize: upgrade is live (running 0.2)\n");
    EXPECT_EQ(Json::parse(read_file(d / "upgrade-status.json"))["phase"], "live");
    // A broken record is no record.
    write_file(d / "upgrade-status.json", "{nope");
    testing::internal::CaptureStderr();
    upgrade_boot_finalize(d.path(), "0.2", kRun);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(IdleStop, OnlyAPositiveWholeNumber) {
    // Surrounding blanks are trimmed, so " 600 " gives 600. Zero, text and negative numbers all
    // read like an unset variable, and -5 does not wrap round to a huge unsigned value.
    const std::pair<std::optional<std::string>, std::optional<uint64_t>> cases[] = {
        {std::nullopt, std::nullopt}, {"0", std::nullopt}, {"abc", std::nullopt}, {"-5", std::nullopt},
        {"5", 5}, {" 600 ", 600}};
    for (const auto& [v, want] : cases) {
        ScopedEnv e("TARN_IDLE_STOP_SEC", v);
        EXPECT_EQ(idle_stop_secs(), want) << v.value_or("(unset)");
    }
}

TEST(IdleStop, ALiveSessionKeepsTheMachineUpThenTheDrainIsAsked) {
    TempDir d;
    auto live = std::make_shared<session::LiveSessions>();
    live->put(session::SessionRow{.sessionId = "s1", .directory = "/x", .startedBy = "daemon"});
    // Shared ownership matters here: the coroutine is detached, so nothing in the test joins it
    // before the locals go.
    auto ctx = std::make_shared<machine::DaemonContext>();
    // Capture starts before the coroutine is spawned, so no early line is missed.
    testing::internal::CaptureStderr();
    boost::asio::co_spawn(runtime().io(), idle_self_stop(d.path(), live, 1, ctx, std::chrono::milliseconds(50)),
                          boost::asio::detached);
    // Longer than the 1 second idle limit, so a stop that ignored the live session would already
    // have fired.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(ctx->shutdown.notified());
    EXPECT_FALSE(fs::exists(d / "idle-stopped"));
    live->remove("s1");
    // The log line and the marker are read right after this returns, so the coroutine has to write
    // both before it notifies shutdown.
    EXPECT_TRUE(test::wait_until([&] { return ctx->shutdown.notified(); }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[idle] no sessions and no calls for 1s — stopping; the host will restart me on request\n");
    const std::string marker = read_file(d / "idle-stopped");
    ASSERT_TRUE(marker.ends_with("\n"));
    // The bound tells the unit: a current Unix time in milliseconds passes, while one in seconds
    // is about a thousand times too small. stoull stops at the newline.
    EXPECT_GT(std::stoull(marker), 1'700'000'000'000ull);
}

TEST(SharedSessions, IdleChannelSessionsAreReapedAndOnesWithoutARecordLeftAlone) {
    using session::shared_origin;
    // A blank embedId, even one of spaces only, or a sharedOrigin that is not an object means the
    // session has no shared origin.
    EXPECT_FALSE(shared_origin(Json::parse(R"({"sharedOrigin":{"embedId":"","channelId":"c"}})")));
    EXPECT_FALSE(shared_origin(Json::parse(R"({"sharedOrigin":{"embedId":"   ","channelId":"c"}})")));
    EXPECT_FALSE(shared_origin(Json::parse(R"({"sharedOrigin":"x"})")));
    const auto trimmed = shared_origin(Json::parse(R"({"sharedOrigin":{"embedId":" e ","channelId":" c "}})"));
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(trimmed->embed_id, "e");
    EXPECT_EQ(trimmed->channel_id, "c");

    TempDir home, folder;
    ScopedEnv tarn_home("TARN_HOME", home.path().string());
    const channel::ChannelStore store = channel::chan_store_at(folder.path());
    Json record = channel::chan_new_record("door", "", "", 1);
    // A fixed id replaces the generated one so that the sessions below can name this channel.
    record["id"] = "c_live";
    {
        // Saving needs the channel's lock; the inner block drops the handle before any sweep runs.
        auto held = channel::chan_lock(store, "c_live");
        ASSERT_TRUE(held && channel::chan_save(store, record, *held));
    }
    session::testing::ManagerFixture f;
    // The sweep gets this as its current time, in milliseconds, so the ages below are exact.
    const uint64_t start = 10'000'000'000;
    const uint64_t minute = 60'000;
    auto put = [&](std::string id, std::optional<std::string> ws, Json meta) {
        f.live->put(session::SessionRow{id, folder.path().string(), "daemon", ws, std::move(meta)});
    };
    auto shared = [&](const char* channel, std::optional<uint64_t> last, uint64_t started = 0) {
        Json m = Json{{"sharedOrigin", {{"embedId", "e"}, {"channelId", channel}, {"startedAt", started}}}};
        if (last) m["lastActivityAt"] = *last;
        return m;
    };
    // The limit is 60 minutes and inclusive: 61 is reaped and 59 is not. The session at exactly 60
    // has no lastActivityAt, so its age counts from startedAt, and it is reaped too.
    put("idle", "ws1", shared("c_live", start - 61 * minute));
    put("fresh", "ws1", shared("c_live", start - 59 * minute));
    put("started", "ws1", shared("c_live", std::nullopt, start - 60 * minute));  // no activity since it started
    put("orphan", "ws1", shared("c_removed", start - 600 * minute));
    put("climber", "ws1", shared("../../c_live", start - 600 * minute));
    // From here on each session is long past the limit but is spared for another reason: a
    // different workspace, no workspace, already archived, or no shared origin at all.
    put("other-ws", "ws2", shared("c_live", start - 600 * minute));
    put("homeless", std::nullopt, shared("c_live", start - 600 * minute));
    Json archived = shared("c_live", start - 600 * minute);
    archived["archived"] = true;
    put("archived", "ws1", archived);
    put("plain", "ws1", Json{{"lastActivityAt", 1}});

    // The second sweep uses the same time and finds nothing to reap, because the first one already
    // closed both sessions.
    for (int sweep = 0; sweep < 2; ++sweep) {
        testing::internal::CaptureStderr();
        auto reaped = test::run(chanspawn_sweep(f.m, false, start));
        const std::string out = testing::internal::GetCapturedStderr();
        // The order of the returned ids is not part of the contract.
        std::sort(reaped.begin(), reaped.end());
        const std::vector<std::string> want = sweep == 0 ? std::vector<std::string>{"idle", "started"}
                                                        : std::vector<std::string>{};
        EXPECT_EQ(reaped, want);
        // Said at every sweep, not once.
        EXPECT_NE(out.find("[tarnkit:chanspawn] orphan was started through channel c_removed, which is no longer on "
                           "disk — leaving it alone rather than reaping work on a policy nobody can read. Its "
                           "credential is revoked with the channel; this is only about the session.\n"),
                  std::string::npos)
            << out;
        // A channel id that would leave the store finds no record, so nothing is reaped on it.
        EXPECT_NE(out.find("climber was started through channel ../../c_live, which is no longer on disk"),
                  std::string::npos);
        // The summary line appears only when something was reaped.
        EXPECT_EQ(out.find("reaped 2 idle shared session(s): ") != std::string::npos, sweep == 0) << out;
        // Spared sessions are passed over without a word. This is a plain substring search, so a
        // session name added here must not occur in any of the messages.
        for (auto absent : {"fresh", "other-ws", "homeless", "plain"}) EXPECT_EQ(out.find(absent), std::string::npos);
    }
    const Json doc = f.doc("session-idle");
    EXPECT_EQ(doc["archived"], true);
    EXPECT_EQ(doc["stopped"], true);
    EXPECT_EQ(doc["lifecycleState"], "idle");
    // The whole object is compared, so an added field fails the test as well. The time is the
    // sweep's argument.
    EXPECT_EQ(doc["sharedReaped"],
              (Json{{"at", start},
                    {"reason", "idle"},
                    {"idleMinutes", 60},
                    {"message", "this session was closed after 60 minutes with nothing happening. Your work is not "
                                "lost — start another session on the shared project to continue."}}));
    EXPECT_EQ(f.live->get("fresh")->metadata.value("archived", false), false);
    // The fixture put sessions only in the live table, so a null document shows that the sweep
    // wrote nothing for a session it spared.
    EXPECT_TRUE(f.doc("session-fresh").is_null());
}

}  // namespace
}  // namespace tarn::daemon
