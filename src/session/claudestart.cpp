#include "session/claudestart.hpp"

#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/procowner.hpp"
#include "mesh/docwire.hpp"
#include "platform/process.hpp"
#include "session/activity.hpp"
#include "session/claims.hpp"
#include "session/eventloop.hpp"
#include "session/llmroute.hpp"
#include "session/llmwindow.hpp"
#include "session/prompt.hpp"
#include "session/shutdown.hpp"
#include "session/statewriter.hpp"

namespace tarn::session {

namespace {

using FlagsChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, EventLoopFlags)>;
using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Cuts to the first `n` characters (UTF-8 code points), never inside one.
std::string cut_chars(std::string_view s, size_t n, bool& cut) {
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (chars == n) {
            cut = true;
            return std::string(s.substr(0, i));
        }
        ++chars;
    }
    cut = false;
    return std::string(s);
}

// Reads one line (without its end) of any length; nothing at the end of the stream.
asio::awaitable<std::optional<std::string>> read_line(asio::posix::stream_descriptor& s, std::string& buf) {
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), '\n', tarn::as_tuple);
    if (ec) {
        if (buf.empty()) co_return std::nullopt;
        std::string last = std::move(buf);
        buf.clear();
        co_return last;
    }
    std::string line = buf.substr(0, n - 1);
    buf.erase(0, n);
    if (line.ends_with('\r')) line.pop_back();
    co_return line;
}

asio::awaitable<void> stdout_pump(asio::posix::stream_descriptor stream, std::shared_ptr<AgentLineChannel> tx) {
    std::string buf;
    while (auto line = co_await read_line(stream, buf)) {
        auto [ec] = co_await tx->async_send(boost::system::error_code{}, std::move(*line), tarn::as_tuple);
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

asio::awaitable<void> stderr_task(std::string sid, asio::posix::stream_descriptor stream,
                                  std::shared_ptr<StderrTail> tail, std::shared_ptr<DoneChannel> done) {
    co_await stderr_reader(std::move(sid), std::move(stream), std::move(tail));
    done->try_send(boost::system::error_code{});
}

std::string pid_text(std::optional<uint32_t> pid) { return pid ? fmt::format("Some({})", *pid) : "None"; }

// Steps up to the release of the per-process entries; the rest of the watcher's work follows it.
asio::awaitable<void> agent_exit_watcher(ManagerHandle m, std::string sid, plat::Child child,
                                         std::optional<uint32_t> pid, std::shared_ptr<DoneChannel> claimed,
                                         std::shared_ptr<FlagsChannel> loop_done,
                                         std::shared_ptr<DoneChannel> stderr_done, std::shared_ptr<StderrTail>) {
    auto status = co_await plat::async_wait(child);
    (void)status;
    // The start records the pid and claim after the tasks start; wait for it so an agent that
    // dies at once never leaves them behind.
    co_await claimed->async_receive(tarn::as_tuple);
    auto recorded = agent_pid_get(m->tables, sid);
    if (recorded && (!pid || *recorded != *pid)) {
        fmt::print(stderr,
                   "[tarnkit:agent:{}] reaper for pid {} stood down: pid {} has since taken this session, so its "
                   "feeder, pid and claim are not ours to remove\n",
                   sid, pid_text(pid), pid_text(recorded));
        co_return;
    }
    m->tables.feeders.remove(sid);
    agent_pid_remove(m->tables, sid);
    agent_claim_clear(m->state_dir, sid);
    activity_remove(sid);
    if (stderr_done) co_await stderr_done->async_receive(tarn::as_tuple);
    auto [ec, flags] = co_await loop_done->async_receive(tarn::as_tuple);
    if (ec) flags = {};
    (void)flags;
}

void skills_sync_at_spawn() {
    static std::once_flag once;
    std::call_once(once, [] {
        fmt::print(stderr, "[tarnkit:skills] sync skipped: shipped skills are not available in this build\n");
    });
}

std::string spawn_error_text(const Error& e, const std::string& program) {
    std::string msg = e.message;
    const std::string prefix = "cannot run " + program + ": ";
    if (msg.starts_with(prefix)) msg.erase(0, prefix.size());
    return msg;
}

// Runs one of an agent's tasks while holding the agent's count of running tasks, so that the
// daemon's stop can wait until every task of every agent has ended.
asio::awaitable<void> held(std::shared_ptr<AgentTasksHold> hold, asio::awaitable<void> task) {
    co_await std::move(task);
}

template <class Ex>
void spawn_held(const Ex& ex, const std::shared_ptr<AgentTasksHold>& hold, asio::awaitable<void> task) {
    asio::co_spawn(ex, held(hold, std::move(task)), asio::detached);
}

}  // namespace

void StderrTail::push(std::string_view line) {
    bool cut = false;
    std::string kept = cut_chars(line, kLineChars, cut);
    if (cut) kept += "…";
    std::lock_guard lk(mu_);
    if (lines_.size() == kLines) lines_.pop_front();
    lines_.push_back(std::move(kept));
}

std::vector<std::string> StderrTail::lines() const {
    std::lock_guard lk(mu_);
    return {lines_.begin(), lines_.end()};
}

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
    if (resume_id) {
        a.push_back("--resume");
        a.push_back(*resume_id);
    }
    if (chrome) a.push_back("--chrome");
    return a;
}

AgentEnv claude_spawn_env(const SessionManager& m, const std::string& session_id, const std::string& directory) {
    AgentEnv env;
    env.insert_or_assign("CLAUDECODE", std::nullopt);
    env.insert_or_assign("TARNKIT_SESSION_ID", session_id);
    env.insert_or_assign("TARNKIT_SESSION_DIR", directory);
    env.insert_or_assign("TARNKIT_WORKSPACE", m.workspace);
    if (auto parent = session_metadata_str(m, session_id, "parentSessionId"))
        env.insert_or_assign("TARNKIT_PARENT_SESSION_ID", *parent);
    for (auto& [k, v] : claude_agent_env(m, session_id)) env.insert_or_assign(k, v);
    return env;
}

asio::awaitable<Result<void>> session_state_patch(ManagerHandle m, std::string session_id, Json patch) {
    auto conn = co_await doc_conn(m->docs, "session-" + session_id);
    if (!conn) co_return fail(conn.error());
    auto r = co_await mesh::doc_patch(std::move(*conn), std::nullopt, patch);
    if (!r) co_return fail(r.error());
    if (r->conflict) co_return failf("patch conflict at version {}", r->version);
    co_await registry_summary_publish(m, session_id, patch);
    session_registry_patch_metadata(*m->live, session_id, patch);
    co_return Result<void>{};
}

asio::awaitable<void> stderr_reader(std::string session_id, asio::posix::stream_descriptor stream,
                                    std::shared_ptr<StderrTail> tail) {
    std::string buf;
    while (auto line = co_await read_line(stream, buf)) {
        if (trim(*line).empty()) continue;
        fmt::print(stderr, "[tarnkit:agent:{}] stderr: {}\n", session_id, *line);
        tail->push(*line);
    }
}

asio::awaitable<Result<std::shared_ptr<FeedSender>>> claude_spawn(ManagerHandle m, std::string session_id,
                                                                   std::string directory) {
    const std::string& sid = session_id;
    // 1. Resume id.
    std::optional<std::string> resume_id;
    if (auto conn = co_await doc_conn(m->docs, "session-" + sid)) {
        if (auto got = co_await mesh::doc_get(*conn)) resume_id = json_str(got->first, "claudeResumeId");
    }
    // 2, 3. Program and skills.
    const std::string program = claude_command(*m);
    skills_sync_at_spawn();
    // 4. A sandboxed session is never started unsandboxed.
    auto sandbox = session_meta_value(*m->live, sid, "sandbox");
    if (sandbox && !(sandbox->is_boolean() && !sandbox->get<bool>()))
        co_return failf("session {}: sandboxed sessions are not available in this build", sid);
    // 5. System prompt.
    auto [prompt, revision] = co_await session_system_prompt(m, sid);
    m->tables.prompt_revisions.put(sid, revision);
    // 6, 7. Chrome and the base arguments.
    auto chrome_v = session_meta_value(*m->live, sid, "claudeChrome");
    bool chrome = chrome_v && chrome_v->is_boolean() && chrome_v->get<bool>();
    std::vector<std::string> argv{program};
    for (auto& a : claude_base_args(prompt, resume_id, chrome)) argv.push_back(std::move(a));
    // 8, 9. Environment and context window.
    AgentEnv env = claude_spawn_env(*m, sid, directory);
    co_await context_window_probe(sid, env);
    one_million_beta_filter(sid, env);
    // 10. Inference route. 11: no client-side search tool is offered in this build.
    co_await llm_route_update(m, sid, agent_env_value(env, "ANTHROPIC_BASE_URL"), "spawn.llmRoute");
    // 13. Settings overlay.
    if (auto overlay = settings_env_overlay(env)) {
        argv.push_back("--settings");
        argv.push_back(json_compact(*overlay));
    }
    settings_conflicts_log(sid, env);

    // 15. Process creation.
    plat::SpawnOptions opts;
    opts.argv = std::move(argv);
    opts.env = env;
    const char* own_path = std::getenv("PATH");
    if (auto p = path_with_shim(own_path ? std::optional<std::string>(own_path) : std::nullopt))
        opts.env.insert_or_assign("PATH", *p);
    opts.cwd = directory;
    opts.in = opts.out = opts.err = plat::Stdio::pipe;
    opts.detached = true;  // no terminal, and the leader of a group of its own
    const uint64_t created_ms = now_ms();
    auto child = plat::spawn(opts);
    if (!child)
        co_return failf("spawn agent '{}' in {}: {}", program, directory, spawn_error_text(child.error(), program));

    // 16. Owner stamp.
    std::optional<uint32_t> pid;
    if (child->pid > 0) pid = uint32_t(child->pid);
    {
        std::string reason;
        if (!pid) {
            reason = "the spawned child reported no pid, so there was no group to record";
        } else {
            auto stamped = owner_stamp_write(m->state_dir, OwnerStamp{sid, int32_t(*pid), created_ms, "session", sid});
            if (!stamped) reason = stamped.error().message;
        }
        if (!reason.empty())
            fmt::print(stderr,
                       "session {}: agent spawned but NOT stamped (pgid {}): {}. Its descendants cannot be reaped by "
                       "owner id. The session IS running; this is a tracking gap, not a failed start.\n",
                       sid, pid.value_or(0), reason);
    }

    // 18. Isolation record.
    Json isolation = Json::object();
    isolation["isolationMethod"] = nullptr;
    isolation["isolationAttested"] = nullptr;
    isolation["isolation"] = nullptr;
    if (auto r = co_await session_state_patch(m, sid, std::move(isolation)); !r)
        fmt::print(stderr, "[tarnkit:agent:{}] could not record isolation state ({}) — the badge may be stale\n", sid,
                   r.error().message);

    // 19. Streams and tasks.
    if (!child->in) {
        (void)co_await plat::async_kill(*child);
        co_return fail("agent: no stdin");
    }
    if (!child->out) {
        (void)co_await plat::async_kill(*child);
        co_return fail("agent: no stdout");
    }
    auto& io = runtime().io();
    auto hold = std::make_shared<AgentTasksHold>();
    std::shared_ptr<StderrTail> tail;
    std::shared_ptr<DoneChannel> stderr_done;
    if (child->err) {
        tail = std::make_shared<StderrTail>();
        stderr_done = std::make_shared<DoneChannel>(io, 1);
        auto strand = asio::make_strand(io);
        auto stream = plat::pipe_stream(strand, std::move(child->err));
        spawn_held(strand, hold, stderr_task(sid, std::move(stream), tail, stderr_done));
    }
    auto lines = std::make_shared<AgentLineChannel>(io, kAgentLineCapacity);
    {
        auto strand = asio::make_strand(io);
        auto stream = plat::pipe_stream(strand, std::move(child->out));
        spawn_held(strand, hold, stdout_pump(std::move(stream), lines));
    }
    auto loop_done = std::make_shared<FlagsChannel>(io, 1);
    spawn_held(asio::make_strand(io), hold, event_loop_run(m, sid, lines, loop_done));
    auto [feeder, feed] = feed_new(io.get_executor());
    {
        auto strand = asio::make_strand(io);
        auto stream = plat::pipe_stream(strand, std::move(child->in));
        spawn_held(strand, hold, feed_writer_task(fmt::format("agent:{}", sid), std::move(stream), feed));
    }
    auto claimed = std::make_shared<DoneChannel>(io, 1);
    spawn_held(asio::make_strand(io), hold,
               agent_exit_watcher(m, sid, std::move(*child), pid, claimed, loop_done, stderr_done, tail));

    // 20, 21. Feeder and claim.
    m->tables.feeders.put(sid, feeder);
    co_await agent_claim_write(m, sid, directory, pid);
    claimed->try_send(boost::system::error_code{});
    co_return feeder;
}

}  // namespace tarn::session
