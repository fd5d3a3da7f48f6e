#include "collection/artifact/outfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/process.hpp"

namespace tarn::collection {

namespace fs = std::filesystem;

namespace {

// More links than this in a row is a loop, as the kernel counts them.
constexpr int kMaxLinkHops = 40;

// `path` with every link at its final name followed: the name the bytes really go to (possibly one
// that does not exist yet, when a link points at nothing).
Result<fs::path> final_name(fs::path path) {
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::error_code ec;
        fs::path target = fs::read_symlink(path, ec);
        if (ec) return fail(Error::from_errno(ec.value()));
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return fail(Error::from_errno(ELOOP));
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::from_errno());
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<void> write_in_place(const fs::path& path, std::string_view bytes, int flags) {
    plat::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | flags, 0666));
    if (!fd) return fail(Error::from_errno());
    if (auto written = write_all(fd.get(), bytes); !written) return written;
    if (::close(fd.release()) != 0) return fail(Error::from_errno());
    return {};
}

// Over the regular file at `path`, keeping what it held until the new bytes are all in: the old
// bytes are read first (a file this process cannot read is not truncated at all), the new ones
// written over them from the start, and on a failed write the old ones are put back.
Result<void> overwrite_keeping(const fs::path& path, std::string_view bytes) {
    plat::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    if (!fd) return fail(Error::from_errno());
    std::string old;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::from_errno());
        if (n == 0) break;
        old.append(buffer, static_cast<size_t>(n));
    }
    auto put = [&fd](std::string_view what) -> Result<void> {
        if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail(Error::from_errno());
        if (auto w = write_all(fd.get(), what); !w) return w;
        if (::ftruncate(fd.get(), static_cast<off_t>(what.size())) != 0) return fail(Error::from_errno());
        if (::fdatasync(fd.get()) != 0 && errno != EINVAL) return fail(Error::from_errno());
        return {};
    };
    auto written = put(bytes);
    if (!written) {
        // Putting back needs no more room than the file already had.
        (void)put(old);
        return written;
    }
    if (::close(fd.release()) != 0) return fail(Error::from_errno());
    return {};
}

// The process's umask, read without changing it (umask(2) would change it for every thread).
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
    return 022;
}

// A temporary in `dir` for the file named `name`. Unnamed (O_TMPFILE) where the file system has
// them, so nothing is left behind whatever happens before it is linked; else a named one the
// caller removes when it is not used.
struct Temporary {
    plat::UniqueFd fd;
    std::optional<fs::path> named;
};

Result<Temporary> open_temporary(const fs::path& dir, const std::string& name, mode_t mode) {
    Temporary t;
    t.fd.reset(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (t.fd) return t;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(Error::from_errno());
    std::string pattern = (dir / ("." + name + ".tarn-XXXXXX")).string();
    t.fd.reset(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!t.fd) return fail(Error::from_errno());
    t.named = fs::path(pattern);
    if (::fchmod(t.fd.get(), mode & ~current_umask()) != 0) {
        const int code = errno;
        ::unlink(pattern.c_str());
        return fail(Error::from_errno(code));
    }
    return t;
}

// Gives the written temporary the final name in one step.
Result<void> take_name(Temporary& t, const fs::path& dir, const fs::path& target) {
    if (t.named) {
        if (::rename(t.named->c_str(), target.c_str()) != 0) return fail(Error::from_errno());
        return {};
    }
    // An unnamed file gets a name only by linking it; rename then swaps it in atomically. The
    // name is taken by a link that fails when the name exists, so nothing is overwritten but our own.
    const std::string proc = fmt::format("/proc/self/fd/{}", t.fd.get());
    for (int attempt = 0;; ++attempt) {
        const fs::path linked = dir / fmt::format(".{}.tarn-{}-{}", target.filename().string(), ::getpid(), attempt);
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, linked.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST && attempt < 100) continue;
            return fail(Error::from_errno());
        }
        if (::rename(linked.c_str(), target.c_str()) != 0) {
            const int code = errno;
            ::unlink(linked.c_str());
            return fail(Error::from_errno(code));
        }
        return {};
    }
}

}  // namespace

Result<void> replace_file(const fs::path& path, std::string_view bytes) {
    auto target = final_name(path);
    if (!target) return fail(target.error());
    struct stat old {};
    const bool exists = ::stat(target->c_str(), &old) == 0;
    if (!exists && errno != ENOENT) return fail(Error::from_errno());
    if (exists && !S_ISREG(old.st_mode)) return write_in_place(*target, bytes, O_TRUNC);

    fs::path dir = target->parent_path();
    if (dir.empty()) dir = ".";
    const mode_t mode = exists ? (old.st_mode & 07777) : 0666;
    auto temporary = open_temporary(dir, target->filename().string(), mode);
    if (!temporary) {
        // A directory that takes no new entry (not ours, read-only) may still hold a file we may
        // write; writing it in place is what a plain create-or-replace would have done, but a
        // write cut short must not cost the file what it held.
        const int code = temporary.error().os_code;
        if (exists && (code == EACCES || code == EPERM || code == EROFS)) return overwrite_keeping(*target, bytes);
        return fail(temporary.error());
    }
    Temporary& t = *temporary;
    auto drop_named = [&] {
        if (t.named) ::unlink(t.named->c_str());
    };
    if (exists) {
        // The mode exactly as it was (the umask narrowed only the temporary's), and the owner where
        // this process may keep it (a file of another user replaced by root stays theirs).
        (void)::fchown(t.fd.get(), old.st_uid, old.st_gid);
        if (::fchmod(t.fd.get(), mode) != 0) {
            const int code = errno;
            drop_named();
            return fail(Error::from_errno(code));
        }
    }
    if (auto written = write_all(t.fd.get(), bytes); !written) {
        drop_named();
        return written;
    }
    if (::fdatasync(t.fd.get()) != 0) {
        const int code = errno;
        drop_named();
        return fail(Error::from_errno(code));
    }
    if (auto placed = take_name(t, dir, *target); !placed) {
        drop_named();
        return placed;
    }
    return {};
}

}  // namespace tarn::collection
