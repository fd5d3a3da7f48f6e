// The record form in which the program shows a value for diagnosis, e.g.
// `HttpError { status: 401, message: "invalid token" }`: text values in double quotes with their
// special characters escaped. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tarn {

// `s` in double quotes: a double quote and a backslash get a backslash before them; line feed,
// carriage return, tab and NUL are written \n, \r, \t, \0; any other control character is
// written \u{hex} (lower-case hexadecimal). Bytes that are not UTF-8 show as U+FFFD.
std::string debug_quoted(std::string_view s);

}  // namespace tarn
