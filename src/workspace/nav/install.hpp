// Where a user installs the browser navigator extension: a deployment value fixed when the program
// is built (the TARN_NAVIGATOR_URL build setting), quoted wherever a command tells the user how to
// attach a browser. Pure; thread-safe.
#pragma once

#include <string_view>

namespace tarn::workspace {

std::string_view navigator_install_url();

}  // namespace tarn::workspace
