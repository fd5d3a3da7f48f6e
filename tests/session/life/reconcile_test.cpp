// Rebuilding the live table after a start: the retry pauses, which registry rows are this
// machine's, what the archived index may vouch for, the entries pushed back to it, and how a
// container listing that cannot be trusted is told.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "session/agent/claims.hpp"
#include "session/life/reconcile.hpp"
#include "session/life/sandboxsweep.hpp"
#include "session/sandboxhook/slot.hpp"
#include "session/statewriter.hpp"
#include "support/testing.hpp"

namespace tarn::session {
namespace {

// As a daemon starts, a claim counts as naming a running agent only when the process it names is
// alive and is the one it recorded (same start time): a dead pid or a recycled one is no turn.
TEST(Reconcile, ClaimsNamingARunningAgentAreNotedAtStart) {
    test::TempDir home;
    plat::SpawnOptions opts;
    // A real process is needed, since its start time is read from the system. It sleeps longer
    // than the checks take and is killed and reaped at the end.
    opts.argv = {"/bin/sleep", "30"};
    auto child = plat::spawn(opts);
    ASSERT_TRUE(child);
    const uint32_t pid = uint32_t(child->pid);
    const auto started = test::run(process_start_time(pid));
    ASSERT_TRUE(started);
    // An ASSERT that fails in here leaves only the lambda. The test goes on, and the checks on the
    // claims then fail as well.
    auto put = [&](const std::string& sid, uint32_t claimed_pid, const std::string& started_at) {
        Claim c{sid, claimed_pid, started_at, "", 1, "/w", 1};
        ASSERT_TRUE(plat::create_private_dir_all(agent_claims_dir(home.path())));
        ASSERT_TRUE(plat::write_private_file_atomic(*claim_path(home.path(), sid), json_compact(claim_json(c))));
    };
    put("live", pid, *started);
    // The pid is alive but the start time is another one, as when the system has given the number
    // to a new process.
    put("recycled", pid, "Thu Jan  1 00:00:00 1970");
    // This claim has a valid start time and a pid above the kernel's largest, so the missing
    // process is the only ground for refusing it.
    put("dead", 0x7ffffff0, *started);
    test::run(claims_live_at_start_note(home.path()));
    EXPECT_TRUE(claim_was_live_at_start("live"));
    EXPECT_FALSE(claim_was_live_at_start("recycled"));
    EXPECT_FALSE(claim_was_live_at_start("dead"));
    ::kill(child->pid, SIGKILL);
    ::waitpid(child->pid, nullptr, 0);
}

TEST(Reconcile, RetryPausesDoubleFromFifteenSecondsUpToFiveMinutes) {
    const uint32_t attempts[] = {1, 2, 3, 4, 5, 6, 7, 40, UINT32_MAX};
    // The pause is 15 * 2^(attempt-1) seconds: attempt 5 gives 240, and attempt 6 would give 480
    // but stops at 300. Attempts 40 and UINT32_MAX check that the doubling neither overflows nor
    // shifts too far before the limit applies.
    const int64_t want[] = {15, 30, 60, 120, 240, 300, 300, 300, 300};
    for (size_t i = 0; i < std::size(attempts); ++i)
        EXPECT_EQ(reconcile_retry_delay(attempts[i]).count(), want[i]) << "attempt " << attempts[i];
}

TEST(Reconcile, RegistryRowsAreSortedIntoOursArchivedAndDisagreeingAndHostileOnesLeftAlone) {
    auto registry = Json::parse(R"({
        "s-mine": {"id": "s-mine", "s": {"machineId": "m-1"}},
        "s-other": {"id": "s-other", "s": {"machineId": "m-other"}},
        "s-nomachine": {"id": "s-nomachine", "s": {"title": "x"}},
        "s-stringsummary": {"id": "s-stringsummary", "s": "not an object"},
        "s-arch": {"id": "s-arch", "a": true, "s": null},
        "s-arch2": {"id": "s-arch2", "a": true},
        "s-both": {"id": "s-both", "a": true, "s": {"machineId": "m-1", "title": "t"}},
        "s-both-empty": {"id": "s-both-empty", "a": true, "s": {}},
        "../../x": {"id": "../../x"},
        "s-number": 7,
        "s-list": [1, 2]
    })");
    // Only a summary that names another machine excludes a row; one that is missing, null, a
    // string or without a machineId leaves it ours. "../../x" drops out for its id, and the number
    // and the list because they are no objects. The ids keep the order of the document.
    EXPECT_EQ(registry_ids_of_machine(registry, "m-1"),
              (std::vector<std::string>{"s-mine", "s-nomachine", "s-stringsummary", "s-arch", "s-arch2", "s-both",
                                        "s-both-empty"}));
    // A candidate is marked archived and has no summary, whether null or absent. A row with both
    // the mark and a filled summary disagrees with itself. "s-both-empty", whose summary is an
    // empty object, belongs to neither list.
    EXPECT_EQ(registry_archived_candidates(registry), (std::vector<std::string>{"s-arch", "s-arch2"}));
    EXPECT_EQ(registry_disagreeing_ids(registry), (std::vector<std::string>{"s-both"}));
    EXPECT_TRUE(registry_ids_of_machine(Json::array(), "m-1").empty());
    EXPECT_FALSE(registry_id_usable("../../x"));
    EXPECT_FALSE(registry_id_usable(""));
    EXPECT_TRUE(registry_id_usable("brisk-otter-a1b2c3"));
}

TEST(Reconcile, TheArchivedIndexVouchesOnlyForSettledHibernatedSessionsOfThisMachine) {
    struct Case {
        Json summary;
        std::string rejection;  // empty: adopted
    };
    // The index holds the summary as a string of JSON, so this wraps the text and does not parse
    // it. A summary given as a real object is refused, even though it is valid JSON.
    auto text = [](const char* j) { return Json(std::string(j)); };
    // A summary that cannot be read counts as naming no machine, so it gets the machine message
    // with an empty name. The other refused rows each break one condition and meet the rest, which
    // ties each message to its own rule.
    const Case cases[] = {
        {text(R"({"machineId":"m-2","archived":true,"hibernated":true})"),
         "s-1 (the index summary says machine 'm-2', not ours)"},
        {text(R"({"archived":true,"hibernated":true})"), "s-1 (the index summary says machine '', not ours)"},
        {text("{not json"), "s-1 (the index summary says machine '', not ours)"},
        {Json(), "s-1 (the index summary says machine '', not ours)"},
        {Json::object(), "s-1 (the index summary says machine '', not ours)"},  // a summary that is no text
        {text(R"({"machineId":"m-1","hibernated":true})"), "s-1 (the index summary does not say archived)"},
        {text(R"({"machineId":"m-1","archived":true,"hibernated":true,"lifecycleState":"running"})"),
         "s-1 (`running` is unresolved — the Doc path either files the interruption or settles it)"},
        {text(R"({"machineId":"m-1","archived":true,"hibernated":null})"),
         "s-1 (hibernated is not yet asserted — the Doc path patches it)"},
        {text(R"({"v":4,"machineId":"m-1","archived":true,"hibernated":true,"lifecycleState":"idle"})"), ""},
    };
    for (const auto& c : cases) {
        auto verdict = archived_adoption("s-1", c.summary, "m-1");
        // An empty rejection stands for adoption. The variant is checked with ASSERT before
        // std::get, which would throw on the wrong alternative.
        if (c.rejection.empty()) {
            ASSERT_TRUE(std::holds_alternative<Adoption>(verdict)) << c.summary.dump();
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(verdict)) << c.summary.dump();
            EXPECT_EQ(std::get<std::string>(verdict), c.rejection);
        }
    }
    // With the machine's own id empty, a missing machine is not taken for ours by accident.
    EXPECT_TRUE(std::holds_alternative<std::string>(archived_adoption("s-1", Json("\"str\""), "")));

    // The adopted path has to exist for the project members to be filled in; the temporary folder
    // serves as one that does.
    const auto dir = std::filesystem::temp_directory_path();
    auto adopted = archived_adoption(
        "brisk-otter-a1b2c3",
        Json(R"({"v":9,"machineId":"m-1","archived":true,"hibernated":true,"friendlyName":"","path":")" +
             dir.string() + R"("})"),
        "m-1");
    ASSERT_TRUE(std::holds_alternative<Adoption>(adopted));
    const auto& a = std::get<Adoption>(adopted);
    EXPECT_FALSE(a.metadata.contains("v"));
    // The name in the summary is empty, so it is derived from the id by dropping the last part:
    // "brisk-otter-a1b2c3" gives "brisk-otter".
    EXPECT_EQ(a.metadata["friendlyName"], "brisk-otter");
    EXPECT_EQ(a.directory, dir.string());
    EXPECT_EQ(a.metadata["projectRoot"], dir.string());
    EXPECT_TRUE(a.metadata["worktreeName"].is_null());

    // A folder that no longer exists does not stop the adoption, and its path is still kept as the
    // session's directory.
    auto gone = archived_adoption(
        "s-2", Json(std::string(R"({"machineId":"m-1","archived":true,"hibernated":true,"path":"/no/such/dir/x"})")),
        "m-1");
    ASSERT_TRUE(std::holds_alternative<Adoption>(gone));
    EXPECT_FALSE(std::get<Adoption>(gone).metadata.contains("projectRoot"));  // a missing directory has no project
    EXPECT_EQ(std::get<Adoption>(gone).directory, "/no/such/dir/x");
}

TEST(Reconcile, LongListsShowTheirFirstTenAndCountTheRest) {
    std::vector<std::string> items;
    for (int i = 0; i < 11; ++i) items.push_back("s" + std::to_string(i));
    // Eleven items are one over the limit: ten are shown and the tail counts the last. The
    // separator is not repeated before the ellipsis. With exactly ten, as below, there must be no
    // tail.
    EXPECT_EQ(first_ten(items, ", "), "s0, s1, s2, s3, s4, s5, s6, s7, s8, s9 … and 1 more");
    items.resize(10);
    EXPECT_EQ(first_ten(items, " "), "s0 s1 s2 s3 s4 s5 s6 s7 s8 s9");
    EXPECT_EQ(first_ten({}, " "), "");
}

TEST(Reconcile, ArchivedIndexEntriesCarryTwelveMembersAndTheWholeSummaryAsText) {
    auto meta = Json::parse(R"({"archived": true, "lastActivityAt": 77, "displayName": "D", "flavor": "claude",
                                "path": "/p", "machineId": "m-1", "hibernated": true})");
    auto e = archived_index_entry("s-1", meta, 999);
    ASSERT_TRUE(e);
    std::vector<std::string> keys;
    for (const auto& [k, _] : e->items()) keys.push_back(k);
    // The comparison covers order as well as names, and all twelve keys are present even where the
    // metadata has no value for them: customTitle is written as null.
    EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "archived_at", "title", "customTitle", "subtitle",
                                              "displayName", "projectName", "flavor", "path", "homeDir", "machine_id",
                                              "summary"}));
    // The session's last activity wins over the time passed in, 999, which serves only when
    // lastActivityAt is missing, as checked further down.
    EXPECT_EQ((*e)["archived_at"], 77);
    // There is no title of its own in the metadata, so the display name stands in, and the flavor
    // fills the subtitle.
    EXPECT_EQ((*e)["title"], "D");
    EXPECT_TRUE((*e)["customTitle"].is_null());
    EXPECT_EQ((*e)["subtitle"], "claude");
    // The summary must be text, because archived_adoption refuses an object. An entry pushed as an
    // object could not be adopted again at a later start.
    ASSERT_TRUE((*e)["summary"].is_string());
    auto summary = Json::parse((*e)["summary"].get<std::string>());
    EXPECT_EQ(summary["hibernated"], true);
    EXPECT_EQ(summary["machineId"], "m-1");
    // And the index vouches for what it was given.
    EXPECT_TRUE(std::holds_alternative<Adoption>(archived_adoption("s-1", (*e)["summary"], "m-1")));

    meta.erase("lastActivityAt");
    EXPECT_EQ((*archived_index_entry("s-1", meta, 999))["archived_at"], 999);
    // Without `archived` being true there is no entry, and metadata that is not an object gives
    // none either.
    EXPECT_FALSE(archived_index_entry("s-1", Json::parse(R"({"archived": false})"), 1));
    EXPECT_FALSE(archived_index_entry("s-1", Json("archived"), 1));
}

// A runtime that answers the listing with a fixed result and removes what it is asked to.
struct FakeRuntime final : SandboxRuntime {
    Result<DockerOutput> listing;
    std::vector<std::string> removals;
    explicit FakeRuntime(Result<DockerOutput> l) : listing(std::move(l)) {}
    asio::awaitable<Result<DockerOutput>> docker(std::vector<std::string>, std::chrono::seconds) override {
        co_return listing;
    }
    asio::awaitable<bool> remove_container(std::string sid) override {
        // The id is recorded before the answer, so `removals` lists the attempts, with the failed
        // one for "stuck" among them.
        removals.push_back(sid);
        co_return sid != "stuck";  // a removal that failed (the runtime logged why)
    }
    bool names_sandbox(const std::optional<Json>&) override { return true; }
};

// The runtime is a global, so it is taken out again after the sweep; the last check of the test
// below needs none to be installed. GoogleTest allows one stderr capture at a time, so each one is
// read out before the next begins.
std::string sweep_log(const std::shared_ptr<FakeRuntime>& rt, std::vector<std::string> ids) {
    sandbox_runtime_set(rt);
    ::testing::internal::CaptureStderr();
    test::run(sandbox_orphan_sweep(std::move(ids)));
    sandbox_runtime_set(nullptr);
    return ::testing::internal::GetCapturedStderr();
}

TEST(Reconcile, TheSandboxSweepRemovesOnlyListedSessionContainersAndSaysWhyItCouldNot) {
    EXPECT_EQ(sandbox_container_name("s-1"), "tarnkit-sbx-s-1");
    // The listing has a foreign name, which must stay, and a name with blanks around it, which
    // must still match. "gone" is a known id without a container, so no removal is tried for it.
    auto rt = std::make_shared<FakeRuntime>(DockerOutput{"unrelated\ntarnkit-sbx-a\n tarnkit-sbx-stuck \ntarnkit-sbx-b", "", true});
    const std::string log = sweep_log(rt, {"a", "stuck", "gone", "b"});
    EXPECT_EQ(rt->removals, (std::vector<std::string>{"a", "stuck", "b"}));
    // Three removals were tried but two are reported: the one for "stuck" failed, so neither the
    // count nor the names may include it.
    EXPECT_NE(log.find("[tarnkit:machine] removed 2 orphaned sandbox container(s) left by a previous daemon: "
                       "tarnkit-sbx-a tarnkit-sbx-b\n"),
              std::string::npos)
        << log;

    struct Case { Result<DockerOutput> listing; const char* why; };
    // The listing can fail by giving no answer, by an exit with a message, or by a silent exit.
    // The last one still prints the container of the id passed in, so the empty `removals` shows
    // that the output of a failed listing is not acted on.
    const Case failures[] = {
        {fail("`docker ps -a --format {{.Names}}` did not answer within 10s (daemon wedged?)"),
         "`docker ps -a --format {{.Names}}` did not answer within 10s (daemon wedged?)"},
        {DockerOutput{"", "daemon not running", false}, "daemon not running"},
        // A failure that says nothing must still be told as one, not read as an empty listing.
        {DockerOutput{"tarnkit-sbx-a", "", false}, "`docker ps` exited non-zero and said nothing"},
    };
    for (const auto& c : failures) {
        auto failing = std::make_shared<FakeRuntime>(c.listing);
        const std::string said = sweep_log(failing, {"a"});
        EXPECT_TRUE(failing->removals.empty());
        EXPECT_NE(said.find(std::string("ORPHANS WERE NOT SWEPT and any container left by a previous daemon is still "
                                        "running: ") + c.why),
                  std::string::npos)
            << said;
    }
    // Without an installed runtime nothing is listed or removed.
    ::testing::internal::CaptureStderr();
    test::run(sandbox_orphan_sweep({"a"}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tarn::session
