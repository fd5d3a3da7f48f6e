#include "base/lane.hpp"

#include <sched.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace tarn {

namespace {

constexpr size_t MAX_LANES = 4;

struct Lane {
    // Concurrency hint 1: the context knows it runs on one thread and queues what that thread posts
    // for itself without waking anyone.
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::thread thread;
    bool started = false;
};

std::mutex g_lane_mu;
bool g_stopped = false;
// Never destroyed: handlers of the runtime's context may still own sockets of these when the
// process ends, and destroying them must find their reactors in place.
std::array<Lane*, MAX_LANES> g_lanes{};

// The processors this process may run on (its affinity), which under `taskset` or a container's
// limit is fewer than the machine has.
size_t usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return size_t(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

size_t lane_count() {
    // Half the processors at most: the lanes' work has peers (the local servers the tunnels reach,
    // the runtime's own threads) that need cores as well.
    static const size_t n = std::clamp<size_t>(usable_processors() / 2, 1, MAX_LANES);
    return n;
}

boost::asio::io_context& lane_io(size_t i) {
    i %= lane_count();
    std::lock_guard lk(g_lane_mu);
    Lane*& lane = g_lanes[i];
    if (!lane) lane = new Lane();
    if (!lane->started && !g_stopped) {
        lane->guard.emplace(lane->io.get_executor());
        try {
            lane->thread = std::thread([io = &lane->io] { io->run(); });
        } catch (const std::exception& e) {
            std::fflush(stdout);
            std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
            std::fflush(stderr);
            std::_Exit(101);
        }
        lane->started = true;
    }
    return lane->io;
}

bool lanes_running() {
    std::lock_guard lk(g_lane_mu);
    return !g_stopped;
}

void lane_shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(g_lane_mu);
        if (g_stopped) return;
        g_stopped = true;
        for (Lane* lane : g_lanes) {
            if (!lane) continue;
            lane->guard.reset();
            lane->io.stop();
            threads.push_back(std::move(lane->thread));
        }
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

}  // namespace tarn
