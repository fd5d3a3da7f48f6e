// Starting Claude Code for a session: the command line, the environment, the context probe, the
// inference route, the process (leader of its own group, stamped with its owner), the isolation
// record, the tasks that live as long as the agent (stderr reader, stdout pump, event loop, stdin
// writer, exit watcher) and the claim. The result is the session's feeder.
// Thread-safe: starts of one session are serialised by the caller's start lock; the tables are
// taken one at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session/agent/env.hpp"
#include "session/agent/feed.hpp"
#include "session/agent/lines.hpp"
#include "session/manager.hpp"

namespace tarn::session {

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

// The environment of a start before the context probe: CLAUDECODE removed, the session variables,
// for a sandboxed one TARNKIT_SESSION_ROOT (its workspace inside the container), then the Claude
// environment.
AgentEnv claude_spawn_env(const SessionManager& m, const std::string& session_id, const std::string& directory,
                          bool sandboxed = false);

// Claude Code refuses its bypass mode (which every start asks for) when it runs as root, unless
// its environment says the machine is a sandbox: IS_SANDBOX exactly "1", or CLAUDE_CODE_BUBBLEWRAP
// set. A start it would refuse fails here, once, with the text that names both ways out; nothing
// when it would run. `lookup` gives a variable as the agent would see it.
std::optional<std::string> claude_root_refusal(const std::string& session_id, bool root,
                                               const std::function<std::optional<std::string>(const char*)>& lookup);

class SandboxStartWatch;

// Starts the agent and answers its feeder, or the one-line error. A sandboxed start looks at
// `watch` (held by the caller since the start began; none: nothing ends it) after each step that
// makes something, and once the start has ended removes what it made and refuses.
asio::awaitable<Result<std::shared_ptr<FeedSender>>> claude_spawn(ManagerHandle m, std::string session_id,
                                                                   std::string directory,
                                                                   const SandboxStartWatch* watch = nullptr);

}  // namespace tarn::session
