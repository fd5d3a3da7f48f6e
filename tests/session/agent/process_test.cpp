// One agent process through the shared start: its output, stderr and input reach the agent's
// tasks; its end reaches the agent only once the start has said it registered it; and its tasks
// are counted until the last of them has ended.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include "session/agent/lines.hpp"
#include "session/agent/process.hpp"
#include "session/life/shutdown.hpp"
#include "support/testing.hpp"

namespace tarn::session {
namespace {

using namespace std::chrono_literals;

struct Seen {
    std::mutex mu;
    std::vector<std::string> out;
    bool ended = false;
    bool ours = false;
    int code = -1;
    uint32_t pid = 0;
    std::vector<std::string> tail;
};

asio::awaitable<void> read_out(std::shared_ptr<AgentLineReader> r, std::shared_ptr<Seen> s) {
    while (auto line = co_await r->next()) {
        std::lock_guard lk(s->mu);
        s->out.push_back(line->text);
    }
}

asio::awaitable<void> read_err(std::shared_ptr<AgentLineReader> r, std::shared_ptr<StderrTail> tail) {
    while (auto line = co_await r->next()) tail->push(line->text);
}

asio::awaitable<void> write_in(asio::posix::stream_descriptor in) {
    std::string line = "ping\n";
    (void)co_await asio::async_write(in, asio::buffer(line), tarn::as_tuple);
}

asio::awaitable<void> settle(std::shared_ptr<Seen> s, AgentEnded e) {
    co_await e.watch.drained();
    auto [ec, ours] = co_await e.watch.registered->async_receive(tarn::as_tuple);
    std::lock_guard lk(s->mu);
    s->ended = true;
    s->ours = !ec && ours;
    s->code = e.status ? e.status->code : -1;
    s->pid = e.pid;
    s->tail = e.watch.tail->lines();
}

TEST(AgentProcess, StreamsReachTheTasksAndTheEndWaitsForTheRegistration) {
    test::TempDir dir;
    const size_t running_before = agent_tasks_running();
    auto seen = std::make_shared<Seen>();
    AgentIo io;
    io.out = [seen](std::shared_ptr<AgentLineReader> r) { return read_out(std::move(r), seen); };
    io.err = [](std::shared_ptr<AgentLineReader> r, std::shared_ptr<StderrTail> tail) {
        return read_err(std::move(r), std::move(tail));
    };
    io.in = [](asio::posix::stream_descriptor in) { return write_in(std::move(in)); };
    io.ended = [seen](AgentEnded e) { return settle(seen, std::move(e)); };
    AgentProcessOptions options{"agent", "agent", {}};
    options.spawn.argv = {"/bin/sh", "-c", "read x; echo \"got $x in $(pwd)\"; echo oops >&2; exit 3"};
    options.spawn.cwd = dir.path();
    auto started = test::run(agent_process_start(std::move(options), std::move(io)));
    ASSERT_TRUE(started) << started.error().message;

    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lk(seen->mu);
        return !seen->out.empty();
    }));
    // The process has ended, but nothing of the session may be released before the start's word.
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard lk(seen->mu);
        EXPECT_FALSE(seen->ended);
    }
    started->registered(true);
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lk(seen->mu);
        return seen->ended;
    }));
    {
        std::lock_guard lk(seen->mu);
        EXPECT_EQ(seen->out, std::vector<std::string>{"got ping in " + dir.path().string()});
        EXPECT_EQ(seen->tail, std::vector<std::string>{"oops"});
        EXPECT_TRUE(seen->ours);
        EXPECT_EQ(seen->code, 3);
        EXPECT_EQ(seen->pid, started->pid);
    }
    // The hold goes with the start's copy and the last task, the watcher included.
    started = fail("dropped");
    EXPECT_TRUE(test::wait_until([&] { return agent_tasks_running() == running_before; }, 30s));
}

// A program's coloured log lines as plain text: the sequences go whole, what is left of a control
// still shows as text.
TEST(AgentStderr, TerminalEscapesAreRemoved) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\x1b[2m2026-01-01T00:00:00Z\x1b[0m \x1b[31mERROR\x1b[0m codex_core: boom",
         "2026-01-01T00:00:00Z ERROR codex_core: boom"},
        {"\x1b]0;title\x07" "after", "after"},
        {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
        {"\x1b(Bkeep\x1b[?25l", "keep"},
        {"cr\rand bell\x07", "cr\\x0dand bell\\x07"},
        {"cut at the end \x1b[3", "cut at the end "},
        {"\x1b", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(terminal_escapes_strip(in), want) << in;
}

}  // namespace
}  // namespace tarn::session
