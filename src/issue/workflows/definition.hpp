// A project's workflows: small automations kept as `<root>/.tarnkit/workflows/<name>.yaml`, each a
// name, the triggers that start it and jobs of shell steps. The record, its YAML file form, its
// JSON form, the one-line trigger label, and the two checks a new workflow must pass.
// Thread-safe: keeps no state apart from the temporary-file counter of a write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::issue {

namespace fs = std::filesystem;

struct WorkflowStep {
    std::string run;
    std::optional<std::string> name;
};

struct WorkflowJob {
    std::string name;
    std::vector<WorkflowStep> steps;
};

// Held by a workflow only when at least one member is set.
struct WorkflowTriggers {
    std::vector<std::string> schedule;
    bool workflow_dispatch = false;
    std::optional<std::string> channel;
    std::vector<std::string> issue;
    bool idle = false;
};

struct WorkflowSpec {
    std::string name;
    std::optional<WorkflowTriggers> on;
    std::vector<WorkflowJob> jobs;
    std::optional<std::string> session;
    bool enabled = true;
    std::optional<std::string> created;  // the file's modification time; never written
};

enum class WorkflowTrigger { schedule, manual, dispatch, issue, channel, idle };

std::string_view workflow_trigger_name(WorkflowTrigger t);

fs::path workflows_dir(const fs::path& root);
fs::path workflow_file_path(const fs::path& root, std::string_view name);

// A workflow name is a file name inside the workflows folder and nothing else: empty names, names
// with "/", "\", NUL or another control character, and names beginning with "." are refused, so
// no request reaches a file outside that folder. Nothing when `name` is usable, else
// "workflow <op>: invalid name '<name>'".
std::optional<std::string> workflow_name_refusal(std::string_view op, std::string_view name);
bool workflow_name_valid(std::string_view name);

// A workflow or journal file's text; nothing when it is missing, unreadable or a link (a project's
// files never lead outside it).
std::optional<std::string> workflow_file_text(const fs::path& path);
// Now minus the path's modification time; nothing when it cannot be told (no file, a time ahead).
std::optional<uint64_t> path_age_ms(const fs::path& path);

std::optional<WorkflowSpec> workflow_parse(std::string_view text);
// The same, with why a text is not a workflow.
Result<WorkflowSpec> workflow_parse_checked(std::string_view text);
std::string workflow_render(const WorkflowSpec& spec);

// A workflow is one name and one file: `<name>.yaml`, else `<name>.yml`, whose `name` is that
// name. Files are read as committed text: no links or devices, at most the YAML size bound.
//
// Every workflow of the root, `created` filled, sorted by name (stable). A file that is not one
// (unreadable, not YAML, too large, too many aliases, a `name` other than its file's, a `yml`
// beside a `yaml` of its name) is skipped, and named with why in `problems` when given.
std::vector<WorkflowSpec> workflow_load(const fs::path& root, std::vector<std::string>* problems = nullptr);
// The workflow of that name; nothing for a missing or unusable file, or an invalid name.
std::optional<WorkflowSpec> workflow_load_one(const fs::path& root, std::string_view name);
std::optional<std::string> workflow_read_text(const fs::path& root, std::string_view name);
// The file a write of the name goes to: the one that holds it, else `<name>.yaml`.
fs::path workflow_target_path(const fs::path& root, std::string_view name);
// Writes the record to its name's file through a temporary sibling and a rename; a file there
// holding another workflow is refused, never overwritten.
Result<void> workflow_write(const fs::path& root, const WorkflowSpec& spec);
// Deletes the name's file, unusable or not, unless it holds another workflow; true when deleted.
bool workflow_remove(const fs::path& root, std::string_view name);
std::optional<WorkflowSpec> workflow_set_enabled(const fs::path& root, std::string_view name, bool enabled);
std::optional<std::string> workflow_file_mtime_iso(const fs::path& path);

size_t workflow_step_count(const WorkflowSpec& spec);

Json workflow_json(const WorkflowSpec& spec);
Json workflow_json_list(const std::vector<WorkflowSpec>& list);

std::string workflow_trigger_label(const std::optional<WorkflowTriggers>& on);
bool workflow_triggers_empty(const WorkflowTriggers& t);
// The refusal text for a trigger set that nothing would ever fire.
std::optional<std::string> workflow_check_triggers(const std::optional<WorkflowTriggers>& on);
// The refusal text of the first step that is not valid shell, or a tarn step whose unquoted "<"
// the shell would take as a redirection.
std::optional<std::string> workflow_check_steps(const std::vector<std::string>& runs);

}  // namespace tarn::issue
