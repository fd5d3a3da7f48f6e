#include "mesh/sockets/logwire.hpp"

#include <cstdio>

#include "base/jsonfast.hpp"
#include "base/runtime.hpp"
#include "foundation/http/error.hpp"
#include "mesh/link/frame.hpp"
#include "mesh/mesh.hpp"

namespace tarn::mesh {

using asio::awaitable;

namespace {
constexpr size_t kStreamCapacity = 256;
}  // namespace

namespace detail {

using LogSlot = Slot<Json>;

// Ends a stream at once, dropping what it still holds. Must run on the socket's strand: the reader
// may be waiting there for room in the stream, and a channel closed while full would never wake it.
void stream_cut(LogStreamChan& chan) {
    chan.cancel();
    chan.close();
}

class LogCore final : public WireCore {
public:
    LogCore(Nanos timeout, WireTimings timings, std::shared_ptr<Notify> closed, asio::io_context& io)
        : WireCore("log", timeout, timings, std::move(closed), io, true) {}

    ~LogCore() override {
        for (auto& slot : pending.take_all()) slot->close();
        // Streams end after what they already hold, or at once when they are full.
        for (auto& chan : streams.take_all())
            if (!chan->try_send(ErrorCode{}, std::nullopt)) chan->close();
    }

    std::string client_id;
    std::string log;
    WaitTable<std::shared_ptr<LogSlot>> pending;
    WaitTable<std::shared_ptr<LogStreamChan>> streams;

    // Hands one item to the stream of `rid`, waiting for room; a stream nobody reads any more
    // refuses it, and the item is dropped.
    awaitable<void> stream_deliver(const std::string& rid, LogStreamItem item) {
        auto chan = streams.find(rid);
        if (!chan) co_return;
        std::optional<LogStreamItem> value(std::move(item));
        co_await (*chan)->async_send(ErrorCode{}, std::move(value), as_tuple);
    }

    bool answer_pending(const std::string& rid, const Json& frame) {
        auto slot = pending.take(rid);
        if (!slot) return false;
        (*slot)->try_send(ErrorCode{}, frame);
        return true;
    }

    awaitable<void> on_text(std::string data) override {
        auto j = json_parse_fast(data);
        if (!j) {
            std::string reason = "log: malformed text frame";
            co_await fail_pending(std::move(reason));
            co_return;
        }
        auto rid = json_str(*j, "rid");
        if (!rid) co_return;
        std::string type = json_str(*j, "type").value_or("");
        std::optional<LogStreamItem> item;
        if (type == "appended" || type == "acked" || type == "shared" || type == "unshared") {
            answer_pending(*rid, *j);
        } else if (type == "subscribed") {
            item = LogSubscribed{json_u64(*j, "sinceSeq").value_or(0)};
        } else if (type == "page_end") {
            item = LogPageEnd{json_bool(*j, "hasMore").value_or(false)};
        } else if (type == "error") {
            // An operation waiting for one reply takes the whole frame; a stream takes the message.
            if (!answer_pending(*rid, *j)) item = LogError{json_str(*j, "message").value_or("log error")};
        }
        if (item) co_await stream_deliver(*rid, std::move(*item));
    }

    awaitable<void> on_binary(std::string data) override {
        auto frame = meshframe_decode(data);
        if (!frame) {
            std::string reason = "log: malformed binary frame";
            co_await fail_pending(std::move(reason));
            co_return;
        }
        const Json& h = frame->header;
        auto rid = json_str(h, "rid");
        std::string type = json_str(h, "type").value_or("");
        if (!rid || (type != "event" && type != "entry")) co_return;
        LogStreamItem e = LogEntry{json_u64(h, "seq").value_or(0), json_u64(h, "ts").value_or(0),
                                   json_str(h, "author").value_or(""), json_str(h, "subject"), json_str(h, "enc"),
                                   std::move(frame->body)};
        co_await stream_deliver(*rid, std::move(e));
    }

    awaitable<void> fail_pending(std::string reason) override {
        auto slots = pending.take_all();
        auto chans = streams.take_all();
        if (slots.empty() && chans.empty()) co_return;
        std::fprintf(stderr, "[logwire] %s: failing %zu pending + %zu stream op(s)\n", reason.c_str(), slots.size(),
                     chans.size());
        Json error = Json::object();
        error["type"] = "error";
        error["message"] = reason;
        for (auto& slot : slots) slot->try_send(ErrorCode{}, error);
        // A stream too full for its error and its end is ended at once: its consumer sees the end
        // (after the error when that fitted), never a wait for items that cannot come.
        for (auto& chan : chans) {
            std::optional<LogStreamItem> item = LogError{reason};
            std::optional<LogStreamItem> end;
            if (!chan->try_send(ErrorCode{}, std::move(item)) || !chan->try_send(ErrorCode{}, std::move(end)))
                stream_cut(*chan);
        }
        co_return;
    }
};

}  // namespace detail

LogConnection::LogConnection(std::shared_ptr<detail::LogCore> core) : core_(std::move(core)) {}
LogConnection::~LogConnection() { wire_release(core_); }
const std::string& LogConnection::client_id() const { return core_->client_id; }
const std::string& LogConnection::log() const { return core_->log; }
Nanos LogConnection::timeout() const { return core_->timeout; }
bool LogConnection::open() const { return core_->open.load(); }

LogStream::LogStream(LogHandle conn, std::shared_ptr<detail::LogStreamChan> chan)
    : conn_(std::move(conn)), chan_(std::move(chan)) {}

LogStream::~LogStream() {
    if (!chan_) return;
    if (!conn_) {
        chan_->close();
        return;
    }
    asio::post(conn_->core()->strand, [chan = chan_] { detail::stream_cut(*chan); });
}

awaitable<std::optional<LogStreamItem>> LogStream::next() {
    if (ended_ || !chan_) co_return std::nullopt;
    auto [ec, item] = co_await chan_->async_receive(as_tuple);
    if (ec || !item) {
        ended_ = true;
        co_return std::nullopt;
    }
    co_return std::move(item);
}

awaitable<std::optional<LogStreamItem>> LogStream::next_for(Nanos d, bool& timed_out) {
    timed_out = false;
    if (ended_ || !chan_) co_return std::nullopt;
    auto [end, item] = co_await slot_wait<std::optional<LogStreamItem>>(*chan_, d);
    if (end == SlotEnd::timeout) {
        timed_out = true;
        co_return std::nullopt;
    }
    if (end == SlotEnd::dropped || !*item) {
        ended_ = true;
        co_return std::nullopt;
    }
    co_return std::move(**item);
}

awaitable<Result<LogHandle>> log_connect(Nanos timeout, std::string server, std::string label, std::string log_id,
                                         std::shared_ptr<Notify> closed_signal, std::optional<std::string> token,
                                         WireTimings timings, asio::io_context* io) {
    std::string url = fmt::format("{}/logs/{}", service_url(server, label), log_id);
    auto core = std::make_shared<detail::LogCore>(timeout, timings, std::move(closed_signal), io ? *io : runtime().io());
    Json connect = Json::object();
    connect["type"] = "connect";
    connect["token"] = token ? Json(*token) : Json(nullptr);
    connect["protocol_versions"] = Json::array({1});
    auto connected = co_await wire_connect(core, url, std::move(connect));
    if (!connected) co_return fail(connected.error());
    core->client_id = json_str(*connected, "client_id").value_or("");
    core->log = json_str(*connected, "log").value_or("");
    wire_start(core);
    co_return std::make_shared<LogConnection>(std::move(core));
}

awaitable<void> log_close(LogHandle conn) {
    auto& core = *conn->core();
    core.open.store(false);
    co_await wire_close(core);
}

std::string log_next_rid(const LogConnection& conn, char prefix) {
    return fmt::format("{}{}", prefix, conn.core()->take_rid());
}

awaitable<void> log_dead_socket(const LogConnection& conn, std::string op_name) {
    auto core = conn.core();
    std::fprintf(stderr,
                 "[logwire] %s on %s: no reply within %s — declaring the socket dead so the next attempt redials "
                 "instead of reusing it\n",
                 op_name.c_str(), core->log.c_str(), duration_compact(core->timeout).c_str());
    co_await wire_teardown(core);
}

namespace {

// Sends a request that is answered by one reply frame and waits for it. A missing reply declares
// the socket dead ("<op> timeout").
awaitable<Result<Json>> log_single_reply(LogHandle conn, const std::string& rid, ws::Message message,
                                         std::string op_name) {
    auto& core = *conn->core();
    auto slot = std::make_shared<detail::LogSlot>(runtime().io().get_executor(), 1);
    core.pending.insert(rid, slot);
    // One deadline covers the wait for room in the queue and the wait for the reply.
    auto deadline = std::chrono::steady_clock::now() + core.timeout;
    auto queued = co_await wire_queue_until(*core.out, std::move(message), deadline);
    if (queued == Queued::closed) {
        core.pending.take(rid);
        co_return fail("log connection closed");
    }
    if (queued == Queued::yes) {
        auto [end, reply] = co_await slot_wait_until<Json>(*slot, deadline);
        if (end == SlotEnd::value) co_return std::move(*reply);
        if (end == SlotEnd::dropped) co_return fail("log connection closed");
    }
    core.pending.take(rid);
    co_await log_dead_socket(*conn, op_name);
    co_return failf("{} timeout", op_name);
}

std::string reply_message(const Json& reply) { return json_str(reply, "message").value_or("unexpected reply"); }

// Registers a stream for `rid` and queues its request, waiting for room at most the socket's
// time-out; the registration is withdrawn when the request could not be queued.
awaitable<std::pair<Queued, std::shared_ptr<detail::LogStreamChan>>> log_open_stream(detail::LogCore& core,
                                                                                     const std::string& rid,
                                                                                     const Json& frame) {
    auto chan = std::make_shared<detail::LogStreamChan>(runtime().io().get_executor(), kStreamCapacity);
    core.streams.insert(rid, chan);
    auto deadline = std::chrono::steady_clock::now() + core.timeout;
    auto queued = co_await wire_queue_until(*core.out, ws::Message::text(json_compact_fast(frame)), deadline);
    if (queued != Queued::yes) core.streams.take(rid);
    co_return std::pair{queued, std::move(chan)};
}

}  // namespace

awaitable<Result<AppendResult>> log_append(LogHandle conn, std::optional<std::string> idem,
                                           std::optional<std::string> subject, std::optional<std::string> enc,
                                           std::string bytes) {
    // Refused here rather than written: an entry no reader of the log could take would break
    // every later read of its page.
    if (bytes.size() > kLogEntryMost)
        co_return failf("append refused: the entry is {} bytes, past the {}-byte limit of a log entry", bytes.size(),
                        kLogEntryMost);
    std::string rid = log_next_rid(*conn, 'a');
    Json header = Json::object();
    header["op"] = "append";
    header["rid"] = rid;
    if (idem) header["idem"] = *idem;
    if (subject) header["subject"] = *subject;
    if (enc) header["enc"] = *enc;
    auto reply = co_await log_single_reply(conn, rid, ws::Message::binary(mesh_binary_frame(header, bytes)), "append");
    if (!reply) co_return fail(reply.error());
    if (json_str(*reply, "type") != "appended") co_return failf("append failed: {}", reply_message(*reply));
    co_return AppendResult{json_u64(*reply, "seq").value_or(0), json_bool(*reply, "deduped").value_or(false)};
}

awaitable<Result<ReadPage>> log_read_page(LogHandle conn, Json filter, uint32_t limit) {
    auto& core = *conn->core();
    std::string rid = log_next_rid(*conn, 'r');
    Json frame = Json::object();
    frame["op"] = "read";
    frame["rid"] = rid;
    frame["limit"] = limit;
    if (filter.is_object())
        for (auto& [k, v] : filter.items()) frame[k] = v;
    auto [queued, chan] = co_await log_open_stream(core, rid, frame);
    if (queued == Queued::closed) co_return fail("log connection closed");
    if (queued == Queued::expired) co_return fail("read timeout");
    LogStream stream(conn, std::move(chan));
    ReadPage page;
    for (;;) {
        bool timed_out = false;
        auto item = co_await stream.next_for(core.timeout, timed_out);
        if (timed_out) {
            core.streams.take(rid);
            co_return fail("read timeout");
        }
        if (!item) {
            // The stream ended without its page end: the connection failed, and what came so far
            // is not the page.
            core.streams.take(rid);
            co_return fail("log connection closed");
        }
        if (auto* e = std::get_if<LogEntry>(&*item)) {
            page.entries.push_back(std::move(*e));
        } else if (auto* end = std::get_if<LogPageEnd>(&*item)) {
            core.streams.take(rid);
            page.has_more = end->has_more;
            co_return page;
        } else if (auto* err = std::get_if<LogError>(&*item)) {
            core.streams.take(rid);
            co_return fail(err->message);
        }
    }
}

awaitable<Result<std::vector<LogEntry>>> log_read(LogHandle conn, uint64_t after_seq, uint32_t limit) {
    std::vector<LogEntry> out;
    uint64_t cursor = after_seq;
    for (;;) {
        Json filter = Json::object();
        filter["afterSeq"] = cursor;
        auto page = co_await log_read_page(conn, std::move(filter), limit);
        if (!page) co_return fail(page.error());
        bool more = !page->entries.empty() && page->has_more;
        if (more) cursor = page->entries.back().seq;
        for (auto& e : page->entries) out.push_back(std::move(e));
        if (!more) co_return out;
    }
}

awaitable<Result<LogStream>> log_subscribe(LogHandle conn, std::optional<uint64_t> since_seq,
                                           std::optional<std::string> consumer) {
    auto& core = *conn->core();
    if (!core.open.load()) co_return fail("log connection closed");
    std::string rid = log_next_rid(*conn, 's');
    Json frame = Json::object();
    frame["op"] = "subscribe";
    frame["rid"] = rid;
    if (since_seq) frame["sinceSeq"] = *since_seq;
    if (consumer) frame["consumer"] = *consumer;
    auto [queued, chan] = co_await log_open_stream(core, rid, frame);
    if (queued == Queued::expired) co_await log_dead_socket(*conn, "subscribe");
    if (queued != Queued::yes) co_return fail("log connection closed");
    co_return LogStream(conn, std::move(chan));
}

awaitable<Result<void>> log_ack(LogHandle conn, std::string consumer, uint64_t seq) {
    std::string rid = log_next_rid(*conn, 'k');
    Json frame = Json::object();
    frame["op"] = "ack";
    frame["rid"] = rid;
    frame["consumer"] = consumer;
    frame["seq"] = seq;
    auto reply = co_await log_single_reply(conn, rid, ws::Message::text(json_compact_fast(frame)), "ack");
    if (!reply) co_return fail(reply.error());
    if (json_str(*reply, "type") != "acked") co_return failf("ack failed: {}", reply_message(*reply));
    co_return Result<void>{};
}

}  // namespace tarn::mesh
