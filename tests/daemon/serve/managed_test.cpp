// Managed mounts: the program definition as read and written, the token check and target rewrite of each head,
// and the wake and stop of a real program (one start for concurrent wakes, the whole group gone on
// stop, the messages of a program that never listens).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "base/strand.hpp"
#include "daemon/proc/records.hpp"
#include "daemon/serve/managed.hpp"
#include "platform/proctable.hpp"
#include "support/testing.hpp"

namespace tarn::daemon {
namespace {

using test::TempDir;
using namespace std::chrono_literals;

// A port below the kernel's ephemeral range that is free now: one the kernel handed out could be
// handed to another process's socket before the managed program binds it. Tests run side by side
// draw from the same range, so the port is also claimed by a lock on a file named for it, kept
// until this process ends (the end-to-end tests take the same locks): no two draw the same port.
// What a claim's process started may still come to listen after it ended, so a port claimed in
// the last half hour is left alone, and each claim marks its file's time.
uint16_t managed_free_port() {
    int low = 32768;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
        if (std::fscanf(f, "%d", &low) != 1) low = 32768;
        std::fclose(f);
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::string claims = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarn-test-ports";
    if (::mkdir(claims.c_str(), 0777) == 0) ::chmod(claims.c_str(), 01777);
    const int first = std::max(1024, low - 12000);
    std::mt19937 gen{std::random_device{}()};
    for (;;) {
        const auto port = uint16_t(std::uniform_int_distribution<int>(first, low - 1)(gen));
        const std::string path = claims + "/" + std::to_string(port);
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && ::time(nullptr) - st.st_mtime < 1800) continue;
        // A folder another account made and keeps to itself leaves the bind check alone.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        if (fd >= 0) (void)::futimens(fd, nullptr);
        boost::system::error_code ec;
        asio::ip::tcp::acceptor l(runtime().io());
        l.open(asio::ip::tcp::v4(), ec);
        if (!ec) l.bind({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
        if (!ec) return port;  // the claim's descriptor stays open on purpose
        if (fd >= 0) ::close(fd);
    }
}

bool managed_listening(uint16_t port) { return test::run(managed_port_listening(port)); }

TEST(ManagedProgram, ReadsBothNamesAndRefusesWhatCannotBeForwarded) {
    struct Case {
        std::string json;
        std::string error;  // empty: parses
    };
    const Case cases[] = {
        {R"({"run":" python3 app.py ","listen":8080})", ""},
        {R"({"cmd":"x","port":1})", ""},
        {R"({"command":"  ","port":1})", "process.command is required"},
        {R"({"port":1})", "process.command is required"},
        {R"({"command":"x"})", "process.port is required \u2014 the mount must know where to forward"},
        {R"({"command":"x","port":0})", "process.port out of range: 0"},
        {R"({"command":"x","listen":70000})", "process.port out of range: 70000"},
        {R"({"command":"x","port":"80"})", "process.port is required \u2014 the mount must know where to forward"},
    };
    for (const auto& c : cases) {
        auto r = managed_program_parse(*json_parse(c.json), "/srv");
        EXPECT_EQ(r ? std::string() : r.error().message, c.error) << c.json;
    }

    auto s = managed_program_parse(*json_parse(R"({"run":" python3 app.py ","listen":8080,"wakeOnRequest":"true",
        "env":{"B":8080,"A":true,"C":"\"q\""},"idle_timeout_sec":5})"),
                                "/srv");
    ASSERT_TRUE(s);
    EXPECT_EQ(json_compact(managed_program_to_json(*s)),
              R"({"command":"python3 app.py","workdir":"/srv","port":8080,"env":{"B":"8080","A":"true","C":"\"q\""},)"
              R"("wakeOnRequest":false,"idleTimeoutSec":5,"readyTimeoutMs":30000})");
    // The written form reads back the same (the saved list holds it).
    auto back = managed_program_parse(managed_program_to_json(*s), std::nullopt);
    ASSERT_TRUE(back);
    EXPECT_EQ(managed_program_to_json(*back), managed_program_to_json(*s));
}

TEST(ManagedHead, OnlyTheTokenPassesAndIsCutFromTheTarget) {
    const std::optional<std::string> token = "0123456789abcdef012345";
    struct Case {
        std::string line;
        bool allowed;
        std::string forwarded;  // the first line the program gets
    };
    const Case cases[] = {
        {"GET /0123456789abcdef012345 HTTP/1.1", true, "GET / HTTP/1.1"},
        {"GET /0123456789abcdef012345/ HTTP/1.1", true, "GET / HTTP/1.1"},
        {"GET /0123456789abcdef012345?a=1 HTTP/1.1", true, "GET /?a=1 HTTP/1.1"},
        {"POST /0123456789abcdef012345/x/y.js?v=2 HTTP/1.0", true, "POST /x/y.js?v=2 HTTP/1.0"},
        {"GET /0123456789abcdef012345x HTTP/1.1", false, ""},
        {"GET /0123456789abcdef01234 HTTP/1.1", false, ""},
        {"GET /app.js HTTP/1.1", false, ""},
    };
    for (const auto& c : cases) {
        const std::string head = c.line + "\r\nHost: x\r\n\r\nbody";
        const auto line = managed_request_line(head);
        ASSERT_TRUE(line) << c.line;
        EXPECT_EQ(managed_target_allowed(line->target, token), c.allowed) << c.line;
        if (c.allowed) {
            EXPECT_EQ(managed_head_rewrite(*line, head, token), c.forwarded + "\r\nHost: x\r\n\r\nbody") << c.line;
        }
    }
    EXPECT_TRUE(managed_target_allowed("/anything", std::nullopt));
    const std::string plain = "GET /x HTTP/1.1\r\n\r\n";
    EXPECT_EQ(managed_head_rewrite(*managed_request_line(plain), plain, std::nullopt), plain);
}

// Lines a program could read otherwise than the gate did get no reading at all (a 400): before,
// "GET a/<token>/x" and a doubled space passed the gate and reached the program with the token.
TEST(ManagedHead, OnlyThreeFieldsAndAnOriginFormTargetAreARequestLine) {
    const char* refused[] = {
        "GET a/0123456789abcdef012345/x HTTP/1.1",
        "GET  /0123456789abcdef012345/x HTTP/1.1",
        "GET /0123456789abcdef012345/x  HTTP/1.1",
        " GET /0123456789abcdef012345/x HTTP/1.1",
        "GET /0123456789abcdef012345/x HTTP/1.1 ",
        "GET /0123456789abcdef012345/x HTTP/1.1 extra",
        "GET /0123456789abcdef012345",
        "GET",
        "",
        "GET http://h/0123456789abcdef012345/x HTTP/1.1",
        "OPTIONS * HTTP/1.1",
        "GET /0123456789abcdef012345/x\tHTTP/1.1",
        "GET /0123456789abcdef012345/\x01 HTTP/1.1",
        "G(T /0123456789abcdef012345/x HTTP/1.1",
        "GET /0123456789abcdef012345/x HTTP/11",
        "GET /0123456789abcdef012345/x FTP/1.1",
    };
    for (const char* l : refused) EXPECT_FALSE(managed_request_line(std::string(l) + "\r\nHost: x\r\n\r\n")) << l;
    // A line that never ended is no line either.
    EXPECT_FALSE(managed_request_line("GET /0123456789abcdef012345/x HTTP/1.1"));
    auto ok = managed_request_line("PATCH /a?b=c%20d HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->method, "PATCH");
    EXPECT_EQ(ok->target, "/a?b=c%20d");
    EXPECT_EQ(ok->version, "HTTP/1.0");
    EXPECT_EQ(ok->end, 25u);
}

ManagedProgram managed_spec_for(const TempDir& dir, std::string command, uint16_t port) {
    ManagedProgram s;
    s.command = std::move(command);
    s.port = port;
    s.workdir = dir.path().string();
    s.ready_timeout_ms = 10000;
    return s;
}

// Listens on $PORT (behind a shell that stays, so the listener is a grandchild of the daemon).
const std::string kManagedListen =
    "/usr/bin/python3 -c 'import os,socket,time; s=socket.socket(); "
    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind((\"127.0.0.1\", int(os.environ[\"PORT\"]))); "
    "s.listen(); time.sleep(300)' & wait";

TEST(ManagedServer, ConcurrentWakesStartOnceAndStopFreesThePortOfTheWholeGroup) {
    TempDir dir;
    const uint16_t port = managed_free_port();
    auto server = std::make_shared<ManagedServer>(managed_spec_for(dir, "echo started >> starts; " + kManagedListen, port));
    test::run(on_a_strand([](std::shared_ptr<ManagedServer> s) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto [a, b] = co_await (s->wake() && s->wake());
        EXPECT_TRUE(a);
        EXPECT_TRUE(b);
    }(server)));
    EXPECT_EQ(test::read_file(dir / "starts"), "started\n");
    EXPECT_TRUE(server->running());
    EXPECT_TRUE(managed_listening(port));
    EXPECT_TRUE(test::run(server->wake()));  // already up: no second start
    EXPECT_EQ(test::read_file(dir / "starts"), "started\n");

    // An evictor that has judged the program idle holds the start lock until it has stopped it: a
    // request that comes meanwhile is not let through to the program going away, but waits and
    // wakes it again.
    ASSERT_TRUE(server->try_lock_start());
    auto woke = asio::co_spawn(asio::make_strand(runtime().io()), server->wake(), asio::use_future);
    EXPECT_EQ(woke.wait_for(300ms), std::future_status::timeout);
    test::run(server->stop());
    server->unlock_start();
    EXPECT_TRUE(woke.get());
    EXPECT_EQ(test::read_file(dir / "starts"), "started\nstarted\n");
    EXPECT_TRUE(managed_listening(port));

    test::run(server->stop());
    EXPECT_FALSE(server->running());
    EXPECT_FALSE(managed_listening(port));
    test::run(server->stop());  // nothing left to stop
}

TEST(ManagedServer, WakeFailuresSayWhy) {
    TempDir dir;
    const uint16_t port = managed_free_port();
    {
        ManagedProgram s = managed_spec_for(dir, "sleep 30", port);
        s.ready_timeout_ms = 300;
        ManagedServer server(s);
        auto r = test::run(server.wake());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, fmt::format("serve: managed process did not listen on port {} within 300ms", port));
        EXPECT_FALSE(server.running());
    }
    {
        ManagedServer server(managed_spec_for(dir, "exit 3", port));
        auto r = test::run(server.wake());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, fmt::format("serve: managed process exited before listening on port {} (no "
                                                 "stderr captured \u2014 check the command)",
                                                 port));
    }
    {
        // A PORT of the definition's own wins over the one the daemon would set.
        const uint16_t other = managed_free_port();
        ManagedProgram s = managed_spec_for(dir, "echo \"port=$PORT\" >&2; exit 1", port);
        s.env = {{"PORT", std::to_string(other)}};
        ManagedServer server(s);
        auto r = test::run(server.wake());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message,
                  fmt::format("serve: managed process exited before listening on port {} \u2014 its stderr: port={}",
                              port, other));
    }
    {
        ManagedProgram s = managed_spec_for(dir, "true", port);
        s.workdir = (dir / "missing").string();
        ManagedServer server(s);
        auto r = test::run(server.wake());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with("serve: failed to start managed process: ")) << r.error().message;
    }
}

TEST(ManagedServer, IdleStopIsDueAfterTheTimeOutAndNeverWraps) {
    const uint64_t now = 10'000'000;
    struct Case {
        const char* what;
        uint64_t idle_sec, last, in_flight, woke;
        bool due;
    } cases[] = {
        {"never idle-stopped", 0, 1, 0, 1, false},
        {"no request yet", 60, 0, 0, 1, false},
        {"quiet for the time-out", 60, now - 60'000, 0, 1, true},
        {"not yet", 60, now - 59'999, 0, 1, false},
        {"an open connection, woken recently", 60, now - 60'000, 1, now - 1'199'999, false},
        {"an open connection, twenty periods since the wake", 60, now - 60'000, 1, now - 1'200'000, true},
        // Multiplied out in 64 bits these wrap to a few seconds; they mean "practically never".
        {"a time-out past the milliseconds' range", (UINT64_MAX / 1000) + 1, 1, 0, 1, false},
        {"twenty periods past the range", UINT64_MAX / 20'000 + 1, 1, 1, 1, false},
        {"the largest", UINT64_MAX, 1, 0, 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(managed_idle_due(c.idle_sec, c.last, c.in_flight, c.woke, now), c.due) << c.what;
}

// Only the mount's own child makes it ready: a program already on the port is never taken for it,
// nor one that took the port after the child died.
TEST(ManagedServer, AnotherProgramOnThePortIsNeverReady) {
    TempDir dir;
    const uint16_t port = managed_free_port();
    const std::string taken =
        fmt::format("serve: port {} is already taken by another program \u2014 the managed process cannot listen "
                    "there until it is freed",
                    port);
    {
        asio::ip::tcp::acceptor stranger(runtime().io(), {asio::ip::make_address_v4("127.0.0.1"), port});
        ManagedServer server(managed_spec_for(dir, "echo started >> starts; " + kManagedListen, port));
        auto r = test::run(server.wake());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, taken);
        EXPECT_FALSE(std::filesystem::exists(dir / "starts"));
    }

    const auto records = dir / "procrun";
    ManagedProgram s = managed_spec_for(dir, "echo $$ > pid; " + kManagedListen, port);
    s.ready_timeout_ms = UINT64_MAX;  // a deadline that saturates rather than wraps into the past
    ManagedServer server(s, records);
    ASSERT_TRUE(test::run(server.wake()));
    const pid_t pid = std::stoi(test::read_file(dir / "pid"));
    // The child is recorded for the next daemon while it runs.
    const auto record = json_parse(test::read_file(records / (managed_record_name(pid) + ".json")));
    ASSERT_TRUE(record);
    EXPECT_EQ(json_i64(*record, "pid"), pid);
    EXPECT_EQ(json_u64(*record, "start_ticks"), plat::process_identity(pid)->start_ticks);

    ::kill(-pid, SIGKILL);
    ASSERT_TRUE(test::wait_until([&] { return !server.running() && !managed_listening(port); }, 30s));
    asio::ip::tcp::acceptor stranger(runtime().io(), {asio::ip::make_address_v4("127.0.0.1"), port});
    auto r = test::run(server.wake());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, taken);
    EXPECT_FALSE(std::filesystem::exists(records / (managed_record_name(pid) + ".json")));
    // Nothing of the mount runs: a stop does not wait out the port the stranger holds.
    const auto t0 = std::chrono::steady_clock::now();
    test::run(server.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // waiting the port out takes 20 s
}

// The port can still be taken after the check before a start: another program binds it while the
// child is starting. The child's group does not hold it, so neither the wake that started the child
// nor a request arriving meanwhile counts it as up, and once the child gives up no further start is
// tried while the other program holds the port.
TEST(ManagedServer, APortTakenWhileTheChildStartsIsNotItsOwn) {
    TempDir dir;
    const uint16_t port = managed_free_port();
    // The child outlives the other program's bind by a few of the wake's probes, then fails as a
    // program that finds its port taken does.
    ManagedServer server(
        managed_spec_for(dir, "echo x >> starts; while [ ! -e bound ]; do sleep 0.02; done; sleep 0.5; exit 1", port));
    auto first = asio::co_spawn(runtime().io(), server.wake(), asio::use_future);
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(dir / "starts"); }, 30s));
    asio::ip::tcp::acceptor stranger(runtime().io(), {asio::ip::make_address_v4("127.0.0.1"), port});
    test::write_file(dir / "bound", "");
    ASSERT_TRUE(test::wait_until([&] { return managed_listening(port); }, 30s));

    const std::string taken =
        fmt::format("serve: port {} is already taken by another program \u2014 the managed process cannot listen "
                    "there until it is freed",
                    port);
    auto second = test::run(server.wake());  // while the child still runs
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, taken);
    auto r = first.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, taken);
    EXPECT_EQ(test::read_file(dir / "starts"), "x\n");
}

}  // namespace
}  // namespace tarn::daemon
