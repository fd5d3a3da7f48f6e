// `tarn manage`: running the workspace from the command line. There is no manager object or
// role: whoever holds a credential of the workspace runs these verbs and is a manager while it
// does. This is the entry point: the verb table, the usage text and the dispatch. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::workspace {

// The usage text `tarn manage help` prints (it ends with a line feed).
std::string_view manage_usage();

// The words after `manage`: one verb (none means the survey), or the usage for `--help`/`--h`.
boost::asio::awaitable<Result<void>> manage_command(std::vector<std::string> words);

}  // namespace tarn::workspace
