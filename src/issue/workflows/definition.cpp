#include "issue/workflows/definition.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/yaml.hpp"
#include "issue/storage/record.hpp"
#include "issue/storage/store.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace tarn::issue {

namespace wffile {

const Json* member(const Json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(std::string(key));
    return it == j.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& j, std::string_view key) {
    const Json* v = member(j, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::string> nonempty_string_member(const Json& j, std::string_view key) {
    auto s = string_member(j, key);
    if (s && s->empty()) return std::nullopt;
    return s;
}

std::optional<WorkflowTriggers> triggers_of(const Json& on) {
    if (!on.is_object()) return std::nullopt;
    WorkflowTriggers t;
    if (const Json* s = member(on, "schedule"); s && s->is_array())
        for (const Json& e : *s)
            if (auto cron = nonempty_string_member(e, "cron")) t.schedule.push_back(*cron);
    t.workflow_dispatch = member(on, "workflow_dispatch") != nullptr;
    t.channel = nonempty_string_member(on, "channel");
    if (const Json* s = member(on, "issue"); s && s->is_array())
        for (const Json& e : *s)
            if (e.is_string()) t.issue.push_back(e.get<std::string>());
    if (const Json* idle = member(on, "idle")) t.idle = !(idle->is_boolean() && !idle->get<bool>());
    if (workflow_triggers_empty(t)) return std::nullopt;
    return t;
}

std::vector<WorkflowJob> jobs_of(const Json& jobs) {
    std::vector<WorkflowJob> out;
    if (!jobs.is_object()) return out;
    for (const auto& [key, value] : jobs.items()) {
        const Json* steps = member(value, "steps");
        if (!steps || !steps->is_array()) continue;
        WorkflowJob job{key, {}};
        for (const Json& s : *steps) {
            auto run = nonempty_string_member(s, "run");
            if (!run) continue;
            job.steps.push_back({*run, string_member(s, "name")});
        }
        if (!job.steps.empty()) out.push_back(std::move(job));
    }
    return out;
}

// Jobs and schedules have one shape in the file and in JSON.
Json jobs_json(const std::vector<WorkflowJob>& jobs) {
    Json out = Json::object();
    for (const auto& job : jobs) {
        Json steps = Json::array();
        for (const auto& s : job.steps) {
            Json step = Json::object();
            if (s.name) step["name"] = *s.name;
            step["run"] = s.run;
            steps.push_back(std::move(step));
        }
        out[job.name] = Json{{"steps", std::move(steps)}};
    }
    return out;
}

Json schedule_json(const std::vector<std::string>& crons) {
    Json out = Json::array();
    for (const auto& c : crons) out.push_back(Json{{"cron", c}});
    return out;
}

std::optional<uint64_t> mtime_ms(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    return uint64_t(st.st_mtim.tv_sec) * 1000 + uint64_t(st.st_mtim.tv_nsec) / 1000000;
}


// The first whitespace-separated word names a tarn call when what follows its last "/" is the
// program's name.
bool names_tarn(std::string_view run) {
    std::string_view s = trim_start(run);
    size_t end = 0;
    while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
    std::string_view word = s.substr(0, end);
    if (auto slash = word.rfind('/'); slash != std::string_view::npos) word = word.substr(slash + 1);
    return word == "quarn" || word == "tarn";
}

bool has_unquoted_lt(std::string_view run) {
    bool dq = false, sq = false;
    for (size_t i = 0; i < run.size(); ++i) {
        const char c = run[i];
        if (c == '\\' && !sq) {
            ++i;
        } else if (c == '"' && !sq) {
            dq = !dq;
        } else if (c == '\'' && !dq) {
            sq = !sq;
        } else if (c == '<' && !dq && !sq) {
            return true;
        }
    }
    return false;
}

constexpr std::string_view kUnquotedLt =
    "step contains an unquoted `<`, which the shell reads as an input redirection rather than as text. A "
    "`quarn`/`tarn` step does not redirect stdin, so this is almost always a quote that closed earlier than "
    "intended — an inner `\\\"` inside the message body ends the argument, and the next `<word>` becomes a "
    "redirect (`sh: word: No such file or directory` at run time). Remove the inner quotes and angle brackets "
    "from the body, or wrap the whole command in `sh -c '…'` if the redirection is deliberate.";

}  // namespace wffile

std::string_view workflow_trigger_name(WorkflowTrigger t) {
    switch (t) {
        case WorkflowTrigger::schedule: return "schedule";
        case WorkflowTrigger::manual: return "manual";
        case WorkflowTrigger::dispatch: return "dispatch";
        case WorkflowTrigger::issue: return "issue";
        case WorkflowTrigger::channel: return "channel";
        case WorkflowTrigger::idle: return "idle";
    }
    return "manual";
}

std::optional<std::string> workflow_file_text(const fs::path& path) {
    auto text = plat::read_private_file(path);
    if (!text || !*text) return std::nullopt;
    return std::move(**text);
}

fs::path workflows_dir(const fs::path& root) { return root / ".tarnkit" / "workflows"; }

fs::path workflow_file_path(const fs::path& root, std::string_view name) {
    return workflows_dir(root) / (std::string(name) + ".yaml");
}

bool workflow_name_valid(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    return true;
}

std::optional<std::string> workflow_name_refusal(std::string_view op, std::string_view name) {
    if (workflow_name_valid(name)) return std::nullopt;
    return fmt::format("workflow {}: invalid name '{}'", op, name);
}

Result<WorkflowSpec> workflow_parse_checked(std::string_view text) {
    auto docs = yaml_documents_parse(text);
    if (!docs) return fail(docs.error());
    if (docs->size() != 1) return failf("holds {} YAML documents, not one", docs->size());
    const Json& doc = docs->front();
    auto name = wffile::string_member(doc, "name");
    if (!name) return fail("has no `name` text, so it is not a workflow");
    WorkflowSpec wf;
    wf.name = *name;
    if (const Json* on = wffile::member(doc, "on")) wf.on = wffile::triggers_of(*on);
    if (const Json* jobs = wffile::member(doc, "jobs")) wf.jobs = wffile::jobs_of(*jobs);
    wf.session = wffile::string_member(doc, "session");
    if (const Json* e = wffile::member(doc, "enabled"); e && e->is_boolean() && !e->get<bool>()) wf.enabled = false;
    return wf;
}

std::optional<WorkflowSpec> workflow_parse(std::string_view text) {
    auto wf = workflow_parse_checked(text);
    if (!wf) return std::nullopt;
    return std::move(*wf);
}

std::string workflow_render(const WorkflowSpec& wf) {
    Json doc = Json::object();
    doc["name"] = wf.name;
    if (wf.session) doc["session"] = *wf.session;
    if (!wf.enabled) doc["enabled"] = false;
    if (wf.on && !workflow_triggers_empty(*wf.on)) {
        const WorkflowTriggers& t = *wf.on;
        Json on = Json::object();
        if (!t.schedule.empty()) on["schedule"] = wffile::schedule_json(t.schedule);
        if (t.workflow_dispatch) on["workflow_dispatch"] = Json::object();
        if (t.channel) on["channel"] = *t.channel;
        if (!t.issue.empty()) on["issue"] = t.issue;
        if (t.idle) on["idle"] = true;
        doc["on"] = std::move(on);
    }
    Json jobs = wffile::jobs_json(wf.jobs);
    if (wf.jobs.empty()) jobs["run"] = Json{{"steps", Json::array()}};
    doc["jobs"] = std::move(jobs);
    // Only JSON strings, booleans, objects and arrays reach the writer, all of which it renders.
    return yaml_emit(doc).value_or("");
}

std::optional<uint64_t> path_age_ms(const fs::path& path) {
    auto mtime = wffile::mtime_ms(path);
    const uint64_t now = now_ms();
    if (!mtime || *mtime > now) return std::nullopt;
    return now - *mtime;
}

std::optional<std::string> workflow_file_mtime_iso(const fs::path& path) {
    auto ms = wffile::mtime_ms(path);
    if (!ms) return std::nullopt;
    return utc_timestamp_at_ms(*ms);
}

namespace wffile {

bool entry_exists(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

// The file that holds the workflow called `name`: `<name>.yaml`, else `<name>.yml`.
std::optional<fs::path> file_of(const fs::path& root, std::string_view name) {
    for (const char* ext : {".yaml", ".yml"}) {
        fs::path p = workflows_dir(root) / (std::string(name) + ext);
        if (entry_exists(p)) return p;
    }
    return std::nullopt;
}

// One workflow file read and parsed as what a workspace member may have committed: no link, no
// device, nothing past the YAML bound, and its `name` must be its file's name, so that the name
// the verbs and the scheduler use leads to this file and no other.
Result<WorkflowSpec> read_file(const fs::path& path, std::string* text_out = nullptr) {
    auto text = plat::read_untrusted_file(path, kYamlMaxBytes);
    if (!text) return failf("workflow file {}", text.error().message);
    if (!*text) return failf("workflow file {}: gone", path.string());
    auto wf = workflow_parse_checked(**text);
    if (!wf) return failf("workflow file {}: {}", path.string(), wf.error().message);
    const std::string stem = path.stem().string();
    if (wf->name != stem)
        return failf("workflow file {}: its `name` is '{}', not '{}' — a workflow lives in the file named after it, "
                     "so this one is skipped; rename the file or the name",
                     path.string(), wf->name, stem);
    if (text_out) *text_out = std::move(**text);
    return wf;
}

}  // namespace wffile

std::vector<WorkflowSpec> workflow_load(const fs::path& root, std::vector<std::string>* problems) {
    std::vector<WorkflowSpec> out;
    std::error_code ec;
    fs::directory_iterator it(workflows_dir(root), ec);
    if (ec) return out;
    std::vector<fs::path> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto ext = it->path().extension();
        if (ext == ".yaml" || ext == ".yml") files.push_back(it->path());
    }
    // Directory order is arbitrary; a fixed order keeps the listing and its warnings stable.
    std::sort(files.begin(), files.end());
    for (const auto& p : files) {
        // `<name>.yml` is the workflow only when there is no `<name>.yaml`.
        if (p.extension() == ".yml" && wffile::entry_exists(fs::path(p).replace_extension(".yaml"))) {
            if (problems)
                problems->push_back(fmt::format("workflow file {}: {} holds this name, so this one is skipped",
                                                p.string(), fs::path(p).replace_extension(".yaml").string()));
            continue;
        }
        auto wf = wffile::read_file(p);
        if (!wf) {
            if (problems) problems->push_back(wf.error().message);
            continue;
        }
        wf->created = workflow_file_mtime_iso(p);
        out.push_back(std::move(*wf));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const WorkflowSpec& a, const WorkflowSpec& b) { return a.name < b.name; });
    return out;
}

std::optional<std::string> workflow_read_text(const fs::path& root, std::string_view name) {
    if (!workflow_name_valid(name)) return std::nullopt;
    auto path = wffile::file_of(root, name);
    if (!path) return std::nullopt;
    std::string text;
    if (!wffile::read_file(*path, &text)) return std::nullopt;
    return text;
}

std::optional<WorkflowSpec> workflow_load_one(const fs::path& root, std::string_view name) {
    if (!workflow_name_valid(name)) return std::nullopt;
    auto path = wffile::file_of(root, name);
    if (!path) return std::nullopt;
    auto wf = wffile::read_file(*path);
    if (!wf) return std::nullopt;
    return std::move(*wf);
}

fs::path workflow_target_path(const fs::path& root, std::string_view name) {
    return wffile::file_of(root, name).value_or(workflow_file_path(root, name));
}

namespace wffile {

// The name of the other workflow a file holds, when it holds one: that file is its, not ours to
// replace or remove.
std::optional<std::string> other_workflow_in(const fs::path& file, std::string_view name) {
    auto text = plat::read_untrusted_file(file, kYamlMaxBytes);
    if (!text || !*text) return std::nullopt;
    auto there = workflow_parse(**text);
    if (!there || there->name == name) return std::nullopt;
    return there->name;
}

}  // namespace wffile

Result<void> workflow_write(const fs::path& root, const WorkflowSpec& wf) {
    if (auto refusal = workflow_name_refusal("write", wf.name)) return fail(*refusal);
    std::error_code ec;
    fs::create_directories(workflows_dir(root), ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", workflows_dir(root).string(), ec.message()));
    const fs::path target = workflow_target_path(root, wf.name);
    if (auto other = wffile::other_workflow_in(target, wf.name))
        return failf("{} holds workflow '{}', not '{}' — not overwritten", target.string(), *other, wf.name);
    // The temporary name carries a per-process counter, so two threads writing one workflow never
    // share a temporary file.
    return atomic_write_tmp(target, workflow_render(wf));
}

bool workflow_remove(const fs::path& root, std::string_view name) {
    if (!workflow_name_valid(name)) return false;
    auto path = wffile::file_of(root, name);
    if (!path || wffile::other_workflow_in(*path, name)) return false;
    std::error_code ec;
    return fs::remove(*path, ec) && !ec;
}

std::optional<WorkflowSpec> workflow_set_enabled(const fs::path& root, std::string_view name, bool enabled) {
    auto wf = workflow_load_one(root, name);
    if (!wf) return std::nullopt;
    wf->enabled = enabled;
    if (!workflow_write(root, *wf)) return std::nullopt;
    return wf;
}

size_t workflow_step_count(const WorkflowSpec& wf) {
    size_t n = 0;
    for (const auto& j : wf.jobs) n += j.steps.size();
    return n;
}

Json workflow_json(const WorkflowSpec& wf) {
    Json out = Json::object();
    out["name"] = wf.name;
    if (wf.on && !workflow_triggers_empty(*wf.on)) {
        const WorkflowTriggers& t = *wf.on;
        Json on = Json::object();
        if (!t.schedule.empty()) on["schedule"] = wffile::schedule_json(t.schedule);
        if (t.workflow_dispatch) on["workflow_dispatch"] = true;
        if (t.idle) on["idle"] = true;
        if (t.channel) on["channel"] = *t.channel;
        if (!t.issue.empty()) on["issue"] = t.issue;
        out["on"] = std::move(on);
    }
    Json jobs = wffile::jobs_json(wf.jobs);
    out["jobs"] = std::move(jobs);
    out["session"] = json_or_null(wf.session);
    if (!wf.enabled) out["enabled"] = false;
    if (wf.created) out["created"] = *wf.created;
    return out;
}

Json workflow_json_list(const std::vector<WorkflowSpec>& list) {
    Json out = Json::array();
    for (const auto& w : list) out.push_back(workflow_json(w));
    return out;
}

bool workflow_triggers_empty(const WorkflowTriggers& t) {
    return t.schedule.empty() && !t.workflow_dispatch && !t.channel && t.issue.empty() && !t.idle;
}

std::string workflow_trigger_label(const std::optional<WorkflowTriggers>& on) {
    if (!on || workflow_triggers_empty(*on)) return "manual";
    std::vector<std::string> parts;
    if (!on->schedule.empty()) parts.push_back(fmt::format("schedule({})", fmt::join(on->schedule, ", ")));
    if (on->workflow_dispatch) parts.emplace_back("workflow_dispatch");
    if (on->channel) parts.push_back(fmt::format("channel({})", *on->channel));
    if (!on->issue.empty()) parts.push_back(fmt::format("issue({})", fmt::join(on->issue, "/")));
    if (on->idle) parts.emplace_back("idle");
    return fmt::format("{}", fmt::join(parts, " "));
}

std::optional<std::string> workflow_check_triggers(const std::optional<WorkflowTriggers>& on) {
    if (!on || workflow_triggers_empty(*on)) return std::nullopt;
    if (!on->schedule.empty() || on->workflow_dispatch || on->idle || on->channel) return std::nullopt;
    return "trigger `issue` is declared, but this daemon has no firing engine for it — the workflow would never "
           "run. Use one of: schedule, dispatch, workflow_dispatch, idle, channel. (An `issue` trigger still "
           "parses in an existing file; it just never fires.)";
}

std::optional<std::string> workflow_check_steps(const std::vector<std::string>& runs) {
    for (const auto& run : runs) {
        plat::SpawnOptions opts;
        opts.argv = {"sh", "-n", "-c", run};
        opts.in = plat::Stdio::null;
        opts.out = plat::Stdio::pipe;
        opts.err = plat::Stdio::pipe;
        // A shell that cannot be started lets the step through: the checker never refuses on its own account.
        if (auto checked = plat::run_capture(std::move(opts)); checked && !checked->status.success()) {
            std::string why(trim(utf8_lossy(checked->err)));
            if (why.empty()) why = "sh rejected it";
            return "step is not valid shell and could never run: " + why;
        }
        if (wffile::names_tarn(run) && wffile::has_unquoted_lt(run)) return std::string(wffile::kUnquotedLt);
    }
    return std::nullopt;
}

}  // namespace tarn::issue
