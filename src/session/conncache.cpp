#include "session/conncache.hpp"

#include <algorithm>
#include <vector>

namespace tarn::session {

asio::awaitable<void> doc_conn_close(mesh::DocHandle c) { co_await mesh::doc_close(std::move(c)); }
asio::awaitable<void> doc_conn_close(mesh::LogHandle c) { co_await mesh::log_close(std::move(c)); }

bool eviction_logged(uint64_t total) { return total < 4 || total % 100 == 0; }

template <class Handle>
ConnectionCache<Handle>::ConnectionCache(std::string kind, Opener open, size_t cap)
    : kind_(std::move(kind)), open_(std::move(open)), cap_(cap) {}

template <class Handle>
size_t ConnectionCache<Handle>::size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
}

template <class Handle>
Handle ConnectionCache<Handle>::take(const std::string& name) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return nullptr;
    Handle conn = std::move(it->second.conn);
    entries_.erase(it);
    return conn;
}

template <class Handle>
asio::awaitable<Result<Handle>> ConnectionCache<Handle>::get(std::string name) {
    Handle hit;
    Handle stale;  // dropped outside the lock
    {
        std::lock_guard lk(mu_);
        auto it = entries_.find(name);
        if (it != entries_.end()) {
            if (it->second.conn->open()) {
                it->second.tick = ++ticks_;
                hit = it->second.conn;
            } else {
                stale = std::move(it->second.conn);
                entries_.erase(it);
            }
        }
    }
    if (hit) co_return hit;
    stale.reset();

    auto opened = co_await open_(name);
    if (!opened) co_return fail(opened.error());
    Handle conn = std::move(*opened);

    std::vector<std::pair<std::string, Handle>> victims;
    Handle replaced;
    size_t size_before = 0;
    bool all_busy = false;
    {
        std::lock_guard lk(mu_);
        auto& slot = entries_[name];
        replaced = std::move(slot.conn);
        slot = Entry{conn, ++ticks_};
        size_before = entries_.size();
        if (size_before > cap_) {
            std::vector<std::pair<uint64_t, std::string>> idle;
            for (const auto& [key, e] : entries_)
                if (e.conn.use_count() == 1) idle.emplace_back(e.tick, key);
            std::sort(idle.begin(), idle.end());
            idle.resize(std::min(idle.size(), size_before - cap_));
            for (auto& [tick, key] : idle) {
                auto it = entries_.find(key);
                victims.emplace_back(key, std::move(it->second.conn));
                entries_.erase(it);
            }
            all_busy = victims.empty();
        }
    }
    replaced.reset();

    if (!victims.empty()) {
        std::string names;
        for (auto& [key, c] : victims) {
            co_await doc_conn_close(std::move(c));
            if (!names.empty()) names += ' ';
            names += key;
        }
        uint64_t total = evicted_.fetch_add(victims.size()) + victims.size();
        if (eviction_logged(total))
            fmt::print(stderr,
                       "[tarnkit:{}] connection cache reached its {}-socket cap at {}: closed {} idle conn(s) [{}] — {} "
                       "evicted since this daemon started\n",
                       kind_, cap_, size_before, victims.size(), names, total);
    } else if (all_busy) {
        fmt::print(stderr,
                   "[tarnkit:{}] connection cache is {} over its {}-socket cap ({} held) and every candidate still has "
                   "work on it — holding them rather than cancelling a request. The next open retries.\n",
                   kind_, size_before - cap_, cap_, size_before);
    }
    co_return conn;
}

template class ConnectionCache<mesh::DocHandle>;
template class ConnectionCache<mesh::LogHandle>;

}  // namespace tarn::session
