// The bridge's HTTP client: each mesh call to a bridged process becomes one POST to the process's
// local port, sent on a kept-alive connection when one is idle. Connections are pooled per port,
// at most a few idle ones each, and an idle one is let go after a few seconds, so a program that
// restarts on its port meets fresh connections. A connection is made on the caller's executor and
// reused only by callers on that same executor, so a bridge that runs on its mesh link's strand
// keeps the local exchange on the link's thread. Thread-safe: a connection serves one request at a
// time, taken out of the pool for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::daemon {

struct BridgeAnswer {
    unsigned status = 0;
    std::string body;
};

// POSTs `body` (JSON text) to `target` on 127.0.0.1:`port` and returns the whole answer, whatever
// its status. A kept-alive connection that the program closed while it sat idle (the answer ends
// before its first byte) is replaced by a fresh one once. Errors: the system's text ("Connection
// refused", ...), or, when `deadline` passes first, "no reply within {n}s (client deadline) for
// POST {url} — the request may have been delivered and acted on; only the answer is missing".
boost::asio::awaitable<Result<BridgeAnswer>> bridge_post(uint16_t port, std::string target, std::string body,
                                                        std::chrono::milliseconds deadline);

// The head bridge_post sends before a body of `body_size` bytes, written into `out` (whose
// capacity a connection keeps from one request to the next).
void bridge_request_head(std::string& out, uint16_t port, std::string_view target, size_t body_size);

}  // namespace tarn::daemon
