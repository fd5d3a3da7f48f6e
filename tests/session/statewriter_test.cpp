// The state writer against the stand-in's document server and archived index, over real sockets:
// retries and give-up, conflicts, the registry summary, archiving, the idle edge and the activity
// entry a lifecycle write refreshes.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "session/activity.hpp"
#include "session/statewriter.hpp"
#include "session_fixture.hpp"

namespace tarn::session {
namespace {

using namespace testing;

// Dereferences the parse result without testing it, so the argument must be a literal that is
// valid JSON.
Json J(const char* text) { return *json_parse(text); }

// Runs a write, failing the test (instead of hanging) when it does not return within 20 s.
bool write_returns(ManagerHandle m, std::string id, Json patch, std::string label) {
    // The lambda captures the parameters by reference, which holds because run blocks here until
    // the coroutine ends.
    return run([&]() -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer limit(co_await asio::this_coro::executor, 20s);
        // Only creates the coroutine: an asio awaitable starts when it is awaited, so the write
        // begins in the race below, after the timer is already armed.
        auto write = session_doc_write_state(m, id, patch, label);
        // The first side to succeed wins and the other is cancelled. A write that throws does not
        // win the race: the timer then runs out and the result is false, so an exception also
        // shows up as a failed write, only later.
        auto r = co_await (std::move(write) || limit.async_wait(asio::use_awaitable));
        // Index 0 is the write, index 1 the timer.
        co_return r.index() == 0;
    }());
}

TEST(StateWriter, FourFailedAttemptsGiveUpButRegistryAndRowFollow) {
    ManagerFixture f;
    // Member n is in the row but in no patch, so it can show later that the row is merged and not
    // replaced.
    f.put_row("x", J(R"({"customTitle":"old","n":1})"));
    // Four injected failures use up the writer's whole budget of four attempts. With three, the
    // last attempt would succeed and the give-up path would not run.
    f.s.set_switch("docs_fail_patches", J(R"({"ws1/session-x":4})"));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(write_returns(f.m, "x", J(R"({"customTitle":"new"})"), "t"));
    std::string err = ::testing::internal::GetCapturedStderr();

    auto sent = f.patches("session-x");
    ASSERT_EQ(sent.size(), 4u);
    // Arrival times are in seconds, so attempts must be at least 149 ms apart; a loop that retries
    // without a pause fails here. Starting at 1 keeps the index i - 1 in range.
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i].t - sent[i - 1].t, 0.149) << i;
    EXPECT_EQ(count_of(err, "[tarnkit:write] t: patch failed: doc patch failed: injected patch failure\n"), 4u) << err;
    // Each failed attempt logs its own line, but the give-up message comes once for the whole
    // write.
    EXPECT_EQ(count_of(err, "[tarnkit:write] t: session-x state NOT written after 4 attempt(s) — the app will keep "
                            "showing the previous state for this session until the next successful patch\n"),
              1u)
        << err;
    EXPECT_TRUE(f.doc("session-x").is_null());
    // Only customTitle reaches the registry. The row's n is not a summary member and is left out,
    // and the failed document write does not hold the entry back.
    EXPECT_EQ(json_compact(f.doc("tarnkit-sessions")), R"({"x":{"id":"x","s":{"customTitle":"new"}}})");
    EXPECT_EQ(json_compact(f.live->get("x")->metadata), R"({"customTitle":"new","n":1})");
    // The counter counts attempts and not writes: this single write added four.
    EXPECT_EQ(f.m->doc_write_failures.load(), 4u);
    // The health record is shared by the managers of the process, so other tests can have written
    // to it too; this asks only that a failure time is set.
    EXPECT_GE(f.m->write_health->last_failure_ms.load(), 1u);

    // The next write goes through at once and clears the run of failures.
    ASSERT_TRUE(write_returns(f.m, "x", J(R"({"customTitle":"newer"})"), "t"));
    EXPECT_EQ(json_compact(f.doc("session-x")), R"({"customTitle":"newer"})");
    EXPECT_EQ(f.m->write_health->consecutive_failures.load(), 0u);
}

TEST(StateWriter, RefusedConnectionsCountAsAttempts) {
    ManagerFixture f;
    f.m->wire.dial = 5s;
    // Three refusals leave one attempt of the four, so the write still lands and no give-up line
    // may appear.
    f.s.set_switch("docs_refuse", J(R"({"ws1/session-y":3})"));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(write_returns(f.m, "y", J(R"({"unread":1})"), "t"));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[tarnkit:write] t: session-y doc reopen failed: "), 3u) << err;
    EXPECT_EQ(count_of(err, "NOT written"), 0u) << err;
    // Session y has no live row, which does not keep its document from being written.
    EXPECT_EQ(json_compact(f.doc("session-y")), R"({"unread":1})");
}

TEST(StateWriter, ConflictIsLoggedOnceAndNotRetried) {
    ManagerFixture f;
    f.put_row("x", J(R"({})"));
    f.s.set_switch("docs_script", J(R"([[{"header":{"type":"conflict","rid":"$rid","version":7},"body":"{}"}]])"));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(write_returns(f.m, "x", J(R"({"unread":2})"), "t"));
    std::string err = ::testing::internal::GetCapturedStderr();
    // One patch on the socket shows that a conflict ends the write at once, while a failed patch
    // is sent again up to four times.
    EXPECT_EQ(f.patches("session-x").size(), 1u);
    EXPECT_EQ(count_of(err, "[tarnkit:write] t: patch conflict at version 7 — not applied\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "NOT written"), 0u) << err;
    // A conflict still counts as one failed document write, although no give-up line is logged.
    EXPECT_EQ(f.m->doc_write_failures.load(), 1u);
    // The registry and the row still follow.
    EXPECT_EQ(json_compact(f.doc("tarnkit-sessions")), R"({"x":{"id":"x","s":{"unread":2}}})");
    EXPECT_EQ(f.live->get("x")->metadata["unread"], 2);
}

TEST(StateWriter, RegistrySummaryOnlyForSummaryMembersOfKnownSessions) {
    ManagerFixture f;
    f.put_row("x", J(R"({})"));
    // Neither inbox nor secret is a summary member, so the partial summary is empty and there is
    // nothing to publish.
    ASSERT_TRUE(write_returns(f.m, "x", J(R"({"inbox":[],"secret":"s"})"), "t"));
    ASSERT_TRUE(write_returns(f.m, "nobody", J(R"({"customTitle":"c"})"), "t"));  // no live row
    // ops holds every operation, reads included, so an empty list means that the registry document
    // was not even fetched.
    EXPECT_TRUE(f.ops("tarnkit-sessions").empty());
    EXPECT_EQ(json_compact(f.doc("session-x")), R"({"inbox":[],"secret":"s"})");
    EXPECT_EQ(json_compact(f.doc("session-nobody")), R"({"customTitle":"c"})");
    // Writing state for an unknown id fills its document but must not create a live row.
    EXPECT_FALSE(f.live->has("nobody"));

    // A patch that is not an object is refused before it can replace the whole document.
    ::testing::internal::CaptureStderr();
    // The patch is a JSON string. The refusal is an ordinary return, so write_returns still
    // answers true.
    ASSERT_TRUE(write_returns(f.m, "x", J(R"("flat")"), "t"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[tarnkit:write] t: session-x patch is not an object — nothing written\n");
    EXPECT_EQ(json_compact(f.doc("session-x")), R"({"inbox":[],"secret":"s"})");
}

TEST(StateWriter, ArchiveAndUnarchive) {
    ManagerFixture f;
    // The three sessionLinks must come out as sessionLinkCount 3, and lastActivityAt 1234 as
    // archived_at.
    f.put_row("x", J(R"({"customTitle":"T","projectName":"P","path":"/p","machineId":"m1","lastActivityAt":1234,
                         "sessionLinks":[1,2,3],"host":"host1"})"));
    // createdAt exists only in the registry, so its survival shows that entries are patched and
    // not rebuilt from the row.
    f.preset("tarnkit-sessions", J(R"({"x":{"id":"x","createdAt":5,"s":{"customTitle":"T"}}})"));

    ASSERT_TRUE(write_returns(f.m, "x", J(R"({"archived":true})"), "t"));
    // The registry patch for an archived session carries s as null, which deletes the old summary,
    // while a becomes true.
    EXPECT_EQ(json_compact(f.doc("tarnkit-sessions")), R"({"x":{"id":"x","createdAt":5,"a":true}})");
    auto puts = f.posts("/auth/archived/put");
    ASSERT_EQ(puts.size(), 1u);
    std::vector<std::string> keys;
    for (auto& [k, v] : puts[0].items()) keys.push_back(k);
    // Compares the keys as a sequence, so the order of the members is checked as well as their
    // names.
    EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "archived_at", "title", "subtitle", "path", "machine_id",
                                              "summary", "workspace_id"}));
    // The expected record is built from the row after the write, which already has archived set.
    // The last argument is the fallback time and is not used, because lastActivityAt is positive.
    EXPECT_EQ(json_compact(puts[0]),
              json_compact(archived_record("x", f.live->get("x")->metadata, "ws1", 0)));
    ASSERT_TRUE(puts[0]["summary"].is_string());
    auto summary = json_parse(puts[0]["summary"].get<std::string>());
    ASSERT_TRUE(summary);
    // summary is JSON text inside a string; parsing and printing it again must give the same text,
    // so it has to be in compact form.
    EXPECT_EQ(puts[0]["summary"].get<std::string>(), json_compact(*summary));
    EXPECT_EQ((*summary)["v"], 0);
    EXPECT_EQ((*summary)["archived"], true);
    EXPECT_EQ((*summary)["sessionLinkCount"], 3);
    EXPECT_EQ(puts[0]["archived_at"], 1234);
    EXPECT_EQ(puts[0]["title"], "T");

    // While archived, any write republishes the archived entry rather than a summary.
    ASSERT_TRUE(write_returns(f.m, "x", J(R"({"unread":1})"), "t"));
    EXPECT_EQ(json_compact(f.doc("tarnkit-sessions")), R"({"x":{"id":"x","createdAt":5,"a":true}})");
    // The journal accumulates, so a total that is still 1 means that the second write posted
    // nothing to the index.
    EXPECT_EQ(f.posts("/auth/archived/put").size(), 1u);

    ASSERT_TRUE(write_returns(f.m, "x", J(R"({"archived":false})"), "t"));
    Json entry = f.doc("tarnkit-sessions")["x"];
    EXPECT_FALSE(entry.contains("a"));
    EXPECT_EQ(entry["s"]["v"], 0);
    EXPECT_EQ(entry["s"]["archived"], false);
    // Unarchiving publishes a full summary from the row: unread comes from the write made while
    // archived, and the link count from the original row.
    EXPECT_EQ(entry["s"]["unread"], 1);
    EXPECT_EQ(entry["s"]["sessionLinkCount"], 3);
    auto removes = f.posts("/auth/archived/remove");
    ASSERT_EQ(removes.size(), 1u);
    EXPECT_EQ(json_compact(removes[0]), R"({"workspace_id":"ws1","session_id":"x"})");

    // The index refusing is logged and left to reconciliation.
    f.s.set_switch("archived_status", 500);
    ::testing::internal::CaptureStderr();
    // A 500 from the index does not fail the write, which still returns in time.
    ASSERT_TRUE(write_returns(f.m, "x", J(R"({"archived":true})"), "t"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[tarnkit:write] archived/put x: HTTP 500: archived index unavailable — the archived page repairs on "
              "reconcile\n");
}

TEST(StateWriter, IdleEdgeMayWriteTheSameSession) {
    ManagerFixture f;
    f.put_row("x", J(R"({})"));
    std::vector<ActivityReport> seen;
    // The callback writes to the session whose write invoked it. If the writer still held
    // something exclusive for that session here, the inner write would wait for ever and the 20 s
    // limit would fail the test.
    session_manager_set_idle_edge(*f.m, [&seen](ManagerHandle m, std::string id, ActivityReport r) -> asio::awaitable<void> {
        seen.push_back(r);
        Json patch = J(R"({"summary":"auto"})");
        co_await session_doc_write_state(std::move(m), std::move(id), std::move(patch), "idle.summary");
    });
    ASSERT_TRUE(write_returns(f.m, "x", J(R"({"lifecycleState":"idle"})"), "t"));
    // The inner write has no lifecycleState, so it does not reach the edge again; otherwise this
    // would recurse.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].verdict, Verdict::idle);
    // The edge's summary must already be in the document when the outer write returns.
    EXPECT_EQ(json_compact(f.doc("session-x")), R"({"lifecycleState":"idle","summary":"auto"})");

    // "running" is working without asking, and still reaches the edge; a write without
    // lifecycleState does not.
    ASSERT_TRUE(write_returns(f.m, "x", J(R"({"lifecycleState":"running"})"), "t"));
    ASSERT_TRUE(write_returns(f.m, "x", J(R"({"unread":0})"), "t"));
    // Two writes add one report, from 1 to 2: only the one with lifecycleState counts.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].verdict, Verdict::working);
}

TEST(StateWriter, TouchAndInboxMirror) {
    ManagerFixture f;
    f.put_row("x", J(R"({"a":1})"));
    ASSERT_TRUE(run(([&]() -> asio::awaitable<bool> {
        Json meta = J(R"({"a":1,"host":"h"})");
        co_await session_touch_activity(f.m, "x", std::move(meta));
        Json letters = J(R"([{"id":"l1"}])");
        co_await inbox_mirror_to_doc(f.m, "x", std::move(letters));
        co_return true;
    })()));
    Json doc = f.doc("session-x");
    // The row was never written to the document, so this member can only come from the metadata
    // handed to session_touch_activity.
    EXPECT_EQ(doc["a"], 1);
    // The value comes from the clock, so only its type is checked.
    EXPECT_TRUE(doc["lastActivityAt"].is_number_unsigned());
    EXPECT_EQ(json_compact(doc["inbox"]), R"([{"id":"l1"}])");
    // The mirror touches neither the registry nor the row.
    EXPECT_FALSE(f.doc("tarnkit-sessions")["x"]["s"].contains("inbox"));
    EXPECT_FALSE(f.live->get("x")->metadata.contains("inbox"));
}

TEST(StateWriter, LifecycleStateFromTheDocument) {
    ManagerFixture f;
    f.m->wire.dial = 5s;
    f.preset("session-r", J(R"({"lifecycleState":"running"})"));
    f.preset("session-n", J(R"({"lifecycleState":3})"));
    f.s.set_switch("docs_refuse", J(R"({"ws1/session-down":1})"));
    EXPECT_EQ(run(session_doc_lifecycle_state(f.m, "r")), "running");
    // A number is not accepted as a state. It reads as nullopt, just like the missing document and
    // the refused connection below, so a caller cannot tell these cases apart.
    EXPECT_EQ(run(session_doc_lifecycle_state(f.m, "n")), std::nullopt);
    EXPECT_EQ(run(session_doc_lifecycle_state(f.m, "never")), std::nullopt);
    EXPECT_EQ(run(session_doc_lifecycle_state(f.m, "down")), std::nullopt);
}

}  // namespace
}  // namespace tarn::session
