#include "session/agent/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "mesh/mesh.hpp"
#include "session/agent/claims.hpp"
#include "session/life/shutdown.hpp"

namespace tarn::session {

namespace {

// Runs one of an agent's tasks while counting it among the agent's running tasks, so that the
// daemon's stop can wait until every task of every agent has ended: the keep-alive is a parameter,
// so the coroutine's frame keeps it until the task ends.
asio::awaitable<void> kept_alive(std::shared_ptr<AgentTaskKeepAlive>, asio::awaitable<void> task) {
    co_await std::move(task);
}

void spawn_kept_alive(const std::shared_ptr<AgentTaskKeepAlive>& keep_alive, asio::awaitable<void> task) {
    asio::co_spawn(asio::make_strand(runtime().io()), kept_alive(keep_alive, std::move(task)), asio::detached);
}

// A pipe end as a stream on a strand of its own, with the strand to run its task on.
struct Piped {
    asio::strand<asio::io_context::executor_type> strand;
    asio::posix::stream_descriptor stream;
};
Piped piped(plat::UniqueFd fd, asio::io_context& io = runtime().io()) {
    auto strand = asio::make_strand(io);
    auto stream = plat::pipe_stream(strand, std::move(fd));
    return {std::move(strand), std::move(stream)};
}

asio::awaitable<void> exit_watcher(plat::Child child, uint32_t pid, AgentWatch watch,
                                   std::function<asio::awaitable<void>(AgentEnded)> ended) {
    auto status = co_await plat::async_wait(child);
    auto settle = ended(AgentEnded{std::move(status), pid, std::move(watch)});
    // What the hook holds goes now; the agent's own task keeps what it needs.
    ended = nullptr;
    co_await std::move(settle);
}

std::string spawn_refusal_why(const Error& e, const std::string& program) {
    std::string why = e.message;
    if (const std::string prefix = "cannot run " + program + ": "; why.starts_with(prefix)) why.erase(0, prefix.size());
    return why;
}

}  // namespace

void AgentProcess::spawn(asio::awaitable<void> task) const { spawn_kept_alive(keep_alive, std::move(task)); }

void AgentProcess::spawn_beside_input(asio::awaitable<void> task) const {
    if (!input_strand) return spawn(std::move(task));
    asio::co_spawn(*input_strand, kept_alive(keep_alive, std::move(task)), asio::detached);
}

void AgentProcess::spawn_beside_output(asio::awaitable<void> task) const {
    if (!output_strand) return spawn(std::move(task));
    asio::co_spawn(*output_strand, kept_alive(keep_alive, std::move(task)), asio::detached);
}

void AgentProcess::registered(bool ours) const { registration->try_send(boost::system::error_code{}, ours); }

asio::awaitable<Result<AgentProcess>> agent_process_start(AgentProcessOptions o, AgentIo io) {
    o.spawn.in = o.spawn.out = o.spawn.err = plat::Stdio::pipe;
    o.spawn.detached = true;  // no terminal, and the leader of a session and group of its own
    const std::string program = o.spawn.argv.empty() ? std::string() : o.spawn.argv.front();
    auto child = plat::spawn(o.spawn);
    if (!child)
        co_return failf("spawn {} '{}' in {}: {}", o.what, program, o.spawn.cwd.string(),
                        spawn_refusal_why(child.error(), program));
    if (!child->in || !child->out) {
        (void)co_await plat::async_kill(*child);
        co_return failf("{}: no {}", o.tag, !child->in ? "stdin" : "stdout");
    }

    auto& ctx = runtime().io();
    AgentProcess p;
    p.pid = uint32_t(child->pid);
    p.handle = std::make_shared<plat::Child>();
    p.handle->pid = child->pid;
    p.handle->leads_group = child->leads_group;
    p.handle->state = child->state;
    p.keep_alive = std::make_shared<AgentTaskKeepAlive>();
    p.registration = std::make_shared<AgentRegistered>(ctx, 1);

    AgentWatch watch;
    watch.registered = p.registration;
    if (child->err) {
        Piped err = piped(std::move(child->err));
        watch.err = std::make_shared<AgentLineReader>(std::move(err.stream), kAgentStderrLineMax);
        watch.err_done = std::make_shared<AgentDone>(ctx, 1);
        asio::co_spawn(err.strand, kept_alive(p.keep_alive, agent_then_done(io.err(watch.err, watch.tail), watch.err_done)),
                       asio::detached);
    }
    {
        // The input is written from the mesh's thread, where a message to the agent is sent from:
        // handing the line on then wakes no other thread, and neither does its acknowledgement.
        Piped in = piped(std::move(child->in), mesh::mesh_io());
        p.input_strand = in.strand;
        asio::co_spawn(in.strand, kept_alive(p.keep_alive, io.in(std::move(in.stream))), asio::detached);
    }
    {
        Piped out = piped(std::move(child->out), o.output_on_mesh ? mesh::mesh_io() : ctx);
        p.output_strand = out.strand;
        watch.out = std::make_shared<AgentLineReader>(std::move(out.stream), kAgentStdoutLineMax);
        watch.out_done = std::make_shared<AgentDone>(ctx, 1);
        asio::co_spawn(out.strand, kept_alive(p.keep_alive, agent_then_done(io.out(watch.out), watch.out_done)), asio::detached);
    }
    p.spawn(exit_watcher(std::move(*child), p.pid, std::move(watch), std::move(io.ended)));
    co_return p;
}

asio::awaitable<void> agent_process_register(ManagerHandle m, std::string sid, std::string directory,
                                             AgentProcess p, std::shared_ptr<FeedSender> feeder) {
    // The watcher holds this process unreaped until it has ended, so its handle tells a later
    // look whether the agent still runs without asking /proc about a pid that could be reused.
    if (feeder) feeder->process_set(p.handle);
    m->tables.feeders.put(sid, std::move(feeder));
    co_await agent_claim_write(m, sid, std::move(directory), p.pid);
    p.registered(true);
}

asio::awaitable<void> agent_rows_loop(ManagerHandle m, std::string sid, std::shared_ptr<AgentLineChannel> lines,
                                      std::string tag) {
    (void)co_await event_loop_task(std::move(m), std::move(sid), std::move(lines), std::move(tag));
}

}  // namespace tarn::session
