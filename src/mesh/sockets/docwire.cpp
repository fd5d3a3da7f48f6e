/*
 * Matches replies from a document's WebSocket to the coroutines waiting for them. doc_connect
 * performs the handshake on a DocCore, starts it and wraps it in a handle. doc_request registers a
 * slot under the request id, queues the message and waits; on_text and on_binary find that slot by
 * the id in the incoming frame and settle it. A slot ends with a value, a timeout or a drop, and a
 * broken stream is delivered as a value of type "error". The get and patch operations are built on
 * doc_request and interpret the reply's type.
 */
#include "mesh/sockets/docwire.hpp"

#include <array>
#include <cstdio>

#include "base/jsonfast.hpp"
#include "base/runtime.hpp"
#include "foundation/http/error.hpp"
#include "foundation/http/url.hpp"
#include "mesh/link/frame.hpp"

namespace tarn::mesh {

using asio::awaitable;

namespace {

// Reply types that complete an operation when they come as text; everything else in a text frame
// (the document itself, a conflict) is only meaningful with its binary body.
constexpr std::array<std::string_view, 9> kTextReplyTypes = {
    "patched", "cas_ok", "subscribed", "incr_ok", "incr_fail", "unsubscribed", "shared", "unshared", "error",
};

// A reply without a version reads as version 0, the same as one that states 0.
uint64_t version_of(const Json& j) { return json_u64(j, "version").value_or(0); }

}  // namespace

namespace detail {

class DocCore final : public WireCore {
public:
    // On the runtime's threads the connection has a strand of its own, so a large write's masking
    // runs beside the socket's watch; on a context of its own (a lane: one thread) a second strand
    // could run beside nothing and would only add a hand-over to every read and send.
    DocCore(Nanos timeout, WireTimings timings, std::shared_ptr<Notify> closed, asio::io_context& io)
        : WireCore("doc", timeout, timings, std::move(closed), io, &io != &runtime().io()) {}

    // Slots still waiting are closed without a value, since no reply can reach them once the core
    // is gone.
    ~DocCore() override {
        for (auto& [rid, slot] : pending.take_all()) slot->close();
    }

    ReplyWaits<DocReply> pending;

    void deliver(const std::string& rid, DocReply reply) {
        // Taking the slot removes it, so a second reply with the same id, or one that comes after
        // the request was withdrawn, finds nothing and is dropped.
        if (auto slot = pending.take(rid)) slot->try_send(ErrorCode{}, Settled<DocReply>{SlotEnd::value, std::move(reply)});
    }

    std::optional<std::chrono::steady_clock::time_point> expire_due(std::chrono::steady_clock::time_point now) override {
        std::vector<std::pair<std::string, ReplyWaits<DocReply>::SlotPtr>> due;
        auto next = pending.take_due(now, due);
        // doc_request reports this end as "doc request timeout"; the SlotEnd tells it apart from
        // an "error" reply.
        for (auto& [rid, slot] : due) slot->try_send(ErrorCode{}, Settled<DocReply>{SlotEnd::timeout, std::nullopt});
        return next;
    }

    awaitable<void> on_text(std::string data) override {
        auto j = json_parse_fast(data);
        if (!j) {
            std::string reason = "doc: malformed text frame";
            // An unreadable frame has no id to tell whose reply it was, so all waiting operations
            // fail now instead of one of them waiting for its deadline.
            co_await fail_pending(std::move(reason));
            co_return;
        }
        auto rid = json_str(*j, "rid");
        if (!rid) co_return;
        std::string type = json_str(*j, "type").value_or("");
        // An ignored type leaves the slot in place, so a later binary frame with the same id can
        // still complete the operation.
        if (std::find(kTextReplyTypes.begin(), kTextReplyTypes.end(), type) == kTextReplyTypes.end()) co_return;
        deliver(*rid, DocReply{type, json_str(*j, "message"), std::nullopt, version_of(*j)});
    }

    awaitable<void> on_binary(std::string data) override {
        auto header = wire_frame_split(data);
        if (!header) {
            std::string reason = "doc: malformed binary frame";
            co_await fail_pending(std::move(reason));
            co_return;
        }
        auto rid = json_str(*header, "rid");
        if (!rid) co_return;
        std::string type = json_str(*header, "type").value_or("");
        // Pushes of document subscriptions; nothing here subscribes.
        if (type == "docsnapshot" || type == "docevent") co_return;
        // Read by the requester: a reader of a few members builds only those.
        deliver(*rid, DocReply{type, std::nullopt, std::move(data), version_of(*header)});
    }

    awaitable<void> fail_pending(std::string reason) override {
        // The table is emptied before any slot is settled, so a late reply to one of these
        // operations finds no slot.
        auto slots = pending.take_all();
        if (slots.empty()) co_return;
        std::fprintf(stderr, "[docwire] %s: failing %zu pending op(s)\n", reason.c_str(), slots.size());
        // The failure takes the form of an ordinary reply, so each operation words it itself: a
        // get waiting during a bad text frame returns "doc get failed: doc: malformed text frame".
        for (auto& [rid, slot] : slots)
            slot->try_send(ErrorCode{}, Settled<DocReply>{SlotEnd::value, DocReply{"error", reason, std::nullopt, 0}});
    }

    // This writes the diagnostic and leaves the pending slots untouched.
    awaitable<void> on_stale(uint64_t silence_ms) override {
        auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timings.staleness).count();
        std::fprintf(stderr,
                     "[docwire] staleness teardown: no inbound frame for %llu ms (> %lld ms) — the socket is "
                     "half-open; failing any work on it\n",
                     (unsigned long long)silence_ms, (long long)limit);
        co_return;
    }
};

}  // namespace detail

DocConnection::DocConnection(std::shared_ptr<detail::DocCore> core) : core_(std::move(core)) {}

DocConnection::~DocConnection() { wire_release(core_); }

bool DocConnection::open() const { return core_->open.load(); }

Nanos DocConnection::request_timeout() const { return core_->timeout; }

Json doc_body_value(std::string_view body) {
    // An empty body, an invalid one and a literal null all give the same null, so a caller can't
    // tell them apart from the result.
    if (body.empty()) return nullptr;
    auto j = json_parse_fast(body);
    return j ? std::move(*j) : Json(nullptr);
}

awaitable<Result<DocHandle>> doc_connect(Nanos timeout, std::string server, std::string label, std::string doc_id,
                                         std::shared_ptr<Notify> closed, std::optional<std::string> token,
                                         WireTimings timings, asio::io_context* io) {
    // The id is encoded as a single path component, so a "/" inside it doesn't add a path segment.
    std::string url = fmt::format("{}/docs/{}/ws", service_url(server, label), url_encode_component(doc_id));
    auto core = std::make_shared<detail::DocCore>(timeout, timings, std::move(closed), io ? *io : runtime().io());
    Json connect = Json::object();
    connect["type"] = "connect";
    // The member is always present; having no token is sent as an explicit null.
    connect["token"] = token ? Json(*token) : Json(nullptr);
    auto connected = co_await wire_connect(core, url, std::move(connect));
    if (!connected) co_return fail(connected.error());
    // Started after the handshake has succeeded; on failure the core is let go without ever being
    // started or wrapped in a handle.
    wire_start(core);
    co_return std::make_shared<DocConnection>(std::move(core));
}

std::string doc_next_rid(const DocConnection& c) { return fmt::format("d{}", c.core().take_rid()); }

// `rid` must be the id written inside `message`. With a different one the reply finds no slot and
// the call ends at its deadline. The handle is taken by value, which keeps the core alive while
// this coroutine is suspended.
awaitable<Result<DocReply>> doc_request(DocHandle c, std::string rid, ws::Message message) {
    auto& core = c->core();
    if (!core.open.load()) co_return fail("doc connection closed");
    // The slot is registered before the message is queued, because a quick reply would otherwise
    // find nothing to settle. The one deadline starts here and covers the queueing as well as the
    // wait.
    auto [slot, deadline] = reply_expect(core, core.pending, rid);
    if (auto queued = co_await wire_queue_until(*core.out, std::move(message), deadline); queued != Queued::yes) {
        // The message was not queued, so no reply will come; the slot is withdrawn rather than
        // left in the table.
        reply_withdraw(core.pending, rid, std::move(slot));
        co_return fail(queued == Queued::closed ? "doc connection closed" : "doc request timeout");
    }
    auto settled = co_await reply_wait(core.pending, std::move(slot));
    switch (settled.end) {
    case SlotEnd::value:
        // An "error" reply also arrives this way, so a successful Result doesn't mean the
        // operation succeeded: callers must check the reply's type.
        co_return std::move(*settled.value);
    case SlotEnd::dropped:
        co_return fail("doc connection closed");
    case SlotEnd::timeout:
        break;
    }
    co_return fail("doc request timeout");
}

namespace {

// The reply of a get: the document's body as sent, and its version.
awaitable<Result<std::pair<std::string, uint64_t>>> doc_get_body(DocHandle c) {
    std::string rid = doc_next_rid(*c);
    // The compact frame {"op":"get","rid":...}, written out: a request id is a letter and digits.
    std::string frame = fmt::format(R"({{"op":"get","rid":"{}"}})", rid);
    auto reply = co_await doc_request(c, rid, ws::Message::text(std::move(frame)));
    if (!reply) co_return fail(reply.error());
    // A reply without a body becomes an empty string, which doc_body_value later reads as null.
    if (reply->type == "doc") co_return std::pair{std::move(reply->body).value_or(std::string()), reply->version};
    if (reply->type == "error") co_return failf("doc get failed: {}", reply->message.value_or(""));
    co_return failf("doc get: unexpected reply '{}'", reply->type);
}

}  // namespace

awaitable<Result<std::pair<Json, uint64_t>>> doc_get(DocHandle c) {
    auto got = co_await doc_get_body(std::move(c));
    if (!got) co_return fail(got.error());
    co_return std::pair{doc_body_value(got->first), got->second};
}

// `names` is read after the reply has arrived, so the array and the strings it refers to must stay
// alive until this coroutine finishes.
awaitable<Result<std::pair<Json, uint64_t>>> doc_get_members(DocHandle c, std::span<const std::string_view> names) {
    auto got = co_await doc_get_body(std::move(c));
    if (!got) co_return fail(got.error());
    // When no partial read is possible the whole body is parsed instead, and a body that isn't
    // JSON ends up as null.
    if (auto some = json_read_some(got->first, names)) co_return std::pair{std::move(*some), got->second};
    co_return std::pair{doc_body_value(got->first), got->second};
}

awaitable<Result<PatchOutcome>> doc_patch(DocHandle c, std::optional<uint64_t> expected_version, Json patch) {
    // Serialised once; a retry re-sends the same bytes.
    auto serialised = json_compact_strict(patch);
    // A patch that can't be serialised fails here, before anything is sent.
    if (!serialised) co_return fail(serialised.error());
    const std::string body = std::move(*serialised);
    constexpr int kMaxRetries = 8;
    // Attempts 0 to 7 may retry after a conflict and attempt 8 may not, so at most nine patches
    // are sent.
    for (int attempt = 0;; ++attempt) {
        // Each attempt needs a new id, because the slot of the previous one was consumed by its
        // reply.
        std::string rid = doc_next_rid(*c);
        MeshHeader header;
        header.str("op", "patch").str("rid", rid);
        if (expected_version) header.num("ifVersion", *expected_version);
        auto reply = co_await doc_request(c, rid, ws::Message::binary(std::move(header).frame(body)));
        if (!reply) co_return fail(reply.error());
        if (reply->type == "patched") co_return PatchOutcome{false, reply->version, std::nullopt};
        if (reply->type == "conflict") {
            // Without an expected version there is nothing to rebase, so a conflict goes straight
            // back to the caller.
            if (expected_version && attempt < kMaxRetries) {
                // With 5 expected and a conflict reporting 7, the next attempt sends ifVersion 7
                // with the same patch. The newer document isn't looked at, so members that the
                // patch sets overwrite what another writer put there.
                expected_version = reply->version;
                continue;
            }
            co_return PatchOutcome{true, reply->version, doc_body_value(reply->body.value_or(std::string()))};
        }
        if (reply->type == "error") co_return failf("doc patch failed: {}", reply->message.value_or(""));
        co_return failf("doc patch: unexpected reply '{}'", reply->type);
    }
}

awaitable<void> doc_close(DocHandle c) {
    auto& core = c->core();
    // Cleared before the close is awaited, so a request that starts in the meantime is refused by
    // doc_request.
    core.open.store(false);
    co_await wire_close(core);
}

}  // namespace tarn::mesh
