#include "platform/pty.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace tarn::plat {

namespace {

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& kv : env)
        if (kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 && kv[name.size()] == '=')
            return kv.substr(name.size() + 1);
    return std::nullopt;
}

// In the child, between fork and exec: only async-signal-safe calls. Reports errno on `err`.
[[noreturn]] void child_exec(int err, const char* program, char* const* argv, char* const* envp, const char* cwd) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    if (err != 3) {
        if (::dup3(err, 3, O_CLOEXEC) < 0) _exit(127);
        err = 3;
    }
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    if (cwd && ::chdir(cwd) != 0) {
        int report[2] = {1, errno};
        (void)!::write(err, report, sizeof report);
        _exit(127);
    }
    ::execve(program, argv, envp);
    int report[2] = {2, errno};
    (void)!::write(err, report, sizeof report);
    _exit(127);
}

}  // namespace

Result<PtyProcess> pty_spawn(const PtyOptions& o) {
    if (o.program.empty()) return fail("cannot run a program: no program named");
    SpawnOptions so;
    so.env = o.env;
    std::vector<std::string> envs = spawn_environment(so);
    std::string program = o.program;
    if (program.find('/') == std::string::npos) {
        auto found = find_program(program, env_value(envs, "PATH"));
        if (!found) return failf("cannot run {}: not found on PATH", o.program);
        program = found->string();
    }
    std::vector<std::string> args{o.program};
    args.insert(args.end(), o.args.begin(), o.args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const std::string cwd = o.cwd.string();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(Error::from_errno().context("cannot create a pipe"));
    UniqueFd report_read(report[0]), report_write(report[1]);

    struct winsize ws {};
    ws.ws_row = o.rows;
    ws.ws_col = o.cols;
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return fail(Error::from_errno().context("cannot open a pseudo-terminal"));
    if (pid == 0) child_exec(report_write.get(), program.c_str(), cargv.data(), cenv.data(), cwd.empty() ? nullptr : cwd.c_str());

    UniqueFd master_fd(master);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    Child child = child_adopt(pid, true);
    report_write.reset();
    int code[2] = {0, 0};
    ssize_t n;
    do n = ::read(report_read.get(), code, sizeof code);
    while (n < 0 && errno == EINTR);
    if (n == ssize_t(sizeof code)) {
        (void)wait(child);
        if (code[0] == 1) return fail(Error::from_errno(code[1]).context(fmt::format("cannot run {}: working directory {}", o.program, cwd)));
        return fail(Error::from_errno(code[1]).context(fmt::format("cannot run {}", o.program)));
    }
    return PtyProcess{std::move(master_fd), std::move(child)};
}

Result<void> pty_resize(int master, uint16_t rows, uint16_t cols) {
    struct winsize ws {};
    ws.ws_row = rows;
    ws.ws_col = cols;
    if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return fail(Error::from_errno().context("resizing the terminal"));
    return {};
}

}  // namespace tarn::plat
