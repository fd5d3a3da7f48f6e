#include "platform/lineappend.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace tarn::plat {

namespace {

Result<size_t> pread_some(int fd, char* buf, size_t n, off_t at) {
    for (;;) {
        ssize_t got = ::pread(fd, buf, n, at);
        if (got >= 0) return size_t(got);
        if (errno != EINTR) return std::unexpected(Error::from_errno());
    }
}

// Just after the file's last line feed (0 when it has none), read backwards in blocks: a torn
// tail is at most one line, so a long file costs a block or two.
Result<uint64_t> end_of_last_line(int fd, uint64_t size) {
    char block[4096];
    uint64_t end = size;
    while (end > 0) {
        const size_t n = size_t(std::min<uint64_t>(end, sizeof block));
        auto got = pread_some(fd, block, n, off_t(end - n));
        if (!got) return std::unexpected(got.error());
        // The file shrank under us: only a writer outside the lock does that.
        if (*got != n) return fail("the file changed while its end was read");
        for (size_t i = n; i > 0; --i)
            if (block[i - 1] == '\n') return end - n + i;
        end -= n;
    }
    return 0;
}

Result<void> truncate_to(int fd, uint64_t size) {
    int rc;
    do rc = ::ftruncate(fd, off_t(size));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(Error::from_errno());
    return {};
}

// Writes all of `bytes` at the end, over as many writes as the kernel takes; the error (with how
// much went) when one fails.
Result<void> write_all(int fd, std::string_view bytes, size_t& written) {
    written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(Error::from_errno());
        if (n == 0) return fail("the file took no more bytes");
        written += size_t(n);
    }
    return {};
}

// The tail after the last line feed of a file of `size` bytes cut away; the size it then has.
Result<uint64_t> cut_tail(int fd, uint64_t size) {
    if (size == 0) return size;
    char last = 0;
    auto got = pread_some(fd, &last, 1, off_t(size - 1));
    if (!got) return std::unexpected(got.error());
    if (*got != 1 || last == '\n') return size;
    auto end = end_of_last_line(fd, size);
    if (!end) return std::unexpected(end.error());
    if (auto cut = truncate_to(fd, *end); !cut) return std::unexpected(cut.error());
    return *end;
}

// Holds a flock on the descriptor for one fenced append: of the writers that append through here,
// only one looks at the tail and writes at a time, so none takes another's line, still being
// written, for a dead writer's and fences it (which would leave a blank line). The lock only spares
// blank lines, so a holder that keeps it (a program that locks its own output file) is waited for
// about a second, then the append goes ahead without it.
class FenceLock {
public:
    explicit FenceLock(int fd) {
        for (int tries = 0; tries < 200; ++tries) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                fd_ = fd;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) return;
            ::usleep(5000);
        }
    }
    FenceLock(const FenceLock&) = delete;
    FenceLock& operator=(const FenceLock&) = delete;
    ~FenceLock() {
        if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    }

private:
    int fd_ = -1;
};

Result<uint64_t> append_locked(int fd, std::string_view lines, TornTail tail) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(Error::from_errno());
    uint64_t start = uint64_t(st.st_size);
    bool fence = false;
    if (tail == TornTail::cut) {
        auto whole = cut_tail(fd, start);
        if (!whole) return std::unexpected(whole.error());
        start = *whole;
    } else if (start > 0) {
        char last = 0;
        auto got = pread_some(fd, &last, 1, off_t(start - 1));
        if (!got) return std::unexpected(got.error());
        fence = *got == 1 && last != '\n';
    }
    std::string fenced;
    if (fence) {
        fenced.reserve(lines.size() + 1);
        fenced += '\n';
        fenced += lines;
        lines = fenced;
    }
    size_t written = 0;
    if (auto w = write_all(fd, lines, written); !w) {
        // Under the writers' lock nothing else was added since `start`: what this call wrote is
        // taken back whole. Without it the part stays, and the next append fences it off.
        if (tail == TornTail::cut && written > 0) (void)truncate_to(fd, start);
        return std::unexpected(w.error());
    }
    if (tail == TornTail::cut) return start + lines.size();
    if (::fstat(fd, &st) != 0) return std::unexpected(Error::from_errno());
    return uint64_t(st.st_size);
}

}  // namespace

Result<uint64_t> append_lines(int fd, std::string_view lines, TornTail tail) {
    if (tail == TornTail::cut) return append_locked(fd, lines, tail);
    FenceLock held(fd);
    return append_locked(fd, lines, tail);
}

Result<uint64_t> cut_torn_tail(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(Error::from_errno());
    return cut_tail(fd, uint64_t(st.st_size));
}

Result<uint64_t> append_lines_at(const std::filesystem::path& path, std::string_view lines, TornTail tail) {
    int fd;
    // Opened without blocking and kept only when it is a regular file: a FIFO at the name, which
    // its own read end keeps open, would take the rows until its buffer is full and then hold the
    // writer for ever.
    do fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(Error::from_errno());
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(Error(path.string() + " is not a regular file"));
    }
    auto r = append_lines(fd, lines, tail);
    ::close(fd);
    return r;
}

}  // namespace tarn::plat
