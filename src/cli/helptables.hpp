// What `tarn <word> --help` prints before any command runs: the per-command help table of the
// simple top-level commands, the family words whose own handlers answer their help, the look-ups
// over both, the front end's family help pages, and the usage text of `tarn daemon`.
// Pure functions (daemon_usage writes to standard output); thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::cli {

// A help page: gives its text, which the front end writes to standard output.
using HelpFn = std::string_view (*)();

// One row of the per-command help table: a simple command and its whole help text (which ends
// in a line break and is printed as it is).
struct TerseHelp {
    std::string_view word;
    std::string_view text;
};

// The per-command help table, in its fixed order.
std::span<const TerseHelp> terse_help_table();

// The words whose handlers print their own help, so the table above is never consulted for them.
std::span<const std::string_view> help_family_words();

// The table's text for exactly this word, or nothing.
std::optional<std::string_view> command_help_text(std::string_view word);

// The text to print for `tarn <first> ... --help` (or -h): nothing without a help flag among
// `rest`, nothing for a family word, else the table's text for `first` (nothing without a row).
std::optional<std::string> builtin_command_help(const std::string& first, const std::vector<std::string>& rest);

// The page the front end prints for `tarn <family> ... --help` (or -h), or nothing: the help
// page of the command row for `first` (cli/commands.hpp), except where the verb (the first later
// word not beginning with "-") prints its own help: `workspace select|sel|current|which|where`,
// `session steer|autopilot|auto-pilot` and `org policy`.
std::optional<HelpFn> family_help(std::string_view first, std::span<const std::string> rest);

// The usage of `tarn daemon`.
std::string_view daemon_usage_text();
void daemon_usage();

}  // namespace tarn::cli
