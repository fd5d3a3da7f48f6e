// The host name and the stop-signal watch. Whether the process has a terminal is covered by the
// terminal-rule tests beside the process helper's.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include <boost/asio/signal_set.hpp>

#include "base/text.hpp"
#include "platform/host.hpp"
#include "support/testing.hpp"

namespace tarn::plat {
namespace {

using namespace std::chrono_literals;

TEST(Host, DnsNameIsTheKernelsHostNameTrimmed) {
    std::string kernel(trim(test::read_file("/proc/sys/kernel/hostname")));
    auto name = computer_dns_name();
    if (kernel.empty()) EXPECT_EQ(name, std::nullopt);
    else EXPECT_EQ(name, std::optional<std::string>(kernel));
}

TEST(InterruptWatch, EachStopSignalSetsTheFlagAndEndsTheTask) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        // Keeps the signal from taking its default action before the watch listens and after it
        // has let go.
        asio::signal_set guard(runtime().io(), sig);
        std::atomic<bool> stop{false};
        auto done = asio::co_spawn(runtime().io(), interrupt_watch(stop), asio::use_future);
        // The watch installs its listener on its first step; repeat the signal until it has seen one.
        for (auto until = std::chrono::steady_clock::now() + 30s;
             done.wait_for(10ms) != std::future_status::ready && std::chrono::steady_clock::now() < until;) ::raise(sig);
        ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << sig;
        EXPECT_TRUE(stop.load()) << sig;
    }
}

// A service manager sends SIGTERM again while the stop it asked for runs: once the watch has seen
// the first, a repeated one must not take its default action and end this process half-way.
TEST(InterruptWatch, ARepeatedSignalDoesNotEndTheProcess) {
    std::atomic<bool> stop{false};
    std::future<void> done;
    {
        asio::signal_set guard(runtime().io(), SIGTERM);
        done = asio::co_spawn(runtime().io(), interrupt_watch(stop), asio::use_future);
        for (auto until = std::chrono::steady_clock::now() + 30s;
             done.wait_for(10ms) != std::future_status::ready && std::chrono::steady_clock::now() < until;) ::raise(SIGTERM);
        ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    }
    // The guard is gone: only the watch still holds SIGTERM.
    for (int i = 0; i < 3; ++i) {
        ::raise(SIGTERM);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(stop.load());
}

}  // namespace
}  // namespace tarn::plat
