/*
 * Forks the children one by one behind a shared pipe that holds each of them until the parent
 * closes its write end, so that they call the function at about the same time. The parent then
 * reads each child's own pipe to its end, reaps that child and goes on to the next, which keeps
 * the texts in index order. A pipe or fork that fails stops the forking, and the result then has
 * fewer than `count` texts.
 */
#include "support/forked.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>

namespace tarn::test {

std::vector<std::string> run_forked_together(int count, const std::function<std::string(int)>& fn) {
    int gate[2];
    if (::pipe(gate) != 0) return {};
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < count; ++i) {
        int out[2];
        if (::pipe(out) != 0) break;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            ::close(out[0]);
            // The gate opens when the parent closes its write end: every child is forked by then.
            char c;
            // No byte is sent through the gate: the read returns 0 once no process holds the write
            // end, so each child must first close its own copy.
            while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
            std::string text = fn(i);
            size_t at = 0;
            while (at < text.size()) {
                ssize_t n = ::write(out[1], text.data() + at, text.size() - at);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                at += size_t(n);
            }
            ::_exit(0);
        }
        ::close(out[1]);
        if (pid < 0) {
            ::close(out[0]);
            break;
        }
        children.emplace_back(pid, out[0]);
    }
    ::close(gate[0]);
    ::close(gate[1]);

    std::vector<std::string> texts;
    for (auto [pid, fd] : children) {
        std::string text;
        std::array<char, 4096> buf;
        for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n > 0) text.append(buf.data(), size_t(n));
            else if (n < 0 && errno == EINTR) continue;
            else break;
        }
        ::close(fd);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A child killed by a signal loses even the text it had already sent.
        bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        texts.push_back(ok ? text : "<child failed>");
    }
    return texts;
}

}  // namespace tarn::test
