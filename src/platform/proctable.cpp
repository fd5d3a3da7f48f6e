/*
 * Answers questions about processes by reading /proc afresh on each call, and stops processes or
 * groups with signals. Stat records pass through stat_fields, which splits them, and stat_number,
 * which picks one field by its number; the table, parent, identity and group queries build on that
 * pair. Scans of the whole system take a pid list from all_pids and then read the processes one by
 * one, so a process that ends in between is an ordinary case. Liveness pairs a signal-0 test with
 * the state letter, and the stopping functions poll it after SIGTERM and again after SIGKILL.
 */
#include "platform/proctable.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/timer.hpp"

namespace tarn::plat {

namespace {

using namespace std::chrono_literals;

// Nothing comes back only when the open fails. A read error later on ends the loop like the end of
// the file does, so the caller gets what was read before it, possibly an empty string.
std::optional<std::string> read_small_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        // Reads until the kernel reports the end instead of asking for a size first, because files
        // in /proc generally report a size of 0.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, size_t(n));
        // The cap is tested after the append, so the result can pass 1 MiB by less than one
        // buffer: with full reads, 256 of them give exactly 1048576 bytes and go on, and the 257th
        // stops at 1052672.
        if (out.size() > (1u << 20)) break;
    }
    ::close(fd);
    return out;
}

// The fields of /proc/<pid>/stat from the third (the state) on. The command name before them may
// hold blanks and parentheses, so the fields start after the last ')'.
std::optional<std::vector<std::string>> stat_fields(int64_t pid) {
    auto text = read_small_file(fmt::format("/proc/{}/stat", pid));
    if (!text) return std::nullopt;
    size_t close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string> fields;
    std::string_view rest = std::string_view(*text).substr(close + 1);
    // For "42 (a) b) S 1 42" the last ')' is the one after "b", so the fields become "S", "1",
    // "42", which are fields 3, 4 and 5 of the record.
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        size_t end = rest.find_first_of(" \n");
        // A last field with no separator after it leaves `end` at npos, and substr then takes all
        // that remains. The field is copied because `rest` only views `text`, which ends with this
        // function.
        fields.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    if (fields.empty()) return std::nullopt;
    return fields;
}

// Field n of stat (numbered as in proc(5), so 3 is the state) as a number.
std::optional<int64_t> stat_number(const std::vector<std::string>& fields, size_t n) {
    // The subtraction is unsigned, so n < 3 has to be ruled out first or it would wrap. Field 5 is
    // found at index 2 and field 22 at index 19.
    if (n < 3 || n - 3 >= fields.size()) return std::nullopt;
    const std::string& f = fields[n - 3];
    if (f.empty()) return std::nullopt;
    int64_t v = 0;
    bool neg = f[0] == '-';
    for (size_t i = neg ? 1 : 0; i < f.size(); ++i) {
        if (f[i] < '0' || f[i] > '9') return std::nullopt;
        v = v * 10 + (f[i] - '0');
    }
    return neg ? -v : v;
}

// Tells the process directories of /proc from its other entries: "self" or "." fails at its first
// character.
std::optional<int32_t> pid_of_name(const char* name) {
    int64_t v = 0;
    if (!*name) return std::nullopt;
    for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9') return std::nullopt;
        v = v * 10 + (*c - '0');
        // Tested after each digit, so `v` is at most INT32_MAX before the next multiplication and
        // cannot overflow 64 bits. "2147483648" is refused at its last digit.
        if (v > INT32_MAX) return std::nullopt;
    }
    return int32_t(v);
}

// Whether `pid` is a member of the group `pgid` that has not exited.
bool live_member_of(int32_t pid, int64_t pgid) {
    auto fields = stat_fields(pid);
    // An absent group field is an empty optional, which is unequal to any pgid, so a record cut
    // short counts as no member. Index 0 is the state letter.
    if (!fields || stat_number(*fields, 5) != pgid || (*fields)[0].empty()) return false;
    return (*fields)[0][0] != 'Z' && (*fields)[0][0] != 'X';
}

Result<std::vector<int32_t>> all_pids() {
    DIR* d = ::opendir("/proc");
    if (!d) return fail(Error::from_errno().context("cannot list /proc"));
    std::vector<int32_t> pids;
    while (dirent* e = ::readdir(d)) {
        if (auto pid = pid_of_name(e->d_name)) pids.push_back(*pid);
    }
    ::closedir(d);
    return pids;
}

std::optional<double> uptime_secs() {
    auto text = read_small_file("/proc/uptime");
    if (!text) return std::nullopt;
    double up = 0;
    // The file's first number is the seconds since boot; the second, idle time, is left unread.
    if (std::sscanf(text->c_str(), "%lf", &up) != 1) return std::nullopt;
    return up;
}

// The group, or the process alone when its id leads no group.
bool group_or_process_alive(int64_t id) { return pgroup_alive(id) || process_alive(id); }

// Polls every 50 ms until none of `pids` is alive or `limit` has passed; true when none is.
bool wait_all_gone(std::span<const int32_t> pids, std::chrono::milliseconds limit) {
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool any = false;
        // Once one live id is found the rest are not probed in this round, which spares the /proc
        // scan that a group check can cost.
        for (int32_t p : pids) any = any || group_or_process_alive(p);
        if (!any) return true;
        // The deadline is looked at after the check, so a limit of zero still checks once, and an
        // empty list returns true at once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

}  // namespace

std::optional<std::string> own_executable() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink cuts a long path without saying so and adds no terminator. A completely filled
    // buffer may hold a cut path, so it counts as a failure.
    if (n <= 0 || size_t(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, size_t(n));
}

Result<std::vector<ProcessPair>> process_snapshot() {
    auto pids = all_pids();
    if (!pids) return fail(pids.error());
    std::vector<ProcessPair> out;
    out.reserve(pids->size());
    for (int32_t pid : *pids) {
        auto fields = stat_fields(pid);
        if (!fields) continue;  // ended since the listing
        out.push_back({pid, int32_t(stat_number(*fields, 4).value_or(0))});
    }
    return out;
}

Result<std::vector<ProcessName>> process_names() {
    auto pids = all_pids();
    if (!pids) return fail(pids.error());
    std::vector<ProcessName> out;
    out.reserve(pids->size());
    for (int32_t pid : *pids) {
        // The row is kept even when the name cannot be read, unlike process_snapshot, which drops
        // a pid whose record has gone.
        ProcessName row{pid, std::nullopt};
        if (auto text = read_small_file(fmt::format("/proc/{}/comm", pid))) {
            if (!text->empty() && text->back() == '\n') text->pop_back();
            row.name = std::move(*text);
        }
        out.push_back(std::move(row));
    }
    return out;
}

std::optional<uint32_t> process_real_uid(int64_t pid) {
    if (pid < 1 || pid > INT32_MAX) return std::nullopt;
    auto text = read_small_file(fmt::format("/proc/{}/status", pid));
    if (!text) return std::nullopt;
    // The leading line break ties the match to the start of a line. The 5 added below is the
    // length of "\nUid:".
    const size_t at = text->find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    size_t i = at + 5;
    while (i < text->size() && ((*text)[i] == '\t' || (*text)[i] == ' ')) ++i;
    uint32_t uid = 0;
    const char* end = text->data() + text->size();
    // From "\nUid:\t1000\t1001" the parse starts at the '1' and stops at the next tab, giving
    // 1000, the real id, which comes first on the line.
    auto [ptr, ec] = std::from_chars(text->data() + i, end, uid);
    if (ec != std::errc() || ptr == text->data() + i) return std::nullopt;
    return uid;
}

Result<std::vector<int32_t>> processes_of_uid(uint32_t uid) {
    auto pids = all_pids();
    if (!pids) return fail(pids.error());
    // A pid whose uid cannot be read yields an empty optional, equal to no uid, and so is left
    // out.
    std::vector<int32_t> out;
    for (int32_t pid : *pids)
        if (process_real_uid(pid) == uid) out.push_back(pid);
    return out;
}

std::vector<ProcessRow> process_table_with_age() {
    auto pids = all_pids();
    if (!pids) return {};
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const auto up = uptime_secs();
    std::vector<ProcessRow> out;
    for (int32_t pid : *pids) {
        auto fields = stat_fields(pid);
        if (!fields) continue;
        // Without a readable group field the process is shown as leading its own group.
        ProcessRow row{pid, int32_t(stat_number(*fields, 5).value_or(pid)), std::nullopt};
        auto start = stat_number(*fields, 22);
        if (start && up && ticks > 0) {
            // With 100 ticks a second, a start of 250000 ticks is 2500 s after boot; at an uptime
            // of 2600.5 s the age is 100, the fraction being dropped.
            double started = double(*start) / double(ticks);
            // The uptime is read once before the loop, so a process started since then can lie
            // beyond it. Its age stays empty, because converting a negative double to an unsigned
            // integer is undefined.
            if (started <= *up) row.age_secs = uint64_t(*up - started);
        }
        out.push_back(row);
    }
    return out;
}

std::optional<char> process_state(int64_t pid) {
    if (pid < 1 || pid > INT32_MAX) return std::nullopt;
    // The state is the first character after the command name's last ')' that is not a blank or a
    // line break (stat_fields' first field), so it is read without splitting every field: a live
    // gate is asked after on every roster reading. The kernel hands a stat record over whole, so a
    // short read that ends the line is the end of the file and the read that would say so is not
    // made; anything else is read on to the end as read_small_file does.
    char path[32];
    // format_to_n writes no terminator, so one byte is held back for it. The range check above
    // limits the pid to 10 digits, which makes the longest path 21 characters.
    const auto at = fmt::format_to_n(path, sizeof path - 1, "/proc/{}/stat", pid);
    *at.out = '\0';
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[1024];
    std::string more;  // the text, once it outgrows `buf`
    size_t have = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf + have, sizeof buf - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += size_t(n);
        if (have < sizeof buf) {
            if (buf[have - 1] == '\n') break;
            continue;
        }
        // A full buffer is moved out and refilled from its start. Otherwise the next read would
        // ask for 0 bytes, and its answer of 0 would pass for the end of the file.
        more.append(buf, have);
        have = 0;
        if (more.size() > (1u << 20)) break;
    }
    ::close(fd);
    std::string_view text(buf, have);
    // `buf` holds the tail that has not been moved yet, so it is joined on before the search. The
    // view then points into `more`, which lives until the return.
    if (!more.empty()) text = more.append(buf, have);
    const size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    const size_t state = text.find_first_not_of(" \n", close + 1);
    if (state == std::string_view::npos) return std::nullopt;
    return text[state];
}

bool process_alive(int64_t pid) {
    // kill gives 0 and negative ids a group meaning, and a larger id would be changed by the cast
    // to pid_t, so both are turned away before the signal test.
    if (pid < 1 || pid > INT32_MAX) return false;
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM) return false;
    auto state = process_state(pid);
    // Unreadable: it exists (the signal test said so), so it counts as alive.
    if (!state) return true;
    return *state != 'Z' && *state != 'X';
}

bool pgroup_alive(int64_t pgid) {
    if (pgid < 2 || pgid > INT32_MAX) return false;
    // With EPERM the group exists but none of its members may be signalled, and it counts as alive
    // without a look at their states.
    if (::kill(-pid_t(pgid), 0) != 0) return errno == EPERM;
    // The signal reaches zombies too: the group is alive only when a member has not exited.
    auto pids = all_pids();
    // Without a listing the members cannot be told from zombies, so the answer of the signal test
    // stands.
    if (!pids) return true;
    for (int32_t pid : *pids)
        if (live_member_of(pid, pgid)) return true;
    return false;
}

std::set<uint64_t> pgroup_socket_inodes(int64_t pgid) {
    std::set<uint64_t> out;
    if (pgid < 2 || pgid > INT32_MAX) return out;
    auto pids = all_pids();
    if (!pids) return out;
    for (int32_t pid : *pids) {
        if (!live_member_of(pid, pgid)) continue;
        const std::string dir = fmt::format("/proc/{}/fd", pid);
        DIR* d = ::opendir(dir.c_str());
        if (!d) continue;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char link[64];
            // The link is read relative to the open directory, one byte short of the buffer. A
            // socket entry has at most 29 characters (8, up to 20 digits, and the bracket), so it
            // fits whole.
            const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, link, sizeof link - 1);
            if (n <= 0) continue;
            const std::string_view target(link, size_t(n));
            if (!target.starts_with("socket:[") || !target.ends_with(']')) continue;
            uint64_t inode = 0;
            // "socket:[12345]" is 14 characters long, so 5 are taken from position 8: "12345". The
            // set folds together a socket that several members or descriptors share.
            const std::string_view digits = target.substr(8, target.size() - 9);
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
            if (ec == std::errc() && end == digits.data() + digits.size()) out.insert(inode);
        }
        ::closedir(d);
    }
    return out;
}

std::optional<ProcessIdentity> process_identity(int64_t pid) {
    // A zombie's stat record can still be read, start time included, so this test is what denies
    // it an identity.
    if (!process_alive(pid)) return std::nullopt;
    auto fields = stat_fields(pid);
    if (!fields) return std::nullopt;
    auto start = stat_number(*fields, 22);
    if (!start || *start < 0) return std::nullopt;
    return ProcessIdentity{int32_t(pid), uint64_t(*start)};
}

bool process_identity_alive(const ProcessIdentity& id) {
    auto now = process_identity(id.pid);
    return now && *now == id;
}

int32_t parent_pid(int64_t pid) {
    if (pid < 1 || pid > INT32_MAX) return 0;
    auto fields = stat_fields(pid);
    if (!fields) return 0;
    return int32_t(stat_number(*fields, 4).value_or(0));
}

std::optional<std::string> process_command_line(int64_t pid) {
    if (pid < 1 || pid > INT32_MAX) return std::nullopt;
    auto raw = read_small_file(fmt::format("/proc/{}/cmdline", pid));
    if (!raw || raw->empty()) return std::nullopt;
    while (!raw->empty() && raw->back() == '\0') raw->pop_back();
    // The trailing NULs are gone by now, so they do not become trailing blanks: "ls\0-l\0" ends as
    // "ls -l".
    for (char& c : *raw) {
        if (c == '\0') c = ' ';
    }
    return raw;
}

std::optional<std::map<std::string, std::string>> process_environment(int64_t pid) {
    if (pid < 1 || pid > INT32_MAX) return std::nullopt;
    auto raw = read_small_file(fmt::format("/proc/{}/environ", pid));
    if (!raw) return std::nullopt;
    std::map<std::string, std::string> out;
    std::string_view rest = *raw;
    while (!rest.empty()) {
        const size_t end = rest.find('\0');
        const std::string_view entry = rest.substr(0, end);
        // The split is at the first '=', so "A=b=c" gives the name "A" and the value "b=c".
        // Entries with no '=' or with nothing before it are skipped.
        if (const size_t eq = entry.find('='); eq != std::string_view::npos && eq > 0)
            out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return out;
}

std::optional<std::filesystem::path> process_working_dir(int64_t pid) {
    if (pid < 1 || pid > INT32_MAX) return std::nullopt;
    std::error_code ec;
    auto dir = std::filesystem::read_symlink(fmt::format("/proc/{}/cwd", pid), ec);
    if (ec || dir.empty()) return std::nullopt;
    return dir;
}

std::map<int32_t, std::string> command_lines_by_pid(std::span<const int32_t> pids) {
    std::map<int32_t, std::string> out;
    for (int32_t pid : pids) {
        if (auto line = process_command_line(pid)) out.emplace(pid, std::move(*line));
    }
    return out;
}

std::vector<int32_t> marked_pids(std::string_view text) {
    auto pids = all_pids();
    if (!pids) return {};
    const int32_t own = int32_t(::getpid());
    std::vector<int32_t> out;
    for (int32_t pid : *pids) {
        if (pid < 1 || pid == own) continue;
        auto line = process_command_line(pid);
        // The search runs over the joined line, so `text` may span two arguments with a blank
        // between them, and an empty `text` matches each process that has a command line.
        if (line && line->find(text) != std::string::npos) out.push_back(pid);
    }
    return out;
}

Result<PgroupSignal> pgroup_interrupt(int64_t pgid) {
    if (pgid < 1 || pgid > INT32_MAX || !group_or_process_alive(pgid)) return PgroupSignal::Gone;
    // kill(-1) reaches every process this user may signal: a pid read back from a damaged record
    // must never turn into that.
    if (pgid == 1) return fail("refusing to signal process group 1 (that would reach every process)");
    if (::kill(-pid_t(pgid), SIGTERM) == 0) return PgroupSignal::Signalled;
    // Reached when the group signal failed, as it does for an id that leads no group. That process
    // gets SIGKILL with no SIGTERM before it, and one that ended in the meantime is reported as
    // Killed too, since process_kill takes that for success.
    if (auto killed = process_kill(pgid); !killed) return fail(killed.error());
    return PgroupSignal::Killed;
}

Result<void> process_kill(int64_t pid) {
    if (pid < 1) return {};
    if (pid > INT32_MAX) return fail(fmt::format("{} is not a process id", pid));
    if (::kill(pid_t(pid), SIGKILL) != 0 && errno != ESRCH && process_alive(pid))
        return fail(Error::from_errno().context(fmt::format("cannot kill process {}", pid)));
    return {};
}

std::vector<int32_t> pgroups_stop(std::span<const int32_t> pgids, std::chrono::seconds grace) {
    for (int32_t p : pgids) {
        // A failure is only reported, so the remaining groups are still asked.
        if (auto r = pgroup_interrupt(p); !r)
            std::fprintf(stderr, "[tarn] could not ask pid %d to stop: %s\n", p, r.error().message.c_str());
    }
    // One deadline covers all the groups together; the grace is not spent once per group.
    if (wait_all_gone(pgids, grace)) return {};
    for (int32_t p : pgids) {
        // The whole group: a member that ignored the interrupt must not outlive its leader.
        if (pgroup_alive(p) && ::kill(-pid_t(p), SIGKILL) != 0 && errno != ESRCH)
            std::fprintf(stderr, "[tarn] could not kill pid %d: %s\n", p, Error::from_errno().message.c_str());
        if (!process_alive(p)) continue;
        if (auto r = process_kill(p); !r)
            std::fprintf(stderr, "[tarn] could not kill pid %d: %s\n", p, r.error().message.c_str());
    }
    // The answer is not needed here, because the loop below checks each id again to name the
    // survivors.
    wait_all_gone(pgids, 2s);
    std::vector<int32_t> alive;
    for (int32_t p : pgids) {
        if (group_or_process_alive(p)) alive.push_back(p);
    }
    return alive;
}

std::vector<int32_t> process_descendants(int64_t pid) {
    std::vector<int32_t> out;
    if (pid < 1 || pid > INT32_MAX) return out;
    auto snapshot = process_snapshot();
    if (!snapshot) return out;
    std::vector<int32_t> frontier{int32_t(pid)};
    // `frontier` grows while it is walked, so it is indexed; push_back could invalidate iterators.
    // With the pairs (20,10), (30,20), (21,10) and a start at 10, the result is 20, 21, 30.
    for (size_t i = 0; i < frontier.size(); ++i) {
        for (const ProcessPair& p : *snapshot) {
            // A pid seen once is not walked again, so a reused pid cannot make a cycle.
            if (p.ppid != frontier[i] || p.pid == int32_t(pid)) continue;
            if (std::find(out.begin(), out.end(), p.pid) != out.end()) continue;
            out.push_back(p.pid);
            frontier.push_back(p.pid);
        }
    }
    return out;
}

namespace {

// `group` is set once and read by both target_alive and target_signal, so the check and the signal
// address the same thing in both phases.
struct StopTarget {
    int32_t pid = 0;
    bool group = false;  // it led its own group when the stop began
};

bool target_alive(const StopTarget& t) { return t.group ? pgroup_alive(t.pid) : process_alive(t.pid); }

// A negative id addresses the group. The pid must be above 1 here, which pids_stop_with_grace
// ensures when it fills the list. The result of kill is dropped, as the polling afterwards shows
// whether it worked.
void target_signal(const StopTarget& t, int sig) { ::kill(t.group ? -pid_t(t.pid) : pid_t(t.pid), sig); }

// Holds `targets` by reference across suspensions, so the caller has to keep the vector until this
// completes; pids_stop_with_grace does, by awaiting it directly.
boost::asio::awaitable<bool> targets_gone_within(const std::vector<StopTarget>& targets,
                                                 std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Sleeping before the check gives the signal time to act. The sleep is awaited, but the
        // /proc reads of the check run on the thread that resumes the coroutine.
        co_await sleep_for(50ms);
        bool any = false;
        for (const StopTarget& t : targets) any = any || target_alive(t);
        if (!any) co_return true;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
    }
}

}  // namespace

// `pids` is taken by value, so the coroutine owns its copy however long it is suspended. If no id
// passes the filter, the result is true after one poll.
boost::asio::awaitable<bool> pids_stop_with_grace(std::vector<int64_t> pids, StopTimings timings) {
    const pid_t own = ::getpid();
    const pid_t own_group = ::getpgrp();
    std::vector<StopTarget> targets;
    for (int64_t p : pids) {
        // kill(-1) would reach every process this user may signal.
        if (p <= 1 || p > INT32_MAX || p == own || p == own_group) continue;
        // Whether it leads a group is settled while it is alive: once the leader has gone, the group
        // may still hold what it started, and that goes too. The daemon's own group is never one.
        const bool group = ::getpgid(pid_t(p)) == pid_t(p) && pid_t(p) != own_group;
        // getpgid answers -1 for a pid that has already gone, which is not equal to it, so such a
        // target is treated as a lone process.
        targets.push_back({int32_t(p), group});
    }
    for (const StopTarget& t : targets)
        if (target_alive(t)) target_signal(t, SIGTERM);
    if (co_await targets_gone_within(targets, timings.grace)) co_return true;
    for (const StopTarget& t : targets)
        if (target_alive(t)) target_signal(t, SIGKILL);
    // False means that something was still alive when `after_kill` ran out; no further signal is
    // sent.
    co_return co_await targets_gone_within(targets, timings.after_kill);
}

}  // namespace tarn::plat
