/*
 * Makes, sends, receives and answers calls over a mesh link, in the clear or with arguments and
 * results sealed under a key made for that call. A caller's key waits in `sealed_outbound` from
 * the send until the answer or the request's end takes it out. On the callee's side the reader
 * tasks claim each call id in `plain_inbound` or `sealed_inbound` before handing the call to the
 * serve function or the queue, and `send_reply` takes the id out again, which decides how the
 * answer is written. `sealed_mu` guards these tables and is not held across a suspension.
 */
#include "mesh/link/call.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/jsonfast.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "foundation/credentials/keywrap.hpp"
#include "mesh/link/frame.hpp"

namespace tarn::mesh {

using boost::asio::awaitable;
using boost::asio::use_awaitable;

namespace {


// Elements that are not strings are skipped, not refused: `["admin", 7]` gives one entry, `admin`.
std::vector<std::string> string_elements(const Json& arr) {
    std::vector<std::string> out;
    for (const auto& e : arr)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

std::string to_string(std::span<const uint8_t> b) { return std::string(as_text(b)); }

// The room a plain reply's text is given at first: most replies fit it.
constexpr size_t kReplyRoom = 512;

// The answer to a call whose text holds what no UTF-8 text can (a lone surrogate): its content.
constexpr std::string_view kNotUtf8 = "content is not valid UTF-8 text";

// The text reply that refuses a plain call.
std::string plain_refusal(const std::string& cid, const std::string& message) {
    Json refusal = Json::object();
    refusal["type"] = "reply";
    refusal["cid"] = cid;
    refusal["ok"] = false;
    refusal["error"] = {{"message", message}};
    return json_compact(refusal);
}

// Whether a text that would not read is well-formed JSON but for its lone surrogates.
bool only_lone_surrogates_wrong(std::string_view text) {
    // The repaired copy serves only for the verdict: it has to parse as a whole, so a text with
    // any other mistake still gives false. Its content goes nowhere.
    auto repaired = json_lone_surrogates_replaced(text);
    return repaired && json_parse_fast(*repaired).has_value();
}

// The answer sent when a sealed call cannot be opened (or its sealed answer is too large): the
// caller learns why, in the clear, without anything of the call itself.
std::string unsealed_error_answer(const std::string& cid, const std::string& message) {
    // The header carries no `enc`, and that is what leads the caller's `reader_binary_frame` to
    // `on_unsealed_error_answer` rather than to the sealed path.
    Json h = Json::object();
    h["type"] = "reply";
    h["cid"] = cid;
    h["ok"] = false;
    Json body = {{"error", {{"message", message}}}};
    return mesh_binary_frame(h, json_compact(body));
}

}  // namespace

// The string that ties a ciphertext to its place: workspace `w`, service `s` and method `run` give
// `w/s/run` for the call and `w/s/run#reply` for its answer. Both ends build it on their own, so a
// change to this format has to reach callers and callees together.
std::string mesh_e2e_context(std::string_view workspace, std::string_view service_id, std::string_view method,
                             bool for_reply) {
    return fmt::format("{}/{}/{}{}", workspace, service_id, method, for_reply ? "#reply" : "");
}

// Each sealed call gets a fresh random key; its answer is sealed under the same key but with the
// reply context.
E2eResult<Bytes> mesh_call_key_new() { return random_bytes(kSealKeyLen); }

// A value that cannot be written as JSON ends here with `NotJson`, before anything is encrypted.
E2eResult<Bytes> mesh_seal_json(std::span<const uint8_t> key, const Json& value, std::string_view context) {
    auto text = json_compact_strict_fast(value);  // a text that is not UTF-8 cannot be written as JSON
    if (!text) return std::unexpected(E2eError{E2eErrorKind::NotJson});
    return e2e_seal(key, as_bytes(*text), context);
}

// Turns an answer frame into the call's outcome. Only a `reply` whose `ok` is the boolean true
// succeeds; a missing `ok`, or one of another type, counts as a failure.
Result<Json> mesh_reply_parse(const Json& frame) {
    auto type = json_str(frame, "type");
    if (!type) return fail("unexpected reply frame");
    if (*type == "reply") {
        auto ok = frame.find("ok");
        if (ok != frame.end() && ok->is_boolean() && ok->get<bool>()) {
            auto r = frame.find("result");
            // A success without a `result` member is still a success, with null as its value.
            return r == frame.end() ? Json(nullptr) : *r;
        }
        // `error` may be something other than an object, such as the bare string `on_sealed_reply`
        // puts there when the callee gave none; the generic message then stands in.
        const Json* err = json_obj(frame, "error");
        return fail(err ? json_str(*err, "message").value_or("remote error") : "remote error");
    }
    if (*type == "error") return fail(json_str(frame, "message").value_or("call error"));
    return fail("unexpected reply frame");
}

namespace {

// Everything of the call record but its arguments.
MeshIncomingCall incoming_call_head(const Json& frame) {
    // A missing `cid` becomes the empty string, while the other text members stay unset, so later
    // code can tell an absent one from an empty one.
    MeshIncomingCall c;
    c.cid = json_str(frame, "cid").value_or("");
    c.service_id = json_str(frame, "service_id");
    c.method = json_str(frame, "method");
    c.from = json_str(frame, "from");
    c.ws = json_str(frame, "ws");
    c.user = json_str(frame, "user");
    if (const Json* roles = json_arr(frame, "roles")) c.roles = string_elements(*roles);
    if (const Json* orgs = json_arr(frame, "orgs")) c.orgs = string_elements(*orgs);
    return c;
}

}  // namespace

// The copying form, for a frame that is still needed afterwards: `open_sealed_call` reads a const
// header through it and then puts the sealed arguments in place of the header's.
MeshIncomingCall incoming_call_from(const Json& frame) {
    MeshIncomingCall c = incoming_call_head(frame);
    if (auto it = frame.find("args"); it != frame.end()) c.args = *it;
    if (auto it = frame.find("kwargs"); it != frame.end()) c.kwargs = *it;
    return c;
}

// The consuming form: the frame's strings, `args` and `kwargs` are moved out, so the caller must
// not read the frame after this.
MeshIncomingCall incoming_call_from(Json&& frame) {
    // One pass over the members, each string taken over rather than copied: the reader's frame is
    // not read again.
    MeshIncomingCall c;
    // Anything but an object gives an empty record: no method, no service and an empty `cid`.
    if (!frame.is_object()) return c;
    auto text = [](Json& v) -> std::optional<std::string> {
        if (!v.is_string()) return std::nullopt;
        return std::move(v.get_ref<std::string&>());
    };
    auto texts = [](Json& v) {
        std::vector<std::string> out;
        for (Json& e : v)
            if (e.is_string()) out.push_back(std::move(e.get_ref<std::string&>()));
        return out;
    };
    for (auto it = frame.begin(); it != frame.end(); ++it) {
        const std::string_view key = it.key();  // compared by length first, not as C strings
        Json& v = it.value();
        // A `cid` that is not a string ends up empty, the same as one that is missing.
        if (key == "cid") c.cid = text(v).value_or("");
        else if (key == "service_id") c.service_id = text(v);
        else if (key == "method") c.method = text(v);
        else if (key == "args") c.args = std::move(v);
        else if (key == "kwargs") c.kwargs = std::move(v);
        else if (key == "from") c.from = text(v);
        else if (key == "ws") c.ws = text(v);
        else if (key == "user") c.user = text(v);
        else if (key == "roles" && v.is_array()) c.roles = texts(v);
        else if (key == "orgs" && v.is_array()) c.orgs = texts(v);
    }
    return c;
}

// Fills the record straight from the text, without building a value for the whole frame first.
// Nothing returned means only that this short way does not apply (not a call, a repeated name, a
// text that did not read), not that the frame is to be dropped.
std::optional<MeshIncomingCall> call_frame_read(std::string_view text) {
    // The member names a call frame's record takes, each a bit: a name that comes twice is left
    // to the whole reading, where the last value counts from the first one's place.
    static constexpr std::array<std::string_view, 11> kNames = {"type", "cid",  "service_id", "method",
                                                                "args", "kwargs", "from", "ws",
                                                                "user", "roles", "orgs"};
    MeshIncomingCall c;
    // `is_call` starts false, so a frame without any `type` is turned down just like one of
    // another type.
    bool is_call = false, repeated = false;
    uint32_t seen = 0;
    auto texts = [](Json& v) {
        std::vector<std::string> out;
        for (Json& e : v)
            if (e.is_string()) out.push_back(std::move(e.get_ref<std::string&>()));
        return out;
    };
    auto string_of = [](JsonMember& m) -> std::optional<std::string> {
        if (!m.is_string) return std::nullopt;
        return std::move(m.text);
    };
    const bool read = json_read_members(text, [&](JsonMember& m) {
        const std::string_view key = m.key;
        const auto at = std::find(kNames.begin(), kNames.end(), key);
        if (at == kNames.end()) return;
        // The bit is the name's index in `kNames`: `args` is at 4, so its bit is 16. A second
        // `args` finds that bit set in `seen` and marks the frame as repeated. The 11 names fit
        // easily in 32 bits.
        const uint32_t bit = 1u << (at - kNames.begin());
        if (seen & bit) repeated = true;
        seen |= bit;
        // A member arrives as a string in `text` or as anything else in `value`; this joins the
        // two into one Json. It moves from the member, so it may run only once for each.
        auto value = [&m]() -> Json { return m.is_string ? Json(std::move(m.text)) : std::move(m.value); };
        if (key == "type") is_call = m.is_string && m.text == "call";
        else if (key == "cid") c.cid = string_of(m).value_or("");
        else if (key == "service_id") c.service_id = string_of(m);
        else if (key == "method") c.method = string_of(m);
        else if (key == "args") c.args = value();
        else if (key == "kwargs") c.kwargs = value();
        else if (key == "from") c.from = string_of(m);
        else if (key == "ws") c.ws = string_of(m);
        else if (key == "user") c.user = string_of(m);
        else if (key == "roles" && m.value.is_array()) c.roles = texts(m.value);
        else if (key == "orgs" && m.value.is_array()) c.orgs = texts(m.value);
    });
    // By now `c` may be partly filled, even from a frame that is refused; it is dropped here, so
    // no half-read record gets out.
    if (!read || repeated || !is_call) return std::nullopt;
    return c;
}

// Puts cut-out bulk text back where an ordinary call has it, in `args[0].data`, for code that
// wants the complete arguments. A call without bulk data is left as it is, so a second run does
// nothing.
void mesh_bulk_restore(MeshIncomingCall& call) {
    if (!call.bulk) return;
    // The text is copied because `text()` only looks into the frame that `bulk` owns; the reset
    // below frees that frame and has to come after.
    if (call.args.is_array() && !call.args.empty() && call.args[0].is_object())
        call.args[0]["data"] = std::string(call.bulk->text());
    call.bulk.reset();
}

namespace {

// Finds, moves out and erases an entry under one lock, so of two tasks after the same id only one
// gets the key. The table is passed as a pointer to member, which lets the inbound and the
// outbound side share this code.
std::optional<SealedEntry> take_sealed(MeshClient& client, std::map<std::string, SealedEntry> MeshClient::*table,
                                       const std::string& cid) {
    std::lock_guard lk(client.sealed_mu);
    auto& t = client.*table;
    auto it = t.find(cid);
    if (it == t.end()) return std::nullopt;
    SealedEntry e = std::move(it->second);
    t.erase(it);
    return e;
}

// The refusal of an inbound call whose id an unanswered call holds: answering it would answer
// both, or seal the first one's answer under the second one's key.
std::string id_in_use(const std::string& cid) {
    return fmt::format("call id {} is held by a call not answered yet; refusing the second", cid);
}

// Takes an unanswered inbound call id for a new call; false when a call not answered yet holds it.
bool claim_inbound(MeshClient& client, const std::string& cid, std::optional<SealedEntry> sealed) {
    std::lock_guard lk(client.sealed_mu);
    // Both tables are searched, whichever kind the new call is: a plain call may not reuse the id
    // of an open sealed one, nor the other way round. The check and the insertion share one lock,
    // so two calls with the same id cannot both pass.
    if (client.plain_inbound.contains(cid) || client.sealed_inbound.contains(cid)) return false;
    if (sealed) client.sealed_inbound.emplace(cid, std::move(*sealed));
    else client.plain_inbound.insert(cid);
    return true;
}

// Gives an id back when its call never reached a handler, so that a later call may use it. If the
// link is already gone its tables went with it, and there is nothing to do.
void release_plain_inbound(const std::weak_ptr<MeshClient>& weak, const std::string& cid) {
    if (auto client = weak.lock()) {
        std::lock_guard lk(client->sealed_mu);
        client->plain_inbound.erase(cid);
    }
}

// A sealed reply to one of our calls, turned into the plain reply shape for the waiting call.
void on_sealed_reply(MeshClient& client, const Json& header, std::string_view body) {
    std::string cid = json_str(header, "cid").value_or("");
    auto entry = take_sealed(client, &MeshClient::sealed_outbound, cid);
    // No entry means that no sealed call waits under this id: the answer is late, a duplicate or
    // for an unknown call, and it is dropped.
    if (!entry) return;
    Json reply = Json::object();
    reply["type"] = "reply";
    reply["cid"] = cid;
    std::optional<Json> payload;
    std::string why;
    // `opened` stays in scope through the whole chain, so the second branch can parse what the
    // first one decrypted. Either `payload` is set or `why` says what failed.
    if (auto opened = e2e_open(entry->key, as_bytes(body), entry->reply_context); !opened)
        why = opened.error().message();
    else if (auto p = json_parse_fast(as_text(*opened)))
        payload = std::move(*p);
    else
        why = E2eError{E2eErrorKind::NotJson}.message();
    // The entry is already taken out, so no later answer could end this call; a payload that would
    // not open is therefore delivered as a failure at once.
    if (!payload) {
        reply["ok"] = false;
        reply["error"] = {{"message", fmt::format("could not open the sealed reply: {}", why)}};
    } else {
        bool ok = json_bool(header, "ok").value_or(false);
        reply["ok"] = ok;
        if (ok) {
            // A payload that is not an object is handled like one without the member: a null
            // result here, or `remote error` in the branch below.
            auto r = payload->is_object() ? payload->find("result") : payload->end();
            reply["result"] = r == payload->end() ? Json(nullptr) : *r;
        } else {
            auto e = payload->is_object() ? payload->find("error") : payload->end();
            reply["error"] = e == payload->end() ? Json("remote error") : *e;
        }
    }
    mesh_deliver_reply(client, cid, std::move(reply));
}

// The unsealed error answer to one of our sealed calls: the callee could not open it. It ends the
// waiting call with the callee's reason instead of leaving it to time out.
void on_unsealed_error_answer(MeshClient& client, const Json& header, std::string_view body) {
    std::string cid = json_str(header, "cid").value_or("");
    // The comparison is with an optional: a missing `ok` differs from false too, so only an
    // explicit `"ok": false` goes on. An answer in the clear can thus fail a sealed call but never
    // supply its result.
    if (json_bool(header, "ok") != false) return;
    // The entry is taken only after the `ok` check, so a frame ignored above leaves the call
    // waiting with its key in place.
    if (!take_sealed(client, &MeshClient::sealed_outbound, cid)) return;
    Json reply = Json::object();
    reply["type"] = "reply";
    reply["cid"] = cid;
    reply["ok"] = false;
    auto parsed = json_parse(body);
    const Json* err = parsed ? json_obj(*parsed, "error") : nullptr;
    reply["error"] = err ? *err : Json("remote error");
    mesh_deliver_reply(client, cid, std::move(reply));
}

// An opened call and what its answer will need. The two part ways soon: `entry` goes into
// `sealed_inbound` when the id is claimed, `call` goes to the handler.
struct OpenedCall {
    MeshIncomingCall call;
    SealedEntry entry;
};

// Opens an inbound sealed call with this machine's device key, or gives the text its unsealed
// error answer carries.
Result<OpenedCall> open_sealed_call(const MeshClient& client, const Result<DevicePrivateKey>& device,
                                    const Json& header, std::string_view body) {
    if (!device) return fail("this machine holds no device identity to unwrap with");
    auto service_id = json_str(header, "service_id");
    auto method = json_str(header, "method");
    if (!service_id || !method) return fail("e2e call frame is missing service_id/method");
    // The caller seals under its own client's workspace; a frame that names none is taken to
    // belong to this link's.
    std::string ws = json_str(header, "ws").value_or(client.workspace);
    std::string call_ctx = mesh_e2e_context(ws, *service_id, *method, false);
    if (body.size() < 2) return fail("e2e call payload is too short to carry a wrapped key");
    // The body starts with the wrapped key's length in two bytes, low byte first: 0x2C 0x01 is
    // 0x012C, or 300. The wrapped key then fills bytes 2 to 301 and the sealed payload begins at
    // 302.
    size_t k = size_t(uint8_t(body[0])) | (size_t(uint8_t(body[1])) << 8);
    // Without this check `substr(2, k)` would quietly give a shorter key, and `substr(2 + k)`
    // would throw for a start beyond the end.
    if (2 + k > body.size()) return fail("e2e call payload declares a wrapped key longer than itself");
    auto key = key_unwrap(*device, as_bytes(body.substr(2, k)), call_ctx);
    if (!key) return fail("e2e call: could not unwrap the per-call key");
    Wipe<Bytes> wipe_key{*key};  // a call refused below drops it; one that opens moves it to its entry
    auto plain = e2e_open(*key, as_bytes(body.substr(2 + k)), call_ctx);
    if (!plain) return fail("e2e call: could not decrypt the payload");
    auto payload = json_parse_fast(as_text(*plain));
    // The payload did decrypt here, so the caller is told that its text is at fault rather than
    // the key.
    if (!payload && only_lone_surrogates_wrong(as_text(*plain))) return fail(std::string(kNotUtf8));
    if (!payload) return fail("e2e call: could not decrypt the payload");

    OpenedCall out;
    out.call = incoming_call_from(header);
    // Arguments count only from the sealed payload: whatever the clear header held under `args` or
    // `kwargs` is discarded first. A payload without `args` leaves an empty array.
    out.call.args = Json::array();
    out.call.kwargs.reset();
    if (payload->is_object()) {
        if (auto it = payload->find("args"); it != payload->end()) out.call.args = std::move(*it);
        if (auto it = payload->find("kwargs"); it != payload->end()) out.call.kwargs = std::move(*it);
    }
    // The reply context is worked out now, while workspace, service and method are at hand;
    // `send_reply` later knows only the `cid`.
    out.entry = SealedEntry{std::move(*key), mesh_e2e_context(ws, *service_id, *method, true)};
    return out;
}

}  // namespace

// Answers a call whose text could not be read because of lone surrogates, so that its caller need
// not wait for a timeout. The repaired text is used only to find the `cid`; the call itself is not
// served. Other unreadable texts, and calls without a `cid`, get no answer.
awaitable<void> reader_unreadable_text(MeshClient& client, std::string_view text) {
    auto repaired = json_lone_surrogates_replaced(text);
    if (!repaired) co_return;
    auto frame = json_parse_fast(*repaired);
    if (!frame || !frame->is_object() || json_str(*frame, "type") != "call") co_return;
    auto cid = json_str(*frame, "cid");
    if (!cid) co_return;
    co_await mesh_enqueue(client, ws::Message::text(plain_refusal(*cid, std::string(kNotUtf8))));
}

void reader_plain_reply(MeshClient& client, Json frame) {
    auto cid = json_str(frame, "cid");
    if (!cid) return;
    bool sealed;
    {
        // The lock covers only the lookup; its block closes before the reply is delivered. The
        // entry stays in place, so after a dropped clear reply the sealed call can still be ended
        // by its proper answer.
        std::lock_guard lk(client.sealed_mu);
        sealed = client.sealed_outbound.contains(*cid);
    }
    if (sealed) {
        log_line(fmt::format("[mesh] dropped a reply in the clear to the sealed call {}: only its callee's sealed answer "
                         "can end it",
                         *cid));
        return;
    }
    mesh_deliver_reply(client, *cid, std::move(frame));
}

// Adapter for a frame that is already parsed: it builds the record, attaches the bulk text cut
// from the frame, if any, and goes on with the overload that takes a record.
awaitable<void> reader_plain_call(MeshClientPtr client, InboundQueuePtr inbound, Json frame,
                                  std::optional<MeshBulkData> bulk) {
    MeshIncomingCall call = incoming_call_from(std::move(frame));
    call.bulk = std::move(bulk);
    co_await reader_plain_call(std::move(client), std::move(inbound), std::move(call));
}

// Serves a plain call without a suspension. On false neither `client` nor `call` has been moved
// from, so the caller can go on with both; on true both are gone.
bool reader_plain_call_served(MeshClientPtr& client, MeshIncomingCall& call) {
    // The order matters: without a serve function the claim is not tried, so the id is still free
    // for the claim in `reader_plain_call`.
    if (!client->inbound_serve || !claim_inbound(*client, call.cid, std::nullopt)) return false;
    // Copied first: the serve function may be the last holder of the link, and with it of itself.
    auto serve = client->inbound_serve;
    (*serve)(std::move(client), std::move(call));
    return true;
}

awaitable<void> reader_plain_call(MeshClientPtr client, InboundQueuePtr inbound, MeshIncomingCall call) {
    if (reader_plain_call_served(client, call)) co_return;
    // Reached when there was no serve function or the id was taken. This claim tells the two
    // apart: it succeeds in the first case and fails in the second, where the new call is refused
    // and the earlier one keeps its id.
    if (!claim_inbound(*client, call.cid, std::nullopt)) {
        const std::string& cid = call.cid;
        log_line(fmt::format("[mesh] {}", id_in_use(cid)));
        co_await mesh_enqueue(*client, ws::Message::text(plain_refusal(cid, id_in_use(cid))));
        co_return;
    }
    if (client->inbound_serve) {
        // Installed between the two looks: the id is claimed, so it is served as above.
        auto serve = client->inbound_serve;
        (*serve)(std::move(client), std::move(call));
        co_return;
    }
    // Everything the log line may need is copied now, since the send below moves `call` away.
    std::string cid = call.cid;
    std::weak_ptr<MeshClient> weak = client;
    // The wait for room in the queue may be long; holding only a weak pointer meanwhile lets the
    // link close.
    client.reset();
    std::string service = call.service_id.value_or("?"), method = call.method.value_or("?");
    std::string from = call.from.value_or("?"), shown_cid = cid.empty() ? "?" : cid;
    auto [ec] = co_await inbound->async_send(boost::system::error_code{}, std::move(call), as_tuple);
    if (!ec) co_return;
    // The call was not delivered, so nobody will answer it; without this its id would stay claimed
    // for as long as the link lives.
    release_plain_inbound(weak, cid);
    log_line(fmt::format("[mesh] DROPPED an inbound call — the machine service is not receiving: service={} "
                     "method={} cid={} from={}",
                     service, method, shown_cid, from));
}

awaitable<void> reader_binary_frame(MeshClientPtr client, InboundQueuePtr inbound, std::string message) {
    // The body is only opened, never kept: it is read where it lies in the message this task owns.
    auto frame = meshframe_view(message);
    if (!frame) co_return;
    std::string type = json_str(frame->header, "type").value_or("");
    // An absent `enc` and an unknown one are treated alike: the frame counts as unsealed, and then
    // only a `reply` has any effect.
    bool sealed = json_str(frame->header, "enc") == "e2e";
    if (!sealed) {
        if (type == "reply") on_unsealed_error_answer(*client, frame->header, frame->body);
        co_return;
    }
    if (type == "reply") {
        on_sealed_reply(*client, frame->header, frame->body);
        co_return;
    }
    // With neither a queue nor a serve function nobody could take the call, so it is left before
    // the work of unwrapping its key.
    if (type != "call" || (!inbound && !client->inbound_serve)) co_return;
    std::string cid = json_str(frame->header, "cid").value_or("");
    auto device = co_await device_identity_key_cached();
    auto opened = open_sealed_call(*client, device, frame->header, frame->body);
    // The id is claimed only once the call has opened, because the claim stores the key for the
    // answer. If the id is held, `opened` becomes a failure and takes the same way out as a call
    // that would not open.
    if (opened && !claim_inbound(*client, cid, std::move(opened->entry))) {
        log_line(fmt::format("[mesh] {}", id_in_use(cid)));
        opened = fail(id_in_use(cid));
    }
    if (!opened) {
        ws::Message answer = ws::Message::binary(unsealed_error_answer(cid, opened.error().message));
        co_await mesh_enqueue(*client, std::move(answer));
        co_return;
    }
    if (auto serve = client->inbound_serve) {
        (*serve)(std::move(client), std::move(opened->call));
        co_return;
    }
    if (!inbound) co_return;
    client.reset();  // a reader waiting on a full owner queue must not keep the link alive
    co_await inbound->async_send(boost::system::error_code{}, std::move(opened->call), as_tuple);
}

// Makes a throwaway device key and wraps a throwaway call key for it, on the blocking pool and at
// most once per process. The outcome is ignored, failures included, and the caller does not wait
// for it.
void mesh_call_warm_up() {
    static std::once_flag once;
    std::call_once(once, [] {
        runtime().blocking().submit([] {
            const DevicePrivateKey callee = device_key_generate();
            auto key = mesh_call_key_new();
            if (key) (void)mesh_call_key_wrap(device_public_key(callee), *key, "warm-up");
        });
    });
}

// Does everything for a sealed call short of sending it: finds the callee's device key, wraps a
// new call key for it, seals the arguments and builds the frame. Nothing is registered on the
// client yet, so a failure here leaves nothing to undo.
awaitable<Result<SealedCall>> mesh_call_seal(MeshCaller& caller, std::string service_id, std::string method,
                                             Json args, std::optional<std::string> device_key_hint) {
    MeshClientPtr client = caller.client;
    std::optional<Bytes> device_key;
    // Three sources, in this order: the key remembered by `caller`, the hint, the service's
    // registration. Only the last needs the network, and a remembered entry wins over a hint.
    if (auto it = caller.device_keys.find(service_id); it != caller.device_keys.end()) {
        device_key = it->second;
    } else {
        std::optional<std::string> key_text;
        if (device_key_hint && !device_key_hint->empty()) {
            key_text = *device_key_hint;
        } else {
            auto desc = co_await mesh_get_service(client, service_id);
            if (!desc)
                co_return failf("could not read {}'s registration to find its device key: {}", service_id,
                                desc.error().message);
            if (const Json* config = json_obj(*desc, "config")) key_text = json_str(*config, "devicePubkey");
        }
        if (key_text && !key_text->empty()) {
            auto bytes = hex_decode(*key_text);
            // An uncompressed P-256 point is the byte 0x04 and two coordinates of 32 bytes: 65
            // bytes, hence 130 hex characters.
            if (!bytes || bytes->size() != kP256PublicLen || (*bytes)[0] != 0x04)
                co_return failf("{} published a device key this client cannot use ({} chars, expected 130 hex chars "
                                "of an uncompressed P-256 point) — re-enrol that machine",
                                service_id, key_text->size());
            device_key = std::move(*bytes);
        }
        // Also remembers that a service published no key, as an empty optional. A failed read or
        // an unusable key returned earlier, so those are tried afresh on the next call.
        caller.device_keys[service_id] = device_key;
    }
    if (!device_key)
        co_return failf("{} published no device key, so this call cannot be encrypted — re-enrol that machine "
                        "(`tarn login` on it) so it publishes one ({} is no longer sent in the clear). NOTE: "
                        "upgrading does not help — a current daemon with no device identity publishes no key either.",
                        service_id, method);

    std::string cid = mesh_next_id(*client, "c");
    std::string call_ctx = mesh_e2e_context(client->workspace, service_id, method, false);
    std::string reply_ctx = mesh_e2e_context(client->workspace, service_id, method, true);
    auto key = mesh_call_key_new();
    if (!key) co_return failf("could not mint a per-call key: {}", key.error().message());
    // A call refused below drops it in this frame, which lives on the heap; one that goes moves it.
    Wipe<Bytes> wipe_key{*key};
    auto wrapped = mesh_call_key_wrap(*device_key, *key, call_ctx);
    if (!wrapped) co_return failf("could not wrap the per-call key for the callee: {}", wrapped.error().message());
    Json payload = Json::object();
    payload["args"] = std::move(args);
    auto sealed = mesh_seal_json(*key, payload, call_ctx);
    if (!sealed) co_return failf("could not seal the call payload: {}", sealed.error().message());

    Json h = Json::object();
    h["type"] = "call";
    h["cid"] = cid;
    h["service_id"] = service_id;
    h["method"] = method;
    h["enc"] = "e2e";
    std::string body;
    body.reserve(2 + wrapped->size() + sealed->size());
    // Low byte first, as `open_sealed_call` reads it: a wrapped key of 300 bytes gives 0x2C, then
    // 0x01.
    body.push_back(char(wrapped->size() & 0xFF));
    body.push_back(char((wrapped->size() >> 8) & 0xFF));
    body += to_string(*wrapped);
    body += to_string(*sealed);
    std::string frame = mesh_binary_frame(h, body);
    if (frame.size() > kMeshFrameLimit) co_return fail(mesh_frame_too_large(frame.size()));
    co_return SealedCall{std::move(cid), std::move(frame), SealedEntry{std::move(*key), std::move(reply_ctx)}};
}

// Tells whether `mesh_call_seal` can finish without asking for the registration. It has to keep to
// the order of key sources there; a remembered lack of a key counts too, since that call fails
// without a request.
bool mesh_call_seals_alone(const MeshCaller& caller, std::string_view service_id,
                           const std::optional<std::string>& device_key_hint) {
    return (device_key_hint && !device_key_hint->empty()) || caller.device_keys.contains(std::string(service_id));
}

awaitable<Result<Json>> mesh_call_send(MeshCaller& caller, SealedCall call) {
    MeshClientPtr client = caller.client;
    const std::string& cid = call.cid;
    {
        std::lock_guard lk(client->sealed_mu);
        // This must come before the send: an answer that found no entry would be dropped by
        // `on_sealed_reply`, and `reader_plain_reply` would not know that the call is sealed.
        client->sealed_outbound[cid] = std::move(call.entry);
    }
    ws::Message msg = ws::Message::binary(std::move(call.frame));
    // Clears the entry of a call that ends without an answer; if an answer took it already, this
    // does nothing. It refers to `client` and `cid`, which live in this coroutine's frame while
    // the request is awaited.
    std::function<void()> settled = [&] { take_sealed(*client, &MeshClient::sealed_outbound, cid); };
    auto answer = co_await mesh_request_raw(client, cid, std::move(msg), std::move(settled));
    if (!answer) co_return fail(answer.error());
    co_return mesh_reply_parse(*answer);
}

awaitable<Result<Json>> mesh_call(MeshCaller& caller, std::string service_id, std::string method, Json args,
                                  std::optional<std::string> device_key_hint) {
    auto sealed = co_await mesh_call_seal(caller, std::move(service_id), std::move(method), std::move(args),
                                          std::move(device_key_hint));
    if (!sealed) co_return fail(sealed.error());
    co_return co_await mesh_call_send(caller, std::move(*sealed));
}

// Sends the call in the clear. No entry goes into `sealed_outbound`, so `reader_plain_reply` lets
// the plain answer through.
awaitable<Result<Json>> mesh_call_plain(MeshClientPtr client, std::string service_id, std::string method, Json args,
                                        std::optional<Json> kwargs) {
    std::string cid = mesh_next_id(*client, "c");
    Json f = Json::object();
    f["type"] = "call";
    f["cid"] = cid;
    f["service_id"] = std::move(service_id);
    f["method"] = std::move(method);
    f["args"] = std::move(args);
    if (kwargs) f["kwargs"] = std::move(*kwargs);
    auto answer = co_await mesh_request(client, cid, std::move(f));
    if (!answer) co_return fail(answer.error());
    co_return mesh_reply_parse(*answer);
}

namespace {

// The result of a successful answer: a value, or the same value already written as compact JSON
// after the plain reply's opening (`frame`).
struct ReplyResult {
    Json value;
    // Starts with `mesh_reply_opening` for the same `cid` and lacks the closing brace, which
    // `send_reply` adds.
    std::optional<std::string> frame;
};

std::string plain_reply_head(std::string_view cid) {
    std::string head = R"({"type":"reply","cid":)";
    json_string_append(head, cid);
    head += R"(,"ok":true})";
    return head;
}

awaitable<Result<void>> send_reply(MeshClientPtr client, std::string cid, bool ok, ReplyResult result,
                                   std::optional<std::string> error_message) {
    // Taking the entry is what uses up the call: a second answer finds it in neither table and is
    // refused below. Whether an entry was there also decides between a sealed and a plain answer.
    auto entry = take_sealed(*client, &MeshClient::sealed_inbound, cid);
    if (!entry) {
        std::lock_guard lk(client->sealed_mu);
        // A second answer to a sealed call would go out in the clear: only calls still waiting
        // for their answer are answered.
        if (client->plain_inbound.erase(cid) == 0)
            co_return failf("no inbound call {} is waiting for an answer (answered already, or never received); "
                            "nothing was sent",
                            cid);
    }
    Json error = Json::object();
    if (!ok) {
        error["message"] = error_message.value_or("");
        // On a failure `result` is not sent; only its `code`, if it is a string that is not empty,
        // travels beside the message.
        if (auto code = json_str(result.value, "code"); code && !code->empty()) error["code"] = *code;
    }
    ws::Message msg;
    if (entry) {
        auto sealed = [&] {
            if (ok && result.frame) {
                // The sealed payload is {"result": …}: the opening ends with `,"result":`, so
                // the payload is its last member made the first, sealed where it stands.
                std::string& frame = *result.frame;
                constexpr std::string_view kPayloadHead = R"({"result":)";
                // For the `cid` `c1` the opening is 46 characters long and the payload head 10, so
                // `at` is 36, the comma before `"result"`. Overwriting it with `{` turns the tail
                // into an object of its own. This holds only while `,"result":` and `{"result":`
                // are equally long and the frame was opened with this same `cid`.
                const size_t at = mesh_reply_opening(cid).size() - kPayloadHead.size();
                frame[at] = '{';
                frame += '}';
                return e2e_seal(entry->key, as_bytes(std::string_view(frame).substr(at)), entry->reply_context);
            }
            Json payload = Json::object();
            if (ok) payload["result"] = std::move(result.value);
            else payload["error"] = std::move(error);
            return mesh_seal_json(entry->key, payload, entry->reply_context);
        }();
        if (!sealed) co_return failf("sealing the e2e reply failed: {}", sealed.error().message());
        Json h = Json::object();
        h["type"] = "reply";
        h["cid"] = cid;
        h["ok"] = ok;
        h["enc"] = "e2e";
        std::string frame = mesh_binary_frame(h, to_string(*sealed));
        // An oversized sealed answer gives way to a small error in the clear, which ends the call
        // through the caller's `on_unsealed_error_answer`.
        msg = frame.size() <= kMeshFrameLimit ? ws::Message::binary(std::move(frame))
                                              : ws::Message::binary(unsealed_error_answer(cid, "result too large"));
    } else {
        // Written straight from the handler's result: the compact text of the object {type, cid,
        // ok, result or error}, without building that object around the result first. A result
        // already written as text gets the envelope around it in its own buffer.
        std::string text;
        if (ok && result.frame) {
            text = std::move(*result.frame);
            text += '}';
        } else {
            text.reserve(kReplyRoom);  // a small reply is then written without the text growing
            text = R"({"type":"reply","cid":)";
            json_string_append(text, cid);
            text += ok ? R"(,"ok":true,"result":)" : R"(,"ok":false,"error":)";
            json_compact_append(text, ok ? result.value : error);
            text += '}';
        }
        // The oversized text is replaced, not refused: the caller gets an error with the size
        // problem, and this function still reports success once that error is queued.
        if (text.size() > kMeshFrameLimit) {
            std::string why = mesh_frame_too_large(text.size());
            log_line(fmt::format("[mesh] {} (cid={}) — answering with an error instead of sending it", why, cid));
            Json small = Json::object();
            small["type"] = "reply";
            small["cid"] = cid;
            small["ok"] = false;
            small["error"] = {{"message", why}};
            text = json_compact(small);
        }
        msg = ws::Message::text(std::move(text));
    }
    // Success means that the answer was queued on the link, not that the caller has received it.
    if (!co_await mesh_enqueue(*client, std::move(msg))) co_return fail("connection closed");
    co_return Result<void>{};
}

}  // namespace

awaitable<Result<void>> mesh_reply(MeshClientPtr client, std::string cid, bool ok, Json result,
                                   std::optional<std::string> error_message) {
    return send_reply(std::move(client), std::move(cid), ok, ReplyResult{std::move(result), std::nullopt},
                      std::move(error_message));
}

// Gives the start of a successful plain reply, for handlers that write their result as text. For
// `c1` it is `{"type":"reply","cid":"c1","ok":true,"result":`, made by turning the head's closing
// brace into a comma.
std::string mesh_reply_opening(std::string_view cid) {
    std::string head = plain_reply_head(cid);
    head.back() = ',';
    head += R"("result":)";
    return head;
}

// `frame` must be `mesh_reply_opening` for this `cid` followed by one complete JSON value, with no
// brace after it. The text is not checked here.
awaitable<Result<void>> mesh_reply_framed(MeshClientPtr client, std::string cid, std::string frame) {
    return send_reply(std::move(client), std::move(cid), true, ReplyResult{Json(nullptr), std::move(frame)},
                      std::nullopt);
}

// Handles one event of a running operation: `result` is stored in `result`, `progress` goes to the
// target's callback, and others are ignored. `result` is held by reference, so it has to outlive
// this coroutine.
awaitable<void> mesh_progress_callback(std::string event, std::string data, std::optional<ProgressTarget> target,
                                       ProgressResult& result) {
    // Data that does not parse becomes null and is still handled: a progress event then calls the
    // callback with `[null]`, a result gets status 0 and a null body.
    Json value = json_parse(data).value_or(Json(nullptr));
    if (event == "result") {
        std::lock_guard lk(result.mu);
        result.status = json_u64(value, "status").value_or(0);
        auto b = value.is_object() ? value.find("body") : value.end();
        result.body = value.is_object() && b != value.end() ? *b : Json(nullptr);
        co_return;
    }
    if (event != "progress" || !target) co_return;
    Json f = Json::object();
    f["type"] = "call";
    f["cid"] = mesh_next_id(*target->client, "c");
    // This call is addressed by `target` and `cb_id` in place of a service and a method, and no
    // answer to it is awaited.
    f["target"] = target->target;
    f["cb_id"] = target->cb_id;
    f["args"] = Json::array({std::move(value)});
    std::string text = json_compact(f);
    std::string failure;
    if (text.size() > kMeshFrameLimit)
        failure = fmt::format("{} (progress callback {})", mesh_frame_too_large(text.size()), target->cb_id);
    else if (ws::Message msg = ws::Message::text(std::move(text)); !co_await mesh_enqueue(*target->client, std::move(msg)))
        failure = "mesh connection closed before the callback was invoked";
    // A lost progress event is only logged; it does not fail the operation it reports on.
    if (!failure.empty())
        log_line(fmt::format("[tarnkit:progress] {} dropped an event for callback {}: {}", utc_timestamp_now(), target->cb_id,
                         failure));
}

}  // namespace tarn::mesh
