// The loop's done-gate: the oracle command, then the steerer when the loop is steered, then an
// independent evaluator; it fails closed (no usable verdict is an error, never a pass). Also the
// oracle runner that keeps its last reading for the tick's fingerprint.
// Thread-safe per call; `loop_verify` blocks its thread for the oracle, steering and evaluator in
// turn, so it runs on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "loop/evaluator.hpp"
#include "loop/steer.hpp"

namespace tarn::loop {

struct VerifyContext {
    std::string lastReply;
    std::optional<std::string> task, until, oracle;
    Json observation = Json::object();
    uint32_t continues = 0;      // the evaluator's "continue" verdicts in a row so far
    uint32_t continueLimit = 3;  // 0 reads as 3
    bool oneShot = false;
};

struct OracleReading {
    std::string output;
    bool passed = false;
};
using OracleRunner = std::function<Result<OracleReading>(const std::optional<std::string>& command)>;
using EvaluatorRun = std::function<Result<std::string>(const std::string& prompt)>;
using Steerer = std::function<SteerOutcome(std::optional<bool> oracle_passed, const std::string& oracle_output)>;

struct VerifyDeps {
    std::vector<IssueSummary> closed, paused;
    OracleRunner oracle;
    EvaluatorRun evaluator;
    std::optional<Steerer> steerer;
};

struct VerifyOutcome {
    enum class Kind { done, go_on, held_past_limit, verify_error };
    Kind kind = Kind::verify_error;
    std::string reason;  // go_on: why; held_past_limit, verify_error: the message
    std::string detail;  // go_on: the feedback the next turn carries
    bool continued = false;  // go_on: the evaluator said continue
};

VerifyOutcome loop_verify(const VerifyContext& ctx, const VerifyDeps& deps, const std::string& now_iso);

// The last reading the runner took: (passed, output); nothing before the first.
struct OracleCell {
    std::optional<OracleReading> last;
};
// Runs the oracle through the shell runner in `directory` (no time limit) and keeps its reading in
// `cell`; "no oracle configured" without a command.
OracleRunner oracle_runner(std::filesystem::path directory, std::shared_ptr<OracleCell> cell);

// Both streams trimmed; with both non-empty "--- stdout ---\n…\n--- stderr ---\n…", else the
// non-empty one.
std::string oracle_output_shape(std::string_view out, std::string_view err);

}  // namespace tarn::loop
