// The process helper: exit statuses, environment, working directory, pipes under load, time-outs
// that take the whole process group down, the terminal rule and the error for a missing program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/host.hpp"
#include "platform/process.hpp"
#include "platform/stophold.hpp"
#include "support/testing.hpp"

namespace tarn::plat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::ScopedEnv;
using test::TempDir;

Captured capture(std::vector<std::string> argv, CaptureOptions copts = {}, SpawnOptions o = {}) {
    o.argv = std::move(argv);
    auto r = run_capture(std::move(o), copts);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : Captured{};
}

// True when `pid` is gone or only a zombie waiting for its (new) parent to reap it.
bool process_gone(pid_t pid) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        std::ifstream stat(fmt::format("/proc/{}/stat", pid));
        std::string line;
        if (!std::getline(stat, line)) return true;
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(ProcessHelper, ExitCodesAndSignals) {
    struct Case { const char* script; int code; int signal; const char* text; };
    const Case cases[] = {
        {"exit 0", 0, 0, "exit status 0"},
        {"exit 3", 3, 0, "exit status 3"},
        {"kill -KILL $$", -1, SIGKILL, "killed by signal 9"},
    };
    for (const auto& c : cases) {
        auto r = capture({"sh", "-c", c.script});
        EXPECT_EQ(r.status.code, c.code) << c.script;
        EXPECT_EQ(r.status.signal, c.signal) << c.script;
        EXPECT_EQ(r.status.success(), c.code == 0) << c.script;
        EXPECT_TRUE(describe(r.status).starts_with(c.text)) << describe(r.status);
    }
}

TEST(ProcessHelper, EnvironmentAdditionsRemovalsAndReplacement) {
    ScopedEnv keep("TT_PROC_KEEP", "kept");
    ScopedEnv gone("TT_PROC_GONE", "present");
    SpawnOptions o;
    o.env = {{"TT_PROC_NEW", "added"}, {"TT_PROC_GONE", std::nullopt}};
    auto r = capture({"sh", "-c", "echo $TT_PROC_KEEP ${TT_PROC_GONE-unset} $TT_PROC_NEW"}, {}, o);
    EXPECT_EQ(r.out, "kept unset added\n");

    SpawnOptions clean;
    clean.clear_env = true;
    clean.env = {{"ONLY", "this"}};
    // No PATH in the child: the name is found on the system's default path.
    r = capture({"env"}, {}, clean);
    EXPECT_EQ(r.out, "ONLY=this\n");
}

TEST(ProcessHelper, WorkingDirectoryAndItsError) {
    TempDir d;
    SpawnOptions o;
    o.cwd = d.path();
    auto r = capture({"pwd"}, {}, o);
    EXPECT_EQ(r.out, fs::canonical(d.path()).string() + "\n");

    o.argv = {"pwd"};
    o.cwd = d / "missing";
    auto bad = spawn(o);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              fmt::format("cannot run pwd: working directory {}: No such file or directory", o.cwd.string()));
}

TEST(ProcessHelper, ProgramLookupAndClearErrors) {
    TempDir d;
    fs::create_directories(d / "a");
    fs::create_directories(d / "b");
    fs::create_directories(d / "a" / "tool-dir-only");
    test::write_file(d / "a" / "tool", "#!/bin/sh\necho a\n");   // not executable: skipped
    test::write_file(d / "b" / "tool", "#!/bin/sh\necho b\n");
    ::chmod((d / "b" / "tool").c_str(), 0755);
    std::string path = (d / "a").string() + ":" + (d / "b").string();

    EXPECT_EQ(find_program("tool", path), d / "b" / "tool");
    EXPECT_EQ(find_program("tool-dir-only", path), std::nullopt);
    EXPECT_EQ(find_program("missing", path), std::nullopt);

    // The child's PATH is the one searched.
    SpawnOptions o;
    o.env = {{"PATH", path}};
    EXPECT_EQ(capture({"tool"}, {}, o).out, "b\n");

    o.argv = {"no-such-program-tt"};
    auto missing = spawn(o);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "cannot run no-such-program-tt: not found on PATH");

    o.argv = {(d / "a" / "tool").string()};
    auto not_exec = spawn(o);
    ASSERT_FALSE(not_exec);
    EXPECT_EQ(not_exec.error().message, fmt::format("cannot run {}: Permission denied", o.argv[0]));

    o.argv = {};
    EXPECT_FALSE(spawn(o));
}

TEST(ProcessHelper, LargeOutputOnBothStreamsAndLargeInput) {
    // Both streams carry far more than a pipe holds, stderr first: a reader that drained one
    // stream before the other would deadlock.
    auto r = capture({"sh", "-c",
                      "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 400000 /dev/zero | tr '\\0' o; exit 4"});
    EXPECT_EQ(r.status.code, 4);
    EXPECT_EQ(r.err, std::string(300000, 'e'));
    EXPECT_EQ(r.out, std::string(400000, 'o'));

    CaptureOptions in;
    in.input = std::string(256 * 1024, 'x') + "end";
    r = capture({"cat"}, in);
    EXPECT_EQ(r.out, *in.input);
}

TEST(ProcessHelper, TimeoutKillsTheWholeGroupAndKeepsEarlierOutput) {
    CaptureOptions t;
    // Long enough for a loaded machine's shell to have written its line before the time-out.
    t.timeout = 3s;
    t.grace = 200ms;
    // The shell starts a grandchild and reports its pid before hanging.
    auto r = capture({"sh", "-c", "sleep 30 & echo $!; wait"}, t);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.status.success());
    pid_t grandchild = std::atoi(r.out.c_str());
    ASSERT_GT(grandchild, 0) << r.out;
    EXPECT_TRUE(process_gone(grandchild));

    // A child that ignores SIGTERM is killed after the grace period.
    r = capture({"sh", "-c", "trap '' TERM; echo ready; sleep 30"}, t);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.out, "ready\n");
    EXPECT_EQ(r.status.signal, SIGKILL);
}

// Output past the bound, on either stream, ends the run there, its group with it, keeping what came
// up to the bound; output of exactly the bound is all kept and the run ends by itself.
TEST(ProcessHelper, OutputPastTheBoundEndsTheRunWithWhatCameUpToIt) {
    CaptureOptions b;
    b.max_output = 100000;
    // Only so that a run the bound fails to end fails the test instead of hanging it.
    b.timeout = 120s;
    b.grace = 200ms;
    struct Case {
        const char* script;
        bool over;
        size_t out, err;
    } cases[] = {
        {"exec yes", true, 100000, 0},
        {"yes >&2", true, 0, 100000},
        {"head -c 100000 /dev/zero | tr '\\0' y; head -c 99 /dev/zero >&2", false, 100000, 99},
    };
    for (const Case& c : cases) {
        auto r = capture({"sh", "-c", c.script}, b);
        EXPECT_EQ(r.overflowed, c.over) << c.script;
        EXPECT_FALSE(r.timed_out) << c.script;
        EXPECT_EQ(r.out.size(), c.out) << c.script;
        EXPECT_EQ(r.err.size(), c.err) << c.script;
        EXPECT_EQ(r.status.success(), !c.over) << c.script;
    }
    // A printer that never ends goes with what it started: its group is ended, as at a time-out.
    auto r = capture({"sh", "-c", "sleep 30 & echo $!; exec yes"}, b);
    const pid_t grandchild = std::atoi(r.out.c_str());
    ASSERT_GT(grandchild, 0) << r.out.substr(0, 20);
    EXPECT_TRUE(process_gone(grandchild));
}

// A tree that must end with this process: what leaves the group (a `setsid`) still ends, when
// the program ends, when its run times out and when it is killed; its status passes through.
TEST(ProcessHelper, AGuardedTreeEndsWholeEvenWhatLeftItsGroup) {
    struct Case {
        const char* script;
        std::optional<std::chrono::milliseconds> timeout;
        int code;
        int signal;
    } cases[] = {
        {"setsid sleep 30 </dev/null >/dev/null 2>&1 & echo $!; exit 3", std::nullopt, 3, 0},
        {"setsid sleep 30 </dev/null >/dev/null 2>&1 & echo $!; kill -TERM $$", std::nullopt, -1, SIGTERM},
        {"setsid sleep 30 </dev/null >/dev/null 2>&1 & echo $!; kill -QUIT $$", std::nullopt, -1, SIGQUIT},
        // The guard is asked to end, not killed outright: killed, it could not reach the grandchild.
        // The time-outs leave a loaded machine's shell room to start the grandchild and name it.
        {"trap '' TERM; setsid sleep 30 </dev/null >/dev/null 2>&1 & echo $!; sleep 30", 3000ms, -1, SIGKILL},
        // The time-out's SIGTERM reaches the program, not the guard: the program releases what it
        // holds and ends as it chooses, and what it left still ends.
        {"trap 'exit 5' TERM; setsid sleep 30 </dev/null >/dev/null 2>&1 & echo $!; sleep 30 & wait", 3000ms, 5, 0},
    };
    for (const auto& c : cases) {
        SpawnOptions o;
        o.group_dies_with_parent = true;
        CaptureOptions t;
        t.timeout = c.timeout;
        t.grace = 200ms;
        auto r = capture({"sh", "-c", c.script}, t, o);
        EXPECT_EQ(r.status.code, c.code) << c.script << " " << describe(r.status);
        EXPECT_EQ(r.status.signal, c.signal) << c.script << " " << describe(r.status);
        EXPECT_EQ(r.timed_out, c.timeout.has_value()) << c.script;
        const pid_t grandchild = std::atoi(r.out.c_str());
        ASSERT_GT(grandchild, 0) << r.out;
        EXPECT_TRUE(process_gone(grandchild)) << c.script;
    }

    // The guard keeps none of this process's descriptors, and is not named as this process is. Its
    // name is written over the words it was copied with, so a short command line (a test binary run
    // bare) holds only the name's start.
    std::string own;
    {
        std::ifstream self("/proc/self/cmdline", std::ios::binary);
        own.assign(std::istreambuf_iterator<char>(self), {});
    }
    ASSERT_FALSE(own.empty());
    const std::string title = std::string("tarn-reaping-guard").substr(0, own.size() - 1);
    const int kept = ::dup2(::open("/dev/null", O_RDONLY), 100);
    ASSERT_EQ(kept, 100);
    SpawnOptions o;
    o.argv = {"sleep", "30"};
    o.group_dies_with_parent = true;
    auto c = spawn(o);
    ::close(100);
    ASSERT_TRUE(c) << c.error().message;
    std::string line;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until && line != title;) {
        std::ifstream in(fmt::format("/proc/{}/cmdline", c->pid));
        std::getline(in, line, '\0');
    }
    EXPECT_EQ(line, title);
    std::vector<std::string> fds;
    for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", c->pid)))
        fds.push_back(e.path().filename().string());
    std::ranges::sort(fds);
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    auto st = kill(*c, 1s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGTERM);
}

// The stop descriptor ends a run only once it is readable: a run whose output ends first, with
// the descriptor quiet or the time limit far off, reports neither a stop nor a time-out (their
// waits are cancelled then, and a cancelled wait must not count as the end it waited for).
TEST(ProcessHelper, AStopDescriptorEndsOnlyTheRunItWasWrittenFor) {
    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    struct {
        const char* command;
        bool write_stop;
        std::optional<std::chrono::milliseconds> timeout;
        bool stopped;
        bool timed_out;
        const char* out;
    } cases[] = {
        {"echo done", false, std::nullopt, false, false, "done\n"},
        {"echo done", false, 30s, false, false, "done\n"},
        {"echo ready; sleep 30", true, 30s, true, false, "ready\n"},
        {"echo ready; sleep 30", true, std::nullopt, true, false, "ready\n"},
    };
    for (const auto& c : cases) {
        CaptureOptions o;
        o.stop_fd = stop[0];
        o.timeout = c.timeout;
        o.grace = 200ms;
        std::thread writer;
        if (c.write_stop) writer = std::thread([&] {
            std::this_thread::sleep_for(300ms);
            ASSERT_EQ(::write(stop[1], "x", 1), 1);
        });
        auto r = capture({"sh", "-c", c.command}, o);
        if (writer.joinable()) writer.join();
        if (c.write_stop) {
            char byte;
            ASSERT_EQ(::read(stop[0], &byte, 1), 1);
        }
        EXPECT_EQ(r.stopped, c.stopped) << c.command;
        EXPECT_EQ(r.timed_out, c.timed_out) << c.command;
        EXPECT_EQ(r.out, c.out) << c.command;
        EXPECT_EQ(r.status.success(), !c.stopped) << c.command;
    }
    ::close(stop[0]);
    ::close(stop[1]);
}

// A run ends only by what was given to end it: a child that lets go of its streams and goes on is
// waited for, whether the run has a time limit, a quiet stop descriptor, a guard or a hold. (A
// helper such as tar closes its streams a moment before it ends: signalled then, it fails.)
TEST(ProcessHelper, ARunThatOutlivesItsStreamsIsWaitedForNotSignalled) {
    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    struct {
        const char* name;
        std::optional<std::chrono::milliseconds> timeout;
        int stop_fd;
        bool guarded;
        bool pass_stops;
    } cases[] = {
        {"plain", std::nullopt, -1, false, false},
        {"time limit", 30s, -1, false, false},
        {"stop descriptor", std::nullopt, stop[0], false, false},
        {"guarded", 30s, -1, true, false},
        {"held", std::nullopt, -1, true, true},
    };
    for (const auto& c : cases) {
        SpawnOptions o;
        o.group_dies_with_parent = c.guarded;
        CaptureOptions co;
        co.timeout = c.timeout;
        co.stop_fd = c.stop_fd;
        co.pass_stops = c.pass_stops;
        auto r = capture({"sh", "-c", "exec >/dev/null 2>&1; sleep 1; exit 7"}, co, o);
        EXPECT_EQ(r.status.code, 7) << c.name << ": " << describe(r.status);
        EXPECT_FALSE(r.timed_out || r.stopped) << c.name;
    }
    ::close(stop[0]);
    ::close(stop[1]);
}

// Notes the runtime's stop, then runs a helper and a held command, and says how each ended.
[[noreturn]] void run_after_the_runtimes_stop() {
    stop_holds_off();
    stop_holds_runtime_stopping();
    SpawnOptions o;
    o.argv = {"sh", "-c", "exec >/dev/null 2>&1; sleep 1; exit 7"};
    auto own = run_capture(o);
    CaptureOptions held;
    held.pass_stops = true;
    o.argv = {"sleep", "30"};
    o.group_dies_with_parent = true;
    auto user = run_capture(o, held);
    std::fprintf(stderr, "own: %s; user: %s%s\n", own ? describe(own->status).c_str() : "failed",
                 user ? describe(user->status).c_str() : "failed", user && user->stopped ? ", stopped" : "");
    std::_Exit(0);
}

// The runtime's stop, once noted, reaches the runs that hold stops (a user's command), begun
// before it or after, and nothing else: this process's own helpers run to their end. A process of
// its own, for the note lasts as long as the process does.
TEST(ProcessHelper, TheRuntimesStopReachesOnlyTheRunsThatHoldStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_after_the_runtimes_stop(), ::testing::ExitedWithCode(0),
                "own: exit status 7; user: killed by signal 15 .*, stopped");
}

TEST(ProcessHelper, NothingButTheStandardStreamsCrossesAndSigpipeIsDefault) {
    int leaked = ::dup2(::open("/dev/null", O_RDONLY), 100);  // deliberately not close-on-exec
    ASSERT_EQ(leaked, 100);
    auto old = std::signal(SIGPIPE, SIG_IGN);  // as the program itself runs
    auto r = capture({"sh", "-c", "test -e /proc/$$/fd/100 && echo leaked || echo closed; yes | head -c 1 >/dev/null"});
    std::signal(SIGPIPE, old);
    ::close(100);
    EXPECT_EQ(r.out, "closed\n");
    // `yes` that inherited an ignored SIGPIPE would complain about the broken pipe.
    EXPECT_EQ(r.err, "");
}

TEST(ProcessHelper, DetachedStartHasItsOwnSessionAndNoInheritedStreams) {
    SpawnOptions o;
    o.argv = {"sleep", "30"};
    o.detached = true;
    auto c = spawn(o);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->leads_group);
    EXPECT_EQ(::getsid(c->pid), c->pid);
    for (int fd : {0, 1, 2})
        EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/{}", c->pid, fd)), "/dev/null") << fd;
    EXPECT_EQ(try_wait(*c), std::nullopt);
    auto st = kill(*c, 500ms);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGTERM);
    // A reaped child is not signalled again.
    EXPECT_TRUE(send_signal(*c, SIGKILL));
    EXPECT_EQ(try_wait(*c)->signal, SIGTERM);
}

// A gated start: the child and its group exist but run nothing until released; a parent that
// ends first takes the program with it unrun; an exec that fails is told at the release.
TEST(ProcessHelper, AGatedChildRunsOnlyOnceReleased) {
    TempDir dir;
    const fs::path ran = dir.path() / "ran";
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "echo yes > \"$0\"", ran.string()};
    o.new_process_group = true;
    o.start_gated = true;
    auto c = spawn(o);
    ASSERT_TRUE(c) << c.error().message;
    // The child makes its group (or session) itself, before it waits at the gate.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         ::getpgid(c->pid) != c->pid && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(::getpgid(c->pid), c->pid);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_EQ(try_wait(*c), std::nullopt);
    ASSERT_TRUE(start_release(*c));
    auto st = wait(*c);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->success());
    EXPECT_TRUE(fs::exists(ran));
    EXPECT_TRUE(start_release(*c));  // a second release has nothing to do

    // The parent ends before the release: the program never runs.
    const fs::path orphan_ran = dir.path() / "orphan-ran";
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        ::close(p[0]);
        SpawnOptions g;
        g.argv = {"/bin/sh", "-c", "echo yes > \"$0\"", orphan_ran.string()};
        g.new_process_group = true;
        g.start_gated = true;
        auto child = spawn(g);
        pid_t pid = child ? child->pid : -1;
        (void)!::write(p[1], &pid, sizeof pid);
        ::_exit(0);
    }
    ::close(p[1]);
    pid_t orphan = -1;
    ASSERT_EQ(::read(p[0], &orphan, sizeof orphan), ssize_t(sizeof orphan));
    ::close(p[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(middle, &status, 0), middle);
    ASSERT_GT(orphan, 0);
    EXPECT_TRUE(process_gone(orphan));
    EXPECT_FALSE(fs::exists(orphan_ran));

    SpawnOptions missing;
    missing.argv = {(dir.path() / "no-such-program").string()};
    missing.start_gated = true;
    auto m = spawn(missing);
    ASSERT_TRUE(m) << m.error().message;
    auto released = start_release(*m);
    ASSERT_FALSE(released);
    EXPECT_NE(released.error().message.find("No such file"), std::string::npos) << released.error().message;
    auto mst = wait(*m);
    ASSERT_TRUE(mst);
    EXPECT_EQ(mst->code, 127);
}

TEST(ProcessHelper, AsyncWaitPipesAndCancellation) {
    auto r = test::run([]() -> asio::awaitable<Result<Captured>> {
        CaptureOptions co;
        co.input = "hello";
        SpawnOptions o;
        o.argv = {"sh", "-c", "cat; echo err >&2; exit 7"};
        co_return co_await async_run_capture(o, co);
    }());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "hello");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(r->status.code, 7);

    // A wait that loses a race is cancelled cleanly; the child is then killed and reaped.
    auto race = []() -> asio::awaitable<Result<ExitStatus>> {
        SpawnOptions o;
        o.argv = {"sleep", "30"};
        o.out = Stdio::pipe;
        o.new_process_group = true;
        auto c = spawn(o);
        if (!c) co_return fail(c.error());
        auto ex = co_await asio::this_coro::executor;
        auto out = pipe_stream(ex, std::move(c->out));
        asio::steady_timer t(ex, 50ms);
        auto first = co_await (async_wait(*c) || t.async_wait(asio::use_awaitable));
        if (first.index() != 1) co_return fail("the wait should not have finished first");
        auto killed = co_await async_kill(*c, 1s);
        // The pipe's write end died with the child: reading reports the end of the stream.
        std::array<char, 16> buf;
        auto [ec, n] = co_await out.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec != asio::error::eof) co_return fail("expected end of stream");
        co_return killed;
    };
    auto st = test::run(asio::co_spawn(asio::make_strand(runtime().io()), race(), asio::use_awaitable));
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->signal, SIGTERM);
}

// Reports, for the terminal rule tests below, what the process helper did when started from here.
// Not a test by itself: it is run as a child in a prepared terminal situation.
TEST(ChildTerminalRule, DISABLED_Probe) {
    SpawnOptions o;
    o.argv = {"sleep", "30"};
    auto c = spawn(o);
    ASSERT_TRUE(c);
    std::printf("probe absent=%d own-sid=%d child-sid=%d child-pid=%d\n", int(console_window_absent()),
                int(::getsid(0)), int(::getsid(c->pid)), int(c->pid));
    std::fflush(stdout);
    (void)kill(*c, 500ms);
}

struct ProbeReport {
    int absent = -1, own_sid = -1, child_sid = -1, child_pid = -1;
};

ProbeReport parse_probe(const std::string& out) {
    ProbeReport r;
    auto at = out.find("probe ");
    if (at != std::string::npos)
        std::sscanf(out.c_str() + at, "probe absent=%d own-sid=%d child-sid=%d child-pid=%d", &r.absent, &r.own_sid,
                    &r.child_sid, &r.child_pid);
    return r;
}

std::vector<std::string> probe_argv() {
    return {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=ChildTerminalRule.DISABLED_Probe"};
}

TEST(ChildTerminalRule, WithoutATerminalChildrenGetASessionOfTheirOwn) {
    auto argv = probe_argv();
    argv.insert(argv.begin(), "/usr/bin/setsid");
    auto r = test::run_process(argv);
    auto p = parse_probe(r.out);
    EXPECT_EQ(p.absent, 1) << r.out << r.err;
    EXPECT_EQ(p.child_sid, p.child_pid);
}

TEST(ChildTerminalRule, FromATerminalChildrenShareIt) {
    auto argv = probe_argv();
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execv(cargv[0], cargv.data());
        _exit(127);
    }
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd pfd{master, POLLIN, 0};
        if (::poll(&pfd, 1, 30000) <= 0) break;
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child side is closed
        out.append(buf, size_t(n));
    }
    ::close(master);
    ::waitpid(pid, nullptr, 0);
    auto p = parse_probe(out);
    EXPECT_EQ(p.absent, 0) << out;
    EXPECT_EQ(p.child_sid, p.own_sid) << out;
    EXPECT_NE(p.child_sid, p.child_pid) << out;
}

}  // namespace
}  // namespace tarn::plat
