// The manage report helpers: count options, the router list, bucket counts, age texts and cuts.
#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/manager.hpp"

namespace tarn {
namespace {

// Times in these tests are in milliseconds.
constexpr uint64_t kMinute = 60'000;
constexpr uint64_t kHour = 3'600'000;

TEST(ManageHelpers, CountOptionParse) {
    struct Case {
        std::optional<std::string> text;
        std::optional<uint64_t> want;  // nothing: no value
        bool ok = true;
    };
    // A missing or empty option succeeds without a value, which is not the same as an error. One
    // leading '+' is accepted, but blanks are not trimmed and a sign without digits fails.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"+7", 7},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"7 ", std::nullopt, false},
        {" 7", std::nullopt, false},
        {"-1", std::nullopt, false},
        {"seven", std::nullopt, false},
        {"+", std::nullopt, false},
        {"++7", std::nullopt, false},
        // One more than the largest 64-bit value must not wrap round to 0.
        {"18446744073709551616", std::nullopt, false},
    };
    for (const Case& c : cases) {
        auto got = count_option_parse(c.text);
        const std::string shown = c.text.value_or("<none>");
        if (!c.ok) {
            ASSERT_FALSE(got) << shown;
            // The text can be dereferenced here, since the case without a text is one that
            // succeeds.
            EXPECT_EQ(got.error().message, fmt::format("'{}' is not a number", *c.text));
            continue;
        }
        ASSERT_TRUE(got) << shown;
        EXPECT_EQ(*got, c.want) << shown;
    }
}

TEST(ManageHelpers, RouterListAndItsHelp) {
    const auto routers = router_list();
    ASSERT_EQ(routers.size(), 1u);
    EXPECT_EQ(routers[0].name, "heuristic");
    EXPECT_EQ(routers_help_text(),
              "routing seam — `--router <name>`:\n"
              "  heuristic (default)\n"
              "      lexical match on title/project/handle/path/tags (IDF-weighted), broken by recency and idle state\n"
              "\n"
              "A router implements `tarnkit::manager::router::Router` and is registered in\n"
              "`router_by_name` — one arm, no other change. Callers, rendering and the propose/send gate\n"
              "are router-agnostic on purpose.\n");
    ::testing::internal::CaptureStdout();
    routers_help_print();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, routers_help_text());
    size_t marks = 0;
    // Searching on from at + 1 steps past the last hit, without which the loop would find the same
    // mark for ever. Exactly one router may be marked as the default.
    for (size_t at = printed.find(" (default)"); at != std::string::npos; at = printed.find(" (default)", at + 1))
        ++marks;
    EXPECT_EQ(marks, 1u);
}

TEST(ManageHelpers, SurveyBucketCount) {
    const uint64_t now = 1'700'000'000'000;
    // The flags are tested in order, archived, then working, then hibernating, and only a row with
    // none of them is judged by its age. A day is 86,400,000 ms: exactly that is quiet, and one
    // millisecond less is idle. A time ahead of now must not be subtracted unsigned, or it would
    // wrap to a huge age and read as quiet.
    const std::vector<SurveyRow> rows = {
        {.archived = true, .working = true},                      // archived wins
        {.working = true, .hibernating = true},                   // working
        {.hibernating = true},                                    // hibernating
        {},                                                       // no activity: quiet
        {.last_activity_ms = now - 86'400'000},                   // a whole day: quiet
        {.last_activity_ms = now - 86'399'999},                   // idle
        {.last_activity_ms = now + kHour},                        // ahead of now: idle
        {.archived = true},                                       // archived
    };
    // The five counts add up to 1 + 2 + 1 + 2 + 2 = 8, the number of rows, so each row falls into
    // one bucket only.
    EXPECT_EQ(survey_bucket_count(rows, now, SurveyBucket::Working), 1u);
    EXPECT_EQ(survey_bucket_count(rows, now, SurveyBucket::Idle), 2u);
    EXPECT_EQ(survey_bucket_count(rows, now, SurveyBucket::Hibernating), 1u);
    EXPECT_EQ(survey_bucket_count(rows, now, SurveyBucket::Quiet), 2u);
    EXPECT_EQ(survey_bucket_count(rows, now, SurveyBucket::Archived), 2u);
    EXPECT_EQ(survey_bucket_count({}, now, SurveyBucket::Quiet), 0u);
}

TEST(ManageHelpers, DurationAndAgeTexts) {
    struct Case {
        uint64_t ms;
        const char* want;
    };
    // Minutes run up to 89, hours from 90 minutes to 47 hours, and days from 48 hours. Values are
    // rounded down, so 90 minutes is "1h" and 47 hours 59 minutes is still "47h".
    const Case cases[] = {
        {0, "0m"},
        {30'000, "0m"},
        {89 * kMinute + 59'000, "89m"},
        {5'399'999, "89m"},
        {90 * kMinute, "1h"},
        {47 * kHour + 59 * kMinute, "47h"},
        {172'799'999, "47h"},
        {48 * kHour, "2d"},
        {259'200'000, "3d"},
    };
    const uint64_t now = 1'700'000'000'000;
    for (const Case& c : cases) {
        EXPECT_EQ(human_duration(c.ms), c.want) << c.ms;
        // The same table serves both functions, so an age and a duration of equal length must read
        // alike.
        EXPECT_EQ(activity_age_text(now - c.ms, now), c.want) << c.ms;
    }
    // A time five hours ahead counts as no age at all instead of wrapping round, while an unknown
    // time shows as "?".
    EXPECT_EQ(activity_age_text(now + 5 * kHour, now), "0m");
    EXPECT_EQ(activity_age_text(std::nullopt, now), "?");
}

TEST(ManageHelpers, TextCutCountsCharactersNotBytes) {
    struct Case {
        std::string text;
        size_t max;
        std::string want;
    };
    // The limit includes the "…": 15 characters cut to 14 keep 13 and the mark, and a limit of 1
    // leaves the mark alone. "Straße" is 6 characters in 7 bytes and fits a limit of 6 uncut.
    const Case cases[] = {
        {"fourteen-chars", 14, "fourteen-chars"},
        {"fifteen-chars!!", 14, "fifteen-chars…"},
        {"", 1, ""},
        {"ab", 1, "…"},
        // The nine kept characters are eleven bytes: a byte count would split the Ü.
        {"Straße-Übersicht-Projekt", 10, "Straße-Üb…"},
        {"Straße", 6, "Straße"},
    };
    for (const Case& c : cases) {
        const std::string got = utf8_clip(c.text, c.max);
        EXPECT_EQ(got, c.want) << c.text;
        // Only a text that was cut has to fill the limit exactly, since an uncut one may be
        // shorter.
        if (got != c.text) {
            EXPECT_EQ(utf8_length(got), c.max) << c.text;
        }
    }
}

}  // namespace
}  // namespace tarn
