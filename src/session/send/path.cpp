#include "session/send/path.hpp"

#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/strand.hpp"
#include "base/text.hpp"
#include "session/chanhook/slot.hpp"
#include "session/chatlog/sessionkey.hpp"
#include "session/life/holds.hpp"
#include "session/chatlog/notices.hpp"
#include "session/send/fedkeys.hpp"
#include "session/send/feeding.hpp"
#include "session/sharedorigin.hpp"
#include "session/turn/ledger.hpp"

namespace tarn::session {

namespace {

constexpr auto kRestoreWait = std::chrono::seconds(45);

// What the send takes from the session's row: its folder and, for a session made from a shared
// embed, where it came from. A row's metadata can be large; the rest of it is never looked at.
struct SendRow {
    std::string directory;
    std::optional<SharedOrigin> origin;
};

// The channel a message goes to rather than straight to the agent: a remote caller's in a session
// made from a shared embed, or one whose record names its channel; none for any other.
std::optional<ChannelGateInput> sendpath_channel_route(const std::string& session_id, const SendRow& row,
                                                       const Json& record, const SendCaller& caller) {
    ChannelGateInput in;
    in.session_id = session_id;
    in.folder = row.directory;
    if (std::holds_alternative<CallerIdentity>(caller) && row.origin) {
        in.caller = "embed:" + row.origin->embed_id;
        in.channel_id = row.origin->channel_id;
        in.hint = "Ask the owner for a current link.";
        return in;
    }
    const Json* meta = json_obj(record, "meta");
    auto channel = meta ? json_str(*meta, "channel") : std::nullopt;
    if (!channel) return std::nullopt;
    in.channel_id = *channel;
    in.hint = "Re-create the channel, or open the raw agent view to send into this session directly.";
    in.missing_is_error = true;
    if (const auto* remote = std::get_if<CallerIdentity>(&caller))
        in.caller = remote->user.value_or(remote->from.value_or("caller"));
    else
        in.caller = "owner";
    return in;
}

Json sendpath_local_json(const std::optional<std::string>& local_id) {
    return local_id ? Json(*local_id) : Json(nullptr);
}

// The reply of a stored message: fed, with midTurn; else stored and why no agent has it.
Json sendpath_reply(const StoredMessage& stored, const std::optional<std::string>& local_id,
                    const FeedOutcome& outcome) {
    Json reply = Json::object();
    reply["id"] = stored.id;
    reply["seq"] = stored.seq;
    reply["localId"] = sendpath_local_json(local_id);
    reply["delivered"] = outcome.fed;
    if (outcome.fed) {
        reply["midTurn"] = outcome.mid_turn;
    } else {
        reply["stored"] = true;
        reply["final"] = outcome.final;
        reply["reason"] = outcome.reason;
    }
    return reply;
}

}  // namespace

bool mail_stopped_clear(const std::filesystem::path& mailbox) {
    const auto path = path_below(mailbox, {".stopped"});
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return true;
    log_line(fmt::format("[tarnkit:mail] cannot remove {} ({}) — this session will stay held until it is removed "
                         "by hand, which looks like a session that ignores its messages.",
                         path.string(), ec.message()));
    return false;
}

namespace {

// What the send knows once the chat log is open and scanned: the sender, the log, and the answer of
// an earlier copy of the same message when the scan found one.
struct ScannedSend {
    MessageSender sender;
    Result<SealedLog> log = fail("no chat log yet");
    std::optional<Json> duplicate;
};

// The sender, the chat log's key (from the caller's read of the state document when it has one: only
// this daemon's hold was written to it since, which leaves its key alone) and, for a person's
// message, the duplicate scan.
asio::awaitable<ScannedSend> send_open_and_scan(ManagerHandle m, const std::string& session_id, const Json& record,
                                                const SendCaller& caller, std::optional<Json> state, bool internal,
                                                uint64_t created_at, const std::optional<std::string>& local_id) {
    ScannedSend out;
    out.sender = co_await message_sender_of(m, record, caller);
    if (state)
        out.log = co_await session_dek_get_read(m, session_id, std::move(*state));
    else
        out.log = co_await session_dek_get(m, session_id);
    if (out.log && !internal)
        out.duplicate = co_await send_duplicate_scan(*out.log, session_id, record, created_at, local_id);
    co_return out;
}

// The scan of a person's message, begun once the hold's patch has had its turn on the wire: the hold's
// write is two round trips (its document, then the registry) and the scan one, so the patch goes out
// first and the scan's own work before its read runs while the patch is answered.
asio::awaitable<ScannedSend> scan_after_hold_queued(ManagerHandle m, const std::string& session_id,
                                                    const Json& record, const SendCaller& caller,
                                                    std::optional<Json> state, uint64_t created_at,
                                                    const std::optional<std::string>& local_id) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return co_await send_open_and_scan(m, session_id, record, caller, std::move(state), false, created_at,
                                          local_id);
}

// A person's message: the hold is published before the message is stored; the chat log's key and
// the duplicate scan read what the hold leaves alone, so they run while it is published.
asio::awaitable<ScannedSend> send_hold_and_scan(ManagerHandle m, const std::string& session_id, const Json& record,
                                                const SendCaller& caller, std::optional<Json> state,
                                                uint64_t created_at, const std::optional<std::string>& local_id,
                                                std::optional<SessionHold> hold) {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (session_hold_publish_of(m, session_id, std::move(hold)) &&
                        scan_after_hold_queued(m, session_id, record, caller, std::move(state), created_at, local_id));
}

// For a lookup that found no row: whether to look once more, the start-up restore having been
// waited for (at most kRestoreWait) because it was still going.
asio::awaitable<bool> restore_waited(ManagerHandle m) {
    if (!m->reconcile_started.load() || m->reconcile_finished.get()) co_return false;
    co_await registry_wait_reconciled(std::move(m), kRestoreWait);
    co_return true;
}

}  // namespace

asio::awaitable<std::optional<SessionRow>> session_registry_get_after_restore(ManagerHandle m, std::string session_id) {
    if (auto row = session_registry_get(*m->live, session_id)) co_return row;
    const bool again = co_await restore_waited(m);
    if (!again) co_return std::nullopt;
    co_return session_registry_get(*m->live, session_id);
}

asio::awaitable<std::optional<std::optional<std::string>>> session_workspace_after_restore(ManagerHandle m,
                                                                                        std::string session_id) {
    if (auto workspace = m->live->workspace(session_id)) co_return workspace;
    const bool again = co_await restore_waited(m);
    if (!again) co_return std::nullopt;
    co_return m->live->workspace(session_id);
}

namespace {

std::optional<SendRow> send_row_of(const LiveSessions& live, const std::string& session_id) {
    return live.view(session_id, [](const SessionRow& row) {
        return SendRow{row.directory, shared_origin(row.metadata)};
    });
}

asio::awaitable<std::optional<SendRow>> send_row_after_restore(ManagerHandle m, const std::string& session_id) {
    if (auto row = send_row_of(*m->live, session_id)) co_return row;
    const bool again = co_await restore_waited(m);
    if (!again) co_return std::nullopt;
    co_return send_row_of(*m->live, session_id);
}

// The send itself; `state` is the session's state document when the caller has just read it.
asio::awaitable<SendResult> send_message_core_read(ManagerHandle m, std::string session_id, Json params,
                                                   SendCaller caller, bool internal, std::optional<Json> state) {
    auto row = co_await send_row_after_restore(m, session_id);
    if (!row) co_return fail(fmt::format("no such session '{}'", session_id));

    auto content = params.is_object() ? params.find("content") : params.end();
    std::optional<Json> record;
    if (params.is_object() && content != params.end()) record = message_record(*content);
    if (!record) co_return fail("sendMessage requires 'content' (RawRecord or string)");

    const auto mailbox = session_mail_dir(*m, session_id);
    if (auto latch = emergency_latch_read(mailbox))
        co_return fail(fmt::format("{0} is under an EMERGENCY STOP and will not take this message: {1}. Nothing was "
                                   "stored and nothing will run. Release it deliberately with `tarn session unlock "
                                   "{0}`, then send again — the conversation is intact.",
                                   session_id, *latch));

    // The stop marker as this send leaves it, for the hold it publishes: the latch was just read
    // (none, or the send ended here), so only a marker that would not go is read again.
    std::optional<std::string> stopped;
    if (!internal) {
        // A person's message ends a stop a person made.
        m->tables.user_stops.remove(session_id);
        if (!mail_stopped_clear(mailbox)) stopped = stopped_marker_read(mailbox);
    }

    const std::optional<std::string> local_id = json_str(params, "localId");
    const std::string fresh_id = random_id10();
    const uint64_t created_at = now_ms();
    if (auto meta = record->find("meta"); meta != record->end() && meta->is_object()) meta->erase("permissionMode");

    auto route = sendpath_channel_route(session_id, *row, *record, caller);
    ScannedSend scanned;
    if (!internal && !route) {
        scanned = co_await on_a_strand(send_hold_and_scan(m, session_id, *record, caller, std::move(state), created_at,
                                                          local_id, session_hold_of(*m, session_id, std::nullopt, stopped)));
    } else if (!internal) {
        co_await session_hold_publish_of(m, session_id, session_hold_of(*m, session_id, std::nullopt, stopped));
    }

    if (route) {
        auto gate = channel_hooks_get().gate;
        if (!gate) co_return fail("channel delivery is not available in this build");
        route->content = params.at("content");
        const ChannelGateVerdict verdict = co_await gate(m, std::move(*route));
        if (verdict.kind == ChannelGateVerdict::Kind::error) co_return fail(verdict.text);
        if (verdict.kind == ChannelGateVerdict::Kind::answer) {
            Json reply = Json::object();
            reply["localId"] = sendpath_local_json(local_id);
            reply["delivered"] = false;
            reply["final"] = true;
            reply["stored"] = false;
            reply["reason"] = verdict.text;
            if (verdict.guardian) reply["guardian"] = *verdict.guardian;
            co_return reply;
        }
    }

    // A message a channel took first, or the daemon's own, is opened and scanned only now.
    if (internal || route)
        scanned = co_await send_open_and_scan(m, session_id, *record, caller, std::move(state), internal, created_at,
                                              local_id);
    const MessageSender sender = std::move(scanned.sender);
    Result<SealedLog> log = std::move(scanned.log);
    if (!log) co_return fail(log.error());
    if (scanned.duplicate) co_return std::move(*scanned.duplicate);

    // From the store to the end of the feed one copy of a localId decides alone; the others answer
    // as its duplicates, so two copies never both feed (nor feed their own differing texts).
    std::optional<OwnedFeedClaim> claim;
    if (local_id && !local_id->empty()) {
        auto claimed = co_await feed_claim_acquire(m, session_id, *local_id);
        if (auto* answer = std::get_if<Json>(&claimed)) co_return std::move(*answer);
        claim.emplace(std::get<OwnedFeedClaim>(std::move(claimed)));
    }
    auto answered = [&](Json reply) {
        if (claim) claim->answer(reply);
        return reply;
    };

    // The workspace prompt revision the feed needs is read while the message is stored: the read
    // depends on nothing here.
    RevisionRead revision = co_await RevisionRead::start(m);
    const std::string append_key = send_append_key(local_id, idem_key_of(params), fresh_id);
    Json entry = chat_entry_build(fresh_id, local_id, created_at, *record);
    auto appended = co_await e2elog_append(*log, std::move(entry), log->context, append_key);
    if (!appended) co_return fail(appended.error());

    StoredMessage stored{fresh_id, appended->seq};
    Json fed_record = std::move(*record);
    MessageSender fed_sender = sender;
    if (appended->deduped) {
        auto decided = co_await send_already_stored(m, *log, session_id, local_id, appended->seq, fresh_id);
        if (auto* replay = std::get_if<Json>(&decided)) co_return answered(std::move(*replay));
        stored = std::get<StoredMessage>(std::move(decided));
        // The agent gets what the log holds: a later copy under the same key may carry other text.
        auto kept = co_await stored_entry_at(*log, stored.seq);
        const Json* kept_record = kept ? &*kept : nullptr;
        if (kept_record) {
            auto it = kept_record->find("content");
            kept_record = it != kept_record->end() && it->is_object() ? &*it : nullptr;
        }
        if (!kept_record) {
            FeedOutcome unread;
            unread.reason = fmt::format("the message stored at seq {} could not be read back ({}), so nothing was fed "
                                        "— send it again under the same localId to retry",
                                        stored.seq, kept ? "it holds no record" : kept.error().message);
            co_return answered(sendpath_reply(stored, local_id, unread));
        }
        fed_record = *kept_record;
        fed_sender = co_await message_sender_of(m, fed_record, caller);
    }

    // Neither the row's folder nor the params are looked at again here: the feed takes them whole.
    StoredFeed feed{std::move(row->directory), std::move(params), std::move(fed_record), std::move(fed_sender), local_id,
                    stored.id, stored.seq, std::move(revision)};
    const FeedOutcome outcome = co_await feed_stored_message(m, session_id, std::move(feed));
    co_return answered(sendpath_reply(stored, local_id, outcome));
}

}  // namespace

asio::awaitable<SendResult> send_message_core(ManagerHandle m, std::string session_id, Json params, SendCaller caller,
                                              bool internal) {
    co_return co_await send_message_core_read(std::move(m), std::move(session_id), std::move(params),
                                              std::move(caller), internal, std::nullopt);
}

asio::awaitable<SendResult> session_send_read(ManagerHandle m, std::string session_id, Json params,
                                              SendCaller caller, Json state) {
    // The document goes to the first call of the core without a copy; a later call, should there be
    // one, reads it afresh as a send without it does.
    SendCore core = [state = std::optional<Json>(std::move(state))](ManagerHandle m, std::string id, Json params,
                                                                    SendCaller caller, bool internal) mutable {
        return send_message_core_read(std::move(m), std::move(id), std::move(params), std::move(caller), internal,
                                      std::exchange(state, std::nullopt));
    };
    co_return co_await session_send_idempotent(std::move(m), std::move(session_id), std::move(params),
                                               std::move(caller), false, std::move(core));
}

asio::awaitable<SendResult> session_send(ManagerHandle m, std::string session_id, Json params, SendCaller caller,
                                         bool internal) {
    co_return co_await session_send_idempotent(std::move(m), std::move(session_id), std::move(params),
                                               std::move(caller), internal, &send_message_core);
}

asio::awaitable<void> unanswered_after_restart(ManagerHandle m, std::string session_id, bool reached_too) {
    auto log = co_await session_dek_get(m, session_id);
    if (!log) co_return;
    const uint64_t now = now_ms();
    const uint64_t since = now > kResumeWindowMs ? now - kResumeWindowMs : 0;
    auto unanswered = co_await messages_unanswered_read(*log, since);
    if (!unanswered) {
        log_line(fmt::format("[tarnkit:resume] {}: could not read the chat log to see which messages are unanswered "
                             "({}) — nothing is told of them",
                             session_id, unanswered.error().message));
        co_return;
    }
    // A message on its way in may never have reached the agent, and the resume of the turn knows
    // nothing of it: it is told whether or not the turn resumes.
    size_t never = 0, on_its_way = 0, reached = 0;
    std::vector<uint64_t> seqs;
    seqs.reserve(unanswered->size());
    for (const UnansweredMessage& message : *unanswered) seqs.push_back(message.seq);
    const std::vector<FeedMark> marks =
        co_await run_blocking([&m, &session_id, &seqs] { return feed_marks_of(*m, session_id, seqs); });
    for (const FeedMark mark : marks) ++(mark == FeedMark::none ? never : mark == FeedMark::writing ? on_its_way : reached);
    if (!reached_too) reached = 0;
    if (never > 0 || on_its_way > 0 || reached > 0)
        log_line(fmt::format("[tarnkit:resume] {}: {} message(s) that never reached the agent, {} that were on their "
                             "way to it and {} that reached it have no reply after the restart — the session is told",
                             session_id, never, on_its_way, reached));
    if (never > 0)
        co_await session_notice(m, session_id, fmt::format(fmt::runtime(kNeverReachedAfterRestart), never), "warning");
    if (on_its_way > 0)
        co_await session_notice(m, session_id, fmt::format(fmt::runtime(kOnItsWayAfterRestart), on_its_way),
                                "warning");
    if (reached > 0)
        co_await session_notice(m, session_id, fmt::format(fmt::runtime(kUnansweredAfterRestart), reached),
                                "warning");
}

asio::awaitable<SendResult> session_send_params(ManagerHandle m, std::string session_id, Json params) {
    SendCaller daemon_itself = InternalCaller{};
    co_return co_await session_send(std::move(m), std::move(session_id), std::move(params), std::move(daemon_itself),
                                    true);
}

asio::awaitable<SendResult> session_send_text(ManagerHandle m, std::string session_id, std::string text) {
    Json params = Json::object();
    params["content"] = std::move(text);
    co_return co_await session_send_params(std::move(m), std::move(session_id), std::move(params));
}

}  // namespace tarn::session
