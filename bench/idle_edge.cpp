// One session's state writes with the idle edge handed each of them against the same writes with
// an empty hook. The writes go to the server stand-in on loopback (started here, from the source
// tree's tests/standins/server.py) as a live session's turns do: "running", then "idle", each a
// document patch and a registry patch. With the handler every write takes its three table steps,
// and every idle write looks for held and waiting mail in the session's (empty) mailbox. The two
// variants take turns round by round, so load on the machine falls on both alike. It prints the
// median writes per second of each and their ratio.
//
//     build/release/bench_idle_edge [ROUNDS [WRITES]]   (default 9 rounds of 200 writes; run it
//                                                        from the source tree or set TARN_SOURCE_DIR)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "session/statewriter.hpp"
#include "session/turn/idleedge.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tarn::Json;
namespace ts = tarn::session;

constexpr const char* kSession = "bench-idle-edge";

// The stand-in server as a child process; its port once it listens.
struct IdleBenchStandin {
    pid_t pid = -1;
    int stdin_fd = -1;
    int port = 0;

    explicit IdleBenchStandin(const fs::path& script) {
        int inp[2], outp[2];
        if (::pipe2(inp, O_CLOEXEC) != 0 || ::pipe2(outp, O_CLOEXEC) != 0) std::abort();
        pid = ::fork();
        if (pid == 0) {
            ::dup2(inp[0], 0);
            ::dup2(outp[1], 1);
            ::execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(inp[0]);
        ::close(outp[1]);
        stdin_fd = inp[1];
        std::string line;
        char c;
        while (::read(outp[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(outp[0]);
        auto ready = tarn::json_parse(line);
        if (!ready || !ready->contains("port")) {
            std::fprintf(stderr, "the stand-in did not start (%s): %s\n", script.c_str(), line.c_str());
            std::exit(1);
        }
        port = (*ready)["port"].get<int>();
    }
    ~IdleBenchStandin() {
        ::close(stdin_fd);  // it stops when its standard input closes
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

// Seconds for `writes` state writes of the session, alternating running and idle.
double idle_bench_seconds(const ts::ManagerHandle& m, int writes) {
    auto t0 = std::chrono::steady_clock::now();
    asio::co_spawn(
        tarn::runtime().io(),
        [m, writes]() -> asio::awaitable<void> {
            for (int i = 0; i < writes; ++i) {
                Json patch = Json::object();
                patch["lifecycleState"] = i % 2 ? "idle" : "running";
                co_await ts::session_doc_write_state(m, kSession, std::move(patch), "bench");
            }
        },
        asio::use_future)
        .get();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double idle_bench_median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 9);
    const int writes = std::max(2, argc > 2 ? std::atoi(argv[2]) : 200);
    const char* source = std::getenv("TARN_SOURCE_DIR");
    const fs::path script = fs::path(source ? source : ".") / "tests" / "standins" / "server.py";

    const fs::path home = fs::temp_directory_path() / fmt::format("tarn-bench-idle-edge-{}", ::getpid());
    fs::remove_all(home);
    fs::create_directories(home);
    ::setenv("TARN_HOME", home.c_str(), 1);
    tarn::Runtime rt(2);
    tarn::set_runtime(&rt);
    double with_edge = 0, empty = 0;
    {
        IdleBenchStandin standin(script);
        const std::string url = fmt::format("http://127.0.0.1:{}/", standin.port);
        auto live = std::make_shared<ts::LiveSessions>();
        auto m = ts::session_manager_new(url, "ws1", tarn::Credentials{.server = url, .token = "tok"}, live, "m1",
                                         "host1");
        live->put(ts::SessionRow{kSession, home.string(), "daemon", "ws1", Json::object()});
        ts::idle_edge_install(*m);
        const ts::IdleEdgeHook handler = ts::session_manager_idle_edge(*m);
        const ts::IdleEdgeHook nothing = [](ts::ManagerHandle, std::string, ts::ActivityReport) -> asio::awaitable<void> {
            co_return;
        };

        std::vector<double> with_rate, empty_rate;
        ts::session_manager_set_idle_edge(*m, handler);
        idle_bench_seconds(m, writes);  // warm-up: sockets opened, tables filled
        for (int r = 0; r < rounds; ++r) {
            ts::session_manager_set_idle_edge(*m, handler);
            with_rate.push_back(writes / idle_bench_seconds(m, writes));
            ts::session_manager_set_idle_edge(*m, nothing);
            empty_rate.push_back(writes / idle_bench_seconds(m, writes));
        }
        with_edge = idle_bench_median(with_rate);
        empty = idle_bench_median(empty_rate);
    }
    rt.shutdown();
    fs::remove_all(home);
    std::printf("state writes of one session: %d per round, %d rounds\n", writes, rounds);
    std::printf("empty hook        %10.0f writes/s\n", empty);
    std::printf("idle edge         %10.0f writes/s   %.3fx the time of the empty hook\n", with_edge, empty / with_edge);
    return 0;
}
