// One way to start an agent's process and the tasks that live as long as it, for every agent
// (Claude, Codex, Pi): the process (piped streams, the leader of a session and group of its own),
// a reader of its stdout and of its stderr and a writer of its stdin, each on a strand of its
// own, and the exit watcher, which waits for the process and hands its end to the agent. Every
// task runs under the agent's task keep-alive, so the daemon's stop can wait for all of them. The
// agent supplies the command line, the environment and what its tasks do; after its handshake it
// registers the agent (feeder, claim), which the watcher waits for before it releases anything.
// Thread-safe: a start touches only what it creates; the registration takes the session's tables
// one at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include "base/result.hpp"
#include "platform/process.hpp"
#include "session/agent/exitreport.hpp"
#include "session/agent/feed.hpp"
#include "session/agent/lines.hpp"
#include "session/manager.hpp"
#include "session/turn/eventloop.hpp"

namespace tarn::session {

class AgentTaskKeepAlive;

struct AgentProcessOptions {
    // Names the agent in the refusals: "spawn {what} '{program}' in {directory}: {why}" and
    // "{tag}: no stdin" (or stdout).
    std::string what;
    std::string tag;
    // The command line (argv[0] is the program), the environment and the working directory; the
    // start pipes every stream and detaches the process.
    plat::SpawnOptions spawn;
    // Reads the output on the mesh's thread, as the input is written there: an agent whose rows go
    // on to the log from the reader's strand (spawn_beside_output) then hands each row to the log's
    // connection with no other thread woken on the way. Such an agent keeps long steps of its own
    // (the parse of a long line) off that thread.
    bool output_on_mesh = false;
};

// What the watcher hands the agent once its process has ended: how it ended, its pid, and the
// readers and channels to wait on before settling (AgentWatch::drained, AgentWatch::registered).
struct AgentEnded {
    Result<plat::ExitStatus> status;
    uint32_t pid = 0;
    AgentWatch watch;
};

// What the agent's tasks do. A hook is called once and dropped before its task finishes, so each
// returns the task of a coroutine function that takes what it needs by value (a lambda that is
// itself a coroutine would leave its captures behind).
struct AgentIo {
    // Reads the agent's output; the task ends when the output does.
    std::function<asio::awaitable<void>(std::shared_ptr<AgentLineReader>)> out;
    // Reads its stderr, keeping lines in the tail.
    std::function<asio::awaitable<void>(std::shared_ptr<AgentLineReader>, std::shared_ptr<StderrTail>)> err;
    // Writes its input.
    std::function<asio::awaitable<void>(asio::posix::stream_descriptor)> in;
    // Settles the session once the process has ended.
    std::function<asio::awaitable<void>(AgentEnded)> ended;
};

// A started agent's process, as the start goes on with it.
class AgentProcess {
public:
    uint32_t pid = 0;
    // For a signal from the start; the watcher owns the child.
    std::shared_ptr<plat::Child> handle;

    // Runs another task of the agent on a strand of its own, under the agent's task keep-alive.
    void spawn(asio::awaitable<void> task) const;
    // Runs a task that hands lines to the writer of the agent's input on that writer's strand: the
    // hand-off then waits only for the task to yield, on the thread it runs on, where another
    // strand's would wake a second thread for every line (a prompt's way to the agent).
    void spawn_beside_input(asio::awaitable<void> task) const;
    // Runs a task that takes what the reader of the agent's output hands on (its rows) on that
    // reader's strand, so that a row goes on to the log on the thread that read its line, with no
    // other thread woken between them.
    void spawn_beside_output(asio::awaitable<void> task) const;
    // Tells the watcher whether the start registered the agent as the session's (once).
    void registered(bool ours) const;

    std::shared_ptr<AgentTaskKeepAlive> keep_alive;
    std::shared_ptr<AgentRegistered> registration;
    std::optional<asio::strand<asio::io_context::executor_type>> input_strand;
    std::optional<asio::strand<asio::io_context::executor_type>> output_strand;
};

// Starts the process and its tasks; the refusal when it cannot start or lacks a piped stream (the
// process is then killed).
asio::awaitable<Result<AgentProcess>> agent_process_start(AgentProcessOptions options, AgentIo io);

// Makes the started agent the session's: its feeder in the table, its claim written, and the
// watcher told.
asio::awaitable<void> agent_process_register(ManagerHandle m, std::string session_id, std::string directory,
                                             AgentProcess process, std::shared_ptr<FeedSender> feeder);

// The event loop of an agent whose adapter writes its rows to `lines` (Codex, Pi); `tag` names it
// in the log.
asio::awaitable<void> agent_rows_loop(ManagerHandle m, std::string session_id,
                                      std::shared_ptr<AgentLineChannel> lines, std::string tag);

}  // namespace tarn::session
