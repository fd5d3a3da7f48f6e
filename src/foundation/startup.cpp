#include "foundation/startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/files.hpp"

namespace tarn {

namespace fs = std::filesystem;

fs::path env_import_dir() {
    if (const char* th = std::getenv("TARN_HOME")) {
        // An empty TARN_HOME means the working directory.
        return fs::path(th);
    }
    if (const char* home = std::getenv("HOME")) return fs::path(home) / ".tarn";
    return fs::path(".tarn");
}

namespace {

std::string_view strip_quotes(std::string_view v) {
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    return v;
}

}  // namespace

namespace {

// Filled only by import_env_file, which runs before any other thread reads the environment.
std::vector<std::string>& env_imported_list() {
    static std::vector<std::string> names;
    return names;
}

// apply_env_text, telling which names it set.
void env_apply_recording(std::string_view text, std::vector<std::string>* set_names) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;

        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key(trim(line.substr(0, eq)));
        std::string value(strip_quotes(trim(line.substr(eq + 1))));
        if (key.empty()) continue;
        // The environment cannot hold these; skip the line rather than store a cut value.
        if (key.find('\0') != std::string::npos || key.find('=') != std::string::npos ||
            value.find('\0') != std::string::npos) {
            std::fprintf(stderr, "[tarn] skipped a .env line whose key or value the environment cannot hold\n");
            continue;
        }
        bool overwrite = key.starts_with("VEXIL_");
        if (!overwrite && std::getenv(key.c_str()) != nullptr) continue;
        ::setenv(key.c_str(), value.c_str(), 1);
        if (set_names) set_names->push_back(key);
    }
}

}  // namespace

void apply_env_text(std::string_view text) { env_apply_recording(text, nullptr); }

std::vector<std::string> env_imported_names() { return env_imported_list(); }

namespace {

// Why a `.env` (or the directory it sits in) must not be imported, and how to make it safe; nothing
// when it is safe. Another user, or anyone in its group or beyond who can write it, could set
// variables such as LD_PRELOAD for this program and everything it starts. Root is trusted as the
// owner: it can change this program itself.
std::optional<std::string> env_import_refusal(const struct stat& st, const fs::path& path, bool is_dir) {
    const uid_t me = ::geteuid();
    const char* what = is_dir ? "its directory" : "it";
    if (st.st_uid != me && st.st_uid != 0)
        return fmt::format("{} belongs to uid {}, not to this user (uid {}); make it yours: chown {} {}", what,
                           st.st_uid, me, me, path.string());
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fmt::format("{} is writable by group or others (mode {:04o}); make it private: chmod {} {}", what,
                           st.st_mode & 07777, is_dir ? "700" : "600", path.string());
    return std::nullopt;
}

// The whole of the opened `.env`, when it is a regular file that is safe to import; a refusal is
// reported in one line on standard error.
std::optional<std::string> env_file_checked_read(int fd, const fs::path& dir, const fs::path& file) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::optional<std::string> refusal = env_import_refusal(st, file, false);
    const fs::path shown_dir = dir.empty() ? fs::path(".") : dir;
    struct stat dst{};
    if (!refusal && ::stat(shown_dir.c_str(), &dst) == 0) refusal = env_import_refusal(dst, shown_dir, true);
    if (refusal) {
        std::fprintf(stderr, "[tarn] not importing %s: %s\n", file.c_str(), refusal->c_str());
        return std::nullopt;
    }
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buf, size_t(n));
    }
}

}  // namespace

void import_env_file() {
    const fs::path dir = env_import_dir();
    const fs::path file = dir / ".env";
    // Judged on the file opened, not on its name: a link is not followed, and what is checked is
    // what is read. Non-blocking, so that a FIFO left at the name cannot hang start-up.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP)
            std::fprintf(stderr,
                         "[tarn] not importing %s: it is a symbolic link, which start-up does not follow; replace "
                         "it with the file itself (owner-only, mode 600)\n",
                         file.c_str());
        return;
    }
    auto text = env_file_checked_read(fd, dir, file);
    ::close(fd);
    if (!text) return;
    if (!is_valid_utf8(*text)) return;
    env_apply_recording(*text, &env_imported_list());
}

boost::asio::awaitable<uint32_t> async_main(std::vector<std::string> args, const EntryPoints& entry) {
    // The root helper acts for strangers: root's `.env` (its API keys) must never reach them.
    if (args.empty() || args[0] != "__host_helper") import_env_file();

    if (!args.empty() && entry.command_help) {
        std::vector<std::string> rest(args.begin() + 1, args.end());
        if (auto help = entry.command_help(args[0], rest)) {
            // A help page that could not be written is no success.
            if (auto written = plat::write_standard_output(*help); !written) {
                std::fprintf(stderr, "error: could not write to standard output: %s\n",
                             written.error().message.c_str());
                co_return 1;
            }
            co_return 0;
        }
    }

    if (!args.empty() && args[0] == "federate") {
        co_return co_await entry.federation_connector_main(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (!args.empty() && (args[0].starts_with("ws://") || args[0].starts_with("wss://"))) {
        co_return co_await entry.tunnel_connector_main(std::move(args));
    }
    co_return co_await entry.dispatch_command_line(std::move(args));
}

unsigned runtime_workers_for(const std::vector<std::string>& args) {
    if (args.empty()) return 1;
    const std::string& first = args[0];
    for (const std::string_view serving : {"__daemon_serve", "__tarnkit_supervise", "__host_helper", "daemon", "federate"})
        if (first == serving) return 0;
    if (first.starts_with("ws://") || first.starts_with("wss://")) return 0;
    return 1;
}

int exit_status_for(uint32_t code) {
    if (code <= 255) return int(code);
    std::fprintf(stderr, "[tarn] exit code %u does not fit a process exit status; exiting with 1\n", code);
    return 1;
}

}  // namespace tarn
