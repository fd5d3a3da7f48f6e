#include "issue/closing/verifyrun.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/env/file.hpp"
#include "issue/command.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/proctable.hpp"
#include "platform/stophold.hpp"

namespace tarn::issue {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The reader threads and the runner share this; it outlives the call while an orphan holds a pipe.
struct VrPipes {
    std::mutex m;
    std::condition_variable cv;
    TailBuffer out, err;
    int open = 2;
};

// A pipe this large lets a chatty command write on while its last output is being read, where the
// usual 64 KiB would stop it at every turn; a system that refuses the size keeps the usual one.
constexpr int kVrPipeSize = 1 << 20;

void vr_read_pipe(std::shared_ptr<VrPipes> shared, int fd, bool is_err) {
    TailBuffer& tail = is_err ? shared->err : shared->out;
    for (;;) {
        // Only this thread writes the buffer, so its free room is read and filled outside the lock.
        const std::span<char> room = tail.room();
        ssize_t n = ::read(fd, room.data(), room.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(shared->m);
        tail.commit(static_cast<size_t>(n));
    }
    ::close(fd);
    std::lock_guard lock(shared->m);
    --shared->open;
    shared->cv.notify_all();
}

// The head of a /proc stat line: the name sits in parentheses and may hold blanks and ')' itself,
// so the fields after it start at the last ')' (the state, the parent, then the group).
struct VrStat {
    std::string_view name;
    std::string state;
    uint64_t group = 0;
};

std::optional<VrStat> vr_stat_parse(std::string_view stat) {
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    const auto fields = split_whitespace(stat.substr(close + 1));
    if (fields.size() < 3 || fields[2].front() == '+') return std::nullopt;
    const auto group = parse_u64_decimal(fields[2]);
    if (!group) return std::nullopt;
    return VrStat{stat.substr(open + 1, close - open - 1), fields[0], *group};
}

// The processes still in the group, read from /proc rather than from a `ps` started per scan: the
// scan repeats every 20 ms while any is left, and a box busy enough to leave them is the one where
// starting a process costs most. What ends between the listing and the reads is skipped.
std::vector<std::string> vr_orphan_scan(uint32_t pgid) {
    std::vector<std::string> rows;
    DIR* proc = ::opendir("/proc");
    if (!proc) return rows;
    while (const dirent* e = ::readdir(proc)) {
        const auto pid = parse_u64_decimal(e->d_name);
        if (!pid || *pid == 0 || *pid > INT32_MAX || e->d_name[0] == '+') continue;
        // A stat line is a few hundred bytes; anything past the bound is not one.
        auto stat = plat::read_untrusted_file(fmt::format("/proc/{}/stat", *pid), 4096);
        if (!stat || !*stat) continue;
        // A zombie holds no pipe; it is only waiting for whoever adopted it to reap it, which on a
        // busy machine may take longer than the wait below.
        if (const auto head = vr_stat_parse(**stat); !head || head->group != pgid || head->state == "Z") continue;
        const std::string cmdline = plat::process_command_line(int64_t(*pid)).value_or("");
        if (auto row = verify_orphan_row(int32_t(*pid), **stat, cmdline, pgid)) rows.push_back(std::move(*row));
    }
    ::closedir(proc);
    return rows;
}

long vr_secs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count());
}

}  // namespace

TailBuffer::TailBuffer(size_t cap) : cap_(cap), size_(cap + kRoom), ring_(new char[cap + kRoom]) {}

std::span<char> TailBuffer::room() {
    // The ring holds the kept bytes and kRoom more, so the room never reaches a kept byte.
    const size_t at = total_ % size_;
    return {ring_.get() + at, std::min(kRoom, size_ - at)};
}

void TailBuffer::commit(size_t n) { total_ += n; }

void TailBuffer::append(std::string_view chunk) {
    // Only the last cap bytes of a chunk could be kept.
    if (chunk.size() > cap_) {
        total_ += chunk.size() - cap_;
        chunk.remove_prefix(chunk.size() - cap_);
    }
    while (!chunk.empty()) {
        const std::span<char> r = room();
        const size_t n = std::min(r.size(), chunk.size());
        std::memcpy(r.data(), chunk.data(), n);
        commit(n);
        chunk.remove_prefix(n);
    }
}

std::string TailBuffer::bytes() const {
    const size_t kept = std::min(total_, cap_);
    std::string out(kept, '\0');
    const size_t start = (total_ - kept) % size_;
    const size_t first = std::min(kept, size_ - start);
    std::memcpy(out.data(), ring_.get() + start, first);
    std::memcpy(out.data() + first, ring_.get(), kept - first);
    return out;
}

std::string verify_stream_tail(std::string_view bytes) {
    // Only the last 15 lines count, so only the bytes after the fifteenth line break from the end
    // (a final one ends the last line) are decoded and split. A line break is never part of a
    // broken sequence, so decoding from one gives what decoding the whole would give there.
    size_t end = bytes.size();
    if (end > 0 && bytes[end - 1] == '\n') --end;
    for (int breaks = 0; end > 0;) {
        const void* nl = ::memrchr(bytes.data(), '\n', end);
        if (!nl) break;
        end = static_cast<size_t>(static_cast<const char*>(nl) - bytes.data());
        if (++breaks == 15) {
            bytes.remove_prefix(end + 1);
            break;
        }
    }
    const std::string text = utf8_lossy(bytes);
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
        if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    // A final line break ends the last line; it does not start an empty one.
    if (!lines.empty() && lines.back().empty() && !text.empty() && text.back() == '\n') lines.pop_back();
    const size_t from = lines.size() > 15 ? lines.size() - 15 : 0;
    std::string joined;
    for (size_t i = from; i < lines.size(); ++i) {
        if (i > from) joined += '\n';
        joined += lines[i];
    }
    return std::string(trim(joined));
}

std::string verify_output_join(std::string_view out_tail, std::string_view err_tail) {
    if (!out_tail.empty() && !err_tail.empty()) return fmt::format("{}\n--- stderr ---\n{}", out_tail, err_tail);
    return std::string(out_tail.empty() ? err_tail : out_tail);
}

std::optional<std::string> verify_orphan_row(int32_t pid, std::string_view stat, std::string_view cmdline,
                                             uint32_t pgid) {
    const auto head = vr_stat_parse(stat);
    if (!head || head->group != pgid) return std::nullopt;

    std::string command;
    if (cmdline.find_first_not_of('\0') == std::string_view::npos) {
        command = fmt::format("[{}]", head->name);
        if (head->state == "Z") command += " <defunct>";
    } else {
        command = std::string(cmdline);
    }
    // Shown as a terminal listing would show it: a byte that is not printable UTF-8 becomes '?', so
    // a command line cannot steer the terminal the warning is printed on.
    std::string shown;
    for (std::string_view rest = command; !rest.empty();) {
        const Utf8Step step = utf8_step(rest);
        const auto c = static_cast<unsigned char>(rest.front());
        const bool c1 = step.valid && step.len == 2 && c == 0xc2 && static_cast<unsigned char>(rest[1]) < 0xa0;
        if (!step.valid || c1 || (step.len == 1 && (c < 0x20 || c == 0x7f))) {
            shown += c == 0 ? ' ' : '?';
            rest.remove_prefix(step.valid ? step.len : 1);
        } else {
            shown += rest.substr(0, step.len);
            rest.remove_prefix(step.len);
        }
    }
    std::string row = fmt::format("pid {}", pid);
    for (const auto& word : split_whitespace(shown)) row += ' ' + word;
    return row;
}

VerifyRun verify_cmd_run(std::string_view line, const fs::path& dir, const std::optional<AbortCheck>& abort,
                         const SuiteStarted& started) {
    plat::SpawnOptions o;
    o.argv = {"sh", "-c", std::string(line)};
    o.cwd = dir;
    // The command comes from a committed file or a closer's words: it reads no terminal and gets
    // none of the secrets this program stored for itself.
    o.in = plat::Stdio::null;
    o.out = plat::Stdio::pipe;
    o.err = plat::Stdio::pipe;
    o.new_process_group = true;
    // What the command starts ends with this program, however this program ends.
    o.group_dies_with_parent = true;
    env_withhold_stored_secrets(o.env);
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return {true, fmt::format("(could not run verify-cmd: {}: {})", dir.string(), std::strerror(ENOENT)), {}, {}};
    plat::StopHold hold;
    // Asked to stop before anything ran: nothing is started.
    plat::StopHold::exit_if_stopped();
    auto spawned = plat::spawn(o);
    if (!spawned) return {true, fmt::format("(could not run verify-cmd: {})", spawned.error().message), {}, {}};
    plat::Child child = std::move(*spawned);
    const pid_t shell = child.pid;
    if (started)
        if (auto leader = plat::process_identity(shell)) started(*leader);

    for (const int fd : {child.out.get(), child.err.get()}) (void)::fcntl(fd, F_SETPIPE_SZ, kVrPipeSize);
    auto shared = std::make_shared<VrPipes>();
    std::thread out_reader(vr_read_pipe, shared, child.out.release(), false);
    std::thread err_reader(vr_read_pipe, shared, child.err.release(), true);
    const auto start = Clock::now();
    const plat::UniqueFd exit_fd = plat::child_pidfd(child);

    std::optional<std::string> note;
    bool aborted = false;
    auto progress_due = std::chrono::seconds(30);
    auto check_due = abort ? std::optional(abort->interval) : std::nullopt;
    std::optional<plat::ExitStatus> status;
    for (;;) {
        // Whatever the command left running in its group ends with it.
        status = plat::try_wait_ending_group(child);
        if (status) break;
        hold.pass(child);
        const auto elapsed = Clock::now() - start;
        if (elapsed >= progress_due) {
            const long secs = vr_secs(start);
            std::string text = fmt::format(
                "  … still running — {}s elapsed. The verify-cmd's own output is captured, not streamed; nothing is "
                "recorded until it exits.\n",
                secs);
            if (elapsed < std::chrono::seconds(60))
                text += "  … so this line is the ONLY progress you get: it says the process is ALIVE, nothing about "
                        "whether it is progressing or wedged (#0686). If you already hold proof this is done, "
                        "interrupt and re-close with --evidence \"<the command that proves it>\" — a passing "
                        "evidence item now SKIPS this verify instead of adding to it.\n";
            print_err(text);
            progress_due += std::chrono::seconds(30);
        }
        if (check_due && !aborted && elapsed >= *check_due) {
            if (auto reason = abort->check()) {
                note = fmt::format(
                    "{}\n  The run was ABORTED after {}s rather than left to finish on a tree that had already been "
                    "replaced (#0668) — so its output below is PARTIAL, and says nothing either way.",
                    *reason, vr_secs(start));
                (void)plat::send_signal(child, SIGKILL);
                aborted = true;
            } else {
                *check_due += abort->interval;
            }
        }
        // Up to 100 ms, ended early by the child's exit where a pidfd is at hand.
        if (exit_fd) {
            pollfd pfd{exit_fd.get(), POLLIN, 0};
            (void)::poll(&pfd, 1, 100);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // The group has ended with its shell: the stop goes on to end this program.
    plat::StopHold::exit_if_stopped();

    std::optional<int32_t> code;
    if (aborted) code = 1;
    else if (status->signal == 0) code = status->code;

    const auto exited = Clock::now();
    auto orphans = vr_orphan_scan(static_cast<uint32_t>(shell));
    while (!orphans.empty() && vr_secs(exited) <= 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        orphans = vr_orphan_scan(static_cast<uint32_t>(shell));
    }
    if (!orphans.empty()) {
        std::string text = fmt::format(
            "  ⚠ `{}` exited after {}s, but {} process(es) it started are still holding its output pipe. Recording "
            "the result now; these are orphans and nothing will reap them:\n",
            line, vr_secs(start), orphans.size());
        for (size_t i = 0; i < orphans.size() && i < 8; ++i) text += fmt::format("      {}\n", orphans[i]);
        if (orphans.size() > 8) text += fmt::format("      … and {} more\n", orphans.size() - 8);
        print_err(text);
    }

    // With no holder left the readers are at end of file: join them so the tail is whole. A
    // holder outside the group (one that left it) is not seen by the scan, so the wait is capped.
    std::string out_tail, err_tail;
    {
        std::unique_lock lock(shared->m);
        const auto grace = orphans.empty() ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(200);
        const bool done = shared->cv.wait_for(lock, grace, [&] { return shared->open == 0; });
        out_tail = verify_stream_tail(shared->out.bytes());
        err_tail = verify_stream_tail(shared->err.bytes());
        lock.unlock();
        if (done) {
            out_reader.join();
            err_reader.join();
        } else {
            out_reader.detach();
            err_reader.detach();
        }
    }
    VerifyRun run;
    run.exit_code = code;
    run.failed = !code || *code != 0;
    run.note = note;
    run.output = verify_output_join(out_tail, err_tail);
    return run;
}

std::pair<bool, std::string> verify_cmd_run_plain(std::string_view line, const fs::path& dir) {
    auto run = verify_cmd_run(line, dir);
    return {run.failed, std::move(run.output)};
}

}  // namespace tarn::issue
