// The runtime: workers started only when a task waits, the blocking pool growing so no job waits
// behind another, and the bridge to it (values, owned captures and exceptions come back).
#include <gtest/gtest.h>

#include <deque>
#include <latch>

#include "base/runtime.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

TEST(RunBlocking, ValuesCapturesAndExceptions) {
    std::string owned(1000, 'x');
    auto got = test::run([&]() -> asio::awaitable<std::string> {
        // Lambdas that own values are named before the co_await (see run_blocking).
        auto append = [s = owned] { return s + "!"; };
        std::string a = co_await run_blocking(std::move(append));
        auto touch = [s = std::string(64, 'y')] { (void)s.size(); };
        co_await run_blocking(std::move(touch));
        int n = co_await run_blocking([] { return 41 + 1; });
        co_return a + std::to_string(n);
    }());
    EXPECT_EQ(got, owned + "!42");

    bool caught = test::run([]() -> asio::awaitable<bool> {
        try {
            co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
            co_return std::string(e.what()) == "boom";
        }
        co_return false;
    }());
    EXPECT_TRUE(caught);
}

TEST(RunBlocking, ManyAtOnceAllComplete) {
    auto sum = test::run([]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::future<int>> fs;
        for (int i = 0; i < 64; ++i)
            fs.push_back(asio::co_spawn(ex, run_blocking([i] { return i; }), asio::use_future));
        int total = 0;
        for (auto& f : fs) total += co_await run_blocking([&f] { return f.get(); });
        co_return total;
    }());
    EXPECT_EQ(sum, 64 * 63 / 2);
}

TEST(Runtime, WorkersStartOnlyOnceATaskWaits) {
    Runtime rt(2);
    EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
    EXPECT_FALSE(rt.started());

    // The task waits on a timer that only a worker can see cancelled: it ends only if they start.
    // The wait and the cancel share a strand: a worker's cancel would otherwise still be touching
    // the timer while the other worker resumes the task and destroys it.
    std::thread releaser;
    int v = rt.block_on([&]() -> asio::awaitable<int> {
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        co_return co_await asio::co_spawn(strand, [&]() -> asio::awaitable<int> {
            asio::steady_timer t(strand, std::chrono::minutes(5));
            releaser = std::thread([&rt, &t, strand] {
                while (!rt.started()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                asio::post(strand, [&t] { t.cancel(); });
            });
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return 8;
        }(), asio::use_awaitable);
    }());
    releaser.join();
    EXPECT_EQ(v, 8);
    EXPECT_EQ(rt.worker_count(), 2u);
}

// What is given to at_end runs once the blocking work still running at shutdown has returned, in
// the order given; given after shutdown, it runs at once.
TEST(Runtime, EndJobsRunAfterTheLastBlockingJob) {
    std::vector<std::string> seen;
    std::mutex mu;
    auto note = [&](const char* what) {
        std::lock_guard lk(mu);
        seen.emplace_back(what);
    };
    Runtime rt(2);
    std::promise<void> running, release;
    rt.blocking().submit([&, go = release.get_future().share()] {
        running.set_value();
        go.wait();
        note("blocking job");
    });
    running.get_future().wait();
    rt.at_end([&] { note("first"); });
    rt.at_end([&] { note("second"); });
    // The pause only makes it likely that shutdown is already waiting when the job returns.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release.set_value();
    });
    rt.shutdown();
    releaser.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"blocking job", "first", "second"}));
    rt.at_end([&] { note("after"); });
    EXPECT_EQ(seen.back(), "after");
}

// With one idle thread, job A waits (up to 3 s) for job B submitted right after it: B must get a
// thread of its own at once. Also with two such pairs, both A jobs submitted first.
TEST(BlockingPool, AJobNeverWaitsBehindOneThatWaitsForIt) {
    using namespace std::chrono;
    for (int pairs : {1, 2}) {
        struct Pair {
            std::promise<void> b_ran;
            bool a_saw_b = false;
        };
        std::deque<Pair> ps(pairs);
        std::latch a_done(pairs);
        BlockingPool pool;
        std::promise<void> warm;
        pool.submit([&] { warm.set_value(); });
        warm.get_future().wait();
        std::this_thread::sleep_for(milliseconds(200));  // that thread is now idle

        for (auto& p : ps) {
            // B's run is the event; the bound only ends a test in which it never comes.
            pool.submit([&p, &a_done, b = p.b_ran.get_future().share()] {
                p.a_saw_b = b.wait_for(seconds(60)) == std::future_status::ready;
                a_done.count_down();
            });
        }
        for (auto& p : ps) pool.submit([&p] { p.b_ran.set_value(); });
        a_done.wait();
        for (const auto& p : ps) {
            EXPECT_TRUE(p.a_saw_b) << pairs << " pair(s)";
        }
    }
}

}  // namespace
}  // namespace tarn
