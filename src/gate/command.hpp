// `tarn gate` (also `gates`): the read side of the box's test gate. The entry answers help, picks
// the subcommand, refuses flags that subcommand does not take, reads the shared context and runs
// it. Nothing here starts, stops or signals a gate; `reap` deletes only registrations of runs whose
// process is gone. Called on the front end's thread; blocking file reads are short.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "gate/context.hpp"
#include "gate/roster.hpp"

namespace tarn::gate {

// The whole help text (without a final newline).
std::string gate_help_text();

// The flags a subcommand word (or an alias) accepts, or nothing for an unknown word.
std::optional<std::span<const std::string_view>> gate_subcommand_flags(std::string_view word);
// The primary subcommand words, in table order, that accept `flag` (written with its dashes).
std::vector<std::string> gate_subcommands(std::string_view flag);

// Deletes the registration file of each reapable row (STALE, no live compiler) after reading it
// again and finding the same pid, still dead; returns the deleted paths. Signals nothing.
std::vector<std::string> gate_reap_rows(const std::vector<RosterRow>& rows);

// `tarn gate reap`: deletes each registration file whose run is STALE with no live compiler left,
// after reading the file again and finding the same dead pid in it; prints what went and what is
// left.
Result<void> gate_reap(const GateContext& ctx);

// The words after `gate`. Success is exit status 0; an error goes to the front end to print.
Result<void> gate_command(std::vector<std::string> args);

}  // namespace tarn::gate
