// Where the console is reached. Constants and environment reads; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tarn {

// The console's base URL when nothing else names one: a deployment value chosen when the program
// is built (the TARN_CONSOLE_DEFAULT_URL build setting).
const char* console_default_endpoint();

// TARN_CONSOLE_URL when set and not empty, else the built-in address; every trailing "/" removed,
// then `path` appended. Read anew on each call.
std::string console_endpoint(std::string_view path);

}  // namespace tarn
