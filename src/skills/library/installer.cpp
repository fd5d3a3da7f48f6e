/*
 * Keeps the selected runtimes up to date from a background task and owns the threads that this
 * task and other background installs run on. Each pass handles the command-line tools first, then
 * probes each selected runtime, compares it with the newest release, and installs, updates or
 * defers it. The outcomes are logged as they come but written to the status file only after the
 * last runtime. A mutex-guarded table tracks the threads; stopping sets a flag there, stops child
 * processes and joins what is running. Code that blocks for long checks for that stop between
 * steps.
 */
#include "skills/library/installer.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/http/client.hpp"
#include "foundation/ids/machine.hpp"
#include "platform/files.hpp"
#include "session/livetable.hpp"
#include "skills/harness/harnessinstall.hpp"
#include "skills/harness/toolprereq.hpp"

namespace tarn::skills {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Kind = RuntimeOutcome::Kind;
using namespace std::chrono_literals;

namespace {

void harness_say(std::string_view line) {
    // The lines quote installer output, probe answers and selection ids: none reaches the log raw.
    plat::print_err(fmt::format("[tarnkit:harness] {}\n", terminal_safe(line)));
}

std::string joined(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
    return out;
}

// An empty variable counts as unset and falls back to the public npm registry.
std::string npm_registry() {
    const char* r = std::getenv("npm_config_registry");
    if (r && *r) return r;
    return "https://registry.npmjs.org";
}

// The parameters are taken by value because the coroutine outlives the call that creates it. An
// empty optional means the time limit passed; a Result inside it carries the response or the
// transport error.
asio::awaitable<std::optional<Result<HttpResponse>>> latest_fetch(std::string url, uint64_t secs) {
    std::string method = "GET";
    std::optional<std::string> none;
    auto exchange = http_exchange(std::move(method), std::move(url), none, none, none);
    co_return co_await request_timeout_poll(request_timeout_new(secs, std::move(exchange)));
}

// The threads of the installer task and of every background install; leaked on purpose, so a
// thread still running while the process exits never meets a destroyed table.
struct Threads {
    // Guards every field below; `done` inside an entry is atomic because its thread sets it
    // without taking the lock.
    std::mutex mu;
    std::condition_variable wake;
    bool stopping = false;
    bool task_started = false;
    // `done` is shared between the table and the thread, which sets it as its last act, so a join
    // after seeing it true hardly waits.
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Entry> list;
};

Threads& threads() {
    static Threads* t = new Threads;
    return *t;
}

std::string unknown_line(std::string_view id) {
    return fmt::format("{} was selected when this machine was created, but this daemon has no installer for it — it "
                       "is not in tarnkit::harness::HARNESSES. Nothing was installed for it.",
                       id);
}

RuntimeOutcome outcome_of(Kind kind, const Harness& h) {
    RuntimeOutcome o;
    o.kind = kind;
    o.id = std::string(h.id);
    return o;
}

RuntimeOutcome failed(const Harness& h, std::string message) {
    RuntimeOutcome o = outcome_of(Kind::failed, h);
    o.message = std::move(message);
    return o;
}

// Brings an existing install to a newer version, or defers when sessions of that runtime are live.
// The installer's exit status is not taken as proof: the runtime is probed again, and one that is
// gone, broken or no newer counts as failed.
RuntimeOutcome update(const Harness& h, std::string from, std::string to, const std::vector<std::string>& live) {
    // Tested before the installer runs, so a deferred runtime is left exactly as it was.
    if (!live.empty()) {
        RuntimeOutcome o = outcome_of(Kind::deferred, h);
        o.from = std::move(from);
        o.to = std::move(to);
        o.sessions = live;
        return o;
    }
    auto ran = harness_install_with_retry(h);
    if (!ran) return failed(h, ran.error().message);
    const ProbeResult after = harness_probe(h);
    if (after.kind == ProbeResult::Kind::not_found)
        return failed(h, fmt::format("the installer exited 0 and `{}` is now GONE — it was present before this ran",
                                     h.executable));
    if (after.kind == ProbeResult::Kind::broken)
        return failed(h, fmt::format("the installer exited 0 but `{}` still does not work: {}", h.executable,
                                     after.message));
    // The new version must beat the old one, not reach the target. Going from 1.2.0 with 1.4.0
    // wanted, an answer of 1.3.0 is an update, and 1.3.0 is what gets recorded; an answer of 1.2.0
    // is a failure.
    if (version_compare(after.version, from) > 0) {
        RuntimeOutcome o = outcome_of(Kind::updated, h);
        o.from = std::move(from);
        o.to = after.version;
        return o;
    }
    return failed(h, fmt::format("the installer exited 0 but `{}` still answers {} (wanted {}){}", h.executable,
                                 after.version, to, h.needs_node ? " — check `node -v` on this computer" : ""));
}

// Decides one runtime's outcome from what the probe finds: not found leads to an install, broken
// to a repair, and a working version to a comparison with the target. The release lookup is
// skipped when the runtime is not there, since the installer is run without a target version.
RuntimeOutcome pass_one(const Harness& h, const std::vector<std::string>& live) {
    const ProbeResult probe = harness_probe(h);
    if (probe.kind == ProbeResult::Kind::not_found) {
        if (harness_find_on_path(h.executable)) return outcome_of(Kind::installed, h);
        auto ran = harness_install_with_retry(h);
        if (!ran) return failed(h, ran.error().message);
        // An installer that succeeds without putting the command on the PATH has not made the
        // runtime usable, so that is a failure with its own diagnosis.
        if (harness_find_on_path(h.executable)) return outcome_of(Kind::installed, h);
        return failed(h, path_empty_diagnosis(h, *ran));
    }
    auto latest = runtime_latest_release(h);
    std::optional<std::string> target;
    const std::string min(h.min_version);
    // The target is the higher of the minimum and the latest release: minimum 2.0.0 with latest
    // 1.9.0 gives 2.0.0, and with latest 2.1.0 gives 2.1.0. When the lookup fails the minimum
    // stands alone, and without a minimum there is no target.
    if (latest) target = !min.empty() && version_compare(min, *latest) > 0 ? min : *latest;
    else if (!min.empty()) target = min;

    // Handled before the missing-target case, so a failed release lookup does not stop a repair.
    if (probe.kind == ProbeResult::Kind::broken)
        return update(h, "broken", fmt::format("a working install ({})", probe.message), live);
    if (!target) {
        RuntimeOutcome o = outcome_of(Kind::could_not_check, h);
        // No target means the lookup failed, so `latest` is sure to hold an error here.
        o.message = latest.error().message;
        return o;
    }
    // A version above the target also counts as current, so this never downgrades.
    if (version_compare(probe.version, *target) >= 0) {
        RuntimeOutcome o = outcome_of(Kind::current, h);
        o.version = probe.version;
        return o;
    }
    return update(h, probe.version, *target, live);
}

// Runs the first pass at once, then one per period until the stop. The wait tests `stopping` under
// the mutex that installer_stop sets it under, so a wake-up sent just before the wait begins is
// not lost.
void installer_loop(std::shared_ptr<const session::LiveSessions> live) {
    auto tick = std::chrono::steady_clock::now();
    for (;;) {
        try {
            (void)installer_pass(home_dir(), live.get());
        } catch (const std::exception& e) {
            // No failure stops the task: the next tick comes regardless.
            harness_say(fmt::format("the installer pass failed unexpectedly: {}", e.what()));
        }
        tick = installer_next_tick(tick, std::chrono::steady_clock::now(), kInstallerPeriod);
        Threads& t = threads();
        std::unique_lock lock(t.mu);
        if (t.wake.wait_until(lock, tick, [&t] { return t.stopping; })) return;
    }
}

}  // namespace

// `path` matters only for an installed runtime; without one its parentheses are empty.
std::string runtime_outcome_line(const Harness& h, const RuntimeOutcome& o, const std::optional<fs::path>& path) {
    switch (o.kind) {
        case Kind::installed: return fmt::format("installed {} ({})", o.id, path ? path->string() : "");
        case Kind::current: return fmt::format("{} is current at {}", o.id, o.version);
        case Kind::updated: return fmt::format("updated {} from {} to {}", o.id, o.from, o.to);
        case Kind::deferred:
            return fmt::format("DEFERRED updating {} ({} → {}): {} still running a live {} agent — the update applies "
                               "to the NEXT {} session spawned here, and is retried on the next pass",
                               o.id, o.from, o.to, joined(o.sessions), o.id, o.id);
        case Kind::could_not_check:
            return fmt::format("COULD NOT CHECK whether {} is current — it may be any number of releases behind and "
                               "nothing here can tell: {}",
                               o.id, o.message);
        case Kind::failed:
            return fmt::format("COULD NOT UPDATE {} — sessions with that agent keep running the old build, or will "
                               "not start at all. `{}` failed: {}",
                               o.id, harness_install_line(h), o.message);
        case Kind::unknown: break;
    }
    return unknown_line(o.id);
}

// `detail` and `version` stay null unless the case sets them. An update is stored with the state
// "installed" and told apart by its detail and version, while a deferred one keeps the version
// still in use.
Json runtime_status_entry(const RuntimeOutcome& o, uint64_t now) {
    Json state, detail, version;
    switch (o.kind) {
        case Kind::installed: state = "installed"; break;
        case Kind::current:
            state = "already-present";
            version = o.version;
            break;
        case Kind::updated:
            state = "installed";
            detail = fmt::format("updated {} → {}", o.from, o.to);
            version = o.to;
            break;
        case Kind::deferred:
            state = "deferred";
            detail = fmt::format("an update from {} to {} is waiting for {} live session(s) to finish: {}", o.from,
                                 o.to, o.sessions.size(), joined(o.sessions));
            version = o.from;
            break;
        case Kind::could_not_check:
            state = "could-not-check";
            detail = o.message;
            break;
        case Kind::failed:
            state = "failed";
            detail = o.message;
            break;
        case Kind::unknown:
            state = "unknown";
            detail = fmt::format("{} was selected when this machine was created, but this daemon has no installer for "
                                 "it. Nothing was installed.",
                                 o.id);
            break;
    }
    Json e = Json::object();
    e["state"] = std::move(state);
    e["detail"] = std::move(detail);
    e["version"] = std::move(version);
    e["at"] = now;
    e["source"] = "creation";
    return e;
}

Result<std::string> runtime_latest_release(const Harness& h, std::chrono::milliseconds limit) {
    const std::string url = harness_latest_url(h, npm_registry());
    // Rounded up to whole seconds and never below one: 1500 ms becomes 2, and 0 becomes 1.
    const uint64_t secs = uint64_t(std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(limit).count()));
    // A loop of its own: the question is abandoned, its connection closed, the moment the daemon stops.
    asio::io_context io;
    std::future<std::optional<Result<HttpResponse>>> answer =
        asio::co_spawn(io, latest_fetch(url, secs), asio::use_future);
    // The request runs on this thread in slices of 100 ms, with the stop checked between them. The
    // loop ends when the context has no work left, which is when the answer is ready.
    while (!io.stopped()) {
        io.run_for(100ms);
        if (runtime_children_stopping()) return fail("the daemon is stopping");
    }
    std::optional<Result<HttpResponse>> got;
    try {
        // Does not block after the loop above; it rethrows whatever the coroutine threw.
        got = answer.get();
    } catch (const std::exception& e) {
        return failf("could not reach {}: {}", url, e.what());
    }
    // The two layers are checked in turn: an empty optional is a timeout, an error inside it a
    // failed exchange. Only then is there a response whose status can be read.
    if (!got) return failf("no answer from {} within {}s", url, secs);
    if (!*got) return failf("could not reach {}: {}", url, got->error().message);
    const HttpResponse& r = **got;
    if (r.status < 200 || r.status > 299) return failf("{} answered HTTP {}", url, r.status);
    const std::string body = utf8_lossy(r.body);
    std::string candidate;
    if (h.latest_kind == LatestKind::plain_text) {
        candidate = std::string(trim(body));
    } else {
        auto doc = json_parse(body);
        const Json* v = doc && doc->is_object() && doc->contains("version") ? &(*doc)["version"] : nullptr;
        if (!v || !v->is_string()) return failf("{} did not answer a registry document with a `.version`", url);
        candidate = v->get<std::string>();
    }
    // Both answer formats pass through this check, so a page of unrelated text becomes an error
    // instead of a target. The message quotes only the start of it.
    auto version = version_token(candidate);
    if (!version) return failf("{} answered {}, which is not a version", url, utf8_prefix(candidate, 80));
    return *version;
}

RuntimePass runtime_pass_one(const Harness& h, const std::vector<std::string>& live) {
    RuntimePass p;
    p.outcome = pass_one(h, live);
    std::optional<fs::path> path;
    if (p.outcome.kind == Kind::installed) path = harness_find_on_path(h.executable);
    p.line = runtime_outcome_line(h, p.outcome, path);
    return p;
}

// Returns the recorded outcomes, or none when nothing is selected or the stop arrives. A null
// `live` means no sessions are known, so no update is deferred.
std::vector<RuntimeOutcome> installer_pass(const fs::path& state_dir, const session::LiveSessions* live) {
    const std::string machine = machine_display_name(state_dir, machine_hostname());
    (void)tool_prereqs_install(state_dir, machine);
    if (runtime_children_stopping()) return {};
    // Grouped once and used for the whole pass.
    const auto by_flavor = live ? sessions_by_flavor(*live) : std::map<std::string, std::vector<std::string>>{};
    const auto selection = harness_selection_read(state_dir);
    // The tools were already handled above, so a machine without a selection still gets those.
    if (selection.empty()) return {};
    auto [rows, others] = split_install_names(selection);
    std::vector<RuntimeOutcome> recorded;
    for (const std::string& id : others) {
        RuntimeOutcome o;
        o.kind = Kind::unknown;
        o.id = id;
        harness_say(unknown_line(id));
        recorded.push_back(std::move(o));
    }
    // Gives the call below an empty list to refer to, so neither branch copies a vector.
    static const std::vector<std::string> kNone;
    for (const Harness* h : rows) {
        auto it = by_flavor.find(std::string(h->id));
        RuntimePass p = runtime_pass_one(*h, it != by_flavor.end() ? it->second : kNone);
        // A pass the stop cut short is abandoned: a killed installer is no outcome to record.
        if (runtime_children_stopping()) return {};
        harness_say(p.line);
        recorded.push_back(std::move(p.outcome));
    }
    const uint64_t now = now_ms();
    bool changed = false;
    // Nothing is written before this loop, so a pass abandoned above leaves the status entries of
    // earlier runtimes untouched too. The entries of one pass share a single time.
    for (const RuntimeOutcome& o : recorded) {
        harness_status_write(state_dir, o.id, runtime_status_entry(o, now));
        changed = changed || o.kind == Kind::installed || o.kind == Kind::updated;
    }
    if (changed) agent_spawn_path();
    return recorded;
}

// Ticks keep to a fixed rhythm unless a pass overruns. With tick 100 and period 60, a pass ending
// at 130 gives 160; one ending at 175 gives 175, so the next pass starts at once and later ticks
// count from there instead of catching up.
std::chrono::steady_clock::time_point installer_next_tick(std::chrono::steady_clock::time_point tick,
                                                          std::chrono::steady_clock::time_point ended,
                                                          std::chrono::steady_clock::duration period) {
    return std::max(tick + period, ended);
}

// Runs `job` on a tracked thread; false means the stop has begun and the job was not started.
bool install_thread_start(std::function<void()> job) {
    Threads& t = threads();
    std::lock_guard lock(t.mu);
    if (t.stopping) return false;
    // Threads that have finished are joined here, so the list holds only the running ones.
    std::erase_if(t.list, [](Threads::Entry& e) {
        if (!e.done->load()) return false;
        e.thread.join();
        return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Started while the lock is held, so installer_stop either finds this thread in the list or
    // has already set the flag that refuses it.
    std::thread thread([job = std::move(job), done] {
        try {
            job();
        } catch (const std::exception& e) {
            harness_say(fmt::format("a background install failed unexpectedly: {}", e.what()));
        }
        done->store(true);
    });
    t.list.push_back({std::move(thread), std::move(done)});
    return true;
}

// Only the first call starts the task. The inner block must release the mutex before
// install_thread_start, which takes the same one and would otherwise deadlock. The shared pointer
// keeps the session table alive for as long as the loop uses it.
void installer_start(std::shared_ptr<const session::LiveSessions> live) {
    {
        Threads& t = threads();
        std::lock_guard lock(t.mu);
        if (t.task_started) return;
        t.task_started = true;
    }
    (void)install_thread_start([live = std::move(live)] { installer_loop(live); });
}

// Must not be called from one of the tracked threads, which would then join itself. A second call
// finds the list empty and has nothing to join.
void installer_stop() {
    Threads& t = threads();
    std::vector<Threads::Entry> list;
    {
        std::lock_guard lock(t.mu);
        // Set before the list is taken, so no thread can be added afterwards and missed by the
        // joins.
        t.stopping = true;
        // Moved out so the joins run without the lock; the waiting loop needs the mutex to see the
        // flag and return.
        list = std::move(t.list);
        t.list.clear();
    }
    // Comes before the joins, since a thread may be blocked on an installer's child process.
    runtime_children_stop();
    t.wake.notify_all();
    for (auto& e : list)
        if (e.thread.joinable()) e.thread.join();
}

bool installer_stopping() {
    Threads& t = threads();
    std::lock_guard lock(t.mu);
    return t.stopping;
}

}  // namespace tarn::skills
