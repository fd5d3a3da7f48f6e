// The daemon's cron task against the scheduler stand-in, and the idle and channel triggers on real
// project folders: the pushed list and when it is pushed again, collisions and the summary counts,
// due runs and their cursor, departures, scheduler failures, the start's file reads, the registry
// write that keeps a command's registration, and the channel message reaching a step only as
// environment.
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "foundation/http/client.hpp"
#include "issue/workflows/definition.hpp"
#include "issue/workflows/command.hpp"
#include "issue/workflows/cron.hpp"
#include "issue/workflows/runs.hpp"
#include "issue/workflows/trigger.hpp"
#include "support/testing.hpp"

namespace tarn::issue {
namespace {

namespace fs = std::filesystem;
using test::J;

// The search resumes one character past each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". Tests compare the result with an exact number, which catches a message logged
// twice as well as one not logged.
size_t count_of(const std::string& hay, std::string_view needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

// Writes a workflow of one job with one step, `run`. An empty `crons` gives a workflow started by
// hand instead, which the cron scan has to leave out.
void put(const fs::path& root, const std::string& name, std::vector<std::string> crons, std::string run,
         bool enabled = true) {
    WorkflowSpec w;
    w.name = name;
    WorkflowTriggers on;
    on.schedule = std::move(crons);
    // Asks `on.schedule`, not `crons`, because `crons` has been moved from by now.
    if (on.schedule.empty()) on.workflow_dispatch = true;
    w.on = on;
    w.jobs.push_back({"run", {{std::move(run), std::nullopt}}});
    w.enabled = enabled;
    // A failed ASSERT returns from this helper alone: the calling test is marked failed but goes
    // on with its next line.
    ASSERT_TRUE(workflow_write(root, w));
}

// A loopback server takes the workspace id into the path, and a trailing slash on the server is
// not doubled. The https host takes the id as a subdomain in front of its name.
TEST(WorkflowCron, SchedulerUrlSitsBesideTheMeshSocket) {
    struct Case {
        const char* server;
        const char* want;
    } cases[] = {
        {"http://127.0.0.1:8123", "http://127.0.0.1:8123/ws-1/workflows"},
        {"http://localhost:8123/", "http://localhost:8123/ws-1/workflows"},
        {"https://vexil.example.com", "https://ws-1.vexil.example.com/workflows"},
        {"vexil.example.com", "vexil.example.com/ws-1/workflows"},  // no scheme: path form, kept as is
    };
    for (const auto& c : cases) EXPECT_EQ(workflow_scheduler_url(c.server, "ws-1"), c.want) << c.server;
}

TEST(WorkflowCron, StartReadsCursorAndBaselineLeniently) {
    test::TempDir state;
    fs::create_directories(state.path() / ".tarnkit");
    const fs::path cursor = workflow_runs_cursor_path(state.path());
    const fs::path armed = workflow_armed_names_path(state.path());
    // An unreadable cursor counts as 0 and is warned about, while a missing file gives 0 silently.
    // A trailing newline is accepted. The last row has twenty digits and lies above the largest
    // 64-bit value, 18446744073709551615, so it must be refused rather than wrapped or clamped.
    struct Case {
        std::optional<std::string> text;
        uint64_t want;
        std::string warning;  // empty: silent
    } cursors[] = {
        {std::nullopt, 0, ""},
        {"12\n", 12, ""},
        {"abc", 0, "is unparseable (invalid digit found in string); contents \"abc\" — treating as 0"},
        {"", 0, "is unparseable (cannot parse integer from empty string); contents \"\""},
        {"99999999999999999999", 0, "(number too large to fit in target type)"},
    };
    for (const auto& c : cursors) {
        // Clears what the row before wrote, so that a row without text really runs with no file.
        // Removing a file that is not there is no error.
        fs::remove(cursor);
        if (c.text) test::write_file(cursor, *c.text);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(cron_cursor_load(state.path()), c.want);
        // The capture has to end before the next row starts its own, since gtest allows one stderr
        // capture at a time.
        const auto err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(count_of(err, "[tarnkit:cron] WARNING: cursor " + cursor.string() + " "), c.warning.empty() ? 0u : 1u)
            << err;
        if (!c.warning.empty()) { EXPECT_NE(err.find(c.warning), std::string::npos) << err; }
    }

    // No baseline and an empty one are different answers: a missing or unparseable file gives
    // nullopt, while "[]" gives a list with no names. Valid JSON with the wrong element type, as
    // in "[1]", is treated like broken JSON.
    struct Base {
        std::optional<std::string> text;
        std::optional<std::vector<std::string>> want;
        bool warns;
    } baselines[] = {
        {std::nullopt, std::nullopt, false},
        {R"(["a","b"])", std::vector<std::string>{"a", "b"}, false},
        {"[]", std::vector<std::string>{}, false},
        {"[1]", std::nullopt, true},
        {"{", std::nullopt, true},
    };
    for (const auto& b : baselines) {
        fs::remove(armed);
        if (b.text) test::write_file(armed, *b.text);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(cron_baseline_load(state.path()), b.want) << b.text.value_or("(none)");
        const auto err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(count_of(err, "[tarnkit:cron] WARNING: armed-name baseline " + armed.string() + " is unparseable ("),
                  b.warns ? 1u : 0u)
            << err;
    }

    // A run the previous daemon left running, with no marker, is failed at start, once.
    test::TempDir root;
    // Gets an id, a workflow and a start time but no outcome, which is how a run cut off midway
    // looks in the store.
    WorkflowRun left;
    left.id = "r1";
    left.workflow = "nightly";
    left.started_at = "2026-01-01T00:00:00.000Z";
    runstore_append(root.path(), left);
    ::testing::internal::CaptureStderr();
    (void)workflow_cron_start(state.path(), root.path());
    (void)workflow_cron_start(state.path(), root.path());
    // One capture spans both starts, so a count of 1 shows that the second start found nothing
    // left to reconcile.
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[tarnkit:cron] reconciled 1 workflow run(s) interrupted by a daemon restart\n"), 1u) << err;
    // Loaded afresh from the store, so the failure must have been written back and not just
    // logged.
    EXPECT_EQ(runstore_load(root.path(), "nightly")[0].error, "interrupted by daemon restart");
}

TEST(WorkflowCron, RegistryWriteKeepsACommandsRegistration) {
    test::TempDir state, projects;
    const fs::path p = projects / "p", q = projects / "q", gone = projects / "gone";
    put(p, "nightly", {"0 2 * * *"}, "true");
    put(q, "weekly", {"0 3 * * 1"}, "true");
    put(gone, "manual", {}, "true");  // registered once, no cron workflow any more
    // What the loop read at start, then what `tarn workflow list` added meanwhile.
    ASSERT_TRUE(cron_roots_save(state.path(), {gone}));
    ASSERT_TRUE(cron_roots_register(state.path(), q));
    // The caller names p alone, as a loop would that does not know of q. The result must still
    // hold q, registered after the first save, and must lose `gone`, whose one workflow has no
    // cron trigger.
    auto merged = cron_roots_save_merged(state.path(), {p});
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged, (std::vector<fs::path>{p, q}));
    // Reading the registry back shows that the file holds the same list the call returned.
    EXPECT_EQ(cron_roots_load(state.path()), (std::vector<fs::path>{p, q}));
}

// One daemon's loop against the scheduler stand-in, tick by tick.
struct CronFixture : ::testing::Test {
    test::TempDir state, projects;
    test::Standin standin{{"--routes", "workflows"}};
    CronLoopInput in;
    // Shared by every tick of a test. Pushing again, staying quiet and moving the cursor can be
    // tested because this state outlives the single tick.
    CronLoopState st;
    // These initialisers read `projects`, and members are initialised in declaration order, so
    // both must stay declared after it.
    fs::path p = projects / "p", q = projects / "q";

    void SetUp() override {
        in.state_dir = state.path();
        in.scheduler_url = workflow_scheduler_url(standin.url(), "ws-1");
        in.credential = CredentialTarget::anonymous();
        // p is scanned without any session. Tests that want p found through a session, or no
        // project at all, reset this first.
        in.own_root = p;
        in.live = std::make_shared<session::LiveSessions>();
    }
    // Runs one tick to its end and returns the stderr of that tick alone, so message counts start
    // from zero each time, unlike the requests bodies() returns.
    std::string tick() {
        ::testing::internal::CaptureStderr();
        test::run(workflow_cron_tick(st, in));
        return ::testing::internal::GetCapturedStderr();
    }
    // Gives the request bodies with this `op` from the whole journal, oldest tick included. The
    // count therefore grows over a test: an unchanged size after a tick means that nothing was
    // pushed. The path check keeps out the posts made by due().
    std::vector<Json> bodies(std::string_view op) {
        std::vector<Json> out;
        for (const Json& e : standin.journal())
            if (e.value("path", "") == "/ws-1/workflows" && e.contains("text")) {
                Json b = J(e["text"].get<std::string>().c_str());
                if (b["op"] == op) out.push_back(b);
            }
        return out;
    }
    void due(const std::string& name) {
        Json body{{"name", name}};
        auto r = test::run(json_request("POST", standin.url() + "/_standin/workflows/due", std::nullopt,
                                        json_compact(body)));
        ASSERT_TRUE(r) << r.error().message;
    }
};

TEST_F(CronFixture, PushesOnChangeRunsDueWorkAndReportsDepartures) {
    // The step appends, so the number of lines in ran.txt is the number of runs, and the folder
    // the file appears in tells which project ran it.
    put(p, "nightly", {"0 2 * * *"}, "echo ran >> ran.txt");
    put(p, "off", {"0 4 * * *", "0 5 * * *"}, "true", false);
    put(q, "nightly", {"1 1 * * *"}, "echo wrong >> ran.txt");  // collides with p's; q sorts later
    put(q, "manual", {}, "true");
    // The session works in a folder below q, so q has to be found as the project root from a
    // subfolder.
    in.live->put(session::SessionRow{"s1", (q / "sub").string(), "daemon", "ws1", J("{}")});
    fs::create_directories(q / "sub");

    auto err = tick();
    // p's nightly is the 1 scheduled and `off` the 1 disabled. q is scanned but adds nothing, as
    // its nightly lost the name and `manual` has no cron, hence 1 of 2 roots.
    EXPECT_EQ(count_of(err, "[tarnkit:cron] scheduling 1 cron workflow(s) (1 disabled) across 1 of 2 scanned project "
                            "roots\n"),
              1u)
        << err;
    EXPECT_EQ(count_of(err, "[tarnkit:cron] WARNING: workflow name 'nightly' is declared as cron in MORE THAN ONE "
                            "hosted project"),
              1u)
        << err;
    auto syncs = bodies("sync");
    ASSERT_EQ(syncs.size(), 1u);
    // Compared as text, which fixes the order of members and workflows too. The disabled workflow
    // is sent with enabled:false instead of being left out; q's nightly and `manual` are absent.
    EXPECT_EQ(json_compact(syncs[0]),
              R"({"op":"sync","workflows":[{"name":"nightly","crons":["0 2 * * *"],"session":null,"enabled":true},)"
              R"({"name":"off","crons":["0 4 * * *","0 5 * * *"],"session":null,"enabled":false}]})");
    EXPECT_EQ(bodies("runs").back(), J(R"({"op":"runs","since":0})"));
    EXPECT_EQ(test::read_file(workflow_armed_names_path(state.path())), R"(["nightly","off"])");
    // The roots with cron workflows became the registry.
    EXPECT_EQ(cron_roots_load(state.path()), (std::vector<fs::path>{p, q}));

    // Nothing changed: no second push and no second summary; a due run goes to the root that won
    // the name, with the scheduler's trigger and actor, and the cursor follows `head`.
    due("nightly");
    due("off");
    due("ghost");
    due("nightly");
    err = tick();
    // Still the one push of the first tick, since bodies() counts from the start of the test.
    EXPECT_EQ(bodies("sync").size(), 1u);
    EXPECT_EQ(count_of(err, "scheduling"), 0u) << err;
    EXPECT_EQ(count_of(err, "[tarnkit:cron] ran scheduled workflow 'nightly' (ok=true)\n"), 2u) << err;
    EXPECT_EQ(count_of(err, "[tarnkit:cron] WARNING: due run 'off' was NOT executed by " + p.string() + ": disabled\n"),
              1u)
        << err;
    EXPECT_EQ(count_of(err, "[tarnkit:cron] WARNING: due run 'ghost' has no hosting project (workflow removed?) — "
                            "skipped\n"),
              1u)
        << err;
    EXPECT_EQ(test::read_file(p / "ran.txt"), "ran\nran\n");
    EXPECT_FALSE(fs::exists(q / "ran.txt"));
    const auto runs = runstore_load(p, "nightly");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].trigger, WorkflowTrigger::schedule);
    EXPECT_EQ(runs[0].actor, "cron");
    // Four runs were queued and two executed, yet the cursor is 4: the disabled and the unhosted
    // run are passed over for good, not kept for a retry.
    EXPECT_EQ(test::read_file(workflow_runs_cursor_path(state.path())), "4");
    // This tick asked with the old cursor; the new value first shows in the next request.
    EXPECT_EQ(bodies("runs").back(), J(R"({"op":"runs","since":0})"));

    // Nothing new after the cursor: nothing runs again.
    err = tick();
    EXPECT_EQ(bodies("runs").back(), J(R"({"op":"runs","since":4})"));
    EXPECT_EQ(count_of(err, "ran scheduled"), 0u) << err;

    // p's copy goes: q's takes the name over, so nothing left the schedule, and q's copy runs.
    ASSERT_TRUE(workflow_remove(p, "nightly"));
    // Queued before the tick that notices the removal, so that tick must hand the name to q before
    // it executes due runs.
    due("nightly");
    err = tick();
    // Departures go by name and not by root, so a change of owner is not one.
    EXPECT_EQ(count_of(err, "left the cron schedule"), 0u) << err;
    EXPECT_EQ(count_of(err, "[tarnkit:cron] ran scheduled workflow 'nightly' (ok=true)\n"), 1u) << err;
    EXPECT_EQ(test::read_file(q / "ran.txt"), "wrong\n");

    // q's copy goes too: the next push says so, once. A `yml` file is its name's workflow, pushed
    // and run. Files that are not a workflow (a lone `,`, a `name` other than the file's) are
    // named once, and the others are scheduled all the same.
    ASSERT_TRUE(workflow_remove(q, "nightly"));
    WorkflowSpec odd;
    odd.name = "odd";
    // `on` has to hold a value before the next line reaches through it with `->`.
    odd.on = WorkflowTriggers{};
    odd.on->schedule = {"0 6 * * *"};
    odd.jobs.push_back({"run", {{"touch odd-ran", std::nullopt}}});
    test::write_file(workflows_dir(p) / "odd.yml", workflow_render(odd));
    test::write_file(workflows_dir(p) / "comma.yaml", ",");
    // The same spec is reused under another name, so off2.yaml is a valid workflow whose sole
    // fault is that its `name` differs from the file's.
    odd.name = "impostor";
    test::write_file(workflows_dir(p) / "off2.yaml", workflow_render(odd));
    // The name is due in the very tick that first schedules it, so one tick must scan, push and
    // then run it.
    due("odd");
    err = tick();
    EXPECT_EQ(count_of(err, "[tarnkit:cron] WARNING: scheduled workflow 'nightly' left the cron schedule and will NOT "
                            "fire again — deleted, renamed, schedule trigger removed, or its project root is no longer "
                            "hosted (a disabled workflow does not appear here; it stays in the payload as "
                            "enabled:false)\n"),
              1u)
        << err;
    EXPECT_EQ(count_of(err, "[tarnkit:cron] scheduled workflow 'odd' entered the cron schedule\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "[tarnkit:cron] ran scheduled workflow 'odd' (ok=true)\n"), 1u) << err;
    EXPECT_TRUE(fs::exists(p / "odd-ran"));
    EXPECT_EQ(count_of(err, "[tarnkit:cron] workflow file " + (workflows_dir(p) / "comma.yaml").string() +
                                ": unexpected text at line 1, column 1\n"),
              1u)
        << err;
    EXPECT_EQ(count_of(err, "[tarnkit:cron] workflow file " + (workflows_dir(p) / "off2.yaml").string() +
                                ": its `name` is 'impostor', not 'off2'"),
              1u)
        << err;
    // nightly has left the baseline, and neither rejected file has entered it. The next tick
    // compares with this list, which is why the departure is not reported again.
    EXPECT_EQ(test::read_file(workflow_armed_names_path(state.path())), R"(["odd","off"])");
    err = tick();
    EXPECT_EQ(count_of(err, "left the cron schedule"), 0u) << err;
    EXPECT_EQ(count_of(err, "workflow file"), 0u) << err;
}

TEST_F(CronFixture, SchedulerFailuresAndOddRepliesKeepTheCursorHonest) {
    // Without a root of its own the loop finds p through the session row below.
    in.own_root.reset();
    put(p, "nightly", {"0 2 * * *"}, "true");
    in.live->put(session::SessionRow{"s1", p.string(), "daemon", "ws1", J("{}")});

    standin.set_switch("workflows_fail", "sync");
    auto err = tick();
    EXPECT_EQ(count_of(err, "[tarnkit:cron] schedule sync failed: HTTP 500: boom\n"), 1u) << err;
    // The baseline is written after a push the scheduler accepted. Written earlier, it would
    // record names the scheduler had not taken.
    EXPECT_FALSE(fs::exists(workflow_armed_names_path(state.path())));
    standin.set_switch("workflows_fail", nullptr);
    EXPECT_EQ(count_of(err, "[tarnkit:cron] scheduling 1 cron workflow(s) across 1 of 1 scanned project root\n"), 1u)
        << err;
    err = tick();  // pushed again, since the last push failed; the counts are the same, so no summary
    EXPECT_EQ(bodies("sync").size(), 2u);
    EXPECT_EQ(count_of(err, "scheduling"), 0u) << err;
    EXPECT_EQ(test::read_file(workflow_armed_names_path(state.path())), R"(["nightly"])");

    due("nightly");
    standin.set_switch("workflows_fail", "runs");
    err = tick();
    EXPECT_EQ(count_of(err, "[tarnkit:cron] collection read failed: HTTP 500: boom\n"), 1u) << err;
    // A failed read leaves the cursor where it was, so the queued nightly run is not skipped by
    // the failure.
    EXPECT_EQ(st.cursor, 0u);
    standin.set_switch("workflows_fail", nullptr);

    // `runs` that is not an array runs nothing but `head` still moves the cursor.
    standin.set_switch("workflows_runs_bad", true);
    err = tick();
    EXPECT_EQ(count_of(err, "ran scheduled"), 0u) << err;
    // The single queued run makes `head` 1. It was not executed, and with the cursor at 1 it now
    // counts as seen.
    EXPECT_EQ(st.cursor, 1u);
    standin.set_switch("workflows_runs_bad", false);
    // A reply without `head` leaves the cursor; one below it moves it back.
    standin.set_switch("workflows_head", "missing");
    (void)tick();
    EXPECT_EQ(st.cursor, 1u);
    standin.set_switch("workflows_head", "below");
    (void)tick();
    // Following a lower `head` matters because a cursor left at 1 would pass over a run the
    // scheduler numbers 1 later.
    EXPECT_EQ(st.cursor, 0u);
    EXPECT_EQ(test::read_file(workflow_runs_cursor_path(state.path())), "0");
}

TEST_F(CronFixture, SummaryCountsAndNoProject) {
    in.own_root.reset();
    auto err = tick();
    EXPECT_EQ(count_of(err, "[tarnkit:cron] NO cron workflows scheduled — scanned 0 project roots, none declares one, so "
                            "NOTHING will fire from this daemon\n"),
              1u)
        << err;
    // A second workflow-less tick prints nothing again; a root of disabled workflows says so.
    EXPECT_EQ(count_of(tick(), "NO cron"), 0u);
    put(p, "a", {"0 1 * * *"}, "true", false);
    in.own_root = p;
    // The outcome changed from no workflow at all to one that is disabled, so a summary is printed
    // again.
    err = tick();
    EXPECT_EQ(count_of(err, "[tarnkit:cron] NO cron workflows will fire — all 1 declared across 1 of 1 scanned project "
                            "root are DISABLED\n"),
              1u)
        << err;
}

TEST(WorkflowTriggers, ChannelMessageReachesTheStepOnlyAsEnvironment) {
    test::TempDir root;
    const fs::path p = root.path();
    auto add = [&](const std::string& name, const std::string& channel, const std::string& run, bool enabled = true) {
        WorkflowSpec w;
        w.name = name;
        WorkflowTriggers on;
        on.channel = channel;
        w.on = on;
        w.jobs.push_back({"run", {{run, std::nullopt}}});
        w.enabled = enabled;
        ASSERT_TRUE(workflow_write(p, w));
    };
    // The variables stand in double quotes and printf adds no newline, so msg.txt holds exactly
    // the bytes of the message and can be compared whole.
    add("echo-msg", "support", R"(printf %s "$TARNKIT_CHANNEL_MESSAGE" > msg.txt; printf '%s|%s' "$TARNKIT_CHANNEL" )"
                               R"("$TARNKIT_CHANNEL_FROM" > who.txt)");
    // Differs from the fired channel in case alone; channel names must match exactly.
    add("other-case", "Support", "touch wrong-case");
    add("off", "support", "touch disabled", false);

    // Holds quotes, both forms of command substitution, a backslash and a semicolon. Pasted into
    // the command line, the substitutions would leave pwned or pwned2 behind; as an environment
    // value the text is plain data.
    const std::string text = "it's \"quoted\" $(touch pwned) `touch pwned2` \\n; rm -rf nothing";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(workflow_channel_trigger(p, "support", text, std::nullopt), 1u);
    const auto err = ::testing::internal::GetCapturedStderr();
    // The whole output is compared, so the workflows that did not match or are disabled must not
    // be logged at all.
    EXPECT_EQ(err, "[workflow] channel 'support' fired \"echo-msg\" in " + p.string() + "\n");
    EXPECT_EQ(test::read_file(p / "msg.txt"), text);
    // A message without a sender gives an empty TARNKIT_CHANNEL_FROM, so nothing follows the bar.
    EXPECT_EQ(test::read_file(p / "who.txt"), "support|");
    for (const char* never : {"pwned", "pwned2", "wrong-case", "disabled"}) EXPECT_FALSE(fs::exists(p / never)) << never;
    const auto run = runstore_load(p, "echo-msg").at(0);
    EXPECT_EQ(run.trigger, WorkflowTrigger::channel);
    EXPECT_EQ(run.trigger_context, "support");

    // Already running: skipped, logged, not counted.
    fs::create_directories(workflow_inflight_path(p, "echo-msg"));
    ::testing::internal::CaptureStderr();
    // No process is running: the marker at the in-flight path is enough to count as one. This
    // second call comes right after the first and is refused for the marker, not for a cooldown,
    // which this function does not apply.
    EXPECT_EQ(workflow_channel_trigger(p, "support", "x", "u1"), 0u);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "[workflow] channel 'support' skipped \"echo-msg\" — already running\n"),
              std::string::npos);
}

TEST(WorkflowTriggers, ChannelCooldownPerRootAndName) {
    test::TempDir a, b;
    // The time is passed in, so the test steps through the window without sleeping.
    const uint64_t t = 1'000'000;
    EXPECT_TRUE(workflow_channel_cooldown_take(a.path(), "support", t, 2000));
    EXPECT_FALSE(workflow_channel_cooldown_take(a.path(), "support", t + 500, 2000));
    EXPECT_TRUE(workflow_channel_cooldown_take(a.path(), "sales", t + 500, 2000));
    EXPECT_TRUE(workflow_channel_cooldown_take(b.path(), "support", t + 500, 2000));
    // A refused take does not restart the window. It counts from the last granted one at t, so t +
    // 1999 is refused and t + 2000 granted, although a refusal came 1 ms before.
    EXPECT_FALSE(workflow_channel_cooldown_take(a.path(), "support", t + 1999, 2000));
    EXPECT_TRUE(workflow_channel_cooldown_take(a.path(), "support", t + 2000, 2000));
    // A window of 0 turns the cooldown off: a second take at the same instant is granted.
    EXPECT_TRUE(workflow_channel_cooldown_take(a.path(), "support", t + 2000, 0));

    // Blanks around the number are ignored and 0 is a valid setting. Unset, non-numeric and
    // negative values fall back to 2000.
    struct Env {
        std::optional<std::string> value;
        uint64_t want;
    } envs[] = {{std::nullopt, 2000}, {" 500 ", 500}, {"0", 0}, {"soon", 2000}, {"-5", 2000}};
    for (const auto& e : envs) {
        test::ScopedEnv env("TARNKIT_WORKFLOW_CHANNEL_COOLDOWN_MS", e.value);
        EXPECT_EQ(workflow_channel_cooldown_ms(), e.want) << e.value.value_or("(unset)");
    }

    // The service's firing: the id and then the label, a label equal to the id once, each behind
    // its own cooldown.
    test::TempDir c;
    // The label equals the id once its blanks are trimmed, so one name is fired. The folder holds
    // no workflows: the result lists channels that passed their cooldown, not workflows started.
    EXPECT_EQ(workflow_channel_fire(c.path(), "c_1", " c_1 ", "hi", std::nullopt), std::vector<std::string>{"c_1"});
    // The id is still cooling down from the call before, but that does not hold back the label.
    EXPECT_EQ(workflow_channel_fire(c.path(), "c_1", "support", "hi", std::nullopt),
              std::vector<std::string>{"support"});
    EXPECT_EQ(workflow_channel_fire(c.path(), "c_1", "support", "hi", std::nullopt), std::vector<std::string>{});
}

TEST(WorkflowTriggers, IdleRunsTheProjectsOwnAndUnboundWorkflows) {
    test::TempDir root;
    const fs::path p = root.path();
    auto add = [&](const std::string& name, std::optional<std::string> session, bool enabled = true) {
        WorkflowSpec w;
        w.name = name;
        WorkflowTriggers on;
        on.idle = true;
        w.on = on;
        w.session = std::move(session);
        w.jobs.push_back({"run", {{"echo " + name + " >> idle.log", std::nullopt}}});
        w.enabled = enabled;
        ASSERT_TRUE(workflow_write(p, w));
    };
    add("any", std::nullopt);
    add("mine", "s1");
    add("theirs", "s2");
    add("off", std::nullopt, false);
    ::testing::internal::CaptureStderr();
    // The 2 are `any`, bound to no session, and `mine`, bound to s1. `theirs` belongs to s2 and
    // `off` is disabled.
    EXPECT_EQ(workflow_idle_trigger(p, "s1"), 2u);
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[workflow] idle fired \"any\" in " + p.string() + " for session s1\n[workflow] idle fired \"mine\" in " +
                       p.string() + " for session s1\n");
    // Read straight after the call, so both runs must have finished before it returned, one after
    // the other in name order.
    EXPECT_EQ(test::read_file(p / "idle.log"), "any\nmine\n");
    const auto run = runstore_load(p, "mine").at(0);
    EXPECT_EQ(run.trigger, WorkflowTrigger::idle);
    EXPECT_EQ(run.trigger_context, "s1");
    // The session that went idle is recorded as the actor as well as the context, where a
    // scheduled run has "cron" as its actor.
    EXPECT_EQ(run.actor, "s1");
}

}  // namespace
}  // namespace tarn::issue
