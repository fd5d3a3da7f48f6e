#include "session/claude/start.hpp"
#include "session/claude/overflow.hpp"

#include <atomic>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
#include "session/agent/claims.hpp"
#include "session/agent/exitreport.hpp"
#include "session/agent/llmroute.hpp"
#include "session/agent/llmwindow.hpp"
#include "session/agent/prompt.hpp"
#include "session/agent/startops.hpp"
#include "session/life/shutdown.hpp"
#include "session/statewriter.hpp"
#include "session/turn/eventloop.hpp"
#include "session/turn/ledger.hpp"

namespace tarn::session {

namespace {

using FlagsChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, EventLoopFlags)>;
using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// At most this much is read from a pipe once its reader has been ended: a holder that escaped the
// agent's group must not keep the reader going.
constexpr size_t kDrainLimit = size_t(4) << 20;
constexpr size_t kReadChunk = size_t(64) << 10;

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

asio::awaitable<void> stderr_task(std::string sid, std::shared_ptr<AgentLineReader> reader,
                                  std::shared_ptr<StderrTail> tail, std::shared_ptr<DoneChannel> done) {
    co_await stderr_reader(std::move(sid), std::move(reader), std::move(tail));
    done->try_send(boost::system::error_code{});
}

std::string pid_text(std::optional<uint32_t> pid) { return pid ? fmt::format("Some({})", *pid) : "None"; }

// What the watcher ends once the agent and its group are gone: the readers of its output.
struct AgentStreams {
    std::shared_ptr<AgentLineReader> out;
    std::shared_ptr<AgentLineReader> err;  // none when stderr was not piped
    void end() const {
        out->end();
        if (err) err->end();
    }
};

// Steps up to the release of the per-process entries, the reap of what the agent started and the
// end of its output; the rest of the watcher's work follows them.
asio::awaitable<void> agent_exit_watcher(ManagerHandle m, std::string sid, plat::Child child,
                                         std::optional<uint32_t> pid, uint64_t created_ms,
                                         std::shared_ptr<DoneChannel> claimed, std::shared_ptr<FlagsChannel> loop_done,
                                         std::shared_ptr<DoneChannel> stderr_done, std::shared_ptr<StderrTail> tail,
                                         AgentStreams streams, std::shared_ptr<Feed> feed,
                                         std::shared_ptr<OutputMarks> marks) {
    auto status = co_await plat::async_wait(child);
    // The start records the pid and claim after the tasks start; wait for it so an agent that
    // dies at once never leaves them behind.
    co_await claimed->async_receive(tarn::as_tuple);
    auto recorded = agent_pid_get(m->tables, sid);
    if (recorded && (!pid || *recorded != *pid)) {
        fmt::print(stderr,
                   "[tarnkit:agent:{}] reaper for pid {} stood down: pid {} has since taken this session, so its "
                   "feeder, pid and claim are not ours to remove\n",
                   sid, pid_text(pid), pid_text(recorded));
        streams.end();
        co_return;
    }
    m->tables.feeders.remove(sid);
    agent_pid_remove(m->tables, sid);
    // The stop mark is this agent's only while its pid is the session's: taken with the pid, so a
    // replacement started while this watcher still waits on the streams keeps its own mark.
    const StopMark mark = sessions_take_flag(m->tables, sid);
    agent_claim_clear(m->state_dir, sid);
    activity_remove(sid);
    // What the agent started goes with it. Only stamps up to this agent's own are taken: a later
    // one belongs to a replacement started since.
    const auto state_dir = m->state_dir;
    (void)co_await run_blocking([&state_dir, &sid, created_ms] { return reap_owner_now(state_dir, sid, "exit", created_ms); });
    // Its group is gone; a process outside it that still holds the output pipes must not keep
    // the session running.
    streams.end();
    if (stderr_done) co_await stderr_done->async_receive(tarn::as_tuple);
    auto [ec, flags] = co_await loop_done->async_receive(tarn::as_tuple);
    if (ec) flags = {};
    // Built before the await: temporaries inside a co_await expression are not safe with this
    // compiler.
    AgentExit exit{std::move(status), flags, mark, {}};
    if (tail) exit.stderr_tail = tail->lines();
    // The output has ended, so the marks are final. A frame written whole after the last line
    // was never answered: the turn it opened is the one that was cut off.
    exit.frame_unanswered = feed->frames_written.load() > marks->frames_begun.load();
    exit.last_output_ms = marks->at_ms.load();
    co_await agent_exit_settle(m, sid, std::move(exit));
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
    std::string kept = utf8_clip(line, kLineChars + 1);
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
    // An id that could be read as a file name and never as an option; any other (metadata anyone
    // holding the session key can write) starts the agent on a fresh conversation.
    if (resume_id && resume_id_is_file_name(*resume_id)) {
        a.push_back("--resume");
        a.push_back(*resume_id);
    }
    if (chrome) a.push_back("--chrome");
    return a;
}

AgentEnv claude_spawn_env(const SessionManager& m, const std::string& session_id, const std::string& directory) {
    AgentEnv env;
    env.insert_or_assign("CLAUDECODE", std::nullopt);
    for (auto& [k, v] : agent_session_env(session_id, directory, m.workspace,
                                          session_metadata_str(m, session_id, "parentSessionId")))
        env.insert_or_assign(k, v);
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

AgentLineReader::AgentLineReader(asio::posix::stream_descriptor stream, size_t max_line)
    : stream_(std::move(stream)), max_(max_line), chunk_(kReadChunk) {}

std::optional<AgentLineReader::Line> AgentLineReader::take_line() {
    for (;;) {
        const size_t pos = buf_.find('\n', scanned_);
        if (pos == std::string::npos) {
            if (skipping_) {
                buf_.clear();
                scanned_ = 0;
                return std::nullopt;
            }
            scanned_ = buf_.size();
            if (buf_.size() <= max_) return std::nullopt;
        } else if (skipping_) {
            buf_.erase(0, pos + 1);
            scanned_ = 0;
            skipping_ = false;
            continue;
        } else if (pos <= max_) {
            Line line{buf_.substr(0, pos), false};
            buf_.erase(0, pos + 1);
            scanned_ = 0;
            if (line.text.ends_with('\r')) line.text.pop_back();
            return line;
        }
        // Longer than the bound: its head, cut where no UTF-8 character is split.
        size_t cut = max_;
        for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(buf_[cut]) & 0xC0) == 0x80; ++back)
            --cut;
        Line line{buf_.substr(0, cut), true};
        if (pos == std::string::npos) {
            buf_.clear();
            skipping_ = true;
        } else {
            buf_.erase(0, pos + 1);
        }
        scanned_ = 0;
        return line;
    }
}

void AgentLineReader::end() {
    // On the stream's executor, so the flag and the cancel cannot fall between the reader's look
    // at the flag and its next read.
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
        self->ending_ = true;
        boost::system::error_code ignored;
        self->stream_.cancel(ignored);
    });
}

bool AgentLineReader::read_now() {
    if (drained_ >= kDrainLimit) return false;
    boost::system::error_code ec;
    stream_.non_blocking(true, ec);
    if (ec) return false;
    const size_t n = stream_.read_some(asio::buffer(chunk_), ec);
    buf_.append(chunk_.data(), n);
    drained_ += n;
    return !ec && n > 0;
}

asio::awaitable<std::optional<AgentLineReader::Line>> AgentLineReader::next() {
    for (;;) {
        if (auto line = take_line()) co_return line;
        if (eof_) {
            if (buf_.empty() || skipping_) {
                buf_.clear();
                co_return std::nullopt;
            }
            Line last{std::move(buf_), false};
            buf_.clear();
            scanned_ = 0;
            if (last.text.ends_with('\r')) last.text.pop_back();
            co_return last;
        }
        if (ending_) {
            if (!read_now()) eof_ = true;
            continue;
        }
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk_), tarn::as_tuple);
        buf_.append(chunk_.data(), n);
        if (ec && !(ec == asio::error::operation_aborted && ending_)) eof_ = true;
    }
}

asio::awaitable<void> stderr_reader(std::string session_id, asio::posix::stream_descriptor stream,
                                    std::shared_ptr<StderrTail> tail) {
    auto reader = std::make_shared<AgentLineReader>(std::move(stream), kAgentStderrLineMax);
    co_await stderr_reader(std::move(session_id), std::move(reader), std::move(tail));
}

asio::awaitable<void> stderr_reader(std::string session_id, std::shared_ptr<AgentLineReader> reader,
                                    std::shared_ptr<StderrTail> tail) {
    while (auto line = co_await reader->next()) {
        if (trim(line->text).empty()) continue;
        if (line->cut) {
            fmt::print(stderr, "[tarnkit:agent:{}] stderr line longer than {} bytes cut; its rest is skipped\n",
                       session_id, reader->max_line());
            line->text += "…";
        }
        fmt::print(stderr, "[tarnkit:agent:{}] stderr: {}\n", session_id, line->text);
        tail->push(line->text);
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
    agent_skills_sync_at_spawn();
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
    co_await claude_account_refresh(m, sid);
    AgentEnv env = claude_spawn_env(*m, sid, directory);
    co_await context_window_probe(sid, env);
    one_million_beta_filter(sid, env);
    // 10. Inference route.
    co_await llm_route_update(m, sid, agent_env_value(env, "ANTHROPIC_BASE_URL"), "spawn.llmRoute");
    // 11. Web search, beside the runtime's own, for a model reached through a gateway.
    {
        AgentCliContext ctx = co_await agent_cli_context(m);
        std::optional<std::string> credential;
        if (ctx.credential) credential = ctx.credential->token;
        if (auto search = search_tool_server_entry(agent_env_value(env, "ANTHROPIC_BASE_URL"), credential, ctx.program,
                                                   false)) {
            search_tool_offer_log(sid, "agent", std::pair<std::string, bool>{"WebSearch", false});
            argv.push_back("--mcp-config");
            argv.push_back(json_compact(mcp_search_config(*search)));
        }
    }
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
    if (auto p = plat::path_with_shim(own_path ? std::optional<std::string>(own_path) : std::nullopt))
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
    AgentStreams streams;
    if (child->err) {
        tail = std::make_shared<StderrTail>();
        stderr_done = std::make_shared<DoneChannel>(io, 1);
        auto strand = asio::make_strand(io);
        streams.err = std::make_shared<AgentLineReader>(plat::pipe_stream(strand, std::move(child->err)),
                                                        kAgentStderrLineMax);
        spawn_held(strand, hold, stderr_task(sid, streams.err, tail, stderr_done));
    }
    auto lines = std::make_shared<AgentLineChannel>(io, kAgentLineCapacity);
    auto [feeder, feed] = feed_new(io.get_executor());
    auto marks = std::make_shared<OutputMarks>();
    {
        auto strand = asio::make_strand(io);
        streams.out = std::make_shared<AgentLineReader>(plat::pipe_stream(strand, std::move(child->out)),
                                                        kAgentStdoutLineMax);
        spawn_held(strand, hold, stdout_pump(sid, streams.out, lines, feed, marks));
    }
    auto loop_done = std::make_shared<FlagsChannel>(io, 1);
    spawn_held(asio::make_strand(io), hold, event_loop_run(m, sid, lines, loop_done));
    {
        auto strand = asio::make_strand(io);
        auto stream = plat::pipe_stream(strand, std::move(child->in));
        spawn_held(strand, hold, feed_writer_task(fmt::format("agent:{}", sid), std::move(stream), feed));
    }
    auto claimed = std::make_shared<DoneChannel>(io, 1);
    spawn_held(asio::make_strand(io), hold,
               agent_exit_watcher(m, sid, std::move(*child), pid, created_ms, claimed, loop_done, stderr_done, tail,
                                  streams, feed, marks));

    // 20, 21. Feeder and claim.
    m->tables.feeders.put(sid, feeder);
    co_await agent_claim_write(m, sid, directory, pid);
    claimed->try_send(boost::system::error_code{});
    co_return feeder;
}

}  // namespace tarn::session
