#include "localapi/exec/engine.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <span>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/jsonfast.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/env/file.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/residency.hpp"
#include "platform/shellrun.hpp"
#include "session/agent/env.hpp"
#include "session/livetable.hpp"
#include "tunnel/io.hpp"

namespace tarn::localapi {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr uint64_t kSweepEvery = 3'600'000;
constexpr size_t kFlushAt = 65'536;
constexpr size_t kPipeRoom = 4 * kFlushAt;
// A read that found the pipe nearly empty (less than kShortRead) means a child writing in small
// pieces, each of which would wake this reader on its own; a pause of kGather before the next turn
// lets a batch gather instead (a fast child fills well under the pipe's room meanwhile).
constexpr size_t kShortRead = kFlushAt / 4;
constexpr std::chrono::microseconds kGather{200};
constexpr int kUnaskedMost = 4;
constexpr milliseconds kQuiet{50};
constexpr const char* kNotPermitted = "command not permitted by this capability's allow-list";
// The longest text one argument may hold: Linux's MAX_ARG_STRLEN less the terminating zero.
constexpr size_t kShellArgLimit = 131'072 - 1;

std::atomic<uint64_t> g_exec_counter{0};

std::string log_name_of(const std::string& id) { return "exec-" + id; }

// Runs a sweep off the caller's thread: on the blocking pool when the runtime runs, else alone.
void in_background(std::function<void()> job) {
    if (runtime_is_set()) {
        runtime().blocking().submit(std::move(job));
    } else {
        std::thread(std::move(job)).detach();
    }
}

// A run that logged this much ends a burst of work, whose buffers (pages read, entries written)
// the heap keeps after they are freed; so does a ledger entry of this long a command line (an
// upload's chunks), which the entry that replaces it frees.
constexpr uint64_t kLargeRunBytes = 4 << 20;
constexpr size_t kLongCommand = 16 << 10;

// Lets go of the newest lines of runs that ended long enough ago; the caller holds recent_mu.
void drop_ended_recent(ExecState& st, uint64_t now) {
    std::erase_if(st.recent, [now](const auto& kv) {
        const uint64_t ended = kv.second->ended_ms();
        return ended != 0 && now >= ended + kExecRecentKeepMs;
    });
}

// Gives the heap a burst of work freed back to the system, once the burst is over: after the
// newest lines of a run that ended now are let go (kExecRecentKeepMs), with the lines of every run
// ended that long ago, on the blocking pool. Bursts that come while one waits share it.
void heap_return_soon(const std::shared_ptr<ExecState>& state) {
    if (state->heap_return_pending.exchange(true)) return;
    auto give_back = [state] {
        state->heap_return_pending = false;
        {
            std::lock_guard lock(state->recent_mu);
            drop_ended_recent(*state, now_ms());
        }
        plat::release_free_heap();
    };
    if (!runtime_is_set()) return give_back();
    auto timer = std::make_shared<boost::asio::steady_timer>(runtime().io(), milliseconds(kExecRecentKeepMs + 1000));
    timer->async_wait([timer, give_back](const boost::system::error_code&) { in_background(give_back); });
}

// True for the one caller that moves a last-sweep time an hour on.
bool sweep_due(std::atomic<uint64_t>& last, uint64_t now) {
    uint64_t seen = last.load();
    if (seen != 0 && now < seen + kSweepEvery) return false;
    return last.compare_exchange_strong(seen, now);
}

void ledger_end(ExecState& st, const std::string& id, uint64_t at, int64_t code) {
    std::lock_guard lock(st.ledger_mu);
    for (auto& e : st.ledger)
        if (e.exec_id == id) {
            e.ended_at = at;
            e.exit_code = code;
            return;
        }
}

// Bytes at the end of `b` that begin a UTF-8 sequence still missing its continuation bytes.
size_t incomplete_tail(std::string_view b) {
    const size_t n = b.size();
    for (size_t back = 1; back <= 4 && back <= n; ++back) {
        const auto c = uint8_t(b[n - back]);
        if ((c & 0xC0) == 0x80) continue;
        const size_t need = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                                                     : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

// A stream's bytes not yet logged. Reads land in it directly, at most up to the flush threshold,
// so an entry never holds more than 64 KiB of a stream's bytes; the buffer lives as long as the exec.
struct Pending {
    std::unique_ptr<char[]> data = std::make_unique_for_overwrite<char[]>(kFlushAt);
    size_t size = 0;
    std::string_view bytes() const { return {data.get(), size}; }
};

// Turns pipe bytes into log entries: a stream's bytes become one entry per 64 KiB, per 50 ms of
// quiet or at the end, never one per read, and no entry splits a character. Text past the output
// cap is counted, not logged. Once an append fails nothing more is written.
struct Collector {
    ExecLog* log = nullptr;
    uint64_t cap = 0;
    uint64_t bytes = 0, logged = 0, dropped = 0;
    bool failed = false;
    Pending pending[2];
    std::string escaped;  // the data of the entry being written, reused from entry to entry
    std::string base64;   // or its bytes as they were, when they are not UTF-8

    void append(const Json& body) {
        if (failed) return;
        report(exec_log_append(*log, body, now_ms()));
    }

    void report(const Result<uint64_t>& r) {
        if (r) return;
        std::fprintf(stderr, "exec: output log append failed: %s\n", r.error().message.c_str());
        failed = true;
    }

    // Logs the text of `raw` (invalid UTF-8 as U+FFFD) up to the cap, cut at a character boundary
    // there, and counts the rest as dropped; past the cap nothing is logged.
    void emit(std::string_view raw, const char* stream) {
        if (logged >= cap) {
            dropped += utf8_lossy_size(raw);
            return;
        }
        const size_t room = size_t(std::min<uint64_t>(cap - logged, SIZE_MAX));
        // Text that needs no escaping (and fits under the cap) is its own JSON: it is written from
        // where it was read.
        if (raw.size() <= room && json_plain_run(raw) == raw.size()) {
            logged += raw.size();
            if (!failed) report(exec_log_append_output(*log, stream, raw, now_ms()));
            return;
        }
        // Bytes that are not UTF-8 go as they were, base64, so that a reader can give them back
        // unchanged, and so do bytes whose escaped text would be longer than their base64 (NUL and
        // the other control characters are six bytes each in JSON, coloured output's escapes among
        // them, where base64 carries every byte in 4/3). Such an entry holds its bytes once: the
        // lossy text of them that a reader of `data` is sent is made when it reads
        // (exec_log_tail_into).
        // The escaping stops at the first byte that is not UTF-8, so binary output is not escaped
        // only to be thrown away.
        escaped.clear();
        const JsonEscaped took = json_escape_utf8(escaped, raw, BadUtf8::stop, room);
        size_t consumed = took.consumed;
        bool as_bytes = escaped.size() > (took.consumed + 2) / 3 * 4;
        if (took.consumed < raw.size() && !utf8_step(raw.substr(took.consumed)).valid) {
            const Utf8Taken text = utf8_lossy_prefix(raw, room);
            consumed = text.consumed;
            logged += text.text;
            as_bytes = true;
        } else {
            logged += took.text;
        }
        if (consumed < raw.size()) dropped += utf8_lossy_size(raw.substr(consumed));
        if (!as_bytes) {
            if (!failed) report(exec_log_append_output(*log, stream, escaped, now_ms()));
            return;
        }
        base64.clear();
        const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
        const std::span<const uint8_t> piece[1] = {{p, consumed}};
        base64_encode_append(base64, piece);
        if (!failed) report(exec_log_append_output(*log, stream, {}, now_ms(), base64));
    }

    void take(int which, bool final) {
        Pending& p = pending[which];
        if (p.size == 0) return;
        const size_t hold = final ? 0 : incomplete_tail(p.bytes());
        if (hold == p.size) return;
        emit(p.bytes().substr(0, p.size - hold), which == 0 ? "stdout" : "stderr");
        std::memmove(p.data.get(), p.data.get() + p.size - hold, hold);
        p.size = hold;
    }

    bool holding() const { return pending[0].size != 0 || pending[1].size != 0; }
};

// The run's newest lines in memory, when there are any; those of runs ended long enough ago go.
std::shared_ptr<ExecRecent> recent_of(ExecState& st, const std::string& id) {
    std::lock_guard lock(st.recent_mu);
    drop_ended_recent(st, now_ms());
    auto it = st.recent.find(id);
    return it == st.recent.end() ? nullptr : it->second;
}

struct TaskArgs {
    std::shared_ptr<ExecState> state;
    plat::Child child;
    ExecLog log;
    std::string id;
    std::shared_ptr<ExecStopCell> stop;
    std::optional<uint64_t> max_secs;
    std::optional<std::string> scoped_key;
};

int64_t code_of(const plat::ExitStatus& s) { return s.signal != 0 ? 128 + s.signal : s.code; }

// Owns one exec from its spawn to its exit record: reads both pipes, enforces the time-out and the
// stop request on the child's whole process group, then closes the books. One poll waits on both
// pipes and on the child's end (its pidfd), so a busy child costs a read per turn and nothing more;
// the child is reaped only once the pidfd says it ended. The stop request is a flag, looked at
// every turn and at least every 50 ms.
void exec_process_task(TaskArgs a) {
    Collector col;
    col.log = &a.log;
    col.cap = a.state->max_output_bytes;
    plat::UniqueFd pipes[2] = {std::move(a.child.out), std::move(a.child.err)};
    // Room for a few entries in each pipe: a fast child then rarely waits for this reader, and each
    // turn finds a whole entry's worth to read (fewer sleeps and wake-ups on both sides). A pipe the
    // system will not grow keeps its size.
    for (auto& p : pipes) {
        (void)::fcntl(p.get(), F_SETPIPE_SZ, int(kPipeRoom));
        // Only this side's end: a read finds an empty pipe out instead of waiting in it.
        if (const int flags = ::fcntl(p.get(), F_GETFL); flags >= 0) (void)::fcntl(p.get(), F_SETFL, flags | O_NONBLOCK);
    }
    plat::UniqueFd ended = plat::child_pidfd(a.child);
    const auto deadline = a.max_secs ? std::optional(Clock::now() + std::chrono::seconds(*a.max_secs)) : std::nullopt;
    bool exited = false, killed = false, timed_out = false;
    int64_t code = 1;
    auto last_event = Clock::now();
    // Without a pidfd the child is looked at every turn, as the only way to learn of its end.
    bool look = !ended;
    bool filled[2] = {false, false};
    int unasked = 0;
    while (!exited || pipes[0] || pipes[1]) {
        if (!exited) {
            if (std::optional<plat::ExitStatus> s = look ? plat::try_wait(a.child) : std::nullopt) {
                exited = true;
                code = code_of(*s);
            } else if (const bool stop = a.stop->stop.load(); stop || (deadline && Clock::now() >= *deadline)) {
                (stop ? killed : timed_out) = true;
                // The whole group ends: SIGTERM, SIGKILL after 2 s; the reported code is 1.
                (void)plat::kill(a.child);
                exited = true;
                code = 1;
            }
            look = !ended;
        }
        // Ended and both pipes drained: nothing is left to wait for (a poll of nothing would sleep
        // its whole time-out before the exit record is written).
        if (exited && !pipes[0] && !pipes[1]) break;
        pollfd fds[3];
        nfds_t n = 0;
        int which[2];
        for (int i = 0; i < 2; ++i)
            if (pipes[i]) {
                fds[n] = {pipes[i].get(), POLLIN, 0};
                which[n++] = i;
            }
        const nfds_t pipe_count = n;
        if (!exited && ended) fds[n++] = {ended.get(), POLLIN, 0};
        const auto now = Clock::now();
        auto wait = kQuiet;
        if (col.holding()) wait = std::min(wait, std::chrono::ceil<milliseconds>(last_event + kQuiet - now));
        if (!exited && deadline) wait = std::min(wait, std::chrono::ceil<milliseconds>(*deadline - now));
        wait = std::max(milliseconds(0), wait);
        int ready;
        if ((filled[0] || filled[1]) && unasked < kUnaskedMost) {
            // A pipe whose last read took all it asked for likely holds more: it is read again
            // without asking first (found empty, it answers EAGAIN). Every few turns all are asked,
            // so the other pipe and the child's end are never left waiting behind a busy one.
            for (nfds_t k = 0; k < n; ++k) fds[k].revents = k < pipe_count && filled[which[k]] ? POLLIN : 0;
            ready = 1;
            ++unasked;
        } else {
            ready = ::poll(n ? fds : nullptr, n, int(wait.count()));
            if (ready < 0 && errno != EINTR) ready = 0;
            unasked = 0;
        }
        filled[0] = filled[1] = false;
        if (ready > 0 && n > pipe_count && fds[pipe_count].revents) look = true;
        bool short_read = false;
        for (nfds_t k = 0; ready > 0 && k < pipe_count; ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const int i = which[k];
            Pending& p = col.pending[i];
            const size_t asked = kFlushAt - p.size;
            ssize_t got = ::read(pipes[i].get(), p.data.get() + p.size, asked);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                pipes[i].reset();
                continue;
            }
            col.bytes += uint64_t(got);
            p.size += size_t(got);
            if (size_t(got) < asked && size_t(got) < kShortRead) short_read = true;
            if (size_t(got) == asked) filled[i] = true;
            last_event = Clock::now();
            if (p.size >= kFlushAt) col.take(i, false);
        }
        if (col.holding() && Clock::now() - last_event >= kQuiet) {
            col.take(0, false);
            col.take(1, false);
            last_event = Clock::now();
        }
        if (short_read && !exited) std::this_thread::sleep_for(kGather);
    }
    col.take(0, true);
    col.take(1, true);

    Json exit = Json::object();
    exit["exit"] = true;
    exit["code"] = code;
    exit["killed"] = killed;
    exit["timedOut"] = timed_out;
    exit["bytes"] = col.bytes;
    exit["logged"] = col.logged;
    if (col.dropped != 0) {
        exit["truncated"] = true;
        exit["dropped"] = col.dropped;
        exit["cap"] = col.cap;
    }
    col.append(exit);
    if (a.log.recent) a.log.recent->end(now_ms());
    exec_log_close(a.log);
    if (a.scoped_key) exec_idem_finish(a.state->idem, *a.scoped_key, code, col.logged);
    {
        std::lock_guard lock(a.state->live_mu);
        a.state->live.erase(a.id);
    }
    ledger_end(*a.state, a.id, now_ms(), code);
    if (col.bytes >= kLargeRunBytes) heap_return_soon(a.state);
}

bool is_control(std::string_view line) {
    return line.find_first_of(";&|`<>\n") != std::string_view::npos || line.find("$(") != std::string_view::npos;
}

}  // namespace

std::shared_ptr<ExecState> exec_state_new(const fs::path& state_dir) {
    auto st = std::make_shared<ExecState>();
    st->logs.base = state_dir / "execs";
    st->idem.dir = state_dir / "execidem";
    st->idem.max_records = env_u64_or("TARN_EXEC_IDEM_MAX_RECORDS", kExecIdemMaxRecordsDefault);
    st->owners.dir = state_dir / "execowner";
    st->ledger_started_ms = now_ms();
    st->max_output_bytes = env_u64_or("TARN_EXEC_MAX_OUTPUT_BYTES", kExecMaxOutputBytesDefault);
    return st;
}

void exec_records_count_start(const std::shared_ptr<ExecState>& state) {
    in_background([state] { exec_idem_recount(state->idem); });
}

bool exec_allowed(const std::optional<ExecConstraints>& constraints, std::string_view command) {
    if (!constraints || !constraints->allow || constraints->allow->empty()) return true;
    if (is_control(command)) return false;
    const std::string_view line = trim_start(command);
    const std::string_view first = line.substr(0, line.find_first_of(" \t\r\n\v\f"));
    // A first word holding "=" is an assignment, and the shell runs the word after it instead:
    // `git=1 curl …` would pass a "git" prefix.
    if (first.find('=') != std::string_view::npos) return false;
    for (const std::string& raw : *constraints->allow) {
        const std::string_view entry = trim(raw);
        if (entry.empty()) continue;
        if (line.starts_with(entry)) return true;
    }
    return false;
}

Result<Json> exec_run(const std::shared_ptr<ExecState>& state, ExecRunRequest req) {
    ExecState& st = *state;
    const uint64_t start = now_ms();
    if (!exec_allowed(req.constraints, req.command)) return fail(kNotPermitted);

    if (sweep_due(st.logs.last_sweep_ms, start)) {
        std::set<std::string> live;
        {
            std::lock_guard lock(st.live_mu);
            for (const auto& [id, cell] : st.live) live.insert(session::safe_name(log_name_of(id)));
        }
        in_background([state, start, live = std::move(live)] { exec_log_gc(state->logs, start, live); });
    }
    if (sweep_due(st.idem.last_sweep_ms, start)) in_background([state, start] { exec_idem_gc(state->idem, start); });

    const std::string id =
        fmt::format("{:x}{:x}-{}", start, g_exec_counter.fetch_add(1), hex_lower(random_bytes(16)));
    const std::string log_name = log_name_of(id);

    std::optional<std::string> scoped_key;
    if (req.idempotency_key && !req.idempotency_key->empty()) {
        const std::string scoped = req.owner.value_or("mesh") + ":" + *req.idempotency_key;
        Json record = Json::object();
        record["execId"] = id;
        record["log"] = log_name;
        record["done"] = false;
        record["exitCode"] = nullptr;
        record["bytes"] = 0;
        record["startedMs"] = start;
        switch (exec_idem_create(st.idem, scoped, record)) {
        case IdemCreate::created: scoped_key = scoped; break;
        case IdemCreate::failed: break;
        case IdemCreate::exists: {
            Json seen = exec_idem_read(st.idem, scoped).value_or(record);
            if (!seen.is_object()) seen = record;
            auto member = [&](const char* name, const Json& fallback) {
                auto it = seen.find(name);
                return it == seen.end() ? fallback : *it;
            };
            Json out = Json::object();
            out["execId"] = member("execId", id);
            out["log"] = member("log", log_name);
            out["idempotent"] = true;
            out["done"] = member("done", false);
            out["exitCode"] = member("exitCode", nullptr);
            return out;
        }
        }
    }

    std::optional<std::string> cwd =
        req.constraints && req.constraints->cwd ? req.constraints->cwd : req.cwd;
    if (req.owner) {
        exec_owner_write(st.owners, id, start, *req.owner);
        if (sweep_due(st.owners.last_sweep_ms, start)) exec_owner_gc(st.owners, start);
    }
    bool freed_long = false;
    {
        std::lock_guard lock(st.ledger_mu);
        if (st.ledger.size() >= kExecLedgerCap) {
            freed_long = st.ledger.back().command.size() >= kLongCommand;
            st.ledger.pop_back();
        }
        st.ledger.push_front(ExecLedgerEntry{std::nullopt, std::nullopt, id, req.command, cwd, req.by, start});
    }
    if (freed_long) heap_return_soon(state);

    auto log = exec_log_open(st.logs, log_name);
    if (!log) {
        // The key's record is finished too: left open it would answer every repeat for a run
        // that never started.
        if (scoped_key) exec_idem_finish(st.idem, *scoped_key, 127, 0);
        ledger_end(st, id, start, 127);
        return fail(fmt::format("cannot open the output log: {}", log.error().message));
    }

    plat::SpawnOptions opts;
    opts.argv = {"/bin/sh", "-c", req.command};
    // Linux refuses a single argument of 128 KiB or more, which a command carrying piped input
    // reaches: a longer text goes to the shell as an owner-only script beside the exec's log. When
    // that cannot be written the spawn below fails and is recorded like any other.
    if (req.command.size() >= kShellArgLimit) {
        const fs::path script = log->dir / "command.sh";
        if (plat::write_private_file(script, req.command)) opts.argv = {"/bin/sh", script.string()};
    }
    opts.cwd = plat::run_folder(cwd.value_or(""));
    opts.in = plat::Stdio::null;
    opts.out = plat::Stdio::pipe;
    opts.err = plat::Stdio::pipe;
    opts.new_process_group = true;
    if (auto shimmed = plat::path_with_shim(env_var("PATH"))) opts.env["PATH"] = *shimmed;
    env_withhold_stored_secrets(opts.env);
    auto child = plat::spawn(opts);
    if (!child) {
        const uint64_t failed_at = now_ms();
        const std::string why = child.error().message;
        exec_log_close(*log);
        if (auto again = exec_log_open(st.logs, log_name)) {
            Json exit = Json::object();
            exit["exit"] = true;
            exit["code"] = 127;
            exit["error"] = why;
            exit["bytes"] = 0;
            exit["logged"] = 0;
            (void)exec_log_append(*again, exit, failed_at);
            exec_log_close(*again);
        }
        if (scoped_key) exec_idem_finish(st.idem, *scoped_key, 127, 0);
        ledger_end(st, id, start, 127);
        return fail(fmt::format("spawn failed: {}", why));
    }

    auto cell = std::make_shared<ExecStopCell>();
    log->recent = std::make_shared<ExecRecent>(kExecRecentBudget, log->last_seq);
    (void)recent_of(st, id);  // sweeps the kept lines of runs that ended a while ago
    {
        std::lock_guard lock(st.recent_mu);
        st.recent[id] = log->recent;
    }
    {
        std::lock_guard lock(st.live_mu);
        st.live[id] = cell;
    }
    std::optional<uint64_t> max_secs = req.constraints ? req.constraints->max_secs : std::nullopt;
    // A thread of its own, not a pool worker: a run may last for hours, and it must not hold up the
    // daemon's shutdown, which waits for the pool's running jobs.
    std::thread(exec_process_task,
                TaskArgs{state, std::move(*child), std::move(*log), id, std::move(cell), max_secs, scoped_key})
        .detach();

    Json out = Json::object();
    out["execId"] = id;
    out["log"] = log_name;
    out["idempotent"] = false;
    out["done"] = false;
    return out;
}

bool exec_id_canonical(std::string_view id) {
    auto hex = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    };
    const size_t dash = id.find('-');
    if (dash == std::string_view::npos || dash < 2 || dash > 32) return false;
    const std::string_view tail = id.substr(dash + 1);
    return hex(id.substr(0, dash)) && tail.size() == 32 && hex(tail);
}

bool exec_known(ExecState& st, const std::string& id) {
    if (!exec_id_canonical(id)) return false;
    {
        std::lock_guard lock(st.live_mu);
        if (st.live.contains(id)) return true;
    }
    {
        std::lock_guard lock(st.ledger_mu);
        for (const auto& e : st.ledger)
            if (e.exec_id == id) return true;
    }
    return exec_log_exists(st.logs, log_name_of(id));
}

std::optional<Json> exec_status(ExecState& st, const std::string& id, const std::optional<std::string>& caller) {
    if (!exec_owner_allows(st.owners, id, caller) || !exec_known(st, id)) return std::nullopt;
    bool running = false;
    {
        std::lock_guard lock(st.live_mu);
        running = st.live.contains(id);
    }
    auto [exit, count] = exec_log_last_exit(st.logs, log_name_of(id));
    // A run leaves the live table a moment after its exit record is written: once the record is
    // there, the run is over.
    if (exit) running = false;
    Json out = Json::object();
    out["execId"] = id;
    out["running"] = running;
    out["done"] = exit.has_value();
    out["exit"] = exit ? *exit : Json(nullptr);
    out["cursor"] = count;
    return out;
}

std::optional<ExecTail> exec_tail(ExecState& st, const std::string& id, uint64_t since,
                                  const std::optional<std::string>& caller) {
    auto lines = exec_tail_lines(st, id, since, caller);
    if (!lines) return std::nullopt;
    return exec_tail_values(*lines);
}

uint64_t exec_log_count(ExecState& st, const std::string& id) {
    if (!exec_id_canonical(id)) return 0;
    return exec_log_indexed(st.logs, log_name_of(id));
}

std::optional<ExecTailLines> exec_tail_lines(ExecState& st, const std::string& id, uint64_t since,
                                             const std::optional<std::string>& caller, bool lean, size_t room,
                                             std::string_view head) {
    if (!exec_owner_allows(st.owners, id, caller) || !exec_known(st, id)) return std::nullopt;
    const auto recent = recent_of(st, id);
    const uint64_t limit = exec_tail_limit();
    ExecTailLines page;
    // Each reader below makes room for the lines it takes as it takes them.
    page.text = head;
    page.head = head.size();
    if (!recent || !recent->page(since, lean, limit, room, page))
        exec_log_tail_into(st.logs, log_name_of(id), since, lean, room, page);
    if (recent) {
        recent->want(!page.more);
        // A reader that has read an ended run to its end needs nothing more from memory.
        if (!page.more && recent->ended_ms() != 0) {
            std::lock_guard lock(st.recent_mu);
            if (auto it = st.recent.find(id); it != st.recent.end() && it->second == recent) st.recent.erase(it);
        }
    }
    return page;
}

std::optional<uint64_t> exec_recent_count(ExecState& st, const std::string& id) {
    const auto recent = recent_of(st, id);
    if (!recent) return std::nullopt;
    return recent->logged();
}

std::shared_ptr<ExecRecent> exec_recent(ExecState& st, const std::string& id) { return recent_of(st, id); }

std::optional<Json> exec_stop(ExecState& st, const std::string& id, const std::optional<std::string>& caller) {
    if (!exec_owner_allows(st.owners, id, caller) || !exec_known(st, id)) return std::nullopt;
    Json out = Json::object();
    out["ok"] = true;
    out["stopped"] = id;
    bool signalled = false;
    {
        std::lock_guard lock(st.live_mu);
        if (auto it = st.live.find(id); it != st.live.end()) {
            it->second->stop.store(true);
            signalled = true;
        }
    }
    // A run whose exit record is written is over, though it may not have left the live table
    // yet; the flag it may still see stops nothing.
    if (!signalled || exec_log_last_exit(st.logs, log_name_of(id)).first)
        out["note"] = "not running (already finished?)";
    return out;
}

Json exec_ping(ExecState& st) {
    size_t live = 0;
    {
        std::lock_guard lock(st.live_mu);
        live = st.live.size();
    }
    const IdemCount idem = exec_idem_count(st.idem);
    Json out = Json::object();
    out["ok"] = true;
    out["impl"] = "connector";
    out["shell"] = "sh";
    out["platform"] = "linux";
    out["liveExecs"] = live;
    out["lastAppendMs"] = st.logs.last_append_ms.load();
    out["maxOutputBytes"] = st.max_output_bytes;
    out["tailMaxBytes"] = exec_tail_limit();
    out["idemRecords"] = idem.records;
    out["idemTTLMs"] = idem.ttl_ms;
    out["idemMaxRecords"] = idem.cap;
    out["logTTLMs"] = env_u64_or("TARN_EXEC_LOG_TTL_SECS", kExecLogTtlSecsDefault) * 1000;
    return out;
}

}  // namespace tarn::localapi
