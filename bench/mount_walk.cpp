// The mount guard's look below a source against the bare listing of the same tree. Two projects of
// 200,000 files are made once in a temporary folder: wide (argument 0: 200 package folders of 1,000
// files each) and deep (argument 1: 100 packages of 200 folders of 10 files each, as a dependency
// folder of small modules is laid out, a folder opened for every ten files); then, for each, in one
// run: every folder opened and listed (the floor:
// opendir, readdir, closedir), the guard's walk of it (each folder also compared as an object with the
// protected ones, its names looked at for a tarn home's files), and the whole guard for a
// read-only mount of it (the host's facts gathered first: passwd, the tenants file, the running
// daemons' sockets, the mount table); and that guard without the walk, as the settings reader runs
// it for every listing. Run it on a warm cache: the figure is the walk's own cost.
//
//     build/release/bench_mount_walk [--benchmark_repetitions=N ...]
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "sandbox/guard/walk.hpp"

namespace {

namespace fs = std::filesystem;
namespace th = tarn::hosting;


struct Tree {
    fs::path root;
    fs::path state;
    Tree() {
        root = fs::temp_directory_path() / fmt::format("tarn-bench-walk-{}", ::getpid());
        fs::remove_all(root);
        state = root / "state";
        fs::create_directories(state);
        ::setenv("TARN_HOME", state.c_str(), 1);
        for (int i = 0; i < 200; ++i) {
            const fs::path folder = root / "wide" / "node_modules" / fmt::format("pkg{}", i);
            fs::create_directories(folder);
            for (int j = 0; j < 1000; ++j) std::ofstream(folder / fmt::format("f{}.js", j));
        }
        for (int i = 0; i < 100; ++i)
            for (int k = 0; k < 200; ++k) {
                const fs::path folder = root / "deep" / "node_modules" / fmt::format("pkg{}", i) / fmt::format("m{}", k);
                fs::create_directories(folder);
                for (int j = 0; j < 10; ++j) std::ofstream(folder / fmt::format("f{}.js", j));
            }
    }
    ~Tree() { fs::remove_all(root); }
};

Tree& tree() {
    static Tree t;
    return t;
}

// Every folder opened, listed to its end and closed: what any walk of the tree must pay.
size_t listing(const fs::path& root) {
    size_t entries = 0;
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        const fs::path dir = std::move(pending.back());
        pending.pop_back();
        DIR* d = ::opendir(dir.c_str());
        if (!d) continue;
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            ++entries;
            if (e->d_type == DT_DIR) pending.push_back(dir / name);
        }
        ::closedir(d);
    }
    return entries;
}

void BM_Listing(benchmark::State& state) {
    const fs::path project = tree().root / (state.range(0) == 0 ? "wide" : "deep");
    for (auto _ : state) benchmark::DoNotOptimize(listing(project));
    state.counters["entries"] = static_cast<double>(listing(project));
}

void BM_GuardWalk(benchmark::State& state) {
    const fs::path project = tree().root / (state.range(0) == 0 ? "wide" : "deep");
    const th::GuardFacts facts = th::sandbox_guard_facts({});
    th::WalkCount count;
    for (auto _ : state) {
        count = {};
        if (th::sandbox_guard_walk(facts, project, true, ::geteuid(), th::kSandboxWalkBound, &count)) std::abort();
    }
    state.counters["entries"] = static_cast<double>(count.entries);
}

void BM_WholeGuard(benchmark::State& state) {
    const fs::path project = tree().root / (state.range(0) == 0 ? "wide" : "deep");
    for (auto _ : state)
        if (th::sandbox_mount_guard(project, {}, {true, true, std::nullopt})) std::abort();
}

// What the settings reader pays for each mount of every listing: the facts and the path's verdict.
void BM_PathGuard(benchmark::State& state) {
    const fs::path project = tree().root / "wide";
    for (auto _ : state)
        if (th::sandbox_mount_guard(project, {}, {true, false, std::nullopt})) std::abort();
}

BENCHMARK(BM_PathGuard)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Listing)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GuardWalk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WholeGuard)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
