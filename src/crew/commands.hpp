// `tarn feature` (also `tarn crew`): the family's entry. It prints the help, refuses malformed
// flags against each verb's own row before anything is read or written, and hands the verb its
// arguments. A verb without a handler says so only after its flag check, so a malformed command
// is refused the same way either way. Runs in the command process.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::crew {

// What a verb does with the words after it, once the flags passed the check.
using CrewVerbFn = Result<void> (*)(std::string_view verb, std::span<const std::string> rest);
// The same for a verb that reaches other machines.
using CrewVerbAsyncFn = boost::asio::awaitable<Result<void>> (*)(std::string_view verb, std::span<const std::string> rest);

// One verb of the family, the long flags it takes besides the global ones, and its handler.
struct VerbRow {
    std::string_view verb;
    std::span<const std::string_view> flags;
    CrewVerbFn run = nullptr;
    CrewVerbAsyncFn run_async = nullptr;  // used when `run` is not set
};

// The twelve rows of the family, in order.
std::span<const VerbRow> verb_rows();

// The accepted set of a verb (its row, `--machine`, `--lead`, `--help`), sorted, no duplicates;
// an unknown verb takes only the global flags and `--help`.
std::vector<std::string> accepted_flags(std::string_view verb);

// Everything before any verb runs: help, the repeated and comma-joined value refusals and the flag
// check. True when the help was printed (the command is then done).
Result<bool> crew_preflight(std::string_view sub, std::span<const std::string> words);

boost::asio::awaitable<Result<void>> cmd_crew(std::vector<std::string> words);

}  // namespace tarn::crew
