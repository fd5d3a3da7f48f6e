// `tarn rescue`: the manual control of this machine's rescue door — stand one up and prove it,
// say whether one is there, stand it down, and switch the always-on setting. Every form ends by
// saying plainly whether there is a second way in right now.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::cli {

boost::asio::awaitable<Result<void>> rescue_cli_command(std::vector<std::string> words);

}  // namespace tarn::cli
