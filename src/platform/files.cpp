#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

namespace tarn::plat {

namespace fs = std::filesystem;

namespace {

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno());
        }
        bytes.remove_prefix(size_t(n));
    }
    return {};
}

}  // namespace

Result<int> create_private_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error::from_errno());
    // The mode given to open() only applies to a new file and is masked by the umask.
    if (::fchmod(fd, 0600) != 0) {
        Error e = Error::from_errno();
        ::close(fd);
        return fail(e);
    }
    return fd;
}

Result<void> set_private_acl(const fs::path& path, bool inherit) {
    // A directory given by the user may be a link to where they keep it; a file is never followed,
    // so a link planted at its name cannot widen or narrow something elsewhere.
    int r = inherit ? ::chmod(path.c_str(), 0700) : ::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
    if (r != 0) return fail(Error::from_errno(errno == EOPNOTSUPP ? ELOOP : errno));
    return {};
}

Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
    auto fd = create_private_file(path);
    if (!fd) return fail(fd.error());
    auto w = write_all(*fd, bytes);
    // Narrowed again through the open descriptor, not the name: the name could have been
    // swapped for a link since the open.
    if (w && ::fchmod(*fd, 0600) != 0) w = fail(Error::from_errno());
    ::close(*fd);
    return w;
}

Result<void> write_private_file_atomic(const fs::path& path, std::string_view bytes) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::random_device rd;
    fs::path tmp = dir / fmt::format(".{}.tmp-{}-{:08x}", path.filename().string(), ::getpid(), rd());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error::from_errno());
    auto cleanup = [&](Error e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(std::move(e));
    };
    if (::fchmod(fd, 0600) != 0) return cleanup(Error::from_errno());
    if (auto w = write_all(fd, bytes); !w) return cleanup(w.error());
    if (::fsync(fd) != 0) return cleanup(Error::from_errno());
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        Error e = Error::from_errno();
        ::unlink(tmp.c_str());
        return fail(e);
    }
    // Make the rename itself durable.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Result<void> create_private_dir_all(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return fail(Error(ec.message(), ec.value()));
    return set_private_acl(path, true);
}

}  // namespace tarn::plat
