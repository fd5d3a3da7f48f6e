// Start-up cost of the program: `tarn status --help` against `/bin/true`, both started and waited
// for the same way in one run. The final line gives their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

void run_once(benchmark::State& state, std::vector<std::string> argv) {
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) {
            state.SkipWithError("cannot start the program");
            break;
        }
        int st;
        while (waitpid(pid, &st, 0) < 0) {}
    }
    posix_spawn_file_actions_destroy(&fa);
}

void BM_TarnStatusHelp(benchmark::State& state) { run_once(state, {TARN_BINARY, "status", "--help"}); }
void BM_BinTrue(benchmark::State& state) { run_once(state, {"/bin/true"}); }

BENCHMARK(BM_TarnStatusHelp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BinTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

// Shows the usual table and keeps each benchmark's mean real time for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> mean;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                mean[r.run_name.function_name] = r.real_accumulated_time / double(r.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto tarn = reporter.mean.find("BM_TarnStatusHelp");
    auto base = reporter.mean.find("BM_BinTrue");
    if (tarn != reporter.mean.end() && base != reporter.mean.end() && base->second > 0)
        std::printf("start-up ratio (tarn status --help / /bin/true): %.2f\n", tarn->second / base->second);
    benchmark::Shutdown();
    return 0;
}
