/*
 * Walks directory trees with an explicit stack and deletes old upload parts. part_file_gc loops as
 * a daemon task: it takes the live sessions' directories, awaits part_file_sweep, logs the text of
 * part_sweep_report if there is one, then waits. The sweep is a coroutine that hands its blocking
 * steps to run_blocking one at a time, so its counters and stack need no lock. A candidate is
 * judged by part_gc_age_of and again inside part_gc_delete, since the tree may change between the
 * two jobs.
 */
#include "hosting/partgc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "session/livetable.hpp"

namespace tarn::hosting {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPartGcSuffix = "tarnkit-part";
constexpr auto kPartGcInterval = std::chrono::seconds(3600);

enum class PartGcKind : uint8_t { directory, file, other };

struct PartGcEntry {
    std::string name;
    PartGcKind kind = PartGcKind::other;
};

PartGcKind part_gc_kind(mode_t mode) {
    if (S_ISDIR(mode)) return PartGcKind::directory;
    if (S_ISREG(mode)) return PartGcKind::file;
    return PartGcKind::other;
}

// The entries of `dir` by their own type (a link is "other"); nothing when it cannot be opened as a
// directory without following a link at its name.
std::optional<std::vector<PartGcEntry>> part_gc_read_dir(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
    // It stays usable for fstatat while the stream is open.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<PartGcEntry> out;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        PartGcEntry entry{std::string(name), PartGcKind::other};
        // Some file systems report DT_UNKNOWN, so the type is then asked for by name. If that
        // fails the entry stays "other", which the sweep neither enters nor deletes.
        if (e->d_type != DT_UNKNOWN) {
            entry.kind = e->d_type == DT_DIR ? PartGcKind::directory
                         : e->d_type == DT_REG ? PartGcKind::file
                                               : PartGcKind::other;
        } else {
            struct stat st {};
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.kind = part_gc_kind(st.st_mode);
        }
        out.push_back(std::move(entry));
    }
    ::closedir(d);
    return out;
}

// Age 0 for a time that is unavailable or in the future, so such a part is kept.
int64_t part_gc_age(const struct stat& st, int64_t now_secs) {
    const int64_t mtime = st.st_mtim.tv_sec;
    return mtime > now_secs ? 0 : now_secs - mtime;
}

// A failed lstat, or anything but a regular file, gives age 0, which is below the minimum and so
// keeps the entry.
int64_t part_gc_age_of(const std::string& path, int64_t now_secs) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return part_gc_age(st, now_secs);
}

// Deletes the part only while its folder is still a directory (not a link put there since it was
// read) and the name still holds an old regular file.
bool part_gc_delete(const std::string& dir, const std::string& name, int64_t now_secs) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool done = false;
    // Checking and unlinking relative to fd ties both to the directory just opened, even if its
    // path is renamed meanwhile. An age of 86,400 seconds passes, 86,399 does not.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        part_gc_age(st, now_secs) >= static_cast<int64_t>(kPartMinAgeSecs))
        done = ::unlinkat(fd, name.c_str(), 0) == 0;
    ::close(fd);
    return done;
}

}  // namespace

asio::awaitable<PartSweep> part_file_sweep(std::vector<std::string> roots, int64_t now_secs) {
    PartSweep sweep;
    std::vector<std::pair<std::string, uint64_t>> work;
    for (auto& root : roots) work.emplace_back(std::move(root), 0);
    while (!work.empty()) {
        // Moved out before the pop, because pushing subdirectories below may reallocate the stack
        // while dir is still in use.
        auto [dir, depth] = std::move(work.back());
        work.pop_back();
        if (sweep.examined > kPartSweepMaxEntries) {
            sweep.incomplete = true;
            continue;
        }
        // The job borrows dir by reference, so it must be awaited within this pass of the loop;
        // the same holds for path and e below.
        auto read = [&dir] { return part_gc_read_dir(dir); };
        std::optional<std::vector<PartGcEntry>> entries;
        try {
            entries = co_await run_blocking(read);
        } catch (...) {
            entries.reset();
        }
        if (!entries) continue;
        for (const PartGcEntry& e : *entries) {
            // Entry 20,000 trips the bound, so a capped sweep reports 20,000 examined after acting
            // on 19,999. Directories still on the stack are then popped unread.
            if (++sweep.examined > kPartSweepMaxEntries) {
                sweep.incomplete = true;
                break;
            }
            const std::string path = dir + "/" + e.name;
            if (e.kind == PartGcKind::directory) {
                // A directory at depth 6 is still read; its subdirectories would be at depth 7 and
                // only mark the sweep incomplete.
                if (depth + 1 > kPartSweepMaxDepth) {
                    sweep.incomplete = true;
                    continue;
                }
                work.emplace_back(path, depth + 1);
            } else if (e.kind == PartGcKind::file && e.name.ends_with(kPartGcSuffix)) {
                auto age_of = [&path, now_secs] { return part_gc_age_of(path, now_secs); };
                int64_t age = 0;
                try {
                    age = co_await run_blocking(age_of);
                } catch (...) {
                    age = 0;
                }
                if (age < static_cast<int64_t>(kPartMinAgeSecs)) continue;
                auto remove = [&dir, &e, now_secs] { return part_gc_delete(dir, e.name, now_secs); };
                bool removed = false;
                try {
                    removed = co_await run_blocking(remove);
                } catch (...) {
                    removed = false;
                }
                if (removed) ++sweep.deleted;
            }
        }
    }
    co_return sweep;
}

std::optional<std::string> part_sweep_report(const PartSweep& sweep) {
    if (sweep.deleted == 0 && !sweep.incomplete) return std::nullopt;
    return fmt::format("swept {} abandoned upload part(s) across {} entries{}", sweep.deleted, sweep.examined,
                       sweep.incomplete
                           ? " (INCOMPLETE: hit a depth/entry bound, some directories were not examined)"
                           : "");
}

asio::awaitable<void> part_file_gc(std::shared_ptr<session::LiveSessions> live) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        std::vector<std::string> roots;
        // Asked anew each round, so the roots follow the sessions. Without a session table there
        // are no roots and the sweep does nothing.
        if (live) roots = session::session_registry_directories(*live);
        const int64_t now = unix_now_secs();
        const PartSweep sweep = co_await part_file_sweep(std::move(roots), now);
        if (auto line = part_sweep_report(sweep)) log_line("[tarnkit:uploads] " + *line);
        // Set after the sweep has finished, so the hour runs from its end and two sweeps of this
        // task never overlap.
        timer.expires_after(kPartGcInterval);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace tarn::hosting
