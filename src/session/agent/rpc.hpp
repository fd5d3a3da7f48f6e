// The request side of an agent driven by JSON frames on its stdin, one a line (Codex's
// app-server, Pi in rpc mode): the requests waiting on their replies, the running turn's done
// slot, the mark that the process is gone; the call that sends a request and waits for its reply
// under a time limit; and the pump that hands the session's queued lines to the agent one turn at
// a time. Each agent keeps its own frame shapes and turn requests.
// Thread-safe: each table has its own lock, held for one lookup, insert, removal or swap, never
// across a wait; the exited mark is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "mesh/sockets/wiresock.hpp"
#include "session/agent/feed.hpp"
#include "session/agent/lines.hpp"
#include "session/turn/eventloop.hpp"

namespace tarn::session {

// What waits on an agent's answers, by the id the answer will name: each is put once and taken out
// once (by its answer, its time-out or the process's end).
template <class T>
class AgentWaiters {
public:
    // Puts `w` under `id`; what waited there before, if anything.
    std::shared_ptr<T> put(const std::string& id, std::shared_ptr<T> w) {
        std::lock_guard lk(mu_);
        return std::exchange(waiting_[id], std::move(w));
    }
    std::shared_ptr<T> take(const std::string& id) {
        std::lock_guard lk(mu_);
        auto it = waiting_.find(id);
        if (it == waiting_.end()) return nullptr;
        auto w = std::move(it->second);
        waiting_.erase(it);
        return w;
    }
    std::unordered_map<std::string, std::shared_ptr<T>> take_all() {
        std::lock_guard lk(mu_);
        return std::exchange(waiting_, {});
    }

private:
    std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<T>> waiting_;
};

// One line of an agent's output as the JSON object it should be; nothing for a blank line or
// anything else (the agent's own chatter is not a frame).
std::optional<Json> agent_frame_parse(std::string_view line);

// One reply to a request: its value (null when none), or the error text.
struct AgentReply {
    bool ok = false;
    Json value;
    std::string error;
};
using AgentReplySlot = mesh::Slot<AgentReply>;
// Fired once when the running turn ends: true when it did not end well (aborted, failed, gone).
using AgentTurnDone = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// The requests of one agent process and its running turn.
class AgentCalls {
public:
    // `exited` answers every request once the process is gone ("codex app-server exited").
    explicit AgentCalls(std::string exited);
    AgentCalls(const AgentCalls&) = delete;
    AgentCalls& operator=(const AgentCalls&) = delete;

    void pending_put(const std::string& id, std::shared_ptr<AgentReplySlot> slot);
    // Takes the slot out for the agent's reply to `id`.
    std::shared_ptr<AgentReplySlot> pending_take(const std::string& id);
    // Takes it out for a request that gave up on its reply (a time-out, the process gone).
    std::shared_ptr<AgentReplySlot> pending_drop(const std::string& id);
    // Marks the process gone and answers every pending request with the exited text; later
    // requests fail at once.
    void pending_fail();
    bool has_exited() const { return exited_.load(); }
    const std::string& exited_text() const { return exited_text_; }

    void turn_done_set(std::shared_ptr<AgentTurnDone> slot);
    // Sets the slot of a turn that a request opens (the pump's): the agent has the turn only once
    // it has answered the request named by `turn_opener_set`, and a turn it never had is owed no
    // answer when the process goes.
    void turn_arm(std::shared_ptr<AgentTurnDone> slot);
    void turn_opener_set(const std::string& id);
    // Takes the turn-done slot out and fires it; whether it held a turn the agent had. The slot is
    // set from a turn's start to its end, so one still set when the process goes is a turn left
    // unanswered.
    bool turn_done_signal(bool bad);

private:
    const std::string exited_text_;
    mutable std::mutex done_mu_;
    AgentWaiters<AgentReplySlot> pending_;
    std::shared_ptr<AgentTurnDone> turn_done_;
    // Of an armed turn that a request opens: that request's id (empty until it is sent), and
    // whether the agent has answered it.
    std::optional<std::string> opener_;
    bool opener_answered_ = false;
    std::atomic<bool> exited_{false};
};

// Sends the request `line`, whose reply will name `id`, on `out` and waits at most `limit` for
// it. Errors: "{what} timed out", "{what}: client dropped", the exited text, or the reply's own.
// `calls` must outlive the call (its owner is held by the caller).
asio::awaitable<Result<Json>> agent_call(AgentCalls& calls, std::shared_ptr<AgentFrameChannel> out, std::string id,
                                         std::string line, std::string what,
                                         std::chrono::steady_clock::duration limit);

// Hands each line of the agent's output to `handle` (a callable taking the line's text and
// returning the task that handles it) until the output ends, then ends `rows`. The head of an
// over-long line is no JSON and is skipped.
template <class Handle>
asio::awaitable<void> agent_frames_read(std::shared_ptr<AgentLineReader> out, std::shared_ptr<AgentLineChannel> rows,
                                        Handle handle) {
    while (auto line = co_await out->next()) {
        if (line->cut) continue;
        co_await handle(line->text);
    }
    co_await agent_lines_finish(std::move(rows));
}

// Sends each row, compact, until the channel refuses one.
asio::awaitable<void> agent_rows_send(std::vector<Json> rows, std::shared_ptr<AgentLineChannel> out);
// Sends each row as it is built, for the loop to take without reading it back from text, until the
// channel refuses one; `line_size` is the length of the agent's line the rows came from.
asio::awaitable<void> agent_rows_pass(std::vector<Json> rows, std::shared_ptr<AgentLineChannel> out,
                                      size_t line_size);

// The text of a queued line: the content text of its `message` (or of the whole value); a line
// that is not JSON is used whole.
std::string agent_turn_text(const std::string& line);

// Starts one turn with the text of a queued line; the request's reply or its error.
using AgentTurnStart = std::function<asio::awaitable<Result<Json>>(std::string text)>;
// Takes the session's queued lines one turn at a time until the feed ends or the process is gone.
// A line's write succeeds once the agent has answered the request that opens its turn; a process
// that goes before it answers has its line refused (once the feed is closed), so its sender starts
// a fresh agent for it. A turn the living agent will not start is logged ("[tarnkit:{tag}] turn
// failed: …") and becomes an error result row, which answers its line. The next line waits for the
// running turn to end. `start` returns the task of a coroutine function that takes what it needs
// by value, and names its opening request with `AgentCalls::turn_opener_set`.
asio::awaitable<void> agent_turn_pump(std::string tag, AgentCalls& calls, std::shared_ptr<Feed> feed,
                                      std::shared_ptr<AgentLineChannel> rows, AgentTurnStart start);

}  // namespace tarn::session
