#include "daemon/life/companion.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "daemon/life/markers.hpp"
#include "daemon/life/supervisor.hpp"
#include "foundation/config.hpp"
#include "platform/process.hpp"
#include "update/rescue/companion.hpp"

namespace tarn::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void log_say(const std::string& text) { log_line("[tarnkit-supervisor] " + text); }

int64_t secs_of(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }
int64_t rounded_delay_secs(std::chrono::milliseconds d) { return (d.count() + 500) / 1000; }

std::string first_printed_line(std::string_view text) {
    text = trim(text);
    return std::string(trim(text.substr(0, text.find('\n'))));
}

// The record is read again only when its file changed: the task looks every poll interval, and an
// unreadable record would otherwise be reported five times a second.
struct RecordWatch {
    struct Key {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        int64_t mtime_ns = 0;
        bool operator==(const Key&) const = default;
    };
    std::optional<Key> seen;
    std::optional<update::CompanionSpec> record;

    const std::optional<update::CompanionSpec>& read(const fs::path& home) {
        struct stat st {};
        if (::lstat(update::companion_spec_path(home).c_str(), &st) != 0) {
            seen.reset();
            record.reset();
            return record;
        }
        Key key{st.st_dev, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
        if (seen && *seen == key) return record;
        seen = key;
        record = update::companion_spec_read(home);
        return record;
    }
};

struct Companion {
    CompanionConfig cfg;
    std::shared_ptr<std::atomic<bool>> stop_flag;
    RecordWatch record;
    uint32_t attempt = 0;
    bool stood_by = false;
    std::string last_missing;  // the "no keplard binary found" line last written

    bool should_stop() const {
        return stop_flag->load() ||
               stop_marker_says_stop(cfg.stop_marker, uint64_t(std::max<int64_t>(unix_now_secs(), 0)));
    }

    // Waits `delay` in steps of the poll interval; true when a stop ended it.
    asio::awaitable<bool> wait(std::chrono::milliseconds delay) const {
        const auto deadline = Clock::now() + delay;
        for (;;) {
            if (should_stop()) co_return true;
            const auto now = Clock::now();
            if (now >= deadline) co_return false;
            co_await sleep_for(std::min<Clock::duration>(deadline - now, cfg.poll_interval));
        }
    }

    std::optional<CompanionLaunch> launch_plan() {
        const auto& companion = record.read(cfg.home);
        if (!companion) return std::nullopt;
        const auto candidates = companion_candidates(cfg.home, cfg.exe);
        std::optional<fs::path> binary;
        for (const fs::path& c : candidates) {
            std::error_code ec;
            if (fs::is_regular_file(c, ec)) {
                binary = c;
                break;
            }
        }
        if (!binary) {
            std::string looked;
            for (size_t i = 0; i < candidates.size(); ++i) looked += (i ? ", " : "") + candidates[i].string();
            const std::string line =
                fmt::format("no keplard binary found — this machine will have NO rescue companion. Looked at: {}", looked);
            // Said once until the outcome changes: the look is repeated every poll interval.
            if (line != last_missing) log_say(line);
            last_missing = line;
            return std::nullopt;
        }
        last_missing.clear();
        CompanionLaunch l;
        l.binary = *binary;
        l.args = {"--server",     companion->server,    "--workspace",  companion->workspace,
                  "--name",       companion->name,      "--machine-id", companion->machineId,
                  "--guard-home", cfg.home.string(),    "--guard-tarn", cfg.exe.string()};
        l.env["TARN_KEPLARD_TOKEN"] = companion->token;
        l.env["TARN_GUARD_TARN"] = cfg.exe.string();
        return l;
    }

    // The reason the binary is refused, or nothing when its `--version` names a build.
    asio::awaitable<std::optional<std::string>> probe(const fs::path& binary) const {
        plat::SpawnOptions o;
        o.argv = {fs::absolute(binary).string(), "--version"};
        o.in = plat::Stdio::null;
        o.out = plat::Stdio::pipe;
        o.err = plat::Stdio::pipe;
        plat::CaptureOptions c;
        c.timeout = cfg.probe_limit;
        c.grace = std::chrono::milliseconds(500);
        auto ran = co_await plat::async_run_capture(std::move(o), c);
        if (!ran) co_return fmt::format("--version could not be run: {}", ran.error().message);
        if (ran->timed_out) co_return fmt::format("--version did not answer within {}s", secs_of(cfg.probe_limit));
        const std::string printed = first_printed_line(trim(ran->out).empty() ? ran->err : ran->out);
        if (!ran->status.success())
            co_return fmt::format("--version exited {} (printed {})", plat::describe(ran->status), printed);
        if (!companion_build_line(printed))
            co_return fmt::format("--version printed no parseable build line (printed {})", printed);
        co_return std::nullopt;
    }

    Result<plat::Child> start(const CompanionLaunch& l) const {
        plat::SpawnOptions o;
        o.argv.push_back(l.binary.string());
        o.argv.insert(o.argv.end(), l.args.begin(), l.args.end());
        for (const auto& [k, v] : l.env) o.env[k] = v;
        o.detached = true;  // a session of its own: no terminal, its own group to signal
        o.new_process_group = true;
        o.die_with_parent = true;
        return spawn_into_log(cfg.log_path, std::move(o));
    }

    asio::awaitable<bool> back_off(std::string_view what) {
        if (attempt < UINT32_MAX) ++attempt;
        const auto delay = restart_backoff(cfg.restart_base, attempt);
        log_say(fmt::format("{} — retrying in {}s", what, rounded_delay_secs(delay)));
        co_return co_await wait(delay);
    }

    asio::awaitable<void> run() {
        for (;;) {
            if (should_stop()) co_return;
            auto launch = launch_plan();
            if (!launch) {
                if (co_await wait(cfg.poll_interval)) co_return;
                continue;
            }
            if (auto refused = co_await probe(launch->binary)) {
                if (co_await back_off(
                        fmt::format("refusing to start companion {}: {}", launch->binary.string(), *refused)))
                    co_return;
                continue;
            }
            if (should_stop()) co_return;
            const auto started_at = Clock::now();
            auto started = start(*launch);
            if (!started) {
                if (co_await back_off(fmt::format("could not spawn companion {}: {}", launch->binary.string(),
                                                  started.error().message)))
                    co_return;
                continue;
            }
            plat::Child child = std::move(*started);
            std::optional<plat::ExitStatus> exited;
            auto next_log_check = started_at + cfg.log_check;
            for (;;) {
                if (!stop_flag->load() && Clock::now() >= next_log_check) {
                    roll_log_in_use(cfg.log_path);
                    next_log_check = Clock::now() + cfg.log_check;
                }
                if (should_stop() || creator_lease_unheld(cfg.home)) {
                    (void)co_await plat::async_kill(child, cfg.stop_grace);
                    co_return;
                }
                if ((exited = plat::try_wait(child))) break;
                co_await sleep_for(cfg.poll_interval);
            }
            if (exited->signal == 0 && exited->code == 3) {
                if (!stood_by)
                    log_say("another keplard already holds this machine's door (its keplard.pid lock) — standing by "
                        "rather than registering a second one. This is the normal state on a box with an always-on "
                        "rescue door.");
                stood_by = true;
                if (co_await wait(cfg.standby_wait)) co_return;
                continue;
            }
            stood_by = false;
            const auto uptime = Clock::now() - started_at;
            const auto delay = restart_delay_after(uptime, cfg.stable_uptime, cfg.restart_base, attempt);
            log_say(restart_line("companion", uptime, delay));
            if (co_await wait(delay)) co_return;
        }
    }
};

}  // namespace

std::vector<fs::path> companion_candidates(const fs::path& home, const fs::path& exe) {
    std::vector<fs::path> out;
    if (auto bin = env_var("TARN_KEPLARD_BIN")) out.emplace_back(*bin);
    out.push_back(home / "bin" / "keplard");
    if (exe.has_parent_path()) out.push_back(exe.parent_path() / "keplard");
    if (auto path = env_var("PATH")) {
        for (const std::string& dir : split(*path, ':'))
            if (!dir.empty()) out.push_back(fs::path(dir) / "keplard");
    }
    return out;
}

bool companion_build_line(std::string_view line) {
    const auto words = split_whitespace(line);
    return words.size() > 2 && words.back().starts_with("(") && line.ends_with(")");
}

asio::awaitable<void> companion_supervisor(CompanionConfig cfg, std::shared_ptr<std::atomic<bool>> stop_flag) {
    Companion c{std::move(cfg), std::move(stop_flag)};
    co_await c.run();
}

}  // namespace tarn::daemon
