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

#include "session/agentenv.hpp"
#include "session/feed.hpp"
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

// Reads the stream line by line, logging each non-blank line and keeping it in the tail.
asio::awaitable<void> stderr_reader(std::string session_id, asio::posix::stream_descriptor stream,
                                    std::shared_ptr<StderrTail> tail);

// Starts the agent and answers its feeder, or the one-line error.
asio::awaitable<Result<std::shared_ptr<FeedSender>>> claude_spawn(ManagerHandle m, std::string session_id,
                                                                   std::string directory);

}  // namespace tarn::session
