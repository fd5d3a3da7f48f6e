#include "update/upgrade/swapops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/proctable.hpp"
#include "session/agent/claims.hpp"
#include "update/upgrade/teststop.hpp"

namespace tarn::update {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr int kSwapOldNames = 64;
constexpr size_t kSwapUnitFileMax = 1 << 20;
constexpr size_t kSwapCgroupFileMax = 64 * 1024;
constexpr size_t kSwapRestartAnswerMax = 64 * 1024;
constexpr size_t kSwapLockTextMax = 64;

Error swap_errno(const fs::path& path) { return Error::from_errno().context(path.string()); }

uint64_t swap_fnv1a(std::string_view text) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string swap_file_name(const fs::path& p) {
    std::string name = p.filename().string();
    return name.empty() ? std::string("tarn") : name;
}

// The home as written, without the "/" a user may have left at its end.
std::string_view swap_home_unslashed(std::string_view home) {
    while (home.size() > 1 && home.ends_with('/')) home.remove_suffix(1);
    return home;
}

std::string swap_home_canonical(std::string_view home) {
    std::string_view trimmed = swap_home_unslashed(trim(home));
    std::error_code ec;
    fs::path canon = fs::canonical(fs::path(std::string(trimmed)), ec);
    return ec ? std::string(trimmed) : canon.string();
}

// The value of a `Key=` assignment as `daemon install` writes it: one double-quoted word with '"'
// and '\' escaped and '%' doubled; an unquoted value is taken as it stands.
std::string swap_systemd_unquoted(std::string_view v) {
    if (v.size() < 2 || !v.starts_with('"') || !v.ends_with('"')) return std::string(v);
    std::string out;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
        char c = v[i];
        if (c == '\\' && i + 2 < v.size()) c = v[++i];
        else if (c == '%' && i + 2 < v.size() && v[i + 1] == '%') ++i;
        out += c;
    }
    return out;
}

std::optional<int64_t> swap_supervisor_pid(const fs::path& home) {
    auto text = plat::read_private_file(home / "supervisor.pid");
    if (!text || !*text) return std::nullopt;
    auto n = parse_u64_decimal(trim(**text));
    if (!n || *n == 0 || *n > INT32_MAX) return std::nullopt;
    return int64_t(*n);
}

std::mutex g_swap_restart_program_lock;
std::string g_swap_restart_program;

std::string swap_restart_child_program() {
    std::lock_guard lock(g_swap_restart_program_lock);
    return g_swap_restart_program.empty() ? std::string("/proc/self/exe") : g_swap_restart_program;
}

constexpr std::string_view kSwapTransientRefusal =
    "restart aborted: this upgrade is running inside its own transient systemd unit, and this home's daemon is NOT "
    "service-supervised — so `daemon start` would fork a supervisor into that unit and systemd would reap it with "
    "the unit, after the health gate had already seen it answer. Refusing to report a restart that is about to be "
    "undone.";

}  // namespace

fs::path backup_path_for(const fs::path& binary, std::string_view commit) {
    return binary.parent_path() / fmt::format("{}.bak-{}", swap_file_name(binary), commit_short12(commit));
}

Result<void> copy_open_file(int in, const fs::path& from, const OutName& to, unsigned mode, bool flush) {
    // A fresh name is created anew (nothing already there, a link least of all, is written through);
    // otherwise a file of that name is truncated, but never one reached by a link at the name.
    const int how = to.fresh ? O_EXCL : O_TRUNC;
    const int out = ::openat(to.dir, to.name.c_str(), O_WRONLY | O_CREAT | how | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (out < 0) return fail(swap_errno(to.shown));
    auto done = [&](std::optional<Error> e) -> Result<void> {
        if (::close(out) != 0 && !e) e = swap_errno(to.shown);
        if (e) return fail(*e);
        return {};
    };
    if (::fchmod(out, mode & 07777) != 0) return done(swap_errno(to.shown));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done(swap_errno(from));
        if (n == 0) break;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out, buf + off, size_t(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return done(swap_errno(to.shown));
            off += w;
        }
    }
    if (flush && ::fsync(out) != 0) return done(swap_errno(to.shown));
    return done(std::nullopt);
}

Result<void> copy_file_flushed(const fs::path& from, const fs::path& to, unsigned mode) {
    // Without blocking, so a FIFO planted at the name neither hangs the copy nor feeds it.
    const int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return fail(swap_errno(from));
    plat::UniqueFd source(in);
    struct stat st{};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) return failf("{} is not a regular file", from.string());
    return copy_open_file(in, from, OutName{AT_FDCWD, to, to, false}, mode, true);
}

Result<void> copy_to_temporary(const fs::path& from, const fs::path& tmp, unsigned mode) {
    // Not followed: a leftover that is a link goes, not what it points at.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(swap_errno(tmp));
    auto copied = copy_file_flushed(from, tmp, mode);
    if (!copied) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
    }
    return copied;
}

boost::asio::awaitable<Result<std::string>> binary_version_line(fs::path binary) {
    plat::SpawnOptions opts;
    opts.argv = {binary.string(), "--version"};
    opts.in = plat::Stdio::null;
    plat::CaptureOptions copts;
    copts.timeout = std::chrono::seconds(30);
    auto run = co_await plat::async_run_capture(std::move(opts), copts);
    if (!run) co_return fail(run.error());
    std::string line = run->out.substr(0, run->out.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    co_return line;
}

std::optional<std::string> version_line_commit(std::string_view line) {
    const size_t open = line.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(open + 1);
    return std::string(rest.substr(0, rest.find_first_of("()")));
}

void flush_directory(const fs::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

std::error_code rename_path(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return std::error_code(errno, std::generic_category());
}

Result<void> swap_binary_in_place(const fs::path& candidate, const fs::path& target, const RenameFn& rename) {
    const fs::path tmp = fs::path(target).replace_extension("upgrade-tmp");
    const fs::path dir = target.parent_path();
    if (auto c = copy_to_temporary(candidate, tmp, 0755); !c) return fail(c.error());
    test_stop_point(home_dir(), "swap-copied");
    auto finish = [&] {
        flush_directory(dir);
        test_stop_point(home_dir(), "swap-renamed");
    };
    auto fail_removing_tmp = [&](Error e) -> Result<void> {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return fail(std::move(e));
    };
    auto rename_error = [](const std::error_code& ec, const fs::path& from, const fs::path& to) {
        return Error(fmt::format("cannot rename {} to {}: {}", from.string(), to.string(), ec.message()), ec.value());
    };

    std::error_code ec = rename(tmp, target);
    if (!ec) {
        finish();
        return {};
    }
    if (ec != std::errc::operation_not_permitted && ec != std::errc::permission_denied)
        return fail_removing_tmp(rename_error(ec, tmp, target));

    // The target is busy: clear what earlier swaps left, then move it aside under a free name.
    const std::string name = swap_file_name(target);
    if (!target.filename().empty()) {
        const std::string prefix = name + ".old-";
        std::error_code it_ec;
        for (const auto& entry : fs::directory_iterator(dir.empty() ? fs::path(".") : dir, it_ec)) {
            if (!entry.path().filename().string().starts_with(prefix)) continue;
            std::error_code ignored;
            fs::remove(entry.path(), ignored);
        }
    }
    for (int n = 0; n < kSwapOldNames; ++n) {
        const fs::path aside = dir / fmt::format("{}.old-{}", name, n);
        std::error_code exists_ec;
        if (fs::symlink_status(aside, exists_ec).type() != fs::file_type::not_found) continue;
        if (auto moved = rename(target, aside)) return fail_removing_tmp(rename_error(moved, target, aside));
        if (auto placed = rename(tmp, target)) {
            (void)rename(aside, target);
            return fail_removing_tmp(rename_error(placed, tmp, target));
        }
        std::error_code ignored;
        fs::remove(aside, ignored);  // fails while the old binary still runs somewhere; harmless
        finish();
        return {};
    }
    return fail_removing_tmp(Error(fmt::format("could not move {} aside: 64 .old-N names are all taken", target.string())));
}

fs::path target_lock_path(const fs::path& target) {
    return target.parent_path() / (swap_file_name(target) + ".upgrade-lock");
}

Result<TargetLock> target_lock_take(const fs::path& target, std::chrono::milliseconds wait) {
    const fs::path path = target_lock_path(target);
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto taken = plat::try_lock_file_at(path);
        if (!taken) return failf("cannot lock {} for the upgrade: {}", target.string(), taken.error().message);
        if (*taken) {
            const std::string pid = std::to_string(::getpid());
            const int fd = (*taken)->fd();
            if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
            return std::move(**taken);
        }
        if (std::chrono::steady_clock::now() >= until) break;
        ::usleep(100'000);
    }
    auto text = plat::read_untrusted_file(path, kSwapLockTextMax, true);
    std::string holder = text && *text ? std::string(trim(**text)) : std::string();
    if (holder.empty() || !parse_u64_decimal(holder)) holder = "unknown";
    return failf("another upgrade of {} is running (pid {}) — from another state directory whose daemon runs the same "
                 "file; nothing was changed",
                 target.string(), holder);
}

Result<std::vector<TargetLock>> target_locks_take(std::vector<fs::path> targets, std::chrono::milliseconds wait) {
    std::sort(targets.begin(), targets.end());
    std::vector<TargetLock> held;
    for (const fs::path& t : targets) {
        auto lock = target_lock_take(t, wait);
        if (!lock) return fail(lock.error());
        held.push_back(std::move(*lock));
    }
    return held;
}

void restore_leftovers_remove(const fs::path& target) {
    for (const char* suffix : {".restore", ".boot-restore"}) {
        const fs::path staging(target.string() + suffix);
        struct stat st{};
        if (::lstat(staging.c_str(), &st) != 0) continue;
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
        if (::unlink(staging.c_str()) == 0)
            log_line(fmt::format("[tarnkit:upgrade] removed {}, the staging copy of a restore that was cut short",
                                 staging.string()));
    }
}

void sweep_dead_pid_entries(const fs::path& dir, std::string_view prefix) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const auto pid = parse_u64_decimal(rest.substr(0, rest.find('-')));
        if (!pid || *pid == 0 || *pid > INT32_MAX || pid_t(*pid) == ::getpid()) continue;
        // A live process of that number is the owner, or one that took the number over: both keep it.
        if (::kill(pid_t(*pid), 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
        std::error_code rm;
        fs::remove_all(it->path(), rm);
    }
}

std::optional<std::string> replaced_binary_refusal(std::string_view exe) {
    constexpr std::string_view gone = " (deleted)";
    if (!exe.ends_with(gone)) return std::nullopt;
    // A file that is really named so is still there under its own name.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(fs::path(std::string(exe)), ec))) return std::nullopt;
    exe.remove_suffix(gone.size());
    return fmt::format("the daemon runs {}, which was replaced on disk since it started — restart the daemon, then "
                       "upgrade",
                       exe);
}

std::string service_unit_name(const fs::path& home) {
    return fmt::format("tarn-daemon-{:016x}.service", swap_fnv1a(home.string()));
}

Result<fs::path> user_unit_dir() {
    if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute())
        return fs::path(*xdg) / "systemd" / "user";
    if (auto home = env_var("HOME"); home && !home->empty()) return fs::path(*home) / ".config" / "systemd" / "user";
    return fail("cannot tell where systemd user units go: neither XDG_CONFIG_HOME nor HOME is set");
}

std::optional<std::string> unit_text_home(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::string_view rest = text; !rest.empty();) {
        size_t nl = rest.find('\n');
        lines.push_back(trim(rest.substr(0, nl)));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    for (std::string_view line : lines) {
        if (!line.starts_with("Environment=")) continue;
        const std::string value = swap_systemd_unquoted(line.substr(std::string_view("Environment=").size()));
        if (value.starts_with("TARN_HOME=")) return value.substr(std::string_view("TARN_HOME=").size());
    }
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] != "<key>TARN_HOME</key>") continue;
        std::string_view next = lines[i + 1];
        if (next.starts_with("<string>") && next.ends_with("</string>") && next.size() >= 17)
            return std::string(next.substr(8, next.size() - 17));
        return std::nullopt;
    }
    return std::nullopt;
}

bool same_home(std::string_view a, std::string_view b) {
    return a == b || swap_home_canonical(a) == swap_home_canonical(b);
}

bool home_service_unit_holds(const fs::path& home) {
    auto dir = user_unit_dir();
    if (!dir) return false;
    // The installer names the unit after the home's text; a home given with a trailing "/" or
    // through another path to the same directory still finds its unit.
    const std::string given = home.string();
    std::vector<std::string> names = {service_unit_name(given),
                                      service_unit_name(std::string(swap_home_unslashed(given))),
                                      service_unit_name(swap_home_canonical(given))};
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const auto& name : names) {
        auto text = plat::read_untrusted_file(*dir / name, kSwapUnitFileMax, true);
        if (!text || !*text) continue;
        if (auto named = unit_text_home(**text); named && same_home(*named, given)) return true;
    }
    return false;
}

asio::awaitable<Result<void>> daemon_verb_run(fs::path binary, fs::path home, std::string verb,
                                              std::vector<std::string> extra) {
    plat::SpawnOptions o;
    o.argv = {binary.string(), "daemon", verb};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.env["TARN_HOME"] = home.string();
    o.in = plat::Stdio::null;
    auto child = plat::spawn(o);
    if (!child) co_return fail(child.error());
    auto status = co_await plat::async_wait(*child);
    if (!status) co_return fail(status.error());
    if (!status->success())
        co_return failf("`{} daemon {}` failed ({})", binary.string(), verb, plat::describe(*status));
    co_return Result<void>{};
}

std::optional<std::string> cgroup_unit_of(std::string_view text) {
    for (std::string_view rest = text; !rest.empty();) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (size_t colon = line.rfind(':'); colon != std::string_view::npos) line = line.substr(colon + 1);
        while (line.ends_with('/')) line.remove_suffix(1);
        std::string_view last = line.substr(line.rfind('/') == std::string_view::npos ? 0 : line.rfind('/') + 1);
        if (last.ends_with(".service") && !last.starts_with("user@")) return std::string(last);
    }
    return std::nullopt;
}

std::string cgroup_service_unit_from(std::string_view text) {
    if (auto unit = cgroup_unit_of(text)) return *unit;
    std::string_view first = text.substr(0, text.find('\n'));
    return first.empty() ? std::string("(no cgroup)") : std::string(first);
}

namespace {
std::string swap_cgroup_file_text() {
    auto text = plat::read_untrusted_file("/proc/self/cgroup", kSwapCgroupFileMax);
    return text && *text ? std::move(**text) : std::string();
}
}  // namespace

std::string cgroup_service_unit() { return cgroup_service_unit_from(swap_cgroup_file_text()); }

namespace {

// Why a restart must not fork a supervisor here: inside the upgrade's own transient unit, which
// would reap it with the unit. Nothing elsewhere.
std::optional<std::string> swap_transient_refusal() {
    if (env_var("TARN_CGROUP_ESCAPED")) return std::string(kSwapTransientRefusal);
    if (auto unit = cgroup_unit_of(swap_cgroup_file_text()); unit && unit->starts_with("tarn-upgrade-"))
        return std::string(kSwapTransientRefusal);
    return std::nullopt;
}

void swap_forking_line(const fs::path& home) {
    log_line(fmt::format("[selfupgrade] restart: no service unit names {} — stopping and re-forking the supervisor",
                         home.string()));
}

// The restart through its user unit: `daemon install` (rewrites and enables it), then a restart
// of the unit, which runs the old build until then.
asio::awaitable<Result<void>> swap_restart_unit(fs::path binary, fs::path home) {
    log_line("[selfupgrade] restart: launchd/systemd holds this home — `daemon install`");
    const std::string install = "install";
    if (auto r = co_await daemon_verb_run(binary, home, install); !r) co_return r;
    plat::SpawnOptions o;
    o.argv = {"systemctl", "--user", "restart", service_unit_name(home)};
    o.in = plat::Stdio::null;
    auto ran = co_await plat::async_run_capture(o);
    if (!ran) co_return failf("systemctl --user restart could not be run ({})", ran.error().message);
    if (!ran->status.success())
        co_return failf("systemctl --user restart {} failed ({}): {}", service_unit_name(home),
                        plat::describe(ran->status), trim(ran->err));
    co_return Result<void>{};
}

// What the restart child reported: its exit status and the error line it wrote.
struct SwapChildEnd {
    plat::ExitStatus status;
    std::string why;
};

// Runs `tarn __restart_daemon <args…>` in a session of its own and waits for it. Between the stop
// and the start this machine has no daemon; in its own session the child outlives a command killed
// there, or interrupted from a terminal that goes away, and still leaves a daemon behind it.
asio::awaitable<Result<SwapChildEnd>> swap_restart_child_run(std::vector<std::string> args) {
    plat::SpawnOptions o;
    o.argv = {swap_restart_child_program(), std::string(kRestartChildWord)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.in = plat::Stdio::null;
    o.out = plat::Stdio::pipe;
    o.err = plat::Stdio::file;
    o.files[2] = STDERR_FILENO;
    o.detached = true;
    auto child = plat::spawn(o);
    if (!child) co_return fail(child.error());
    plat::UniqueFd answer = std::move(child->out);
    auto status = co_await plat::async_wait(*child);
    if (!status) co_return fail(status.error());
    SwapChildEnd end{*status, {}};
    if (status->success()) co_return end;
    // The child has ended, and nothing it started holds the pipe: the read ends at its close.
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(answer.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || text.size() > kSwapRestartAnswerMax) break;
        text.append(buf, size_t(n));
    }
    end.why = std::string(trim(text).substr(0, kSwapRestartAnswerMax));
    co_return end;
}

Error swap_child_error(const SwapChildEnd& end, const fs::path& home) {
    if (end.why.empty())
        return Error(fmt::format("the restart of {} ended ({}) without saying why", home.string(),
                                 plat::describe(end.status)));
    return Error(end.why);
}

// The restart child's exit status for a known-good copy it could not put back.
constexpr int kSwapChildReinstallFailed = 2;
constexpr std::string_view kSwapChildRestore = "--restore";

// The rollback's own steps before its restart: `daemon stop --for-restart` (its outcome is not
// needed: the start after it finds out), then every target replaced by its known-good copy.
asio::awaitable<Result<void>> swap_stop_and_restore(fs::path binary, fs::path home,
                                                    std::vector<KnownGoodCopy> copies) {
    const std::string stop = "stop";
    const std::vector<std::string> for_restart = {"--for-restart"};
    (void)co_await daemon_verb_run(binary, home, stop, for_restart);
    test_stop_point(home, "rollback-stop");
    test_pause_point(home, "rollback-stopped");
    for (const KnownGoodCopy& c : copies)
        if (auto r = swap_binary_in_place(c.copy, c.target); !r) co_return fail(r.error());
    test_stop_point(home, "rollback-swap");
    co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> daemon_restart_after_swap(fs::path binary, fs::path home) {
    if (home_service_unit_holds(home)) co_return co_await swap_restart_unit(binary, home);
    if (auto refused = swap_transient_refusal()) co_return fail(*refused);
    swap_forking_line(home);
    std::vector<std::string> args = {binary.string(), home.string()};
    auto end = co_await swap_restart_child_run(std::move(args));
    if (!end) co_return fail(end.error());
    if (end->status.success()) co_return Result<void>{};
    co_return fail(swap_child_error(*end, home));
}

asio::awaitable<Result<Result<void>>> daemon_roll_back_and_restart(fs::path binary, fs::path home,
                                                                   std::vector<KnownGoodCopy> copies) {
    if (home_service_unit_holds(home) || swap_transient_refusal()) {
        if (auto r = co_await swap_stop_and_restore(binary, home, copies); !r) co_return fail(r.error());
        co_return co_await daemon_restart_after_swap(binary, home);
    }
    std::vector<std::string> args = {binary.string(), home.string(), std::string(kSwapChildRestore)};
    for (const KnownGoodCopy& c : copies) {
        args.push_back(c.target.string());
        args.push_back(c.copy.string());
    }
    auto end = co_await swap_restart_child_run(std::move(args));
    if (!end) co_return Result<void>(fail(end.error()));
    if (end->status.success()) co_return Result<void>{};
    if (end->status.code == kSwapChildReinstallFailed)
        co_return fail(swap_child_error(*end, home));
    co_return Result<void>(fail(swap_child_error(*end, home)));
}

void restart_child_program_set(fs::path program) {
    std::lock_guard lock(g_swap_restart_program_lock);
    g_swap_restart_program = program.string();
}

asio::awaitable<Result<void>> daemon_stop_then_start(fs::path binary, fs::path home) {
    const std::string stop = "stop", start = "start";
    const std::vector<std::string> for_restart = {"--for-restart"};
    if (auto r = co_await daemon_verb_run(binary, home, stop, for_restart); !r) co_return r;
    test_pause_point(home, "restart-stopped");
    if (auto sup = swap_supervisor_pid(home); sup && plat::process_alive(*sup))
        co_return failf("restart aborted: `daemon stop` reported success but the supervisor (pid {}) is still alive, "
                        "so `daemon start` would report 'daemon already running' and the old build would keep "
                        "serving. Not starting a second daemon beside it.",
                        *sup);
    co_return co_await daemon_verb_run(binary, home, start);
}

asio::awaitable<int> restart_child_command(std::vector<std::string> words) {
    // The error goes back on standard output, the command's pipe; what the daemon verbs print goes
    // to standard error with the rest of the upgrade's lines.
    const int answer = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (answer < 0) co_return 1;
    plat::UniqueFd answer_fd(answer);
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) co_return 1;
    auto say = [answer](const std::string& text) {
        const std::string line = text + "\n";
        (void)!::write(answer, line.data(), line.size());
    };
    const bool restore = words.size() >= 5 && words.size() % 2 == 1 && words[2] == kSwapChildRestore;
    if (words.size() != 2 && !restore) {
        say(fmt::format("usage: tarn {} <binary> <home> [{} <target> <copy>…]", kRestartChildWord,
                        kSwapChildRestore));
        co_return 1;
    }
    const fs::path binary = words[0], home = words[1];
    if (restore) {
        std::vector<KnownGoodCopy> copies;
        for (size_t i = 3; i + 1 < words.size(); i += 2) copies.push_back({words[i], words[i + 1]});
        if (auto r = co_await swap_stop_and_restore(binary, home, copies); !r) {
            say(r.error().message);
            co_return kSwapChildReinstallFailed;
        }
        swap_forking_line(home);
    }
    auto r = co_await daemon_stop_then_start(binary, home);
    if (r) co_return 0;
    say(r.error().message);
    co_return 1;
}

std::string daemon_answer_text(const CommitProbe& probe) {
    switch (probe.kind) {
    case CommitProbe::Kind::Serving: return fmt::format("a daemon is serving {}", commit_short12(probe.commit));
    case CommitProbe::Kind::Mismatch:
        return fmt::format("a daemon answered but reports {} — the restart did not displace the process that was "
                           "already serving this socket",
                           commit_short12(probe.commit));
    case CommitProbe::Kind::NoAnswer: break;
    }
    return "nothing answered the control socket";
}

std::vector<ProcessEdge> process_table() {
    std::vector<ProcessEdge> out;
    auto snap = plat::process_snapshot();
    if (!snap) return out;
    for (const auto& p : *snap) out.push_back({p.pid, p.ppid});
    return out;
}

std::vector<int32_t> process_descendants(int32_t root, const std::vector<ProcessEdge>& table) {
    std::vector<int32_t> found;
    std::set<int32_t> seen;
    std::set<int32_t> frontier = {root};
    for (int gen = 0; gen < 64 && !frontier.empty(); ++gen) {
        std::set<int32_t> next;
        for (const auto& e : table) {
            if (!frontier.contains(e.ppid) || e.pid == root || seen.contains(e.pid)) continue;
            seen.insert(e.pid);
            found.push_back(e.pid);
            next.insert(e.pid);
        }
        frontier = std::move(next);
    }
    return found;
}

std::string pid_list_text(const std::vector<int32_t>& pids) {
    std::string out;
    for (int32_t p : pids) out += (out.empty() ? "" : " ") + std::to_string(p);
    return out;
}

std::vector<session::Claim> claims_list(const fs::path& home) {
    std::vector<session::Claim> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(session::agent_claims_dir(home), ec)) {
        const fs::path p = entry.path();
        if (p.extension() != ".json") continue;
        if (auto c = session::claim_read(home, p.stem().string())) out.push_back(std::move(*c));
    }
    std::sort(out.begin(), out.end(), [](const session::Claim& a, const session::Claim& b) {
        return std::tie(a.sid, a.pid) < std::tie(b.sid, b.pid);
    });
    return out;
}

std::vector<std::string> claims_of_descendants(const std::vector<session::Claim>& claims, uint32_t daemon_pid,
                                               const std::set<int32_t>& pids) {
    std::vector<std::string> out;
    for (const auto& c : claims) {
        if (c.daemon_pid == daemon_pid && c.pid <= uint32_t(INT32_MAX) && pids.contains(int32_t(c.pid)))
            out.push_back(c.sid);
    }
    return out;
}

std::vector<int32_t> pids_by_command_line(std::string_view text) { return plat::marked_pids(text); }

}  // namespace tarn::update
