#include "issue/workflows/cron.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "foundation/http/client.hpp"
#include "foundation/http/error.hpp"
#include "foundation/http/url.hpp"
#include "issue/command.hpp"
#include "issue/workflows/command.hpp"
#include "issue/workflows/exec.hpp"
#include "issue/workflows/runs.hpp"
#include "platform/files.hpp"

namespace tarn::issue {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoBaseline =
    "the departure detector starts with NO baseline, so a workflow that left the schedule while this daemon was down "
    "will not be reported";

// Names and reasons come from committed workflow files and the scheduler's replies.
void cron_log(std::string_view text) { log_line(terminal_safe(fmt::format("[tarnkit:cron] {}", text))); }

Json roots_json(const std::vector<fs::path>& roots) {
    Json list = Json::array();
    for (const auto& r : roots) list.push_back(r.string());
    return list;
}

// The parse error of a text that should be an unsigned 64-bit decimal, worded as the number
// parser words it; nothing when it parses.
std::optional<std::string> u64_parse_error(std::string_view text) {
    if (parse_u64_decimal(text)) return std::nullopt;
    if (text.empty()) return "cannot parse integer from empty string";
    const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "number too large to fit in target type";
    return "invalid digit found in string";
}

// Creates `<state>/.tarnkit` and writes `bytes` to `path` through a temporary sibling, so a crash
// mid-write leaves the old value rather than one that reads back as 0 or as no baseline.
Result<void> persist(const fs::path& state_dir, const fs::path& path, std::string_view bytes) {
    if (auto made = plat::create_private_dir_all(state_dir / ".tarnkit", "the state directory's .tarnkit folder");
        !made)
        return made;
    return plat::write_private_file_atomic(path, bytes);
}

// One tick's view of the hosted projects.
struct Scan {
    std::vector<fs::path> roots;                       // scan order
    std::map<fs::path, std::vector<Json>> entries;     // every scanned root's cron entries
    std::vector<Json> payload;
    std::vector<std::pair<std::string, fs::path>> claims;  // in claim order
    std::vector<std::string> collisions;
    std::vector<std::string> problems;  // workflow files that could not be scheduled, and why
    std::string fingerprint;
};

Scan cron_scan(const CronLoopState& state, const CronLoopInput& in) {
    Scan s;
    auto add = [&](const fs::path& root) {
        if (std::find(s.roots.begin(), s.roots.end(), root) == s.roots.end()) s.roots.push_back(root);
    };
    if (in.own_root) add(*in.own_root);
    if (in.live)
        for (const auto& dir : session::session_registry_directories(*in.live))
            if (!dir.empty()) add(resolve_project_root(dir));
    std::sort(s.roots.begin(), s.roots.end());
    for (const auto& r : s.roots) s.entries[r] = cron_workflow_entries(r, &s.problems);
    for (const auto& r : state.registry) {
        if (s.entries.contains(r)) continue;
        auto entries = cron_workflow_entries(r, &s.problems);
        if (entries.empty()) continue;
        s.roots.push_back(r);
        s.entries[r] = std::move(entries);
    }
    std::sort(s.roots.begin(), s.roots.end());

    for (const auto& r : s.roots)
        for (const Json& e : s.entries[r]) {
            const std::string name = e["name"].get<std::string>();
            const bool claimed =
                std::any_of(s.claims.begin(), s.claims.end(), [&](const auto& c) { return c.first == name; });
            if (claimed) {
                if (std::find(s.collisions.begin(), s.collisions.end(), name) == s.collisions.end())
                    s.collisions.push_back(name);
                continue;
            }
            s.claims.emplace_back(name, r);
            s.payload.push_back(e);
        }

    Json fp = Json::object();
    fp["roots"] = roots_json(s.roots);
    fp["workflows"] = s.payload;
    s.fingerprint = json_compact(fp);
    return s;
}

std::vector<fs::path> roots_with_cron(const Scan& s) {
    std::vector<fs::path> out;
    for (const auto& r : s.roots)
        if (!s.entries.at(r).empty()) out.push_back(r);
    return out;
}

void print_summary(CronLoopState& state, const Scan& s) {
    const size_t entries = s.payload.size();
    const size_t enabled = size_t(std::count_if(s.payload.begin(), s.payload.end(), [](const Json& e) {
        return !(e.contains("enabled") && e["enabled"].is_boolean() && !e["enabled"].get<bool>());
    }));
    std::set<fs::path> claiming;
    for (const auto& c : s.claims) claiming.insert(c.second);
    const CronCounts counts{enabled, entries, claiming.size(), s.roots.size()};
    if (!state.summary || *state.summary != counts) {
        const std::string_view word = counts[3] == 1 ? "root" : "roots";
        if (entries == 0)
            cron_log(fmt::format("NO cron workflows scheduled — scanned {} project {}, none declares one, so NOTHING "
                                 "will fire from this daemon",
                                 counts[3], word));
        else if (enabled == 0)
            cron_log(fmt::format("NO cron workflows will fire — all {} declared across {} of {} scanned project {} are "
                                 "DISABLED",
                                 entries, counts[2], counts[3], word));
        else
            cron_log(fmt::format("scheduling {} cron workflow(s){} across {} of {} scanned project {}", enabled,
                                 enabled == entries ? std::string() : fmt::format(" ({} disabled)", entries - enabled),
                                 counts[2], counts[3], word));
        state.summary = counts;
    }
    for (const auto& name : s.collisions)
        cron_log(fmt::format("WARNING: workflow name '{}' is declared as cron in MORE THAN ONE hosted project — the "
                             "shared due-run collection can't disambiguate, so only the first project's copy is "
                             "scheduled. Rename the colliding workflow(s) to schedule both.",
                             name));
}

// After a successful sync: departures and arrivals against the baseline, and the new baseline.
void settle_names(CronLoopState& state, const CronLoopInput& in, const Scan& s) {
    std::vector<std::string> names;
    for (const Json& e : s.payload) names.push_back(e["name"].get<std::string>());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (state.baseline) {
        for (const auto& old : *state.baseline)
            if (!std::binary_search(names.begin(), names.end(), old))
                cron_log(fmt::format("WARNING: scheduled workflow '{}' left the cron schedule and will NOT fire again "
                                     "— deleted, renamed, schedule trigger removed, or its project root is no longer "
                                     "hosted (a disabled workflow does not appear here; it stays in the payload as "
                                     "enabled:false)",
                                     old));
        for (const auto& name : names)
            if (std::find(state.baseline->begin(), state.baseline->end(), name) == state.baseline->end())
                cron_log(fmt::format("scheduled workflow '{}' entered the cron schedule", name));
    }
    Json list = Json::array();
    for (const auto& n : names) list.push_back(n);
    const fs::path path = workflow_armed_names_path(in.state_dir);
    if (auto saved = persist(in.state_dir, path, json_compact(list)); !saved)
        cron_log(fmt::format("WARNING: armed-name baseline persist to {} failed: {} — the schedule is pushed and "
                             "unaffected, but the departure detector will have no baseline after a restart, so a "
                             "workflow lost while this daemon is down will not be reported",
                             path.string(), saved.error().message));
    state.baseline = std::move(names);
}

void cursor_save(const CronLoopInput& in, uint64_t cursor) {
    const fs::path path = workflow_runs_cursor_path(in.state_dir);
    if (auto saved = persist(in.state_dir, path, std::to_string(cursor)); !saved)
        cron_log(fmt::format("WARNING: cursor persist to {} failed: {} — the cursor is NOT advancing, so due runs up "
                             "to seq {} will re-execute after a daemon restart",
                             path.string(), saved.error().message, cursor));
}

// A scheduled run's record names the due run it executes, so the cursor can be carried past it
// from the record alone.
constexpr std::string_view kDueRunContext = "due run ";

std::optional<uint64_t> due_seq_of(const WorkflowRun& run) {
    if (run.trigger != WorkflowTrigger::schedule || !run.trigger_context) return std::nullopt;
    if (!run.trigger_context->starts_with(kDueRunContext)) return std::nullopt;
    return parse_u64_decimal(std::string_view(*run.trigger_context).substr(kDueRunContext.size()));
}

// The runs of `roots` whose process ended mid-run, settled (their step groups ended, their records
// marked interrupted). The cursor is carried past a settled scheduled run whose record was written
// but whose cursor was not: the run is not executed a second time.
void settle_orphans(CronLoopState& state, const CronLoopInput& in, const std::vector<fs::path>& roots) {
    uint64_t past = state.cursor;
    for (const auto& root : roots)
        for (const WorkflowRun& run : workflow_inflight_settle_all(root)) {
            cron_log(fmt::format("workflow '{}' run {} was interrupted: the process running it ended mid-run",
                                 run.workflow, run.id));
            if (auto seq = due_seq_of(run)) past = std::max(past, *seq);
        }
    if (past == state.cursor) return;
    state.cursor = past;
    cursor_save(in, past);
}

// The due runs of one `runs` reply, one after another, each in the root that claimed its name.
// Each run's cursor is written once its record is, before its first step.
void run_due(const Json& runs, const Scan& s, const CronLoopInput& in) {
    for (const Json& due : runs) {
        if (!due.is_object() || !due.contains("name") || !due["name"].is_string()) continue;
        const std::string name = due["name"].get<std::string>();
        auto claim = std::find_if(s.claims.begin(), s.claims.end(), [&](const auto& c) { return c.first == name; });
        if (claim == s.claims.end()) {
            cron_log(fmt::format("WARNING: due run '{}' has no hosting project (workflow removed?) — skipped", name));
            continue;
        }
        const fs::path& root = claim->second;
        std::optional<std::string> not_run;
        bool ok = false;
        if (auto wf = workflow_load_one(root, name); !wf) not_run = "not found";
        else if (!wf->enabled) not_run = "disabled";
        else {
            RunContext ctx;
            ctx.trigger = WorkflowTrigger::schedule;
            ctx.actor = "cron";
            const auto seq = due.contains("seq") && due["seq"].is_number_unsigned()
                                 ? std::optional<uint64_t>(due["seq"].get<uint64_t>())
                                 : std::nullopt;
            if (seq) {
                ctx.trigger_context = fmt::format("{}{}", kDueRunContext, *seq);
                ctx.on_started = [&](const WorkflowRun&) { cursor_save(in, *seq); };
            }
            auto run = workflow_execute(root, *wf, ctx);
            // A skipped trigger ran nothing, so it is not reported as a run that went well.
            if (!run) not_run = "it is already running; this trigger was skipped";
            else ok = run->status == WorkflowRunStatus::success;
        }
        if (not_run)
            cron_log(fmt::format("WARNING: due run '{}' was NOT executed by {}: {}", name, root.string(), *not_run));
        else
            cron_log(fmt::format("ran scheduled workflow '{}' (ok={})", name, ok));
    }
}

}  // namespace

std::string workflow_scheduler_url(std::string_view server, std::string_view label) {
    std::string url = service_url(http_to_ws_url(server), label);
    if (url.starts_with("wss://")) url = "https://" + url.substr(6);
    else if (url.starts_with("ws://")) url = "http://" + url.substr(5);
    return url + "/workflows";
}

fs::path workflow_runs_cursor_path(const fs::path& state_dir) { return state_dir / ".tarnkit" / ".workflow-runs-cursor"; }
fs::path workflow_armed_names_path(const fs::path& state_dir) { return state_dir / ".tarnkit" / ".workflow-armed-names"; }

Json cron_workflow_entry(const WorkflowSpec& wf) {
    Json e = Json::object();
    e["name"] = wf.name;
    Json crons = Json::array();
    if (wf.on)
        for (const auto& c : wf.on->schedule) crons.push_back(c);
    e["crons"] = std::move(crons);
    e["session"] = wf.session ? Json(*wf.session) : Json(nullptr);
    e["enabled"] = wf.enabled;
    return e;
}

std::vector<Json> cron_workflow_entries(const fs::path& root, std::vector<std::string>* problems) {
    std::vector<Json> out;
    for (const auto& w : workflow_load(root, problems))
        if (w.on && !w.on->schedule.empty()) out.push_back(cron_workflow_entry(w));
    return out;
}

Result<std::vector<fs::path>> cron_roots_save_merged(const fs::path& state_dir, const std::vector<fs::path>& own) {
    (void)plat::create_private_dir_all(state_dir, "the state directory");
    std::vector<fs::path> merged;
    auto updated = plat::shared_file_update(cron_roots_path(state_dir), [&](const std::optional<std::string>&) {
        merged = own;
        for (const auto& r : cron_roots_load(state_dir))
            if (std::find(merged.begin(), merged.end(), r) == merged.end() && root_has_cron_workflows(r))
                merged.push_back(r);
        std::sort(merged.begin(), merged.end());
        return std::optional<std::string>(json_compact(roots_json(merged)));
    });
    if (!updated) return fail(updated.error());
    return merged;
}

uint64_t cron_cursor_load(const fs::path& state_dir) {
    const fs::path path = workflow_runs_cursor_path(state_dir);
    auto text = plat::read_private_file(path);
    if (!text) {
        cron_log(fmt::format("WARNING: cursor {} exists but is unreadable ({}) — treating as 0, so the whole due-run "
                             "collection will re-execute",
                             path.string(), text.error().message));
        return 0;
    }
    if (!*text) return 0;
    const std::string_view trimmed = trim(**text);
    if (auto why = u64_parse_error(trimmed)) {
        cron_log(fmt::format("WARNING: cursor {} is unparseable ({}); contents {} — treating as 0, so the whole "
                             "due-run collection will re-execute",
                             path.string(), *why, json_compact(Json(utf8_prefix(trimmed, 40)))));
        return 0;
    }
    return *parse_u64_decimal(trimmed);
}

std::optional<std::vector<std::string>> cron_baseline_load(const fs::path& state_dir) {
    const fs::path path = workflow_armed_names_path(state_dir);
    auto text = plat::read_private_file(path);
    if (!text) {
        cron_log(fmt::format("WARNING: armed-name baseline {} exists but is unreadable ({}) — {}", path.string(),
                             text.error().message, kNoBaseline));
        return std::nullopt;
    }
    if (!*text) return std::nullopt;
    auto unparseable = [&](std::string_view why) {
        cron_log(fmt::format("WARNING: armed-name baseline {} is unparseable ({}) — {}", path.string(), why,
                             kNoBaseline));
        return std::nullopt;
    };
    auto v = json_parse(**text);
    if (!v) return unparseable(v.error().message);
    if (!v->is_array()) return unparseable("expected an array of strings");
    std::vector<std::string> names;
    for (const Json& e : *v) {
        if (!e.is_string()) return unparseable("expected an array of strings");
        names.push_back(e.get<std::string>());
    }
    return names;
}

CronLoopState workflow_cron_start(const fs::path& state_dir, const std::optional<fs::path>& own_root) {
    CronLoopState st;
    st.registry = cron_roots_load(state_dir);
    st.cursor = cron_cursor_load(state_dir);
    // Runs the previous daemon left in flight: their step groups go, their records end interrupted.
    CronLoopInput in;
    in.state_dir = state_dir;
    std::vector<fs::path> roots = st.registry;
    if (own_root && std::find(roots.begin(), roots.end(), *own_root) == roots.end()) roots.push_back(*own_root);
    settle_orphans(st, in, roots);
    if (own_root)
        if (const size_t n = workflow_runs_reconcile(*own_root); n > 0)
            cron_log(fmt::format("reconciled {} workflow run(s) interrupted by a daemon restart", n));
    st.baseline = cron_baseline_load(state_dir);
    return st;
}

asio::awaitable<void> workflow_cron_tick(CronLoopState& state, const CronLoopInput& in) {
    const std::optional<std::string> token = co_await resolve_credentials(in.credential);

    auto scan_job = [&] {
        Scan s = cron_scan(state, in);
        settle_orphans(state, in, s.roots);
        const auto with_cron = roots_with_cron(s);
        if (with_cron != state.registry) {
            // A failed write is not worth a line: the next change writes again.
            if (auto merged = cron_roots_save_merged(in.state_dir, with_cron)) state.registry = std::move(*merged);
            else state.registry = with_cron;
        }
        return s;
    };
    const Scan scan = co_await run_blocking(scan_job);
    // A file that cannot be scheduled is said once, and again only after it changes; the other
    // workflows are scheduled all the same.
    for (const auto& p : scan.problems)
        if (std::find(state.problems.begin(), state.problems.end(), p) == state.problems.end())
            cron_log(p);
    state.problems = scan.problems;

    if (scan.fingerprint != state.synced_fingerprint) {
        print_summary(state, scan);
        Json body = Json::object();
        body["op"] = "sync";
        body["workflows"] = scan.payload;
        auto synced = co_await json_request("POST", in.scheduler_url, token, json_compact(body));
        if (!synced) {
            cron_log(fmt::format("schedule sync failed: {}", synced.error().message));
        } else {
            state.synced_fingerprint = scan.fingerprint;
            auto settle = [&] { settle_names(state, in, scan); };
            co_await run_blocking(settle);
        }
    }

    Json ask = Json::object();
    ask["op"] = "runs";
    ask["since"] = state.cursor;
    auto reply = co_await json_request("POST", in.scheduler_url, token, json_compact(ask));
    if (!reply) {
        cron_log(fmt::format("collection read failed: {}", reply.error().message));
        co_return;
    }
    const Json& answer = *reply;
    const bool object = answer.is_object();
    const Json runs = object && answer.contains("runs") && answer["runs"].is_array() ? answer["runs"] : Json::array();
    uint64_t head = state.cursor;
    if (object && answer.contains("head") && answer["head"].is_number_unsigned()) head = answer["head"].get<uint64_t>();
    if (!runs.empty()) {
        auto due_job = [&] { run_due(runs, scan, in); };
        co_await run_blocking(due_job);
    }
    if (head == state.cursor) co_return;
    state.cursor = head;
    auto save_job = [&] { cursor_save(in, head); };
    co_await run_blocking(save_job);
}

asio::awaitable<void> workflow_cron_loop(CronLoopInput in) {
    auto start_job = [&] { return workflow_cron_start(in.state_dir, in.own_root); };
    CronLoopState state = co_await run_blocking(start_job);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The test build may shorten the interval (TARN_TEST_CRON_TICK_MS), so tests that wait for a tick
    // do not wait twenty seconds for each.
    const auto tick = test_period("TARN_TEST_CRON_TICK_MS", kCronTickInterval);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // A tick that fails is said and the loop carries on: scheduling must never stop silently.
        try {
            co_await workflow_cron_tick(state, in);
        } catch (const std::exception& e) {
            cron_log(fmt::format("ERROR: tick failed: {} — the next tick carries on", e.what()));
        }
        // Ticks missed while one ran come back to back until the interval has caught up.
        next += tick;
        if (next > std::chrono::steady_clock::now()) {
            timer.expires_at(next);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
}

}  // namespace tarn::issue
