/*
 * Carries out file operations and process killing for a tenant in a forked child that has dropped
 * root for good. run_as_account turns the operations into flat steps with ready-made C strings,
 * forks, and lets the child take them in order while it reports through a pipe. The parent reads
 * that pipe to its end, reaps the child and then decodes the frames into one result per operation
 * or a single error. end_account_processes repeats list, fork and kill until nothing is left or
 * time runs out. Both need the ids and group list that account_ids builds.
 */
#include "hosting/helper/asaccount.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/proctable.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

// One step the child takes; every pointer refers to text the parent keeps alive.
struct AsAccountStep {
    enum class Kind : uint8_t { mkdir_one, write, remove, read, close_dir } kind;
    // Index of the result slot that a read's bytes fill; several mkdir_one steps can carry the
    // same value, since one make_dirs operation becomes a step per path component.
    size_t op = 0;  // the operation it belongs to, for the parent's message
    const char* path = nullptr;
    // Set for write steps: the sibling file that is filled first and then renamed to `path`.
    const char* tmp = nullptr;
    const char* data = nullptr;
    size_t len = 0;
    mode_t mode = 0;
    size_t max = 0;
};

// Frames the child writes to the parent: 'R' + length + bytes, 'A' (nothing read), 'E' + step
// index + errno (then it exits), 'K' at the end.
bool asaccount_put(int fd, const void* p, size_t n) {
    // A pipe or file may accept part of the bytes, so the loop advances by what was taken and
    // retries after a signal. On false, errno is the one left by write, which the write step goes
    // on to report.
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = ::write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Sends a 13-byte frame: the tag, an 8-byte step index and a 4-byte errno, which the parent takes
// apart in the same order and sizes. Step -1 means the failure came before the first step, while
// becoming the account.
[[noreturn]] void asaccount_die(int fd, int64_t step, int err) {
    char tag = 'E';
    int32_t e = err;
    asaccount_put(fd, &tag, 1);
    asaccount_put(fd, &step, sizeof step);
    asaccount_put(fd, &e, sizeof e);
    ::_exit(1);
}

bool asaccount_write_all(int fd, const char* p, size_t n) { return asaccount_put(fd, p, n); }

// The child's whole life: become the account, take the steps, report. Raw system calls only.
[[noreturn]] void asaccount_child(int out, const AccountIds& who, const std::vector<AsAccountStep>& steps,
                                  char* buf, size_t buf_size) {
    // Groups go first, then the gid, then the uid: once the uid is dropped the process no longer
    // has the privilege to change its groups, and would keep root's.
    if (::setgroups(who.groups.size(), who.groups.data()) != 0) asaccount_die(out, -1, errno);
    if (::setresgid(who.gid, who.gid, who.gid) != 0) asaccount_die(out, -1, errno);
    if (::setresuid(who.uid, who.uid, who.uid) != 0) asaccount_die(out, -1, errno);
    // Regaining root must be impossible before anything in the home is touched.
    if (::setuid(0) == 0 || ::geteuid() != who.uid) asaccount_die(out, -1, EPERM);
    ::umask(077);
    for (size_t i = 0; i < steps.size(); ++i) {
        const AsAccountStep& s = steps[i];
        const auto idx = static_cast<int64_t>(i);
        switch (s.kind) {
        case AsAccountStep::Kind::mkdir_one: {
            // An existing entry is accepted here and judged by the stat below, which follows
            // links: a link to a directory passes, while a plain file ends the run with ENOTDIR.
            if (::mkdir(s.path, 0700) != 0 && errno != EEXIST) asaccount_die(out, idx, errno);
            struct stat st{};
            if (::stat(s.path, &st) != 0) asaccount_die(out, idx, errno);
            if (!S_ISDIR(st.st_mode)) asaccount_die(out, idx, ENOTDIR);
            break;
        }
        case AsAccountStep::Kind::write: {
            ::unlink(s.tmp);
            // O_EXCL demands a new file, so the unlink above must first clear a temporary left by
            // an interrupted run. The file starts as 0600 and gets its final mode through fchmod,
            // which the umask does not affect.
            int fd = ::open(s.tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) asaccount_die(out, idx, errno);
            if (!asaccount_write_all(fd, s.data, s.len) || ::fchmod(fd, s.mode & 0777) != 0 || ::fsync(fd) != 0) {
                // errno is saved before close and unlink, either of which could overwrite it.
                int e = errno;
                ::close(fd);
                ::unlink(s.tmp);
                asaccount_die(out, idx, e);
            }
            ::close(fd);
            // The rename comes after fsync, so the name switches to content already flushed. It
            // replaces whatever entry is at `path`, a link included, rather than writing through
            // it.
            if (::rename(s.tmp, s.path) != 0) {
                int e = errno;
                ::unlink(s.tmp);
                asaccount_die(out, idx, e);
            }
            break;
        }
        case AsAccountStep::Kind::remove:
            if (::unlink(s.path) != 0 && errno != ENOENT) asaccount_die(out, idx, errno);
            break;
        case AsAccountStep::Kind::close_dir: {
            int fd = ::open(s.path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) asaccount_die(out, idx, errno);
            struct stat st{};
            // Works on the open descriptor, so the directory checked is the one changed. For
            // example 0755 & 077 is 055, not zero, so the mode becomes 0755 & 07700 = 0700; a
            // directory already at 0700 is left alone.
            if (::fstat(fd, &st) != 0 || ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0)) {
                int e = errno;
                ::close(fd);
                asaccount_die(out, idx, e);
            }
            ::close(fd);
            break;
        }
        case AsAccountStep::Kind::read: {
            char tag = 'A';
            size_t got = 0;
            // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the S_ISREG test
            // then rejects it. A missing, oversized or unreadable file is answered with 'A' and
            // the remaining steps still run.
            int fd = ::open(s.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            struct stat st{};
            if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= s.max &&
                s.max <= buf_size) {
                tag = 'R';
                for (;;) {
                    ssize_t r = ::read(fd, buf + got, buf_size - got);
                    if (r < 0 && errno == EINTR) continue;
                    if (r < 0) { tag = 'A'; break; }
                    if (r == 0) break;
                    got += static_cast<size_t>(r);
                    // The buffer is one byte larger than the biggest limit, so growth shows: with
                    // a limit of 65536 it holds 65537 bytes, and filling the last one turns the
                    // answer into 'A'.
                    if (got > s.max) { tag = 'A'; break; }  // grew while read
                }
            }
            if (fd >= 0) ::close(fd);
            uint64_t n = got;
            if (!asaccount_put(out, &tag, 1)) ::_exit(1);
            if (tag == 'R' && (!asaccount_put(out, &n, sizeof n) || !asaccount_put(out, buf, got))) ::_exit(1);
            break;
        }
        }
    }
    char done = 'K';
    asaccount_put(out, &done, 1);
    ::_exit(0);
}

// Runs in the parent; the child sends just the errno number, because building text could allocate
// after the fork.
std::string asaccount_reason(int err) {
    return err == ENOTDIR ? std::string("not a directory") : std::string(std::strerror(err));
}

}  // namespace

// Tries up to four sizes. When the list does not fit, getgrouplist normally puts the needed count
// in `got`: with 40 groups the first try at 32 fails and the second uses 40. If the count did not
// grow, the size is multiplied by four, 32 to 128.
Result<AccountIds> account_ids(std::string name, uid_t uid, gid_t gid) {
    AccountIds who{std::move(name), uid, gid, {}};
    int n = 32;
    for (int tries = 0; tries < 4; ++tries) {
        who.groups.assign(static_cast<size_t>(n), 0);
        int got = n;
        if (::getgrouplist(who.name.c_str(), gid, who.groups.data(), &got) >= 0) {
            who.groups.resize(static_cast<size_t>(got));
            return who;
        }
        n = got > n ? got : n * 4;
    }
    return failf("cannot list the groups of account {}", who.name);
}

Result<std::vector<std::optional<std::string>>> run_as_account(const AccountIds& who,
                                                               const std::vector<AccountOp>& ops) {
    // With uid 0 the child would keep root's reach, and the whole protection rests on its losing
    // that.
    if (who.uid == 0) return failf("refusing to act as root for account {}", who.name);
    // Every text the child needs, prepared here: the child must not allocate.
    std::deque<std::string> texts;
    std::vector<AsAccountStep> steps;
    size_t biggest_read = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
        const AccountOp& op = ops[i];
        switch (op.kind) {
        // Yields one step per prefix, parents first: "/home/t1/.cfg" gives "/home", "/home/t1" and
        // "/home/t1/.cfg". The root and the empty part after a trailing slash are skipped.
        case AccountOp::Kind::make_dirs: {
            fs::path acc;
            for (const auto& part : fs::path(op.path)) {
                acc /= part;
                if (part == "/" || part.empty()) continue;
                texts.push_back(acc.string());
                steps.push_back({AsAccountStep::Kind::mkdir_one, i, texts.back().c_str()});
            }
            break;
        }
        case AccountOp::Kind::write_file: {
            fs::path p(op.path);
            texts.push_back(p.string());
            const char* path = texts.back().c_str();
            // The temporary for "/home/t1/a.conf" is "/home/t1/.a.conf.tarn-hostd-tmp"; sharing
            // the directory lets the rename replace the target in one move.
            texts.push_back((p.parent_path() / ("." + p.filename().string() + ".tarn-hostd-tmp")).string());
            steps.push_back({AsAccountStep::Kind::write, i, path, texts.back().c_str(), op.content.data(),
                             op.content.size(), op.mode});
            break;
        }
        case AccountOp::Kind::remove_file:
            texts.push_back(op.path);
            steps.push_back({AsAccountStep::Kind::remove, i, texts.back().c_str()});
            break;
        case AccountOp::Kind::close_dir:
            texts.push_back(op.path);
            steps.push_back({AsAccountStep::Kind::close_dir, i, texts.back().c_str()});
            break;
        case AccountOp::Kind::read_file:
            texts.push_back(op.path);
            steps.push_back({AsAccountStep::Kind::read, i, texts.back().c_str(), nullptr, nullptr, 0, 0, op.max_bytes});
            // All reads share one buffer sized for the largest, allocated before the fork.
            biggest_read = std::max(biggest_read, op.max_bytes);
            break;
        }
    }
    // A deque never moves its elements, so every c_str() above stays valid in the child.
    std::vector<char> buf(biggest_read + 1);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return failf("cannot act as {}: {}", who.name, std::strerror(errno));
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return failf("cannot act as {}: {}", who.name, std::strerror(e));
    }
    if (pid == 0) {
        ::close(fds[0]);
        asaccount_child(fds[1], who, steps, buf.data(), buf.size());
    }
    ::close(fds[1]);
    // The pipe is drained before waitpid: a child with more output than the pipe holds would block
    // in write and never exit. The parent's own write end has to be closed by now, or the read
    // would never see the end.
    std::string got;
    char chunk[65536];
    for (;;) {
        ssize_t r = ::read(fds[0], chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got.append(chunk, static_cast<size_t>(r));
    }
    ::close(fds[0]);
    // The exit status serves the final message alone; success is decided by the 'K' frame.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

    std::vector<std::optional<std::string>> results(ops.size());
    size_t at = 0;
    size_t read_step = 0;
    // Copies the next `n` bytes, or returns false and moves nothing when the stream was cut short.
    auto take = [&](void* dst, size_t n) {
        if (got.size() - at < n) return false;
        std::memcpy(dst, got.data() + at, n);
        at += n;
        return true;
    };
    // 'R' and 'A' frames carry no index, so they are matched to read steps by order. With steps
    // write, read, remove, read, the first frame belongs to step 1 and the second to step 3. A
    // surplus frame gets an index past the end, which the caller checks.
    auto next_read = [&]() -> size_t {
        while (read_step < steps.size() && steps[read_step].kind != AsAccountStep::Kind::read) ++read_step;
        return read_step++;
    };
    while (at < got.size()) {
        char tag = got[at++];
        if (tag == 'K') return results;
        if (tag == 'E') {
            int64_t step = 0;
            int32_t err = 0;
            if (!take(&step, sizeof step) || !take(&err, sizeof err)) break;
            if (step < 0) return failf("cannot become account {}: {}", who.name, std::strerror(err));
            const AsAccountStep& s = steps[static_cast<size_t>(step)];
            const std::string_view what = s.kind == AsAccountStep::Kind::mkdir_one   ? "create"
                                          : s.kind == AsAccountStep::Kind::write     ? "write"
                                          : s.kind == AsAccountStep::Kind::remove    ? "remove"
                                          : s.kind == AsAccountStep::Kind::close_dir ? "close"
                                                                                     : "read";
            // For make_dirs the path named is the prefix that failed, not the whole path asked
            // for.
            return failf("cannot {} {} as {}: {}", what, s.path, who.name, asaccount_reason(err));
        }
        size_t idx = next_read();
        if (idx >= steps.size()) break;
        if (tag == 'R') {
            uint64_t n = 0;
            if (!take(&n, sizeof n) || got.size() - at < n) break;
            results[steps[idx].op] = got.substr(at, n);
            at += n;
        } else if (tag != 'A') {
            break;
        }
    }
    // Reached when the frames stop without 'K' or 'E', or do not parse, as when the child was
    // killed; reads already decoded are discarded.
    return failf("the work done as {} ended early ({})", who.name,
                 WIFSIGNALED(status) ? fmt::format("signal {}", WTERMSIG(status))
                                     : fmt::format("exit status {}", WEXITSTATUS(status)));
}

Result<void> end_account_processes(const AccountIds& who, std::chrono::milliseconds within) {
    if (who.uid == 0) return failf("refusing to act as root for account {}", who.name);
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        // Listing comes before the deadline check, so processes that vanish during the last pause
        // still count as success.
        auto left = plat::processes_of_uid(who.uid);
        if (!left) return fail(left.error().context(fmt::format("cannot list the processes of {}", who.name)));
        if (left->empty()) return {};
        if (std::chrono::steady_clock::now() >= deadline)
            return failf("processes of {} are still there after SIGKILL (pids {}) — they may be zombies whose parent "
                         "has not reaped them; end that parent and retry",
                         who.name, fmt::join(*left, ", "));
        // Signalled as the account itself, so nothing but the account's own processes can be hit.
        pid_t pid = ::fork();
        if (pid < 0) return failf("cannot act as {}: {}", who.name, std::strerror(errno));
        // On Linux kill(-1) spares its caller, so the child lives on to exit with 0. The result of
        // kill is ignored because the next listing tells what remains.
        if (pid == 0) {
            if (::setgroups(who.groups.size(), who.groups.data()) != 0 || ::setresgid(who.gid, who.gid, who.gid) != 0 ||
                ::setresuid(who.uid, who.uid, who.uid) != 0 || ::geteuid() != who.uid)
                ::_exit(1);
            (void)::kill(-1, SIGKILL);
            ::_exit(0);
        }
        int status = 0;
        // The child itself now has the account's uid, so it must be reaped before the next listing
        // or it could be counted as a leftover.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return failf("cannot become account {}", who.name);
        // Gives killed processes time to be reaped; the next round also catches any that were
        // started between the listing and the signal.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace tarn::hosting
