// The client side of a Codex app-server: JSON-RPC 2.0 requests with their ids and awaited replies,
// the handshake that opens or resumes a thread, the turn pump that turns the session's queued
// lines into `turn/start` requests one turn at a time, the reader that answers the server's
// approval requests from the session's permission mode and turns its notifications into Claude
// stream-json rows, and the stdin writer and stderr logger of the process. The request table and
// the turn pump are the shared ones of session/agent/rpc. Thread-safe: every field of the shared client has its own lock or is atomic; locks are
// held for one lookup, insert, removal or copy, never across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "session/agent/feed.hpp"
#include "session/agent/rpc.hpp"
#include "session/codex/decode.hpp"
#include "session/turn/eventloop.hpp"

namespace tarn::session {

class StderrTail;

inline constexpr size_t kCodexWriterCapacity = 64;
inline constexpr size_t kCodexFinishedTurnsKept = 64;
inline constexpr std::chrono::seconds kCodexInitializeLimit{30};
inline constexpr std::chrono::seconds kCodexThreadLimit{60};
inline constexpr std::chrono::seconds kCodexTurnLimit{60};
inline constexpr std::chrono::seconds kCodexInterruptLimit{10};

// The permission mode's two indices: approval policy ("untrusted", "on-request", "on-failure",
// "never"; "on-failure" is never produced, Codex no longer takes it) and sandbox ("read-only",
// "workspace-write", "danger-full-access").
struct CodexPolicy {
    uint8_t approval = 3;
    uint8_t sandbox = 2;
};
// Exact, case-sensitive; a missing mode is "bypassPermissions".
CodexPolicy codex_policy_for(const std::optional<std::string>& permission_mode);
std::string_view codex_approval_text(uint8_t approval);
std::string_view codex_sandbox_text(uint8_t sandbox);         // the thread's `sandbox`
std::string_view codex_sandbox_policy_type(uint8_t sandbox);  // the turn's `sandboxPolicy.type`

using CodexLineChannel = AgentFrameChannel;
using CodexTurnDone = AgentTurnDone;

// The parts shared by every handle on one app-server.
class CodexClient {
public:
    CodexClient(std::shared_ptr<CodexLineChannel> writer, CodexPolicy policy, std::optional<std::string> model,
                std::optional<std::string> system_prompt);

    const std::shared_ptr<CodexLineChannel> writer;
    const CodexPolicy policy;
    const std::optional<std::string> system_prompt;  // trimmed; none when blank
    std::atomic<uint64_t> next_id{1};

    std::optional<std::string> thread_id() const;
    void set_thread_id(std::optional<std::string> id);
    std::optional<std::string> turn_id() const;
    void set_turn_id(std::optional<std::string> id);
    std::optional<std::string> model() const;
    void set_model(std::optional<std::string> model);

    // Its requests and running turn; every request fails with "codex app-server exited" once the
    // process is gone.
    AgentCalls calls{"codex app-server exited"};
    // The process is gone: every pending request is answered and the running turn ends. Whether a
    // turn was still running (started and never ended).
    bool exited();
    void turn_done_set(std::shared_ptr<CodexTurnDone> slot) { calls.turn_done_set(std::move(slot)); }

    // Records a turn whose end was reported; whether it was already recorded.
    bool finished_note(const std::string& turn_id);
    bool finished_has(const std::string& turn_id) const;

private:
    mutable std::mutex thread_mu_, turn_mu_, model_mu_, finished_mu_;
    std::optional<std::string> thread_id_;
    std::optional<std::string> turn_id_;
    std::optional<std::string> model_;
    std::deque<std::string> finished_;
};

// The request and its reply's `result`, or the error text: the peer's `error.message` ("error"
// when it has none), "codex {method} timed out", "codex {method}: client dropped" or "codex
// app-server exited". `opens_turn`: the request opens the armed turn (`AgentCalls::turn_arm`).
asio::awaitable<Result<Json>> codex_rpc_call(std::shared_ptr<CodexClient> c, std::string method, Json params,
                                             std::chrono::steady_clock::duration limit, bool opens_turn = false);
// Queues one frame for the app-server's stdin, waiting for room; a closed writer drops it.
asio::awaitable<void> codex_frame_send(std::shared_ptr<CodexClient> c, Json frame);

// `initialize`, `initialized`, `skills/extraRoots/set` (only with roots), then `thread/resume` of
// `resume_thread` or `thread/start`. The thread id is kept on the client.
asio::awaitable<Result<void>> codex_handshake(std::shared_ptr<CodexClient> c, std::string cwd,
                                              std::vector<std::string> skill_roots,
                                              std::optional<std::string> resume_thread);

// The `turn/start` params of one turn.
Json codex_turn_params(const CodexClient& c, const std::string& thread_id, const std::string& text);
// The text of a queued line (agent_turn_text).
inline std::string codex_turn_text(const std::string& line) { return agent_turn_text(line); }

// Handles one line of the app-server's output; the rows it gives are sent on `rows`.
asio::awaitable<void> codex_line_handle(std::shared_ptr<CodexClient> c, CodexDecoderState& st, std::string_view line,
                                        std::shared_ptr<AgentLineChannel> rows);
// The frame answering a server request, by the client's sandbox.
Json codex_server_request_reply(const CodexClient& c, const Json& msg);

// The tasks of one app-server. The event loop ends its rows with agent_lines_finish.
asio::awaitable<void> codex_event_loop(std::shared_ptr<CodexClient> c, std::shared_ptr<AgentLineReader> out,
                                       CodexDecoderState st, std::shared_ptr<AgentLineChannel> rows);
asio::awaitable<void> codex_turn_pump(std::shared_ptr<CodexClient> c, std::shared_ptr<Feed> turns,
                                      std::shared_ptr<AgentLineChannel> rows);
asio::awaitable<void> codex_stdin_writer(std::shared_ptr<CodexLineChannel> lines, asio::posix::stream_descriptor in);
asio::awaitable<void> codex_stderr_logger(std::string session_id, std::shared_ptr<AgentLineReader> err,
                                          std::shared_ptr<StderrTail> tail = nullptr);

}  // namespace tarn::session
