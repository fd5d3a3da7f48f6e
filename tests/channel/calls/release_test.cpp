// The release side's ledgers and files: outbox numbering under its lock, a failed outbox write
// failing the release, download grants, released-stream rows, the guardian summary, reply drops
// (their layouts, their outcomes, a `drained` link refused), the turn-end failure pass and the
// review reaper.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "channel/calls/drops.hpp"
#include "channel/admission/grants.hpp"
#include "channel/review/holds.hpp"
#include "channel/calls/outbox.hpp"
#include "channel/calls/release.hpp"
#include "channel/review/review.hpp"
#include "channel/store.hpp"
#include "channel/calls/thread.hpp"
#include "channel/calls/window.hpp"
#include "session/livetable.hpp"
#include "support/testing.hpp"

namespace tarn::channel {
namespace {

namespace fs = std::filesystem;
using test::J;

// Milliseconds, as the hour (3'600'001) and day (86'400'000) offsets below show. Being fixed, it
// lets tests spell out expected stamps, and it sits between the grant expiries 1 and
// 200'000'000'000 used further down.
constexpr uint64_t kNow = 100'000'000'000;

// A missing file yields an empty list, so a test can check `empty()` for a ledger that was never
// created. Rows keep file order: `front()` is the oldest append and `back()` the newest.
std::vector<Json> lines_of(const fs::path& p) {
    std::vector<Json> out;
    if (!fs::exists(p)) return out;
    for (const std::string& l : split(test::read_file(p), '\n'))
        if (!l.empty()) out.push_back(J(l.c_str()));
    return out;
}

// A folder with channel c_r pinned to S1, which answers for caller cal_a, and call k1 delivered.
struct Folder {
    test::TempDir d;
    ChannelStore s = chan_store_at(d.path());

    // Builds the record in memory and replaces its id with c_r, so the ledger file names are known
    // in advance. The caller-to-session map under `sandbox` is what still ties the channel to S1
    // once a test removes `session`.
    Folder() {
        Json r = chan_new_record("r", "", "S1", 1);
        r["id"] = "c_r";
        r["sandbox"] = J(R"({"sessions":{"cal_a":"S1"}})");
        {
            // chan_save takes the lock object as an argument, and the inner block ends that
            // object's life before deliver() writes to the same channel.
            auto held = chan_lock(s, "c_r");
            EXPECT_TRUE(held && chan_save(s, r, *held));
        }
        deliver("k1");
    }
    void deliver(const std::string& call, const std::string& from = "cal_a") {
        // The row needs `from`: a delivered call that names no caller is not listed as owed, since
        // no failure could be addressed to anyone. The stamp is one second before kNow, so
        // deliveries come before the releases made at kNow.
        chan_record_call(s, "c_r", Json{{"callId", call}, {"from", from}, {"outcome", "delivered"}}, kNow - 1000);
    }
    // Dereferences the load unchecked, which relies on the constructor having saved c_r.
    ChannelRecord record() { return *chan_load_by_id(s, "c_r"); }
    std::vector<Json> window() { return lines_of(s.dir / "c_r.window.jsonl"); }
    std::vector<Json> released() { return lines_of(released_stream_path(d.path())); }
    std::vector<Json> outbox() { return lines_of(outbox_path(d.path())); }
    // One outbox_append reaches several ledgers: the outbox row, the session's released-stream row
    // and the window's reply row. Tests use it to look at numbering and failure without going
    // through a whole release.
    Result<OutboxAppended> append(const std::string& call, uint64_t now = kNow, std::string_view channel = "c_r") {
        return outbox_append(d.path(), channel, call, "cal_a", "four", {}, now, OutboxExtra{"replied", "message", {}});
    }
};

TEST(ChannelRelease, OutboxNumbersPerChannelOverTheLastHour) {
    Folder f;
    EXPECT_EQ(f.append("k1")->seq, 1u);
    EXPECT_EQ(f.append("k1")->seq, 2u);
    EXPECT_EQ(f.append("k9", kNow, "c_other")->seq, 1u);  // other channels do not count
    // 3'600'001 ms is one millisecond past the hour, so all the rows stamped kNow have left the
    // span and the count restarts at 1 although they are still in the file.
    EXPECT_EQ(f.append("k1", kNow + 3'600'001)->seq, 1u);  // an hour later numbering starts again
    // Comparing the whole row also shows that the OutboxExtra values, "replied" and "message", do
    // not end up in the outbox.
    const Json row = f.outbox().front();
    EXPECT_EQ(row, (Json{{"seq", 1}, {"ts", kNow}, {"to", "cal_a"}, {"body", "four"}, {"correlationId", "k1"},
                         {"channelId", "c_r"}}));
    // A row of another shape (reordered members) still counts once parsed.
    test::write_file(outbox_path(f.d.path()),
                     R"({"channelId":"c_r","ts":)" + std::to_string(kNow) + R"(,"seq":40})" + "\n");
    // The rewritten file holds just the row numbered 40, so the next number comes from what the
    // ledger says now, 40 + 1, and not from a counter kept in memory.
    EXPECT_EQ(f.append("k1")->seq, 41u);
}

// Numbers are found from the ledger's end: across read blocks (rows longer than a block), past
// other channels' and sessions' rows, and after a last line a crash cut short, which neither counts
// nor swallows the next row: the next append cuts it away.
TEST(ChannelRelease, NumbersFoundFromTheEndSurviveLongRowsAndATornLastLine) {
    Folder f;
    const std::string now = std::to_string(kNow);
    const std::string long_body(200'000, 'b');
    // Four lines: c_r's 6, c_r's 7 with a long body, c_x's 3 with a long body, and a cut-off 99
    // without a line feed. The right answer for c_r is 7 + 1 = 8. Counting the torn line would
    // give 100, and taking the last whole row of whatever channel would give 4.
    test::write_file(outbox_path(f.d.path()),
                     R"({"seq":6,"ts":)" + now + R"(,"to":"cal_a","body":"x","correlationId":"k1","channelId":"c_r"})" +
                         "\n" + R"({"seq":7,"ts":)" + now + R"(,"to":"cal_a","body":")" + long_body +
                         R"(","correlationId":"k1","channelId":"c_r"})" + "\n" + R"({"seq":3,"ts":)" + now +
                         R"(,"to":"cal_a","body":")" + long_body + R"(","correlationId":"k9","channelId":"c_x"})" +
                         "\n" + R"({"seq":99,"ts":)" + now + R"(,"to":"cal_a","bo)");
    // Every line, parsed: the torn one is gone, so each row is whole.
    auto whole = [](const fs::path& p) {
        // Unlike lines_of, this reports each line that does not parse as a failure of its own. The
        // message is cut to 80 bytes because a row here can be 200,000 long.
        std::vector<Json> out;
        for (const std::string& l : split(test::read_file(p), '\n')) {
            if (l.empty()) continue;
            auto v = json_parse(l);
            EXPECT_TRUE(v) << l.substr(0, 80);
            if (v) out.push_back(std::move(*v));
        }
        return out;
    };
    EXPECT_EQ(f.append("k1")->seq, 8u);
    EXPECT_EQ(f.append("k1")->seq, 9u);
    const std::vector<Json> rows = whole(outbox_path(f.d.path()));
    // Three whole rows were there and two were appended, which makes five with the torn line gone.
    // The new ones therefore sit at indexes 3 and 4.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[3]["seq"], 8);
    EXPECT_EQ(rows[4]["seq"], 9);

    // The same layout for the released stream, which is numbered by `sid`: S has 4 behind T's long
    // row, and the torn S row must not count. S therefore goes on at 5 and T at 2, leaving two old
    // rows and two new ones.
    test::write_file(released_stream_path(f.d.path()),
                     R"({"sid":"S","seq":4})" "\n" R"({"sid":"T","seq":1,"body":")" + long_body + "\"}\n" +
                         R"({"sid":"S","se)");
    EXPECT_EQ((*chanrelease_append_row(f.d.path(), "S", "message", J("{}"), kNow))["seq"], 5);
    EXPECT_EQ((*chanrelease_append_row(f.d.path(), "T", "message", J("{}"), kNow))["seq"], 2);
    EXPECT_EQ(whole(released_stream_path(f.d.path())).size(), 4u);
}

TEST(ChannelRelease, ConcurrentAppendsNeverShareANumber) {
    Folder f;
    std::vector<std::thread> threads;
    // Sized before the threads start, so the vector never reallocates while they write to it.
    std::vector<uint64_t> seqs(8 * 5);
    for (size_t t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Thread t writes slots t*5 to t*5+4 and no others, so the vector needs no lock. The
            // call ids differ by thread but the channel is the same, so all 40 appends compete for
            // one sequence.
            for (size_t i = 0; i < 5; ++i) seqs[t * 5 + i] = f.append(fmt::format("k{}", t))->seq;
        });
    for (auto& t : threads) t.join();
    const std::set<uint64_t> unique(seqs.begin(), seqs.end());
    EXPECT_EQ(unique.size(), seqs.size());
    // With 40 distinct numbers counted from 1, a largest value of 40 means there is no gap either:
    // the run is exactly 1 to 40.
    EXPECT_EQ(*unique.rbegin(), seqs.size());
    // The released stream, written by the same appends, numbers the session's rows once each too.
    std::set<uint64_t> stream;
    for (const Json& r : f.released()) stream.insert(r["seq"].get<uint64_t>());
    EXPECT_EQ(stream.size(), seqs.size());
}

TEST(ChannelRelease, AnOutboxThatCannotBeWrittenFailsTheRelease) {
    Folder f;
    // Opening a directory for writing fails whatever the permissions are, so this also holds when
    // the tests run as root.
    fs::create_directories(outbox_path(f.d.path()));  // a directory where the ledger should be
    testing::internal::CaptureStderr();
    auto out = f.append("k1");
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message.find("could not be written"), std::string::npos) << out.error().message;
    // The window is not empty, because the fixture's delivered row for k1 is in it. What must be
    // missing is a reply row, since that would mark the call as answered.
    for (const Json& w : f.window()) EXPECT_NE(json_str(w, "outcome"), "replied");
    EXPECT_TRUE(f.released().empty());
    EXPECT_TRUE(chan_thread_read(f.d.path(), "c_r").empty());
    // With no reply recorded, k1 remains open, so a later release or the turn-end pass can still
    // answer it.
    ASSERT_EQ(chan_owed_calls(f.d.path(), "c_r").size(), 1u);  // the call is still owed
}

TEST(ChannelRelease, GrantsContinueTheCallsIndexAndDropLongExpiredOnes) {
    Folder f;
    {
        auto held = chan_lock(f.s, "c_r");
        // dl_old expires after kNow and holds index 0 of k1, so it must survive and push new
        // indexes up. dl_gone expired at 1 ms and belongs to k2, so its index 5 must not influence
        // k1.
        ASSERT_TRUE(chan_grants_save(f.d.path(), "c_r", true,
                                     {J(R"({"id":"dl_old","call":"k1","index":0,"expires":200000000000})"),
                                      J(R"({"id":"dl_gone","call":"k2","index":5,"expires":1})")},
                                     *held));
    }
    test::write_file(f.d / "a.txt", "aa");
    // b.csv is never created on disk, yet it gets a grant like a.txt: issuing a grant does not
    // depend on the file being there.
    std::vector<ReleaseAttachment> files = {{Declared{"a.txt", "text/plain", 2, "h1", "why"}, f.d / "a.txt"},
                                            {Declared{"b.csv", "text/csv", 3, "h2", "why"}, f.d / "b.csv"}};
    auto out = outbox_append(f.d.path(), "c_r", "k1", "cal_a", "x", files, kNow, OutboxExtra{"replied", "message", {}});
    ASSERT_TRUE(out);
    ASSERT_EQ(out->attachments.size(), 2u);
    auto grants = chan_grants_load(f.d.path(), "c_r", true);
    ASSERT_EQ(grants.size(), 3u);  // dl_gone expired more than a day ago
    EXPECT_EQ(grants[0]["id"], "dl_old");
    // New indexes go on from the call's own highest one: k1 had 0, so the two files get 1 and 2.
    EXPECT_EQ(grants[1]["index"], 1);
    EXPECT_EQ(grants[2]["index"], 2);
    // A grant lives for one day, 86'400'000 ms from the time of the release.
    EXPECT_EQ(grants[2]["expires"], kNow + 86'400'000);
    EXPECT_TRUE(grants[1]["id"].get<std::string>().starts_with("dl_"));
    // Three characters of "dl_" and ten more.
    EXPECT_EQ(grants[1]["id"].get<std::string>().size(), 13u);
    // The window row carries the number of attachments, not their list.
    EXPECT_EQ(f.window().back()["attachments"], 2);
}

TEST(ChannelRelease, ReleasedStreamRowsSettleOnlyAnsweredCalls) {
    test::TempDir d;
    struct Case {
        const char* kind;
        const char* row;
        // Whether the written row has a `final` member at all; for an unsettled row it is absent,
        // not false.
        bool final;
    };
    // A row settles a call when it has an answering kind, a `callId` that is not blank, and no
    // `held` mark. Each of the last three cases breaks one of these conditions: the call is held,
    // the id is all spaces, or the kind is mere progress.
    const Case cases[] = {
        {"message", R"({"callId":"k1"})", true},
        {"ended", R"({"callId":"k1"})", true},
        {"refused", R"({"callId":"k1","held":true})", false},
        {"message", R"({"callId":"   "})", false},
        {"progress", R"({"callId":"k1"})", false},
    };
    for (const Case& c : cases) {
        auto row = chanrelease_append_row(d.path(), "S", c.kind, J(c.row), kNow);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->contains("final"), c.final) << c.kind << " " << c.row;
    }
    auto rows = lines_of(released_stream_path(d.path()));
    ASSERT_EQ(rows.size(), 5u);
    // Numbers run over all kinds of a session's rows, so the fifth row is 5 although the kinds
    // differ.
    EXPECT_EQ(rows[4]["seq"], 5);
    // `origin` follows from the kind: message gives agent, progress gives daemon and ended gives
    // host.
    EXPECT_EQ(rows[0]["origin"], "agent");
    EXPECT_EQ(rows[4]["origin"], "daemon");
    EXPECT_EQ(rows[1]["origin"], "host");
    // Another session in the same folder numbers its own rows.
    EXPECT_EQ((*chanrelease_append_row(d.path(), "T", "message", J("{}"), kNow))["seq"], 1);

    testing::internal::CaptureStderr();
    // `coalesced` survives on a progress row with a count above 1. Here a count of 1 loses the
    // member, a message loses it even at 5, and progress with 3 keeps it. In the first two cases
    // the row is still written, just without the member.
    auto kept = chanrelease_append_row(d.path(), "S", "progress", J(R"({"coalesced":1})"), kNow);
    auto dropped = chanrelease_append_row(d.path(), "S", "message", J(R"({"coalesced":5})"), kNow);
    auto folded = chanrelease_append_row(d.path(), "S", "progress", J(R"({"coalesced":3})"), kNow);
    // An array cannot take the row's named members, so it is refused and logged instead of being
    // wrapped.
    EXPECT_FALSE(chanrelease_append_row(d.path(), "S", "message", J("[1]"), kNow));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(kept->contains("coalesced"));
    EXPECT_FALSE(dropped->contains("coalesced"));
    EXPECT_EQ((*folded)["coalesced"], 3);
    // The run of spaces belongs to the expected text, as find() matches it exactly.
    EXPECT_NE(err.find("from a message entry on session                  S: only"), std::string::npos) << err;
    EXPECT_NE(err.find("refusing to write a non-object message entry"), std::string::npos) << err;
}

TEST(ChannelRelease, GuardianSummaryShowsOnlyVouchedNamesCut) {
    Json names = Json::array();
    // Twenty strings, the first of 100 characters, and then a number. The summary holds at most 16
    // names of at most 64 characters, so both cuts are exercised.
    for (int i = 0; i < 20; ++i) names.push_back(i == 0 ? std::string(100, 'n') : fmt::format("r{}", i));
    names.push_back(7);
    // `firing` and `reason` carry text that must not leave: the summary fills its own `firing`
    // from `vouched_firing`, so "hidden" never shows, and it leaves `reason` out.
    Json decision = {{"band", "deny"}, {"reason", "secret"}, {"firing", {"hidden"}}, {"vouched_firing", names}};
    Json s = released_guardian_summary(decision);
    EXPECT_EQ(s["band"], "deny");
    ASSERT_EQ(s["firing"].size(), 16u);
    EXPECT_EQ(s["firing"][0].get<std::string>().size(), 64u);
    EXPECT_EQ(s["vouched_firing"], s["firing"]);
    EXPECT_EQ(s["unavailable"], false);
    EXPECT_FALSE(s.contains("reason"));
    EXPECT_EQ(released_guardian_summary(J("{}"))["band"], "unknown");

    // A row without a kind is shown as "unknown" with origin host, and its `ts` becomes `at`. The
    // note and the untouched row go into the payload, so nothing of the original is lost.
    Json view = chanrelease_row_view(J(R"({"seq":4,"ts":9})"), "no kind");
    EXPECT_EQ(view, J(R"({"seq":4,"kind":"unknown","at":9,"origin":"host","payload":{"note":"no kind","original":{"seq":4,"ts":9}}})"));
}

TEST(ChannelRelease, ReplyDropLayouts) {
    struct Case {
        std::string text;
        std::string call;  // empty: unusable
        std::string body_or_reason;
    };
    // The usable forms are a bare `call:` first line and a block fenced by `---`. White space
    // before the fence and a byte order mark before `call:` are skipped, the last of two `call:`
    // lines wins, and the body loses its leading blanks. A blank line before a bare `call:` is not
    // forgiven. A fenced block without a `call:` line gets the same reason as an empty one, and a
    // body of blanks counts as none.
    const Case cases[] = {
        {"call: c1\nfour", "c1", "four"},
        {"---\ncall: c1\n---\n\nfour", "c1", "four"},
        {"  \n---\ncall: c1\ncall: c2\n---\nfour", "c2", "four"},
        {"\xEF\xBB\xBF" "call: c1\n  four", "c1", "four"},
        {"---\ncall: k1\n", "", "the front matter opens with `---` and never closes it"},
        {"\ncall: c1\nfour", "", "no `call:` line, so there is no way to tell which call this answers"},
        {"---\n---\nfour", "", "the `call:` line is empty"},
        {"call:\nfour", "", "the `call:` line is empty"},
        {"call: c1\n   \n ", "", "the drop for c1 has no body, and an empty answer is not an answer"},
    };
    for (const Case& c : cases) {
        auto parsed = reply_drop_parse(c.text);
        if (c.call.empty()) {
            // The ASSERT guards the std::get below, which would throw on the other alternative.
            ASSERT_TRUE(std::holds_alternative<DropUnusable>(parsed)) << c.text;
            EXPECT_EQ(std::get<DropUnusable>(parsed).reason, c.body_or_reason);
        } else {
            ASSERT_TRUE(std::holds_alternative<ReplyDrop>(parsed)) << c.text;
            EXPECT_EQ(std::get<ReplyDrop>(parsed).call_id, c.call);
            EXPECT_EQ(std::get<ReplyDrop>(parsed).body, c.body_or_reason);
        }
    }
}

// The base is built first, so the folder, the channel and the delivered k1 exist before `outgoing`
// is derived from `d`.
struct DropFixture : Folder {
    std::shared_ptr<session::LiveSessions> live = std::make_shared<session::LiveSessions>();
    fs::path outgoing = d / "mail" / "outgoing";
    DropFixture() {
        // The pass is given a session id and not a ledger folder; this row links S1 to the folder
        // that holds the channel.
        live->put(session::SessionRow{"S1", d.path().string(), "daemon", std::nullopt, Json::object()});
        fs::create_directories(outgoing);
    }
    // Runs one turn end and returns what it logged. googletest allows one stderr capture at a
    // time, so a caller must not have one open.
    std::string run() {
        testing::internal::CaptureStderr();
        test::run(chanrelease_reply_drop_in(live, "S1", outgoing));
        return testing::internal::GetCapturedStderr();
    }
};

TEST(ChannelRelease, TurnEndReleasesDropsThenAnswersWhatIsStillOwed) {
    DropFixture f;
    // No drop below names k2, so it is the call left for the failure pass.
    f.deliver("k2");
    test::write_file(f.outgoing / "a.md", "call: k1\nfour");
    test::write_file(f.outgoing / "b.md", "call: k1\nagain");  // k1 is answered by then
    test::write_file(f.outgoing / "c.md", "---\ncall: k1\n");
    fs::create_directories(f.outgoing / "sub");
    const std::string err = f.run();
    // Each handled drop moves to `drained` with a file beside it that states its outcome. "#1" is
    // the outbox number given to the answer.
    EXPECT_EQ(test::read_file(f.outgoing / "drained" / "a.md.outcome"), "released as #1\n");
    EXPECT_TRUE(test::read_file(f.outgoing / "drained" / "b.md.outcome").starts_with("refused: k1 is not a call"));
    EXPECT_EQ(test::read_file(f.outgoing / "drained" / "c.md.outcome"),
              "unusable: the front matter opens with `---` and never closes it\n");
    EXPECT_FALSE(fs::exists(f.outgoing / "a.md"));
    // A directory among the drops is neither read nor moved.
    EXPECT_TRUE(fs::is_directory(f.outgoing / "sub"));
    EXPECT_NE(err.find("[chanrelease] session S1 ended its turn with nothing released on call k2 of channel c_r — "
                       "released a failure to cal_a instead of leaving them waiting"),
              std::string::npos)
        << err;
    auto out = f.outbox();
    // One row is a.md's answer to k1 and the other the failure for k2. The refused and the
    // unusable drop add nothing.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1]["correlationId"], "k2");
    EXPECT_EQ(out[1]["body"], std::string(kTurnEndFailureText));
    EXPECT_EQ(f.released().back()["kind"], "ended");
    // The next turn end owes nothing and releases nothing more.
    f.run();
    // The failure counts as k2's answer and the drops have left the folder, so a repeated pass
    // finds no work.
    EXPECT_EQ(f.outbox().size(), 2u);
}

// A channel that names no session of its own is still answered by the contained session it lists.
TEST(ChannelRelease, AnUnpinnedChannelsContainedSessionIsAnsweredToo) {
    DropFixture f;
    Json r = f.record();
    // From here on, S1 is tied to the channel through `sandbox.sessions` alone.
    r.erase("session");
    {
        auto held = chan_lock(f.s, "c_r");
        ASSERT_TRUE(held && chan_save(f.s, r, *held));
    }
    const std::string err = f.run();
    EXPECT_NE(err.find("released a failure to cal_a instead of leaving them waiting"), std::string::npos) << err;
    ASSERT_EQ(f.outbox().size(), 1u);
    EXPECT_EQ(f.outbox()[0]["correlationId"], "k1");
}

TEST(ChannelRelease, ADrainedLinkIsRefusedAndTheDropStays) {
    DropFixture f;
    test::TempDir elsewhere;
    // If the link were followed, the drop and its outcome would land in a directory outside the
    // session's folder.
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (f.outgoing / "drained").c_str()), 0);
    test::write_file(f.outgoing / "a.md", "call: k1\nfour");
    const std::string err = f.run();
    // The refusal comes before the move, so the drop stays where its writer put it and the link's
    // target remains empty.
    EXPECT_TRUE(fs::exists(f.outgoing / "a.md"));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_NE(err.find("not a link"), std::string::npos) << err;
}

TEST(ChannelRelease, ReaperDeniesHoldsPastTheBoundAndTellsTheCaller) {
    Folder f;
    const fs::path reviews = chan_reviews_dir(f.d.path());
    ReviewHold hold;
    hold.channel_id = "c_r";
    hold.call_id = "k1";
    hold.proposer = "S1";
    hold.verdict = J(R"({"band":"escalate","vouched_firing":["r1"]})");
    hold.action = J(R"({"kind":"release"})");
    hold.phase = "pre";
    auto old_id = chanreview_hold(reviews, hold);
    ASSERT_TRUE(old_id);
    // Reuses the same struct for a second hold that differs in call and phase and keeps its real,
    // recent time.
    hold.call_id = "k2";
    hold.phase = "post";
    auto fresh_id = chanreview_hold(reviews, hold);
    ASSERT_TRUE(fresh_id);
    // Age the first hold to 400 s.
    const fs::path file = chanreview_file(reviews, "c_r", *old_id);
    Json aged = J(test::read_file(file).c_str());
    // Uses the real clock instead of kNow, because the pass takes no time argument. At 400 s this
    // hold is past the bound, while the one made moments ago is not.
    aged["heldMs"] = now_ms() - 400'000;
    test::write_file(file, aged.dump(2));

    testing::internal::CaptureStderr();
    // The result is the number of holds denied, here one of the two.
    EXPECT_EQ(chanrelease_reaper_pass({f.d.path()}), 1u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[tarnkit:chanreview] 1 held call(s) passed the decision bound"), std::string::npos) << err;
    EXPECT_EQ(review_list(reviews).size(), 1u);
    const Json row = f.released().back();
    EXPECT_EQ(row["phase"], "pre");
    EXPECT_EQ(row["reviewId"], *old_id);
    // The denial ends the wait, so the row is final, unlike the row written when a call is put on
    // hold.
    EXPECT_EQ(row["final"], true);
    EXPECT_TRUE(row["note"].get<std::string>().starts_with("This answer was not reviewed in time"));
    // The names come from the verdict stored with the hold, so the caller learns what fired
    // although the decision was made earlier.
    EXPECT_EQ(row["guardian"]["vouched_firing"], J(R"(["r1"])"));
    EXPECT_EQ(chan_thread_read(f.d.path(), "c_r").back()["reviewId"], *old_id);
    // A pass that denies nothing says nothing.
    testing::internal::CaptureStderr();
    // The denied hold has been taken off the list, so it is not denied twice, and the recent one
    // is still within the bound.
    EXPECT_EQ(chanrelease_reaper_pass({f.d.path()}), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ChannelRelease, UnarmedReleaseWritesEveryLedgerAndHoldsLeaveNoFinal) {
    Folder f;
    ReleaseRequest req;
    req.channel = f.record();
    req.folder = f.d.path();
    req.call_id = "k1";
    req.to = "cal_a";
    // One character over the limit of 16,384: the text is cut and flagged as truncated, not
    // refused.
    req.text = std::string(16385, 'x');
    req.now = kNow;
    auto outcome = test::run(chanrelease_release(req));
    ASSERT_TRUE(std::holds_alternative<ReleaseReleased>(outcome));
    EXPECT_TRUE(std::get<ReleaseReleased>(outcome).truncated);
    EXPECT_EQ(f.outbox().back()["body"].get<std::string>().size(), 16384u);
    const Json rel = f.released().back();
    EXPECT_EQ(rel["kind"], "message");
    EXPECT_FALSE(rel.contains("guardian"));
    EXPECT_EQ(f.window().back()["outcome"], "replied");
    // `direction` is what marks the row as an answer; a row without it leaves the call owed.
    EXPECT_EQ(f.window().back()["direction"], "out");

    auto held = chanrelease_hold(f.d.path(), f.record(), "c_r", "k2", "k2.post.x", J(R"({"band":"escalate"})"), kNow);
    ASSERT_TRUE(held);
    // A held call still awaits a decision, so its row must not tell the caller that the matter is
    // settled.
    EXPECT_FALSE(held->contains("final"));
    EXPECT_EQ((*held)["held"], true);
    Json unpinned = f.record();
    // Released-stream rows are kept by session, so an empty session leaves nowhere to put one and
    // the hold returns no row.
    unpinned["session"] = "";
    EXPECT_FALSE(chanrelease_hold(f.d.path(), unpinned, "c_r", "k3", "r", J("{}"), kNow));
    EXPECT_EQ(chan_thread_read(f.d.path(), "c_r").back()["callId"], "k3");  // the thread row still

    // A session of blanks is treated like an empty one. With S1 the same call yields a row that is
    // final.
    EXPECT_FALSE(chanrelease_pre_review_row(f.d.path(), "  ", "c_r", "k4", J("{}"), std::nullopt, kNow));
    EXPECT_EQ((*chanrelease_pre_review_row(f.d.path(), "S1", "c_r", "k4", J("{}"), std::nullopt, kNow))["final"], true);

    ReleaseRequest no_id = req;
    // Erases the id from a copy, so the request that just succeeded differs in this one point. The
    // failure comes back as a ReleaseFailed value with a message, not as an exception.
    no_id.channel.erase("id");
    auto failed = test::run(chanrelease_release(no_id));
    ASSERT_TRUE(std::holds_alternative<ReleaseFailed>(failed));
    EXPECT_EQ(std::get<ReleaseFailed>(failed).message, "the channel row has no id — refusing to release against it");
}

}  // namespace
}  // namespace tarn::channel
