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

// The entry `name` of the folder open at `dir`, opened once as the kind the listing's look found
// (never through a link, never blocking on a FIFO): nothing when it is gone since the listing or is
// now something else.
Result<plat::UniqueFd> preflight_entry_open(int dir, const std::string& name, bool folder, const fs::path& shown) {
    const int flags = folder ? O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC
                             : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    plat::UniqueFd fd(::openat(dir, name.c_str(), flags));
    if (!fd) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return plat::UniqueFd();
        return failf("{}: {}", shown.string(), std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failf("{}: {}", shown.string(), std::strerror(errno));
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return plat::UniqueFd();
    return fd;
}

// The copy of the folder open at `dir` (named `from` in errors) into the existing folder `to`.
Result<uint64_t> preflight_folder_copy(int dir, const fs::path& from, const fs::path& to) {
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
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return failf("{}: {}", src.string(), std::strerror(errno));
        }
        // Links, sockets, FIFOs and devices are not state a daemon reads back.
        const bool folder = S_ISDIR(st.st_mode);
        if (!folder && !S_ISREG(st.st_mode)) continue;
        auto open = preflight_entry_open(dir, name, folder, src);
        if (!open) return fail(open.error());
        if (!*open) continue;
        if (folder) {
            if (::mkdir(dst.c_str(), 0700) != 0) return failf("{}: {}", dst.string(), std::strerror(errno));
            auto below = preflight_folder_copy(open->get(), src, dst);
            if (!below) return below;
            copied += *below + 1;
        } else {
            if (auto c = copy_open_file(open->get(), src, dst, st.st_mode & 0777, false); !c) return fail(c.error());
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
    return preflight_folder_copy(dir.get(), from, to);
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
