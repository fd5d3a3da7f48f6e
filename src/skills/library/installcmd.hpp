// `tarn install`: reports, and installs without root, the agent runtimes and the command-line
// tools this platform assumes. Every runtime attempt is recorded in the status file with the
// source "request". A run is one pass; nothing is kept. Not thread-safe (it widens the process's
// child PATH as it goes).
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace tarn::skills {

Result<void> install_command(std::vector<std::string> words);

}  // namespace tarn::skills
