// `tarn machine` verbs that reach the OTHER machines of the workspace: the roster listing, `exec`
// on one machine or all of them (sealed end to end for each machine's device key), `ls`, `forget`
// (unregister, then archive what lived there when it is gone), `notify` and `share`. The pure
// pieces (argument reading, cells, blocks) are separate from the network so they can be tested
// alone. The exec fan-out engine is shared with `tarn fleet`. No state; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "remote/roster.hpp"

namespace tarn::cli {

// Whether `verb` is one of the verbs served here.
bool is_machine_remote_verb(std::string_view verb);

// Runs one of them. `words` is the whole list after `machine` with short flags rewritten;
// `after_verb` the tokens after the verb as typed. Returns the exit status.
boost::asio::awaitable<Result<uint32_t>> machine_remote_verb(std::string verb, std::vector<std::string> words,
                                                             std::vector<std::string> after_verb);

// ---- `exec` ----

struct ExecArgs {
    std::optional<std::string> machine;
    std::optional<std::string> cwd;
    std::string command;
    bool all = false;
    bool json = false;
};
// The tokens after `exec`, read left to right: the refusal text, or the request.
Result<ExecArgs> exec_args_parse(const std::vector<std::string>& tokens);

// ---- `run` ----

struct RunArgs {
    std::optional<std::string> machine;
    std::optional<std::string> cwd;
    std::vector<std::string> allow;
    std::optional<uint64_t> max_secs;  // unset when the value is not a whole number
    std::optional<std::string> idempotency_key;
    std::string command;
};
// The tokens after `run`: `-w` only before the first command word (as for `exec`); the run's own
// flags wherever they stand, a trailing one without a value being a command word.
Result<RunArgs> run_args_parse(const std::vector<std::string>& tokens);

// ---- `ls` ----

struct LsArgs {
    std::optional<std::string> machine;
    std::optional<std::string> path;  // as typed
    bool hidden = false;
};
LsArgs ls_args_parse(const std::vector<std::string>& tokens);
// "ls -1p[A] -- '<path>'" with the path trimmed ("." when blank) and quoted as one shell word.
std::string ls_command_line(const LsArgs& args);
// The listing printed for a `stdout` of `ls -1p`.
std::string ls_listing_text(std::string_view shown_path, std::string_view stdout_text);

// ---- the listing ----

std::string version_cell(const Json* inventory);
std::string build_cell(const Json* inventory);
std::string presence_cell(const remote::MachineRow& row, uint64_t now_ms);
std::string parts_cell(const remote::MachineRow& row);
// The whole text of `tarn machine list` for these rows at `now_ms`.
std::string machine_list_text(const std::vector<remote::MachineRow>& rows, std::string_view workspace,
                              uint64_t now_ms);

// ---- the fleet status report ----

// The width budget: COLUMNS when a positive whole number, else the console's width, else none.
std::optional<size_t> table_width_budget();
// The nine-column fleet table fitted to the budget: the lines, and every cell cut short as
// (row index, column index).
struct FittedTable {
    std::string text;
    std::vector<std::pair<size_t, size_t>> cut;
};
FittedTable fit_fleet_table(const std::vector<std::vector<std::string>>& rows, std::optional<size_t> budget);
// `tarn fleet status`: every machine asked in turn; succeeds once the mesh connection is up.
boost::asio::awaitable<Result<uint32_t>> machine_list_report();

// ---- the exec fan-out ----

struct FanoutRequest {
    std::string command;
    std::optional<std::string> cwd;
    std::optional<std::string> filter;  // the fleet's -m
    std::string summary_word = "succeeded";
    std::vector<std::string> titles{"MACHINE ID", "LABEL", "EXIT", "OUTPUT"};
    bool json = false;
};

// One machine's outcome: an exit code with its output, or the failure text.
struct ExecOutcome {
    std::optional<std::string> error;
    int64_t exit_code = 1;
    std::string out;
    std::string err;
    bool failed() const { return error.has_value() || exit_code != 0; }
};
// What a `bash` answer means in the fan-out (an answer without an integer exitCode is exit 1).
ExecOutcome exec_outcome_of(const Result<Json>& answer);
// The exec layout's block of one machine.
std::string exec_block_text(std::string_view machine_id, std::string_view label, const ExecOutcome& outcome);
// The table layout's excerpt of one outcome (at most 60 characters).
std::string exec_excerpt(const ExecOutcome& outcome);
// Whether the service id passes the fleet's name filter.
bool machine_filter_matches(std::string_view service_id, std::string_view filter);

// Runs the command on every kept machine, one at a time in roster order; the exit status is 1
// when any machine FAILED.
boost::asio::awaitable<Result<uint32_t>> machine_exec_fanout(FanoutRequest request);

}  // namespace tarn::cli
