// `tarn serve`: publishes local directories through the daemon's served-directory manager. Picks
// the verb (add, the bare `tarn serve <name> [directory]`, apply, remove, list, info), checks the
// arguments and a declarative mount file before anything is sent, sends one control request and
// prints the daemon's answer.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::cli {

boost::asio::awaitable<Result<void>> serve_command(std::vector<std::string> words);

// The words that are not flags; a `--flag` takes the next word with it unless that one is a flag
// too (so a flag between the name and the directory swallows the directory).
std::vector<std::string> serve_positional_words(const std::vector<std::string>& words);

// The access word the flags ask for ("link" without one); an `--access` list naming nobody fails.
Result<std::string> serve_access_from_flags(const std::vector<std::string>& words);

}  // namespace tarn::cli
