#include "base/lane.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace tarn {

namespace {

struct Lane {
    // Concurrency hint 1: the context knows it runs on one thread and queues what that thread posts
    // for itself without waking anyone.
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::thread thread;
    bool started = false;
    bool stopped = false;
};

std::mutex g_lane_mu;
// Never destroyed: handlers of the runtime's context may still own sockets of this one when the
// process ends, and destroying them must find its reactor in place.
Lane* g_lane = nullptr;

}  // namespace

boost::asio::io_context& lane_io() {
    std::lock_guard lk(g_lane_mu);
    if (!g_lane) g_lane = new Lane();
    if (!g_lane->started && !g_lane->stopped) {
        g_lane->guard.emplace(g_lane->io.get_executor());
        try {
            g_lane->thread = std::thread([io = &g_lane->io] { io->run(); });
        } catch (const std::exception& e) {
            std::fflush(stdout);
            std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
            std::fflush(stderr);
            std::_Exit(101);
        }
        g_lane->started = true;
    }
    return g_lane->io;
}

void lane_shutdown() {
    std::thread t;
    {
        std::lock_guard lk(g_lane_mu);
        if (!g_lane || g_lane->stopped) return;
        g_lane->stopped = true;
        g_lane->guard.reset();
        g_lane->io.stop();
        t = std::move(g_lane->thread);
    }
    if (t.joinable()) t.join();
}

}  // namespace tarn
