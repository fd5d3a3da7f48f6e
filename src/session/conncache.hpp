// A keyed cache of open document or log sockets, one per name, shared by every task that writes
// to that document or log. It opens a socket on a miss and keeps the number of open sockets near
// its cap (128) by closing the least recently used idle ones. A socket is idle when nothing is in
// flight on it and nobody outside the cache holds it: every operation on a socket holds a copy of
// its handle while it runs, so a handle held only by the cache (use count 1) has no request in
// flight and no task waiting on it; the socket just handed out, or one a task keeps, is never
// closed. Thread-safe: the map's lock is held only to look up, stamp, insert, remove or choose,
// never while opening or closing a socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/result.hpp"
#include "mesh/sockets/docwire.hpp"
#include "mesh/sockets/logwire.hpp"

namespace tarn::session {

namespace asio = boost::asio;

inline constexpr size_t kSocketCap = 128;

template <class Handle>
class ConnectionCache {
public:
    using Opener = std::function<asio::awaitable<Result<Handle>>(std::string name)>;

    // `kind` ("doc" or "log") names the cache in its log lines.
    ConnectionCache(std::string kind, Opener open, size_t cap = kSocketCap);
    ConnectionCache(const ConnectionCache&) = delete;
    ConnectionCache& operator=(const ConnectionCache&) = delete;

    // An open socket for `name`: the cached one while it is open, else a new one (whose open
    // error is returned, leaving the cache unchanged).
    asio::awaitable<Result<Handle>> get(std::string name);
    // Takes the socket for `name` out of the cache (null when there is none); the caller closes it.
    Handle take(const std::string& name);

    size_t size() const;
    uint64_t evicted_total() const { return evicted_.load(); }
    const std::string& kind() const { return kind_; }

private:
    struct Entry {
        Handle conn;
        uint64_t tick = 0;
    };

    const std::string kind_;
    const Opener open_;
    const size_t cap_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
    std::atomic<uint64_t> ticks_{0};
    std::atomic<uint64_t> evicted_{0};
};

extern template class ConnectionCache<mesh::DocHandle>;
extern template class ConnectionCache<mesh::LogHandle>;

using DocCache = ConnectionCache<mesh::DocHandle>;
using LogCache = ConnectionCache<mesh::LogHandle>;

// The cache's socket for `name` (both kinds).
inline asio::awaitable<Result<mesh::DocHandle>> doc_conn(DocCache& cache, std::string name) {
    return cache.get(std::move(name));
}
inline asio::awaitable<Result<mesh::LogHandle>> log_conn(LogCache& cache, std::string name) {
    return cache.get(std::move(name));
}

// Closes an evicted socket and waits until its close is queued.
asio::awaitable<void> doc_conn_close(mesh::DocHandle c);
asio::awaitable<void> doc_conn_close(mesh::LogHandle c);

// Whether an eviction that brings the total to `total` is logged: the first three, then every
// hundredth.
bool eviction_logged(uint64_t total);

}  // namespace tarn::session
