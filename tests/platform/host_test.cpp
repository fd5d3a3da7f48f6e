// The host name and the stop-signal watch. Whether the process has a terminal is covered by the
// terminal-rule tests beside the process helper's.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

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

// Raised once, at once, with nothing else holding the signal: a watch that listened only from its
// first step would leave the signal its default action, and this test process would end.
TEST(InterruptWatch, EachStopSignalIsCaughtFromTheMomentTheWatchStarts) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        auto seen = std::make_shared<std::promise<int>>();
        auto got = seen->get_future();
        interrupt_watch_start(runtime().io().get_executor(), [seen](int s) { seen->set_value(s); });
        ::raise(sig);
        ASSERT_EQ(got.wait_for(30s), std::future_status::ready) << sig;
        EXPECT_EQ(got.get(), sig);
    }
}

// A service manager sends SIGTERM again while the stop it asked for runs: once the watch has seen
// the first, a repeated one must not take its default action and end this process half-way, nor
// ask for the stop a second time.
TEST(InterruptWatch, ARepeatedSignalIsAbsorbed) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    interrupt_watch_start(runtime().io().get_executor(), [calls](int) { ++*calls; });
    for (int i = 0; i < 4; ++i) {
        ::raise(SIGTERM);
        std::this_thread::sleep_for(20ms);
    }
    for (auto until = std::chrono::steady_clock::now() + 30s; calls->load() == 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls->load(), 1);
}

}  // namespace
}  // namespace tarn::plat
