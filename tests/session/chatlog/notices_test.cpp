// Status notices and the unsent-chat spool: the spool's file format, cap and reader; notices in
// plaintext and sealed sessions; notices held while the log or the keys are out of reach and
// replayed by the next write; a replay's batch size; the once-per-run banner.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <future>

#include <boost/asio/use_future.hpp>

#include "base/timer.hpp"
#include "session/send/message.hpp"
#include "session/transcript_fixture.hpp"
#include "support/forked.hpp"

namespace tarn::session {
namespace {

using namespace testing;
using test::J;

// Views the string's bytes without copying them, so the string must outlive the span. The one
// caller passes a named local, which does.
std::span<const uint8_t> spool_bytes_for_test(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Compared in full with the session's banner by the two tests that hold a row, so any rewording of
// the banner must be repeated here.
constexpr std::string_view kHeldNotice =
    "A status notice about this session has not reached the server yet — this machine could not deliver it and is "
    "holding it on disk. It will appear in the transcript by itself as soon as the connection recovers. Nothing is "
    "lost, and do NOT start a new session: that would leave it behind.";

// The session id "a/b" must become the single folder "a_b": a slash passed through would add a
// directory level and put the spool outside its own session's folder. The three rows cover the
// shapes a row can take: empty payload, sealed payload with its encoding name, and unsealed raw
// entry.
TEST(ChatSpool, AppendMakesPrivateFolderAndFileAndReadSkipsBadLines) {
    test::TempDir dir;
    const auto spool = chat_spool_path(dir.path(), "a/b");
    EXPECT_EQ(spool, dir.path() / "sessions" / "a_b" / "unsent-chat.jsonl");
    ASSERT_TRUE(chat_spool_append(spool, "k1", "", std::nullopt, false));
    ASSERT_TRUE(chat_spool_append(spool, "k2", "\x01sealed", std::string("e2e"), false));
    ASSERT_TRUE(chat_spool_append(spool, "k3", R"({"x":1})", std::nullopt, true));
    EXPECT_EQ(test::mode_of(spool.parent_path()), 0700u);
    EXPECT_EQ(test::mode_of(dir.path() / "sessions"), 0700u);
    EXPECT_EQ(test::mode_of(spool), 0600u);
    const std::string text = test::read_file(spool);
    // Compares the first line byte for byte, which pins the key order and shows that an absent
    // encoding is written as null and an empty payload as an empty string, not left out.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "{\"id\":\"k1\",\"enc\":null,\"b64\":\"\",\"raw\":false}\n");

    // Lines that cannot be replayed are skipped; `raw` counts only as the JSON value true.
    std::ofstream(spool, std::ios::app) << "not json\n   \n"
                                        << R"({"b64":""})" << "\n"
                                        << R"({"id":"x","b64":"@@"})" << "\n"
                                        << R"({"id":"x","b64":"QQ=="})" << "\n"
                                        << R"({"id":"y","enc":5,"b64":"","raw":"true"})" << "\n";
    auto rows = chat_spool_read(spool);
    // Of the lines added by hand, the one without an id and the one whose "@@" is not base64
    // vanish, as do the non-JSON and blank ones. "QQ==" decodes to "A", and its missing enc and
    // raw read as no encoding and false. In row y the number 5 is no encoding name, so it also
    // reads as none, and the string "true" leaves raw false.
    const std::vector<HeldRow> want = {
        {"k1", std::nullopt, "", false},
        {"k2", "e2e", "\x01sealed", false},
        {"k3", std::nullopt, R"({"x":1})", true},
        {"x", std::nullopt, "A", false},
        {"y", std::nullopt, "", false},
    };
    EXPECT_EQ(rows, want);
    EXPECT_TRUE(chat_spool_read(dir.path() / "missing.jsonl").empty());
}

// The size compared with the cap is the file's size before the write, without the new row's
// length. At one byte under the cap a row is still taken, although it is longer than one byte; at
// exactly the cap it is refused.
TEST(ChatSpool, CapIsCheckedBeforeTheAppend) {
    test::TempDir dir;
    const auto spool = dir.path() / "s" / "unsent-chat.jsonl";
    ASSERT_TRUE(chat_spool_append(spool, "k", "p", std::nullopt, false));
    std::filesystem::resize_file(spool, kChatSpoolCap - 1);
    ASSERT_TRUE(chat_spool_append(spool, "k", "p", std::nullopt, false));
    std::filesystem::resize_file(spool, kChatSpoolCap);
    auto full = chat_spool_append(spool, "k", "p", std::nullopt, false);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message,
              "the unsent-chat spool is full (67108864 bytes, cap 67108864) — this row cannot be held and is lost");
    // Growing the file left a tail that is no whole row, which an accepted append would have
    // mended. The unchanged size shows that a refused append neither mends nor writes.
    EXPECT_EQ(std::filesystem::file_size(spool), kChatSpoolCap);
}

// A last line left torn (a write that died part-way) never swallows the next row: a fragment is
// cut off, a whole row that only lost its line end keeps it.
TEST(ChatSpool, ATornLastLineIsMendedBeforeTheNextRow) {
    // One starting state of the file. Every case appends the same row "k", so ids ends with "k"
    // after whatever rows of the old content survive.
    struct Case {
        std::string name;
        std::string before;  // the file before the append
        std::vector<std::string> ids;  // the rows read back after it
    };
    const std::string whole = R"({"id":"a","enc":null,"b64":"","raw":false})";
    const std::vector<Case> cases = {
        {"fragment", whole + "\n" + R"({"id":"b","enc":nu)", {"a", "k"}},
        {"fragment only", R"({"id":"b")", {"k"}},
        {"whole row without line end", whole, {"a", "k"}},
        {"clean", whole + "\n", {"a", "k"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto spool = dir.path() / "s" / "unsent-chat.jsonl";
        std::filesystem::create_directories(spool.parent_path());
        std::ofstream(spool) << c.before;
        ASSERT_TRUE(chat_spool_append(spool, "k", "p", std::nullopt, false));
        std::vector<std::string> ids;
        for (const auto& row : chat_spool_read(spool)) ids.push_back(row.id);
        EXPECT_EQ(ids, c.ids);
        const std::string text = test::read_file(spool);
        EXPECT_TRUE(text.ends_with("{\"id\":\"k\",\"enc\":null,\"b64\":\"cA==\",\"raw\":false}\n")) << text;
        // Reading skips blank lines, so the id check alone would miss a stray line end. The count
        // catches it: the whole row without a line end must gain exactly one, giving two line ends
        // for the rows a and k.
        EXPECT_EQ(std::ranges::count(text, '\n'), std::ssize(c.ids));
    }
}

// The two classifiers are separate questions about the error text, and both may answer no: a
// machine that was never admitted has neither an outage nor a refused login. A 401 met while
// reading the keys counts as refused, not as unreachable.
TEST(ChatSpool, ErrorClassifiers) {
    struct Case {
        std::string_view error;
        bool unreachable, refused;
    };
    const Case cases[] = {
        {"could not reach the key material: doc get failed: x", true, false},
        {"could not read this workspace's keys: HTTP 401: unauthorized", false, true},
        {"not logged in for workspace ws1, so this machine cannot read its keys", false, true},
        {"server said 401 Unauthorized", false, true},
        {"JWT expired at noon", false, true},
        {"this machine holds no key for this workspace — it has not been admitted", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(key_material_unreachable(c.error), c.unreachable) << c.error;
        EXPECT_EQ(credential_refused(c.error), c.refused) << c.error;
    }
}

using Notices = TranscriptFixture;

// Details made only of whitespace are dropped, so the first row has no details key at all, while
// "trace" is kept. The compact JSON comparisons also pin the order of the keys.
TEST_F(Notices, RowsOfPlainAndSealedSessionsAndBlankDetails) {
    preset_plain("np");
    run(session_notice(f.m, "np", "Stopped.", "warning", std::string("  \n")));
    run(session_notice(f.m, "np", "boom", "error", std::string("trace")));
    auto rows = stored("np");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FALSE(rows[0].enc);
    EXPECT_EQ(rows[0].subject, "ws1/chat-np");
    auto plain = opened("np", std::nullopt);
    EXPECT_EQ(test::keys_of(plain[0]), (std::vector<std::string>{"id", "localId", "createdAt", "content"}));
    EXPECT_EQ(plain[0]["id"].get<std::string>().size(), 10u);
    EXPECT_EQ(json_compact(plain[0]["content"]),
              R"({"role":"event","content":{"type":"message","message":"Stopped.","level":"warning"}})");
    EXPECT_EQ(json_compact(plain[1]["content"]["content"]),
              R"({"type":"message","message":"boom","level":"error","details":"trace"})");

    const Bytes dek = preset_sealed("ns");
    run(session_notice(f.m, "ns", "hello", "info"));
    auto sealed = opened("ns", dek);
    ASSERT_EQ(sealed.size(), 1u);
    EXPECT_EQ(sealed[0]["content"]["content"]["message"], "hello");
    // A notice that reaches the log with nothing held before it leaves the banner unset. That
    // differs from the empty string, which is what clearing a banner leaves behind.
    EXPECT_TRUE(banner("ns").is_null());
}

TEST_F(Notices, UnreachableLogHoldsTheSealedRowUntilTheNextWrite) {
    const Bytes dek = preset_sealed("nl");
    // Four refusals match the four attempts one write makes. The first notice uses them all up and
    // is held; the second then finds a working log.
    f.s.set_switch("logs_refuse_appends", J(R"({"ws1/chat-nl":4})"));
    ::testing::internal::CaptureStderr();
    run(session_notice(f.m, "nl", "first", "info"));
    std::string err = ::testing::internal::GetCapturedStderr();
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(count_of(err, fmt::format("[tarnkit:loop] chat-event nl: NOT recorded (attempt {}/4): append failed: "
                                            "injected append failure\n",
                                            n)),
                  1u)
            << err;
    auto held = spool_lines("nl");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(test::keys_of(held[0]), (std::vector<std::string>{"id", "enc", "b64", "raw"}));
    // The row was sealed before the append failed, so the sealed form is what goes to disk. With
    // raw false, the replay sends it as it stands.
    EXPECT_EQ(held[0]["enc"], "e2e");
    EXPECT_EQ(held[0]["raw"], false);
    EXPECT_EQ(banner("nl"), kHeldNotice);
    EXPECT_TRUE(stored("nl").empty());

    run(session_notice(f.m, "nl", "second", "info"));
    auto rows = opened("nl", dek);
    ASSERT_EQ(rows.size(), 2u);
    // The new row is appended first and the held ones are replayed after it, so log order is not
    // the order in which the notices were raised.
    EXPECT_EQ(rows[0]["content"]["content"]["message"], "second");
    EXPECT_EQ(rows[1]["content"]["content"]["message"], "first");
    // The entry's id is also the id of its held row, and it survives the trip through the spool
    // unchanged.
    EXPECT_EQ(rows[1]["id"], held[0]["id"]);
    EXPECT_FALSE(std::filesystem::exists(spool("nl")));
    EXPECT_EQ(banner("nl"), "");
}

TEST_F(Notices, UnreachableKeysHoldTheEntryUnsealedAndAReplaySealsIt) {
    const Bytes dek = preset_sealed("nk");
    // Fails the four reads of the session document that one notice makes, so the keys cannot be
    // had although the log itself works.
    f.s.set_switch("docs_fail_gets", J(R"({"ws1/session-nk":4})"));
    ::testing::internal::CaptureStderr();
    run(session_notice(f.m, "nk", "waiting", "warning"));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[tarnkit:loop] chat-event log nk: NOT recorded (attempt "), 4u) << err;
    auto held = spool_lines("nk");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(held[0]["enc"].is_null());
    // Without the key the entry can only be held as plain JSON. The raw mark tells the replay that
    // it must still seal the row before appending it.
    EXPECT_EQ(held[0]["raw"], true);
    auto text = base64_decode(held[0]["b64"].get<std::string>());
    ASSERT_TRUE(text);
    EXPECT_EQ(json_parse(std::string(text->begin(), text->end())).value_or(Json())["content"]["content"]["message"],
              "waiting");
    EXPECT_EQ(banner("nk"), kHeldNotice);

    EXPECT_EQ(run(chat_spool_replay(f.m, "nk")), 1u);
    auto rows = opened("nk", dek);  // throws on a row that is not sealed
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["content"]["content"]["message"], "waiting");
    // The replay itself clears the banner once the row is delivered; no further notice is needed.
    EXPECT_EQ(banner("nk"), "");
}

// Rows leave from the front of the spool in the order they were held: the first replay takes r0 to
// r199, r200 becomes the first line left, and the second replay takes the last 50 and removes the
// file. A replay with no spool file returns 0.
TEST_F(Notices, AReplayTakesAtMost200Rows) {
    preset_plain("nb");
    for (int i = 0; i < 250; ++i)
        ASSERT_TRUE(chat_spool_append(spool("nb"), fmt::format("r{}", i), fmt::format(R"({{"n":{}}})", i),
                                      std::nullopt, false));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(chat_spool_replay(f.m, "nb")), 200u);
    EXPECT_EQ(spool_lines("nb").size(), 50u);
    EXPECT_EQ(spool_lines("nb").front()["id"], "r200");
    EXPECT_EQ(run(chat_spool_replay(f.m, "nb")), 50u);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[tarnkit:agent] nb: replayed 200 held chat row(s) into the Log; 50 still waiting\n"), 1u);
    EXPECT_EQ(count_of(err, "[tarnkit:agent] nb: replayed 50 held chat row(s) into the Log; 0 still waiting\n"), 1u);
    EXPECT_FALSE(std::filesystem::exists(spool("nb")));
    auto rows = stored("nb");
    ASSERT_EQ(rows.size(), 250u);
    EXPECT_EQ(rows.back().body, R"({"n":249})");
    EXPECT_EQ(run(chat_spool_replay(f.m, "nb")), 0u);
}

TEST_F(Notices, ReplayStopsAtAFailingAppendAndKeepsTheRest) {
    preset_plain("nr");
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(chat_spool_append(spool("nr"), fmt::format("r{}", i), "{}", std::nullopt, false));
    // One refusal is enough because a replay does not retry a row. If it did, the second attempt
    // would succeed and the call below would return 3 instead of 0.
    f.s.set_switch("logs_refuse_appends", J(R"({"ws1/chat-nr":1})"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(chat_spool_replay(f.m, "nr")), 0u);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[tarnkit:agent] nr: replay stopped at held row 1 of 3 (append failed: injected append "
                            "failure) — the rest stay held\n"),
              1u)
        << err;
    EXPECT_EQ(spool_lines("nr").size(), 3u);
    EXPECT_TRUE(banner("nr").is_null());  // nothing replayed: the banner is left alone
    // The failed row kept its place at the front, so the next replay starts with it again and
    // delivers all three.
    EXPECT_EQ(run(chat_spool_replay(f.m, "nr")), 3u);
    EXPECT_FALSE(std::filesystem::exists(spool("nr")));
}

TEST_F(Notices, ARowThatCannotBeHeldIsLostWithTheLostRowBanner) {
    preset_plain("nf");
    ASSERT_TRUE(chat_spool_append(spool("nf"), "old", "{}", std::nullopt, false));
    // Brings the spool to its cap, so that when the four refusals below use up the attempts, the
    // fallback of holding the row fails as well.
    std::filesystem::resize_file(spool("nf"), kChatSpoolCap);
    f.s.set_switch("logs_refuse_appends", J(R"({"ws1/chat-nf":4})"));
    ::testing::internal::CaptureStderr();
    run(session_notice(f.m, "nf", "gone", "info"));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[tarnkit:agent] nf: line LOST — the transport budget was spent AND the row could not be "
                            "held (idem "),
              1u)
        << err;
    EXPECT_EQ(banner("nf"),
              "This session is encrypted, but this machine could not write to it, so a status notice about this "
              "session — including any report that a turn ended early — is missing from the transcript. Check this "
              "machine's logs, and start a new session (its key will include this machine).");
    // The refused row left the full spool at its old size, so what was already held is not cut to
    // make room.
    EXPECT_EQ(std::filesystem::file_size(spool("nf")), kChatSpoolCap);
}

// One of several writers of session "nc": holds row i, and every fifth also replays.
asio::awaitable<void> notices_hold_then_replay(ManagerHandle m, int i) {
    // The handle is taken by value, so the coroutine's frame keeps its own copy across each
    // suspension. With i from 0 to 19, the replays run at 4, 9, 14 and 19, in the midst of the
    // other writers' holds.
    co_await chat_row_hold(m, "nc", fmt::format("h{}", i), fmt::format(R"({{"n":{}}})", i), std::nullopt);
    if (i % 5 == 4) co_await chat_spool_replay(m, "nc");
}

TEST_F(Notices, ConcurrentHoldsAndReplaysLoseNoRow) {
    preset_plain("nc");
    // The coroutine reaches its captures through the closure, a temporary that lives to the end of
    // this whole statement. That is long enough only because run() waits for the coroutine to
    // finish.
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto done = std::make_shared<std::atomic<int>>(0);
        // The handler counts a writer that threw as done too, so the wait below ends either way
        // and a missing row shows up in the counts instead of as a hang.
        for (int i = 0; i < 20; ++i)
            asio::co_spawn(ex, notices_hold_then_replay(f.m, i), [done](std::exception_ptr) { ++*done; });
        while (*done < 20) co_await sleep_for(10ms);
    }());
    // Picks up rows that were held after the last of the concurrent replays had read the spool.
    run(chat_spool_replay(f.m, "nc"));
    std::vector<std::string> bodies;
    for (const auto& e : stored("nc")) bodies.push_back(e.body);
    // Interleaving makes the log order vary from run to run, and unique compares only neighbours,
    // so the bodies must be sorted first. unique returns the surplus tail: 20 bodies with an empty
    // tail means each row arrived exactly once.
    std::ranges::sort(bodies);
    EXPECT_EQ(bodies.size(), 20u);
    EXPECT_EQ(std::ranges::unique(bodies).size(), 0u);  // no row appended twice
    EXPECT_FALSE(std::filesystem::exists(spool("nc")));
}

// A log that never answers one replay's append: the session's own holds, another session's holds
// and that session's whole replay go on meanwhile; a second replay of the stalled session leaves
// the rows to the first. Once the first gives up, every row is still held and the next replay
// delivers each once.
TEST_F(Notices, AStalledLogHoldsUpOnlyItsOwnReplay) {
    f.m->wire.dial = 10s;  // also how long the unanswered append waits: seconds past the work done meanwhile
    preset_plain("sa");
    preset_plain("sb");
    ASSERT_TRUE(chat_spool_append(spool("sa"), "a1", R"({"n":"a1"})", std::nullopt, false));
    ASSERT_TRUE(chat_spool_append(spool("sb"), "b1", R"({"n":"b1"})", std::nullopt, false));
    f.s.set_switch("logs_script", J("[[]]"));  // the next log request gets no answer
    // Started on the runtime with a future, so this thread is free to run the other calls while
    // the append hangs.
    auto stalled = asio::co_spawn(runtime().io(), chat_spool_replay(f.m, "sa"), asio::use_future);
    // The silent answer goes to whichever log request comes next. Waiting until the append for
    // "sa" has arrived makes sure that it takes it, and not the replay of "sb" below.
    ASSERT_TRUE(test::wait_until([&] { return append_times("sa").size() == 1; }));

    EXPECT_TRUE(run(chat_row_hold(f.m, "sb", "b2", R"({"n":"b2"})", std::nullopt)));
    EXPECT_TRUE(run(chat_row_hold(f.m, "sa", "a2", R"({"n":"a2"})", std::nullopt)));
    EXPECT_EQ(run(chat_spool_replay(f.m, "sb")), 2u);
    // Returns 0 although two rows are held, because the stalled replay still has them in hand;
    // sending them here too could deliver a1 twice.
    EXPECT_EQ(run(chat_spool_replay(f.m, "sa")), 0u);
    EXPECT_EQ(stalled.wait_for(0s), std::future_status::timeout) << "everything above ran while it waited";

    EXPECT_EQ(stalled.get(), 0u);
    // Both a1 and a2 are there: the row held while the replay was waiting is not lost when that
    // replay gives up.
    EXPECT_EQ(spool_lines("sa").size(), 2u);
    EXPECT_EQ(run(chat_spool_replay(f.m, "sa")), 2u);
    std::vector<std::string> bodies;
    for (const auto& e : stored("sa")) bodies.push_back(e.body);
    EXPECT_EQ(bodies, (std::vector<std::string>{R"({"n":"a1"})", R"({"n":"a2"})"}));
    EXPECT_FALSE(std::filesystem::exists(spool("sa")));
    EXPECT_FALSE(std::filesystem::exists(spool("sb")));
}

// A disk that fills up part-way through a row (here: the file size limit of a child process, which
// cuts the write short as a full file system does), then frees space: every row that was reported
// held reads back whole and replays exactly once; no failed row leaves a trace.
TEST_F(Notices, ASpoolThatFillsUpKeepsEveryRowItReportedHeld) {
    preset_plain("nd");
    const auto path = spool("nd");
    // Pads every payload to 300 bytes whatever the id's length, so the base64 part is 400
    // characters in each row and the rows r00 to r49 are equally long.
    auto payload_of = [](const std::string& id) { return id + std::string(300 - id.size(), 'x'); };
    const std::string payload = payload_of("r00");
    const std::string one_row = fmt::format("{{\"id\":\"r00\",\"enc\":null,\"b64\":\"{}\",\"raw\":false}}\n",
                                            base64_encode(spool_bytes_for_test(payload)));
    // Room for four rows and half of the fifth, so the fifth write is cut short.
    const rlim_t limit = rlim_t(4 * one_row.size() + one_row.size() / 2);
    // The limit applies to a whole process, so it is set in a child and the test runner keeps its
    // own. SIGXFSZ has to be ignored there, since by default it ends a process that writes past
    // the limit; ignored, the write reports an error instead.
    auto results = test::run_forked_together(1, [&](int) -> std::string {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {};
        ::getrlimit(RLIMIT_FSIZE, &lim);
        // Only the soft limit is lowered. The hard one stays as it was, which is what lets an
        // unprivileged process raise the soft limit again later.
        const rlim_t hard = lim.rlim_max;
        lim.rlim_cur = limit;
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return "setrlimit failed";
        std::string out;
        int failures = 0;
        // Goes on to a second failure to show that an append after a failed one still leaves the
        // file in order. The bound of 50 ends the loop if the limit never takes effect.
        for (int i = 0; failures < 2 && i < 50; ++i) {
            const std::string id = fmt::format("r{:02}", i);
            const bool ok = bool(chat_spool_append(path, id, payload_of(id), std::nullopt, false));
            failures += !ok;
            out += ok ? 'y' : 'n';
        }
        lim.rlim_cur = hard;  // space freed
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return "setrlimit failed";
        out += chat_spool_append(path, "last", payload_of("last"), std::nullopt, false) ? 'y' : 'n';
        return out;
    });
    ASSERT_EQ(results.size(), 1u);
    // r00 to r03 are held, r04 and r05 fail, and "last" is held once the limit is lifted.
    EXPECT_EQ(results[0], "yyyynny");
    std::vector<std::string> held;
    // Stops before the final letter, which belongs to the row "last" and not to a numbered one.
    for (size_t i = 0; i + 1 < results[0].size(); ++i)
        if (results[0][i] == 'y') held.push_back(fmt::format("r{:02}", i));
    held.push_back("last");

    std::vector<std::string> ids;
    for (const auto& row : chat_spool_read(path)) {
        ids.push_back(row.id);
        // The padding is rebuilt from the id, so a payload cut short or joined to a fragment of
        // r04 or r05 would differ.
        EXPECT_EQ(row.payload, payload_of(row.id));
    }
    EXPECT_EQ(ids, held);
    EXPECT_EQ(run(chat_spool_replay(f.m, "nd")), held.size());
    EXPECT_EQ(run(chat_spool_replay(f.m, "nd")), 0u);
    std::vector<std::string> bodies;
    for (const auto& e : stored("nd")) bodies.push_back(e.body);
    std::vector<std::string> want;
    for (const auto& id : held) want.push_back(payload_of(id));
    // Compares order as well as content: the log must hold the five rows in the order they were
    // held, with no trace of the two that failed.
    EXPECT_EQ(bodies, want);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// While a banner is up, a second set leaves the first text in place. Clearing writes an empty
// string and also makes the next set count again; without that, a later problem in the same run
// would never reach the banner.
TEST_F(Notices, BannerIsWrittenOncePerRunUntilCleared) {
    preset_plain("nw");
    run(encryption_error_set(f.m, "nw", "first"));
    run(encryption_error_set(f.m, "nw", "second"));
    EXPECT_EQ(banner("nw"), "first");
    EXPECT_TRUE(f.doc("session-nw").contains("lastActivityAt"));
    run(encryption_error_clear(f.m, "nw"));
    EXPECT_EQ(banner("nw"), "");
    run(encryption_error_set(f.m, "nw", "third"));
    EXPECT_EQ(banner("nw"), "third");
}

}  // namespace
}  // namespace tarn::session
