#include "issue/workflows/command.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/git.hpp"
#include "issue/command.hpp"
#include "issue/workflows/definition.hpp"
#include "issue/workflows/exec.hpp"
#include "issue/workflows/runs.hpp"
#include "platform/files.hpp"

namespace tarn::issue {

const std::string_view kWorkflowHelp =
    "tarn workflow — GitHub-Actions-style automation as .tarnkit/workflows/<name>.yaml\n"
    "\n"
    "  add <name> --run \"<cmd>\" [--run \"<cmd2>\"] [--on schedule|dispatch|idle|channel]\n"
    "             [--cron \"0 9 * * 1-5\"] [--channel <name>] [--issue ready,closed,labeled]\n"
    "  list | show <name> | remove <name>\n"
    "  enable <name> | disable <name>   # toggle active/disabled (scheduler skips disabled)\n"
    "  run <name>   # execute the workflow's run-only steps now\n"
    "  guide        # the \"create a workflow from a request\" procedure (so triggers can stay short)\n"
    "\n"
    "Each step is a shell command — every verb is a `tarnkit` CLI call, e.g.\n"
    "  tarn workflow add nightly --on schedule --cron \"0 2 * * *\" \\\n"
    "    --run \"tarn session send . \\\"Run the nightly checks and fix failures\\\"\"\n";

const std::string_view kWorkflowGuide =
    "CREATE an automation WORKFLOW from a request (GitHub-Actions-style, .tarnkit/workflows/<name>.yaml):\n"
    "tarn workflow add <kebab-name> \\\n"
    "[--on schedule --cron \"<expr>\" | --on dispatch | --on idle | --on channel <name>] \\\n"
    "--run \"<shell/tarn command>\" [--run \"<cmd2>\"]...\n"
    "- A step is any shell or tarn command. To start a self-verifying loop on a schedule:\n"
    "--run \"tarn session loop <session-id> '<task>' --until '<done criteria>' [--max N]\"\n"
    "- To message/prompt a session: --run \"tarn session send <id> '<text>'\" (use the owner id, or \".\" in an "
    "owned workflow).\n"
    "- Multiple --cron flags = multiple schedules. Pick a short kebab-case name.\n"
    "- --on idle fires when a session in this project goes active->idle (a keep-busy nudge).\n"
    "- --on channel <name> fires when a message arrives on that channel; the step reads it from\n"
    "$TARNKIT_CHANNEL_MESSAGE / $TARNKIT_CHANNEL_FROM / $TARNKIT_CHANNEL (env, never interpolated).\n"
    "Then reply with a one-line summary of the workflow you created.\n";

namespace wfcmd {

std::string plural(size_t n) { return n == 1 ? "" : "s"; }

struct Words {
    std::vector<std::string> positionals;
    const std::vector<std::string>* args = nullptr;

    std::vector<std::string> all(std::string_view flag) const {
        std::vector<std::string> values;
        for (size_t i = 0; i + 1 < args->size(); ++i)
            if ((*args)[i] == flag) values.push_back((*args)[i + 1]);
        return values;
    }
    std::optional<std::string> one(std::string_view flag) const {
        for (size_t i = 0; i < args->size(); ++i)
            if ((*args)[i] == flag) return i + 1 < args->size() ? std::optional((*args)[i + 1]) : std::nullopt;
        return std::nullopt;
    }
    std::optional<std::string> first() const {
        return positionals.empty() ? std::nullopt : std::optional(positionals.front());
    }
};

Words words_of(const std::vector<std::string>& args) {
    Words w;
    w.args = &args;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].starts_with("--")) {
            if (args[i] != "--json") ++i;
            continue;
        }
        w.positionals.push_back(args[i]);
    }
    return w;
}

std::vector<std::string> split_events(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& piece : split(text, ','))
        if (auto t = trim(piece); !t.empty()) out.emplace_back(t);
    return out;
}

std::optional<WorkflowTriggers> command_triggers(const Words& w) {
    const auto on = w.all("--on");
    auto has = [&](std::string_view word) { return std::find(on.begin(), on.end(), word) != on.end(); };
    WorkflowTriggers t;
    t.schedule = w.all("--cron");
    if (has("schedule") && t.schedule.empty()) t.schedule = {"0 * * * *"};
    t.workflow_dispatch = has("dispatch") || has("workflow_dispatch");
    const auto channel = w.one("--channel");
    if (has("channel") || channel) t.channel = channel.value_or("default");
    const auto issue = w.one("--issue");
    if (has("issue") || issue) t.issue = split_events(issue.value_or("ready"));
    t.idle = has("idle");
    if (workflow_triggers_empty(t)) return std::nullopt;
    return t;
}

WorkflowSpec new_workflow(std::string name, const std::vector<std::string>& runs, std::optional<WorkflowTriggers> on,
                          std::optional<std::string> session) {
    WorkflowSpec wf;
    wf.name = std::move(name);
    wf.on = std::move(on);
    WorkflowJob job{"run", {}};
    for (const auto& r : runs) job.steps.push_back({r, std::nullopt});
    wf.jobs.push_back(std::move(job));
    wf.session = std::move(session);
    return wf;
}

std::optional<std::string> env_session() {
    auto v = env_var("TARNKIT_SESSION_ID");
    if (v && v->empty()) return std::nullopt;
    return v;
}

// The status of a failed run: the first failed step's exit code when it is 2 or more (at most
// 255), else 1. Read from the run itself, not the journal's last line, which a workflow sharing
// its journal may have written meanwhile, and which a failed journal write leaves out.
uint32_t failed_run_status(const std::optional<WorkflowRun>& run) {
    if (!run) return 1;
    for (const auto& s : run->steps) {
        if (!(s.timed_out || !s.exit_code || *s.exit_code != 0)) continue;
        if (s.timed_out || !s.exit_code || *s.exit_code < 2) return 1;
        return uint32_t(std::min(*s.exit_code, 255));
    }
    return 1;
}

void register_cron_root(const fs::path& root, bool json) {
    if (!root_has_cron_workflows(root)) return;
    const fs::path state = home_dir();
    const auto roots = cron_roots_load(state);
    if (std::find(roots.begin(), roots.end(), root) != roots.end()) return;
    auto added = cron_roots_register(state, root);
    if (added && *added && !json)
        print_err(fmt::format("[workflow] registered {} for scheduling (tarn cron will now see it across restarts)\n",
                        root.string()));
}

uint32_t cmd_add(const fs::path& root, const Words& w, bool json) {
    const auto name = w.first();
    const auto runs = w.all("--run");
    if (!name || runs.empty()) {
        print_err("usage: tarn workflow add <name> --run \"<cmd>\" [--run \"<cmd2>\"] [--on schedule|dispatch|idle|channel] "
            "[--cron \"* * * * *\"] [--channel <name>] [--session <id>]\n");
        return 1;
    }
    if (auto refusal = workflow_name_refusal("add", *name)) {
        print_err("error: " + *refusal + "\n");
        return 1;
    }
    auto on = command_triggers(w);
    if (auto refusal = workflow_check_triggers(on)) {
        print_err("error: " + *refusal + "\n");
        return 1;
    }
    if (auto refusal = workflow_check_steps(runs)) {
        print_err("error: " + *refusal + "\n");
        return 1;
    }
    auto session = w.one("--session");
    if (!session) session = env_session();
    const WorkflowSpec wf = new_workflow(*name, runs, std::move(on), std::move(session));
    if (auto written = workflow_write(root, wf); !written) {
        print_err("error: " + written.error().message + "\n");
        return 1;
    }
    if (json) {
        print_out(json_compact(workflow_json(wf)) + "\n");
    } else {
        const size_t n = workflow_step_count(wf);
        print_out(fmt::format("Saved workflow \"{}\" (on: {}, {} step{}).\n", wf.name, workflow_trigger_label(wf.on), n,
                        plural(n)));
    }
    return 0;
}

uint32_t cmd_list(const fs::path& root, bool json) {
    std::vector<std::string> problems;
    const auto list = workflow_load(root, &problems);
    for (const auto& p : problems) print_err(p + "\n");
    if (json) {
        print_out(json_compact(workflow_json_list(list)) + "\n");
        return 0;
    }
    if (list.empty()) {
        print_out("No workflows.\n");
        return 0;
    }
    std::string text;
    for (const auto& w : list) {
        const size_t n = workflow_step_count(w);
        text += fmt::format("{}  [{}]  {} step{}{}\n", w.name, workflow_trigger_label(w.on), n, plural(n),
                            w.enabled ? "" : "  (disabled)");
    }
    print_out(text);
    return 0;
}

// A name given but unusable: the refusal, with status 1.
bool refuse_name(std::string_view op, const std::optional<std::string>& name) {
    if (!name) return false;
    auto refusal = workflow_name_refusal(op, *name);
    if (!refusal) return false;
    print_err("error: " + *refusal + "\n");
    return true;
}

uint32_t cmd_show(const fs::path& root, const Words& w, bool json) {
    const auto name = w.first();
    if (refuse_name("show", name)) return 1;
    auto text = name ? workflow_read_text(root, *name) : std::nullopt;
    if (!text) {
        print_err(fmt::format("Workflow not found: {}\n", name.value_or("")));
        return 1;
    }
    if (json) {
        if (auto wf = workflow_load_one(root, *name)) print_out(json_compact(workflow_json(*wf)) + "\n");
    } else {
        print_out(*text);
    }
    return 0;
}

uint32_t cmd_remove(const fs::path& root, const Words& w) {
    const auto name = w.first();
    if (!name) {
        print_err("usage: tarn workflow remove <name>\n");
        return 1;
    }
    if (refuse_name("remove", name)) return 1;
    if (workflow_remove(root, *name)) print_out(fmt::format("Removed workflow \"{}\".\n", *name));
    else print_out(fmt::format("Workflow not found: {}\n", *name));
    return 0;
}

uint32_t cmd_enable(const fs::path& root, const std::string& verb, const Words& w, bool json) {
    const auto name = w.first();
    if (!name) {
        print_err(fmt::format("usage: tarn workflow {} <name>\n", verb));
        return 1;
    }
    if (refuse_name(verb, name)) return 1;
    auto wf = workflow_set_enabled(root, *name, verb == "enable");
    if (!wf) {
        print_err(fmt::format("Workflow not found: {}\n", *name));
        return 1;
    }
    if (json) print_out(json_compact(workflow_json(*wf)) + "\n");
    else print_out(fmt::format("Workflow \"{}\" is now {}.\n", *name, wf->enabled ? "active" : "disabled"));
    return 0;
}

uint32_t cmd_run(const fs::path& root, const Words& w) {
    const auto name = w.first();
    if (refuse_name("run", name)) return 1;
    auto wf = name ? workflow_load_one(root, *name) : std::nullopt;
    if (!wf) {
        print_err(fmt::format("Workflow not found: {}\n", name.value_or("")));
        return 1;
    }
    const size_t n = workflow_step_count(*wf);
    print_out(fmt::format("▶ running workflow \"{}\" ({} step{})\n", wf->name, n, plural(n)));
    const RunNowResult result = workflow_run_now(root, *wf, WorkflowTrigger::manual, env_session());
    print_out(result.output);
    if (result.success) {
        print_out(fmt::format("✓ workflow \"{}\" completed.\n", wf->name));
        return 0;
    }
    const uint32_t status = failed_run_status(result.run);
    print_err(fmt::format("✗ workflow \"{}\" failed.\n", wf->name));
    return status;
}

// A member as a list of strings: one non-empty string, or an array's non-empty strings.
std::vector<std::string> json_strings(const Json& req, std::string_view key) {
    std::vector<std::string> out;
    auto it = req.find(std::string(key));
    if (it == req.end()) return out;
    if (it->is_string()) {
        if (!it->get_ref<const std::string&>().empty()) out.push_back(it->get<std::string>());
    } else if (it->is_array()) {
        for (const Json& e : *it)
            if (e.is_string() && !e.get_ref<const std::string&>().empty()) out.push_back(e.get<std::string>());
    }
    return out;
}

Json error_reply(std::string message) { return Json{{"error", std::move(message)}}; }

bool is_true(const Json& req, std::string_view key) { return json_bool(req, key) == true; }

Json engine_add(const fs::path& root, const Json& req) {
    const std::string name(trim(json_str(req, "name").value_or("")));
    if (name.empty()) return error_reply("workflow add: name is required");
    if (auto refusal = workflow_name_refusal("add", name)) return error_reply(*refusal);
    auto runs = json_strings(req, "run");
    if (runs.empty()) runs = json_strings(req, "runs");
    if (runs.empty()) return error_reply("workflow add: at least one `run` step is required");
    WorkflowTriggers t;
    t.schedule = json_strings(req, "cron");
    t.workflow_dispatch = is_true(req, "dispatch") || is_true(req, "workflow_dispatch");
    if (auto ch = json_str(req, "channel"); ch && !ch->empty()) t.channel = *ch;
    t.issue = json_strings(req, "issue");
    t.idle = is_true(req, "idle");
    std::optional<WorkflowTriggers> on;
    if (!workflow_triggers_empty(t)) on = std::move(t);
    if (auto refusal = workflow_check_triggers(on)) return error_reply(*refusal);
    if (auto refusal = workflow_check_steps(runs)) return error_reply("workflow add: " + *refusal);
    std::optional<std::string> session = json_str(req, "session");
    if (session && session->empty()) session.reset();
    WorkflowSpec wf = new_workflow(name, runs, std::move(on), std::move(session));
    if (auto written = workflow_write(root, wf); !written)
        return error_reply("workflow add: " + written.error().message);
    if (auto back = workflow_load_one(root, name)) {
        back->created = workflow_file_mtime_iso(workflow_target_path(root, name));
        return workflow_json(*back);
    }
    return workflow_json(wf);
}

Json run_summary(const WorkflowRun& r) {
    Json o = workflow_run_json(r);
    o.erase("steps");
    // The position among the step results, not the step's own index.
    Json failed = nullptr;
    for (size_t i = 0; i < r.steps.size(); ++i)
        if (r.steps[i].timed_out || !r.steps[i].exit_code || *r.steps[i].exit_code != 0) {
            failed = i;
            break;
        }
    Json summary = Json::object();
    for (const char* key : {"id", "workflow", "trigger", "triggerContext", "actor", "startedAt", "finishedAt",
                            "durationMs", "status", "error", "escalatedIssue"})
        summary[key] = o[key];
    summary["stepCount"] = r.steps.size();
    summary["failedStep"] = failed;
    return summary;
}

Json engine_runs(const fs::path& root, const std::string& name, const Json& req) {
    auto runs = runstore_load(root, name);
    std::reverse(runs.begin(), runs.end());
    const uint64_t offset = json_u64(req, "offset").value_or(0);
    const auto limit = json_u64(req, "limit");
    Json kept = Json::array();
    for (size_t i = size_t(std::min<uint64_t>(offset, runs.size())); i < runs.size(); ++i) {
        if (limit && *limit > 0 && kept.size() >= *limit) break;
        kept.push_back(run_summary(runs[i]));
    }
    Json reply = Json::object();
    const size_t kept_n = kept.size();
    reply["runs"] = std::move(kept);
    reply["total"] = runs.size();
    reply["offset"] = offset;
    reply["hasMore"] = offset + kept_n < runs.size();
    return reply;
}

}  // namespace wfcmd

fs::path cron_roots_path(const fs::path& state_dir) { return state_dir / "cron-roots.json"; }

std::vector<fs::path> cron_roots_load(const fs::path& state_dir) {
    auto text = plat::read_private_file(cron_roots_path(state_dir));
    if (!text || !*text) return {};
    auto v = json_parse(**text);
    if (!v || !v->is_array()) return {};
    std::vector<fs::path> roots;
    for (const Json& e : *v) {
        if (!e.is_string()) return {};
        roots.emplace_back(e.get<std::string>());
    }
    return roots;
}

Result<void> cron_roots_save(const fs::path& state_dir, const std::vector<fs::path>& roots) {
    (void)plat::create_private_dir_all(state_dir, "the state directory");
    Json list = Json::array();
    for (const auto& r : roots) list.push_back(r.string());
    return plat::write_private_file_atomic(cron_roots_path(state_dir), json_compact(list));
}

Result<bool> cron_roots_register(const fs::path& state_dir, const fs::path& root) {
    (void)plat::create_private_dir_all(state_dir, "the state directory");
    bool added = false;
    auto updated =
        plat::shared_file_update(cron_roots_path(state_dir), [&](const std::optional<std::string>&) {
            // Read again under the lock: another command may have registered meanwhile.
            auto roots = cron_roots_load(state_dir);
            if (std::find(roots.begin(), roots.end(), root) != roots.end()) return std::optional<std::string>();
            roots.push_back(root);
            std::sort(roots.begin(), roots.end());
            Json list = Json::array();
            for (const auto& r : roots) list.push_back(r.string());
            added = true;
            return std::optional<std::string>(json_compact(list));
        });
    if (!updated) return fail(updated.error());
    return added;
}

bool root_has_cron_workflows(const fs::path& root) {
    for (const auto& w : workflow_load(root))
        if (w.on && !w.on->schedule.empty()) return true;
    return false;
}

uint32_t workflow_command(const std::vector<std::string>& words) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) cwd = ".";
    const fs::path root = project_root_of(cwd);
    const bool help = std::any_of(words.begin(), words.end(), [](const auto& w) { return w == "--help" || w == "-h"; });
    const std::string verb = help ? "--help" : words.empty() ? "" : words.front();
    const std::vector<std::string> args(words.empty() ? words.end() : words.begin() + 1, words.end());
    const bool json = std::find(words.begin(), words.end(), "--json") != words.end();
    const wfcmd::Words w = wfcmd::words_of(args);

    wfcmd::register_cron_root(root, json);

    if (verb == "add") return wfcmd::cmd_add(root, w, json);
    if (verb == "list" || verb == "ls") return wfcmd::cmd_list(root, json);
    if (verb == "show") return wfcmd::cmd_show(root, w, json);
    if (verb == "remove" || verb == "rm") return wfcmd::cmd_remove(root, w);
    if (verb == "enable" || verb == "disable") return wfcmd::cmd_enable(root, verb, w, json);
    if (verb == "run") return wfcmd::cmd_run(root, w);
    if (verb == "guide") {
        print_out(kWorkflowGuide);
        return 0;
    }
    if (verb == "help" || verb.empty() || verb == "--help" || verb == "-h") {
        print_out(kWorkflowHelp);
        return 0;
    }
    print_err(fmt::format("Unknown: tarn workflow {}. Try: tarn workflow help\n", verb));
    return 1;
}

Json workflow_engine(const Json& request) {
    using namespace wfcmd;
    const Json req = request.is_object() ? request : Json::object();
    const fs::path root = project_root_of(json_str(req, "cwd").value_or("."));
    const std::string op = json_str(req, "op").value_or("");
    if (op == "list") {
        // Each workflow with its last run's summary, so a reader such as the brief can tell the
        // ones whose last run failed without a request per workflow.
        Json list = Json::array();
        for (const auto& w : workflow_load(root)) {
            Json item = workflow_json(w);
            if (auto runs = runstore_load(root, w.name); !runs.empty()) item["lastRun"] = run_summary(runs.back());
            list.push_back(std::move(item));
        }
        return list;
    }
    if (op == "add") return engine_add(root, req);
    const bool named = op == "show" || op == "runs" || op == "run-detail" || op == "enable" || op == "disable" ||
                       op == "remove" || op == "run";
    if (!named) return error_reply(fmt::format("unknown workflow op '{}'", op));
    const std::string name = json_str(req, "name").value_or("");
    if (auto refusal = workflow_name_refusal(op, name)) return error_reply(*refusal);
    const std::string not_found = fmt::format("Workflow not found: {}", name);
    if (op == "show") {
        auto text = workflow_read_text(root, name);
        auto wf = text ? workflow_parse(*text) : std::nullopt;
        if (!wf) return error_reply(not_found);
        return Json{{"meta", workflow_json(*wf)}, {"yaml", *text}};
    }
    if (op == "runs") return engine_runs(root, name, req);
    if (op == "run-detail") {
        const std::string id = json_str(req, "runId").value_or(json_str(req, "id").value_or(""));
        Json run = nullptr;
        for (const auto& r : runstore_load(root, name))
            if (r.id == id) {
                run = workflow_run_json(r);
                break;
            }
        return Json{{"run", std::move(run)}};
    }
    if (op == "enable" || op == "disable") {
        auto wf = workflow_set_enabled(root, name, op == "enable");
        if (!wf) return error_reply(not_found);
        return Json{{"success", true}, {"meta", workflow_json(*wf)}};
    }
    if (op == "remove") {
        if (!workflow_remove(root, name)) return error_reply(not_found);
        return Json{{"success", true}};
    }
    auto wf = workflow_load_one(root, name);
    if (!wf) return error_reply(not_found);
    const RunNowResult result = workflow_run_now(root, *wf, WorkflowTrigger::manual, json_str(req, "actor"));
    return Json{{"output", result.output}};
}

}  // namespace tarn::issue
