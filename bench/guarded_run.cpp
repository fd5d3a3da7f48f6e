// A user's command runs under a reaping guard (a forked copy of this process that kills whatever
// the command leaves behind). This prices a guarded run of `true` against the same run without a
// guard, in turn, round after round, with the machine's processes as they are and again with a
// thousand more idle ones: the guard's cost should be its fork, not something that grows with
// every process on the machine.
//
//     build/release/bench_guarded_run [ROUNDS]    (default 201 rounds; prints the median ms per run
//                                                  of each and their ratio)
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace {

double run_ms(bool guarded) {
    tarn::plat::SpawnOptions o;
    o.argv = {"true"};
    o.group_dies_with_parent = guarded;
    o.die_with_parent = !guarded;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = tarn::plat::run_capture(o);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r || r->status.code != 0) {
        std::fprintf(stderr, "the run failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void row(const char* name, int rounds) {
    std::vector<double> guarded, plain;
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            guarded.push_back(run_ms(true));
            plain.push_back(run_ms(false));
        } else {
            plain.push_back(run_ms(false));
            guarded.push_back(run_ms(true));
        }
    }
    const double g = median(guarded), p = median(plain);
    std::printf("%-34s guarded %.3f ms   unguarded %.3f ms   ratio %.2f\n", name, g, p, g / p);
}

int process_count() {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        n += !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 201;
    run_ms(true);
    run_ms(false);
    row(("machine as it is (" + std::to_string(process_count()) + " processes)").c_str(), rounds);

    std::vector<pid_t> idle;
    const pid_t self = ::getpid();
    for (int i = 0; i < 1000; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Gone with the benchmark however it ends.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != self) ::_exit(0);
            ::pause();
            ::_exit(0);
        }
        if (pid > 0) idle.push_back(pid);
    }
    row(("1,000 more idle (" + std::to_string(process_count()) + " processes)").c_str(), rounds);
    for (pid_t pid : idle) ::kill(pid, SIGKILL);
    for (pid_t pid : idle) ::waitpid(pid, nullptr, 0);
    return 0;
}
