// `tarn manage changes` without the network: every form of `--since` and its refusals, and the
// report's split, order and header.
#include <gtest/gtest.h>

#include "rows.hpp"
#include "support/testing.hpp"
#include "workspace/manage/changes.hpp"

namespace tarn::workspace::changes_cases {
namespace {

// Feeds parse_since_instant and the two change reports hand-built input and compares the exact
// values and text that come back. One fixed now is passed to the parser, the rows and the report,
// so expected ages such as 2h do not depend on the clock. The first test turns words into instants
// or refusals. The second changes a single ChangesReport between its checks, so their order
// matters: the failure added for the second check is still there for the third.
constexpr uint64_t kNow = 1'714'560'000'000;  // 2024-05-01T10:40:00Z
constexpr uint64_t kMin = 60'000;
constexpr uint64_t kHour = 3'600'000;

TEST(ManageChanges, SinceInstant) {
    const struct {
        const char* value;
        // The alternative held decides what a row expects: a number is an instant in epoch
        // milliseconds, a string is the whole refusal text.
        std::variant<uint64_t, std::string> want;
    } cases[] = {
        {"2024-05-01", uint64_t(1'714'521'600'000)},
        {"2024-05-01T10:30Z", uint64_t(1'714'559'400'000)},
        {" 2024-05-01 10:30 ", uint64_t(1'714'559'400'000)},
        {"2024-05-01T10:30:15ZZ", uint64_t(1'714'559'415'000)},
        {"2024-05-01T10:xx:15", uint64_t(1'714'521'600'000 + 10 * kHour + 15'000)},
        {"2024-04-31", uint64_t(1'714'521'600'000)},  // day 31 of April is the first of May
        {"1970-01-01T48", uint64_t(48 * kHour)},       // hours have no range limit
        {"1714560000000", uint64_t(1'714'560'000'000)},
        {"2h", kNow - 2 * kHour},
        {"90m", kNow - 90 * kMin},
        {"100000w", uint64_t(0)},  // further back than 1970
        {"1700000000", "'1700000000' looks like epoch SECONDS, not millis — pass 1700000000000, or a duration like 2h"},
        {"45", "'45' looks like epoch SECONDS, not millis — pass 45000, or a duration like 2h"},
        {"99999999999999999999", "'99999999999999999999' is not a number"},
        // Not dates, so read as durations: their last character is a digit, so all of them must be seconds.
        {"2024-13-01", "'2024-13-01' is not a duration — try 90m, 2h, 3d"},
        {"1969-12-31", "'1969-12-31' is not a duration — try 90m, 2h, 3d"},
        {"300000000-01-01", "'300000000-01-01' is not a duration — try 90m, 2h, 3d"},  // past 64 bits of ms
    };
    for (const auto& c : cases) {
        auto got = parse_since_instant(c.value, kNow);
        // get_if gives null for a row that holds a string, which sends that row to the refusal
        // branch.
        if (auto* ms = std::get_if<uint64_t>(&c.want)) {
            ASSERT_TRUE(got) << c.value << ": " << got.error().message;
            EXPECT_EQ(*got, *ms) << c.value;
        } else {
            ASSERT_FALSE(got) << c.value;
            EXPECT_EQ(got.error().message, std::get<std::string>(c.want)) << c.value;
        }
    }
}

SurveyRow row(std::string id, std::string title, std::optional<uint64_t> ago) {
    return manage_test_row(std::move(id), std::move(title), kNow, ago);
}

TEST(ManageChanges, ReportSplitsAtTheInstant) {
    ChangesReport r;
    r.workspace = "ws-1";
    r.now_ms = kNow;
    // The window opens at 08:40, exactly when s-edge was last active. That row is expected under
    // Moved, so the bound is inclusive.
    r.since_ms = kNow - 2 * kHour;
    // The rows are deliberately out of order: Moved must come out newest first, as 5m, 50m, 2h.
    // The row without any activity counts as unchanged together with the 3h one, and the title of
    // 60 letters is cut to 47 plus an ellipsis.
    r.survey.rows = {row("s-older", "Fix deploy script", 50 * kMin), row("s-edge", "At the edge", 2 * kHour),
                     row("s-none", "Never active", std::nullopt), row("s-old", "Old", 3 * kHour),
                     row("s-new", std::string(60, 'x'), 5 * kMin)};
    // Index 4 is s-new, whose handle then replaces its id in the report; index 0 is s-older.
    // Reordering the rows above means changing these indexes.
    r.survey.rows[4].handle = "web:new";
    r.survey.rows[0].working = true;
    EXPECT_EQ(changes_report_text(r),
              "# Changes in ws-1 since 2024-05-01T08:40:00Z (2h)\n"
              "\n"
              "## Moved (3)\n"
              "  @session/web:new                   5m        idle         " + std::string(47, 'x') + "…\n"
              "  s-older                            50m       working      Fix deploy script\n"
              "  s-edge                             2h        idle         At the edge\n"
              "\n"
              "## Unchanged (2) — nothing in this window\n");

    r.survey.failures = {"tarnkit-machine-c: listSessions failed (down)"};
    // With since later than now, the header shows 0m instead of a wrapped unsigned difference.
    r.since_ms = kNow + kHour;  // the future moves nothing
    EXPECT_EQ(changes_report_text(r),
              "# Changes in ws-1 since 2024-05-01T11:40:00Z (0m)\n"
              "!! 1 machine(s) did not answer — \"unchanged\" below includes sessions nobody could ask about:\n"
              "   ! tarnkit-machine-c: listSessions failed (down)\n"
              "\n"
              "## Moved (0)\n"
              "  (nothing)\n"
              "\n"
              "## Unchanged (5) — nothing in this window\n");

    // Ten minutes back leaves s-new, active 5 minutes ago, as the one moved row; s-older at 50
    // minutes drops out.
    r.since_ms = kNow - 10 * kMin;
    const Json j = changes_report_json(r);
    EXPECT_EQ(j["since"], kNow - 10 * kMin);
    EXPECT_EQ(j["incomplete"], true);
    ASSERT_EQ(j["moved"].size(), 1u);
    EXPECT_EQ(j["moved"][0]["sessionId"], "s-new");
    // Unchanged is a plain count here, while moved is a list of sessions.
    EXPECT_EQ(j["unchanged"], 4);
}

}  // namespace
}  // namespace tarn::workspace::changes_cases
