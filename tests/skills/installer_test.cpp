// The daemon installer's decisions: the status record and line of each outcome, the schedule, the
// vendor's latest-release answer in all its shapes (against the stand-in's vendor routes), a
// runtime held back by a live session.
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "platform/process.hpp"
#include "skills/harness/harness.hpp"
#include "skills/harness/harnessinstall.hpp"
#include "skills/library/installer.hpp"
#include "support/testing.hpp"

namespace tarn::skills {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using OutKind = RuntimeOutcome::Kind;

struct PathRestore {
    // Read when the object is made, so it must stand before the test changes the path.
    std::optional<std::string> saved = plat::process_path();
    ~PathRestore() { plat::process_path_set(saved.value_or("")); }
};

// A stand-in `claude` answering `version`, logging each call to `log`.
void claude_stub(const fs::path& dir, const std::string& version, const fs::path& log) {
    // The log is opened for appending, so it gathers every call made to the stub, and a test can
    // tell which commands were run and in what order.
    test::write_file(dir / "claude", "#!/bin/sh\necho \"claude $*\" >>'" + log.string() + "'\necho '" + version +
                                         " (Claude Code)'\n");
    ::chmod((dir / "claude").c_str(), 0755);
}

TEST(InstallerOutcomes, RecordsAndLines) {
    const Harness& claude = *harness_by_id("claude");
    // One outcome is reused for all the cases, and its fields are filled in whether or not the
    // kind uses them. The expected rows thus show which fields each kind reads: "installed" is
    // given version 2.1.300 and still records null.
    RuntimeOutcome o;
    o.id = "claude";
    struct Case {
        OutKind kind;
        const char* record;  // state, detail, version as compact JSON
        const char* line;
    } cases[] = {
        {OutKind::installed, R"(["installed",null,null])", "installed claude (/x/claude)"},
        {OutKind::current, R"(["already-present",null,"2.1.300"])", "claude is current at 2.1.300"},
        {OutKind::updated, R"(["installed","updated 2.1.200 → 2.1.400","2.1.400"])",
         "updated claude from 2.1.200 to 2.1.400"},
        {OutKind::deferred,
         R"(["deferred","an update from 2.1.200 to 2.1.400 is waiting for 2 live session(s) to finish: S1, S2","2.1.200"])",
         "DEFERRED updating claude (2.1.200 → 2.1.400): S1, S2 still running a live claude agent — the update "
         "applies to the NEXT claude session spawned here, and is retried on the next pass"},
        {OutKind::could_not_check, R"(["could-not-check","no answer",null])",
         "COULD NOT CHECK whether claude is current — it may be any number of releases behind and nothing here can "
         "tell: no answer"},
        {OutKind::unknown,
         R"(["unknown","claude was selected when this machine was created, but this daemon has no installer for it. Nothing was installed.",null])",
         "claude was selected when this machine was created, but this daemon has no installer for it — it is not in "
         "tarnkit::harness::HARNESSES. Nothing was installed for it."},
    };
    for (const auto& c : cases) {
        o.kind = c.kind;
        o.version = "2.1.300";
        o.from = "2.1.200";
        // The version recorded depends on the kind: updated records the new 2.1.400, deferred the
        // 2.1.200 that is still in place, and current the probed 2.1.300.
        o.to = c.kind == OutKind::updated || c.kind == OutKind::deferred ? "2.1.400" : "";
        o.sessions = {"S1", "S2"};
        o.message = "no answer";
        const Json e = runtime_status_entry(o, 42);
        // All five members are there for every kind, in this order; a value that does not apply is
        // null, never left out.
        EXPECT_EQ(test::keys_of(e), (std::vector<std::string>{"state", "detail", "version", "at", "source"}));
        EXPECT_EQ(Json::array({e["state"], e["detail"], e["version"]}), test::J(c.record)) << c.line;
        EXPECT_EQ(e["source"], "creation");
        // The path is used only by the "installed" line; the other kinds must not let it show.
        EXPECT_EQ(runtime_outcome_line(claude, o, fs::path("/x/claude")), c.line);
    }
    o.kind = OutKind::failed;
    // Only the start is compared: the line goes on with the install command, which has its own
    // tests.
    EXPECT_TRUE(runtime_outcome_line(claude, o, std::nullopt)
                    .starts_with("COULD NOT UPDATE claude — sessions with that agent keep running the old build, or "
                                 "will not start at all. `f=$(mktemp) && curl"));
}

TEST(InstallerSchedule, LatePassesDelayNeverBunch) {
    using std::chrono::hours;
    // The times are passed in, so the schedule is checked without a clock or any waiting.
    const std::chrono::steady_clock::time_point t0{};
    EXPECT_EQ(installer_next_tick(t0, t0 + hours(1), hours(6)), t0 + hours(6));
    // A pass that overran the period: the next starts at its end, and ticks count from there.
    EXPECT_EQ(installer_next_tick(t0, t0 + hours(13), hours(6)), t0 + hours(13));
}

TEST(InstallerLatest, EveryShapeOfTheVendorsAnswer) {
    test::Standin standin;
    ScopedEnv base("TARN_VENDOR_BASE", standin.url());
    const Harness& claude = *harness_by_id("claude");
    const Harness& codex = *harness_by_id("codex");
    // The two vendors answer in different forms: claude's address gives the bare version as text,
    // codex's a JSON document with a version member. Each has its own way of being wrong in the
    // cases below.
    const std::string curl = standin.url() + "/claude-code-releases/latest";
    const std::string nurl = standin.url() + "/@openai/codex/latest";
    struct Case {
        const Harness* h;
        const char* name;
        Json value;
        std::string want;  // the version, or "!" and the error
    } cases[] = {
        {&claude, "claude_latest", "2.1.400", "2.1.400"},
        {&codex, "codex_latest", "0.170.2", "0.170.2"},
        {&claude, "claude_latest_status", 503, "!" + curl + " answered HTTP 503"},
        {&codex, "codex_latest_body", R"({"name":"codex"})",
         "!" + nurl + " did not answer a registry document with a `.version`"},
        {&codex, "codex_latest_body", "<html>", "!" + nurl + " did not answer a registry document with a `.version`"},
        {&claude, "claude_latest_body", "maintenance", "!" + curl + " answered maintenance, which is not a version"},
        {&claude, "claude_latest_delay", 3, "!no answer from " + curl + " within 1s"},
    };
    for (const auto& c : cases) {
        // The switches are cleared one by one for every case; a status or body left from the case
        // before would decide the next answer.
        standin.reset();
        for (const char* s : {"claude_latest_status", "claude_latest_body", "claude_latest_delay", "codex_latest_body"})
            standin.set_switch(s, nullptr);
        standin.set_switch(c.name, c.value);
        // The limit of one second is what turns the three-second delay of the last case into "no
        // answer"; a longer limit would let that case succeed.
        auto got = runtime_latest_release(*c.h, std::chrono::seconds(1));
        if (c.want.starts_with("!")) {
            ASSERT_FALSE(got) << c.name;
            // The first character is only the mark of an expected error and is cut off before
            // comparing.
            EXPECT_EQ(got.error().message, c.want.substr(1));
        } else {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message;
            EXPECT_EQ(*got, c.want);
        }
    }
    // Nothing is expected to listen on port 1, so this is a failed connection, which must read
    // differently from a server that answers too late.
    ScopedEnv gone("TARN_VENDOR_BASE", "http://127.0.0.1:1");
    auto refused = runtime_latest_release(claude, std::chrono::seconds(1));
    ASSERT_FALSE(refused);
    // Only the start is compared, because the rest is the transport's own wording.
    EXPECT_TRUE(refused.error().message.starts_with("could not reach http://127.0.0.1:1/claude-code-releases/latest: "))
        << refused.error().message;
}

// Behind its target with a live session of its flavor: the update waits, and nothing is run but the
// probe. The vendor cannot be reached, so the target is the row's minimum version.
TEST(InstallerPass, LiveSessionDefersTheUpdate) {
    TempDir dir;
    PathRestore kept;
    claude_stub(dir.path(), "2.1.200", dir / "calls.log");
    // The stub's directory leads, so its "claude" is found before one installed on the machine.
    plat::process_path_set(dir.path().string() + ":/usr/bin:/bin");
    ScopedEnv vendor("TARN_VENDOR_BASE", "http://127.0.0.1:1");
    RuntimePass p = runtime_pass_one(*harness_by_id("claude"), {"S"});
    EXPECT_EQ(p.outcome.kind, OutKind::deferred);
    // 2.1.294 is the row's minimum, used as the target since the vendor gave none; 2.1.200 is
    // behind it, so an update is due but has to wait for session S.
    EXPECT_TRUE(p.line.starts_with("DEFERRED updating claude (2.1.200 → 2.1.294): S still running a live claude "))
        << p.line;
    // The whole log is compared, so a second call of any kind would fail the test, not just an
    // install.
    EXPECT_EQ(test::read_file(dir / "calls.log"), "claude --version\n");

    // Current by the minimum version alone when the vendor cannot say more.
    claude_stub(dir.path(), "2.1.300", dir / "calls.log");
    // 2.1.300 is above the minimum of 2.1.294, so no update is due even though no session stands
    // in the way.
    p = runtime_pass_one(*harness_by_id("claude"), {});
    EXPECT_EQ(p.line, "claude is current at 2.1.300");
}

}  // namespace
}  // namespace tarn::skills
