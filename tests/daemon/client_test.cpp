// The control client against the fake daemon (tests/standins/fake_daemon.py): absence, stale
// sockets, silence, closes, the reply rules, a full backlog, the request line on the wire, a
// daemon run by the wrong user, and endpoints too long for a socket address.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "foundation/control.hpp"
#include "platform/process.hpp"
#include "support/testing.hpp"

namespace tarn::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ScopedEnv;
using test::TempDir;

const std::string kNotRunning = "daemon not running (start it with `tarn machine start --daemon`)";

// The fake daemon as a child process, listening at `socket` once constructed.
class FakeDaemon {
public:
    // Starts the fake and returns only when it has printed its first line. Any `prefix` goes ahead
    // of the interpreter in the command, which lets a test run the fake under another program; the
    // journal sits beside the socket.
    FakeDaemon(const fs::path& socket, std::string mode, std::string reply = "{\"ok\":true}\n",
               std::vector<std::string> prefix = {}, fs::path script = {})
        : journal_(socket.parent_path() / "journal") {
        if (script.empty()) script = fs::path(test::source_dir()) / "tests/standins/fake_daemon.py";
        plat::SpawnOptions o;
        o.argv = prefix;
        std::vector<std::string> own{"/usr/bin/python3", script.string(), "--socket", socket.string(), "--journal",
                                     journal_.string(), "--mode", mode, "--reply", reply};
        o.argv.insert(o.argv.end(), own.begin(), own.end());
        o.in = plat::Stdio::pipe;
        o.out = plat::Stdio::pipe;
        auto c = plat::spawn(o);
        if (!c) throw std::runtime_error(c.error().message);
        child_ = std::move(*c);
        // Blocks until the first line feed, one byte at a time. If the child exits without
        // printing, the read ends with an empty line and the constructor throws instead of letting
        // the test run against nothing.
        std::string line;
        char ch;
        while (::read(child_.out.get(), &ch, 1) == 1 && ch != '\n') line += ch;
        if (line.empty()) throw std::runtime_error("the fake daemon did not start");
    }
    ~FakeDaemon() {
        // Closing the input first gives the fake an end of file, before the kill with its three
        // seconds.
        child_.in.reset();
        (void)plat::kill(child_, 3s);
    }

    void say(std::string_view line) { (void)!::write(child_.in.get(), line.data(), line.size()); }
    std::string journal() const { return test::read_file(journal_); }

private:
    fs::path journal_;
    plat::Child child_;
};

Result<Json> exchange(const fs::path& endpoint, std::chrono::milliseconds deadline, ControlRequest req) {
    return test::run(control_exchange(endpoint, deadline, std::move(req)));
}
// Unlike `exchange`, this and the two helpers below take the endpoint from TARN_HOME.
// `control_send` hands back any reply that parses; `control_call` also turns a reply whose `ok` is
// not true into an error.
Result<Json> send(ControlRequest req) { return test::run(control_send(std::move(req))); }
Result<Json> call(ControlRequest req) { return test::run(control_call(std::move(req))); }
bool ping() { return test::run(daemon_ping()); }

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A fresh state directory for this process.
struct OwnHome {
    // The order matters: `env` reads `dir` while it is built, and it is destroyed before the
    // directory is.
    TempDir dir;
    ScopedEnv env{"TARN_HOME", dir.path().string()};
};

// The exchange fails with `message`, taking between `at_least` and `below` seconds.
template <class F>
void expect_failure_after(F&& exchange_fn, const std::string& message, double at_least, double below) {
    auto t0 = Clock::now();
    Result<Json> r = exchange_fn();
    double took = seconds_since(t0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, message);
    // The lower bound shows that the client really waited; the upper one leaves room for a slow
    // machine.
    EXPECT_GE(took, at_least);
    EXPECT_LT(took, below);
}

TEST(ControlClient, NoDaemonAndAStaleSocketAreNotRunningAtOnce) {
    TempDir d;
    ScopedEnv home("TARN_HOME", (d / "home").string());
    // "At once" is short of the five seconds a silent daemon is given: the calls are timed, not
    // the start of the fake, which a loaded machine may take its time over.
    auto t0 = Clock::now();
    auto r = send(ControlRequest("status"));  // the state directory does not even exist
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kNotRunning);
    fs::create_directory(d / "home");
    r = send(ControlRequest("status"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kNotRunning);
    EXPECT_FALSE(ping());
    // Two sends and a ping share this limit, which is below the five seconds that a single send
    // takes when no reply comes.
    EXPECT_LT(seconds_since(t0), 4.5);

    FakeDaemon stale(control_endpoint(), "stale");
    // With the socket file shown to be there, the refusal below comes from the connection and not
    // from a missing path.
    ASSERT_TRUE(fs::is_socket(control_endpoint()));
    t0 = Clock::now();
    r = send(ControlRequest("status"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kNotRunning);
    EXPECT_FALSE(ping());
    EXPECT_FALSE(test::run(daemon_ping_at(control_endpoint())));
    EXPECT_LT(seconds_since(t0), 4.5);
}

TEST(ControlClient, ASilentDaemonRunsOutTheFiveSecondDeadline) {
    OwnHome home;
    FakeDaemon fake(control_endpoint(), "silent");
    expect_failure_after([] { return send(ControlRequest("status")); }, "daemon did not respond within 5s", 4.9, 15.0);
    EXPECT_EQ(fake.journal(), "{\"cmd\":\"status\"}\n");  // the request was written before the wait
}

TEST(ControlClient, ACallersDeadlineAndThePingAtAnEndpoint) {
    TempDir d;
    auto endpoint = control_endpoint(d.path());
    FakeDaemon fake(endpoint, "silent");
    expect_failure_after([&] { return exchange(endpoint, 2s, ControlRequest("ping")); },
                         "daemon did not respond within 2s", 1.9, 10.0);

    // The ping takes no deadline, and the bounds place its own at about two seconds. Silence gives
    // false, not an error.
    auto t0 = Clock::now();
    EXPECT_FALSE(test::run(daemon_ping_at(endpoint)));
    double took = seconds_since(t0);
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 10.0);
}

TEST(ControlClient, RepliesAndHowEachCallerReadsThem) {
    struct Case {
        std::string mode, reply;
        std::optional<std::string> send_error;  // else control_send succeeds
        std::optional<std::string> call_error;  // else control_call returns the reply
        bool pings;
    };
    // A send succeeds on whatever JSON comes, even `[1,2]`. A call wants `ok` to be the boolean
    // true: the string "true" fails, and the reply's `error` is used only when it is text, so 7
    // falls back to `daemon error`.
    const Case cases[] = {
        {"close", "", "daemon closed the connection without a response", "daemon closed the connection without a response", false},
        {"reply", "{\"ok\":false}\n", {}, "daemon error", false},
        {"reply", "{\"ok\":\"true\"}\n", {}, "daemon error", false},
        {"reply", "{\"ok\":false,\"error\":\"x\"}\n", {}, "x", false},
        {"reply", "{\"ok\":false,\"error\":7}\n", {}, "daemon error", false},
        {"reply", " \t{\"ok\":true,\"pid\":7}  \r\n", {}, {}, true},
        {"reply", "{\"ok\":true,\"pid\":7}", {}, {}, true},  // the stream ends without a line feed
        {"reply", "{\"ok\":true,\"pid\":7}\n{\"ok\":false}\n", {}, {}, true},  // only the first line counts
        {"reply", "[1,2]\n", {}, "daemon error", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + " " + c.reply);
        // Each case has its own directory and so its own socket. The fake is declared after it and
        // therefore stops first, while its directory still exists.
        OwnHome home;
        FakeDaemon fake(control_endpoint(), c.mode, c.reply);
        auto sent = send(ControlRequest("ping"));
        if (c.send_error) {
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error().message, *c.send_error);
        } else {
            ASSERT_TRUE(sent) << sent.error().message;
        }
        auto called = call(ControlRequest("ping"));
        if (c.call_error) {
            ASSERT_FALSE(called);
            EXPECT_EQ(called.error().message, *c.call_error);
        } else {
            ASSERT_TRUE(called) << called.error().message;
            // Each reply that a call accepts carries pid 7. In the two-line case a reader that
            // took the last line would find `ok` false and fail above.
            EXPECT_EQ((*called)["pid"], 7);
        }
        EXPECT_EQ(ping(), c.pings);
    }

    // A reply that is not JSON fails with the parser's message.
    OwnHome home;
    FakeDaemon fake(control_endpoint(), "reply", "not json\n");
    auto r = send(ControlRequest("ping"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("parse error"), std::string::npos) << r.error().message;
}

TEST(ControlClient, AReplyIsReadUnderTheCallersBoundOnly) {
    // A daemon someone else runs is read only so far; this computer's own daemon at any length.
    const std::string big(100'000, 'x');
    OwnHome home;
    // Doubled braces are literal ones to fmt. The reply is a little over 100,000 bytes, so it
    // breaks the 4096 limit and fits the 200,000 one.
    FakeDaemon fake(control_endpoint(), "reply", fmt::format("{{\"ok\":true,\"machine_id\":\"{}\"}}\n", big));
    auto bounded = [&](size_t most) {
        return test::run(control_exchange_served_by(control_endpoint(), 5s, ControlRequest("status"), std::nullopt, most));
    };
    auto refused = bounded(4096);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the daemon's reply is longer than 4096 bytes — refused");
    auto within = bounded(200'000);
    ASSERT_TRUE(within) << within.error().message;
    EXPECT_EQ((*within)["machine_id"], big);
    auto own = send(ControlRequest("status"));
    ASSERT_TRUE(own) << own.error().message;
    EXPECT_EQ((*own)["machine_id"], big);
}

TEST(ControlClient, AFullBacklogIsBusyForAboutASecondThenProceedsOnceAccepted) {
    OwnHome home;
    FakeDaemon fake(control_endpoint(), "backlog", "{\"ok\":true,\"pid\":1}\n");
    // No `accept` order has been sent, so the queue stays full and the client gives up after about
    // a second, well before the five-second reply deadline.
    expect_failure_after([] { return send(ControlRequest("ping")); },
                         "the daemon's control pipe stayed busy for 1s (every instance in use)", 0.95, 8.0);

    // Busy at first, then the daemon takes its queue: the exchange goes through.
    auto pending = asio::co_spawn(runtime().io(), control_call(ControlRequest("ping")), asio::use_future);
    // The pause lets the client meet the full queue first, yet stays well inside the second after
    // which it would give up.
    std::this_thread::sleep_for(150ms);
    fake.say("accept\n");
    auto late = pending.get();
    ASSERT_TRUE(late) << late.error().message;
    EXPECT_EQ((*late)["pid"], 1);
    // One line for two requests: the first gave up before its request was written.
    EXPECT_EQ(fake.journal(), "{\"cmd\":\"ping\"}\n");
}

TEST(ControlClient, TheJournalHoldsOneCompactLinePerRequestInTheCallersOrder) {
    OwnHome home;
    FakeDaemon fake(control_endpoint(), "reply");
    // Fields go out after `cmd` in the order they were added. Sorted keys would put `access`
    // before `local`.
    ASSERT_TRUE(send(ControlRequest("expose").add("local", "127.0.0.1:3000").add("access", "public").add("name", "web")));
    ASSERT_TRUE(send(ControlRequest("process_logs").add("id", "api").add("lines", 50)));
    ASSERT_TRUE(send(ControlRequest("chan_url").add("provision", true).add("has_channels", false)));
    EXPECT_EQ(fake.journal(),
              "{\"cmd\":\"expose\",\"local\":\"127.0.0.1:3000\",\"access\":\"public\",\"name\":\"web\"}\n"
              "{\"cmd\":\"process_logs\",\"id\":\"api\",\"lines\":50}\n"
              "{\"cmd\":\"chan_url\",\"provision\":true,\"has_channels\":false}\n");

    // Text that is not UTF-8 is refused before anything reaches the daemon.
    std::string before = fake.journal();
    auto bad = send(ControlRequest("serve_add").add("directory", "/srv/\xff"));
    ASSERT_FALSE(bad);
    // This good request follows so that the journal can be compared exactly: one new line, and
    // nothing of the refused one.
    ASSERT_TRUE(send(ControlRequest("ping")));
    EXPECT_EQ(fake.journal(), before + "{\"cmd\":\"ping\"}\n");
}

TEST(ControlClient, ADaemonOfAnotherUserIsRefusedBeforeAnythingIsSent) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the fake daemon as nobody";
    if (!plat::find_program("setpriv", std::nullopt)) GTEST_SKIP() << "setpriv is not installed";
    // A root-owned directory that anyone may write in, as a careless or hostile setup leaves it.
    char tmpl[] = "/tmp/tarn-ctl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    // `mkdtemp` opens the directory to its owner alone, and the fake, running as nobody, must
    // create its socket and journal in it.
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    auto script = dir / "fake_daemon.py";
    // The source tree may be closed to nobody, so the fake is run from a copy in this directory.
    fs::copy_file(fs::path(test::source_dir()) / "tests/standins/fake_daemon.py", script);
    ::chmod(script.c_str(), 0644);
    {
        auto endpoint = control_endpoint(dir);
        FakeDaemon fake(endpoint, "reply", "{\"ok\":true}\n",
                        {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"}, script);
        // The uid is read from the socket because the number of nobody differs between systems,
        // and the refusal must name the one found.
        struct stat st{};
        ASSERT_EQ(::stat(endpoint.c_str(), &st), 0);
        ASSERT_NE(st.st_uid, 0u);
        auto r = exchange(endpoint, 5s, ControlRequest("expose").add("token", "secret"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message,
                  fmt::format("refusing the control endpoint {}: it is served by uid {}, but {} belongs to uid 0",
                              endpoint.string(), st.st_uid, dir.string()));
        EXPECT_FALSE(test::run(daemon_ping_at(endpoint)));
        // Leaves the fake time to note anything it received; an empty journal read at once would
        // prove little.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(fake.journal(), "");
    }
    fs::remove_all(dir);
}

TEST(ControlClient, AnEndpointTooLongForASocketAddressIsReached) {
    TempDir d;
    // A state directory whose socket path is 150 bytes long.
    std::string base = d.path().string() + "/";
    // The 150 bytes are the directory, one slash and the socket name. The directory is padded with
    // `h` to its share, so `base` must be shorter than `want_dir`, or the unsigned subtraction
    // below would wrap.
    size_t want_dir = 150 - 1 - kControlSocketName.size();
    fs::path home = base + std::string(want_dir - base.size(), 'h');
    fs::create_directories(home);
    ScopedEnv env("TARN_HOME", home.string());
    // Linux holds at most 108 bytes of path in a Unix socket address, so one of 150 cannot be put
    // there as it stands.
    ASSERT_EQ(control_endpoint().native().size(), 150u);
    FakeDaemon fake(control_endpoint(), "reply", "{\"ok\":true,\"pid\":9}\n");
    auto r = call(ControlRequest("ping"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["pid"], 9);
    EXPECT_EQ(fake.journal(), "{\"cmd\":\"ping\"}\n");
}

}  // namespace
}  // namespace tarn::daemon
