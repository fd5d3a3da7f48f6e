// The command tables: one row per command word, with its aliases, the handler it runs and the
// help page the front end prints for `tarn <word> --help`. The first-word dispatcher looks a word
// up in `dispatch_table()`; a word not there goes to the root command runner, which looks it up in
// `root_table()` and refuses any other word with a did-you-mean. The tables are constant data,
// fixed when the program is linked: nothing is built at start-up, and reading them is thread-safe.
//
// Plugging a family in: write its handler as a coroutine taking the words after the family word,
//     asio::awaitable<Result<void>> session_command(std::vector<std::string> rest);
// and point its row at `family_command<&session_command>` (or `status_command<&f>` for a family
// that chooses its own exit status, `sync_command<&f>` for a plain function). A family whose own
// help the front end answers (see `family_help` in cli/helptables.hpp) sets `help` too; every
// other family leaves it null and answers `--help` itself. A row without a handler is a retired
// word: it runs nothing and answers, with exit status 1, what replaced it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/helptables.hpp"
#include "base/result.hpp"

namespace tarn::cli {

// A handler's outcome: an exit status (0 for success), or an error whose message the front end
// writes to standard error behind "error: " before exiting with status 1.
using CommandResult = Result<uint32_t>;

// Takes the words after the command word (never the word itself).
using CommandFn = boost::asio::awaitable<CommandResult> (*)(std::vector<std::string> rest);

struct CommandRow {
    std::string_view word;
    // Other words for the row; a null entry ends the list ("" is a real alias: the empty line).
    std::array<const char*, 2> aliases{};
    // Null for a retired word, which answers with its message (`retired_word_message`).
    CommandFn run = nullptr;
    // The page for `tarn <word> --help`, printed before anything runs; null when the family's
    // handler answers its own help.
    HelpFn help = nullptr;
};

// The first-word dispatcher's rows, in the order words are compared.
std::span<const CommandRow> dispatch_table();

// The root command runner's rows, in the order words are compared.
std::span<const CommandRow> root_table();

// The row whose word or alias equals `word` exactly (case-sensitive), or null.
const CommandRow* find_command(std::span<const CommandRow> table, std::string_view word);

// The first word of a command line (empty for an empty line) and the words after it.
struct CommandLine {
    std::string first;
    std::vector<std::string> rest;
};
CommandLine split_command_line(const std::vector<std::string>& args);

// Runs the row's handler with `rest` and finishes with `finish_command`.
boost::asio::awaitable<uint32_t> run_command(const CommandRow& row, std::vector<std::string> rest);

// The exit status of a handler's outcome; an error is first written to standard error as
// "error: <message>" and becomes status 1.
uint32_t finish_command(const CommandResult& r);

// The help that is answered before anything runs: the family help page of `first`, else the
// per-command help text (cli/helptables.hpp). Prints it and returns the exit status (1, with an
// error on standard error, when the page could not be written), or nothing when no help applies.
std::optional<uint32_t> answer_help(const std::string& first, const std::vector<std::string>& rest);

// Adapters from a family's own handler shape to a row's handler.
template <auto Fn>
boost::asio::awaitable<CommandResult> family_command(std::vector<std::string> rest) {
    auto r = co_await Fn(std::move(rest));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return 0u;
}

template <auto Fn>
boost::asio::awaitable<CommandResult> status_command(std::vector<std::string> rest) {
    co_return static_cast<uint32_t>(co_await Fn(std::move(rest)));
}

template <auto Fn>
boost::asio::awaitable<CommandResult> sync_command(std::vector<std::string> rest) {
    auto r = Fn(std::move(rest));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return 0u;
}

}  // namespace tarn::cli
