/*
 * Works on one directory at a time from a single listing: rotated logs are ranked newest first and
 * dropped by rank or age, then oversized live logs are rewritten from their own tail. The state
 * directory and its logs subdirectory go through the same steps and add to one report. Times are
 * milliseconds since the Unix epoch throughout. Helpers signal failure with an empty optional,
 * false or an error code, and the caller moves on to the next item.
 */
#include "daemon/records/logretention.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "daemon/context.hpp"
#include "foundation/config.hpp"

namespace tarn::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLiveLogs[] = {"daemon.log", "daemon-supervised.log"};
constexpr uint64_t kDayMs = 86'400'000;

bool is_live_log(std::string_view name) {
    return std::find(std::begin(kLiveLogs), std::end(kLiveLogs), name) != std::end(kLiveLogs);
}

bool is_rotated_log(std::string_view name) {
    // daemon-supervised.log fits both the prefix and the suffix, so without the last test that
    // live log would be ranked and deleted as a rotated one.
    return name.starts_with("daemon-") && name.ends_with(".log") && !is_live_log(name);
}

struct LogEntry {
    std::string name;
    uint64_t size = 0;
    uint64_t mtime_ms = 0;
};

// Gives 0 when the time cannot be read or lies before 1970. Such a file sorts as the oldest and
// its age comes out as the whole of `now`, so both rules reach it first.
uint64_t mtime_ms_of(const fs::directory_entry& e) {
    std::error_code ec;
    auto t = e.last_write_time(ec);
    if (ec) return 0;
    // The file clock's epoch is implementation-defined, so the time is converted before it can be
    // compared with `now`.
    auto sys = std::chrono::file_clock::to_sys(t);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
    return ms > 0 ? uint64_t(ms) : 0;
}

std::vector<LogEntry> list_logs(const fs::path& dir) {
    std::vector<LogEntry> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A directory that is missing or cannot be opened yields an empty list, so a state directory
    // without a logs subdirectory is no special case.
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!name.ends_with(".log")) continue;
        std::error_code sec;
        if (!it->is_regular_file(sec)) continue;
        uint64_t size = it->file_size(sec);
        // With size 0 a live log can never exceed max_bytes, so one whose size is unknown is left
        // alone.
        if (sec) size = 0;
        out.push_back({std::move(name), size, mtime_ms_of(*it)});
    }
    return out;
}

// The last `n` bytes of a file (fewer when it is shorter); a link is not followed. Only the tail
// is read: the log being cut may be gigabytes.
std::optional<std::string> read_tail(const fs::path& path, size_t n) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    const uint64_t size = uint64_t(st.st_size);
    const size_t want = size_t(std::min<uint64_t>(size, n));
    std::string data(want, '\0');
    size_t got = 0;
    while (got < want) {
        // The offset counts from the size seen by fstat, so bytes appended meanwhile are not read.
        // With size 1000 and want 101 the first read starts at 899.
        ssize_t r = ::pread(fd, data.data() + got, want - got, off_t(size - want + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
    }
    ::close(fd);
    // The file shrank or a read failed; the caller then leaves the log as it is instead of
    // rewriting it from a partial tail.
    if (got != want) return std::nullopt;
    return data;
}

// Rewrites a live log in place (its writer may hold it open); a link is not followed.
bool rewrite(const fs::path& path, std::string_view bytes) {
    // Without O_CREAT a log that vanished since the listing is not recreated. Truncating keeps the
    // same inode, so a writer with the file open still writes to the file that bears this name.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += size_t(n);
    }
    return ::close(fd) == 0;
}

void retain_in(const fs::path& dir, const std::set<std::string, std::less<>>& protect,
               const RetentionSettings& s, uint64_t now, RetentionReport& report) {
    std::vector<LogEntry> entries = list_logs(dir);

    // Protected names are dropped before the ranking, so they use up none of the keep_files
    // places.
    std::vector<LogEntry> rotated;
    for (const auto& e : entries)
        if (is_rotated_log(e.name) && !protect.contains(e.name)) rotated.push_back(e);
    std::stable_sort(rotated.begin(), rotated.end(),
                     [](const LogEntry& a, const LogEntry& b) { return a.mtime_ms > b.mtime_ms; });

    std::vector<std::string> doomed;
    auto doom = [&](const std::string& name) {
        if (std::find(doomed.begin(), doomed.end(), name) == doomed.end()) doomed.push_back(name);
    };
    // Index 0 is the newest: with keep_files 10 and 12 rotated logs, indexes 10 and 11 go. A
    // keep_files of 0 dooms them all.
    for (size_t i = 0; i < rotated.size(); ++i)
        if (i >= s.keep_files) doom(rotated[i].name);
    if (s.max_age_days != 0) {
        // The product is capped because a wrapped one could be a tiny limit that deletes fresh
        // logs. 14 days give 1,209,600,000 ms.
        const uint64_t limit =
            s.max_age_days > std::numeric_limits<uint64_t>::max() / kDayMs ? std::numeric_limits<uint64_t>::max()
                                                                            : s.max_age_days * kDayMs;
        for (const auto& e : rotated) {
            // A time in the future counts as age 0; plain unsigned subtraction would wrap to a
            // huge age. A log exactly at the limit stays.
            uint64_t age = now > e.mtime_ms ? now - e.mtime_ms : 0;
            if (age > limit) doom(e.name);
        }
    }

    for (const auto& name : doomed) {
        const fs::path p = dir / name;
        std::error_code ec;
        // The size has to be taken before the removal, as there is nothing to measure afterwards.
        uint64_t size = fs::file_size(p, ec);
        if (ec) size = 0;
        // remove returns false without an error when the file is already gone, so a log deleted by
        // someone else is not counted.
        if (fs::remove(p, ec) && !ec) {
            ++report.deleted;
            report.reclaimed += size;
        }
    }

    if (s.max_bytes == 0) return;
    // Cutting to a quarter of the limit leaves room to grow before the next cut: 64 MiB becomes at
    // most 16 MiB. Limits of 1 to 3 would divide to 0, so they keep one byte.
    const size_t keep = s.max_bytes < 4 ? 1 : size_t(s.max_bytes / 4);
    for (const auto& e : entries) {
        if (!is_live_log(e.name) || protect.contains(e.name) || e.size <= s.max_bytes) continue;
        const fs::path p = dir / e.name;
        // One byte more than kept, so a tail that starts right after a line feed is seen as such.
        auto data = read_tail(p, keep + 1);
        if (!data) continue;
        std::string tail = log_tail_at_line(*data, keep);
        if (!rewrite(p, tail)) continue;
        ++report.truncated;
        if (e.size > tail.size()) report.reclaimed += e.size - tail.size();
    }
}

}  // namespace

uint64_t env_u64_keep_zero(const char* name, uint64_t fallback) {
    auto v = env_var(name);
    if (!v) return fallback;
    return parse_u64_decimal(trim(*v)).value_or(fallback);
}

RetentionSettings retention_settings_from_env() {
    // The struct's defaults serve as the fallbacks, so a malformed variable affects its own
    // setting alone.
    RetentionSettings s;
    s.keep_files = env_u64_keep_zero("TARNKIT_LOG_KEEP_FILES", s.keep_files);
    s.max_age_days = env_u64_keep_zero("TARNKIT_LOG_MAX_AGE_DAYS", s.max_age_days);
    s.max_bytes = env_u64_keep_zero("TARNKIT_LOG_MAX_BYTES", s.max_bytes);
    return s;
}

std::string log_tail_at_line(std::string_view text, size_t n) {
    if (text.size() <= n) return std::string(text);
    std::string_view tail = text.substr(text.size() - n);
    size_t nl = tail.find('\n');
    // For "aaa\nbbb\nccc" and n = 6 the tail is "bb\nccc" and the result "ccc". When the first
    // break is the tail's last byte, cutting there would leave nothing, so the tail is returned
    // starting mid-line.
    if (nl != std::string_view::npos && nl + 1 < tail.size()) return std::string(tail.substr(nl + 1));
    return std::string(tail);
}

RetentionReport log_retention(const fs::path& dir, const std::vector<std::string>& protected_names,
                              const RetentionSettings& settings, uint64_t now) {
    // Names are compared without their directory, so a protected name is spared in both places.
    std::set<std::string, std::less<>> protect(protected_names.begin(), protected_names.end());
    RetentionReport report;
    retain_in(dir, protect, settings, now, report);
    retain_in(dir / "logs", protect, settings, now, report);
    return report;
}

RetentionReport log_retention(const fs::path& dir, const std::vector<std::string>& protected_names) {
    return log_retention(dir, protected_names, retention_settings_from_env(), now_ms());
}

void log_retention_step(const fs::path& home) {
    RetentionReport r = log_retention(home, {daemon_log_path().filename().string()});
    if (r.deleted == 0 && r.truncated == 0) return;
    // The division rounds down, so a run that freed less than 1,048,576 bytes reports 0 MB.
    log_line(fmt::format("[tarnkit:logs] retention: deleted {} old log(s), truncated {}, reclaimed {} MB", r.deleted,
                         r.truncated, r.reclaimed / 1'048'576));
}

}  // namespace tarn::daemon
