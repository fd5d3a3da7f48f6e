#include "session/claude/start.hpp"
#include "session/claude/overflow.hpp"

#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/host/procowner.hpp"
#include "mesh/sockets/docwire.hpp"
#include "platform/process.hpp"
#include "session/activity.hpp"
#include "session/agent/claims.hpp"
#include "session/agent/exitreport.hpp"
#include "session/agent/lines.hpp"
#include "session/agent/llmroute.hpp"
#include "session/agent/llmwindow.hpp"
#include "session/agent/process.hpp"
#include "session/agent/prompt.hpp"
#include "session/agent/startops.hpp"
#include "session/life/holds.hpp"
#include "session/life/shutdown.hpp"
#include "session/sandboxhook/slot.hpp"
#include "session/send/fedkeys.hpp"
#include "session/statewriter.hpp"
#include "session/turn/eventloop.hpp"
#include "session/turn/ledger.hpp"

namespace tarn::session {

namespace {

using FlagsChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, EventLoopFlags)>;

// What the agent's last line of output came after: the user frames whose write had begun by
// then, and when it was read. Written by the stdout pump, read by the exit watcher.
struct OutputMarks {
    std::atomic<uint64_t> frames_begun{0};
    std::atomic<uint64_t> at_ms{0};
};

asio::awaitable<void> stdout_pump(std::string sid, std::shared_ptr<AgentLineReader> reader,
                                  std::shared_ptr<AgentLineChannel> tx, std::shared_ptr<Feed> feed,
                                  std::shared_ptr<OutputMarks> marks) {
    while (auto line = co_await reader->next()) {
        // Taken when the line is read, which is after the agent wrote it: a frame counted here
        // may have reached the agent after the line, never the other way round.
        marks->frames_begun.store(feed->frames_begun.load());
        marks->at_ms.store(now_ms());
        if (line->cut) {
            // A cut line of JSON is no line of the protocol; it is reported, not parsed.
            fmt::print(stderr, "[tarnkit:agent:{}] stdout line longer than {} bytes dropped; the stream goes on\n",
                       sid, reader->max_line());
            continue;
        }
        auto [ec] = co_await tx->async_send(boost::system::error_code{}, std::move(line->text), tarn::as_tuple);
        if (ec) co_return;
    }
    co_await agent_lines_finish(std::move(tx));
}

// Runs the agent's event loop and hands its flags to the exit watcher.
asio::awaitable<void> event_loop_run(ManagerHandle m, std::string sid, std::shared_ptr<AgentLineChannel> lines,
                                     std::shared_ptr<FlagsChannel> done) {
    EventLoopFlags flags = co_await event_loop_task(std::move(m), std::move(sid), std::move(lines), "agent");
    done->try_send(boost::system::error_code{}, flags);
}

std::string pid_text(std::optional<uint32_t> pid) { return pid ? fmt::format("Some({})", *pid) : "None"; }

// Once the start has registered the agent: releases its entries unless a newer agent holds them,
// reaps what it started, waits for its output to end and settles the session.
asio::awaitable<void> claude_exit_settle(ManagerHandle m, std::string sid, uint64_t created_ms,
                                         std::shared_ptr<FlagsChannel> loop_done, std::shared_ptr<Feed> feed,
                                         std::shared_ptr<OutputMarks> marks, std::shared_ptr<AgentDone> exited,
                                         std::shared_ptr<SandboxLaunch> box, AgentEnded e) {
    const std::optional<uint32_t> pid = e.pid ? std::optional<uint32_t>(e.pid) : std::nullopt;
    exited->try_send(boost::system::error_code{});
    // The container runs with --rm, but a client that died first (a kill, a lost daemon) leaves it.
    // Removed by its id, never its name: a start resuming the turn may already have made the next.
    if (box) {
        if (auto rt = sandbox_runtime(); rt && co_await rt->remove_agent_container(box->container_id()))
            fmt::print(stderr, "[tarnkit:agent:{}] sandbox container removed after the agent exited\n", sid);
    }
    // The start records the pid and claim after the tasks start; wait for it so an agent that
    // dies at once never leaves them behind.
    auto [reg_ec, ours] = co_await e.watch.registered->async_receive(tarn::as_tuple);
    if (reg_ec || !ours) {
        // A start that refused the agent (its container did not attest) never registered it: the
        // session's entries belong to no one here, but what it started goes with it.
        const auto state_dir = m->state_dir;
        (void)co_await run_blocking(
            [&state_dir, &sid, created_ms] { return reap_owner_now(state_dir, sid, "exit", created_ms); });
        e.watch.end();
        co_return;
    }
    auto recorded = agent_pid_get(m->tables, sid);
    if (recorded && (!pid || *recorded != *pid)) {
        fmt::print(stderr,
                   "[tarnkit:agent:{}] reaper for pid {} stood down: pid {} has since taken this session, so its "
                   "feeder, pid and claim are not ours to remove\n",
                   sid, pid_text(pid), pid_text(recorded));
        e.watch.end();
        co_return;
    }
    const StopMark mark = agent_pid_release(m, sid);
    // What the agent started goes with it. Only stamps up to this agent's own are taken: a later
    // one belongs to a replacement started since.
    const auto state_dir = m->state_dir;
    (void)co_await run_blocking([&state_dir, &sid, created_ms] { return reap_owner_now(state_dir, sid, "exit", created_ms); });
    // Its group is gone; a process outside it that still holds the output pipes must not keep
    // the session running.
    e.watch.end();
    if (e.watch.err_done) co_await e.watch.err_done->async_receive(tarn::as_tuple);
    auto [ec, flags] = co_await loop_done->async_receive(tarn::as_tuple);
    if (ec) flags = {};
    // Built before the await: temporaries inside a co_await expression are not safe with this
    // compiler.
    AgentExit exit{std::move(e.status), flags, mark, e.watch.tail->lines()};
    // The output has ended, so the marks are final. A frame written whole after the last line
    // was never answered: the turn it opened is the one that was cut off.
    exit.frame_unanswered = feed->frames_written.load() > marks->frames_begun.load();
    exit.last_output_ms = marks->at_ms.load();
    co_await agent_exit_settle(m, sid, std::move(exit));
}

// The owner stamp lets what the agent starts be reaped with it; a failure is a tracking gap only.
void owner_stamp_note(const ManagerHandle& m, const std::string& sid, uint32_t pid, uint64_t created_ms) {
    auto stamped = owner_stamp_write(m->state_dir, OwnerStamp{sid, int32_t(pid), created_ms, "session", sid});
    if (!stamped)
        fmt::print(stderr,
                   "session {}: agent spawned but NOT stamped (pgid {}): {}. Its descendants cannot be reaped by "
                   "owner id. The session IS running; this is a tracking gap, not a failed start.\n",
                   sid, pid, stamped.error().message);
}

}  // namespace

std::string claude_command(const SessionManager&) {
    if (const char* c = std::getenv("TARNKIT_AGENT_COMMAND"); c && *c) return c;
    return "claude";
}

std::vector<std::string> claude_base_args(const std::string& system_prompt, const std::optional<std::string>& resume_id,
                                          bool chrome) {
    std::vector<std::string> a{"--output-format",  "stream-json",       "--input-format",
                               "stream-json",      "--verbose",         "--permission-prompt-tool",
                               "stdio",            "--permission-mode", "bypassPermissions",
                               "--append-system-prompt", system_prompt};
    // An id that could be read as a file name and never as an option; any other (metadata anyone
    // holding the session key can write) starts the agent on a fresh conversation.
    if (resume_id && resume_id_is_file_name(*resume_id)) {
        a.push_back("--resume");
        a.push_back(*resume_id);
    }
    if (chrome) a.push_back("--chrome");
    return a;
}

std::optional<std::string> claude_root_refusal(const std::string& sid, bool root,
                                               const std::function<std::optional<std::string>(const char*)>& lookup) {
    if (!root || lookup("IS_SANDBOX") == "1") return std::nullopt;
    if (auto bwrap = lookup("CLAUDE_CODE_BUBBLEWRAP"); bwrap && !bwrap->empty()) return std::nullopt;
    return fmt::format(
        "session {}: this daemon runs as root, and Claude Code refuses to run as root in the mode a session needs "
        "(\"--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons\"), so the "
        "agent was NOT started. Run the daemon as an ordinary account; or, only on a machine that is itself a "
        "throwaway sandbox, set IS_SANDBOX=1 in this machine's environment store.",
        sid);
}

AgentEnv claude_spawn_env(const SessionManager& m, const std::string& session_id, const std::string& directory,
                          bool sandboxed) {
    AgentEnv env;
    env.insert_or_assign("CLAUDECODE", std::nullopt);
    for (auto& [k, v] : agent_session_env(session_id, directory, m.workspace,
                                          session_metadata_str(m, session_id, "parentSessionId")))
        env.insert_or_assign(k, v);
    if (sandboxed) env.insert_or_assign("TARNKIT_SESSION_ROOT", "/app/workspace");
    for (auto& [k, v] : claude_agent_env(m, session_id)) env.insert_or_assign(k, v);
    return env;
}

namespace {

// A `sandbox` other than absent, null or false asks for one.
bool claude_sandbox_asked(const std::optional<Json>& v) {
    return v && !v->is_null() && !(v->is_boolean() && !v->get<bool>());
}

// The refusal of a sandboxed start that an archive, a delete or the daemon's stop met, or that
// began after the session was archived; nothing while it may go on.
std::optional<std::string> claude_start_ended(const SessionManager& m, const std::string& sid,
                                              const SandboxStartWatch& watch) {
    std::optional<std::string> why = watch.ended();
    if (!why) {
        const auto archived = m.live->metadata_member(sid, "archived");
        if (archived && archived->is_boolean() && archived->get<bool>()) why = "the session is archived";
    }
    if (!why) return std::nullopt;
    return fmt::format("session {}: {} — the start of its sandbox was ended and what it had made removed. The "
                       "session was NOT started.",
                       sid, *why);
}

// What a start settles before the process: how to create it and, for a sandboxed session, the
// launch that attests and records its container afterwards.
struct ClaudeLaunch {
    plat::SpawnOptions opts;
    std::shared_ptr<SandboxLaunch> box;
};

// Everything a start settles before the process: the command line (resume id, system prompt,
// Chrome, web search, settings overlay) and the environment (account, context window, route); for
// a sandboxed session the container's run line around it.
asio::awaitable<Result<ClaudeLaunch>> claude_launch(ManagerHandle m, std::string sid, std::string directory,
                                                    const SandboxStartWatch* watch) {
    std::optional<std::string> resume_id;
    if (auto conn = co_await doc_conn(m->docs, "session-" + sid)) {
        if (auto got = co_await mesh::doc_get(*conn)) resume_id = json_str(got->first, "claudeResumeId");
    }
    const std::string program = claude_command(*m);
    // The first start of this daemon writes the shipped skills, each file flushed to disk: on the
    // blocking pool, not on a thread that serves connections, which a busy disk would hold.
    (void)co_await run_blocking([] { return agent_skills_sync_at_spawn(); });
    // A sandboxed session is never started unsandboxed: every refusal on the way ends the start.
    ClaudeLaunch launch;
    if (auto sandbox = session_meta_value(*m->live, sid, "sandbox"); claude_sandbox_asked(sandbox)) {
        auto rt = sandbox_runtime();
        if (!rt) co_return fail(sandbox_launch_missing(sid));
        std::filesystem::path mailbox = session_mail_dir(*m, sid);
        const bool may_pull = !session_meta_value(*m->live, sid, "sharedOrigin");  // never for an outsider
        auto begun = co_await rt->launch(sid, directory, std::move(mailbox), std::move(sandbox), may_pull);
        if (!begun) co_return fail(begun.error());
        launch.box = std::move(*begun);
    }
    const bool boxed = launch.box != nullptr;
    auto [prompt, revision] = co_await session_system_prompt(m, sid);
    m->tables.prompt_revisions.put(sid, revision);
    // The browser bridge reaches into the owner's desktop: never from inside a sandbox.
    auto chrome_v = session_meta_value(*m->live, sid, "claudeChrome");
    bool chrome = !boxed && chrome_v && chrome_v->is_boolean() && chrome_v->get<bool>();
    std::vector<std::string> argv{program};
    for (auto& a : claude_base_args(prompt, resume_id, chrome)) argv.push_back(std::move(a));
    co_await claude_account_refresh(m, sid);
    AgentEnv env = claude_spawn_env(*m, sid, directory, boxed);
    co_await context_window_probe(sid, env);
    one_million_beta_filter(sid, env);
    co_await llm_route_update(m, sid, agent_env_value(env, "ANTHROPIC_BASE_URL"), "spawn.llmRoute");
    // Web search, beside the runtime's own, for a model reached through a gateway.
    {
        AgentCliContext ctx = co_await agent_cli_context(m);
        std::optional<std::string> credential;
        if (ctx.credential) credential = ctx.credential->token;
        if (auto search = search_tool_server_entry(agent_env_value(env, "ANTHROPIC_BASE_URL"), credential, ctx.program,
                                                   boxed)) {
            search_tool_offer_log(sid, "agent", std::pair<std::string, bool>{"WebSearch", false});
            argv.push_back("--mcp-config");
            argv.push_back(json_compact(mcp_search_config(*search)));
        }
    }
    if (boxed) {
        // From the route on, a refusal removes what the start made: the relay first of all.
        std::optional<std::string> refused;
        if (auto routed = co_await launch.box->route(env); !routed) refused = routed.error().message;
        else if (auto ended = watch ? claude_start_ended(*m, sid, *watch) : std::nullopt) refused = ended;
        // The container has no settings file of the owner's to override; its run line replaces
        // the command line, and its client keeps the daemon's working directory and PATH.
        Result<std::vector<std::string>> run = fail("not prepared");
        if (!refused) {
            run = co_await launch.box->prepare(env, std::move(argv));
            if (!run) refused = run.error().message;
            else if (auto ended = watch ? claude_start_ended(*m, sid, *watch) : std::nullopt) refused = ended;
        }
        if (refused) {
            co_await launch.box->discard();
            co_return fail(std::move(*refused));
        }
        launch.opts.argv = std::move(*run);
        launch.opts.env = env;
        co_return launch;
    }
    if (auto overlay = settings_env_overlay(env)) {
        argv.push_back("--settings");
        argv.push_back(json_compact(*overlay));
    }
    settings_conflicts_log(sid, env);
    auto seen = [&env](const char* name) -> std::optional<std::string> {
        if (auto it = env.find(name); it != env.end()) return it->second;
        if (const char* v = std::getenv(name)) return std::string(v);
        return std::nullopt;
    };
    if (auto refused = claude_root_refusal(sid, ::geteuid() == 0, seen)) {
        log_line(fmt::format("[tarnkit:agent:{}] {}", sid, *refused));
        co_return fail(std::move(*refused));
    }

    plat::SpawnOptions& opts = launch.opts;
    opts.argv = std::move(argv);
    opts.env = env;
    // The kept PATH: the one widened at start and after each install, which the environment lacks.
    if (auto p = plat::path_with_shim(plat::process_path()))
        opts.env.insert_or_assign("PATH", *p);
    opts.cwd = directory;
    co_return launch;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<FeedSender>>> claude_spawn(ManagerHandle m, std::string session_id,
                                                                   std::string directory,
                                                                   const SandboxStartWatch* watch) {
    const std::string& sid = session_id;
    // A daemon that stops waits for a sandboxed start as for an agent's tasks, so that the start
    // can remove what it made before the runtime ends.
    std::optional<AgentTaskKeepAlive> keep_alive;
    if (watch) keep_alive.emplace();
    auto launch = co_await claude_launch(m, sid, directory, watch);
    if (!launch) co_return fail(launch.error());
    std::shared_ptr<SandboxLaunch> box = std::move(launch->box);
    const bool boxed = box != nullptr;
    // What ended the start, once a sandboxed one has been ended.
    auto ended = [&]() -> std::optional<std::string> {
        if (!boxed || !watch) return std::nullopt;
        return claude_start_ended(*m, sid, *watch);
    };
    if (auto refused = ended()) {
        co_await box->discard();
        co_return fail(std::move(*refused));
    }

    auto& io = runtime().io();
    auto lines = std::make_shared<AgentLineChannel>(io, kAgentLineCapacity);
    auto [feeder, feed] = feed_new(io.get_executor());
    // Claude reads each line as it is written, mid-turn too: the message is being answered from then on.
    feed->reached = [weak = std::weak_ptr<SessionManager>(m), sid](uint64_t seq) {
        if (auto held = weak.lock()) held->tables.answering_seqs.put(sid, seq);
    };
    feed->marked = feed_marks_writer(m, sid);
    auto marks = std::make_shared<OutputMarks>();
    auto loop_done = std::make_shared<FlagsChannel>(io, 1);
    auto exited = std::make_shared<AgentDone>(io, 1);
    const uint64_t created_ms = now_ms();
    AgentIo agent;
    agent.out = [=](std::shared_ptr<AgentLineReader> r) { return stdout_pump(sid, std::move(r), lines, feed, marks); };
    agent.err = [=](std::shared_ptr<AgentLineReader> r, std::shared_ptr<StderrTail> tail) {
        return stderr_reader(sid, std::move(r), std::move(tail));
    };
    agent.in = [=](asio::posix::stream_descriptor in) {
        return feed_writer_task(fmt::format("agent:{}", sid), std::move(in), feed);
    };
    agent.ended = [=](AgentEnded e) {
        return claude_exit_settle(m, sid, created_ms, loop_done, feed, marks, exited, box, std::move(e));
    };
    // Named first: a braced temporary inside a co_await expression is not safe with this compiler.
    AgentProcessOptions options{"agent", "agent", std::move(launch->opts)};
    const std::string cwd_shown = options.spawn.cwd.string();
    auto started = co_await agent_process_start(std::move(options), std::move(agent));
    if (!started) {
        if (!boxed) co_return fail(started.error());
        // The route is made: it goes with the refusal, as after any other refused step.
        co_await box->discard();
        std::string why = started.error().message;
        if (const std::string prefix = fmt::format("spawn agent 'docker' in {}: ", cwd_shown); why.starts_with(prefix))
            why.erase(0, prefix.size());
        co_return failf(
            "session {}: could not start the sandbox (docker run: {}). The session was NOT started: a session "
            "configured to run sandboxed is never started unsandboxed.",
            sid, why);
    }
    owner_stamp_note(m, sid, started->pid, created_ms);

    Json isolation = Json::object();
    if (boxed) {
        std::optional<std::string> refused = ended();
        if (!refused) {
            if (auto attested = co_await box->attest(); !attested) refused = attested.error().message;
            else refused = ended();
        }
        // Held until now: the image's entrypoint and the agent run only after the proof.
        if (auto release = box->release_line(); release && !refused)
            if (auto written = co_await feed_write(feeder, *release); !written)
                refused = fmt::format("session {}: the sandbox could not be released ({}). The session was NOT started.",
                                      sid, written.error().message);
        if (refused) {
            // Not the container that was planned: it goes, client and all, before the refusal.
            (void)plat::send_signal(*started->handle, SIGKILL);
            started->registered(false);
            feeder->close_input();
            lines->close();
            (void)co_await exited->async_receive(tarn::as_tuple);
            co_await box->discard();
            co_return fail(std::move(*refused));
        }
        isolation = box->isolation_patch();
    } else {
        isolation["isolationMethod"] = nullptr;
        isolation["isolationAttested"] = nullptr;
        isolation["isolation"] = nullptr;
    }
    started->spawn(event_loop_run(m, sid, lines, loop_done));
    if (auto r = co_await session_state_patch(m, sid, std::move(isolation)); !r)
        fmt::print(stderr, "[tarnkit:agent:{}] could not record isolation state ({}) — the badge may be stale\n", sid,
                   r.error().message);
    co_await agent_process_register(m, sid, directory, *started, feeder);
    // An archive that let go of the session's agent before it was registered left it to the start.
    if (auto refused = ended()) {
        sessions_set_flag(m->tables, sid, StopMark::asked);
        (void)sessions_remove_handle(m->tables, sid);
        feeder->close_input();
        co_await box->discard();
        co_return fail(std::move(*refused));
    }
    co_return feeder;
}

}  // namespace tarn::session
