// The first calls into OpenSSL, made from many threads at once, each reach the library.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

#include "base/digest.hpp"
#include "base/syslibs.hpp"

namespace tarn {
namespace {

TEST(SystemLibraries, FirstCallsFromManyThreadsAtOnceAllReachTheLibrary) {
    // A process of its own, started afresh, so that no other test has made the first call.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (openssl_loaded()) std::_Exit(2);
            constexpr int kThreads = 16;
            std::latch go(kThreads);
            std::atomic<int> wrong = 0;
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i)
                threads.emplace_back([&] {
                    go.arrive_and_wait();
                    if (sha256_lower_hex("abc") != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
                        ++wrong;
                });
            for (auto& t : threads) t.join();
            std::_Exit(wrong == 0 && openssl_loaded() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarn
