// The document and log socket caches against the stand-in: reuse, reopening a dead socket, and the
// 128-socket cap with idle and busy sockets.
#include <future>

#include "base/runtime.hpp"
#include "session_fixture.hpp"

namespace tarn::session {
namespace {

using namespace testing;

// The documents whose socket the stand-in saw us close.
std::vector<std::string> closed_docs(test::Standin& s) {
    std::vector<std::string> out;
    for (auto& e : s.journal())
        if (e.value("kind", "") == "ws" && e.value("dir", "") == "in" && e.value("type", "") == "close")
            out.push_back(e.value("path", ""));
    return out;
}

// Opens d0 … d<n-1> one after the other and lets go of each.
void fill(ManagerFixture& f, int n) {
    for (int i = 0; i < n; ++i) {
        auto c = run(f.m->docs.get(fmt::format("d{}", i)));
        ASSERT_TRUE(c) << c.error().message;
    }
}

TEST(ConnCache, ReusesAndReopensDeadSockets) {
    ManagerFixture f;
    auto a = run(f.m->docs.get("a"));
    ASSERT_TRUE(a);
    auto again = run(f.m->docs.get("a"));
    ASSERT_TRUE(again);
    EXPECT_EQ(a->get(), again->get());
    again->reset();

    // The server closes the socket on our next request: the dead socket is not handed out again.
    f.s.set_switch("docs_script", *json_parse(R"([[{"close":true}]])"));
    EXPECT_FALSE(run(mesh::doc_get(*a)));
    tarn::test::wait_until([&] { return !(*a)->open(); });
    ASSERT_FALSE((*a)->open());
    auto fresh = run(f.m->docs.get("a"));
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->get(), a->get());
    EXPECT_TRUE((*fresh)->open());
    EXPECT_EQ(f.m->docs.size(), 1u);

    // A failed open leaves the cache as it was.
    f.s.set_switch("docs_refuse", *json_parse(R"({"ws1/b":1})"));
    EXPECT_FALSE(run(f.m->docs.get("b")));
    EXPECT_EQ(f.m->docs.size(), 1u);

    // The log cache opens log sockets the same way.
    auto log = run(f.m->logs.get("chat-x"));
    ASSERT_TRUE(log) << log.error().message;
    EXPECT_EQ(log->get(), run(f.m->logs.get("chat-x"))->get());
}

TEST(ConnCache, CapClosesTheLeastRecentlyUsedIdleSocket) {
    ManagerFixture f;
    fill(f, 128);
    ASSERT_TRUE(run(f.m->docs.get("d0")));  // d0 is now the most recent; d1 the least
    ::testing::internal::CaptureStderr();
    auto extra = run(f.m->docs.get("d128"));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(extra);
    EXPECT_EQ(err,
              "[tarnkit:doc] connection cache reached its 128-socket cap at 129: closed 1 idle conn(s) [d1] — 1 "
              "evicted since this daemon started\n");
    EXPECT_EQ(f.m->docs.size(), 128u);
    EXPECT_EQ(f.m->docs.evicted_total(), 1u);
    std::vector<std::string> closed;
    tarn::test::wait_until([&] {
        closed = closed_docs(f.s);
        return !closed.empty();
    });
    EXPECT_EQ(closed, std::vector<std::string>{"/ws1/docs/d1/ws"});
}

TEST(ConnCache, BusySocketsAreHeldOverTheCap) {
    ManagerFixture f;
    // Also how long the withheld requests wait: every request must still be waiting when the extra
    // socket opens, which on a loaded machine can be many seconds after the first was sent.
    f.m->wire.dial = 20s;
    fill(f, 128);
    // Every cached socket has a request whose answer is withheld.
    f.s.set_switch("docs_script", Json(std::vector<Json>(128, Json::array())));
    std::vector<std::future<Result<std::pair<Json, uint64_t>>>> waiting;
    for (int i = 0; i < 128; ++i) {
        auto c = run(f.m->docs.get(fmt::format("d{}", i)));
        ASSERT_TRUE(c);
        waiting.push_back(asio::co_spawn(runtime().io(), mesh::doc_get(std::move(*c)), asio::use_future));
    }
    auto gets = [&] {
        size_t n = 0;
        for (auto& e : f.s.journal()) n += e.value("dir", "") == "in" && e.value("text", "").find("\"get\"") != std::string::npos;
        return n;
    };
    tarn::test::wait_until([&] { return gets() >= 128; }, 30s);
    ASSERT_EQ(gets(), 128u);

    ::testing::internal::CaptureStderr();
    auto extra = run(f.m->docs.get("d128"));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(extra);
    EXPECT_TRUE((*extra)->open());
    EXPECT_EQ(err,
              "[tarnkit:doc] connection cache is 1 over its 128-socket cap (129 held) and every candidate still has "
              "work on it — holding them rather than cancelling a request. The next open retries.\n");
    EXPECT_EQ(f.m->docs.size(), 129u);
    EXPECT_EQ(f.m->docs.evicted_total(), 0u);
    for (auto& w : waiting) EXPECT_FALSE(w.get());  // each times out unanswered
    EXPECT_TRUE(closed_docs(f.s).empty());
}

TEST(ConnCache, EvictionLineCadence) {
    for (uint64_t n : {1, 2, 3, 100, 200, 1000}) EXPECT_TRUE(eviction_logged(n)) << n;
    for (uint64_t n : {4, 5, 99, 101, 150}) EXPECT_FALSE(eviction_logged(n)) << n;
}

}  // namespace
}  // namespace tarn::session
