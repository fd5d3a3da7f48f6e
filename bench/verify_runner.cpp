// The verify runner against the shell alone: `yes | head -c 100M` captured by the runner (two
// reader threads, a bounded tail per stream, the exit poll and the orphan scan) beside the same
// line run by `sh -c` with its output on /dev/null, and by `sh -c` with its output piped through
// `cat >/dev/null` (the fair floor: one more process copying every byte out of a pipe, as the
// runner must). Taking the three in turn spreads any load on the machine over them alike. Prints
// the median wall time of each, the runner's ratio to each, and this process's peak resident
// memory, which the bounded tail keeps far below the bytes printed.
//
//     build/release/bench_verify_runner [ROUNDS] [BYTES]    (default 7 rounds of 100000000 bytes)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "issue/closing/verifyrun.hpp"
#include "platform/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double vrb_median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double vrb_plain(const std::string& line) {
    tarn::plat::SpawnOptions o;
    o.argv = {"sh", "-c", line};
    o.out = tarn::plat::Stdio::null;
    o.err = tarn::plat::Stdio::null;
    const auto start = Clock::now();
    auto child = tarn::plat::spawn(o);
    if (!child) std::exit(1);
    (void)tarn::plat::wait(*child);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double vrb_runner(const std::string& line) {
    const auto start = Clock::now();
    const auto run = tarn::issue::verify_cmd_run(line, std::filesystem::current_path());
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (run.failed) std::exit(1);
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const long long bytes = argc > 2 ? std::atoll(argv[2]) : 100000000LL;
    const std::string line = "yes | head -c " + std::to_string(bytes);
    std::vector<double> plain, piped, runner;
    for (int i = 0; i < rounds; ++i) {
        plain.push_back(vrb_plain(line));
        piped.push_back(vrb_plain(line + " | cat >/dev/null"));
        runner.push_back(vrb_runner(line));
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double p = vrb_median(plain), c = vrb_median(piped), r = vrb_median(runner);
    std::printf("sh -c >/dev/null        %8.3f s  (%.0f MB/s)\n", p, bytes / p / 1e6);
    std::printf("sh -c | cat >/dev/null  %8.3f s  (%.0f MB/s)\n", c, bytes / c / 1e6);
    std::printf("verify runner           %8.3f s  (%.0f MB/s)\n", r, bytes / r / 1e6);
    std::printf("ratio runner/plain      %8.2f\n", r / p);
    std::printf("ratio runner/cat        %8.2f\n", r / c);
    std::printf("peak resident      %8.1f MB\n", usage.ru_maxrss / 1024.0);
    return 0;
}
