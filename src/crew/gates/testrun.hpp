// What a test run's free text says: the gate script's TARGETS summary line ("TARGETS n/m
// reported · PASSED p · FAILED f"), the runner's per-target "test result:" lines and compiler
// "error" lines, and from those with the exit status, which judgement the run deserves. One reader
// for the merge gate and `feature land`. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::crew {

struct TargetsLine {
    uint32_t reported = 0, total = 0, passed = 0, failed = 0;
};

struct TestRunReading {
    uint32_t results = 0;
    uint32_t failed_results = 0;
    uint32_t error_lines = 0;
    bool has_targets = false;
    bool targets_refused = false;
};

struct RunJudgement {
    enum class Kind { AllRan, Judged, DidNotBuild, NoVerdict } kind = Kind::NoVerdict;
    std::optional<int> exit;  // for DidNotBuild and NoVerdict
};

std::optional<uint32_t> number_after(std::string_view line, std::string_view word);
std::optional<TargetsLine> read_targets_line(std::string_view text);
// Nothing when every target reported, something passed and nothing failed; else why not.
std::optional<std::string> targets_refusal(const TargetsLine& line);
TestRunReading read_test_run(std::string_view text);
// An absent exit status is a killed run.
RunJudgement judge_run(std::optional<int> exit, const TestRunReading& reading);

}  // namespace tarn::crew
