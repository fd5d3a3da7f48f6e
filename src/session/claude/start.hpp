// Starting Claude Code for a session: the command line, the environment, the context probe, the
// inference route, the process (leader of its own group, stamped with its owner), the isolation
// record, the tasks that live as long as the agent (stderr reader, stdout pump, event loop, stdin
// writer, exit watcher) and the claim. The result is the session's feeder.
// Thread-safe: starts of one session are serialised by the caller's start lock; the tables are
// taken one at a time.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "session/agent/env.hpp"
#include "session/agent/feed.hpp"
#include "session/manager.hpp"

namespace tarn::session {

// The last 20 non-blank stderr lines of an agent, each cut to 400 characters and "…".
class StderrTail {
public:
    static constexpr size_t kLines = 20;
    static constexpr size_t kLineChars = 400;
    void push(std::string_view line);
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mu_;
    std::deque<std::string> lines_;
};

// The longest line kept of an agent's stdout and of its stderr; the rest of a longer line is
// skipped up to its end.
inline constexpr size_t kAgentStdoutLineMax = size_t(64) << 20;
inline constexpr size_t kAgentStderrLineMax = size_t(64) << 10;

// Reads an agent's output stream line by line, never holding more than one bounded line: a line
// longer than the bound is delivered cut (once) and its rest is skipped up to its end, so it is
// never read as a line of its own. `end` lets a reader whose writer is known to be gone stop
// waiting for an end of stream that a leftover holder of the pipe may never send: what is in the
// pipe already is still read. Used from the stream's executor, which `end` posts to; held by
// shared pointer.
class AgentLineReader : public std::enable_shared_from_this<AgentLineReader> {
public:
    AgentLineReader(asio::posix::stream_descriptor stream, size_t max_line);

    struct Line {
        std::string text;  // without its line end (and a '\r' before it)
        bool cut = false;  // the line was longer than the bound; this is its head
    };
    // The next line; nothing at the end of the stream (or once ended and drained).
    asio::awaitable<std::optional<Line>> next();
    // Reads what the pipe holds now without waiting for more, then reports the end.
    void end();
    size_t max_line() const { return max_; }

private:
    std::optional<Line> take_line();
    // One read of what the pipe holds, without waiting; false when nothing more is to be had.
    bool read_now();

    asio::posix::stream_descriptor stream_;
    const size_t max_;
    std::vector<char> chunk_;  // one read's worth, reused: the reader allocates nothing per read
    std::string buf_;
    size_t scanned_ = 0;     // no line end in buf_ before this
    bool skipping_ = false;  // inside the rest of a cut line
    bool ending_ = false;
    bool eof_ = false;
    size_t drained_ = 0;  // read since the end was asked for
};

// What the event loop reports when the agent's output ends.
struct EventLoopFlags {
    bool lastTurnFinished = false;
    bool producedOutput = false;
};

// The program: TARNKIT_AGENT_COMMAND when set and not empty, else "claude".
std::string claude_command(const SessionManager& m);

// The base arguments of a start, in order.
std::vector<std::string> claude_base_args(const std::string& system_prompt, const std::optional<std::string>& resume_id,
                                          bool chrome);

// The environment of a plain start before the context probe: CLAUDECODE removed, the session
// variables, then the Claude environment.
AgentEnv claude_spawn_env(const SessionManager& m, const std::string& session_id, const std::string& directory);

// One attempt to patch the session's state document; on success the registry summary and the
// live row follow. A connection failure or a refused patch is the error.
asio::awaitable<Result<void>> session_state_patch(ManagerHandle m, std::string session_id, Json patch);

// Reads the stream line by line, logging each non-blank line and keeping it in the tail; a line
// over the stderr bound is logged cut, with one line saying so.
asio::awaitable<void> stderr_reader(std::string session_id, asio::posix::stream_descriptor stream,
                                    std::shared_ptr<StderrTail> tail);
asio::awaitable<void> stderr_reader(std::string session_id, std::shared_ptr<AgentLineReader> reader,
                                    std::shared_ptr<StderrTail> tail);

// Starts the agent and answers its feeder, or the one-line error.
asio::awaitable<Result<std::shared_ptr<FeedSender>>> claude_spawn(ManagerHandle m, std::string session_id,
                                                                   std::string directory);

}  // namespace tarn::session
