// The call window: compaction by age and by the row ceiling, `last_calls` bounded to the newest
// 20, the older file name taken over, and the readers of the release side (recent calls, one
// member of a call, the calls still owed an answer, outbound audit rows).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "channel/jsonl.hpp"
#include "channel/store.hpp"
#include "channel/calls/window.hpp"
#include "support/testing.hpp"

namespace tarn::channel {
namespace {

namespace fs = std::filesystem;
using test::J;

constexpr uint64_t kWindowNow = 100'000'000'000;
constexpr uint64_t kHour = 3'600'000;

struct WindowFixture {
    test::TempDir d;
    ChannelStore s = chan_store_at(d.path());
    fs::path window = s.dir / "c_w.window.jsonl";

    explicit WindowFixture(uint64_t calls_per_hour = 60) {
        Json r = chan_new_record("w", "", "", 1);
        r["id"] = "c_w";
        r["limits"]["calls_per_hour"] = calls_per_hour;
        auto held = chan_lock(s, "c_w");
        EXPECT_TRUE(held && chan_save(s, r, *held));
    }
    // `count` rows numbered from 0, the first `old` of them 13 hours old, each padded to `pad` bytes.
    void rows(size_t count, size_t old, size_t pad) {
        std::string text;
        for (size_t i = 0; i < count; ++i)
            text += json_compact(Json{{"callId", fmt::format("call_{}", i)},
                                      {"pad", std::string(pad, 'p')},
                                      {"at", i < old ? kWindowNow - 13 * kHour : kWindowNow - kHour}}) + "\n";
        test::write_file(window, text);
    }
    std::vector<Json> lines() {
        std::vector<Json> out;
        for (const std::string& l : split(test::read_file(window), '\n'))
            if (!l.empty()) out.push_back(J(l.c_str()));
        return out;
    }
    void call(const std::string& id, uint64_t at = kWindowNow) { chan_record_call(s, "c_w", Json{{"callId", id}}, at); }
};

// A call row a killed writer left part-written is cut by the next call's append: every line parses.
TEST(ChannelWindow, APartRowAtTheEndIsCutByTheNextCall) {
    WindowFixture f;
    f.rows(3, 0, 10);
    test::write_file(f.window, test::read_file(f.window) + R"({"callId":"torn","at":)");
    f.call("next");
    const std::vector<Json> rows = f.lines();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3]["callId"], "next");
}

TEST(ChannelWindow, CompactionDropsExactlyTheRowsPastTheSpan) {
    WindowFixture f;
    f.rows(3000, 1000, 150);
    ASSERT_GE(fs::file_size(f.window), kWindowCompactBytes);
    testing::internal::CaptureStderr();
    f.call("call_new");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    auto rows = f.lines();
    ASSERT_EQ(rows.size(), 2001u);
    EXPECT_EQ(rows.front()["callId"], "call_1000");
    EXPECT_EQ(rows.back(), (Json{{"callId", "call_new"}, {"at", kWindowNow}}));
}

TEST(ChannelWindow, CompactionHoldsTheRowCeilingAndSaysSo) {
    WindowFixture f;
    f.rows(6000, 0, 60);
    ASSERT_GE(fs::file_size(f.window), kWindowCompactBytes);
    testing::internal::CaptureStderr();
    f.call("call_new");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "channel c_w: enforcement window held 6001 rows inside the 12h window, above the 5000-row ceiling — "
              "dropping the 1001 oldest. The rate limit is unaffected (the ceiling is 4x this channel's "
              "calls_per_hour), but this channel is taking far more traffic than its allowance explains.\n");
    auto rows = f.lines();
    ASSERT_EQ(rows.size(), 5000u);
    EXPECT_EQ(rows.front()["callId"], "call_1001");
    EXPECT_EQ(rows.back()["callId"], "call_new");

    // With 2,000 calls an hour the ceiling is 8,000: nothing goes, and the file is left as it was.
    WindowFixture busy(2000);
    busy.rows(6000, 0, 60);
    testing::internal::CaptureStderr();
    busy.call("call_new");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(busy.lines().size(), 6001u);
}

TEST(ChannelWindow, SmallWindowsStayAsTheyAreAndLastCallsKeepsTheNewest20) {
    WindowFixture f;
    f.rows(10, 10, 10);  // all past the span, but the file is small
    test::write_file(f.s.dir / "c_w.calls.jsonl", test::read_file(f.window) + "not json\n");
    fs::remove(f.window);
    for (int i = 0; i < 21; ++i) f.call(fmt::format("c{}", i), kWindowNow + uint64_t(i));
    EXPECT_FALSE(fs::exists(f.s.dir / "c_w.calls.jsonl"));  // taken over under the new name
    EXPECT_EQ(split(test::read_file(f.window), '\n').size(), 10u + 1 + 21 + 1);
    auto r = chan_load_by_id(f.s, "c_w");
    ASSERT_TRUE(r);
    ASSERT_EQ((*r)["last_calls"].size(), 20u);
    EXPECT_EQ((*r)["last_calls"][0], (Json{{"callId", "c20"}, {"at", kWindowNow + 20}}));
    EXPECT_EQ((*r)["last_calls"][19]["callId"], "c1");

    // `at` replaces a given one where it stands; a non-object event records `at` alone.
    chan_record_call(f.s, "c_w", Json{{"at", 1}, {"callId", "x"}}, 7);
    chan_record_call(f.s, "c_w", Json::array(), 8);
    auto recent = chan_recent_calls(f.s.dir, "c_w", 2);
    EXPECT_EQ(recent, (std::vector<Json>{Json{{"at", 8}}, Json{{"at", 7}, {"callId", "x"}}}));

    // A channel that does not load records nothing.
    chan_record_call(f.s, "c_none", Json{{"callId", "y"}}, 9);
    EXPECT_FALSE(fs::exists(f.s.dir / "c_none.window.jsonl"));
}

TEST(ChannelWindow, ReleaseSideReaders) {
    WindowFixture f;
    const fs::path folder = f.d.path();
    auto row = [](const char* text) { return J(text); };
    for (const char* r : {R"({"callId":"a","outcome":"delivered","from":"ann","message":"hi"})",
                          R"({"callId":"b","outcome":"delivered"})",
                          R"({"callId":"c","outcome":"delivered","from":"cy"})",
                          R"({"callId":"c","outcome":"held"})",
                          R"({"callId":"d","outcome":"delivered","from":"di"})",
                          R"({"callId":"d","outcome":"delivered","from":"di"})"})
        chan_record_call(f.s, "c_w", row(r), kWindowNow);
    chanrelease_audit_row(folder, "c_w", row(R"({"callId":"a","from":"ann","outcome":"replied"})"), kWindowNow + 1);
    EXPECT_EQ(chan_recent_calls(f.s.dir, "c_w", 1)[0],
              row(R"({"callId":"a","from":"ann","outcome":"replied","direction":"out","at":100000000001})"));
    // The message is found on the delivered row behind the newer outbound one.
    EXPECT_EQ(chan_call_message(f.s.dir, "c_w", "a"), "hi");
    EXPECT_FALSE(chan_call_from(f.s.dir, "c_w", "b"));

    testing::internal::CaptureStderr();
    auto owed = chan_owed_calls(folder, "c_w");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(owed.size(), 2u);  // d once (delivered twice), c (its hold has no outbound direction)
    EXPECT_EQ(owed[0].call_id, "d");
    EXPECT_EQ(owed[1].call_id, "c");
    EXPECT_EQ(owed[1].caller, "cy");
    EXPECT_EQ(err, "[chanrelease] call b on channel c_w is unanswered but names no caller, so no failure can be "
                   "addressed to anyone — it stays open rather than being released to nobody\n");
    chanrelease_audit_row(folder, "c_w", row(R"({"callId":"c","from":"cy","outcome":"held"})"), kWindowNow + 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(chan_owed_calls(folder, "c_w").size(), 1u);
    testing::internal::GetCapturedStderr();

    testing::internal::CaptureStderr();
    chanrelease_audit_row(folder, "c_w", Json("text"), kWindowNow);
    chanrelease_audit_row(folder, "c_gone", row(R"({"callId":"z"})"), kWindowNow);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[chanrelease] refusing to write a non-object audit row on channel c_w, because it cannot carry the "
              "`direction` stamp the rate limiter reads: \"text\"\n"
              "[chanrelease] wrote a reply row on channel c_gone but the store does not hold that channel, so the "
              "ledger could not record it: {\"callId\":\"z\",\"direction\":\"out\"}\n");

    // Without a window the record's `last_calls` answer.
    fs::remove(f.window);
    EXPECT_EQ(chan_recent_calls(f.s.dir, "c_w", 0).size(), 8u);
}

TEST(ChannelWindow, LinesFromTheEndOfAFile) {
    test::TempDir d;
    const std::string long_line(150'000, 'x');  // more than two of the reader's blocks
    struct Case {
        std::string text;
        size_t stop_after;  // lines taken before answering true; 0 reads them all
        std::vector<std::string> lines;
        bool ends_whole;
    };
    const std::vector<Case> cases = {
        {"", 0, {}, true},
        {"a\nb\n", 0, {"", "b", "a"}, true},
        {"a\nb", 0, {"b", "a"}, false},
        {"a\n" + long_line + "\nc\n", 0, {"", "c", long_line, "a"}, true},
        {"a\n" + long_line + "\nc\n", 3, {"", "c", long_line}, true},
    };
    for (const Case& c : cases) {
        const fs::path path = d.path() / "f.jsonl";
        test::write_file(path, c.text);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<std::string> got;
        auto ends = jsonl_lines_backward(fd, [&](std::string_view line) {
            got.emplace_back(line);
            return c.stop_after != 0 && got.size() == c.stop_after;
        });
        ::close(fd);
        ASSERT_TRUE(ends) << c.text.size();
        EXPECT_EQ(*ends, c.ends_whole) << c.text.size();
        EXPECT_EQ(got, c.lines) << c.text.size();
    }
}

TEST(ChannelWindow, ACallIsFoundFromTheWindowsEnd) {
    WindowFixture f;
    chan_record_call(f.s, "c_w", J(R"({"callId":"lc","from":"kept"})"), kWindowNow);
    const std::string long_message(100'000, 'm');
    std::string text = R"({"callId":"first","from":"f0"})" "\n";
    for (int i = 0; i < 3000; ++i)  // some 300 KB of other calls
        text += json_compact(Json{{"callId", fmt::format("k{}", i)}, {"from", "other"},
                                  {"pad", std::string(60, 'p')}}) + "\n";
    text += R"({"callId":"a","from":"old"})" "\n"
            R"({"callId":"a","from":"new"})" "\n"
            R"({"callId":"a","outcome":"replied","direction":"out"})" "\n"
            R"({"callId":"ab","from":"not a's"})" "\n"
            R"({"callId":"\u00e9x","from":"escaped"})" "\n"
            R"({"callId":"long","message":")" + long_message + R"("})" "\n"
            "not json\n\n"
            R"({"callId":"a","from":"torn)";
    test::write_file(f.window, text);
    // The newest row with the member, not a longer id holding this one, past rows without it and a
    // torn last line; a row in the first block and one longer than a block; an id not spelled
    // verbatim in the file. The record's `last_calls` do not answer while the window reads.
    EXPECT_EQ(chan_call_from(f.s.dir, "c_w", "a"), "new");
    EXPECT_EQ(chan_call_from(f.s.dir, "c_w", "first"), "f0");
    EXPECT_EQ(chan_call_message(f.s.dir, "c_w", "long"), long_message);
    EXPECT_EQ(chan_call_from(f.s.dir, "c_w", "\xc3\xa9x"), "escaped");
    EXPECT_FALSE(chan_call_from(f.s.dir, "c_w", "lc"));
    EXPECT_FALSE(chan_call_from(f.s.dir, "c_w", "missing"));
    // The newest rows come the same way, past blank and unparsable lines; all of them match a
    // listing read whole.
    const std::vector<Json> recent = chan_recent_calls(f.s.dir, "c_w", 3);
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0]["callId"], "long");
    EXPECT_EQ(recent[2]["callId"], "ab");
    const std::vector<Json> all = chan_recent_calls(f.s.dir, "c_w", 0);
    EXPECT_EQ(chan_recent_calls(f.s.dir, "c_w", all.size() + 5), all);

    // A window that is a link or a FIFO is not read (nor waited on): `last_calls` answer.
    const fs::path elsewhere = f.d.path() / "elsewhere.jsonl";
    test::write_file(elsewhere, R"({"callId":"lc","from":"through the link"})" "\n");
    fs::remove(f.window);
    fs::create_symlink(elsewhere, f.window);
    EXPECT_EQ(chan_call_from(f.s.dir, "c_w", "lc"), "kept");
    fs::remove(f.window);
    ASSERT_EQ(::mkfifo(f.window.c_str(), 0600), 0);
    EXPECT_EQ(chan_call_from(f.s.dir, "c_w", "lc"), "kept");
    EXPECT_FALSE(chan_call_from(f.s.dir, "c_w", "a"));
    EXPECT_EQ(chan_recent_calls(f.s.dir, "c_w", 1),
              (std::vector<Json>{J(R"({"callId":"lc","from":"kept","at":100000000000})")}));
}

}  // namespace
}  // namespace tarn::channel
