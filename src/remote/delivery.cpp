/*
 * Sends a turn to an agent session on another machine and reports in words what became of it. The
 * host is located first, then the turn is sent with retries under one idempotency key, and each
 * refusal is sorted into a `RefusalKind` that decides between trying again, giving up and leaving
 * a letter in the session's mailbox. A letter is written only when no copy is known to be in
 * flight or was left without a reply, because it could then arrive as a second turn.
 * `describe_delivery` picks its wording from the outcome's kind and fields, so a change to how an
 * outcome is filled in must be matched there.
 */
#include "remote/delivery.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "foundation/ids/session.hpp"
#include "remote/fanout.hpp"
#include "remote/quiet.hpp"
#include "remote/servicecall.hpp"
#include "session/send/message.hpp"

namespace tarn::remote {

namespace asio = boost::asio;

namespace {

std::string_view kind_explanation(RefusalKind kind) {
    switch (kind) {
    case RefusalKind::final_: return "Nothing will answer it; see the session transcript for the error entry.";
    case RefusalKind::transient:
        return "That session was not able to take it THIS time; see the session transcript for the error entry.";
    case RefusalKind::in_flight:
        return "A copy of this exact turn IS being delivered there under the same idempotency key, so this copy was "
               "deliberately not fed and nothing is lost.";
    case RefusalKind::unstartable:
        return "That session's agent could NOT BE STARTED, so this is not a busy moment to wait out — it repeats "
               "until the cause above is fixed.";
    }
    return "";
}

// A refusal text ends its own sentence; where a report goes on after it, that period would double.
std::string_view without_period(std::string_view text) {
    if (text.ends_with('.')) text.remove_suffix(1);
    return text;
}

bool json_true(const Json& v, std::string_view key) { return json_bool(v, key).value_or(false); }
}  // namespace

std::optional<std::string> own_session_id() {
    const char* v = std::getenv("TARNKIT_SESSION_ID");
    // A variable that is set but empty counts as unset, so callers never get an empty id from
    // here.
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

Result<std::string> current_session_id() {
    if (auto id = own_session_id()) return *id;
    return fail("TARNKIT_SESSION_ID not set. This command must be run inside a Tarnkit session.");
}

// Builds the user-role record that `session_send_message` puts under `content`. The sender comes
// from the environment alone: outside a session the record has no `meta` at all, rather than one
// with an empty sender.
Json outbound_content(std::string_view text) {
    Json content = Json::object();
    content["type"] = "text";
    content["text"] = std::string(text);
    Json record = Json::object();
    record["role"] = "user";
    record["content"] = std::move(content);
    if (auto own = own_session_id()) {
        Json sender = Json::object();
        sender["id"] = "agent:" + *own;
        sender["kind"] = "agent";
        sender["name"] = id_suffix_base(*own).value_or(*own);
        Json meta = Json::object();
        meta["sender"] = std::move(sender);
        meta["sentFrom"] = "cli";
        record["meta"] = std::move(meta);
    }
    return record;
}

// Sorts a refusal by phrases in its text, for answers that carry no usable flag. The text is
// lowercased first, so the phrases listed here must be lower case to match. The final phrases are
// tried before the unstartable ones, so a text holding both is final. A text that matches nothing
// is transient, which means that an unfamiliar refusal is retried and not given up on.
RefusalKind classify_refusal(std::string_view text) {
    const std::string lower = to_lower_ascii(text);
    // A latched emergency stop refuses every message until someone releases it: retrying or leaving
    // a letter would only queue work the user stopped.
    for (std::string_view w :
         {"is gone", "no such session", "no session matching", "unknown session", "is under an emergency stop"})
        if (lower.find(w) != std::string::npos) return RefusalKind::final_;
    for (std::string_view w : {"sandbox unavailable", "never started unsandboxed"})
        if (lower.find(w) != std::string::npos) return RefusalKind::unstartable;
    return RefusalKind::transient;
}

// Cuts off whatever was wrapped around the refusal: "session s1: the message ... — s1 is under an
// EMERGENCY STOP ..." is returned from the second "s1" to the end. Unlike `classify_refusal`, this
// match depends on case and on the session's own id.
std::optional<std::string> emergency_stop_refusal(std::string_view text, std::string_view session_id) {
    const size_t at = text.find(fmt::format("{} is under an EMERGENCY STOP", session_id));
    // With an empty id the pattern would be just " is under an EMERGENCY STOP" and would match a
    // refusal about any session.
    if (session_id.empty() || at == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(at));
}

std::optional<std::string> delivery_caveat(const DeliveryState& state) {
    switch (state.kind) {
    case DeliveryState::delivered: return std::nullopt;
    case DeliveryState::duplicate:
        return fmt::format("not re-fed — identical to the still-unconsumed turn at seq {}, which is the one running",
                           state.duplicate_of);
    case DeliveryState::unconfirmed:
        return "delivery UNCONFIRMED — that machine's daemon is too old to report it, so a turn that was dropped "
               "would look exactly like this. Check the session before waiting on a reply.";
    }
    return std::nullopt;
}

// Reads the host's answer to `sendMessage`. A `SendAck` does not by itself mean that an agent got
// the turn: a duplicate and an answer that says nothing about delivery are acks too, told apart by
// `delivery.kind`. Only an explicit `delivered: false` without `duplicateOf` becomes a
// `SendError`.
std::variant<SendAck, SendError> send_reply_read(std::string_view session_id, const Json& reply) {
    SendAck ack;
    ack.seq = json_u64(reply, "seq").value_or(0);
    ack.reply = reply;
    auto delivered = json_bool(reply, "delivered");
    // An answer without the `delivered` field leaves the delivery state at its default; retrying
    // it could feed the turn twice.
    if (!delivered) return ack;
    if (*delivered) {
        ack.delivery.kind = DeliveryState::delivered;
        return ack;
    }
    // The host did not feed this copy because an identical turn is still waiting, so this is an
    // ack and must be tested before the refusal handling below.
    if (auto dup = json_u64(reply, "duplicateOf")) {
        ack.delivery = {DeliveryState::duplicate, *dup};
        return ack;
    }
    const std::string reason = json_str(reply, "reason").value_or(std::string("the daemon did not say why"));
    RefusalKind kind;
    auto final_flag = json_bool(reply, "final");
    // The flags outrank the text. `inFlight` comes first; without `final` the wording decides;
    // `final: true` is taken as it is. With `final: false` the wording can only raise the kind to
    // unstartable: "no such session" stays transient there, while "sandbox unavailable" becomes
    // unstartable.
    if (json_true(reply, "inFlight")) kind = RefusalKind::in_flight;
    else if (!final_flag) kind = classify_refusal(reason);
    else if (*final_flag) kind = RefusalKind::final_;
    else kind = classify_refusal(reason) == RefusalKind::unstartable ? RefusalKind::unstartable : RefusalKind::transient;
    // A sequence number of 0 stands for an answer without one, so the text then does not claim
    // that the message was recorded.
    const std::string what = ack.seq != 0
                                 ? fmt::format("was recorded (seq {}) but NOT delivered to an agent", ack.seq)
                                 : std::string("was NOT delivered to an agent");
    return SendError{fmt::format("session {}: the message {} — {}. {}", session_id, what, reason, kind_explanation(kind)),
                     kind};
}

// Calls one method of a session through its machine's `sessionRPC` service. The arguments are
// positional, for example ["s1", "sendMessage", {...}], so their order in the array matters.
// Parameters are taken by value because the coroutine's frame must own them while it is suspended.
asio::awaitable<Result<Json>> session_rpc(Credentials creds, std::string workspace, std::string machine,
                                          std::string session_id, std::string method, Json args) {
    Json positional = Json::array({std::move(session_id), std::move(method), std::move(args)});
    co_return co_await call_service(std::move(creds), std::move(workspace), std::move(machine), "sessionRPC",
                                    std::move(positional));
}

asio::awaitable<std::variant<SendAck, SendError>> session_send_message(Credentials creds, std::string workspace,
                                                                       std::string machine, std::string session_id,
                                                                       Json record, SendTimings timings) {
    Json payload = Json::object();
    payload["content"] = std::move(record);
    // Made once, before the loop, so that all attempts carry the same key and the host can
    // recognise a copy it already has. A new key for each attempt would turn a lost reply into a
    // second turn.
    payload["idemKey"] = session::random_id10();
    SendError last{"no attempt was made", RefusalKind::transient};
    // The error of an attempt that was forwarded but got no reply. It outlives later failures that
    // say nothing about that copy: if attempt 1 is forwarded without a reply and attempt 2 cannot
    // connect, the caller still learns that a copy may have arrived.
    std::optional<std::string> unanswered;
    for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
        auto answer = co_await session_rpc(creds, workspace, machine, session_id, "sendMessage", payload);
        if (answer) {
            // The host answered this copy; under the same key it would have answered for an
            // earlier copy that had arrived (in flight, or replayed).
            unanswered.reset();
            auto read = send_reply_read(session_id, *answer);
            if (auto* ack = std::get_if<SendAck>(&read)) {
                if (attempt > 1)
                    note_line(fmt::format("({}: the message got through on attempt {}/{})", session_id, attempt,
                                          kSendAttempts));
                co_return std::move(*ack);
            }
            last = std::get<SendError>(std::move(read));
        } else {
            const std::string& e = answer.error().message;
            // A transport failure is transient whatever its text says, so words in it that
            // resemble a final refusal do not end the retries.
            last = SendError{e, is_transport_failure(e) ? RefusalKind::transient : classify_refusal(e)};
            // A refusal from the callee itself is an answer under the same key and settles the
            // doubt, just as a successful call does. Any other error leaves an earlier doubt
            // standing.
            if (forwarded_without_reply(e)) unanswered = e;
            else if (is_callee_refusal(e, machine, "sessionRPC")) unanswered.reset();
        }
        // Only a final refusal ends the loop early. In-flight and unstartable refusals are retried
        // as well, since a later attempt may get the settled answer or find the cause gone.
        if (last.kind == RefusalKind::final_) co_return last;
        if (attempt < kSendAttempts) {
            // The delay at index 0 follows attempt 1, and nothing is waited for after the last
            // attempt, so `delays` needs at least `kSendAttempts` - 1 entries.
            const auto delay = timings.delays[attempt - 1];
            note_line(fmt::format("({}: delivery attempt {}/{} did not land — {}; retrying in {}ms under the same key, "
                                  "so a copy that DID arrive will not arrive twice)",
                                  session_id, attempt, kSendAttempts, last.message, delay.count()));
            co_await sleep_for(delay);
        }
    }
    last.unanswered = std::move(unanswered);
    co_return last;
}

// Flattens the result for callers that need only success or a message: the refusal kind and the
// unanswered note are dropped. Success still covers duplicate and unconfirmed acks, so a caller
// that cares must look at `delivery`.
asio::awaitable<Result<SendAck>> send_chat_turn(Credentials creds, std::string workspace, std::string machine,
                                                std::string session_id, Json record) {
    auto sent = co_await session_send_message(std::move(creds), std::move(workspace), std::move(machine),
                                              std::move(session_id), std::move(record));
    if (auto* e = std::get_if<SendError>(&sent)) co_return fail(e->message);
    co_return std::get<SendAck>(std::move(sent));
}

// Takes the first line that still has text once its leading Markdown marks are gone: "## - Fix the
// build" gives "Fix the build", and a rule such as "---" strips to nothing and is passed over. A
// body without such a line gives an empty string.
std::string subject_from_body(std::string_view body) {
    for (const std::string& raw : split(body, '\n')) {
        std::string_view line = raw;
        while (!line.empty() && (line.front() == '#' || line.front() == '*' || line.front() == '-' ||
                                 line.front() == '>' || line.front() == ' '))
            line.remove_prefix(1);
        line = trim_unicode(line);
        if (line.empty()) continue;
        return utf8_clip(line, 91);
    }
    return "";
}

// A subject of blanks counts as none and falls back to the body, so the result is empty only when
// neither yields any text.
std::string letter_subject(std::string_view subject, std::string_view body) {
    std::string_view t = trim_unicode(subject);
    if (!t.empty()) return std::string(t);
    return subject_from_body(body);
}

Json inbox_message_json(const LetterFields& f) {
    Json j = Json::object();
    j["messageId"] = f.message_id;
    j["body"] = f.body;
    j["timestamp"] = f.timestamp;
    j["read"] = false;
    j["from"] = "agent:" + f.from_session;
    j["fromSession"] = f.from_session;
    j["to"] = f.to;
    // Optional keys are left out rather than sent empty: no `subject` when neither the subject nor
    // the body gives one, and no `replyTo` or `threadId` when unset. Urgency is the exception and
    // falls back to "normal".
    std::string subject = letter_subject(f.subject.value_or(std::string("")), f.body);
    if (!subject.empty()) j["subject"] = subject;
    j["urgency"] = f.urgency.value_or(std::string("normal"));
    if (f.reply_to) j["replyTo"] = *f.reply_to;
    if (f.thread_id) j["threadId"] = *f.thread_id;
    return j;
}

std::string describe_letter_delivery(std::string_view session_id, std::string_view message_id, const Json& reply) {
    std::string waiting;
    // A count of 1 is this letter alone and is not worth a mention; 3 adds " (3 message(s) now
    // waiting for it)".
    if (auto q = json_u64(reply, "queued"); q && *q > 1) waiting = fmt::format(" ({} message(s) now waiting for it)", *q);
    // A missing `delivery` becomes an empty string and, like any value not tested below, ends in
    // the UNCONFIRMED wording, so an unfamiliar answer is never reported as delivered.
    const std::string delivery = json_str(reply, "delivery").value_or(std::string(""));
    if (delivery == "delivered") return fmt::format("Delivered to the agent in {} (id: {})", session_id, message_id);
    if (delivery == "queued")
        return fmt::format("Stored for {} (id: {}) — NOT yet read. The session is working or asleep; it is delivered at "
                           "its next idle{}.",
                           session_id, message_id, waiting);
    if (delivery == "undeliverable")
        return fmt::format("Stored for {0} (id: {1}) — a delivery was attempted and FAILED, so no agent has seen it. It "
                           "stays in the mailbox and is retried at the next idle{2}. Check `tarn session info {0}`.",
                           session_id, message_id, waiting);
    return fmt::format("Recorded for {} (id: {}) — delivery UNCONFIRMED: that machine's daemon predates inbox delivery "
                       "(#0152) and only stores the message, so nothing will hand it to the agent until someone runs "
                       "`tarn session inbox list` there.",
                       session_id, message_id);
}

// Tries to deliver the text as a turn and falls back to the mailbox. The order of the checks
// matters: final, in-flight and unanswered failures each return before the letter is built, so
// what remains is a transient or unstartable refusal with no copy in doubt.
asio::awaitable<DeliveryOutcome> deliver_turn_or_letter(Credentials creds, std::string workspace, std::string machine,
                                                        std::string session_id, std::string text,
                                                        SendTimings timings) {
    auto sent = co_await session_send_message(creds, workspace, machine, session_id, outbound_content(text), timings);
    DeliveryOutcome out;
    if (auto* ack = std::get_if<SendAck>(&sent)) {
        out.seq = ack->seq;
        if (ack->delivery.kind == DeliveryState::delivered) {
            out.kind = DeliveryOutcome::sent;
            // Stays unset when the host does not report it; `describe_delivery` adds its warning
            // only for an explicit true.
            out.mid_turn = json_bool(ack->reply, "midTurn");
        } else {
            out.kind = DeliveryOutcome::recorded;
            out.caveat = delivery_caveat(ack->delivery).value_or(std::string(""));
        }
        co_return out;
    }
    const SendError& e = std::get<SendError>(sent);
    if (e.kind == RefusalKind::final_) {
        out.kind = DeliveryOutcome::unreachable;
        // Keeps the shortened stop text when there is one. `describe_delivery` searches the reason
        // again for the same phrase and then prints it unchanged, so the phrase must survive here.
        out.reason = emergency_stop_refusal(e.message, session_id).value_or(e.message);
        co_return out;
    }
    if (e.kind == RefusalKind::in_flight) {
        out.kind = DeliveryOutcome::recorded;
        out.caveat = fmt::format(
            "IN FLIGHT — nothing is lost and nothing was queued. {} NO mailbox copy was made: one would have arrived as "
            "a SECOND turn on top of the copy already being delivered, stamped \"could not be delivered as a turn\", "
            "which is the duplication #0906 measured. Do NOT re-send — the far end holds that idempotency key until "
            "its delivery settles and then replays the real answer to any later send under it. To learn how that "
            "delivery ended, read the session; sending again cannot tell you.",
            e.message);
        co_return out;
    }
    if (e.unanswered) {
        // The turn may be stored and fed: a letter would be a second copy of it, and "nobody has it"
        // could be false.
        out.kind = DeliveryOutcome::recorded;
        out.caveat = fmt::format(
            "delivery UNKNOWN — this turn was handed to that machine and its reply never came back ({}), so it MAY "
            "have arrived and may already be answered. NO mailbox copy was made: one would arrive as a SECOND turn on "
            "top of a copy that did get through. Do NOT re-send — check `tarn session messages {}` to see whether it "
            "is there.",
            without_period(*e.unanswered), session_id);
        co_return out;
    }
    LetterFields f;
    // The letter gets an id of its own; the key the turn was sent under is not carried over, so
    // the host cannot match the two by it. That is why the doubtful cases had to return earlier.
    f.message_id = session::random_id10();
    f.from_session = own_session_id().value_or(std::string(""));
    f.to = session_id;
    f.body = text;
    f.subject = std::string(kUndeliveredSubject);
    f.urgency = "normal";
    f.timestamp = now_ms();
    Json args = Json::object();
    args["message"] = inbox_message_json(f);
    auto letter = co_await session_rpc(creds, workspace, machine, session_id, "sendInboxMessage", std::move(args));
    if (!letter) {
        out.kind = DeliveryOutcome::lost;
        // Both errors are kept, since the first explains why the turn failed and the second why
        // the fallback did too.
        out.reason = fmt::format("{} — and its mailbox refused the message too: {}", e.message, letter.error().message);
        co_return out;
    }
    out.kind = DeliveryOutcome::queued;
    out.turn_error = e.message;
    out.letter_note = describe_letter_delivery(session_id, json_str(*letter, "messageId").value_or(std::string("")), *letter);
    // False here means unstartable: the letter is stored, but there is no next idle to wait for,
    // and `describe_delivery` says so.
    out.at_next_idle = e.kind == RefusalKind::transient;
    co_return out;
}

// Resolves a reference as the user gave it and returns the session's own record with it. The id is
// taken from that record and falls back to the reference when the record has none.
asio::awaitable<Result<ReachedSession>> reach_session(std::string reference) {
    auto cw = co_await creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto roster = co_await discover_machine_services(cw->creds, cw->workspace);
    if (!roster) co_return fail(roster.error());
    auto found = co_await resolve_session(cw->creds, cw->workspace, std::move(*roster), reference);
    if (!found) co_return fail(found.error());
    ReachedSession r{cw->creds, cw->workspace, found->first, json_str(found->second, "sessionId").value_or(reference),
                     found->second};
    co_return r;
}

// Finds only the machine that holds a session whose id is already known. The record in the result
// is a null `Json`, so callers that need session details must use `reach_session`.
asio::awaitable<Result<ReachedSession>> locate_host(std::string session_id) {
    auto cw = co_await creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto roster = co_await discover_machine_services(cw->creds, cw->workspace);
    if (!roster) co_return fail(roster.error());
    auto host = co_await locate_session_machine(cw->creds, cw->workspace, std::move(*roster), session_id);
    if (!host) co_return fail(host.error());
    co_return ReachedSession{cw->creds, cw->workspace, std::move(*host), std::move(session_id), Json()};
}

asio::awaitable<DeliveryOutcome> deliver_to_session(std::string session_id, std::string text) {
    // Covers failures before anything was sent, so no copy can be in doubt. A text such as "no
    // such session" gives unreachable; missing credentials or a failed lookup give lost, which
    // invites a later try.
    auto failed = [](const Error& e) {
        DeliveryOutcome out;
        out.kind = classify_refusal(e.message) == RefusalKind::final_ ? DeliveryOutcome::unreachable
                                                                      : DeliveryOutcome::lost;
        out.reason = e.message;
        return out;
    };
    // The id is copied here and not moved, because it is needed again for the delivery below.
    auto host = co_await locate_host(session_id);
    if (!host) co_return failed(host.error());
    co_return co_await deliver_turn_or_letter(host->creds, host->workspace, host->machine, session_id, std::move(text));
}

std::string describe_delivery(const DeliveryOutcome& o, std::string_view sid) {
    switch (o.kind) {
    case DeliveryOutcome::sent: {
        std::string line = fmt::format("sent to {} (seq {})", sid, o.seq);
        if (o.mid_turn == true)
            line += " Its agent was ALREADY MID-TURN, so the bytes are on its stdin and get read at that turn's next "
                    "tool round, not now — expect no reply until the turn it is running ends. Do NOT re-send: a second "
                    "copy arrives as a second turn.";
        return line;
    }
    case DeliveryOutcome::recorded:
        // Outcomes recorded from an in-flight or unanswered failure set no sequence number, and
        // the text then leaves it out.
        if (o.seq != 0) return fmt::format("recorded for {} (seq {}) — {}", sid, o.seq, o.caveat);
        return fmt::format("recorded for {} — {}", sid, o.caveat);
    case DeliveryOutcome::queued:
        if (o.at_next_idle)
            return fmt::format("QUEUED for {} — not delivered yet. {}, so after {} attempts the message went into that "
                               "session's mailbox and is delivered when it next goes idle. {} Do NOT re-send: a second "
                               "copy would arrive as a second turn.",
                               sid, without_period(o.turn_error), kSendAttempts, o.letter_note);
        return fmt::format("QUEUED for {} — and it will NOT be delivered until this is fixed: {}. The text is safe in "
                           "that session's mailbox after {} attempts, so nothing is lost and re-sending would only add "
                           "a second copy. But the agent cannot be STARTED, so there is no next idle to wait for. {} "
                           "Fix the cause above, then the queued turn goes in on its own.",
                           sid, without_period(o.turn_error), kSendAttempts, o.letter_note);
    case DeliveryOutcome::unreachable:
        // A latched session refuses in words that already say what to do; the generic line would
        // contradict them ("it has no agent").
        if (emergency_stop_refusal(o.reason, sid)) return o.reason;
        return fmt::format("{} cannot be reached and will not be: {}. Nothing will answer it. Do not re-send to this "
                           "session — it has no agent to receive a turn. If the work still matters, put it where it "
                           "persists (an issue), or dispatch it to a live session.",
                           sid, without_period(o.reason));
    case DeliveryOutcome::lost:
        return fmt::format("{} did not take this turn and its mailbox did not take it either, so NOBODY has it: {}. The "
                           "text was not stored for that session. Re-send it once that machine answers, or put it on "
                           "the issue the work belongs to.",
                           sid, without_period(o.reason));
    }
    return "";
}

}  // namespace tarn::remote
