// The daemon's tunnel client against the edge stand-in: status transitions, idle parking and the
// wake registry, rejection; and the settings the one-shot connector reads from its arguments and
// the environment.
#include <gtest/gtest.h>

#include <thread>

#include "tunnel/connector.hpp"
#include "support/testing.hpp"

namespace tarn::tunnel {
namespace {

using namespace std::chrono_literals;

// Fetches the journal anew on each call, so the count comes from the edge and checks the client's
// own counter independently.
int edge_connects(test::Standin& edge, const std::string& id) {
    int n = 0;
    for (auto& e : edge.journal())
        if (e["kind"] == "connect" && e["id"] == id) ++n;
    return n;
}

// Nothing needs to listen at the local address, as these tests send no requests through the
// tunnel. The short reconnect delay makes an unwanted reconnect show up quickly.
TunnelConfig client_config(test::Standin& edge, const std::string& id) {
    TunnelConfig cfg;
    cfg.url = fmt::format("ws://127.0.0.1:{}/t/{}", edge.port(), id);
    cfg.local_addr = "127.0.0.1:1";
    cfg.token = "secret";
    cfg.reconnect_delay = 20ms;
    return cfg;
}

// Follows one client through its connection count: 1 before the first park, 2 and 3 after wakes
// from sleep, then exactly one more for a pair of wakes sent while connected. `status` is shared
// with the running client, hence the atomic loads and the polling.
TEST(TunnelClient, ParksWhenIdleAndWakesOnSignal) {
    test::Standin edge({}, "tunnel_edge.py");
    auto cfg = client_config(edge, "tl-park");
    cfg.idle_sleep = 300ms;
    cfg.wake_id = "tl-park";
    cfg.wake_header = "ws-a/tarnkit-machine-m1";
    auto status = tunnel_status_new();
    auto task = spawn_tunnel_client(cfg, "docs", status);

    ASSERT_TRUE(test::wait_until([&] { return status->state.load() == uint8_t(TunnelState::sleeping); }, 30s));
    EXPECT_EQ(status->connects.load(), 1u);
    // The row is compared as text, so member order counts as well.
    EXPECT_EQ(daemon_tunnel_row(*status).dump(), R"({"state":"sleeping","connects":1,"requests":0})");
    bool saw_wake_header = false;
    for (auto& e : edge.journal())
        if (e["kind"] == "connect")
            for (auto& h : e["headers"]) saw_wake_header |= h[0] == "x-vexil-wake" && h[1] == "ws-a/tarnkit-machine-m1";
    EXPECT_TRUE(saw_wake_header);

    // The wake's result tells whether the id is registered, and another id must not disturb this
    // client.
    EXPECT_FALSE(tunnel_wake("tl-other"));
    EXPECT_TRUE(tunnel_wake("tl-park"));
    ASSERT_TRUE(test::wait_until([&] { return status->connects.load() == 2; }, 30s));
    // It parks again; a wake that arrives while connected is kept for the next idle end.
    auto sleeping = [&] { return status->state.load() == uint8_t(TunnelState::sleeping); };
    auto connected_as = [&](uint64_t n) {
        return status->state.load() == uint8_t(TunnelState::connected) && status->connects.load() == n;
    };
    ASSERT_TRUE(test::wait_until(sleeping, 30s));
    EXPECT_TRUE(tunnel_wake("tl-park"));
    ASSERT_TRUE(test::wait_until([&] { return status->connects.load() == 3; }, 30s));
    // Several wakes count as one. A busy machine can hold this thread past the 300 ms idle between
    // seeing the connection and the wakes, so the case counts only when both wakes found that
    // connection still up; otherwise it waits for the tunnel to settle asleep and tries again.
    uint64_t at = 3;
    for (int round = 0;; ++round) {
        // The same count before and after the wakes shows that both fell within one connection;
        // the state alone could hide a park and reconnect in between.
        const bool before = connected_as(at);
        EXPECT_TRUE(tunnel_wake("tl-park"));
        EXPECT_TRUE(tunnel_wake("tl-park"));
        if (before && connected_as(at)) break;
        // Rounds 0 to 9 may miss the connection; a miss in round 10 fails the test.
        ASSERT_LT(round, 10) << "the wakes never found the tunnel connected";
        // Wakes from the missed round may still cause a reconnect. The loop ends only when the
        // client is asleep and its count has not moved over a whole second. `seen` starts at 0,
        // which the count has already passed, so the body runs at least once.
        for (uint64_t seen = 0; seen != status->connects.load() || !sleeping();) {
            ASSERT_TRUE(test::wait_until(sleeping, 30s));
            seen = status->connects.load();
            std::this_thread::sleep_for(1s);
        }
        // One wake from settled sleep gives the next round a fresh connection: settled at 5
        // connects, `at` becomes 6 and the wait ends when the count gets there.
        at = status->connects.load() + 1;
        EXPECT_TRUE(tunnel_wake("tl-park"));
        ASSERT_TRUE(test::wait_until([&] { return status->connects.load() == at; }, 30s));
    }
    // With `at` still 3, the idle end after the two wakes leads straight to connection 4.
    ASSERT_TRUE(test::wait_until([&] { return status->connects.load() == at + 1; }, 30s));
    ASSERT_TRUE(test::wait_until(sleeping, 30s));
    // A second wake kept by mistake would reconnect as soon as the client parks, so this pause
    // gives a fifth connection time to appear before the counts are compared.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(status->connects.load(), at + 1);
    EXPECT_EQ(edge_connects(edge, "tl-park"), int(at + 1));
    task->abort();
    test::run(task->join());
}

// In both halves join() returns without an abort, which proves that the client gave up by itself
// and did not keep retrying.
TEST(TunnelClient, RejectionAndRevocationStopIt) {
    test::Standin edge({}, "tunnel_edge.py");
    auto cfg = client_config(edge, "tl-rej");
    cfg.token = "wrong";
    cfg.idle_sleep = 10s;
    cfg.wake_id = "tl-rej";
    auto status = tunnel_status_new();
    auto task = spawn_tunnel_client(cfg, "rej", status);
    test::run(task->join());
    EXPECT_EQ(status->state.load(), uint8_t(TunnelState::stopped));
    // A refused attempt does not count as a connect.
    EXPECT_EQ(status->connects.load(), 0u);
    EXPECT_FALSE(tunnel_wake("tl-rej"));  // its registry entry went with it

    auto ok = client_config(edge, "tl-rev");
    auto st2 = tunnel_status_new();
    auto t2 = spawn_tunnel_client(ok, "rev", st2);
    // The revocation must find a live tunnel, so the test waits for the connection first.
    ASSERT_TRUE(test::wait_until([&] { return st2->state.load() == uint8_t(TunnelState::connected); }, 30s));
    // Revocation through the edge's control surface.
    {
        // Standin::control is private, so the request is written out by hand here.
        asio::io_context io;
        asio::ip::tcp::socket sock(io);
        sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(edge.port())});
        std::string body = R"({"id":"tl-rev","reason":""})";
        std::string req = fmt::format("POST /_standin/revoke HTTP/1.0\r\nHost: x\r\nContent-Type: application/json\r\n"
                                      "Content-Length: {}\r\n\r\n{}", body.size(), body);
        asio::write(sock, asio::buffer(req));
        boost::system::error_code ec;
        std::string resp;
        // Reads to the end of the answer, so the edge has handled the revocation before the join
        // below.
        asio::read(sock, asio::dynamic_buffer(resp), ec);
    }
    test::run(t2->join());
    EXPECT_EQ(st2->state.load(), uint8_t(TunnelState::stopped));
    // Still 1: the client did not come back after the revocation, though its reconnect delay is
    // only 20 ms.
    EXPECT_EQ(st2->connects.load(), 1u);
}

TEST(TunnelConnector, OneShotSettings) {
    {
        // Unset or unusable values fall back to defaults: a blank token counts as none, and "soon"
        // is not a number, so the delay is 2000 ms.
        test::ScopedEnv a("LOCAL_ADDR", std::nullopt), b("TARNKIT_TUNNEL_TOKEN", "  "), c("TARNKIT_TUNNEL_HOST", std::nullopt),
            d("TARNKIT_RECONNECT_MS", "soon");
        auto cfg = tunnel_oneshot_config({"wss://edge/t/x"});
        EXPECT_EQ(cfg.local_addr, "127.0.0.1:8000");
        EXPECT_FALSE(cfg.token);
        EXPECT_FALSE(cfg.tunnel_host);
        EXPECT_EQ(cfg.reconnect_delay, 2000ms);
        EXPECT_EQ(cfg.ping_interval, 20000ms);
        EXPECT_FALSE(cfg.idle_sleep);
        EXPECT_EQ(cfg.gate.access, "link");
    }
    {
        // Surrounding blanks are trimmed, and " +0 " is a valid zero that must not be taken for a
        // missing value.
        test::ScopedEnv a("LOCAL_ADDR", "localhost:9"), b("TARNKIT_TUNNEL_TOKEN", " t0k "),
            c("TARNKIT_TUNNEL_HOST", " edge.example "), d("TARNKIT_RECONNECT_MS", " +0 ");
        auto cfg = tunnel_oneshot_config({"ws://127.0.0.1:1/t/x"});
        EXPECT_EQ(cfg.local_addr, "localhost:9");
        EXPECT_EQ(cfg.token, "t0k");
        EXPECT_EQ(cfg.tunnel_host, "edge.example");
        EXPECT_EQ(cfg.reconnect_delay, 0ms);
        // Arguments after the URL are the local address and the token, and both win over the
        // environment variables still set here.
        cfg = tunnel_oneshot_config({"ws://127.0.0.1:1/t/x", "127.0.0.1:3000", "arg"});
        EXPECT_EQ(cfg.local_addr, "127.0.0.1:3000");
        EXPECT_EQ(cfg.token, "arg");
    }
}

// Parking needs a workspace, an id with text after "tl-", and an idle time other than 0. An unset
// or unreadable time means 180 seconds, so only an explicit "0" turns parking off through the
// environment.
TEST(TunnelConnector, SleepSetup) {
    struct Case {
        std::optional<std::string> env;
        std::string id;
        std::optional<std::string> workspace;
        std::optional<int> secs;  // nothing: parking stays off
    } cases[] = {
        {std::nullopt, "tl-abc", "ws-a", 180},
        {"x", "tl-abc", "ws-a", 180},
        {" 30 ", "tl-abc", "ws-a", 30},
        {"0", "tl-abc", "ws-a", std::nullopt},
        {std::nullopt, "tl-abc", std::nullopt, std::nullopt},
        {std::nullopt, "docs", "ws-a", std::nullopt},
        {std::nullopt, "tl-", "ws-a", std::nullopt},
    };
    for (const auto& c : cases) {
        // A nullopt here removes the variable, so a value from the developer's own shell cannot
        // change the default cases.
        test::ScopedEnv e("TARNKIT_TUNNEL_IDLE_SLEEP_SEC", c.env);
        TunnelConfig cfg;
        tunnel_sleep_setup(cfg, c.id, c.workspace, "m1");
        SCOPED_TRACE(c.id);
        // With parking off, the wake id must stay unset along with the idle time.
        if (!c.secs) {
            EXPECT_FALSE(cfg.idle_sleep);
            EXPECT_FALSE(cfg.wake_id);
            continue;
        }
        EXPECT_EQ(cfg.idle_sleep, std::chrono::seconds(*c.secs));
        EXPECT_EQ(cfg.wake_id, c.id);
        // The header joins workspace and machine: "ws-a" and "m1" give ws-a/tarnkit-machine-m1.
        // Each row that enables parking uses that workspace, so one literal serves them all.
        EXPECT_EQ(cfg.wake_header, "ws-a/tarnkit-machine-m1");
    }
}

}  // namespace
}  // namespace tarn::tunnel
