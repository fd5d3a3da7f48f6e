// The document socket: one WebSocket to one shared JSON document on the vexil server, read and
// changed with get and merge-patch operations that may run concurrently, each matched to its
// reply by request id ("d1", "d2", ...). A socket never reopens itself: when it dies its waiting
// operations fail and the caller's closed notification fires; the caller opens a new one.
//
// The handle returned by doc_connect is shared by its owners; when the last copy goes, the socket
// is closed. All functions are thread-safe and may be called from any executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "base/result.hpp"
#include "mesh/sockets/wiresock.hpp"

namespace tarn::mesh {

// What a waiting operation receives.
struct DocReply {
    std::string type;
    std::optional<std::string> message;  // text replies only
    std::optional<std::string> body;     // binary replies only: the body as sent, read by the requester
    uint64_t version = 0;
};

// A patch the server answered.
struct PatchOutcome {
    bool conflict = false;
    uint64_t version = 0;     // the new version, or on a conflict the current one
    std::optional<Json> doc;  // on a conflict, the current document
};

namespace detail {
class DocCore;
}

// An owner's handle on an open document socket.
class DocConnection {
public:
    explicit DocConnection(std::shared_ptr<detail::DocCore> core);
    ~DocConnection();
    DocConnection(const DocConnection&) = delete;
    DocConnection& operator=(const DocConnection&) = delete;

    bool open() const;
    Nanos request_timeout() const;
    detail::DocCore& core() const { return *core_; }

private:
    std::shared_ptr<detail::DocCore> core_;
};

using DocHandle = std::shared_ptr<DocConnection>;

// Opens the socket of `doc_id` in the workspace `label` of `server` (ws:// or wss://). `timeout`
// bounds the dial, the handshake and every later reply. `closed` is signalled once if the socket
// dies (not when its owners close it). The socket runs on `io` (the shared runtime when null).
asio::awaitable<Result<DocHandle>> doc_connect(Nanos timeout, std::string server, std::string label,
                                               std::string doc_id, std::shared_ptr<Notify> closed,
                                               std::optional<std::string> token, WireTimings timings = {},
                                               asio::io_context* io = nullptr);

// The next request id of the socket: "d1", "d2", ...
std::string doc_next_rid(const DocConnection& c);

// Sends `message` and waits for the reply to `rid`.
asio::awaitable<Result<DocReply>> doc_request(DocHandle c, std::string rid, ws::Message message);

// The document (null when the server sent none) and its version.
asio::awaitable<Result<std::pair<Json, uint64_t>>> doc_get(DocHandle c);

// doc_get for a reader of a few top-level members of an object document: the document with every
// other member left out (read for validity only, not built); a document that is not an object as
// doc_get gives it.
asio::awaitable<Result<std::pair<Json, uint64_t>>> doc_get_members(DocHandle c,
                                                                   std::span<const std::string_view> names);

// Applies a JSON merge patch. With an expected version, conflicts are retried (rebased on the
// version each conflict reports) up to eight times before the conflict is returned.
asio::awaitable<Result<PatchOutcome>> doc_patch(DocHandle c, std::optional<uint64_t> expected_version, Json patch);

// Closes the socket: operations in flight are left to their replies or time-outs; later ones fail.
asio::awaitable<void> doc_close(DocHandle c);

// A reply body as JSON: null when empty or not JSON.
Json doc_body_value(std::string_view body);

}  // namespace tarn::mesh
