/*
 * Decides a held review: on approval it sends a chat message, delivers a letter to a channel's
 * session or releases a reply to the outbox; on denial it only resolves the hold. A decision
 * passes through claim, carry_out and settle in that order, so the hold is cleared only after its
 * action has succeeded. When carrying out fails, the claim is withdrawn and the review can be
 * decided again. Claims left by a stopped daemon take the same path before a new decision is
 * looked at, under a lock kept per reviews directory. File, store and process lookups go through
 * run_blocking.
 */
#include "daemon/control/reviewresolve.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "channel/review/handoff.hpp"
#include "channel/calls/outbox.hpp"
#include "channel/review/review.hpp"
#include "channel/store.hpp"
#include "channel/calls/window.hpp"
#include "platform/proctable.hpp"
#include "session/send/message.hpp"
#include "session/send/path.hpp"
#include "session/tables.hpp"

namespace tarn::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// An absent value reads as "", so the checks below need one empty() test for both a missing and an
// empty member.
std::string member_text(const Json& j, std::string_view key) { return json_str(j, key).value_or(""); }

// A member holding JSON null counts as absent. Once this returns true, at(key) on the same object
// finds a value.
bool present(const Json& j, std::string_view key) {
    if (!j.is_object()) return false;
    auto it = j.find(std::string(key));
    return it != j.end() && !it->is_null();
}

// The refusal shared by both delivery roads when the action lacks its target or its content.
std::string no_deliverable(std::string_view review) {
    return fmt::format("review {} has no deliverable action — refusing to clear it, so it stays visible instead of "
                       "disappearing as approved-and-lost",
                       review);
}

// An unknown or missing kind falls back to channel, so a sender becomes a user, agent or system
// only when the action says so by that exact word.
session::SenderKind sender_kind_of(const Json& sender) {
    const std::string k = member_text(sender, "kind");
    if (k == "user") return session::SenderKind::user;
    if (k == "agent") return session::SenderKind::agent;
    if (k == "system") return session::SenderKind::system;
    return session::SenderKind::channel;
}

// Sends a held chat message into the session the action names. The target, content, sender and
// manager are checked before the send, and an error from here makes the caller withdraw the claim
// instead of settling it.
asio::awaitable<Result<void>> deliver_chat(const ReviewResolveDeps& deps, const std::string& review, const Json& action) {
    const std::string sid = member_text(action, "sid");
    if (sid.empty() || !present(action, "content")) co_return fail(no_deliverable(review));
    const Json* sender = json_obj(action, "sender");
    if (!sender || trim(member_text(*sender, "id")).empty())
        co_return failf("review {} names no sender for the message it would deliver — refusing to deliver it "
                        "unattributed; the hold is left in place",
                        review);
    session::MessageSender who;
    // Trimmed before it is cut, so leading blanks do not use up the 200 allowed.
    who.from = std::string(utf8_prefix(trim(member_text(*sender, "id")), 200));
    std::string name = member_text(*sender, "name");
    if (name.empty()) name = member_text(*sender, "id");
    who.name = std::string(utf8_prefix(trim(name), 120));
    // Catches a name made only of blanks: "  " is not empty above, trims to nothing here, and is
    // replaced by the sender's id.
    if (who.name.empty()) who.name = who.from;
    who.kind = sender_kind_of(*sender);
    // A missing or non-boolean "verified" leaves the sender unverified.
    who.verified = json_bool(*sender, "verified") == true;
    session::ManagerHandle m = deps.manager ? deps.manager() : nullptr;
    if (!m)
        co_return fail("this daemon has no session manager, so an approved message cannot be delivered — the hold is "
                       "left in place");
    Json params = Json::object();
    // Only the content is taken over as a parameter; other members of the held action do not reach
    // the send.
    params["content"] = action.at("content");
    auto sent = co_await session::session_send(std::move(m), sid, std::move(params), session::SendCaller(who), false);
    if (!sent) co_return std::unexpected(sent.error());
    // A send that returns without error is not yet a delivery. Only an explicit "delivered": true
    // lets the review be settled; a reply without that member counts as undelivered.
    if (json_bool(*sent, "delivered") != true) {
        std::string reason = member_text(*sent, "reason");
        if (reason.empty()) reason = "the daemon did not say why";
        co_return failf("review {} was approved but the message reached no agent in {} ({}) — the hold is left in place "
                        "rather than cleared",
                        review, sid, reason);
    }
    co_return Result<void>{};
}

// The window row for a letter delivered after approval. The call id is the message's
// correlationId, or its id when there is none. deliver writes this row and delivered_after_review
// searches by the same id, so both must keep deriving it here.
Json delivered_event(const Json& message) {
    std::string call = member_text(message, "correlationId");
    if (call.empty()) call = member_text(message, "id");
    Json e = Json::object();
    e["callId"] = call;
    e["outcome"] = "delivered";
    e["after_review"] = true;
    return e;
}

// Delivers a held letter to the session that answers the channel, starts a turn where one is
// needed and then records the delivery in the channel's window. Each step that fails returns
// before the record is written.
asio::awaitable<Result<void>> deliver(const ReviewResolveDeps& deps, const std::string& review, const Json& action,
                                      const fs::path& dir) {
    const std::string channel_name = member_text(action, "channel");
    const std::string caller = member_text(action, "caller");
    if (channel_name.empty() || caller.empty() || !present(action, "message")) co_return fail(no_deliverable(review));
    const Json message = action.at("message");
    // The action's own directory wins over the one the request was made for;
    // delivered_after_review chooses the same way, so that it searches the store this function
    // writes to.
    const fs::path home = member_text(action, "dir").empty() ? dir : fs::path(member_text(action, "dir"));
    const channel::ChannelStore store = channel::chan_store_at(home);
    // Captures by reference hold because the coroutine awaits the job before its locals go out of
    // scope. The other jobs in this file rely on the same rule.
    auto find = [&] { return channel::chan_find(store, channel_name); };
    const std::optional<channel::ChannelRecord> record = co_await run_blocking(find);
    if (!record)
        co_return failf("review {} names channel {}, which this machine no longer has — refusing to deliver into an "
                        "unknown channel's sandbox; the hold is left in place",
                        review, channel_name);
    const std::string channel_id = member_text(*record, "id");
    // The same road as a call that was never held: a pinned channel answers from its pinned
    // session, which is given the message with a turn; only the others use the caller's contained
    // session.
    const std::optional<std::string> pinned = channel::chan_pinned_session(*record);
    // A pinned session starts out marked fresh, so the turn step below runs for it too. For the
    // others this value is only a placeholder that the spawn's result replaces.
    channel::SpawnedSession at{pinned.value_or(""), true};
    if (!pinned) {
        // A named request: g++ 12 frees a braced temporary handed to a coroutine twice.
        channel::SpawnRequest spawn;
        spawn.manager = deps.manager ? deps.manager() : nullptr;
        spawn.store = store;
        spawn.channel_id = channel_id;
        spawn.key = caller;
        spawn.fallback = *record;
        auto spawned = co_await channel::chanspawn_session(std::move(spawn));
        if (!spawned)
            co_return failf("review {} was approved but its caller's contained session could not be provided ({}) — "
                            "the hold is left in place rather than delivering this message into an uncontained "
                            "session",
                            review, spawned.error().message);
        at = *spawned;
    }
    // Starts as a failure, so a daemon without a deliver callback reports an error instead of
    // passing for a delivery.
    Result<Json> delivered = fail("no session manager registered for inbox delivery");
    if (deps.deliver) delivered = co_await deps.deliver(at.session_id, message);
    if (!delivered) co_return std::unexpected(delivered.error());
    // A session that is not fresh gets the message without a turn being driven here.
    // chanserve_drive_turn returns a reason on failure and nothing on success, hence the test for
    // a value. A message that is not an object drives the turn with empty text and sender.
    if (at.fresh) {
        const Json* body = message.is_object() ? &message : nullptr;
        const std::string text = body ? member_text(*body, "body") : "";
        const std::string from = body ? member_text(*body, "from") : "";
        auto manager = deps.manager ? deps.manager() : nullptr;
        if (auto why = co_await channel::chanserve_drive_turn(std::move(manager), at.session_id, text, from))
            co_return failf("review {}: the message reached session {} but its turn did not start ({}) — the hold "
                            "is left in place",
                            review, at.session_id, *why);
    }
    // Written last, so the row stands for a delivery whose turn, if it needed one, has started. It
    // is the row that delivered_after_review looks for after a restart.
    Json event = delivered_event(message);
    event["session"] = at.session_id;
    auto record_event = [&] { channel::chan_record_call(store, channel_id, event, now_ms()); };
    co_await run_blocking(record_event);
    co_return Result<void>{};
}

// Whether the window already records the approved delivery of this held letter.
bool delivered_after_review(const Json& action, const fs::path& dir) {
    const std::string channel_name = member_text(action, "channel");
    const Json message = present(action, "message") ? action.at("message") : Json(nullptr);
    const std::string home_text = member_text(action, "dir");
    const channel::ChannelStore store = channel::chan_store_at(home_text.empty() ? dir : fs::path(home_text));
    const std::optional<channel::ChannelRecord> record = channel::chan_find(store, channel_name);
    // With no channel record there is no window to search. The answer is "not delivered", and
    // deliver then gives the proper refusal for the unknown channel.
    if (!record) return false;
    // Built through delivered_event to get the very id deliver recorded: a message with
    // correlationId "c7" and id "m1" is looked up as "c7".
    const std::string call = member_text(delivered_event(message), "callId");
    // Three members must agree. A "delivered" row for the same call without after_review does not
    // count as the delivery of this approval.
    for (const Json& row : channel::chan_recent_calls(store.dir, member_text(*record, "id"), 0))
        if (member_text(row, "callId") == call && member_text(row, "outcome") == "delivered" &&
            json_bool(row, "after_review") == true)
            return true;
    return false;
}

// The release's attachments, each read back as it was declared; the first one that cannot be is
// the refusal.
Result<std::vector<channel::ReleaseAttachment>> held_attachments(const Json& action) {
    std::vector<channel::ReleaseAttachment> out;
    const Json* list = json_arr(action, "attachments");
    // A reply without an attachment list is valid and yields an empty vector, not an error.
    if (!list) return out;
    for (size_t i = 0; i < list->size(); ++i) {
        const Json& a = (*list)[i];
        const std::string path = a.is_object() ? member_text(a, "path") : "";
        // Positions in these messages count from zero, so "#0" is the first attachment.
        if (path.empty()) return failf("held attachment #{} has no path", i);
        channel::ReleaseAttachment r;
        // at() and get() throw on a missing member or a wrong type, which turns into a refusal
        // naming the attachment. Only "purpose" may be left out. The values are those declared
        // when the reply was held; the file itself is not opened here.
        try {
            r.declared.name = a.at("name").get<std::string>();
            r.declared.media_type = a.at("media_type").get<std::string>();
            r.declared.bytes = a.at("bytes").get<uint64_t>();
            r.declared.sha256 = a.at("sha256").get<std::string>();
            r.declared.purpose = json_str(a, "purpose").value_or("");
        } catch (const std::exception& e) {
            return failf("held attachment #{} is unreadable: {}", i, e.what());
        }
        r.path = path;
        out.push_back(std::move(r));
    }
    return out;
}

// Appends the held reply unless this review's release already reached the outbox (same call, same
// recipient, same text, looked for under the outbox's lock): an approval cut short between the
// append and the resolution must not release it twice when it is carried out again.
Result<void> release(const Json& action, const fs::path& dir) {
    const std::string channel_id = member_text(action, "channelId");
    const std::string call_id = member_text(action, "callId");
    const std::string to = member_text(action, "to");
    const std::string released = member_text(action, "released");
    if (channel_id.empty() || call_id.empty() || to.empty() || released.empty())
        return fail("this held reply is missing channelId, callId, to or released — refusing to invent any of them, so "
                    "the hold stays visible instead of disappearing as approved-and-lost");
    // Read before the append, so one bad attachment stops the release with nothing written to the
    // outbox.
    auto attachments = held_attachments(action);
    if (!attachments) return std::unexpected(attachments.error());
    channel::OutboxExtra extra;
    extra.outcome = "replied";
    extra.kind = "message";
    // Asks the outbox for the repeat check described above; without it, an approval carried out a
    // second time would append the reply again.
    extra.once = true;
    if (present(action, "verdict")) extra.guardian = action.at("verdict");
    auto appended = channel::outbox_append(dir, channel_id, call_id, to, released, *attachments, now_ms(), extra);
    if (!appended) return std::unexpected(appended.error());
    return Result<void>{};
}

// The sessions that answer the review's channel: the session its action names, the channel's pinned
// session and its callers' contained sessions.
std::set<std::string> channel_sessions(const Json& held, const fs::path& dir) {
    std::set<std::string> out;
    // Blank ids are dropped and the others trimmed, which lets asking_session compare them with a
    // trimmed environment value.
    auto add = [&](std::string_view id) {
        if (!trim(id).empty()) out.insert(std::string(trim(id)));
    };
    const Json* action = json_obj(held, "action");
    std::string channel_id = member_text(held, "channelId");
    fs::path home = dir;
    if (action) {
        add(member_text(*action, "sid"));
        // The review's own channelId comes first; the channel named in the action is only the
        // substitute when that is empty.
        if (channel_id.empty()) channel_id = member_text(*action, "channel");
        if (!member_text(*action, "dir").empty()) home = member_text(*action, "dir");
    }
    // Without a channel, or below without its record, the set holds at most the session the action
    // names.
    if (channel_id.empty()) return out;
    const std::optional<channel::ChannelRecord> record = channel::chan_find(channel::chan_store_at(home), channel_id);
    if (!record) return out;
    add(channel::chan_pinned_session(*record).value_or(""));
    // "sessions" maps a caller's key to its session id; only the id matters here, and entries that
    // are not strings are skipped.
    if (const Json* sandbox = json_obj(*record, "sandbox"))
        if (const Json* sessions = json_obj(*sandbox, "sessions"))
            for (const auto& [key, id] : sessions->items())
                if (id.is_string()) add(id.get<std::string>());
    return out;
}

// The session among `sessions` inside whose agent the asking process runs: one of its ancestors is
// that session's agent, or it or an ancestor started with that session's id in its environment.
// Its own claims (the request's approver, the id it set for itself) do not enter into it beyond
// that: a process started inside an agent cannot leave the agent's tree.
std::optional<std::string> asking_session(const session::ManagerHandle& manager, const std::set<std::string>& sessions,
                                          int64_t peer) {
    if (sessions.empty() || peer < 1) return std::nullopt;
    std::vector<int64_t> chain;
    const int64_t self = ::getpid();
    // Walks from the asking process up through its parents, stopping before pid 1 and before this
    // daemon, so the daemon's own environment is not consulted. With the daemon at 400, a peer 900
    // whose parent 850 was started by it gives the chain 900, 850. The cap of 256 ends the walk
    // even if the parent links do not.
    for (int64_t pid = peer; pid > 1 && pid != self && chain.size() < 256; pid = plat::parent_pid(pid))
        chain.push_back(pid);
    // First test: a session's registered agent is in the chain. Without a manager there is no such
    // table, and only the environment test below remains.
    if (manager)
        for (const std::string& id : sessions)
            if (auto agent = session::agent_pid_get(manager->tables, id))
                if (std::ranges::find(chain, static_cast<int64_t>(*agent)) != chain.end()) return id;
    // Second test, nearest process first: an id in the environment counts only if it belongs to
    // one of this channel's sessions. A process whose environment cannot be had is passed over and
    // the search goes on with its parent.
    for (int64_t pid : chain) {
        const auto env = plat::process_environment(pid);
        if (!env) continue;
        auto it = env->find("TARNKIT_SESSION_ID");
        if (it != env->end() && sessions.contains(std::string(trim(it->second)))) return std::string(trim(it->second));
    }
    return std::nullopt;
}

// Nothing when the asking process may decide this review, else the refusal: a session's agent (and
// everything it started) never decides a hold on a channel that session answers, whatever name the
// request gives.
std::optional<std::string> inside_channel_session(const ReviewResolveDeps& deps, const Json& held,
                                                  const fs::path& dir, const Json& request, std::string_view approver) {
    // For chan_review_resolve, serve_control_connection has already replaced this number with the
    // kernel's, so over the control endpoint it is not the requester's own statement.
    const auto peer = json_u64(request, "peer_pid");
    if (!peer) return std::nullopt;
    const std::optional<std::string> session =
        asking_session(deps.manager ? deps.manager() : nullptr, channel_sessions(held, dir), static_cast<int64_t>(*peer));
    if (!session) return std::nullopt;
    // Both outcomes refuse; only the text differs. Inside session "s1", the approver "bob" gets
    // the impersonation message, while "s1" or an empty approver gets the one about deciding its
    // own channel's hold.
    if (!trim(approver).empty() && trim(approver) != *session)
        return channel::chanreview_impersonation_refusal(trim(approver), *session);
    return fmt::format("this command is running inside session {}, which answers this review's channel, and a session "
                       "cannot decide a hold on its own channel. The hold exists to put a SECOND party in the path.\nTo "
                       "review it, run `tarn` outside this session.",
                       *session);
}

// The window row for a resolved review. Members the review lacks are left out instead of written
// as null, but the band is always present: without a verdict, or without a band in it, it is
// "escalate".
Json review_event(const Json& resolved) {
    Json e = Json::object();
    for (const char* k : {"callId", "phase", "proposer", "outcome", "approver", "reviewId"})
        if (resolved.is_object() && resolved.contains(k)) e[k] = resolved.at(k);
    std::string band = "escalate";
    if (const Json* v = json_obj(resolved, "verdict"))
        if (auto b = json_str(*v, "band")) band = *b;
    e["band"] = band;
    e["outcomeKind"] = "review";
    return e;
}

// Carries out what an approved claim stands for; a denial carries out nothing.
asio::awaitable<Result<void>> carry_out(const ReviewResolveDeps& deps, const Json& claim, const fs::path& dir) {
    const Json* c = json_obj(claim, "claim");
    // Tested before the action is read, so a denial can clear a review even when its action is
    // missing or of an unknown kind.
    if (c && json_str(*c, "decision") == "deny") co_return Result<void>{};
    const std::string review = channel::review_id_of(claim);
    const Json action = present(claim, "action") ? claim.at("action") : Json(nullptr);
    const std::optional<std::string> kind = json_str(action, "kind");
    if (kind == "deliver_chat") co_return co_await deliver_chat(deps, review, action);
    if (kind == "deliver") {
        // Carried out again after a crash: a delivery the window already records is not repeated.
        auto recorded = [&] { return delivered_after_review(action, dir); };
        if (co_await run_blocking(recorded)) co_return Result<void>{};
        co_return co_await deliver(deps, review, action, dir);
    }
    if (kind == "release") {
        std::function<Result<void>()> job = [&] { return release(action, dir); };
        co_return co_await run_blocking(std::move(job));
    }
    // An unknown kind must be an error: success here would let the caller settle the review with
    // nothing done.
    co_return failf("review {} carries an action kind this daemon cannot complete ({})", review, kind.value_or("none"));
}

// Resolves a claim carried out: the review and its claim removed, the channel's window told.
Result<Json> settle(const fs::path& dir, const Json& claim) {
    // The window is told only after this succeeds, so it does not show a decision for a review
    // that could not be resolved.
    auto resolved = channel::chanreview_settle(channel::chan_reviews_dir(dir), claim);
    if (!resolved) return resolved;
    const std::string channel_id = member_text(*resolved, "channelId");
    if (!channel_id.empty())
        channel::chan_record_call(channel::chan_store_at(dir), channel_id, review_event(*resolved), now_ms());
    return resolved;
}

// The claims of a daemon that stopped mid-decision are finished one at a time in this daemon.
session::KeyedLocks& settling() {
    // One set of locks for the whole process, keyed by the reviews directory, so work on different
    // directories does not wait on each other.
    static session::KeyedLocks locks;
    return locks;
}

}  // namespace

// Finishes or gives back each stale claim in the directory. Failures are logged and not returned,
// so one claim that cannot be finished stops neither the rest nor the decision that called this.
asio::awaitable<void> chan_review_settle_stale(ReviewResolveDeps deps, fs::path dir) {
    const fs::path reviews = channel::chan_reviews_dir(dir);
    // Held until the coroutine ends. The claims are listed only after the lock is taken, so a
    // second caller sees what the first one left and does not carry out the same claims again.
    auto turn = co_await settling().lock(reviews.string());
    auto list = [&] { return channel::review_claims(reviews); };
    const std::vector<Json> claims = co_await run_blocking(list);
    for (const Json& claim : claims) {
        // Claims that are not stale may belong to a decision still under way and are left alone.
        if (!channel::chanreview_claim_stale(claim)) continue;
        const std::string id = channel::review_id_of(claim);
        auto pending = [&] { return channel::chanreview_claim_pending(reviews, claim); };
        if (!co_await run_blocking(pending)) {
            // Resolved all but the claim's own removal.
            auto withdraw = [&] { channel::chanreview_withdraw(reviews, claim); };
            co_await run_blocking(withdraw);
            continue;
        }
        Result<void> done = co_await carry_out(deps, claim, dir);
        if (done) {
            std::function<Result<Json>()> job = [&] { return settle(dir, claim); };
            // A failed settle falls through to the withdrawal below, just as a failed action does.
            if (auto settled = co_await run_blocking(std::move(job)); settled) {
                log_line(fmt::format("[chanreview] finished review {}, claimed by a daemon that stopped before it "
                                     "resolved it",
                                     id));
                continue;
            }
        }
        // Reached when the action failed or the review could not be cleared after it; `done` tells
        // the two apart in the log line.
        auto withdraw = [&] { channel::chanreview_withdraw(reviews, claim); };
        co_await run_blocking(withdraw);
        log_line(fmt::format("[chanreview] review {} was claimed by a daemon that stopped before it resolved it, and "
                             "finishing it failed ({}) — it is pending again",
                             id, done ? "it could not be cleared" : done.error().message));
    }
}

// Handles one decision: checks its wording, finishes stale claims, finds the review, judges the
// asker, then claims, carries out and settles. The checks come before the claim, so a refused
// request leaves the review as it was.
asio::awaitable<Result<Json>> chan_review_resolve(ReviewResolveDeps deps, Json request) {
    const fs::path dir = member_text(request, "dir");
    const std::string review = member_text(request, "review");
    const std::string decision = member_text(request, "decision");
    const std::string approver = member_text(request, "approver");
    bool deny = false;
    if (decision == "deny" || decision == "denied") deny = true;
    else if (decision != "approve" && decision != "approved")
        co_return failf("unknown decision '{}' (approve|deny)", decision);

    // Must come before the lookup: a review claimed by a stopped daemon is by then either resolved
    // or pending again, and the search below sees that state.
    co_await chan_review_settle_stale(deps, dir);
    const fs::path reviews = channel::chan_reviews_dir(dir);
    auto find = [&] { return channel::review_find(reviews, review); };
    const std::optional<Json> held = co_await run_blocking(find);
    if (!held) co_return failf("no review is pending with id {}", review);
    std::function<std::optional<std::string>()> judge_asker = [&] {
        return inside_channel_session(deps, *held, dir, request, approver);
    };
    // The asker is judged for denials as well as approvals, since either one decides the hold.
    if (auto refusal = co_await run_blocking(std::move(judge_asker))) co_return fail(*refusal);
    std::function<Result<Json>()> take = [&] { return channel::chanreview_claim(reviews, review, deny, approver); };
    const Result<Json> claim = co_await run_blocking(std::move(take));
    // Without the claim nothing may be carried out, so a failure here ends the request before
    // anything is delivered.
    if (!claim) co_return std::unexpected(claim.error());

    // Gives the review back before reporting, so the same request can be made again once the cause
    // is gone. The caller receives the error of the action itself.
    if (Result<void> done = co_await carry_out(deps, *claim, dir); !done) {
        auto withdraw = [&] { channel::chanreview_withdraw(reviews, *claim); };
        co_await run_blocking(withdraw);
        co_return std::unexpected(done.error());
    }
    std::function<Result<Json>()> resolve = [&] { return settle(dir, *claim); };
    co_return co_await run_blocking(std::move(resolve));
}

}  // namespace tarn::daemon
