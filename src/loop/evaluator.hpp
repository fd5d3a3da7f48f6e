// The independent evaluator of a loop's done-gate: the prompt that tells a second, read-only agent
// to distrust the loop's own claims, the reading of its JSON verdict, and the start of that agent.
// Thread-safe; `spawn_evaluator` blocks its thread until the agent ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::loop {

// An issue of the loop's scope, as the prompt names it.
struct IssueSummary {
    std::string id;
    std::string title;
    std::optional<std::string> pause_reason;
    std::optional<std::string> evidence;  // the command run at the close
};

enum class OracleStatus { passed, failed, unknown };

struct EvaluatorPromptInput {
    std::string lastReply;
    std::optional<std::string> task, until, oracle;
    Json observation;  // the round as the daemon saw it; ignored unless a non-empty object
    bool oneShot = false;
    std::vector<IssueSummary> paused, closed;
    OracleStatus oracleStatus = OracleStatus::unknown;
    std::string oracleOutput;
};
std::string evaluator_prompt(const EvaluatorPromptInput& in);

struct EvaluatorVerdict {
    std::string verdict;  // "done" or "continue"
    std::optional<std::string> reason, guidance;
};
// The last `{…}` of the output (outside strings) that is an object with a `verdict` of exactly
// "done" or "continue"; nothing when none is.
std::optional<EvaluatorVerdict> evaluator_verdict_parse(std::string_view output);

// Runs the evaluator (TARNKIT_LOOP_EVALUATOR_COMMAND, else `claude`, else `codex` from PATH) in
// `directory` with the prompt as its last argument, standard input closed, in a process group of
// its own; its standard output, or why there is none. `overrides` sets (a value) or removes
// (nothing) environment variables.
Result<std::string> spawn_evaluator(const std::filesystem::path& directory, const std::string& prompt,
                                    const std::map<std::string, std::optional<std::string>>& overrides);

}  // namespace tarn::loop
