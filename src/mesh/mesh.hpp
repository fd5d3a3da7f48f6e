// The mesh link: this program's WebSocket connection to the vexil mesh. One connection per
// workspace link, opened by its owner; over it the program sends requests tagged with a request id,
// calls methods of other mesh services, answers calls made to its own, and keeps the link alive.
//
// An open connection runs three tasks on its own strand: a writer that alone writes the socket and
// drains a bounded queue of 64 messages, a reader that alone reads it and routes each inbound frame
// to a waiting operation by id, and a keepalive that pings every 10 s and tears the link down after
// more than 45 s without a pong. The keepalive never waits for room in the queue, and a write the
// server does not take within the pong deadline and a ping period tears the link down as well, so
// a server that stops reading cannot hold the link. When the link ends, every request still waiting
// fails with "connection closed". The link never reconnects by itself: when it ends, the owner's
// link-ended signal is raised and the owner decides.
//
// The tasks hold the client only weakly: when the owner and every operation in flight have let go
// of a `MeshClient`, the link is closed (close frame, then the socket) instead of living on.
//
// Everything here is thread-safe: any task may call any operation on a shared client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "foundation/credentials/login.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "foundation/ws/client.hpp"
#include "mesh/link/bulk.hpp"

namespace tarn::mesh {

// The health of the daemon's session state-document writes, shared between that writer and the
// mesh links it attaches it to. While writes are failing (3 in a row, the last one under 30 s
// ago) a silent link is given grace: the daemon is stalled on its own disk, not cut off.
struct StateWriteHealth {
    std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
    // Milliseconds from `created` to the latest failed write; 0 means none.
    std::atomic<uint64_t> last_failure_ms{0};
    std::atomic<uint32_t> consecutive_failures{0};

    // Called by the writer after each patch: a failure counts up; a success or a version conflict
    // resets the run.
    void record_failure();
    void record_success();
};

// The owner's link-ended signal. Raising it wakes one waiter, or stores a single wake-up when
// nobody waits yet, so an owner that starts waiting after the link ended still wakes at once.
class LinkEnded {
public:
    LinkEnded();
    void signal();
    boost::asio::awaitable<void> wait();
    // Takes a stored wake-up without waiting; false when there is none.
    bool try_take();
    // How many times the link raised it (a link raises it once).
    uint64_t times_signalled() const { return signals_.load(); }

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
    std::atomic<uint64_t> signals_{0};
};
using LinkEndedPtr = std::shared_ptr<LinkEnded>;

// An inbound call handed to the owner, plain or sealed alike (mesh_reply knows which it was).
struct MeshIncomingCall {
    std::string cid;
    std::optional<std::string> service_id;
    std::optional<std::string> method;
    Json args = Json::array();
    std::optional<Json> kwargs;
    std::optional<std::string> from;
    std::optional<std::string> ws;
    std::optional<std::string> user;
    std::vector<std::string> roles;
    std::optional<std::vector<std::string>> orgs;
    // The first argument's `data` when the reader left it in the frame (see mesh/link/bulk.hpp); that
    // member of `args` is then the empty string.
    std::optional<MeshBulkData> bulk;
};

// The owner's queue of inbound calls (the owner chooses its capacity and closes it to stop).
using InboundQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, MeshIncomingCall)>;
using InboundQueuePtr = std::shared_ptr<InboundQueue>;

struct MeshClient;
// What an owner that spawns a task for each call and never waits may install in place of its
// queue: the reader hands it each call (with the link) on the link's strand, without the queue's
// two hand-overs. It must return at once.
using InboundServe = std::function<void(std::shared_ptr<MeshClient>, MeshIncomingCall)>;

// The link's timing. The defaults are the program's; tests shorten them.
struct MeshLinkSettings {
    std::chrono::milliseconds ping_period{10'000};
    uint64_t pong_deadline_ms = 45'000;
    uint64_t write_grace_ms = 30'000;
    uint32_t write_grace_failures = 3;
    // Bound on queueing the close frame at teardown, and on the peer's answer to it.
    std::chrono::milliseconds close_bound{2'000};
    // Bound on the dial, upgrade and the wait for "connected" together; none: the HTTP connect
    // time-out (TARN_CONNECT_TIMEOUT_SECS, 15 s).
    std::optional<std::chrono::milliseconds> connect_timeout;
    // The methods whose calls leave their bulk `data` in their frames (mesh/link/bulk.hpp); none when
    // empty. For an owner that reads MeshIncomingCall::bulk, or puts it back with
    // mesh_bulk_restore before passing a call on.
    std::vector<std::string> bulk_data;
};

using ReplySlot = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Json)>;
using OutgoingQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ws::Message)>;

// The per-call key and reply context of a sealed call in flight. The key is wiped when the entry
// goes (the call answered, given up, or its link dropped) or is written over.
struct SealedEntry {
    Bytes key;
    std::string reply_context;

    SealedEntry() = default;
    SealedEntry(Bytes k, std::string context) : key(std::move(k)), reply_context(std::move(context)) {}
    SealedEntry(SealedEntry&&) noexcept = default;
    SealedEntry& operator=(SealedEntry&& o) noexcept {
        secret_wipe(key.data(), key.size());
        key = std::move(o.key);
        reply_context = std::move(o.reply_context);
        return *this;
    }
    ~SealedEntry() { secret_wipe(key.data(), key.size()); }
};

struct LinkCore;  // what the connection's tasks share with the client

// One open connection, shared by the owner and every operation in flight.
struct MeshClient {
    std::string client_id;  // as the server named it in "connected"; empty when it did not
    std::string workspace;  // likewise; the first segment of every sealing context
    std::chrono::milliseconds request_timeout{0};
    std::atomic<uint64_t> next_id{1};
    std::atomic<uint64_t> last_pong_ms{0};

    std::mutex pending_mu;
    std::map<std::string, std::shared_ptr<ReplySlot>> pending;
    // Guards the three call tables below.
    std::mutex sealed_mu;
    // Inbound calls not answered yet, by call id: each may be answered once, and no second call
    // may take an id while the first is unanswered.
    std::map<std::string, SealedEntry> sealed_inbound;
    std::set<std::string> plain_inbound;
    std::map<std::string, SealedEntry> sealed_outbound;

    std::mutex write_health_mu;
    std::shared_ptr<StateWriteHealth> write_health;

    // Filled at connect; emptied by the first teardown.
    struct ReaderSlot {
        std::shared_ptr<std::atomic<bool>> reader_finished;
        LinkEndedPtr link_ended;
    };
    mutable std::mutex reader_mu;
    std::optional<ReaderSlot> reader_slot;

    std::shared_ptr<LinkCore> core;

    // Installed by mesh_serve_inbound; read and written on the link's strand only.
    std::shared_ptr<const InboundServe> inbound_serve;

    MeshClient() = default;
    MeshClient(const MeshClient&) = delete;
    MeshClient& operator=(const MeshClient&) = delete;
    // The last holder letting go closes the link.
    ~MeshClient();
};
using MeshClientPtr = std::shared_ptr<MeshClient>;

inline constexpr size_t kMeshFrameLimit = 1'000'000;
// The most one inbound message on a link may hold: a frame at the limit plus room for what the
// relay adds around a frame it carries (the caller's identity, its own ids), and at least the
// largest call a client sends on purpose: `tarn ssh` hands its piped input, up to 1 MiB, to `run`
// base64-encoded inside the command text (about 1.4 MB). Anything larger is not a mesh call, and
// reading it would only spend the daemon's memory.
inline constexpr size_t kMeshMessageReadMax = 2 * 1024 * 1024;
// The largest entry this program appends to a log (its bytes as sent, sealed ones included): a
// chat row past it is shortened with a note before it is sealed. Document and log sockets read
// messages of up to twice that, an entry with its frame and rows an earlier build stored larger
// still; past that a relayed message is refused from its header, before it costs the daemon memory.
inline constexpr size_t kLogEntryMost = 32 * 1024 * 1024;
inline constexpr size_t kLogMessageReadMax = 2 * kLogEntryMost;
// What one call's result may take as compact JSON so that its reply, envelope and seal included,
// still fits one message.
inline constexpr size_t kMeshResultRoom = kMeshFrameLimit - 4096;

// The I/O context mesh links run on, a thread of their own. A document or log socket whose
// requests come from calls served on a link can run there too: each request, its reply and the
// next request are then steps on one thread, with no worker woken between them.
boost::asio::io_context& mesh_io();

// Dials `url` (ws:// or wss://, used unchanged), sends the connect frame and waits for
// "connected"; then starts the writer, reader and keepalive. Inbound calls go to `inbound` when
// given and are ignored otherwise.
boost::asio::awaitable<Result<MeshClientPtr>> mesh_connect(std::chrono::milliseconds request_timeout,
                                                           std::string url, LinkEndedPtr link_ended,
                                                           std::optional<std::string> token,
                                                           InboundQueuePtr inbound, MeshLinkSettings settings = {});
// The same, asking the server for a client id (left out of the connect frame when empty).
boost::asio::awaitable<Result<MeshClientPtr>> mesh_connect_with(std::chrono::milliseconds request_timeout,
                                                                std::string url, LinkEndedPtr link_ended,
                                                                std::optional<std::string> token,
                                                                std::optional<std::string> client_id,
                                                                InboundQueuePtr inbound, MeshLinkSettings settings = {});

// Ends the link once: the reader stops, link-ended is raised, a close frame goes out. A second
// call only says so on standard error.
void mesh_teardown(const MeshClientPtr& client, std::string_view reason);

// The strand the connection's reader, writer and keepalive run on. A task that answers calls on
// it hands its reply to the writer, and gets the next call from the reader, without waking another
// thread.
boost::asio::any_io_executor mesh_link_executor(const MeshClient& client);

// From now on the reader hands inbound calls to `serve` instead of the queue given at connect
// (null goes back to the queue). Runs on the link's strand (mesh_link_executor), as the reader
// does, so that a call is either queued before or served after, never both.
void mesh_serve_inbound(MeshClient& client, InboundServe serve);
// Serves the link's inbound calls through `serve` until `queue` (the one given at connect) closes:
// the calls queued so far, then every later one straight from the link's reader (the queue stays
// for a call that still comes through it). At the end the reader goes back to the queue and lets
// go of `serve` and what it holds. Runs on the link's strand (mesh_link_executor). `serve` is kept
// in this coroutine's own frame: a caller must not wrap this in a lambda coroutine whose captures
// hold it, since a lambda's captures die with the lambda, not with the coroutine it started.
boost::asio::awaitable<void> mesh_serve_calls(InboundQueuePtr queue, MeshClientPtr link, InboundServe serve);

// Attaches (or replaces) the state-write health record the keepalive consults.
void mesh_attach_write_health(const MeshClientPtr& client, std::shared_ptr<StateWriteHealth> health);

// "<prefix><n>" from the connection's one counter.
std::string mesh_next_id(MeshClient& client, std::string_view prefix);
std::string mesh_frame_too_large(uint64_t length);
// "15s", "1.5s", "250ms", "3µs", "7ns": the shortest form of a duration.
std::string duration_text(std::chrono::nanoseconds d);

// Sends `frame` (which carries `id` itself) and waits for the frame the reader routes to `id`.
boost::asio::awaitable<Result<Json>> mesh_request(MeshClientPtr client, std::string id, Json frame);
// The descriptor of a registered service (null when the answer has none).
boost::asio::awaitable<Result<Json>> mesh_get_service(MeshClientPtr client, std::string service_id);
boost::asio::awaitable<Result<void>> mesh_register(MeshClientPtr client, Json service);
boost::asio::awaitable<Result<void>> mesh_unregister(MeshClientPtr client, std::string service_id);
// Publishes on a connection the caller already has.
boost::asio::awaitable<Result<void>> mesh_publish_on(MeshClientPtr client, std::string topic, Json data);

// The mesh WebSocket endpoint of a workspace: the server URL in its ws:// or wss:// form, labelled
// with the workspace as every data-plane endpoint is, followed by "/ws". Never fails.
std::string mesh_ws_url(std::string_view server, std::string_view label);

// The stored credential (refreshed when due) and the workspace to act in, chosen as every client
// command chooses it (foundation/credentials/remotews.hpp) from the command line's `--workspace` flag.
struct CredsAndWs {
    Credentials creds;
    std::string workspace;
};
boost::asio::awaitable<Result<CredsAndWs>> creds_and_ws();

// Publishes on a connection of its own (the stored credential, the workspace's mesh endpoint, a
// 15 s request time-out), closed again when done.
boost::asio::awaitable<Result<void>> mesh_publish(std::string topic, Json data);

// Queues one message on the outgoing queue, waiting while it is full; false when the writer has
// stopped.
boost::asio::awaitable<bool> mesh_enqueue(const MeshClient& client, ws::Message msg);

// Used by the call layer: sends a prepared message and waits for the frame routed to `id`, for at
// most the request time-out; `on_settled` runs once the wait is over (answer, time-out or a failed
// send), before the result is returned.
boost::asio::awaitable<Result<Json>> mesh_request_raw(MeshClientPtr client, std::string id, ws::Message msg,
                                                      std::function<void()> on_settled);
// Hands `frame` to the waiting slot of `id`; dropped when nobody waits.
void mesh_deliver_reply(MeshClient& client, const std::string& id, Json frame);

// What one keepalive tick decides, from the clock, the latest pong and the attached write health.
struct HealthSnapshot {
    uint32_t consecutive_failures = 0;
    uint64_t last_failure_ms = 0;
    uint64_t elapsed_ms = 0;  // since the record's creation
};
struct KeepaliveVerdict {
    enum Kind { grace, ping, teardown } kind = ping;
    uint64_t silence_ms = 0;
};
KeepaliveVerdict keepalive_check(uint64_t now_ms, uint64_t last_pong_ms, const std::optional<HealthSnapshot>& health,
                                 const MeshLinkSettings& settings);
// The half-open reason the keepalive tears down with.
std::string half_open_reason(uint64_t silence_ms, uint64_t deadline_ms);

}  // namespace tarn::mesh
