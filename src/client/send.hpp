// The verb `tarn session send`, and what every verb that takes a text from the command line shares:
// the body of a message or a standing prompt (inline, from a file or from standard input), a flag
// under either of two names, and writing a report to standard output. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/result.hpp"
#include "client/sessionlist.hpp"

namespace tarn::client {

// The body of a send: the positional text, or the file (`-`: standard input) of --body-file.
Result<std::optional<std::string>> message_body(const FlagMap& flags, std::optional<std::string> positional,
                                                std::string_view context);
// A standing prompt, inline or from a file (trimmed), none when neither is given.
Result<std::optional<std::string>> prompt_text(std::optional<std::string> inline_text,
                                               std::optional<std::string> file, std::string_view inline_flag,
                                               std::string_view file_flag, std::string_view note);

// The whole file, followed through links like any file a person names; an error when it cannot be
// opened or read.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// The value of the flag `a`, else of `b`.
std::optional<std::string> flag_or(const FlagMap& flags, std::string_view a, std::string_view b);

// Writes text to standard output whole; an error when it could not.
Result<void> print_out(std::string_view text);

boost::asio::awaitable<Result<void>> session_send(const SessionWords& w);

}  // namespace tarn::client
