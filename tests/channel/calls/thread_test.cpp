// The conversation thread: numbering, the origin rule, the trim past 4 MiB with its leading row,
// appends from two processes across a trim, and the released-stream readers.
#include <set>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "channel/store.hpp"
#include "channel/calls/thread.hpp"
#include "support/forked.hpp"
#include "support/testing.hpp"

namespace tarn::channel {
namespace {

namespace fs = std::filesystem;
using test::J;

// Writes a file of the store, making the store first.
void put(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    test::write_file(path, text);
}

TEST(ChannelThread, NumberingAndOrigin) {
    test::TempDir d;
    auto row = chanthread_append(d.path(), "c_t", "inbound", "caller", J(R"({"callId":"k","seq":99})"), 5);
    ASSERT_TRUE(row);
    // An extra member named like a fixed one keeps the fixed one's place.
    EXPECT_EQ(json_compact(*row),
              R"({"channelId":"c_t","seq":99,"at":5,"kind":"inbound","from":"caller","origin":"counterparty","callId":"k"})");
    put(chan_thread_path(d.path(), "c_t"),
                     R"({"seq":3})"
                     "\n\n"
                     R"({"seq":7})"
                     "\nnot json\n"
                     R"({"kind":"x"})"
                     "\n");
    struct Case {
        const char *kind, *from, *origin;
    };
    uint64_t seq = 8;
    for (const Case& c : {Case{"message", "caller", "counterparty"}, Case{"message", "agent", "agent"},
                          Case{"trimmed", "x", "daemon"}, Case{"note", "owner", "host"}}) {
        auto r = chanthread_append(d.path(), "c_t", c.kind, c.from, Json::object(), 6);
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)["seq"], seq++) << c.kind;
        EXPECT_EQ((*r)["origin"], c.origin) << c.kind << "/" << c.from;
    }
    EXPECT_EQ(chan_thread_read(d.path(), "c_t").size(), 7u);
    EXPECT_EQ(chan_thread_tail(d.path(), "c_t", 2)[1]["seq"], 11);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(chanthread_append(d.path(), "c_t", "inbound", "caller", J(R"(["x"])"), 7));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[chanthread] refusing to write a non-object inbound entry on channel c_t's thread: [\"x\"]\n");
    EXPECT_EQ(chan_thread_read(d.path(), "c_t").size(), 7u);
}

// A row a killed writer left part-written neither counts for the numbering nor swallows the next
// row: the next append cuts it away, and every line of the thread then parses.
TEST(ChannelThread, APartRowAtTheEndIsCutByTheNextAppend) {
    test::TempDir d;
    const fs::path path = chan_thread_path(d.path(), "c_t");
    for (const char* torn : {R"({"channelId":"c_t","seq":40,"at":5,"kind":"mes)", R"({"channelId":"c_t","seq":40)"}) {
        SCOPED_TRACE(torn);
        put(path, std::string(R"({"channelId":"c_t","seq":3,"at":1,"kind":"k","from":"f","origin":"host"})") + "\n" +
                      torn);
        auto row = chanthread_append(d.path(), "c_t", "message", "caller", Json::object(), 6);
        ASSERT_TRUE(row);
        EXPECT_EQ((*row)["seq"], 4);
        const std::vector<std::string> lines = split(test::read_file(path), '\n');
        ASSERT_EQ(lines.size(), 3u);  // two rows and the empty text after the last line feed
        EXPECT_TRUE(json_parse(lines[0]) && json_parse(lines[1])) << lines[1];
        EXPECT_EQ(lines[2], "");
    }
}

// A thread of one filler line of `bytes` (line feed included), then one append.
std::vector<Json> after_one_append(const fs::path& root, size_t bytes) {
    const std::string head = R"({"pad":")", tail = "\"}\n";
    put(chan_thread_path(root, "c_t"), head + std::string(bytes - head.size() - tail.size(), 'p') + tail);
    EXPECT_TRUE(chanthread_append(root, "c_t", "k", "f", Json::object(), 5));
    return chan_thread_read(root, "c_t");
}

TEST(ChannelThread, TrimStartsPastFourMebibytes) {
    const size_t row = json_compact(J(R"({"channelId":"c_t","seq":1,"at":5,"kind":"k","from":"f","origin":"host"})"))
                           .size() + 1;
    {
        test::TempDir d;
        auto rows = after_one_append(d.path(), kThreadTrimBytes - row);
        EXPECT_EQ(fs::file_size(chan_thread_path(d.path(), "c_t")), kThreadTrimBytes);
        EXPECT_EQ(rows.size(), 2u);  // exactly 4 MiB is left alone
    }
    {
        test::TempDir d;
        auto rows = after_one_append(d.path(), kThreadTrimBytes - row + 1);
        ASSERT_EQ(rows.size(), 2u);  // the filler went; the trim row leads
        EXPECT_EQ(rows[0], J(R"({"channelId":"c_t","seq":0,"at":5,"kind":"trimmed","from":"owner","dropped":1,
                                 "note":"1 earlier entries were trimmed to keep this thread bounded"})"));
        EXPECT_EQ(rows[1]["kind"], "k");
    }
    {
        // The newest line alone is past the keep bound: it stays, behind the trim row.
        test::TempDir d;
        put(chan_thread_path(d.path(), "c_t"), "{\"a\":1}\n{\"b\":2}\n");
        auto big = chanthread_append(d.path(), "c_t", "k", "f", Json{{"pad", std::string(kThreadTrimBytes, 'p')}}, 5);
        auto rows = chan_thread_read(d.path(), "c_t");
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0]["dropped"], 2);
        EXPECT_EQ(rows[1], *big);
        // Numbering goes on from the largest surviving seq.
        EXPECT_EQ((*chanthread_append(d.path(), "c_t", "k", "f", Json::object(), 6))["seq"], 2);
    }
}

TEST(ChannelThread, TwoProcessesAppendingAcrossATrimLoseNoRow) {
    test::TempDir d;
    // One old row just under the bound: the first appends push the file past it, and the trim
    // drops it while both writers keep appending.
    const std::string head = R"({"channelId":"c_t","seq":1,"pad":")", tail = "\"}\n";
    put(chan_thread_path(d.path(), "c_t"),
        head + std::string(kThreadTrimBytes - 3000 - head.size() - tail.size(), 'p') + tail);
    const int kEach = 500;
    auto out = test::run_forked_together(2, [&](int w) {
        for (int i = 0; i < kEach; ++i)
            (void)chanthread_append(d.path(), "c_t", "note", "owner", Json{{"w", w}, {"i", i}}, 7);
        return std::string("ok");
    });
    EXPECT_EQ(out, (std::vector<std::string>{"ok", "ok"}));
    auto rows = chan_thread_read(d.path(), "c_t");
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0]["kind"], "trimmed");
    std::set<std::pair<int, int>> seen;
    std::set<uint64_t> seqs;
    for (const Json& r : rows)
        if (r.contains("w")) {
            seen.insert({r["w"].get<int>(), r["i"].get<int>()});
            seqs.insert(r["seq"].get<uint64_t>());
        }
    EXPECT_EQ(seen.size(), size_t(2 * kEach));
    EXPECT_EQ(seqs.size(), size_t(2 * kEach));  // numbered once each
}

TEST(ChannelThread, ReleasedStreamReaders) {
    test::TempDir d;
    put(chan_store_at(d.path()).dir / "_released.jsonl",
                     "{\"sid\":\"s1\",\"seq\":7,\"kind\":\"a\"}\n"
                     "{\"sid\":\"s2\",\"seq\":9}\n"
                     "{\"sid\":\"s1\",\"seq\":6,\"kind\":\"b\"}\n"
                     "{\"sid\":\"s1\",\"seq\":5}\n"
                     "{\"sid\":\"s1\"}\n"
                     "oops\n"
                     "{\"sid\":\"s1\",\"seq\":7,\"kind\":\"c\"}\n");
    auto rows = released_rows_after(d.path(), "s1", 5);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["kind"], "b");
    EXPECT_EQ(rows[1]["kind"], "a");
    EXPECT_EQ(rows[2]["kind"], "c");
    EXPECT_EQ(released_last_seq(d.path(), "s1"), 7u);
    EXPECT_EQ(released_last_seq(d.path(), "s3"), 0u);
    EXPECT_EQ(row_time_ms(J(R"({"ts":10})")), 10u);
    EXPECT_EQ(row_time_ms(J(R"({"at":3,"ts":10})")), 3u);
    EXPECT_EQ(row_time_ms(J(R"({})")), 0u);
    EXPECT_EQ(released_origin_of("progress"), "daemon");
}

}  // namespace
}  // namespace tarn::channel
