#include "issue/workflows/exec.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/env/file.hpp"
#include "issue/holder.hpp"
#include "issue/storage/record.hpp"
#include "issue/storage/store.hpp"
#include "platform/process.hpp"
#include "platform/stophold.hpp"

namespace tarn::issue {

namespace wfexec {

std::atomic<uint64_t> run_counter{0};

constexpr size_t kHeadChars = kStepOutputMax * 6 / 10;
constexpr size_t kTailChars = kStepOutputMax - kHeadChars;
// How long a step's pipes are still read after its shell ended, for a background child that keeps
// them open: its output is not waited for.
constexpr int kDrainAfterExitMs = 250;

// One output stream as it arrives: its first characters, a window of its last ones and a count,
// which is everything the clipped form needs, decoded as UTF-8 with invalid bytes replaced.
class StreamKeep {
public:
    void feed(std::string_view bytes) {
        pending_.append(bytes);
        // A character cut by the chunk's end waits for its remaining bytes.
        size_t cut = pending_.size();
        for (size_t back = 1; back <= 3 && back <= pending_.size(); ++back) {
            const size_t i = pending_.size() - back;
            const auto c = static_cast<unsigned char>(pending_[i]);
            if (c >= 0xC0) {
                if (utf8_step(std::string_view(pending_).substr(i)).cut) cut = i;
                break;
            }
            if (c < 0x80) break;
        }
        take(utf8_lossy(std::string_view(pending_).substr(0, cut)));
        pending_.erase(0, cut);
    }

    std::string finish() {
        if (!pending_.empty()) take(utf8_lossy(pending_));
        pending_.clear();
        if (count_ <= kStepOutputMax) return head_;
        return fmt::format("{}\n… [{} chars omitted] …\n{}", utf8_prefix(head_, kHeadChars), count_ - kStepOutputMax,
                           last_chars(kTailChars));
    }

private:
    void take(const std::string& text) {
        if (text.empty()) return;
        const size_t n = utf8_length(text);
        if (head_chars_ < kStepOutputMax) {
            const std::string_view part = utf8_prefix(text, kStepOutputMax - head_chars_);
            head_.append(part);
            head_chars_ += utf8_length(part);
        }
        count_ += n;
        tail_.append(text);
        tail_chars_ += n;
        if (tail_chars_ > 4 * kTailChars) {
            tail_ = last_chars(kTailChars);
            tail_chars_ = kTailChars;
        }
    }

    std::string last_chars(size_t keep) const {
        if (tail_chars_ <= keep) return tail_;
        return tail_.substr(utf8_prefix(tail_, tail_chars_ - keep).size());
    }

    std::string pending_, head_, tail_;
    size_t head_chars_ = 0, tail_chars_ = 0, count_ = 0;
};

uint64_t steady_ms() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// The marker of the run executing on this thread, for its steps to record their process group in.
thread_local const InflightOwner* active_owner = nullptr;
thread_local const fs::path* active_marker = nullptr;

// Takes the marker and writes this process as its owner; false when another run holds it.
bool marker_take(const fs::path& marker, InflightOwner& owner) {
    std::error_code ec;
    fs::create_directories(marker.parent_path(), ec);
    int err = 0;
    auto take = [&] {
        err = holder_dir_create(marker, kInflightOwnerFile, inflight_owner_text(owner));
        if (err == EINVAL || err == ENOSYS || err == EIO) {
            // No exclusive rename here: the marker is made bare, then given its owner.
            err = ::mkdir(marker.c_str(), 0777) == 0 ? 0 : errno;
            if (err == 0) inflight_owner_write(marker, owner);
        }
        if (err == 0) holder_litter_sweep(marker, kInflightOwnerFile);
        return err == 0;
    };
    if (take()) return true;
    if (err != EEXIST) return false;
    // A run whose process ended (killed, or a daemon that died) is settled at once: its step's
    // group ended, its record marked interrupted.
    if (workflow_inflight_settle(marker).settled) return take();
    if (inflight_owner_read(marker)) return false;
    auto age = path_age_ms(marker);
    if (age && *age < kInflightStaleMs) return false;
    // A marker without an owner that old was left by a run that died; one whose age cannot be told
    // is tried once more.
    if (age) fs::remove_all(marker, ec);
    return take();
}

// Keeps a long run's marker young between steps: only a crashed run's marker ages.
void marker_touch(const fs::path& marker) {
    std::error_code ec;
    fs::last_write_time(marker, fs::file_time_type::clock::now(), ec);
}

bool step_failed(const WorkflowStepResult& s) { return s.timed_out || !s.exit_code || *s.exit_code != 0; }

std::string cause_of(const WorkflowStepResult& s) {
    if (s.timed_out) return fmt::format("step timed out after {}s", workflow_step_timeout() / 1000);
    if (!s.exit_code) return "step exited with code null (killed/signal)";
    return fmt::format("step exited with code {}", *s.exit_code);
}

std::optional<std::string> escalate(const fs::path& root, const WorkflowSpec& spec, const WorkflowRun& run) {
    if (env_var("TARNKIT_WORKFLOW_ESCALATE") == std::optional<std::string>("0")) return std::nullopt;
    if (run.steps.empty()) return std::nullopt;
    const std::string label = "wf-fail:" + spec.name;
    IssueFilter filter;
    filter.label = label;
    filter.include_archived = true;
    for (const Issue& i : issue_list(root, filter))
        if (i.status != "archived") return std::nullopt;
    const WorkflowStepResult& failing = run.steps.back();
    const std::string cause = cause_of(failing);
    std::vector<std::string> body;
    body.push_back(fmt::format(
        "Workflow **{}** failed on its last run ({} trigger{}). Diagnose the failure and **correct the workflow "
        "definition** so future runs succeed — edit it with `tarn workflow` (see `tarn workflow --help`), or "
        "pause/remove it if it's obsolete.",
        spec.name, workflow_trigger_name(run.trigger), run.trigger_context ? " · " + *run.trigger_context : ""));
    body.emplace_back("");
    body.emplace_back("## Failure");
    body.push_back("- Cause: " + cause);
    body.push_back(fmt::format("- Failed step: #{} — `{}`", failing.index, failing.cmd));
    body.push_back(fmt::format("- Run id: {}  ·  finished: {}", run.id, run.finished_at.value_or("")));
    body.emplace_back("");
    body.emplace_back("## Workflow definition");
    body.emplace_back("```");
    body.push_back("name: " + spec.name);
    body.emplace_back("steps:");
    size_t n = 0;
    for (const auto& job : spec.jobs)
        for (const auto& step : job.steps) body.push_back(fmt::format("  {}. {}", n++, step.run));
    if (n == 0) body.emplace_back("  (no steps)");
    body.emplace_back("```");
    body.emplace_back("");
    body.emplace_back("## Failed step stderr (tail)");
    body.emplace_back("```");
    body.push_back(failing.stderr_text.empty() ? "(none)" : runstore_clip_output(failing.stderr_text, 3000));
    body.emplace_back("```");
    body.emplace_back("");
    body.emplace_back("## Failed step stdout (tail)");
    body.emplace_back("```");
    body.push_back(failing.stdout_text.empty() ? "(none)" : runstore_clip_output(failing.stdout_text, 1500));
    body.emplace_back("```");

    NewIssue issue;
    issue.title = fmt::format("Fix failing workflow \"{}\" ({})", spec.name, cause);
    issue.labels = {"workflow", "automation", "auto-escalated", label};
    issue.verify = Json{{"type", "agent"},
                        {"text", fmt::format("The workflow \"{}\" is corrected (or removed/paused) so it no longer "
                                             "fails with: {}",
                                             spec.name, cause)}};
    issue.scope = spec.session ? "session" : "project";
    issue.session = spec.session;
    issue.body = fmt::format("{}", fmt::join(body, "\n"));
    auto created = issue_create(root, issue);
    if (!created) return std::nullopt;
    return created->id;
}

}  // namespace wfexec

ClockReading workflow_clock_now() {
    const uint64_t ms = now_ms();
    return {utc_timestamp_at_ms(ms), ms};
}

uint64_t workflow_step_timeout() { return env_u64_or("TARNKIT_WORKFLOW_STEP_TIMEOUT_MS", 120'000); }

std::string workflow_run_id(std::string_view name, std::string_view started_at, uint64_t start_ms, uint64_t counter) {
    const std::string text = fmt::format("{}:{}:{}:{}", name, started_at, start_ms, counter);
    uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    static constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string digits;
    do {
        digits.insert(digits.begin(), kDigits[h % 36]);
        h /= 36;
    } while (h != 0);
    if (digits.size() < 7) digits.insert(0, 7 - digits.size(), '0');
    return digits.substr(0, 7);
}

std::optional<WorkflowRun> workflow_execute(const fs::path& root, const WorkflowSpec& spec, const RunContext& ctx) {
    const fs::path marker = workflow_inflight_path(root, spec.name);
    const auto self = plat::process_identity(::getpid());
    InflightOwner owner{self.value_or(plat::ProcessIdentity{int32_t(::getpid()), 0}), std::nullopt, std::nullopt};
    if (!wfexec::marker_take(marker, owner)) return std::nullopt;
    struct Release {
        fs::path path;
        ~Release() {
            wfexec::active_owner = nullptr;
            wfexec::active_marker = nullptr;
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } release{marker};

    const auto clock = ctx.clock ? ctx.clock : workflow_clock_now;
    const ClockReading start = clock();
    uint64_t counter = wfexec::run_counter.fetch_add(1);
    WorkflowRun run;
    run.id = workflow_run_id(spec.name, start.iso, start.ms, counter);
    run.workflow = spec.name;
    run.trigger = ctx.trigger;
    run.trigger_context = ctx.trigger_context;
    run.actor = ctx.actor ? ctx.actor : spec.session;
    run.started_at = start.iso;
    // A new id that an older record already carries would replace that record: derive another.
    runstore_append_new(root, run, [&] { return workflow_run_id(spec.name, start.iso, start.ms, ++counter); });
    // From here a settler that finds this process gone marks the record interrupted.
    owner.run = run.id;
    inflight_owner_write(marker, owner);
    wfexec::active_owner = &owner;
    wfexec::active_marker = &marker;
    if (ctx.on_started) ctx.on_started(run);

    const StepRunner runner = ctx.step_runner ? ctx.step_runner
                                              : StepRunner([](const fs::path& r, const std::string& cmd,
                                                              const std::optional<std::string>& session) {
                                                    return workflow_step_exec(r, cmd, session);
                                                });
    run.status = WorkflowRunStatus::success;
    uint64_t index = 0;
    bool stop = false;
    for (const auto& job : spec.jobs) {
        for (const auto& step : job.steps) {
            if (index > 0) wfexec::marker_touch(marker);
            const ClockReading t0 = clock();
            StepOutcome outcome = runner(root, step.run, spec.session);
            const ClockReading t1 = clock();
            WorkflowStepResult result;
            result.index = index++;
            result.cmd = step.run;
            result.exit_code = outcome.exit_code;
            result.stdout_text = outcome.clipped ? std::move(outcome.stdout_text)
                                                 : runstore_clip_output(outcome.stdout_text, kStepOutputMax);
            result.stderr_text = outcome.clipped ? std::move(outcome.stderr_text)
                                                 : runstore_clip_output(outcome.stderr_text, kStepOutputMax);
            result.duration_ms = t1.ms > t0.ms ? t1.ms - t0.ms : 0;
            result.timed_out = outcome.timed_out;
            run.steps.push_back(std::move(result));
            if (wfexec::step_failed(run.steps.back())) {
                run.status = WorkflowRunStatus::failed;
                stop = true;
                break;
            }
        }
        if (stop) break;
    }
    const ClockReading end = clock();
    run.finished_at = end.iso;
    run.duration_ms = end.ms > start.ms ? end.ms - start.ms : 0;
    if (run.status == WorkflowRunStatus::failed) run.escalated_issue = wfexec::escalate(root, spec, run);
    runstore_append(root, run);
    return run;
}

StepOutcome workflow_step_exec(const fs::path& root, const std::string& run, const std::optional<std::string>& session,
                               const std::vector<std::pair<std::string, std::string>>& extra_env) {
    plat::SpawnOptions opts;
    opts.argv = {"/bin/sh", "-c", run};
    opts.cwd = root;
    opts.in = plat::Stdio::null;
    opts.out = plat::Stdio::pipe;
    opts.err = plat::Stdio::pipe;
    opts.new_process_group = true;
    // What the step starts ends with this program, however this program ends.
    opts.group_dies_with_parent = true;
    // Nothing runs in the step's group before the marker names it: a daemon killed in between
    // would leave a step no settler knows of.
    opts.start_gated = true;
    if (session) opts.env["TARNKIT_SESSION_ID"] = *session;
    for (const auto& [k, v] : extra_env) opts.env[k] = v;
    // A step is a committed file's command: the secrets this program stored are not its to read.
    env_withhold_stored_secrets(opts.env);
    StepOutcome outcome;
    plat::StopHold stops;
    // Asked to stop before the step ran: nothing is started.
    plat::StopHold::exit_if_stopped();
    auto spawned = plat::spawn(opts);
    if (!spawned) {
        outcome.stderr_text = "[spawn error] " + spawned.error().message;
        return outcome;
    }
    plat::Child& child = *spawned;
    // The marker names the step's group, so a settler of a run whose process died ends it.
    if (wfexec::active_owner && wfexec::active_marker)
        if (auto leader = plat::process_identity(child.pid)) {
            InflightOwner owner = *wfexec::active_owner;
            owner.step = *leader;
            inflight_owner_write(*wfexec::active_marker, owner);
        }
    if (auto released = plat::start_release(child); !released) {
        (void)plat::wait(child);
        outcome.stderr_text = "[spawn error] " + released.error().message;
        return outcome;
    }
    plat::UniqueFd out = std::move(child.out), err = std::move(child.err);
    const int exit_fd = plat::exit_descriptor(child);
    wfexec::StreamKeep out_keep, err_keep;
    const uint64_t deadline = wfexec::steady_ms() + workflow_step_timeout();
    std::optional<plat::ExitStatus> status;
    std::optional<uint64_t> stop_reading_at;
    std::string buf(64 * 1024, '\0');
    while (out || err || !status) {
        const uint64_t now = wfexec::steady_ms();
        if (stop_reading_at && now >= *stop_reading_at) break;
        if (!status && now >= deadline) {
            (void)plat::send_signal(child, SIGKILL);
            auto waited = plat::wait(child);
            status = waited ? *waited : plat::ExitStatus{};
            outcome.timed_out = true;
            stop_reading_at = wfexec::steady_ms() + wfexec::kDrainAfterExitMs;
            continue;
        }
        pollfd fds[4];
        int n = 0, out_at = -1, err_at = -1, exit_at = -1;
        if (out) fds[out_at = n++] = {out.get(), POLLIN, 0};
        if (err) fds[err_at = n++] = {err.get(), POLLIN, 0};
        if (!status && exit_fd >= 0) fds[exit_at = n++] = {exit_fd, POLLIN, 0};
        uint64_t wait_ms = status ? *stop_reading_at - now : deadline - now;
        if (!status && exit_fd < 0) wait_ms = std::min<uint64_t>(wait_ms, 25);
        // A stop this program takes goes to the step's group; this program ends once it has.
        if (!status) {
            stops.pass(child);
            if (plat::StopHold::noted() == 0 && stops.descriptor() >= 0) fds[n++] = {stops.descriptor(), POLLIN, 0};
            if (auto due = stops.next_due()) wait_ms = std::min<uint64_t>(wait_ms, uint64_t(due->count()));
        }
        const int ready = ::poll(fds, nfds_t(n), int(std::min<uint64_t>(wait_ms, 1000)));
        if (ready < 0 && errno != EINTR) break;
        auto drain = [&](int at, plat::UniqueFd& fd, wfexec::StreamKeep& keep) {
            if (at < 0 || !(fds[at].revents & (POLLIN | POLLHUP | POLLERR))) return;
            const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
            if (got > 0) keep.feed(std::string_view(buf.data(), size_t(got)));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
        };
        if (ready > 0) {
            drain(out_at, out, out_keep);
            drain(err_at, err, err_keep);
        }
        if (!status && (exit_fd < 0 || (exit_at >= 0 && ready > 0 && fds[exit_at].revents))) {
            // What the step started in the background ends with it.
            status = plat::try_wait_ending_group(child);
            if (status) stop_reading_at = wfexec::steady_ms() + wfexec::kDrainAfterExitMs;
        }
    }
    if (!status) {
        auto waited = plat::wait(child);
        if (!waited) {
            outcome.stderr_text = "[wait error] " + waited.error().message;
            return outcome;
        }
        status = *waited;
    }
    outcome.stdout_text = out_keep.finish();
    outcome.stderr_text = err_keep.finish();
    outcome.clipped = true;
    if (!outcome.timed_out && status->signal == 0 && status->code >= 0) outcome.exit_code = status->code;
    return outcome;
}

RunNowResult workflow_run_now(const fs::path& root, const WorkflowSpec& spec, WorkflowTrigger trigger,
                              const std::optional<std::string>& actor) {
    RunContext ctx;
    ctx.trigger = trigger;
    ctx.actor = actor;
    auto run = workflow_execute(root, spec, ctx);
    if (!run)
        return {fmt::format("↻ workflow \"{}\" is already running — this trigger was skipped rather than racing it.\n",
                            spec.name),
                true, std::nullopt};
    std::string text;
    const size_t total = run->steps.size();
    for (const auto& s : run->steps) {
        const uint64_t i = s.index + 1;
        text += fmt::format("[{}/{}] $ {}\n", i, total, s.cmd);
        text += s.stdout_text;
        if (!trim(s.stderr_text).empty()) text += s.stderr_text;
        if (s.timed_out) text += fmt::format("✗ step {} timed out. Stopping.\n", i);
        else if (!s.exit_code) text += fmt::format("✗ step {} failed (exit signal). Stopping.\n", i);
        else if (*s.exit_code != 0) text += fmt::format("✗ step {} failed (exit {}). Stopping.\n", i, *s.exit_code);
    }
    if (run->escalated_issue)
        text += fmt::format("→ filed issue #{} so the workflow can be corrected.\n", *run->escalated_issue);
    const bool success = run->status == WorkflowRunStatus::success;
    return {std::move(text), success, std::move(run)};
}

}  // namespace tarn::issue
