// Migration markers (what a store says was copied, merged across runs), the bytes a purge row
// counts, the run table, and the background run's state writes seen through a recording writer
// (dry runs and cancels, which need no workspace).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "skills/bundles/bundleio.hpp"
#include "skills/bundles/legacy.hpp"
#include "skills/bundles/migratesvc.hpp"
#include "support/testing.hpp"

namespace tarn::skills {
namespace {

namespace fs = std::filesystem;
using test::J;
using test::TempDir;

// The hash is built from the id and the message count, so a test can tell which of two results for
// one id was used: `a` with 7 messages gives "h-a-7", with the default 3 it gives "h-a-3".
SessionImportResult result_of(std::string sid, std::string status, uint64_t messages = 3) {
    SessionImportResult r;
    r.sid = std::move(sid);
    r.status = std::move(status);
    r.messages_total = messages;
    r.sha256 = "h-" + r.sid + "-" + std::to_string(messages);
    return r;
}

// Gives the ids in the order the marker lists them. An unreadable marker and a marker without
// sessions both come back as an empty list, so a caller that must tell them apart has to check
// migration_marker_read itself.
std::vector<std::string> marker_sids(const fs::path& store) {
    std::vector<std::string> sids;
    if (auto m = migration_marker_read(store))
        for (const MarkerSession& s : m->sessions) sids.push_back(s.sid);
    return sids;
}

TEST(MigrationMarker, MergesEarlierRunsSortsByBytesAndListsOnlyCopiedSessions) {
    TempDir dir;
    const fs::path store = dir / ".quarn", other = dir / "p2" / ".quarn", untouched = dir / "p3" / ".quarn";
    for (const fs::path& p : {store, other, untouched}) fs::create_directories(p);
    // The earlier marker holds three entries with different fates: `c` is not part of this run and
    // must survive, `a` is copied again and must be replaced, and the entry without a sid must
    // vanish from the merged list.
    test::write_file(store / "MIGRATED-TO-TARNKIT.json",
                     R"({"version":1,"migratedAt":5,"workspace":"old-ws","machineId":"old-m",
                         "sessions":[{"sid":"c","messages":9,"sha256":"x"},{"sid":"a","messages":1,"sha256":"stale"},
                                     {"messages":4}]})");
    test::write_file(untouched / "MIGRATED-TO-TARNKIT.json", R"({"workspace":"kept"})");
    std::vector<MigrationEntry> entries;
    // `gone` gets no result at all and `dry` gets only a dry-run result. Both belong to the store,
    // yet neither may appear in its marker, because nothing was copied for them.
    for (const char* sid : {"b", "B", "a", "gone", "dry"}) entries.push_back({store / sid, store, {}});
    // These two stores have one session each, one refused and one filtered out, so neither has a
    // copied session. The first starts without a marker and the second with one.
    entries.push_back({other / "refused", other, {}});
    entries.push_back({untouched / "filtered", untouched, {}});
    // Both "imported" and "skipped-existing" count as copied, since either way the workspace holds
    // the session. The order matters for `a`: its refusal comes first and the import with 7
    // messages after it.
    const std::vector<SessionImportResult> results = {
        result_of("b", "imported"),         result_of("B", "skipped-existing"), result_of("a", "refused"),
        result_of("a", "imported", 7),  // the later result for an id wins
        result_of("dry", "dry-run"),        result_of("refused", "refused"),   result_of("filtered", "skipped-filtered"),
    };
    EXPECT_TRUE(migration_markers_write(entries, results, "ws-1", "m1").empty());

    const Json written = J(test::read_file(store / "MIGRATED-TO-TARNKIT.json").c_str());
    // The expected names are in written order, not sorted, so this also fixes the order of the
    // keys in the file.
    EXPECT_EQ(test::keys_of(written),
              (std::vector<std::string>{"version", "migratedAt", "workspace", "machineId", "sessions", "note"}));
    EXPECT_EQ(written["workspace"], "ws-1");
    EXPECT_EQ(written["machineId"], "m1");
    // The seeded marker said 5, so a larger value shows that the time was set by this run and not
    // carried over with the old sessions.
    EXPECT_GT(written["migratedAt"].get<uint64_t>(), 5u);
    EXPECT_EQ(written["note"], kMarkerNote);
    // Capitals sort first; the earlier marker's `c` stays, its stale `a` gives way to this run's.
    EXPECT_EQ(json_compact(written["sessions"]),
              R"([{"sid":"B","messages":3,"sha256":"h-B-3"},{"sid":"a","messages":7,"sha256":"h-a-7"},)"
              R"({"sid":"b","messages":3,"sha256":"h-b-3"},{"sid":"c","messages":9,"sha256":"x"}])");
    // No copied session: no marker made, and an existing one left exactly as it was.
    EXPECT_FALSE(fs::exists(other / "MIGRATED-TO-TARNKIT.json"));
    // Compared as raw text and not as parsed JSON, so rewriting the file with the same content in
    // another layout would also fail.
    EXPECT_EQ(test::read_file(untouched / "MIGRATED-TO-TARNKIT.json"), R"({"workspace":"kept"})");
}

// A marker counts only when it parses and its workspace is a text. Beyond that the reader is
// lenient: bad fields and bad session entries are dropped one by one without losing the rest.
TEST(MigrationMarker, ReadsOnlyAMarkerThatNamesItsWorkspace) {
    TempDir dir;
    const fs::path store = dir / ".quarn";
    fs::create_directories(store);
    struct Case {
        const char* text;
        // No value means that the marker must be rejected as a whole. An empty list means that it
        // is accepted but has no usable sessions.
        std::optional<std::vector<std::string>> sids;
    };
    // In the first case the numeric sid and the bare text "y" are dropped and only `x` is left,
    // with its count of -2 read as 0. In the second, sessions is an object instead of an array,
    // which gives no sessions but still a valid marker.
    const Case cases[] = {
        {R"({"workspace":"w","migratedAt":-1,"sessions":[{"sid":"x","messages":-2},{"sid":3},"y"]})",
         std::vector<std::string>{"x"}},
        {R"({"workspace":"w","sessions":{"sid":"x"}})", std::vector<std::string>{}},
        {R"({"sessions":[{"sid":"x"}]})", std::nullopt},
        {R"({"workspace":7})", std::nullopt},
        {R"({"workspace":"w")", std::nullopt},  // cut short
    };
    for (const Case& c : cases) {
        test::write_file(store / "MIGRATED-TO-TARNKIT.json", c.text);
        const auto m = migration_marker_read(store);
        // This has to be an ASSERT, because the lines below dereference both optionals once `m` is
        // known to hold a marker.
        ASSERT_EQ(m.has_value(), c.sids.has_value()) << c.text;
        if (!m) continue;
        EXPECT_EQ(marker_sids(store), *c.sids) << c.text;
        // Holds for both accepted cases for different reasons: one has a negative time, which is
        // treated as none, and the other has no time at all.
        EXPECT_FALSE(m->migrated_at) << c.text;
        if (!m->sessions.empty()) {
            EXPECT_EQ(m->sessions[0].messages, 0u);
        }
    }
    // A link planted at the marker's name is not followed.
    fs::remove(store / "MIGRATED-TO-TARNKIT.json");
    // The target holds a workspace name and lies outside the store. The regular marker had to be
    // removed first, since create_symlink throws when the name is taken.
    test::write_file(dir / "elsewhere.json", R"({"workspace":"w"})");
    fs::create_symlink(dir / "elsewhere.json", store / "MIGRATED-TO-TARNKIT.json");
    EXPECT_FALSE(migration_marker_read(store));
}

// Two ways of counting: folder_file_bytes adds up the regular files directly in the folder, 5
// here, and folder_tree_bytes also descends, giving 5 + 3 = 8. Following `link` would add 1000
// bytes, and `dirlink` leads back to a parent of the folder itself, so following it would count
// files twice or never end. A missing folder counts as 0 and is not an error.
TEST(PurgeBytes, DirectFilesOrTheWholeTreeNeverThroughALink) {
    TempDir dir;
    const fs::path folder = dir / "s1";
    fs::create_directories(folder / "sub");
    test::write_file(folder / "messages.jsonl", "12345");
    test::write_file(folder / "sub" / "deep.txt", "123");
    test::write_file(dir / "outside.bin", std::string(1000, 'x'));
    fs::create_symlink(dir / "outside.bin", folder / "link");
    fs::create_directory_symlink(dir.path(), folder / "dirlink");
    EXPECT_EQ(folder_file_bytes(folder), 5u);
    EXPECT_EQ(folder_tree_bytes(folder), 8u);
    EXPECT_EQ(folder_file_bytes(dir / "missing"), 0u);
    EXPECT_EQ(folder_tree_bytes(dir / "missing"), 0u);
}

// The table maps a run id to the cancel flag of its latest start. Leaving takes the flag along
// with the id, and an entry is dropped only if it still holds that same flag.
TEST(MigrationRuns, CancelReachesOnlyTheEntryThatHoldsTheFlag) {
    auto first = std::make_shared<std::atomic<bool>>(false), second = std::make_shared<std::atomic<bool>>(false);
    migration_runs_enter("mig-1", first);
    migration_runs_enter("mig-1", second);  // same millisecond: the later start replaces the entry
    migration_runs_leave("mig-1", first);   // the first run ending leaves the second cancellable
    // Cancelling answers whether an entry was found and sets the flag stored in it. The replaced
    // first flag must stay false, as nothing in the table refers to it any more.
    EXPECT_TRUE(migration_runs_cancel("mig-1"));
    EXPECT_TRUE(second->load());
    EXPECT_FALSE(first->load());
    migration_runs_leave("mig-1", second);
    EXPECT_FALSE(migration_runs_cancel("mig-1"));
    EXPECT_FALSE(migration_runs_cancel(""));
}

// A store of `n` readable sessions with two messages each, and one whose session.json is broken.
fs::path store_with_sessions(const TempDir& dir, int n) {
    const fs::path store = dir / "proj" / ".quarn";
    for (int i = 0; i < n; ++i) {
        const fs::path folder = store / fmt::format("s{}", i);
        fs::create_directories(folder);
        test::write_file(folder / "session.json", R"({"metadata":{"path":"/p","host":"h"}})");
        // The two lines differ only in single characters, so messages.jsonl has the same size in
        // each session. The dry-run test relies on this when it computes the byte total from `s0`
        // alone.
        test::write_file(folder / "messages.jsonl",
                         R"({"id":"m0","createdAt":1,"content":"a"})"
                         "\n"
                         R"({"id":"m1","createdAt":2,"content":"b"})"
                         "\n");
    }
    // The lone bracket is not complete JSON. The folder is still queued as a session because it
    // has a session.json, and is then refused, so a store made with n = 2 gives a total of 3.
    fs::create_directories(store / "broken");
    test::write_file(store / "broken" / "session.json", "[");
    return store;
}

struct RecordedRun {
    std::vector<Json> writes;
    Result<void> outcome;
};

// Performs one dry run over the whole temporary folder and returns its state writes in order. The
// cancel flag is set before the run starts, so a cancelled run sees it at its first check and the
// outcome does not depend on timing.
RecordedRun run_recorded(const TempDir& dir, bool cancelled) {
    auto writes = std::make_shared<std::vector<Json>>();
    MigrationRunInputs in;
    in.run_id = "mig-7";
    in.roots = {dir.path().string()};
    in.machine_id = "m1";
    in.workspace = "ws-1";
    in.cancel = std::make_shared<std::atomic<bool>>(cancelled);
    in.dry_run = true;
    // The list is shared, so copies of this callback still record into the one read below. A
    // coroutine lambda reaches its captures through the closure object, which must therefore live
    // until the write has been awaited.
    in.write = [writes](Json object) -> asio::awaitable<Result<void>> {
        writes->push_back(std::move(object));
        co_return Result<void>{};
    };
    RecordedRun out;
    // The run is driven to its end here, and only then is the list of writes copied out.
    out.outcome = test::run(migration_run(in));
    out.writes = *writes;
    return out;
}

TEST(MigrationRun, DryRunWritesScanningProgressAndDoneWithItsSummaryButNoMarker) {
    TempDir dir;
    const fs::path store = store_with_sessions(dir, 2);
    const RecordedRun run = run_recorded(dir, false);
    ASSERT_TRUE(run.outcome) << run.outcome.error().message;
    // Start, first progress and done are the minimum. The number of progress writes in between is
    // left open, so the checks look only at the first two and the last.
    ASSERT_GE(run.writes.size(), 3u);
    // The first write carries the identity of the run, while the later ones checked below hold
    // only the fields that change.
    const Json& start = run.writes.front();
    EXPECT_EQ(test::keys_of(start), (std::vector<std::string>{"runId", "state", "startedAt", "workspace", "machineId",
                                                              "dryRun", "error", "finishedAt"}));
    EXPECT_EQ(start["runId"], "mig-7");
    EXPECT_EQ(start["state"], "scanning");
    EXPECT_EQ(start["dryRun"], true);
    // A progress write comes before the first session; the queue is in discovery order.
    const Json& progress = run.writes[1];
    // The total of 3 is `broken`, `s0` and `s1`. The broken session has no messages.jsonl, so the
    // byte total is just twice the size of one message file. Doubled braces are literal braces to
    // fmt.
    EXPECT_EQ(json_compact(progress), fmt::format(R"({{"state":"running","total":3,"completed":0,"current":"broken",)"
                                                  R"("bytesDone":0,"bytesTotal":{}}})",
                                                  2 * fs::file_size(store / "s0" / "messages.jsonl")));
    const Json& done = run.writes.back();
    EXPECT_EQ(test::keys_of(done),
              (std::vector<std::string>{"state", "completed", "total", "current", "finishedAt", "summary"}));
    EXPECT_EQ(done["state"], "done");
    // A refused session also counts as completed: 2 skipped and 1 refused make 3. Sessions that a
    // dry run would have copied are reported as skipped, which is why imported stays 0.
    EXPECT_EQ(done["completed"], 3);
    EXPECT_EQ(done["total"], 3);
    const Json& summary = done["summary"];
    EXPECT_EQ(summary["imported"], 0);
    EXPECT_EQ(summary["skipped"], 2);
    EXPECT_EQ(summary["refused"], 1) << json_compact(summary);
    ASSERT_EQ(summary["refusals"].size(), 1u);
    EXPECT_EQ(summary["refusals"][0]["sid"], "broken");
    EXPECT_FALSE(fs::exists(store / "MIGRATED-TO-TARNKIT.json"));
}

// Both early endings take exactly two writes, the start and one closing write, with no progress in
// between.
TEST(MigrationRun, CancelBeforeTheFirstSessionAndNothingToFind) {
    TempDir dir;
    const fs::path store = store_with_sessions(dir, 2);
    const RecordedRun cancelled = run_recorded(dir, true);
    ASSERT_TRUE(cancelled.outcome);
    ASSERT_EQ(cancelled.writes.size(), 2u);
    // The total is already 3, so the scan finishes before the flag is acted on. The comparison
    // stops after 51 characters, inside the "finishedAt" key, because the time that follows
    // differs from run to run.
    EXPECT_EQ(json_compact(cancelled.writes[1]).substr(0, 51),
              R"({"state":"cancelled","completed":0,"total":3,"finis)");

    TempDir empty;
    // The folder has no session.json and so is not taken for a session, although it lies in a
    // store.
    fs::create_directories(empty / "p" / ".quarn" / "not-a-session");
    const RecordedRun nothing = run_recorded(empty, false);
    ASSERT_TRUE(nothing.outcome);
    ASSERT_EQ(nothing.writes.size(), 2u);
    EXPECT_EQ(test::keys_of(nothing.writes[1]), (std::vector<std::string>{"state", "total", "completed", "finishedAt"}));
    EXPECT_EQ(nothing.writes[1]["total"], 0);
}

// The field counts are added up over the results: `unread` was left out of two sessions and gives
// 2, `zeta` of one and gives 1. The texts paired with the names do not appear in the summary, and
// refused sessions are listed with their errors.
TEST(MigrationSummary, CountsStatusesAndFieldsLeftOut) {
    std::vector<SessionImportResult> results = {result_of("a", "imported"), result_of("b", "skipped-existing"),
                                                result_of("c", "refused")};
    results[0].inbox_total = 2;
    results[0].dropped = {{"unread", "x"}, {"zeta", "y"}};
    results[1].dropped = {{"unread", "x"}};
    results[2].errors = {"bad line"};
    EXPECT_EQ(json_compact(migration_summary_json(results)),
              R"({"imported":1,"skipped":1,"refused":1,"inboxEvents":2,"notCarried":{"unread":2,"zeta":1},)"
              R"("refusals":[{"sid":"c","errors":["bad line"]}]})");
}

}  // namespace
}  // namespace tarn::skills
