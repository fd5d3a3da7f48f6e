#include "update/upgrade/preflight.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "foundation/control.hpp"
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
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) return failf("{}: {}", from.string(), ec.message());
    uint64_t copied = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path src = it->path();
        if (preflight_skips(src.filename().string())) continue;
        const fs::file_status st = fs::symlink_status(src, ec);
        if (ec) return failf("{}: {}", src.string(), ec.message());
        const fs::path dst = to / src.filename();
        if (fs::is_directory(st)) {
            fs::create_directories(dst, ec);
            if (ec) return failf("{}: {}", dst.string(), ec.message());
            auto below = preflight_home_files(src, dst);
            if (!below) return below;
            copied += *below + 1;
        } else if (fs::is_regular_file(st)) {
            fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
            if (ec) return failf("{}: {}", src.string(), ec.message());
            ++copied;
        }
        // Links, sockets, FIFOs and devices are not state a daemon reads back.
    }
    if (ec) return failf("{}: {}", from.string(), ec.message());
    return copied;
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
