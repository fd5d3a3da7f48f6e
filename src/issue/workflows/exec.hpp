// Running a workflow once: the in-flight marker that keeps two runs of one workflow apart (across
// threads and processes) and names the process running it, the run and the group of its current
// step, the run id, the journal records at start and end, every step as `/bin/sh -c` in the
// project root in a process group of its own (ended with the step), and for a failed run one
// escalation issue labelled `wf-fail:<name>` while none is open. A marker whose process has ended
// is settled when the next run of its workflow starts.
// Thread-safe: the run counter is the only shared state; a run blocks its thread until it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "issue/workflows/runs.hpp"

namespace tarn::issue {

struct StepOutcome {
    std::string stdout_text;
    std::string stderr_text;
    std::optional<int32_t> exit_code;
    bool timed_out = false;
    // The texts are already in their stored form (`runstore_clip_output(…, 8000)`), so clipping
    // them again would cut the omission line itself.
    bool clipped = false;
};

struct ClockReading {
    std::string iso;
    uint64_t ms = 0;
};

using StepRunner =
    std::function<StepOutcome(const fs::path& root, const std::string& run, const std::optional<std::string>& session)>;

struct RunContext {
    WorkflowTrigger trigger = WorkflowTrigger::manual;
    std::optional<std::string> trigger_context;
    std::optional<std::string> actor;
    std::function<ClockReading()> clock;
    StepRunner step_runner;
    // Called once the run's start is recorded, before its first step.
    std::function<void(const WorkflowRun& started)> on_started;
};

inline constexpr size_t kStepOutputMax = 8000;

ClockReading workflow_clock_now();
// TARNKIT_WORKFLOW_STEP_TIMEOUT_MS, 120,000 when unset, unparsable or 0.
uint64_t workflow_step_timeout();

// The id of a run: 32-bit FNV-1a of "<name>:<startedAt>:<start ms>:<counter>" in base 36, seven
// characters.
std::string workflow_run_id(std::string_view name, std::string_view started_at, uint64_t start_ms, uint64_t counter);

// Nothing when the workflow is already running (nothing recorded).
std::optional<WorkflowRun> workflow_execute(const fs::path& root, const WorkflowSpec& spec, const RunContext& ctx);

// `/bin/sh -c <run>` in `root`, stdin /dev/null, TARNKIT_SESSION_ID set to `session` when given,
// then `extra_env` in order, and none of the secrets this program stores. Both pipes are drained
// while it runs, each kept as its first and last characters, so a chatty step neither stalls nor
// grows memory; when the step ends or reaches its timeout its whole process group is killed. Run
// inside `workflow_execute`, it records its group in the run's marker.
StepOutcome workflow_step_exec(const fs::path& root, const std::string& run, const std::optional<std::string>& session,
                               const std::vector<std::pair<std::string, std::string>>& extra_env = {});

struct RunNowResult {
    std::string output;
    bool success = false;
    std::optional<WorkflowRun> run;  // nothing when the run was skipped
};
RunNowResult workflow_run_now(const fs::path& root, const WorkflowSpec& spec, WorkflowTrigger trigger,
                              const std::optional<std::string>& actor);

}  // namespace tarn::issue
