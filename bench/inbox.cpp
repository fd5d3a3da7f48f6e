// The mailbox methods over a full mailbox against reading its files whole. A session with 1,000
// waiting letters (about 1 KB each) is set up once in a temporary state folder; then, in one run:
// reading every letter file whole (the floor: a listing and a read per file), `getInbox` through
// the session method table (read, parse, sort, listing), and `sendInboxMessage` through the same
// table (store one letter, the ageing pass and the recount, each of which reads the mailbox).
// The session is not live here, so no document is written and nothing leaves the machine. The
// calls run on the program's runtime threads, so wall time is the figure to read.
//
//     build/release/bench_inbox [--benchmark_repetitions=N ...]
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "session/life/holds.hpp"
#include "session/mail/mailbox.hpp"
#include "sessionrpc/dispatch.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tarn::Json;
namespace ts = tarn::session;

constexpr int kWaiting = 1000;
constexpr const char* kSession = "bench-session";

struct InboxBench {
    fs::path home;
    ts::ManagerHandle m;
    fs::path mailbox;

    InboxBench() {
        home = fs::temp_directory_path() / fmt::format("tarn-bench-inbox-{}", ::getpid());
        fs::remove_all(home);
        fs::create_directories(home);
        ::setenv("TARN_HOME", home.c_str(), 1);
        m = ts::session_manager_new("ws://127.0.0.1:9/", "ws1", tarn::Credentials{.server = "x", .token = "t"},
                                    std::make_shared<ts::LiveSessions>(), "m1", "h1");
        mailbox = ts::session_mail_dir(*m, kSession);
        const std::string body(900, 'b');
        const uint64_t now = tarn::now_ms();
        for (int i = 0; i < kWaiting; ++i) {
            Json msg = {{"messageId", fmt::format("letter-{:04}", i)}, {"body", body}, {"from", "agent:lead"},
                        {"subject", fmt::format("letter number {}", i)}, {"count", i}};
            if (!ts::inbox_store(home / "sessions", kSession, Json{{"message", msg}}, now - 1000 + i)) std::abort();
        }
    }
    ~InboxBench() { fs::remove_all(home); }

    // One call on the program's runtime, waited for.
    tarn::Result<Json> call(const std::string& method, Json params) {
        return asio::co_spawn(tarn::runtime().io(),
                              tarn::sessionrpc::session_rpc_dispatch(m, kSession, method, std::move(params), {}),
                              asio::use_future)
            .get();
    }
};

InboxBench& bench() {
    static InboxBench b;
    return b;
}

void BM_ReadFilesWhole(benchmark::State& state) {
    const fs::path active = ts::mail_active_dir(bench().mailbox);
    size_t bytes = 0;
    for (auto _ : state) {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(active)) {
            std::ifstream in(e.path(), std::ios::binary);
            std::string text{std::istreambuf_iterator<char>(in), {}};
            bytes += text.size();
            ++n;
        }
        if (n != kWaiting) std::abort();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kWaiting);
    benchmark::DoNotOptimize(bytes);
}

void BM_GetInbox(benchmark::State& state) {
    for (auto _ : state) {
        auto r = bench().call("getInbox", Json::object());
        if (!r || (*r)["total"] != kWaiting) std::abort();
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kWaiting);
}

void BM_SendInboxMessage(benchmark::State& state) {
    int k = 0;
    for (auto _ : state) {
        Json msg = {{"messageId", fmt::format("new-{}", k++)}, {"body", "hello"}, {"from", "agent:lead"},
                    {"subject", "one more"}};
        auto r = bench().call("sendInboxMessage", Json{{"message", msg}});
        if (!r || (*r)["queued"] != kWaiting + 1) std::abort();
        state.PauseTiming();
        fs::remove((*r)["file"].get<std::string>());
        state.ResumeTiming();
    }
}

BENCHMARK(BM_ReadFilesWhole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetInbox)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SendInboxMessage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    tarn::Runtime rt(2);
    tarn::set_runtime(&rt);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rt.shutdown();
    return 0;
}
