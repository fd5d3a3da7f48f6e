// The two surfaces of a project's workflows: `tarn workflow` (add, list, show, remove, enable,
// disable, run, guide, help) and `workflow_engine`, the same operations over JSON for the session
// method `workflow` and other commands. Also the state directory's list of project roots whose
// cron workflows the daemon schedules.
// Thread-safe: no state of its own; `workflow_engine` blocks (a `run` runs the whole workflow), so
// callers in the daemon run it on the blocking pool.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::issue {

namespace fs = std::filesystem;

fs::path cron_roots_path(const fs::path& state_dir);
// Empty when the file is missing, unreadable or not a JSON array of strings.
std::vector<fs::path> cron_roots_load(const fs::path& state_dir);
Result<void> cron_roots_save(const fs::path& state_dir, const std::vector<fs::path>& roots);
// Adds `root` to the list (kept sorted) unless it is there; true when it was added. The
// read-modify-write holds the file's lock, so two commands registering at once both stay.
Result<bool> cron_roots_register(const fs::path& state_dir, const fs::path& root);
// True when one of the root's workflows has a cron expression.
bool root_has_cron_workflows(const fs::path& root);

// The words after `workflow`; the process exit status. Output on standard output, refusals on
// standard error.
uint32_t workflow_command(const std::vector<std::string>& words);

// {cwd, op, …} in, the operation's reply out; a refusal is {"error": "<message>"}.
Json workflow_engine(const Json& request);

extern const std::string_view kWorkflowHelp;
extern const std::string_view kWorkflowGuide;

}  // namespace tarn::issue
