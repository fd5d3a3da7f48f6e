// The update plane's timestamps, commit and version pieces: a wrong day or a misread piece would
// move expiry checks and version order without any error.
#include <gtest/gtest.h>

#include "update/helpers.hpp"

namespace tarn::update {
namespace {

TEST(UpdateTime, WritesFlooredSecondsAndReadsTheFixedForm) {
    EXPECT_EQ(iso_utc_from_ms(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(iso_utc_from_ms(-1), "1969-12-31T23:59:59Z");  // floored, not truncated toward zero
    EXPECT_EQ(iso_utc_from_ms(1'700'000'000'999), "2023-11-14T22:13:20Z");

    struct Case {
        std::string_view text;
        std::optional<int64_t> ms;
    };
    const Case cases[] = {
        {"2024-01-01T00:00:00Z", 1'704'067'200'000},
        {" 2024-01-01t00:00:00.987z ", 1'704'067'200'000},  // fraction ignored, lower-case letters, trimmed
        {"2024-02-31T00:00:00Z", 1'709'337'600'000},        // day 31 of February is 2 March
        {"2024-01-01T23:59:60Z", 1'704'153'600'000},        // a leap second is the next minute's first
        {"1969-12-31T23:59:59Z", -1000},
        {"2024-01-01T00:00:00+00:00", std::nullopt},
        {"2024-01-01 00:00:00Z", std::nullopt},
        {"2024-1-01T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-01-01T24:00:00Z", std::nullopt},
        {"2024-01-0xT00:00:00Z", std::nullopt},
        // Only a fraction may stand between the seconds and the Z: an offset, words, a second date
        // or a bare point make the text no timestamp (another reader would take it for another time).
        {"2024-01-01T00:00:00+05:00Z", std::nullopt},
        {"2024-01-01T00:00:00 junk Z", std::nullopt},
        {"2024-01-01T00:00:00Z2999-01-01T00:00:00Z", std::nullopt},
        {"2024-01-01T00:00:00.Z", std::nullopt},
        {"2024-01-01T00x00y00Z", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(iso_utc_parse_ms(c.text), c.ms) << c.text;
}

TEST(UpdateText, ShortCommitAndVersionPieces) {
    EXPECT_EQ(short_commit(" 0123456789abcdef0123456789abcdef01234567 "), "0123456789ab");
    EXPECT_EQ(short_commit("0123456789ab"), "0123456789ab");
    EXPECT_EQ(short_commit("unknown"), "unknown");

    EXPECT_EQ(version_piece_number("07"), 7u);
    EXPECT_EQ(version_piece_number("3-rc1"), 3u);
    EXPECT_EQ(version_piece_number("12beta"), 12u);
    EXPECT_EQ(version_piece_number("beta"), 0u);
    EXPECT_EQ(version_piece_number(""), 0u);
    EXPECT_EQ(version_piece_number("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(version_piece_number("18446744073709551616"), 0u);  // overflow is 0, not a wrapped value
}

}  // namespace
}  // namespace tarn::update
