// The run journal of a workflow: `<root>/.tarnkit/workflows/.runs/<stem>.jsonl`, one compact JSON
// record per run, oldest first. Under the journal's lock directory (so processes and threads share
// it), a new run's record is added as one line at the end, and its finished record is written over
// that line while it is still the newest; anything else — an id already there, a journal past its
// limit by a margin, a line that cannot be written — parses the journal, replaces the record of the
// same id or adds it, trims the oldest and writes the whole through a temporary file and a rename.
// Readers take no lock, skip lines that do not parse and keep only the newest records up to the
// limit. Beside the journal, `.<stem>.jsonl.ids` lists the ids its records carry and counts its
// lines, for the journal's state at its last append only, so that a new run checks its id without
// reading a long journal; in any other state it is ignored and the journal read.
// Thread-safe: no state; writers are serialised by the lock directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "issue/workflows/definition.hpp"
#include "platform/proctable.hpp"

namespace tarn::issue {

struct WorkflowStepResult {
    uint64_t index = 0;
    std::string cmd;
    std::optional<int32_t> exit_code;
    std::string stdout_text;
    std::string stderr_text;
    uint64_t duration_ms = 0;
    bool timed_out = false;
};

// `interrupted`: the process running it ended mid-run (killed, or a daemon that stopped).
enum class WorkflowRunStatus { running, success, failed, interrupted };

struct WorkflowRun {
    std::string id;
    std::string workflow;
    WorkflowTrigger trigger = WorkflowTrigger::manual;
    std::optional<std::string> trigger_context;
    std::optional<std::string> actor;
    std::string started_at;
    std::optional<std::string> finished_at;
    std::optional<uint64_t> duration_ms;
    WorkflowRunStatus status = WorkflowRunStatus::running;
    std::vector<WorkflowStepResult> steps;
    std::optional<std::string> error;
    std::optional<std::string> escalated_issue;
};

std::string_view workflow_run_status_name(WorkflowRunStatus s);

fs::path workflow_runs_dir(const fs::path& root);
// Every character of the name other than an ASCII letter, digit, "-", "." or "_" becomes "_".
std::string runstore_stem(std::string_view name);
fs::path runstore_journal_path(const fs::path& root, std::string_view name);
fs::path workflow_inflight_path(const fs::path& root, std::string_view name);

Json workflow_run_json(const WorkflowRun& run);
std::optional<WorkflowRun> workflow_run_parse(const Json& v);

// The journal's newest records up to the limit, in file order; empty when it is missing or unreadable.
std::vector<WorkflowRun> runstore_load(const fs::path& root, std::string_view name);
// Records a new run under a fresh id: while an older record carries the run's id, `next_id` gives
// another (checked under the journal's lock, so a new run never replaces an old record).
void runstore_append_new(const fs::path& root, WorkflowRun& run, const std::function<std::string()>& next_id);
// Records the run; failures are silent. When the lock stays taken past its wait the run is
// recorded all the same: the rename keeps the journal whole either way.
void runstore_append(const fs::path& root, const WorkflowRun& run);

// Text of at most `max` characters (Unicode scalar values): whole when it fits, else its first
// 60 % and last 40 % around "\n… [<n> chars omitted] …\n".
std::string runstore_clip_output(std::string_view text, size_t max);
// The record limit: TARNKIT_MAX_RUNS_PER_WORKFLOW, 50 when unset or 0, at most 5,000.
size_t runstore_limit();

// Settles the markers whose owner has ended (below), then marks `interrupted` the records left
// `running` whose run has no live marker (none, or an ownerless one 30 minutes old); the number
// of records marked.
size_t workflow_runs_reconcile(const fs::path& root);

inline constexpr uint64_t kInflightStaleMs = 1'800'000;

// What an in-flight marker says of its run, in its `owner` file: the process running it, the run's
// id once its start is recorded, and the leader of the step running now (its process group).
struct InflightOwner {
    plat::ProcessIdentity holder;
    std::optional<std::string> run;
    std::optional<plat::ProcessIdentity> step;
};
inline constexpr std::string_view kInflightOwnerFile = "owner";
std::string inflight_owner_text(const InflightOwner& owner);
// Nothing when the marker has no readable owner (a program that writes none, or a marker caught
// between its creation and its first line).
std::optional<InflightOwner> inflight_owner_read(const fs::path& marker);
// Replaces the owner file whole (a temporary inside the marker, renamed).
void inflight_owner_write(const fs::path& marker, const InflightOwner& owner);

// A marker whose owner has ended, settled: the step's group ended, the run's record (when its
// start was recorded and it was still `running`) marked `interrupted`, the marker removed.
// `settled` is false when the owner lives, or the marker has none; `run` is the record as marked.
struct InflightSettled {
    bool settled = false;
    std::optional<WorkflowRun> run;
};
InflightSettled workflow_inflight_settle(const fs::path& marker);
// Every marker of the root's runs directory, settled where its owner has ended; the records marked.
std::vector<WorkflowRun> workflow_inflight_settle_all(const fs::path& root);

}  // namespace tarn::issue
