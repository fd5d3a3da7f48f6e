// The per-session tables of a session manager and the locks they use. Every table is a map from
// session id to a value behind its own std::mutex, held for one lookup, insert or removal and
// never across an await; no routine holds two table locks at once. The per-session locks handed
// out by `start_locks` and by KeyedLocks are awaitable and may be held across a start or a write.
// Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/json.hpp"

namespace tarn::session {

namespace asio = boost::asio;

// An asynchronous lock: waiters are suspended, never blocking a thread, and get it in turn.
class AsyncLock {
public:
    AsyncLock();
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncLock* l) : lock_(l) {}
        Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept;
        ~Guard() { release(); }
        void release();

    private:
        AsyncLock* lock_ = nullptr;
    };

    asio::awaitable<Guard> lock();
    // The lock when it is free now; an empty guard otherwise.
    std::optional<Guard> try_lock();

private:
    friend class Guard;
    void unlock();
    // Holding the lock is having put the one token into this one-slot channel.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

// A process-wide AsyncLock that lives no longer than the runtime it was made on (a static
// AsyncLock would be destroyed after the runtime's I/O context it is built on). Made on first use
// on a running runtime; at the end of that runtime's shutdown it is destroyed when nobody holds it,
// and otherwise left, unreleased, to the process: a task frame still holding it lets go of it when
// the context destroys the frame. Thread-safe.
class RuntimeLock {
public:
    RuntimeLock() = default;
    RuntimeLock(const RuntimeLock&) = delete;
    RuntimeLock& operator=(const RuntimeLock&) = delete;

    AsyncLock& get();

private:
    void drop(AsyncLock* made);

    std::mutex mu_;
    AsyncLock* lock_ = nullptr;
};

// A lock per key, kept while the key has users (holders and waiters) and dropped when its last
// user lets go. A user that finds the key free holds it without building anything that waits:
// the waitable lock is made only when a second user comes while the key is held.
class KeyedLocks {
public:
    class Guard {
    public:
        Guard(KeyedLocks* owner, std::string key, AsyncLock::Guard inner, bool alone = false)
            : owner_(owner), key_(std::move(key)), inner_(std::move(inner)), alone_(alone) {}
        Guard(Guard&& o) noexcept
            : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)), inner_(std::move(o.inner_)),
              alone_(o.alone_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard();

    private:
        KeyedLocks* owner_;
        std::string key_;
        AsyncLock::Guard inner_;
        bool alone_;  // held without the waitable lock
    };

    asio::awaitable<Guard> lock(std::string key);
    size_t size() const;

private:
    struct Entry {
        size_t users = 0;
        // Held by a user that found the key free.
        bool held_alone = false;
        // Made when a second user comes; `first` is the place in it taken for a user holding
        // the key alone, given up when that user lets go.
        std::unique_ptr<AsyncLock> lock;
        std::optional<AsyncLock::Guard> first;
    };
    void let_go(const std::string& key, bool alone);

    mutable std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<Entry>> map_;
};

// A map from session id to V behind its own lock; every operation takes it once.
template <class V>
class SessionTable {
public:
    std::optional<V> get(const std::string& id) const {
        std::lock_guard lk(mu_);
        if (map_.empty()) return std::nullopt;
        auto it = map_.find(id);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    bool has(const std::string& id) const {
        std::lock_guard lk(mu_);
        return map_.contains(id);
    }
    void put(const std::string& id, V v) {
        std::lock_guard lk(mu_);
        map_.insert_or_assign(id, std::move(v));
    }
    // The entry, made by `make` when there is none.
    template <class F>
    V get_or_put(const std::string& id, F&& make) {
        std::lock_guard lk(mu_);
        auto it = map_.find(id);
        if (it == map_.end()) it = map_.emplace(id, make()).first;
        return it->second;
    }
    // Runs `edit` on the entry (made empty when there is none) under the lock; `edit` must not
    // block or await.
    template <class F>
    void update(const std::string& id, F&& edit) {
        std::lock_guard lk(mu_);
        edit(map_[id]);
    }
    // Removes the entry and answers it.
    std::optional<V> remove(const std::string& id) {
        std::lock_guard lk(mu_);
        if (map_.empty()) return std::nullopt;
        auto it = map_.find(id);
        if (it == map_.end()) return std::nullopt;
        V v = std::move(it->second);
        map_.erase(it);
        return v;
    }
    // The keys, in no particular order.
    std::vector<std::string> ids() const {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        out.reserve(map_.size());
        for (const auto& [k, v] : map_) out.push_back(k);
        return out;
    }
    size_t size() const {
        std::lock_guard lk(mu_);
        return map_.size();
    }
    // Runs `fn` on the whole map under the lock and answers its value, for a look and a change
    // that must be one step; `fn` must not block or await.
    template <class F>
    auto with_map(F&& fn) {
        std::lock_guard lk(mu_);
        return fn(map_);
    }

private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, V> map_;
};

// The sending end into a session's running agent (the agent start supplies the real one).
class Feeder {
public:
    virtual ~Feeder() = default;
    // The agent's end has gone: nothing sent will be read.
    virtual bool closed() const = 0;
    // Whether the process `pid` has ended, when this feeder holds that process's handle; nothing
    // when it holds none, or another's.
    virtual std::optional<bool> process_ended(uint32_t) const { return std::nullopt; }
};

// The drivers of Codex and Pi sessions; filled in by the starts that own them.
class CodexClient;
// A running Codex app-server's client (empty in a driver made without one).
struct CodexDriver {
    std::shared_ptr<CodexClient> client;
};
class PiClient;
// A running pi process's client (empty in a driver made without one).
struct PiDriver {
    std::shared_ptr<PiClient> client;
};

// A question the agent is waiting on: the control request the answer must name, the id it is
// published and answered under (the tool use id, else the request id), the tool input as the
// agent sent it, when it was recorded (Unix ms), and the tool it is published as.
struct PendingAsk {
    std::string request_id;
    std::string id;
    Json input;
    uint64_t createdAt = 0;
    std::string tool = "AskUserQuestion";
};

// A session's questions: the open ones in arrival order; the last 20 finished ones, oldest first,
// each with the record published for it; and the ids pushed out of `completed` that the next
// publish must still write as gone.
struct AskLedger {
    std::vector<PendingAsk> pending;
    std::vector<std::pair<std::string, Json>> completed;
    std::vector<std::string> forget;
};

// Why an agent is being stopped; the exit watcher reads `none` when no mark was set.
enum class StopMark : uint8_t {
    asked = 0,          // stopped by a person or an operation (stop, restart, archive)
    hibernated = 1,     // evicted while idle
    drain_idle = 2,     // daemon drain of an idle session
    replaced = 3,       // stopped to be replaced by a new start
    evicted_busy = 4,   // evicted mid-work after recording an interrupted turn
    drain_busy = 5,     // daemon drain of a busy session
    none = 6,
};

// One key of the send idempotency table: in flight since `at` while `reply` is empty, else done
// with the first call's reply, stored at `at` (Unix ms).
struct IdemEntry {
    uint64_t at = 0;
    std::optional<Json> reply;
};

// The send idempotency table, keyed by "<session id>/<idemKey>".
struct IdemTable {
    mutable std::mutex mu;
    std::unordered_map<std::string, IdemEntry> entries;
};

// The "<session id>/<localId>" keys of messages this daemon has written to an agent.
struct FedKeys {
    mutable std::mutex mu;
    std::unordered_set<std::string> keys;
};

// A caller waiting for a session's turn to end; signalled once. A waiter that has gone away
// leaves only its expired pointer behind, which the wake skips.
using TurnSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The round of user messages an agent has been given since it was last idle.
struct UserRound {
    struct Message {
        std::string text;
        std::string source;  // "human", "autopilot", …
    };
    std::vector<Message> messages;  // at most 64, oldest dropped first
    std::vector<std::string> sources;  // in order, a source repeated back to back kept once
    uint64_t dropped = 0;

    // The agent's side of the round: its tool calls, oldest first, at most kRoundToolsKept, each
    // with its tool-use id (empty when the call had none) at the same place in `toolIds`.
    struct ToolCall {
        enum class Status : uint8_t { pending, ok, failed };
        std::string name;
        std::string detail;
        Status status = Status::pending;
        bool operator==(const ToolCall&) const = default;
    };
    // Double-ended: once the cap is reached, every new call pushes out the oldest.
    std::deque<ToolCall> tools;
    std::deque<std::string> toolIds;
    std::string lastText;       // the agent's last text block that was not blank
    uint64_t toolsDropped = 0;  // calls pushed out of `tools` by the cap
};
inline constexpr size_t kRoundToolsKept = 400;

// A session's token use over the last hour: (Unix ms, tokens) pairs, oldest first, and their
// total (saturating).
struct UsageWindow {
    std::deque<std::pair<uint64_t, uint64_t>> pairs;
    uint64_t total = 0;
};

// The per-session tables of one session manager.
struct SessionTables {
    SessionTable<std::shared_ptr<Feeder>> feeders;
    SessionTable<uint32_t> agent_pids;  // the agent process this daemon started
    SessionTable<StopMark> stop_marks;
    SessionTable<std::shared_ptr<AsyncLock>> start_locks;
    SessionTable<std::shared_ptr<CodexDriver>> codex_drivers;
    SessionTable<std::shared_ptr<PiDriver>> pi_drivers;
    SessionTable<AskLedger> pending_requests;  // edited only under its lock (with_map, update)
    // Held from building a session's question picture to writing it, so an older picture never
    // lands over a newer one.
    KeyedLocks ask_publish_order;
    SessionTable<uint64_t> env_revisions;
    SessionTable<uint64_t> prompt_revisions;
    SessionTable<Json> llm_routes;
    SessionTable<Json> served_models;
    SessionTable<std::string> user_stops;   // a person's stop, with its reason
    SessionTable<std::string> turn_errors;  // the error the last turn ended in
    SessionTable<uint64_t> answering_seqs;   // seq of the last user message written to the agent
    SessionTable<std::vector<std::weak_ptr<TurnSignal>>> turn_waiters;
    SessionTable<std::string> turn_end_notices;  // a notice owed when the current turn ends
    SessionTable<uint64_t> prompt_notices;  // the workspace prompt revision the session was told of
    SessionTable<UserRound> user_rounds;
    SessionTable<UsageWindow> usage_windows;
    SessionTable<std::deque<std::string>> touched_dirs;  // the last 8 touched folders, oldest first
    IdemTable send_idem;
    FedKeys fed_keys;
};

// The agent pid of a session: the claim writer records it, the exit watcher removes it.
std::optional<uint32_t> agent_pid_get(const SessionTables& t, const std::string& id);
std::optional<uint32_t> agent_pid_remove(SessionTables& t, const std::string& id);
void agent_pid_set(SessionTables& t, const std::string& id, uint32_t pid);

// Sets the session's stop mark, replacing an earlier one.
void sessions_set_flag(SessionTables& t, const std::string& id, StopMark mark);
// Removes the session's mark and answers it; `none` when there was none.
StopMark sessions_take_flag(SessionTables& t, const std::string& id);

std::optional<std::shared_ptr<CodexDriver>> codex_driver_get(const SessionTables& t, const std::string& id);
std::optional<std::shared_ptr<PiDriver>> pi_driver_get(const SessionTables& t, const std::string& id);

// The four removals of a teardown, each answering the removed value or nothing. Callers take
// them one after the other.
std::optional<std::shared_ptr<Feeder>> sessions_remove_handle(SessionTables& t, const std::string& id);
std::optional<std::shared_ptr<CodexDriver>> codex_sessions_remove(SessionTables& t, const std::string& id);
std::optional<std::shared_ptr<PiDriver>> pi_sessions_remove(SessionTables& t, const std::string& id);
std::optional<AskLedger> pending_requests_remove(SessionTables& t, const std::string& id);

// The session's start lock, made on first use; held across a start of the session's agent. When
// more than kStartLocksKept are kept, those of other sessions that nobody holds or waits for are
// dropped first (a holder keeps its own reference, so a lock in use is never replaced).
inline constexpr size_t kStartLocksKept = 256;
std::shared_ptr<AsyncLock> start_lock_for(SessionTables& t, const std::string& id);

}  // namespace tarn::session
