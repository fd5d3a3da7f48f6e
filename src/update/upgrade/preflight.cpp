#include "update/upgrade/preflight.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "foundation/control.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "update/policy/status.hpp"
#include "update/upgrade/swapops.hpp"
#include "update/upgrade/teststop.hpp"

namespace tarn::update {

namespace fs = std::filesystem;

namespace {

// Identity and secrets first, then what belongs to the daemon that is running now.
constexpr std::array<std::string_view, 18> kPreflightSkipped = {
    "credentials.json", "device-identity.key", "machine-id", ".env", "env.json",
    "accounts.json", "workspaces", "secrets", "keplard.token", "companion.json",
    "daemon.sock", "daemon.pid", "supervisor.pid", "bin", "staged", "daemon.log", "logs", "upgrade.lock"};

std::atomic<uint64_t> g_preflight_counter{0};

// What an entry of a folder being copied turned out to be, looked at once through its own handle.
struct PreflightEntry {
    enum class Kind { gone, other, folder, file } kind = Kind::gone;
    plat::UniqueFd fd;  // open for reading (a folder or a regular file)
    unsigned mode = 0;
};

// The entry `name` of the folder open at `dir`, pinned first by a handle that opens nothing (never
// through a link, never a FIFO, socket or device, whose opening alone can block or act), looked at
// through that handle, and only then, if a folder or a regular file, opened for reading through it:
// what is read is the very file looked at, whatever the daemon renames over the name meanwhile.
Result<PreflightEntry> preflight_entry_open(int dir, const std::string& name, const fs::path& shown) {
    PreflightEntry e;
    plat::UniqueFd pin(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!pin) {
        if (errno == ENOENT) return e;  // gone since the listing
        return failf("{}: {}", shown.string(), std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(pin.get(), &st) != 0) return failf("{}: {}", shown.string(), std::strerror(errno));
    e.mode = st.st_mode & 0777;
    if (S_ISDIR(st.st_mode)) {
        e.kind = PreflightEntry::Kind::folder;
        e.fd.reset(::openat(pin.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } else if (S_ISREG(st.st_mode)) {
        e.kind = PreflightEntry::Kind::file;
        const std::string again = fmt::format("/proc/self/fd/{}", pin.get());
        e.fd.reset(::open(again.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    } else {
        // Links, sockets, FIFOs and devices are not state a daemon reads back.
        e.kind = PreflightEntry::Kind::other;
        return e;
    }
    if (!e.fd) return failf("{}: {}", shown.string(), std::strerror(errno));
    return e;
}

// The copy of the folder open at `dir` (named `from` in errors) into the fresh folder open at
// `todir` (named `to`): every name is created anew within it, so nothing already there, and no link
// planted in it, is written through, and no path is ever longer than one name.
Result<uint64_t> preflight_folder_copy(int dir, const fs::path& from, int todir, const fs::path& to) {
    std::vector<std::string> names;
    auto listed = plat::each_dir_name(dir, [&](std::string_view name) {
        if (!preflight_skips(name)) names.emplace_back(name);
        return false;
    });
    // A folder removed since it was opened lists as gone: nothing of it is left to copy.
    if (!listed && listed.error().os_code == ENOENT) return uint64_t(0);
    if (!listed) return failf("{}: {}", from.string(), listed.error().message);
    uint64_t copied = 0;
    for (const std::string& name : names) {
        const fs::path src = from / name;
        const fs::path dst = to / name;
        auto entry = preflight_entry_open(dir, name, src);
        if (!entry) return fail(entry.error());
        if (entry->kind == PreflightEntry::Kind::folder) {
            if (::mkdirat(todir, name.c_str(), 0700) != 0) return failf("{}: {}", dst.string(), std::strerror(errno));
            plat::UniqueFd below_to(::openat(todir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!below_to) return failf("{}: {}", dst.string(), std::strerror(errno));
            auto below = preflight_folder_copy(entry->fd.get(), src, below_to.get(), dst);
            if (!below) return below;
            copied += *below + 1;
        } else if (entry->kind == PreflightEntry::Kind::file) {
            if (auto c = copy_open_file(entry->fd.get(), src, OutName{todir, name, dst, true}, entry->mode, false); !c)
                return fail(c.error());
            ++copied;
        }
    }
    return copied;
}

}  // namespace

std::string preflight_outcome_line(const PreflightVerdict& verdict) {
    switch (verdict.kind) {
    case PreflightVerdict::Kind::Served: return fmt::format("preflight: the staged build served, reporting {}", verdict.text);
    case PreflightVerdict::Kind::Refused:
        return fmt::format("preflight: REFUSED — {}; the running daemon was not stopped", verdict.text);
    case PreflightVerdict::Kind::CouldNotRun: break;
    }
    return fmt::format("preflight: could not be run ({}); proceeding on the artifact checks and the armed rollback",
                       verdict.text);
}

bool preflight_skips(std::string_view name) {
    for (std::string_view s : kPreflightSkipped)
        if (s == name) return true;
    return false;
}

Result<uint64_t> preflight_home_files(const fs::path& from, const fs::path& to) {
    plat::UniqueFd dir(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return failf("{}: {}", from.string(), std::strerror(errno));
    plat::UniqueFd todir(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!todir) return failf("{}: {}", to.string(), std::strerror(errno));
    return preflight_folder_copy(dir.get(), from, todir.get(), to);
}

Result<void> preflight_home_make(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) {
        // Only our own real directory is a leftover of ours; anything else was planted.
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            return fail("it already exists and is not a directory of this user");
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (ec) return fail(ec.message());
    }
    if (::mkdir(dir.c_str(), 0700) != 0) return fail(std::strerror(errno));
    return {};
}

fs::path preflight_home_next(const fs::path& base) {
    return base / fmt::format("tarn-preflight-{}-{}", ::getpid(), g_preflight_counter.fetch_add(1));
}

boost::asio::awaitable<PreflightVerdict> preflight_run(fs::path staged, std::string target_commit, fs::path state_dir,
                                                       fs::path base, PreflightTimings timings) {
    using Kind = PreflightVerdict::Kind;
    // What a killed upgrade of this user left: its copies of a home and its download folders.
    sweep_dead_pid_entries(base, "tarn-preflight-");
    std::error_code tmp_ec;
    sweep_dead_pid_entries(fs::temp_directory_path(tmp_ec), "tarn-upgrade-");
    const fs::path home = preflight_home_next(base);
    if (auto made = preflight_home_make(home); !made)
        co_return PreflightVerdict{Kind::CouldNotRun,
                                   fmt::format("cannot create {}: {}", home.string(), made.error().message)};
    PreflightVerdict verdict;
    std::optional<plat::Child> child;
    auto copied = preflight_home_files(state_dir, home);
    if (!copied) {
        verdict = {Kind::CouldNotRun, fmt::format("cannot copy {}: {}", state_dir.string(), copied.error().message)};
    } else if (*copied < 2) {
        verdict = {Kind::CouldNotRun, fmt::format("only {} entries copied from {} — an empty home makes this check "
                                                  "vacuous",
                                                  *copied, state_dir.string())};
    } else {
        plat::SpawnOptions opts;
        opts.argv = {staged.string(), "__daemon_serve"};
        opts.env["TARN_HOME"] = home.string();
        opts.env["TARN_NO_AGENTS"] = "1";
        opts.env["TARN_IN_PREFLIGHT"] = "1";
        opts.in = plat::Stdio::null;
        opts.out = plat::Stdio::null;
        opts.err = plat::Stdio::null;
        // Its own group, ended whole at the end; killed with this process should that die first.
        opts.new_process_group = true;
        opts.die_with_parent = true;
        auto started = plat::spawn(opts);
        if (!started) {
            verdict = {Kind::CouldNotRun, fmt::format("cannot spawn {}: {}", staged.string(), started.error().message)};
        } else {
            child.emplace(std::move(*started));
            test_pause_point(state_dir, "preflight-started");
            const fs::path endpoint = control_endpoint(home);
            const auto until = std::chrono::steady_clock::now() + timings.deadline;
            for (;;) {
                if (auto ended = plat::try_wait(*child)) {
                    verdict = {Kind::Refused, fmt::format("the staged binary exited ({}) without serving {}",
                                                          plat::describe(*ended), endpoint.string())};
                    break;
                }
                const std::optional<Json> reply = co_await daemon_ping_at(endpoint);
                const std::optional<std::string> commit = reply ? json_str(*reply, "commit") : std::nullopt;
                if (commit) {
                    if (commits_match(*commit, target_commit))
                        verdict = {Kind::Served, *commit};
                    else
                        verdict = {Kind::Refused, fmt::format("it served, but reported a different commit: {}, want {}",
                                                              *commit, target_commit)};
                    break;
                }
                if (std::chrono::steady_clock::now() >= until) {
                    verdict = {Kind::Refused, fmt::format("no answer on {} within {}s", endpoint.string(),
                                                          timings.deadline.count() / 1000)};
                    break;
                }
                co_await sleep_for(timings.interval);
            }
        }
    }
    if (child) {
        (void)plat::send_signal(*child, SIGKILL);
        (void)co_await plat::async_wait(*child);
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    co_return verdict;
}

}  // namespace tarn::update
