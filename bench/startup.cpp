// Start-up cost of the program against a bare process. In one run it starts, round after round,
// `/bin/true`, the floor (an empty program linked against the same shared libraries as `tarn`) and
// `tarn` answering commands that need no network, no daemon and no thread, each waited for the same
// way; taking them in turn spreads any load on the machine over all of them alike. It prints the
// median of `/bin/true`, then each other median with its ratio to it, the floor's first, then the
// peak resident memory of `tarn --version`.
//
//     build/release/bench_startup [ROUNDS [TARN]]    (default 300 rounds, the tarn built beside it)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Subject {
    std::string label;
    std::vector<std::string> argv;
    std::vector<double> ms;
};

// Starts `argv` with its output thrown away and waits for it; the wall time in milliseconds.
double run_once(Subject& s, char** envp) {
    std::vector<char*> cargv;
    for (auto& a : s.argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start %s\n", cargv[0]);
        std::exit(1);
    }
    int st;
    while (waitpid(pid, &st, 0) < 0) {}
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// The peak resident memory of one run of `argv` in KiB. It is started by fork and exec: a child
// that posix_spawn starts runs in this process's memory until its exec, and the kernel counts
// that memory in the child's peak.
long peak_rss_kib(const Subject& s, char** envp) {
    std::vector<char*> cargv;
    for (const auto& a : s.argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "cannot start %s\n", cargv[0]);
        std::exit(1);
    }
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execve(cargv[0], cargv.data(), envp);
        _exit(127);
    }
    int st;
    rusage ru{};
    while (wait4(pid, &st, 0, &ru) < 0) {}
    return ru.ru_maxrss;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;

    // An empty state directory: no `.env` to import and no daemon to find, whatever the user has.
    auto home = std::filesystem::temp_directory_path() / ("tarn-bench-startup-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("TARN_HOME=", 0) != 0) env_store.emplace_back(*e);
    env_store.push_back("TARN_HOME=" + home.string());
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string tarn = argc > 2 ? argv[2] : TARN_BINARY;
    std::vector<Subject> subjects = {
        {"/bin/true", {"/bin/true"}},
        {"floor (empty program, same shared libraries)", {STARTUP_FLOOR}},
        {"tarn --version", {tarn, "--version"}},
        {"tarn status --help", {tarn, "status", "--help"}},
        {"tarn stauts (unknown, with a suggestion)", {tarn, "stauts"}},
        {"tarn session (not available in this build)", {tarn, "session"}},
        {"tarn status (no daemon)", {tarn, "status"}},
    };

    for (auto& s : subjects) run_once(s, envp.data());  // warm the page cache
    for (int r = 0; r < rounds; ++r)
        for (auto& s : subjects) s.ms.push_back(run_once(s, envp.data()));

    double base = median(subjects[0].ms);
    std::printf("%s: median %.3f ms over %d runs; ratios are to it\n", subjects[0].label.c_str(), base, rounds);
    for (size_t i = 1; i < subjects.size(); ++i) {
        double m = median(subjects[i].ms);
        std::printf("%-46s %7.3f ms  ratio %5.2f\n", subjects[i].label.c_str(), m, m / base);
    }
    std::printf("peak resident memory of tarn --version: %ld KiB\n", peak_rss_kib(subjects[2], envp.data()));
    std::filesystem::remove_all(home);
    return 0;
}
