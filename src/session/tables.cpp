#include "session/tables.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"

namespace tarn::session {

AsyncLock::AsyncLock() : slot_(runtime().io().get_executor(), 1) {}

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
    // A free lock is taken at once: a send that could complete now still completes through the
    // executor's queue, which lets every task queued before it run first (a send's other half among
    // them) and costs a wake-up. A waiter fills the slot as soon as it frees, so taking it this way
    // never jumps a queue.
    if (slot_.try_send(boost::system::error_code{})) co_return Guard(this);
    // The send waits while another holder's token fills the slot.
    co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Guard(this);
}

std::optional<AsyncLock::Guard> AsyncLock::try_lock() {
    if (!slot_.try_send(boost::system::error_code{})) return std::nullopt;
    return Guard(this);
}

void AsyncLock::unlock() { slot_.try_receive([](boost::system::error_code) {}); }

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& o) noexcept {
    if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
    }
    return *this;
}

void AsyncLock::Guard::release() {
    if (auto* l = std::exchange(lock_, nullptr)) l->unlock();
}

namespace {

// Locks still held when their runtime ended. Never freed, and reachable to the end of the process
// (the list itself is never destroyed), so no exit-time check counts them as lost.
std::vector<AsyncLock*>& held_over() {
    static auto* kept = new std::vector<AsyncLock*>;
    return *kept;
}

}  // namespace

AsyncLock& RuntimeLock::get() {
    AsyncLock* made = nullptr;
    {
        std::lock_guard lk(mu_);
        if (lock_) return *lock_;
        lock_ = made = new AsyncLock;
    }
    runtime().at_end([this, made] { drop(made); });
    return *made;
}

void RuntimeLock::drop(AsyncLock* made) {
    std::lock_guard lk(mu_);
    if (lock_ == made) lock_ = nullptr;
    if (auto free = made->try_lock()) {
        free->release();
        delete made;
        return;
    }
    held_over().push_back(made);
}

KeyedLocks::Guard::~Guard() {
    inner_.release();
    if (owner_) owner_->let_go(key_, alone_);
}

asio::awaitable<KeyedLocks::Guard> KeyedLocks::lock(std::string key) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lk(mu_);
        auto& slot = map_[key];
        if (!slot) slot = std::make_shared<Entry>();
        // The key is free: each turn of a session takes it this way, with nothing built to wait on.
        if (++slot->users == 1) {
            slot->held_alone = true;
            entry = nullptr;
        } else {
            if (!slot->lock) {
                slot->lock = std::make_unique<AsyncLock>();
                // The place of a user holding the key alone, so that this one waits for it.
                if (slot->held_alone) slot->first = slot->lock->try_lock();
            }
            entry = slot;
        }
    }
    if (!entry) co_return Guard(this, std::move(key), AsyncLock::Guard{}, true);
    // Registered as a user, this task keeps the entry in the map; a wait abandoned before the
    // lock came lets go here.
    struct Pending {
        KeyedLocks* owner;
        const std::string* key;
        bool armed = true;
        ~Pending() {
            if (armed) owner->let_go(*key, false);
        }
    } pending{this, &key};
    AsyncLock::Guard inner = co_await entry->lock->lock();
    pending.armed = false;
    co_return Guard(this, std::move(key), std::move(inner));
}

size_t KeyedLocks::size() const {
    std::lock_guard lk(mu_);
    return map_.size();
}

void KeyedLocks::let_go(const std::string& key, bool alone) {
    std::shared_ptr<Entry> entry;  // keeps the lock for `first`'s release, outside the table's lock
    std::optional<AsyncLock::Guard> first;
    {
        std::lock_guard lk(mu_);
        auto it = map_.find(key);
        if (it == map_.end()) return;
        entry = it->second;
        if (alone) {
            entry->held_alone = false;
            first = std::move(entry->first);
            entry->first.reset();
        }
        if (--entry->users == 0) map_.erase(it);
    }
    // Hands the key to the first waiter, if one came while it was held alone.
    first.reset();
}

std::optional<uint32_t> agent_pid_get(const SessionTables& t, const std::string& id) { return t.agent_pids.get(id); }
std::optional<uint32_t> agent_pid_remove(SessionTables& t, const std::string& id) { return t.agent_pids.remove(id); }
void agent_pid_set(SessionTables& t, const std::string& id, uint32_t pid) { t.agent_pids.put(id, pid); }

void sessions_set_flag(SessionTables& t, const std::string& id, StopMark mark) { t.stop_marks.put(id, mark); }
StopMark sessions_take_flag(SessionTables& t, const std::string& id) {
    return t.stop_marks.remove(id).value_or(StopMark::none);
}

std::optional<std::shared_ptr<CodexDriver>> codex_driver_get(const SessionTables& t, const std::string& id) {
    return t.codex_drivers.get(id);
}
std::optional<std::shared_ptr<PiDriver>> pi_driver_get(const SessionTables& t, const std::string& id) {
    return t.pi_drivers.get(id);
}

std::optional<std::shared_ptr<Feeder>> sessions_remove_handle(SessionTables& t, const std::string& id) {
    return t.feeders.remove(id);
}
std::optional<std::shared_ptr<CodexDriver>> codex_sessions_remove(SessionTables& t, const std::string& id) {
    return t.codex_drivers.remove(id);
}
std::optional<std::shared_ptr<PiDriver>> pi_sessions_remove(SessionTables& t, const std::string& id) {
    return t.pi_drivers.remove(id);
}
std::optional<AskLedger> pending_requests_remove(SessionTables& t, const std::string& id) {
    return t.pending_requests.remove(id);
}

std::shared_ptr<AsyncLock> start_lock_for(SessionTables& t, const std::string& id) {
    return t.start_locks.with_map([&](auto& map) {
        // A count of 1 is the map's own reference: no start holds or awaits that lock, and none
        // can get it without this map's lock, so dropping it loses nothing.
        if (map.size() > kStartLocksKept)
            std::erase_if(map, [&](const auto& kv) { return kv.first != id && kv.second.use_count() == 1; });
        auto& slot = map[id];
        if (!slot) slot = std::make_shared<AsyncLock>();
        return slot;
    });
}

}  // namespace tarn::session
