// The steering service ("auto pilot"): the request a loop or a person's command sends, the decision
// it answers, the options an agent offered in its reply, the oracle record that goes with a
// request, the per-round trace files, and the loop's steering round. Thread-safe; `steer_round`
// blocks its thread and must run on the blocking pool, never on a runtime worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::loop {

namespace asio = boost::asio;

struct SteerOption {
    std::string text;
    std::string kind;  // "edit" or "append"
    bool operator==(const SteerOption&) const = default;
};

struct SteerOracle {
    std::string verdict;  // "pass", "fail" or "error"
    std::string command;
    std::string detail;
    std::optional<int> exitCode;
};

struct SteerDecision {
    std::string action = "stop";
    std::optional<std::string> send;
    std::string note;
    std::optional<std::string> stopReason;
    std::optional<int64_t> optionIndex;
    std::optional<double> confidence;
    std::optional<std::string> override_by;
    std::optional<std::string> mode;
    std::vector<std::pair<std::string, double>> signals;  // labels, in the answer's order
};

// TARNKIT_STEER_URL trimmed and without trailing "/", else the console's steering address.
std::string steer_url();
// The console's steering address, whatever the environment says.
std::string_view steer_default_url();

struct SteerRequestInput {
    std::string mode = "smart";
    std::string goal;
    std::string lastReply;
    std::vector<SteerOption> options;
    std::string previousSummary;
    uint64_t round = 0;
    uint64_t maxRounds = 0;
    uint64_t noProgress = 0;
    uint64_t moreAsked = 0;
    bool human = false;
    std::optional<SteerOracle> oracle;
    std::optional<Json> context;  // sent only when a non-empty object
};
Json steer_request(const SteerRequestInput& in);
SteerDecision steer_response_parse(const Json& answer);
// The options of the last complete, non-empty `<options>` block of the reply.
std::vector<SteerOption> steer_options_parse(std::string_view reply);
// "signalName" or "signal_name" -> "signal name".
std::string steer_signal_label(std::string_view name);
// "option 2 · goal fit 0.80 · confidence 0.75 · OVERRIDDEN by x"; nothing without parts.
std::optional<std::string> steer_decision_summary(const SteerDecision& d);

// How an oracle check ended: an exit code, a signal, or an error text when it could not run.
struct OracleCheck {
    std::optional<int> exit_code;
    bool signalled = false;
    std::string output;
    std::optional<std::string> error;
};
SteerOracle steer_oracle_record(const std::string& command, const OracleCheck& check);

// Writes `<loop dir>/steer-trace/round-<round>.json` and keeps the 20 highest rounds; the path
// written, or nothing (a trace failure is silent).
std::optional<std::filesystem::path> steer_trace_write(const std::filesystem::path& loop_dir, uint64_t round,
                                                       uint64_t at, const Json& request, const Json& response);
// The trace text a loop keeps of a round.
std::string steer_trace_text(const std::optional<std::filesystem::path>& file, const Json& request,
                             const Json& response);

struct SteerOutcome {
    enum class Kind { stop, go_on, error };
    Kind kind = Kind::stop;
    std::string reason;  // stop, continue: why; error: the text
    std::string detail;  // continue: the text to send
};
SteerOutcome steer_outcome(const SteerDecision& d);

// POST <steer_url>/v1/decide with the stored credential's token, when there is one.
asio::awaitable<Result<Json>> steer_post(Json request);

// What the loop knows when it steers a round, and the two cells the tick reads afterwards.
struct SteerContext {
    std::string lastReply;
    std::optional<std::string> oracleCommand;
    std::string goal;
    std::string previousSummary;
    uint64_t turn = 1;
    uint64_t maxIterations = 20;
    uint64_t noProgress = 0;
    uint64_t moreAsked = 0;
    bool human = false;
    std::optional<Json> observation;
    std::filesystem::path loopDir;
    std::string session;
    std::optional<SteerDecision> decision;  // out
    std::string trace;                      // out
};
// One steering round; `oracle_passed` is nothing when the oracle's status is unknown. Blocks.
SteerOutcome steer_round(SteerContext& ctx, std::optional<bool> oracle_passed, const std::string& oracle_output);

}  // namespace tarn::loop
