// The program's version and the git commit it was built from, as the version words print them.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tarn::cli {

// "0.2.288".
std::string_view program_version();

// The dispatcher's version line: "tarn version: 0.2.288 (<short commit>)\n".
std::string version_line();

// The root runner's version line: "tarn 0.2.288 (<short commit>)\n".
std::string root_version_line();

}  // namespace tarn::cli
