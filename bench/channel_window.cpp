// Finding a call in a channel's call window, at 1,000 rows and at 100,000, in one run: who made the
// call (`chan_call_from`, what a reply and an upload ask), the caller id a download checks
// (`chan_call_field` of `callerId`) and the newest 20 rows (`chan_recent_calls` with a limit). The call asked for is one a reply would answer: delivered a
// few calls ago, so a handful of newer rows stand after it. The ratio of the two sizes is the figure
// to read; a look-up that reads the window whole grows with it.
//
//     build/release/bench_channel_window [--benchmark_repetitions=N ...]
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "channel/calls/window.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kChannel = "c_0a1b2c3d4e";
// The asked call's delivered row stands this many rows from the window's end.
constexpr int kNewerRows = 12;

struct WindowBench {
    fs::path root;

    WindowBench() {
        root = fs::temp_directory_path() / fmt::format("tarn-bench-window-{}", ::getpid());
        fs::remove_all(root);
        for (int rows : {1'000, 100'000}) write_store(rows);
    }
    ~WindowBench() { fs::remove_all(root); }

    fs::path store(int rows) const { return root / std::to_string(rows); }

    // `rows` rows of calls of several callers, each call delivered then replied, the asked call
    // `ask` delivered and not yet answered, `kNewerRows` from the end.
    void write_store(int rows) const {
        const fs::path dir = store(rows);
        fs::create_directories(dir);
        std::ofstream(dir / fmt::format("{}.json", kChannel)) << fmt::format(R"({{"v":2,"id":"{}"}})", kChannel);
        std::ofstream out(dir / fmt::format("{}.window.jsonl", kChannel));
        const uint64_t now = tarn::now_ms();
        for (int i = 0; i < rows; ++i) {
            const int left = rows - i;
            if (left == kNewerRows + 1) {
                out << fmt::format(R"({{"callId":"ask","from":"cal_asker","callerId":"u_asker","outcome":"delivered",)"
                                   R"("message":"what changed in the last build?","at":{}}})",
                                   now)
                    << '\n';
                continue;
            }
            const int call = i / 2;
            if (i % 2 == 0)
                out << fmt::format(R"({{"callId":"k{}","from":"cal_{}","callerId":"u_{}","outcome":"delivered",)"
                                   R"("message":"an earlier question of some length","at":{}}})",
                                   call, call % 7, call % 7, now)
                    << '\n';
            else
                out << fmt::format(R"({{"callId":"k{}","outcome":"replied","direction":"out","at":{}}})", call, now)
                    << '\n';
        }
    }
};

WindowBench& bench() {
    static WindowBench b;
    return b;
}

void BM_CallFrom(benchmark::State& state) {
    const fs::path dir = bench().store(int(state.range(0)));
    for (auto _ : state) {
        auto from = tarn::channel::chan_call_from(dir, kChannel, "ask");
        if (from != "cal_asker") state.SkipWithError("the call was not found");
        benchmark::DoNotOptimize(from);
    }
}
BENCHMARK(BM_CallFrom)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_CallerId(benchmark::State& state) {
    const fs::path dir = bench().store(int(state.range(0)));
    for (auto _ : state) {
        auto id = tarn::channel::chan_call_field(dir, kChannel, "ask", "callerId");
        if (id != "u_asker") state.SkipWithError("the call was not found");
        benchmark::DoNotOptimize(id);
    }
}
BENCHMARK(BM_CallerId)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// The newest rows alone, as a channel's page and a session's channel listing ask for them.
void BM_NewestRows(benchmark::State& state) {
    const fs::path dir = bench().store(int(state.range(0)));
    for (auto _ : state) {
        auto rows = tarn::channel::chan_recent_calls(dir, kChannel, 20);
        if (rows.size() != 20) state.SkipWithError("the window is short");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_NewestRows)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
