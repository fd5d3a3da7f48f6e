// Small text helpers shared across the program. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// Trims ASCII white space (space, tab, CR, LF, VT, FF) from both ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

bool is_valid_utf8(std::string_view s);

std::string to_lower_ascii(std::string_view s);

// Splits on a single character; empty pieces are kept.
std::vector<std::string> split(std::string_view s, char sep);

}  // namespace tarn
