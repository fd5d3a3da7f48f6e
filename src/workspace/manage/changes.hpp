// `tarn manage changes --since <when>` (also `since`, `diff`): which sessions moved in a window of
// time and how many stayed quiet, from one survey. The instant is a duration back from now, epoch
// milliseconds or a UTC calendar date; a ten-digit number is refused as the epoch seconds it
// almost surely is rather than read as a moment in January 1970. Thread-safe: nothing is shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "workspace/manage/survey.hpp"

namespace tarn::workspace {

// Epoch numbers below this are seconds, not milliseconds (it is 1970-08-20 in milliseconds and
// the year 2603 in seconds).
inline constexpr uint64_t kEpochMillisFloor = 20'000'000'000;

// The `--since` value as milliseconds since 1970, tried as a date ("2024-05-01", "2024-05-01T10:30Z",
// "2024-05-01 10:30"), then as digits only (epoch milliseconds), then as a duration back from
// `now_ms` (0 when it reaches before 1970). The error is what the command prints.
Result<uint64_t> parse_since_instant(std::string_view value, uint64_t now_ms);

// What the report shows: the survey with archived rows already dropped.
struct ChangesReport {
    std::string workspace;
    uint64_t since_ms = 0;
    uint64_t now_ms = 0;
    Survey survey;
};
Json changes_report_json(const ChangesReport& r);
// Each line ended by a line feed; every text from a machine escaped.
std::string changes_report_text(const ChangesReport& r);

// The words after `manage`, the verb included.
boost::asio::awaitable<Result<void>> manage_changes(std::vector<std::string> words);

}  // namespace tarn::workspace
