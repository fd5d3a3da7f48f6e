#include "mesh/sockets/logwire.hpp"

#include <algorithm>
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

// What a wait for one reply gets: the reply frame, or for a paged read its whole page.
using LogReply = std::variant<Json, ReadPage>;
using LogSlotPtr = ReplyWaits<LogReply>::SlotPtr;

// A paged read's request id starts with this letter; its entries are gathered here until its
// page end comes.
constexpr char kReadRid = 'r';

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
        for (auto& [rid, slot] : pending.take_all()) slot->close();
        // Streams end after what they already hold, or at once when they are full.
        for (auto& chan : streams.take_all())
            if (!chan->try_send(ErrorCode{}, std::nullopt)) chan->close();
    }

    std::string client_id;
    std::string log;
    ReplyWaits<LogReply> pending;
    WaitTable<std::shared_ptr<LogStreamChan>> streams;
    // The entries of the reads whose pages have begun, by request id. Used on the strand only.
    std::vector<std::pair<std::string, ReadPage>> pages;

    ReadPage page_take(std::string_view rid) {
        ReadPage out;
        for (auto& p : pages)
            if (p.first == rid) {
                out = std::move(p.second);
                if (&p != &pages.back()) p = std::move(pages.back());
                pages.pop_back();
                break;
            }
        return out;
    }

    ReadPage& page_of(const std::string& rid) {
        for (auto& p : pages)
            if (p.first == rid) return p.second;
        return pages.emplace_back(rid, ReadPage{}).second;
    }

    // Hands one item to the stream of `rid`, waiting for room; a stream nobody reads any more
    // refuses it, and the item is dropped.
    awaitable<void> stream_deliver(const std::string& rid, LogStreamItem item) {
        auto chan = streams.find(rid);
        if (!chan) co_return;
        std::optional<LogStreamItem> value(std::move(item));
        co_await (*chan)->async_send(ErrorCode{}, std::move(value), as_tuple);
    }

    bool answer_pending(const std::string& rid, Json&& frame) {
        auto slot = pending.take(rid);
        if (!slot) return false;
        if (rid.starts_with(kReadRid)) page_take(rid);
        slot->try_send(ErrorCode{}, Settled<LogReply>{SlotEnd::value, LogReply(std::move(frame))});
        return true;
    }

    // A read's page end: the read takes the entries gathered for it.
    bool end_page(const std::string& rid, bool has_more) {
        auto slot = pending.take(rid);
        if (!slot) return false;
        ReadPage page = page_take(rid);
        page.has_more = has_more;
        slot->try_send(ErrorCode{}, Settled<LogReply>{SlotEnd::value, LogReply(std::move(page))});
        return true;
    }

    std::optional<std::chrono::steady_clock::time_point> expire_due(std::chrono::steady_clock::time_point now) override {
        std::vector<std::pair<std::string, LogSlotPtr>> due;
        auto next = pending.take_due(now, due);
        for (auto& [rid, slot] : due) {
            if (rid.starts_with(kReadRid)) page_take(rid);
            slot->try_send(ErrorCode{}, Settled<LogReply>{SlotEnd::timeout, std::nullopt});
        }
        return next;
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
            // Not an answer a read waits for.
            if (!rid->starts_with(kReadRid)) answer_pending(*rid, std::move(*j));
        } else if (type == "subscribed") {
            item = LogSubscribed{json_u64(*j, "sinceSeq").value_or(0)};
        } else if (type == "page_end") {
            bool more = json_bool(*j, "hasMore").value_or(false);
            if (!end_page(*rid, more)) item = LogPageEnd{more};
        } else if (type == "error") {
            // An operation waiting for one reply takes the whole frame; a stream takes the message.
            std::string message = json_str(*j, "message").value_or("log error");
            if (!answer_pending(*rid, std::move(*j))) item = LogError{std::move(message)};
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
        LogEntry e{json_u64(h, "seq").value_or(0), json_u64(h, "ts").value_or(0), json_str(h, "author").value_or(""),
                   json_str(h, "subject"), json_str(h, "enc"), std::move(frame->body)};
        // A read waits the socket's time-out for each next item of its page.
        if (rid->starts_with(kReadRid) && pending.refresh(*rid, std::chrono::steady_clock::now() + timeout)) {
            page_of(*rid).entries.push_back(std::move(e));
            co_return;
        }
        co_await stream_deliver(*rid, LogStreamItem(std::move(e)));
    }

    awaitable<void> fail_pending(std::string reason) override {
        auto slots = pending.take_all();
        auto chans = streams.take_all();
        pages.clear();
        if (slots.empty() && chans.empty()) co_return;
        // A paged read is a stream of entries to whoever reads the report.
        size_t reads = size_t(std::count_if(slots.begin(), slots.end(),
                                            [](const auto& s) { return s.first.starts_with(kReadRid); }));
        std::fprintf(stderr, "[logwire] %s: failing %zu pending + %zu stream op(s)\n", reason.c_str(),
                     slots.size() - reads, chans.size() + reads);
        Json error = Json::object();
        error["type"] = "error";
        error["message"] = reason;
        for (auto& [rid, slot] : slots) slot->try_send(ErrorCode{}, Settled<LogReply>{SlotEnd::value, LogReply(error)});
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
    auto [slot, deadline] = reply_expect(core, core.pending, rid);
    auto queued = co_await wire_queue_until(*core.out, std::move(message), deadline);
    if (queued == Queued::closed) {
        reply_withdraw(core.pending, rid, std::move(slot));
        co_return fail("log connection closed");
    }
    if (queued == Queued::yes) {
        auto settled = co_await reply_wait(core.pending, std::move(slot));
        if (settled.end == SlotEnd::value) co_return std::get<Json>(std::move(*settled.value));
        if (settled.end == SlotEnd::dropped) co_return fail("log connection closed");
    } else {
        reply_withdraw(core.pending, rid, std::move(slot));
    }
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
    MeshHeader header;
    header.str("op", "append").str("rid", rid);
    if (idem) header.str("idem", *idem);
    if (subject) header.str("subject", *subject);
    if (enc) header.str("enc", *enc);
    auto reply = co_await log_single_reply(conn, rid, ws::Message::binary(std::move(header).frame(bytes)), "append");
    if (!reply) co_return fail(reply.error());
    if (json_str(*reply, "type") != "appended") co_return failf("append failed: {}", reply_message(*reply));
    co_return AppendResult{json_u64(*reply, "seq").value_or(0), json_bool(*reply, "deduped").value_or(false)};
}

awaitable<Result<ReadPage>> log_read_page(LogHandle conn, Json filter, uint32_t limit) {
    auto& core = *conn->core();
    std::string rid = log_next_rid(*conn, detail::kReadRid);
    Json frame = Json::object();
    frame["op"] = "read";
    frame["rid"] = rid;
    frame["limit"] = limit;
    if (filter.is_object())
        for (auto& [k, v] : filter.items()) frame[k] = v;
    // The page's entries are gathered by the reader; the read waits once, for its page end (or
    // an error), at most the socket's time-out after the request or after each entry.
    auto [slot, deadline] = reply_expect(core, core.pending, rid);
    auto queued = co_await wire_queue_until(*core.out, ws::Message::text(json_compact_fast(frame)), deadline);
    if (queued != Queued::yes) {
        reply_withdraw(core.pending, rid, std::move(slot));
        co_return fail(queued == Queued::closed ? "log connection closed" : "read timeout");
    }
    core.pending.refresh(rid, std::chrono::steady_clock::now() + core.timeout);
    auto settled = co_await reply_wait(core.pending, std::move(slot));
    switch (settled.end) {
    case SlotEnd::value:
        if (auto* page = std::get_if<ReadPage>(&*settled.value)) co_return std::move(*page);
        co_return fail(json_str(std::get<Json>(*settled.value), "message").value_or("log error"));
    case SlotEnd::dropped:
        // The connection failed before the page end, and what came so far is not the page.
        co_return fail("log connection closed");
    case SlotEnd::timeout:
        break;
    }
    co_return fail("read timeout");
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
