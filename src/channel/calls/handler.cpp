/*
 * Answers a request made to a channel and carries an admitted message through to an agent session.
 * chanserve_handle finds the channel, deals with file transfer and joining, identifies the caller,
 * and lets chanhttp_serve either reply or produce an InboundCall. inbound_road takes that call
 * past the guardian, into a session and on to its upload grants, and records an outcome before
 * each of its replies. The two halves share the call budget: a place is held in the same job that
 * counted the calls, and it is given back once the first row is written or, failing that, when the
 * road ends.
 */
#include "channel/calls/handler.hpp"

#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "channel/admission/front.hpp"
#include "channel/admission/grants.hpp"
#include "channel/review/handoff.hpp"
#include "channel/admission/identify.hpp"
#include "channel/admission/ingress.hpp"
#include "channel/admission/join.hpp"
#include "channel/store.hpp"
#include "channel/calls/window.hpp"
#include "issue/workflows/trigger.hpp"

namespace tarn::channel {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Marks the outcome as a finished reply. A default HandlerOutcome is what chanserve_handle returns
// instead when it finds no channel to speak for.
HandlerOutcome reply_outcome(ChannelReply r) {
    HandlerOutcome o;
    o.kind = HandlerOutcome::Kind::reply;
    o.reply = std::move(r);
    return o;
}

// `/send/` and `send` both come out as `send`; slashes inside the path stay, and a path of nothing
// but slashes becomes empty.
std::string handler_trim_path(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

// The call's rows, written on the blocking pool in this channel's turn.
asio::awaitable<void> record_inbound(const ChannelStore& store, const fs::path& root, const InboundCall& call,
                                  Json outcome) {
    // Read before the job queues for the channel's turn, so the row carries the time the outcome
    // was known, not the time it was written.
    const uint64_t at = now_ms();
    // A named job: g++ 12 frees a lambda temporary of a co_await expression before the job runs.
    // The call's first row now counts in the window, so its place in the budget goes.
    std::function<void()> job = [&store, &root, &call, outcome, at] {
        // The row comes first and the place is dropped second; the other way round, the call would
        // for a moment count in neither.
        chanserve_call_record(store, root, call, outcome, at);
        chan_drop_place(store.dir, call.channel_id, call.call_id);
    };
    // The job refers to the caller's store, root and call, which stay alive because it is awaited
    // here.
    co_await chan_on_pool(store, call.channel_id, std::move(job));
}

// Gives back a call's place in the budget however its road ends; a no-op once its first row has.
struct PlaceRelease {
    // Holds references, so the store and the call must outlive it. As a destructor it also covers
    // an exception and a coroutine destroyed before its end.
    const ChannelStore& store;
    const InboundCall& call;
    ~PlaceRelease() { chan_drop_place(store.dir, call.channel_id, call.call_id); }
};

Json failed_outcome(std::string reason) { return Json{{"outcome", "failed"}, {"reason", std::move(reason)}}; }

// Built outside the coroutines: g++ 12 miscompiles braced lists of literals inside them.
Json delivered_outcome(const InboundCall& call, const std::optional<Json>& guardian, const std::string& session) {
    Json out{{"outcome", "delivered"}, {"message", std::string(utf8_prefix(call.message, 16'384))}};
    // Lets delivered_into in drops.cpp tell which session owes the answer, without falling back on
    // the pin or the sandbox map.
    out["session"] = session;
    if (guardian) out["guardian"] = *guardian;
    return out;
}

// What approving a held message carries out: the letter into the caller's session.
Json deliver_action(const InboundCall& call, const std::string& key, const Json& letter) {
    Json a = Json::object();
    a["kind"] = "deliver";
    a["channel"] = call.channel_id;
    // This is the key from chanspawn_key, the same one that selects the caller's session in
    // inbound_road, and not the caller's name.
    a["caller"] = key;
    a["message"] = letter;
    return a;
}

// `ok` is true although nothing was delivered: the call was taken in, and `status` is what tells
// the caller that it waits.
Json held_body(const InboundCall& call, const std::string& text) {
    Json body = Json::object();
    body["ok"] = true;
    body["call_id"] = call.call_id;
    body["status"] = "held_for_review";
    body["message"] = text;
    return body;
}

// Written after the delivered row of the same call; it adds to that row and does not replace it,
// since the message did arrive.
Json grant_failed_event(const InboundCall& call, const std::string& reason) {
    return Json{{"callId", call.call_id}, {"outcome", "grant_failed"}, {"reason", reason}};
}

// One upload grant per declared file, written with the grants still within a day of their expiry.
struct IssuedGrants {
    // `view` may be handed out only when `saved` holds. It contains the upload tokens in the
    // clear, so it belongs in the caller's reply and not in a log.
    Result<void> saved;
    Json view = Json::array();
};
IssuedGrants issue_grants(const ChannelStore& store, const fs::path& root, const InboundCall& call,
                          std::string_view public_base, uint64_t now) {
    IssuedGrants out;
    // Loading, pruning, adding and saving form one read-modify-write under this lock; without it,
    // grants saved by another holder in between would be overwritten.
    auto lock = chan_lock(store, call.channel_id);
    if (!lock) {
        out.saved = fail(lock.error());
        return out;
    }
    std::vector<Json> rows;
    // Writing new grants is also when old ones are cleared: rows past their grace are simply not
    // carried over.
    for (Json& row : chan_grants_load(root, call.channel_id, false))
        if (row_within_grace(now, row)) rows.push_back(std::move(row));
    for (size_t i = 0; i < call.files.size(); ++i) {
        const Declared& f = call.files[i];
        // Five random bytes make ten hex digits after `att_`, and the token's sixteen bytes make
        // thirty-two.
        const std::string gid = "att_" + hex_lower(random_bytes(5));
        const std::string token = hex_lower(random_bytes(16));
        // `now` is fixed for the whole loop, so all files of one call expire together.
        const uint64_t expires = now + kUploadGrantLifetimeMs;
        // The saved row keeps only the token's SHA-256. The token itself goes into `view` and
        // cannot be recovered from the file afterwards.
        rows.push_back(Json{{"id", gid},
                            {"channel", call.channel_id},
                            {"call", call.call_id},
                            {"index", i},
                            {"name", f.name},
                            {"bytes", f.bytes},
                            {"media_type", f.media_type},
                            {"sha256", f.sha256},
                            {"expires", expires},
                            {"stored", ""},
                            {"token_sha256", sha256_lower_hex(token)}});
        // Entries follow the order of the declared files. Without a public base the grant is still
        // issued, with a null `upload_url`.
        out.view.push_back(Json{{"id", gid},
                                {"name", f.name},
                                {"bytes", f.bytes},
                                {"media_type", f.media_type},
                                {"sha256", f.sha256},
                                {"expires", expires},
                                {"upload_token", token},
                                {"upload_url", public_base.empty()
                                                   ? Json(nullptr)
                                                   : Json(fmt::format("{}/upload?grant={}", public_base, gid))},
                                {"method", "PUT"}});
    }
    out.saved = chan_grants_save(root, call.channel_id, false, rows, *lock);
    return out;
}

// The arguments taken by reference or as a view belong to chanserve_handle's frame or its caller.
// They stay valid because that coroutine awaits this one directly; starting it detached would
// leave them dangling.
asio::awaitable<HandlerOutcome> inbound_road(const InboundCall& call, const ChannelStore& store, const fs::path& root,
                                             const ChannelServices& services, session::ManagerHandle manager,
                                             std::string_view public_base, std::string resolved_session) {
    // Declared before the first suspension, so each way out below gives the place back.
    const PlaceRelease place{store, call};
    const uint64_t now = now_ms();
    const std::string key = chanspawn_key(call.record, call.caller_id);
    // One letter serves two roads: it is delivered directly on a pass, and it sits in the action
    // kept for a held message, so approving that message sends the same letter.
    const Json letter = chanserve_inbox_letter(call, now);

    IngressRequest judge;
    judge.record = call.record;
    judge.store = store;
    judge.root = root;
    judge.channel_id = call.channel_id;
    judge.call_id = call.call_id;
    judge.proposer = call.caller;
    // The call holds its message in several forms: `plain_text` goes to the guardian, `message`
    // into the delivered row and the workflows, and `envelope` into the first turn.
    judge.message = call.plain_text;
    judge.action = deliver_action(call, key, letter);
    const IngressVerdict verdict = co_await chaningress_verdict(std::move(judge));
    if (const auto* refused = std::get_if<IngressRefused>(&verdict)) {
        co_await record_inbound(store, root, call, refused->verdict);
        // The caller can tell the two apart: 503 means the guardian was unavailable, 403 that the
        // message was refused.
        co_return reply_outcome(refused->unavailable
                                    ? chan_json_error(503, "guardian_unavailable", refused->caller_text)
                                    : chan_json_error(403, "refused_by_contract", refused->caller_text));
    }
    if (const auto* held = std::get_if<IngressHeld>(&verdict)) {
        // Recorded before the session is told, so a notice that fails to arrive costs only the
        // notice.
        co_await record_inbound(store, root, call, held->verdict);
        const Json notice = chaningress_notice_letter(call.channel_id, call.caller, held->review_id, now_ms(), false);
        // Starts out as an error, so a process without a deliver service takes the same path as a
        // failed delivery.
        Result<Json> told = fail("no session manager registered for inbox delivery");
        if (services.deliver) told = co_await services.deliver(resolved_session, notice);
        if (!told)
            std::fputs(fmt::format("[chanserve] held {} but could not tell session {} about it: {} — it is still in "
                                   "`tarn channel review list`, and nothing will move it until someone looks there.\n",
                                   held->review_id, resolved_session, told.error().message)
                           .c_str(),
                       stderr);
        co_return reply_outcome(chan_json_reply(202, held_body(call, held->caller_text)));
    }
    // Refused and held have returned, so only a pass is left to read. The reference points into
    // `verdict`, which lives until the end of the road.
    const std::optional<Json>& passed = std::get<IngressPass>(verdict).verdict;

    // A pinned channel answers from its pinned session, which is told of every message with a
    // turn; the others from the caller's contained session.
    SpawnedSession at{call.pinned_session, true};
    // Reached only after a pass, so no session is started for a message that was refused or held.
    if (call.pinned_session.empty()) {
        // A named request: g++ 12 frees a braced temporary handed to a coroutine twice.
        SpawnRequest spawn;
        spawn.manager = manager;
        spawn.store = store;
        spawn.channel_id = call.channel_id;
        spawn.key = key;
        spawn.fallback = call.record;
        auto spawned = co_await chanspawn_session(std::move(spawn));
        if (!spawned) {
            // The recorded reason has the error code in front of it, while the reply carries code
            // and message separately.
            co_await record_inbound(store, root, call, failed_outcome("sandbox_unavailable: " + spawned.error().message));
            co_return reply_outcome(chan_json_error(503, "sandbox_unavailable", spawned.error().message));
        }
        at = *spawned;
    }

    Result<Json> delivered = fail("no session manager registered for inbox delivery");
    if (services.deliver) delivered = co_await services.deliver(at.session_id, letter);
    // A 502 marks a session that exists but could not be reached, as opposed to the 503 for one
    // that could not be started.
    if (!delivered) {
        co_await record_inbound(store, root, call, failed_outcome(delivered.error().message));
        co_return reply_outcome(chan_json_error(502, "bad_gateway", "could not reach the session"));
    }

    // True on each call to a pinned session, and otherwise as chanspawn_session reported. A
    // session that is not fresh gets the letter without a turn being started here.
    if (at.fresh) {
        // The letter was delivered before this point, so it does not arrive behind the turn that
        // is meant to deal with it.
        if (auto why = co_await chanserve_drive_turn(manager, at.session_id, call.envelope, call.caller)) {
            std::fprintf(stderr, "[chanserve] sandboxed session %s spawned but its first turn did not start: %s\n",
                         at.session_id.c_str(), why->c_str());
            co_await record_inbound(store, root, call, failed_outcome("sandbox spawned but its first turn did not start: " + *why));
            co_return reply_outcome(chan_json_error(
                503, "sandbox_unavailable",
                fmt::format("this channel's sandboxed session started but could not be given the message: {}", *why)));
        }
    }

    // Written only now, so a fresh session whose turn did not start is recorded as failed and not
    // as delivered.
    co_await record_inbound(store, root, call, delivered_outcome(call, passed, at.session_id));

    // The channel's workflows run beside the reply, which does not wait for them.
    const std::string label =
        call.record.is_object() && call.record.contains("label") && call.record["label"].is_string()
            ? call.record["label"].get<std::string>()
            : std::string();
    (void)issue::workflow_channel_fire(root, call.channel_id, label, call.message, call.caller);

    Json grants = Json::array();
    // Grants come last because they belong to a message that has already arrived. A failure here
    // cannot take the delivery back, so the reply stays a 202 with its own status.
    if (!call.files.empty()) {
        IssuedGrants issued;
        // The clock is read inside the job, so the grants' lifetime does not include the time
        // spent on judging and on starting a session.
        std::function<void()> grant_job = [&] { issued = issue_grants(store, root, call, public_base, now_ms()); };
        co_await chan_on_pool(store, call.channel_id, std::move(grant_job));
        // Tokens made before a failed save match nothing on disk, so `issued.view` is dropped and
        // the reply lists no attachments.
        if (!issued.saved) {
            const Json event = grant_failed_event(call, issued.saved.error().message);
            std::function<void()> event_job = [&] { chan_record_call(store, call.channel_id, event, now_ms()); };
            co_await chan_on_pool(store, call.channel_id, std::move(event_job));
            Json body = Json::object();
            body["ok"] = true;
            body["call_id"] = call.call_id;
            body["status"] = "accepted_without_attachments";
            body["message"] = "your message was delivered, but this channel could not issue upload grants; send "
                              "again or ask the owner";
            co_return reply_outcome(chan_json_reply(202, body));
        }
        grants = std::move(issued.view);
    }
    Json body = Json::object();
    body["ok"] = true;
    body["call_id"] = call.call_id;
    // An empty array when the message declared no files.
    body["attachments"] = std::move(grants);
    body["replies_url"] = public_base.empty() ? Json(nullptr)
                                              : Json(fmt::format("{}/replies?call={}", public_base, call.call_id));
    body["status"] = "accepted";
    co_return reply_outcome(chan_json_reply(202, body));
}

}  // namespace

// The request, segment and context are held by value in this frame, and the jobs below borrow from
// it. `services` is only a reference and must outlive the coroutine.
asio::awaitable<HandlerOutcome> chanserve_handle(ChannelRequest req, const ChannelServices& services,
                                                 session::ManagerHandle manager, std::string segment,
                                                 ChannelCallContext ctx) {
    if (!services.live || !chan_segment_ok(segment)) co_return HandlerOutcome{};
    auto resolve = [&] { return chan_resolve_owned(*services.live, segment, ctx.owner, ctx.machine_id); };
    const OwnedChannel owned = co_await run_blocking(resolve);
    // A malformed segment, a channel that does not resolve and a record that has gone all give the
    // same default outcome.
    if (!owned.located) co_return HandlerOutcome{};
    const LocatedChannel at = *owned.located;
    const ChannelStore store = chan_store_at(at.folder);
    const uint64_t now = now_ms();
    const std::string now_text = utc_timestamp_from_ms(now);
    const std::string path = handler_trim_path(req.path);
    // The trimmed path also replaces the one in the request, so chanhttp_serve sees the same
    // spelling that is compared here.
    req.path = path;
    req.file_tunnel_base = ctx.file_tunnel_base;

    // Checked ahead of the paths, so the limit holds for each of them. A body of exactly the limit
    // passes.
    if (req.body.size() > kChannelBodyLimit)
        co_return reply_outcome(chan_json_error(413, "payload_too_large", "request body too large"));
    // Attachment bytes are not handled here; the outcome only names the tunnel and the path on it.
    // Segment `abc` with `upload` gives `/c/abc/upload`.
    if (path == "upload" || path == "download") {
        if (ctx.file_tunnel_base.empty())
            co_return reply_outcome(chan_json_error(
                503, "attachments_unavailable",
                "this channel's machine has no published file tunnel, so attachment bytes cannot move right now. The "
                "message surface is unaffected."));
        HandlerOutcome o;
        o.kind = HandlerOutcome::Kind::forward;
        o.tunnel = ctx.file_tunnel_base;
        o.path = "/c/" + segment + "/" + path;
        co_return o;
    }
    // Settled before chanserve_identify, because joining is how a caller comes to be known. The
    // credential is handed to the joining functions instead.
    if (path == "join" || path == "embed-request") {
        const JoinPlace place{store, at.folder, at.session_id};
        const bool get = req.method == "GET", post = req.method == "POST";
        if (path == "join" && (get || req.method == "HEAD")) {
            auto page = [&] {
                // Looked up inside the job, as the record may have gone since the segment was
                // resolved.
                const std::optional<ChannelRecord> record = chan_find(store, segment);
                if (!record) return chan_not_found_reply();
                std::optional<std::string> own;
                if (services.live)
                    own = chan_own_workspace(*services.live, at.session_id,
                                             services.served_workspaces ? services.served_workspaces()
                                                                        : std::vector<std::string>{});
                return chanjoin_page(*record, req, chan_identity_server(), own);
            };
            co_return reply_outcome(co_await run_blocking(page));
        }
        if (path == "join" && post)
            co_return reply_outcome(co_await chanjoin_redeem(place, segment, req, ctx.credential, services));
        if (path == "embed-request" && (get || post))
            co_return reply_outcome(co_await chan_embed_request(place, segment, req, ctx.credential, services));
        // Reached by the methods not taken above, such as PUT on either path or HEAD on
        // `embed-request`.
        ChannelReply no = chan_json_error(
            405, "method_not_allowed",
            path == "join" ? "open this url in a browser to join, or redeem it with POST /join and a minted token in "
                             "Authorization: Bearer"
                           : "POST /embed-request to ask for this channel to be added to your workspace, GET it to read "
                             "where your request stands");
        // HTTP requires a 405 to name the methods that are allowed.
        no.headers.emplace_back("allow", "GET, POST");
        co_return reply_outcome(std::move(no));
    }

    const Identification who = co_await chanserve_identify(store, segment, at.session_id, ctx.credential, services);
    if (who.kind == Identification::Kind::refused)
        co_return reply_outcome(chan_json_error(who.refusal.status, who.refusal.code, who.refusal.message));
    // A caller who is neither refused nor identified goes on without `req.caller` being set here,
    // and chanhttp_serve answers or admits that request.
    if (who.kind == Identification::Kind::identified) req.caller = ChannelCaller{who.identity, who.caller_id};

    auto find = [&] { return chan_find(store, segment); };
    // Read after identification, which can suspend, so the request is served from the record as it
    // stands now.
    const std::optional<ChannelRecord> record = co_await run_blocking(find);
    if (!record) co_return HandlerOutcome{};
    std::variant<InboundCall, ChannelReply> served;
    if (req.method == "POST" && path == "send") {
        // The budget's count and the admitted call's place in it are one job of the channel's turn,
        // so calls sent together cannot all pass one count.
        std::function<void()> admit = [&] {
            served = chanhttp_serve(at.folder, *record, req, now, now_text);
            if (const auto* call = std::get_if<InboundCall>(&served))
                chan_hold_place(store.dir, call->channel_id, call->call_id);
        };
        co_await chan_on_pool(store, json_str(*record, "id").value_or(""), std::move(admit));
    } else {
        // Other requests hold no place in the budget, so they run on the pool without waiting for
        // the channel's turn.
        auto serve = [&] { return chanhttp_serve(at.folder, *record, req, now, now_text); };
        served = co_await run_blocking(serve);
    }
    if (auto* reply = std::get_if<ChannelReply>(&served)) co_return reply_outcome(std::move(*reply));
    // `req.public_base` is passed as a view into this frame, which stays alive while the road is
    // awaited.
    co_return co_await inbound_road(std::get<InboundCall>(served), store, at.folder, services, std::move(manager),
                                    req.public_base, at.session_id);
}

}  // namespace tarn::channel
