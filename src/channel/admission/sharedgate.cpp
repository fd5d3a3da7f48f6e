/*
 * Judges one message that the send path routes through a channel and returns the verdict that path
 * acts on. The channel's record is loaded, the content is reduced to text, and both go to the
 * guardian together with the action to carry out if a held message is approved. Once judged, the
 * message is written to the channel's files before an answer goes back, whichever way it went; a
 * message turned away earlier leaves no row. Disk work runs on the blocking pool in jobs that
 * borrow the coroutine's locals, so each job is awaited before the code moves on.
 */
#include "channel/admission/sharedgate.hpp"

#include <functional>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "channel/review/handoff.hpp"
#include "channel/review/holds.hpp"
#include "channel/admission/ingress.hpp"
#include "channel/calls/mirrors.hpp"
#include "channel/store.hpp"
#include "session/livetable.hpp"
#include "session/mail/mailbox.hpp"
#include "session/send/message.hpp"
#include "session/sharedorigin.hpp"

namespace tarn::channel {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using session::ChannelGateVerdict;

namespace {

// Limit given to utf8_prefix for the message copy in a delivered row. handler.cpp uses the same
// 16'384 for its own delivered rows, so the two should change together.
constexpr size_t kRowMessageChars = 16'384;

// The guardian object is left out where no verdict was reached: a channel that is not on disk, or
// a message without text.
ChannelGateVerdict answer(std::string text, std::optional<Json> guardian = std::nullopt) {
    return ChannelGateVerdict{ChannelGateVerdict::Kind::answer, std::move(text), std::move(guardian)};
}

// Carries the original content, not the flattened text the guardian reads, so a delivery made from
// this action keeps the structure the sender gave the message.
Json deliver_chat_action(const session::ChannelGateInput& in) {
    Json sender = Json::object();
    sender["id"] = in.caller;
    sender["kind"] = "channel";
    sender["from"] = in.caller;
    sender["verified"] = true;
    Json a = Json::object();
    a["kind"] = "deliver_chat";
    a["sid"] = in.session_id;
    a["content"] = in.content;
    a["sender"] = std::move(sender);
    return a;
}

// A row without `guardian` means the pass brought no verdict with it.
Json passed_row(const std::string& text, const std::optional<Json>& guardian) {
    Json row = Json::object();
    row["outcome"] = "delivered";
    row["message"] = std::string(utf8_prefix(text, kRowMessageChars));
    if (guardian) row["guardian"] = *guardian;
    return row;
}

// The guardian object of the released row, said on standard error when it is missing.
std::optional<Json> guardian_of(const std::optional<Json>& row) {
    // Two cases fall through to the log line: no row at all, printed as `null`, and a row in which
    // no `guardian` object is found. The sender is still answered in both, only without that
    // object.
    if (row)
        if (const Json* g = json_obj(*row, "guardian")) return *g;
    log_line(fmt::format("tarnkit: BROKEN CONTRACT — chanrelease::note_ingress_refusal wrote a released row carrying "
                         "no `guardian` object, so the P5-safe verdict projection could not be put on the sender's "
                         "refusal ack (#0998). The refusal itself is unaffected and was answered; what is missing is "
                         "the band and firing clause ids. Row: {}",
                         row ? json_compact(*row) : std::string("null")));
    return std::nullopt;
}

// The owner's own sessions in the folder (not the callers' shared ones), each told once.
asio::awaitable<void> tell_owner(session::ManagerHandle m, const session::ChannelGateInput& in,
                                 const std::string& review_id, uint64_t now) {
    // The ids are gathered first and written to afterwards, so the walk over the live registry has
    // no suspension point during which the registry could change.
    std::vector<std::string> owners;
    for (const std::string& id : session::session_registry_ids(*m->live)) {
        auto row = session::session_registry_get(*m->live, id);
        // The directory has to equal the folder itself; a session running in a subfolder is not
        // told.
        if (row && row->directory == in.folder && !session::shared_origin(row->metadata)) owners.push_back(id);
    }
    // The hold already stands at this point, so having nobody to tell is logged and does not
    // change the sender's answer.
    if (owners.empty()) {
        log_line(fmt::format("[chaningress] held {} on channel {}, and no session is running in {} to tell about it — "
                             "nobody was told. It is in `tarn channel review list` and nothing will move it until "
                             "someone looks there.",
                             review_id, in.channel_id, in.folder));
        co_return;
    }
    const Json letter = chaningress_notice_letter(in.channel_id, in.caller, review_id, now, true);
    for (const std::string& sid : owners) {
        Json boxed = Json::object();
        boxed["message"] = letter;
        // A failed send is logged and the loop goes on, so one unreachable session does not keep
        // the others from hearing of the hold.
        auto sent = co_await session::inbox_send(m, sid, std::move(boxed));
        if (!sent)
            log_line(fmt::format("[chaningress] held {} but could not tell session {} about it: {} — it is still in "
                                 "`tarn channel review list`, and nothing will move it until someone looks there.",
                                 review_id, sid, sent.error().message));
    }
}

}  // namespace

// Both arguments are taken by value, so they live in the coroutine frame across each suspension
// while the jobs below refer to them.
asio::awaitable<ChannelGateVerdict> chan_deliver_to_session(session::ManagerHandle m, session::ChannelGateInput in) {
    const fs::path folder = in.folder;
    const ChannelStore store = chan_store_at(folder);
    std::optional<ChannelRecord> record;
    // An empty folder skips the load and then takes the same road as a channel that is not on
    // disk.
    if (!in.folder.empty()) {
        // A named job, awaited alone: g++ 12 frees the temporaries of a conditional co_await early.
        std::function<std::optional<ChannelRecord>()> load = [&] { return chan_load_by_id(store, in.channel_id); };
        record = co_await run_blocking(std::move(load));
    }
    // Without a record there is no contract to judge by, so the message is turned away rather than
    // let through.
    if (!record) {
        log_line(fmt::format("[chaningress] {} named channel {}, which is not on disk — refusing an inbound message "
                             "rather than delivering it unjudged. The session is untouched; the channel has to be "
                             "restored before it can be written to again.",
                             in.session_id, in.channel_id));
        std::string text = fmt::format("this channel is no longer configured on the owner's machine, so nothing can "
                                       "say whether your message is allowed. It was NOT delivered. {}",
                                       in.hint);
        // The flag changes only the kind of the verdict; the text is the same either way.
        if (in.missing_is_error) co_return ChannelGateVerdict{ChannelGateVerdict::Kind::error, std::move(text), {}};
        co_return answer(std::move(text));
    }
    std::string label = json_str(*record, "label").value_or("");
    if (label.empty()) label = in.channel_id;
    const std::string text = session::message_text(in.content);
    // Content that flattens to nothing but blanks is turned away here, before the guardian is
    // asked about an empty message.
    if (trim(text).empty())
        co_return answer(fmt::format("`{}` screens what is sent to it and this message carries no text its guardian "
                                     "could read, so it was NOT delivered. Send what you are asking for as text.",
                                     label));

    // One reading of the clock serves the call record, the released row and the owner's letter, so
    // all three agree.
    const uint64_t now = now_ms();
    InboundCall call;
    call.channel_id = in.channel_id;
    // This fresh id goes to the judge, the call record and the released row, which ties the three
    // together.
    call.call_id = "emb_" + session::random_id10();
    call.caller = in.caller;
    call.caller_id = in.caller;
    call.message = text;
    call.record = *record;

    IngressRequest judge;
    judge.record = *record;
    judge.store = store;
    judge.root = folder;
    judge.channel_id = in.channel_id;
    judge.call_id = call.call_id;
    judge.proposer = in.caller;
    judge.message = text;
    judge.action = deliver_chat_action(in);
    const IngressVerdict verdict = co_await chaningress_verdict(std::move(judge));

    // The row is written before the pass is returned, so the send path delivers after the record
    // exists. The default verdict is what tells it to go ahead.
    if (const auto* pass = std::get_if<IngressPass>(&verdict)) {
        const Json row = passed_row(text, pass->verdict);
        std::function<void()> job = [&] { chanserve_call_record(store, folder, call, row, now); };
        co_await run_blocking(std::move(job));
        co_return ChannelGateVerdict{};
    }

    // A pass has returned by now, so the code counts on exactly one of these two being set: when
    // `held` is null, `refused` is read without a check.
    const auto* held = std::get_if<IngressHeld>(&verdict);
    const auto* refused = std::get_if<IngressRefused>(&verdict);
    const Json decision = held ? held->verdict : refused->verdict;
    const std::optional<std::string> review_id = held ? std::optional<std::string>(held->review_id) : std::nullopt;
    // Filled by the job on a pool thread and read only after the job has been awaited.
    std::optional<Json> released;
    std::function<void()> record_job = [&] {
        chanserve_call_record(store, folder, call, decision, now);
        released = chanrelease_pre_review_row(folder, in.session_id, in.channel_id, call.call_id, decision, review_id,
                                              now);
    };
    co_await run_blocking(std::move(record_job));
    std::optional<Json> guardian = guardian_of(released);
    auto bindings = session_channel_bindings(*m->live, in.session_id);
    // The mirrors run after the rows are written, and the sender's answer waits for them.
    if (!bindings.empty()) co_await channel_mirrors_run(m, std::move(bindings));

    const std::string reason = held ? held->caller_text : refused->caller_text;
    std::string said = fmt::format("this message was NOT delivered to the agent — `{}` is a guarded share and this "
                                   "message did not clear its guardian: {}",
                                   label, reason);
    // A refusal ends here without a word to the owner's sessions, since there is no review id to
    // point them to.
    if (refused) {
        // A contract that cannot be compiled is the send's error, not a verdict on the message.
        if (refused->uncompiled) co_return ChannelGateVerdict{ChannelGateVerdict::Kind::error, std::move(said), {}};
        co_return answer(std::move(said), std::move(guardian));
    }
    co_await tell_owner(m, in, held->review_id, now);
    said += " Nothing times this out: it is waiting on a second party, and re-sending will not move it.";
    co_return answer(std::move(said), std::move(guardian));
}

}  // namespace tarn::channel
