// The mesh link against the stand-in: the connect handshake and its failures, requests with their
// ids, size limit and time-out, the keepalive and teardown, the server's ways of ending a link, and
// a link whose owner lets go of it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "mesh/link/call.hpp"
#include "mesh/link/frame.hpp"
#include "mesh/link/link.hpp"
#include "mesh/mesh.hpp"
#include "mesh_fixture.hpp"

namespace tarn::mesh {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using test::run;

TEST(MeshConnect, HandshakeSkipsNoiseAndSendsTheConnectFrame) {
    test::Standin s({"--switch", "mesh_connect=\"noise\""});
    auto ended = std::make_shared<LinkEnded>();
    auto c = run(mesh_connect_with(5s, mesh_url(s), ended, "tok", std::string("mine"), nullptr, {}));
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ((*c)->client_id, "mine");
    EXPECT_EQ((*c)->workspace, "ws-1");
    EXPECT_FALSE(mesh_link_closed(**c));

    // An empty client id and no token: `client_id` left out, `token` null.
    auto d = run(mesh_connect_with(5s, mesh_url(s), ended, std::nullopt, std::string(), nullptr, {}));
    ASSERT_TRUE(d) << d.error().message;
    auto hellos = sent_frames(s, "connect");
    ASSERT_EQ(hellos.size(), 2u);
    EXPECT_EQ(json_compact(hellos[0]), R"({"type":"connect","token":"tok","protocol_versions":[1],"client_id":"mine"})");
    EXPECT_EQ(json_compact(hellos[1]), R"({"type":"connect","token":null,"protocol_versions":[1]})");

    // "connected" without client_id and workspace gives empty texts.
    s.set_switch("mesh_connect", "bare");
    auto e = run(mesh_connect(5s, mesh_url(s), ended, "tok", nullptr));
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ((*e)->client_id, "");
    EXPECT_EQ((*e)->workspace, "");
}

TEST(MeshConnect, Failures) {
    test::Standin s;
    struct Case {
        Json mode;
        Json reject_message;
        std::string expected;
    };
    const Case cases[] = {
        {"reject", "bad token", "connect rejected: bad token"},
        {"reject", nullptr, "connect rejected: connect rejected"},
        {"close", nullptr, "socket closed during handshake"},
        {"drop", nullptr, "socket closed during handshake"},
        // The mend: a server that upgrades and never says "connected" is bounded by the connect
        // time-out.
        {"silent", nullptr, "mesh connect timed out after 400ms: the server never answered \"connected\""},
    };
    for (const auto& c : cases) {
        s.set_switch("mesh_connect", c.mode);
        s.set_switch("mesh_reject_message", c.reject_message);
        MeshLinkSettings settings;
        if (c.mode == "silent") settings.connect_timeout = 400ms;
        auto r = run(mesh_connect(5s, mesh_url(s), std::make_shared<LinkEnded>(), "tok", nullptr, settings));
        ASSERT_FALSE(r) << c.mode;
        EXPECT_EQ(r.error().message, c.expected) << c.mode;
    }
    auto bad = run(mesh_connect(5s, "not a url", std::make_shared<LinkEnded>(), "tok", nullptr));
    EXPECT_FALSE(bad);
}

TEST(MeshRequest, IdsAndTheFourRequests) {
    test::Standin s;
    auto c = connect_or_throw(mesh_url(s), 5s);
    EXPECT_EQ(mesh_next_id(*c, "r"), "r1");
    EXPECT_EQ(mesh_next_id(*c, "c"), "c2");

    Json svc = {{"id", "svc-a"}, {"name", "A"}, {"config", {{"type", "test"}}}};
    ASSERT_TRUE(run(mesh_register(c, svc)));
    auto desc = run(mesh_get_service(c, "svc-a"));
    ASSERT_TRUE(desc) << desc.error().message;
    EXPECT_EQ((*desc)["name"], "A");
    EXPECT_EQ((*desc)["host"], fmt::format("ws-1/{}", c->client_id));
    ASSERT_TRUE(run(mesh_publish_on(c, "news", {{"n", 1}})));
    ASSERT_TRUE(run(mesh_unregister(c, "svc-a")));

    auto missing = run(mesh_get_service(c, "svc-a"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "get_service 'svc-a' failed: Service not found: svc-a");
    s.set_switch("mesh_register_error", "quota");
    auto refused = run(mesh_register(c, svc));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "register failed: quota");

    auto reg = sent_frames(s, "register");
    ASSERT_FALSE(reg.empty());
    EXPECT_EQ(json_compact(reg[0]), R"({"type":"register","rid":"r3","service":)" + json_compact(svc) + "}");
    auto pub = sent_frames(s, "publish");
    ASSERT_EQ(pub.size(), 1u);
    EXPECT_EQ(json_compact(pub[0]), R"({"type":"publish","rid":"r5","topic":"news","data":{"n":1}})");
    auto state = control(s, "GET", "/_standin/mesh/state");
    EXPECT_EQ(state["published"][0]["topic"], "news");
}

TEST(MeshRequest, SizeLimitAndTimeout) {
    test::Standin s;
    auto c = connect_or_throw(mesh_url(s), 10s);
    // A publish frame of exactly the limit goes out; one byte more is refused before sending.
    auto frame_of = [](size_t total) {
        Json f = {{"type", "publish"}, {"rid", "r900"}, {"topic", "t"}, {"data", ""}};
        size_t base = json_compact(f).size();
        f["data"] = std::string(total - base, 'x');
        return f;
    };
    ASSERT_EQ(json_compact(frame_of(kMeshFrameLimit)).size(), kMeshFrameLimit);
    auto big = run(mesh_request(c, "r900", frame_of(kMeshFrameLimit)));
    ASSERT_TRUE(big) << big.error().message;
    EXPECT_EQ((*big)["type"], "published");
    auto over = run(mesh_request(c, "r901", frame_of(kMeshFrameLimit + 1)));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "frame too large: 1000001 bytes exceeds the 1000000-byte mesh message limit");
    EXPECT_EQ(sent_frames(s, "publish").size(), 1u);

    // An answer that never comes: the request's own time-out, and no entry left behind.
    c = connect_or_throw(mesh_url(s), 300ms);
    s.set_switch("mesh_get_service_script", Json::array({"silent"}));
    auto silent = run(mesh_get_service(c, "svc"));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message, "request timeout after 300ms");
    std::lock_guard lk(c->pending_mu);
    EXPECT_TRUE(c->pending.empty());
}

TEST(MeshRequest, RepliesRacingTheirTimeOutsEndOnceEach) {
    // Time-outs of 1 to 4 ms land together with the answers: every request ends with its answer
    // or its time-out text, and nothing is touched after it has been freed.
    test::Standin s;
    std::vector<MeshClientPtr> links;
    for (int ms = 1; ms <= 4; ++ms) links.push_back(connect_or_throw(mesh_url(s), std::chrono::milliseconds(ms)));
    std::atomic<int> answered{0}, timed_out{0};
    std::mutex mu;
    std::vector<std::string> odd;
    all_at_once(4, [&](int worker) -> asio::awaitable<void> {
        for (int i = worker; i < 4000; i += 4) {
            auto r = co_await mesh_publish_on(links[i % 4], "t", i);
            if (r) ++answered;
            else if (r.error().message == fmt::format("request timeout after {}ms", i % 4 + 1)) ++timed_out;
            else {
                std::lock_guard lk(mu);
                odd.push_back(r.error().message);
            }
        }
    });
    EXPECT_TRUE(odd.empty()) << odd.front();
    EXPECT_EQ(answered + timed_out, 4000);
    for (auto& c : links) {
        std::lock_guard lk(c->pending_mu);
        EXPECT_TRUE(c->pending.empty());
    }
}

TEST(MeshRequest, DurationText) {
    const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
        {15s, "15s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {std::chrono::microseconds(3), "3µs"},
        {std::chrono::nanoseconds(7), "7ns"}, {std::chrono::microseconds(1500), "1.5ms"}, {120s, "120s"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(duration_text(d), text);
}

TEST(MeshKeepalive, Verdicts) {
    MeshLinkSettings st;
    const uint64_t now = 1'000'000;
    EXPECT_EQ(keepalive_check(now, now - 45'000, std::nullopt, st).kind, KeepaliveVerdict::ping);
    auto late = keepalive_check(now, now - 45'001, std::nullopt, st);
    EXPECT_EQ(late.kind, KeepaliveVerdict::teardown);
    EXPECT_EQ(half_open_reason(late.silence_ms, st.pong_deadline_ms),
              "no pong for 45s (> 45s) — the link is half-open: we are writing and nothing is answering");
    // A clock that went backwards counts as no silence.
    EXPECT_EQ(keepalive_check(now, now + 5, std::nullopt, st).kind, KeepaliveVerdict::ping);

    // Write-failure grace: 3 failures, the last 29 s ago, keeps a silent link; 2 failures or a
    // last failure 30 s ago does not.
    const uint64_t silent = now - 60'000;
    EXPECT_EQ(keepalive_check(now, silent, HealthSnapshot{3, 31'000, 60'000}, st).kind, KeepaliveVerdict::grace);
    EXPECT_EQ(keepalive_check(now, silent, HealthSnapshot{2, 31'000, 60'000}, st).kind, KeepaliveVerdict::teardown);
    EXPECT_EQ(keepalive_check(now, silent, HealthSnapshot{3, 30'000, 60'000}, st).kind, KeepaliveVerdict::teardown);
    EXPECT_EQ(keepalive_check(now, silent, HealthSnapshot{3, 0, 60'000}, st).kind, KeepaliveVerdict::teardown);

    StateWriteHealth h;
    h.record_failure();
    EXPECT_GE(h.last_failure_ms.load(), 1u);
    EXPECT_EQ(h.consecutive_failures.load(), 1u);
    h.record_success();
    EXPECT_EQ(h.consecutive_failures.load(), 0u);
}

TEST(MeshKeepalive, PingsAreAnsweredAndTheFirstWaitsAPeriod) {
    test::Standin s;
    auto c = connect_or_throw(mesh_url(s), 5s);
    ASSERT_TRUE(run(mesh_register(c, {{"id", "svc"}})));
    EXPECT_TRUE(sent_frames(s, "ping").empty());  // no ping at connect: the first comes 10 s later

    MeshLinkSettings fast;
    fast.ping_period = 50ms;
    fast.pong_deadline_ms = 2000;  // seconds past a ping period, so a starved stand-in's late pong still counts
    auto d = connect_or_throw(mesh_url(s), 5s, std::make_shared<LinkEnded>(), nullptr, fast);
    EXPECT_TRUE(eventually([&] { return sent_frames(s, "ping").size() >= 60; }));  // well past the deadline
    EXPECT_FALSE(mesh_link_closed(*d));
    EXPECT_EQ(json_compact(sent_frames(s, "ping")[0]), R"({"type":"ping"})");
}

// Settings for a link whose server stops reading: pings every 100 ms and the given pong deadline.
MeshLinkSettings stalling(uint64_t pong_deadline_ms) {
    MeshLinkSettings st;
    st.ping_period = 100ms;
    st.pong_deadline_ms = pong_deadline_ms;
    st.close_bound = 300ms;
    return st;
}

// A publish frame of 400 kB, built once: the time a test measures is the wait, not the encoding.
std::string big_publish() {
    return json_compact(Json{{"type", "publish"}, {"rid", "r0"}, {"topic", "t"}, {"data", std::string(400'000, 'x')}});
}

std::string half_open_line(int secs) {
    return fmt::format("[mesh] tearing down the link: no pong for {0}s (> {0}s) — the link is half-open: we are "
                       "writing and nothing is answering. The owner reconnects.\n",
                       secs);
}

TEST(MeshKeepalive, SilentServerIsTornDownOnceAndWaitersEnd) {
    test::Standin s({"--switch", "mesh_pong=false"});
    MeshLinkSettings fast;
    fast.ping_period = 100ms;
    fast.pong_deadline_ms = 1000;
    fast.close_bound = 300ms;
    auto ended = std::make_shared<LinkEnded>();
    auto c = connect_or_throw(mesh_url(s), 1500ms, ended, nullptr, fast);
    s.set_switch("mesh_get_service_script", Json::array({"silent"}));

    ::testing::internal::CaptureStderr();
    auto waiting = run(mesh_get_service(c, "svc"));  // outlives the teardown
    EXPECT_TRUE(eventually([&] { return ended->times_signalled() > 0; }));
    mesh_teardown(c, "again");
    std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_FALSE(waiting);
    EXPECT_TRUE(waiting.error().message == "request timeout after 1.5s" ||
                waiting.error().message == "connection closed")
        << waiting.error().message;
    EXPECT_TRUE(mesh_link_closed(*c));
    EXPECT_EQ(ended->times_signalled(), 1u);
    EXPECT_TRUE(ended->try_take());
    EXPECT_FALSE(ended->try_take());
    const std::string torn = half_open_line(1);
    EXPECT_NE(err.find(torn), std::string::npos) << err;
    EXPECT_EQ(err.find(torn), err.rfind(torn)) << err;
    EXPECT_NE(err.find("[mesh] teardown requested again (again); this link is already down"), std::string::npos);
    // The close frame went out and the server saw the link end.
    EXPECT_TRUE(eventually([&] { return control(s, "GET", "/_standin/mesh/state")["clients"].empty(); }));
    // Later requests fail at once.
    auto after = run(mesh_get_service(c, "svc"));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "connection closed");
}

// Standard error sent to a file for the tap's life and read back as it grows: a test waits for a
// log line to appear rather than sleeping and hoping it has.
class StderrTap {
public:
    StderrTap() {
        std::string path = (std::filesystem::temp_directory_path() / "tarn-stderr-XXXXXX").string();
        fd_ = ::mkstemp(path.data());
        if (fd_ < 0) throw std::runtime_error("cannot make a file for standard error");
        ::unlink(path.c_str());
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(fd_, 2);
    }
    ~StderrTap() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        ::close(fd_);
    }
    StderrTap(const StderrTap&) = delete;
    StderrTap& operator=(const StderrTap&) = delete;

    std::string text() const {
        std::fflush(stderr);
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::pread(fd_, buf, sizeof buf, off_t(out.size()));
            if (n <= 0) return out;
            out.append(buf, size_t(n));
        }
    }
    bool has(std::string_view line) const { return text().find(line) != std::string::npos; }

private:
    int fd_ = -1;
    int saved_ = -1;
};

// True when, for `window`, the link neither signals its owner a second time nor is torn down
// again: a double end follows the first at once, so a short quiet moment is enough to see it.
bool ends_once(const LinkEndedPtr& ended, const StderrTap& err, std::chrono::milliseconds window = 500ms) {
    return !eventually(
        [&] { return ended->times_signalled() > 1 || err.has("[mesh] teardown requested again"); }, window);
}

TEST(MeshKeepalive, ServerThatStopsReadingIsTornDown) {
    // Nothing answers and nothing is read: the writes back up until the queue is full. The
    // keepalive still decides at every tick, and no request waits past its time-out for room.
    test::Standin s({"--switch", "mesh_stop_reading=true"});
    auto ended = std::make_shared<LinkEnded>();
    StderrTap err;
    auto c = connect_or_throw(mesh_url(s), 1s, ended, nullptr, stalling(10'000));
    auto connected = std::chrono::steady_clock::now();
    const std::string frame = big_publish();
    std::mutex mu;
    std::vector<std::string> late;
    all_at_once(100, [&](int) -> asio::awaitable<void> {
        std::string rid = mesh_next_id(*c, "r");
        ws::Message publish = ws::Message::text(frame);
        std::function<void()> nothing = [] {};
        auto start = std::chrono::steady_clock::now();
        auto r = co_await mesh_request_raw(c, rid, std::move(publish), std::move(nothing));
        auto took = std::chrono::steady_clock::now() - start;
        std::string what = r ? "answered" : r.error().message;
        if (took > 5s || (what != "request timeout after 1s" && what != "connection closed")) {
            std::lock_guard lk(mu);
            late.push_back(fmt::format("{} after {}", what, duration_text(took)));
        }
    });
    EXPECT_TRUE(late.empty()) << late.size() << " late, first: " << late.front() << " last: " << late.back();
    ASSERT_TRUE(eventually([&] { return ended->times_signalled() > 0; }, 30s));
    auto down_after = std::chrono::steady_clock::now() - connected;
    // The link counts from its own last pong, taken a moment before `connected` was.
    EXPECT_GE(down_after, 9500ms);
    EXPECT_LE(down_after, 25s);  // torn down at its deadline, not left to hang
    EXPECT_TRUE(eventually([&] { return err.has(half_open_line(10)); }, 30s)) << err.text();
    EXPECT_TRUE(ends_once(ended, err)) << err.text();
    EXPECT_EQ(ended->times_signalled(), 1u);
    auto after = run(mesh_publish_on(c, "t", 1));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "connection closed");
}

TEST(MeshKeepalive, AWriteTheServerNeverTakesEndsTheLink) {
    // The server sends pongs but reads nothing: the keepalive never finds the link silent, and the
    // write time-out (the pong deadline and a ping period) ends it and the requests behind it.
    test::Standin s({"--switch", R"(mesh_stop_reading="chatty")"});
    auto ended = std::make_shared<LinkEnded>();
    StderrTap err;
    auto c = connect_or_throw(mesh_url(s), 60s, ended, nullptr, stalling(1000));
    auto connected = std::chrono::steady_clock::now();
    const std::string frame = big_publish();
    std::vector<std::future<Result<Json>>> waiting;
    for (int i = 0; i < 100; ++i)
        waiting.push_back(asio::co_spawn(runtime().io(),
                                         mesh_request_raw(c, mesh_next_id(*c, "r"), ws::Message::text(frame), [] {}),
                                         asio::use_future));
    ASSERT_TRUE(eventually([&] { return ended->times_signalled() > 0; }, 30s));
    auto down_after = std::chrono::steady_clock::now() - connected;
    for (auto& w : waiting) {
        ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
        auto r = w.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "connection closed");
    }
    EXPECT_GE(down_after, 1100ms);
    EXPECT_LE(down_after, 20s);  // the write time-out, not the requests' 60 s
    EXPECT_TRUE(eventually([&] { return err.has(half_open_line(1)); }, 30s)) << err.text();
    EXPECT_TRUE(ends_once(ended, err)) << err.text();
    EXPECT_EQ(ended->times_signalled(), 1u);
}

// Tasks on the link's strand write their messages themselves when nothing is queued before them,
// and queue them otherwise; a task off the strand always queues. The strand's messages arrive in
// the order they were sent, whichever way each went (a message the writer holds while a task
// writes its own is not overtaken by the next one), and every task's own in its order.
TEST(MeshWriter, MessagesKeepTheirOrderWhetherWrittenOrQueued) {
    test::Standin s;
    auto c = connect_or_throw(mesh_url(s), 3s);
    constexpr int kTasks = 4, kEach = 40;
    auto sent_on_strand = std::make_shared<int>(0);  // touched on the strand only
    std::vector<std::future<void>> done;
    for (int t = 0; t < kTasks; ++t) {
        const bool on_strand = t + 1 < kTasks;
        auto ex = on_strand ? mesh_link_executor(*c) : asio::any_io_executor(runtime().io().get_executor());
        auto task = [](MeshClientPtr c, int t, std::shared_ptr<int> order) -> asio::awaitable<void> {
            for (int i = 0; i < kEach; ++i) {
                int g = order ? (*order)++ : -1;
                auto text = fmt::format(R"({{"type":"seq","t":{},"i":{},"g":{}}})", t, i, g);
                if (!co_await mesh_enqueue(*c, ws::Message::text(std::move(text))))
                    throw std::runtime_error("the link refused a message");
            }
        };
        done.push_back(asio::co_spawn(ex, task(c, t, on_strand ? sent_on_strand : nullptr), asio::use_future));
    }
    for (auto& d : done) d.get();
    ASSERT_TRUE(eventually([&] { return sent_frames(s, "seq").size() == size_t(kTasks * kEach); }))
        << sent_frames(s, "seq").size();
    std::vector<int> next(kTasks, 0);
    int last_g = -1;
    for (const Json& f : sent_frames(s, "seq")) {
        int t = f["t"].get<int>(), i = f["i"].get<int>(), g = f["g"].get<int>();
        EXPECT_EQ(i, next[t]) << "task " << t;
        next[t] = i + 1;
        if (g < 0) continue;
        EXPECT_GT(g, last_g) << "task " << t << " message " << i;
        last_g = g;
    }
}

// A task on the strand writing its own message to a server that never takes it ends the link as a
// write of the writer's would, and later sends fail.
TEST(MeshWriter, ADirectWriteTheServerNeverTakesEndsTheLink) {
    test::Standin s({"--switch", R"(mesh_stop_reading="chatty")"});
    auto ended = std::make_shared<LinkEnded>();
    StderrTap err;
    auto c = connect_or_throw(mesh_url(s), 60s, ended, nullptr, stalling(1000));
    const std::string frame = big_publish();
    auto writes = asio::co_spawn(mesh_link_executor(*c), [](MeshClientPtr c, std::string frame) -> asio::awaitable<int> {
        int n = 0;
        while (n < 1000 && co_await mesh_enqueue(*c, ws::Message::text(frame))) ++n;
        co_return n;
    }(c, frame), asio::use_future);
    ASSERT_EQ(writes.wait_for(30s), std::future_status::ready);
    EXPECT_LT(writes.get(), 1000);
    ASSERT_TRUE(eventually([&] { return ended->times_signalled() > 0; }, 30s));
    EXPECT_TRUE(eventually([&] { return err.has(half_open_line(1)); }, 30s)) << err.text();
    EXPECT_TRUE(ends_once(ended, err)) << err.text();
    EXPECT_EQ(ended->times_signalled(), 1u);
    EXPECT_FALSE(run(mesh_enqueue(*c, ws::Message::text(R"({"type":"late"})"))));
}

TEST(MeshReader, ServerEndingsSignalTheOwner) {
    // Each ending also fails at once a request that was waiting for its answer.
    test::Standin s({"--switch", "mesh_register_silent=true"});
    struct Case {
        Json how;
        std::string line;  // empty: no line is required
    };
    const Case cases[] = {
        {{{"close", {{"code", 4000}, {"reason", "bye"}}}}, "[mesh] ws closed by server: code=4000 reason=bye"},
        {{{"close", {{"code", nullptr}}}}, "[mesh] ws closed by server: no close frame (abnormal/1006)"},
        {{{"drop", true}}, ""},
    };
    for (const auto& c : cases) {
        auto ended = std::make_shared<LinkEnded>();
        auto client = connect_or_throw(mesh_url(s), 30s, ended);
        size_t registers = sent_frames(s, "register").size();
        auto waiting = asio::co_spawn(runtime().io(), mesh_register(client, {{"id", "svc"}}), asio::use_future);
        ASSERT_TRUE(eventually([&] { return sent_frames(s, "register").size() > registers; }));
        ::testing::internal::CaptureStderr();
        send_to_client(s, c.how);
        run(ended->wait());
        ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready) << c.how;  // its own 30 s time-out answers another text
        auto registered = waiting.get();
        ASSERT_FALSE(registered);
        EXPECT_EQ(registered.error().message, "connection closed");
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(mesh_link_closed(*client)) << c.how;
        EXPECT_EQ(ended->times_signalled(), 1u);
        if (!c.line.empty()) {
            EXPECT_NE(err.find(c.line + "\n"), std::string::npos) << err;
        }
        auto after = run(mesh_publish_on(client, "t", 1));
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error().message, "connection closed");
    }
}

TEST(MeshReader, MalformedAndUnroutedFramesAreSkipped) {
    test::Standin s;
    auto c = connect_or_throw(mesh_url(s), 3s);
    const Json junk[] = {
        {{"text", "not json"}},
        {{"text", "[1,2]"}},
        {{"text", R"({"type":"mystery","rid":"r1"})"}},
        {{"text", R"({"type":"service","rid":"r77","descriptor":{}})"}},  // nobody waits
        {{"text", R"({"type":"registered"})"}},                            // no rid
        {{"text", R"({"type":"call","cid":"x","service_id":"s","method":"m"})"}},  // no inbound queue
        {{"b64", base64_encode(as_bytes("\x02\x00"))}},
        {{"b64", base64_encode(as_bytes(std::string("\x02\x00\x00\x00{}", 6)))}},  // no enc
        // A sealed reply for a call nobody made.
        {{"b64", base64_encode(as_bytes(mesh_binary_frame(
                     {{"type", "reply"}, {"cid", "c99"}, {"ok", true}, {"enc", "e2e"}}, "sealed?")))}},
    };
    for (const auto& j : junk) send_to_client(s, j);
    auto r = run(mesh_get_service(c, "nothing"));  // the link still works
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "get_service 'nothing' failed: Service not found: nothing");
    EXPECT_FALSE(mesh_link_closed(*c));
}

TEST(MeshReader, ErrorFrameGoesToTheCallNotTheRequest) {
    test::Standin s;
    // The error frame must reach both while they wait: seconds of room, however slow the machine.
    auto a = connect_or_throw(mesh_url(s), 10s);
    auto b = connect_or_throw(mesh_url(s), 10s);  // serves "quiet" but never answers (no inbound queue)
    ASSERT_TRUE(run(mesh_register(b, {{"id", "quiet"}})));
    s.set_switch("mesh_get_service_script", Json::array({"silent"}));

    Result<Json> call = fail("not run"), req = fail("not run");
    std::thread t1([&] { call = run(mesh_call_plain(a, "quiet", "m", Json::array(), std::nullopt)); });
    std::thread t2([&] { req = run(mesh_get_service(a, "quiet")); });
    std::string cid, rid;
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(a->pending_mu);
        for (auto& [id, slot] : a->pending) (id[0] == 'c' ? cid : rid) = id;
        return a->pending.size() == 2;
    }));
    send_to_client(s, {{"client", a->client_id},
                       {"text", json_compact({{"type", "error"}, {"cid", cid}, {"rid", rid}, {"message", "boom"}})}});
    t1.join();
    t2.join();
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().message, "boom");
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().message, "request timeout after 10s");
}

}  // namespace
}  // namespace tarn::mesh

namespace tarn::mesh {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using test::run;

TEST(MeshPublish, EndpointAndOneShotPublish) {
    EXPECT_EQ(mesh_ws_url("https://vexil.example.com/", "ws-1"), "wss://ws-1.vexil.example.com/ws");
    EXPECT_EQ(mesh_ws_url("http://127.0.0.1:8080", "ws-1"), "ws://127.0.0.1:8080/ws-1/ws");
    EXPECT_EQ(mesh_ws_url("wss://vexil.example.com", "my_ws"), "wss://vexil.example.com/my_ws/ws");

    test::Standin s;
    test::TempDir home;
    test::ScopedEnv th("TARN_HOME", home.path().string());
    ASSERT_TRUE(credentials_save(Credentials{s.url(), "tok-1", std::nullopt, std::nullopt, std::nullopt}));
    {
        test::ScopedEnv no_ws("VEXIL_WORKSPACE", std::nullopt);
        auto r = run(mesh_publish("topic", 1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "no workspace (set VEXIL_WORKSPACE or re-login)");
    }
    test::ScopedEnv ws("VEXIL_WORKSPACE", "ws-9");
    auto r = run(mesh_publish("builds", {{"ok", true}}));
    ASSERT_TRUE(r) << r.error().message;
    auto state = control(s, "GET", "/_standin/mesh/state");
    ASSERT_EQ(state["published"].size(), 1u);
    EXPECT_EQ(state["published"][0]["topic"], "builds");
    EXPECT_EQ(sent_frames(s, "connect")[0]["token"], "tok-1");
    // The publish's own link is closed once it is done, not left running.
    EXPECT_TRUE(eventually([&] { return control(s, "GET", "/_standin/mesh/state")["clients"].empty(); }));
    bool saw_path = false;
    for (auto& e : s.journal()) saw_path |= e.value("kind", "") == "http" && e.value("path", "") == "/ws-9/ws";
    EXPECT_TRUE(saw_path);
}

}  // namespace
}  // namespace tarn::mesh
