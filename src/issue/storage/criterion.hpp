// An issue's acceptance criterion (its `verify` clause): built from the command words, read back as
// prose and split into clauses, and a verify command checked when it is set, so an issue never
// carries a command that cannot run in its project or that `cargo test` would reject while parsing
// its arguments (that exits 1, the same as a failing test, and would read as broken code).
// The check starts short child processes (`sh` probes the first word; a shell's own `-n` parses a
// `-c` payload) and waits for them; everything else is pure. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tarn::issue {

// `--verify-cmd <cmd>` gives {"type":"command","text":cmd}, else `--verify <text>` gives an agent
// clause, else `--manual` gives {"type":"manual"}; nothing when none is given with a value.
std::optional<Json> verify_clause_from_flags(std::span<const std::string> words);
// The words of a clause that is not a command, when it has any.
std::optional<std::string> criterion_prose(const Json& verify);

// Why the command cannot run in `root`, or nothing. The first word is probed as a separate
// argument of the shell, never spliced into its script, so a word such as `x;touch f` is looked
// up, not run.
std::optional<std::string> verify_cmd_runnable(std::string_view command, const std::filesystem::path& root);
// The refusal for the words' `--verify-cmd`, or nothing (also when the flag has no value).
std::optional<std::string> verify_cmd_check(std::span<const std::string> words, const std::filesystem::path& root);
// The `cargo test` rule alone: more than one test-name filter before `--`.
std::optional<std::string> cargo_test_filter_reason(std::string_view command);

// The separately checkable clauses of a prose criterion, in order.
std::vector<std::string> criterion_clauses(std::string_view text);

}  // namespace tarn::issue
