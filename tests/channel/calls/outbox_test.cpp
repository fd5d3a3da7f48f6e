// The outbox readers: the last hour, one channel, the 200-row window, by call or by addressee.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "channel/calls/outbox.hpp"
#include "support/testing.hpp"

namespace tarn::channel {
namespace {

namespace fs = std::filesystem;

// Doubled braces are fmt's escape for literal ones. The values are inserted without JSON escaping,
// so pass only plain text; the newline ends the row.
std::string row(uint64_t seq, uint64_t ts, std::string_view to, std::string_view call, std::string_view ch = "c_a") {
    return fmt::format(R"({{"seq":{},"ts":{},"to":"{}","body":"b","correlationId":"{}","channelId":"{}"}})", seq, ts,
                       to, call, ch) +
           "\n";
}

std::vector<uint64_t> seqs(const std::vector<Json>& rows) {
    std::vector<uint64_t> out;
    for (const Json& r : rows) out.push_back(json_u64(r, "seq").value_or(0));
    return out;
}

TEST(ChannelOutbox, RowsOfACallComeFromTheLastHourOfOneChannel) {
    test::TempDir d;
    EXPECT_TRUE(outbox_recent(d.path(), 10).empty());  // no file: empty
    // In milliseconds, so the hour's cutoff is 10,000,000 - 3,600,000 = 6,400,000. Row 1 lies one
    // below it and drops out; row 2 lies exactly on it and stays.
    const uint64_t now = 10'000'000;
    fs::create_directories(outbox_path(d.path()).parent_path());
    test::write_file(outbox_path(d.path()), row(1, now - 3'600'001, "x", "k1") + "not json\n\n" +
                                                row(2, now - 3'600'000, "x", "k1") + row(3, now, "y", "k2") +
                                                row(4, now, "x", "k1", "c_b") + row(5, now, "x", "k1"));
    EXPECT_EQ(seqs(outbox_recent(d.path(), now)), (std::vector<uint64_t>{2, 3, 4, 5}));
    // An hour before 1000 would be negative, which unsigned arithmetic would wrap to a huge cutoff
    // that drops everything.
    EXPECT_EQ(seqs(outbox_recent(d.path(), 1000)).size(), 5u);  // before the first hour: every row

    // A sequence of 0 and an empty addressee filter nothing. Row 3 fails on the call, row 4 on the
    // channel.
    auto of_call = outbox_rows_of_call(d.path(), "c_a", 0, "", std::string_view("k1"), now);
    EXPECT_EQ(seqs(of_call), (std::vector<uint64_t>{2, 5}));
    EXPECT_FALSE(of_call[0].contains("channelId"));
    // The sequence bound is exclusive: after 2, row 2 itself is not returned.
    EXPECT_EQ(seqs(outbox_rows_of_call(d.path(), "c_a", 2, "", std::string_view("k1"), now)), (std::vector<uint64_t>{5}));
    EXPECT_EQ(seqs(outbox_rows_of_call(d.path(), "c_a", 0, "y", std::nullopt, now)), (std::vector<uint64_t>{3}));
}

TEST(ChannelOutbox, OnlyTheChannelsLatestTwoHundredRowsAreLookedAt) {
    test::TempDir d;
    std::string text;
    for (uint64_t i = 1; i <= 250; ++i) text += row(i, 5, i <= 50 ? "old" : "new", "k");
    fs::create_directories(outbox_path(d.path()).parent_path());
    test::write_file(outbox_path(d.path()), text);
    // The window is cut before the addressee is matched: of 250 rows only 51 to 250 remain, and
    // "old" ends at 50.
    EXPECT_TRUE(outbox_rows_of_call(d.path(), "c_a", 0, "old", std::nullopt, 10).empty());
    EXPECT_EQ(outbox_rows_of_call(d.path(), "c_a", 0, "new", std::nullopt, 10).size(), 200u);
}

}  // namespace
}  // namespace tarn::channel
