#include "daemon/life/markers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"
#include "platform/proctable.hpp"

namespace tarn::daemon {

namespace fs = std::filesystem;

namespace {


std::optional<uint64_t> regular_file_size(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return uint64_t(st.st_size);
}

std::optional<uint32_t> pid_text(std::string_view text) {
    auto v = parse_u64_decimal(trim(text));
    if (!v || *v > UINT32_MAX) return std::nullopt;
    return uint32_t(*v);
}

// The same directory, however each side spells it: the same file when both exist, else the same
// absolute path once `.`, `..` and links of the existing part are resolved.
bool same_directory(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec) && !ec) return true;
    if (fs::exists(a, ec) && fs::exists(b, ec)) return false;
    std::error_code e1, e2;
    const fs::path ca = fs::weakly_canonical(fs::absolute(a, e1), e1);
    const fs::path cb = fs::weakly_canonical(fs::absolute(b, e2), e2);
    auto text = [](const fs::path& p) {
        std::string t = p.lexically_normal().string();
        while (t.size() > 1 && t.back() == '/') t.pop_back();
        return t;
    };
    return !e1 && !e2 && text(ca) == text(cb);
}

}  // namespace

bool supervises_home(uint32_t pid, const fs::path& home) {
    auto line = plat::process_command_line(pid);
    if (!line || !contains_word(*line, kSuperviseWord)) return false;
    auto env = plat::process_environment(pid);
    if (!env) return false;
    fs::path dir = state_dir_from([&env](const char* name) -> std::optional<std::string> {
        auto it = env->find(name);
        return it == env->end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    if (dir.is_relative()) {
        auto cwd = plat::process_working_dir(pid);
        if (!cwd) return false;
        dir = *cwd / dir;
    }
    return same_directory(dir, fs::absolute(home));
}

fs::path supervisor_pid_path(const fs::path& home) { return home / "supervisor.pid"; }
fs::path daemon_stop_path(const fs::path& home) { return home / "daemon.stop"; }
fs::path creator_lease_path(const fs::path& home) { return home / "creator.lease"; }

std::string supervised_child_arg(const fs::path& home) {
    return fmt::format("{}={}", kSupervisedChildWord, home.string());
}

bool stop_marker_says_stop(const fs::path& marker, uint64_t now_secs) {
    auto text = plat::read_private_file(marker);
    if (!text) return true;   // present but unreadable
    if (!*text) return false; // absent
    std::string_view t = trim(**text);
    constexpr std::string_view kRestart = "restart ";
    if (!t.starts_with(kRestart)) return true;
    auto until = parse_u64_decimal(t.substr(kRestart.size()));
    if (!until) return true;
    return now_secs < *until;
}

Result<void> stop_marker_write(const fs::path& marker, std::string_view text) {
    return plat::write_private_file_atomic(marker, text);
}

void remove_file_quiet(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

bool creator_lease_unheld(const fs::path& home) {
    int fd = ::open(creator_lease_path(home).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct flock lk{};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = 0;
    lk.l_len = 1;
    // An open-file-description lock: a classic one would be granted to this process whatever it
    // already holds, and closing any descriptor of the file would drop it.
    bool granted = ::fcntl(fd, F_OFD_SETLK, &lk) == 0;
    if (granted) {
        lk.l_type = F_UNLCK;
        ::fcntl(fd, F_OFD_SETLK, &lk);
    }
    ::close(fd);
    return granted;
}

SupervisorLiveness supervisor_alive(const fs::path& home) {
    const fs::path file = supervisor_pid_path(home);
    auto text = plat::read_private_file(file);
    if (!text || !*text) return {};
    if (auto pid = pid_text(**text); pid && *pid <= INT32_MAX) {
        auto id = plat::process_identity(*pid);
        // Looked at again afterwards: the answer is about the process that had this pid at first.
        if (id && supervises_home(*pid, home) && plat::process_identity_alive(*id))
            return {true, *pid, id->start_ticks};
    }
    // Under the lock a starting supervisor takes, so its fresh file is never the one removed.
    if (auto guard = plat::shared_file_lock(file)) remove_file_if_unchanged(file, **text);
    return {};
}

void remove_file_if_unchanged(const fs::path& path, std::string_view text) {
    auto now = plat::read_private_file(path);
    if (now && *now && **now == text) remove_file_quiet(path);
}

Result<PidLockOutcome> supervisor_pid_lock(const fs::path& pid_file, uint32_t own_pid) {
    auto guard = plat::shared_file_lock(pid_file);
    if (!guard) return fail(guard.error());
    auto created = plat::publish_private_file(pid_file, std::to_string(own_pid));
    if (!created) return fail(created.error());
    if (*created) return PidLockOutcome{PidLockOutcome::Kind::Acquired, own_pid};

    auto text = plat::read_private_file(pid_file);
    if (!text) return fail(text.error());
    // Removed between the two looks: nothing holds it, so the caller tries again.
    if (!*text) return PidLockOutcome{PidLockOutcome::Kind::StaleRemoved, 0};
    auto pid = pid_text(**text);
    // A file naming this very process was left by an earlier one that had its id.
    if (pid && *pid > 0 && *pid <= INT32_MAX && *pid != own_pid && plat::process_alive(*pid) &&
        supervises_home(*pid, pid_file.parent_path()))
        return PidLockOutcome{PidLockOutcome::Kind::Held, *pid};
    std::error_code ec;
    fs::remove(pid_file, ec);
    if (ec) return fail(Error(ec.message(), ec.value()).context(pid_file.string()));
    return PidLockOutcome{PidLockOutcome::Kind::StaleRemoved, pid.value_or(0)};
}

void supervisor_pid_release(const fs::path& pid_file, uint32_t own_pid) {
    auto guard = plat::shared_file_lock(pid_file);
    auto text = plat::read_private_file(pid_file);
    if (!text || !*text || pid_text(**text) != own_pid) return;
    remove_file_quiet(pid_file);
}

bool contains_word(std::string_view text, std::string_view word) {
    if (word.empty()) return false;
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        bool left = at == 0 || blank(text[at - 1]);
        size_t end = at + word.size();
        bool right = end == text.size() || blank(text[end]);
        if (left && right) return true;
    }
    return false;
}

std::chrono::milliseconds restart_backoff(std::chrono::milliseconds base, uint32_t n) {
    constexpr std::chrono::milliseconds kCap{300'000};
    const uint32_t shift = std::min<uint32_t>(n, 10);
    const int64_t b = std::max<int64_t>(base.count(), 0);
    if (b > kCap.count() >> shift) return kCap;
    return std::min(std::chrono::milliseconds(b << shift), kCap);
}

fs::path rolled_log_path(const fs::path& log) {
    fs::path rolled = log;
    rolled.replace_extension("log.1");
    return rolled;
}

void roll_log_at_start(const fs::path& log) {
    auto size = regular_file_size(log);
    if (!size || *size < kLogRollBytes) return;
    const fs::path rolled = rolled_log_path(log);
    std::error_code ec;
    fs::rename(log, rolled, ec);
    if (ec) return;
    log_line(fmt::format("[tarnkit-supervisor] {} reached {} MiB — rolled to {} and started a fresh one. One previous "
                         "generation is kept.",
                         log.string(), *size / (1024 * 1024), rolled.string()));
}

void roll_log_in_use(const fs::path& log) {
    auto size = regular_file_size(log);
    if (!size || *size < kLogRollBytes) return;
    const fs::path rolled = rolled_log_path(log);
    std::error_code ec;
    fs::copy_file(log, rolled, fs::copy_options::overwrite_existing, ec);
    if (ec) return;
    int fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    bool cut = ::ftruncate(fd, 0) == 0;
    ::close(fd);
    if (!cut) return;
    log_line(fmt::format("[tarnkit-supervisor] {} reached {} MiB while in use — copied to {} and truncated in place. "
                         "One previous generation is kept.",
                         log.string(), *size / (1024 * 1024), rolled.string()));
}

Result<int> daemon_log_open(const fs::path& log) {
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(Error::from_errno().context(log.string()));
    // Owner-only whatever the umask or an earlier mode.
    ::fchmod(fd, 0600);
    return fd;
}

}  // namespace tarn::daemon
