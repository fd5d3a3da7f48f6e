// Wall-clock readings in the forms the program records: milliseconds and whole seconds since
// 1970-01-01 UTC, and ISO 8601 UTC timestamps ending in "Z". Pure functions of the clock;
// thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace tarn {

// Milliseconds since 1970-01-01 UTC; 0 when the clock reads before 1970.
uint64_t now_ms();
// Whole seconds since 1970-01-01 UTC; 0 when the clock reads before 1970.
int64_t unix_now_secs();
// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_timestamp_now();
// The same form for a given number of Unix seconds (negative values reach back before 1970).
std::string utc_timestamp_at(int64_t unix_secs);
// "YYYY-MM-DDTHH:MM:SS.mmmZ" for milliseconds since 1970.
std::string utc_timestamp_at_ms(uint64_t unix_ms);
// "YYYY-MM-DDTHH:MM:SSZ" for milliseconds since 1970: the milliseconds are dropped, not rounded.
std::string utc_timestamp_from_ms(uint64_t unix_ms);

}  // namespace tarn
