// Calls spread over worker threads: each index once, every call made even when one throws.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "base/workers.hpp"

namespace tarn {
namespace {

// Zero workers must still make the calls, 64 workers over 7 indexes leave some idle, and an `n` of
// 0 makes none at all.
TEST(EachOnWorkers, MakesEveryCallOnceWhateverTheWorkerCount) {
    for (size_t workers : {0, 1, 4, 64}) {
        for (size_t n : {0, 1, 7, 500}) {
            // One atomic counter for each index, as calls land on different threads: a skipped
            // index would read 0, a repeated one 2.
            std::vector<std::atomic<int>> calls(n);
            each_on_workers(n, workers, [&](size_t i) { ++calls[i]; });
            for (size_t i = 0; i < n; ++i) EXPECT_EQ(calls[i].load(), 1) << workers << " workers, index " << i;
        }
    }
}

TEST(EachOnWorkers, RethrowsTheFirstFailureAfterTheOtherCalls) {
    std::atomic<int> made = 0;
    EXPECT_THROW(each_on_workers(100, 4,
                                 [&](size_t i) {
                                     ++made;
                                     // Indexes 3, 13, up to 93 throw, ten in all; each counts
                                     // itself first, so 100 shows that no failure stopped the
                                     // rest.
                                     if (i % 10 == 3) throw std::runtime_error("no");
                                 }),
                 std::runtime_error);
    EXPECT_EQ(made.load(), 100);
}

}  // namespace
}  // namespace tarn
