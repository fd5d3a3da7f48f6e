#include "session/agent/rpc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "base/jsonfast.hpp"
#include "base/runtime.hpp"
#include "base/strand.hpp"
#include "base/text.hpp"
#include "session/send/message.hpp"

namespace tarn::session {

AgentCalls::AgentCalls(std::string exited) : exited_text_(std::move(exited)) {}

std::optional<Json> agent_frame_parse(std::string_view line) {
    const std::string_view t = trim(line);
    if (t.empty()) return std::nullopt;
    auto parsed = json_parse_mended(t);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

void AgentCalls::pending_put(const std::string& id, std::shared_ptr<AgentReplySlot> slot) {
    pending_.put(id, std::move(slot));
}

std::shared_ptr<AgentReplySlot> AgentCalls::pending_take(const std::string& id) {
    auto slot = pending_.take(id);
    if (slot) {
        std::lock_guard lk(done_mu_);
        if (opener_ == id) opener_answered_ = true;
    }
    return slot;
}

std::shared_ptr<AgentReplySlot> AgentCalls::pending_drop(const std::string& id) { return pending_.take(id); }

void AgentCalls::pending_fail() {
    // Marked first: a request put in after the table is emptied sees the mark and fails itself.
    exited_ = true;
    for (auto& [id, slot] : pending_.take_all()) slot->try_send(boost::system::error_code{}, AgentReply{false, {}, exited_text_});
}

void AgentCalls::turn_done_set(std::shared_ptr<AgentTurnDone> slot) {
    std::lock_guard lk(done_mu_);
    turn_done_ = std::move(slot);
    opener_.reset();
    opener_answered_ = false;
}

void AgentCalls::turn_arm(std::shared_ptr<AgentTurnDone> slot) {
    std::lock_guard lk(done_mu_);
    turn_done_ = std::move(slot);
    opener_.emplace();
    opener_answered_ = false;
}

void AgentCalls::turn_opener_set(const std::string& id) {
    std::lock_guard lk(done_mu_);
    if (opener_) *opener_ = id;
}

bool AgentCalls::turn_done_signal(bool bad) {
    std::shared_ptr<AgentTurnDone> slot;
    bool had = false;
    {
        std::lock_guard lk(done_mu_);
        slot = std::move(turn_done_);
        had = slot && (!opener_ || opener_answered_);
        opener_.reset();
        opener_answered_ = false;
    }
    if (slot) slot->try_send(boost::system::error_code{}, bad);
    return had;
}

namespace {

// Queues `line` unless the channel stays full until `deadline`; false only then (a closed channel
// is left to the exit, which answers every waiting request).
asio::awaitable<bool> agent_line_send_until(std::shared_ptr<AgentFrameChannel> out, std::string line,
                                            std::chrono::steady_clock::time_point deadline) {
    auto sent = co_await within(deadline, [&](auto token) {
        return out->async_send(boost::system::error_code{}, std::move(line), token);
    });
    co_return !sent.expired;
}

}  // namespace

asio::awaitable<Result<Json>> agent_call(AgentCalls& calls, std::shared_ptr<AgentFrameChannel> out, std::string id,
                                         std::string line, std::string what,
                                         std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto ex = co_await asio::this_coro::executor;
    // Room for the reply and the time-out's mark both, so a reply that lands with the time-out is
    // kept rather than refused by a full slot.
    auto slot = std::make_shared<AgentReplySlot>(ex, 2);
    // In the table before the frame can reach the agent.
    calls.pending_put(id, slot);
    // The exit may have answered the table just before this slot went in.
    if (calls.has_exited()) {
        calls.pending_drop(id);
        co_return fail(calls.exited_text());
    }
    // With room in the channel the frame is queued at once; only a full channel takes the timed
    // wait, which runs on a strand of its own and so costs two hops between threads.
    bool queued = out->try_send(boost::system::error_code{}, line);
    if (!queued) queued = co_await on_a_strand(agent_line_send_until(std::move(out), std::move(line), deadline));
    if (!queued) {
        calls.pending_drop(id);
        co_return failf("{} timed out", what);
    }
    // The time-out marks the slot itself, so the wait is one receive: no cancellation state is
    // built for it, and a caller on no strand is not moved onto a fresh one (two hops between
    // threads) for each command. The mark holds only the slot; the timer goes with this frame,
    // which cancels it.
    asio::steady_timer limit_timer(ex, deadline);
    limit_timer.async_wait([slot](boost::system::error_code ec) {
        if (!ec) slot->try_send(asio::error::timed_out, AgentReply{});
    });
    auto [ec, reply] = co_await slot->async_receive(tarn::as_tuple);
    if (ec == asio::error::timed_out) {
        // A reply that lands with the time-out is kept.
        calls.pending_drop(id);
        std::optional<AgentReply> landed;
        slot->try_receive([&](boost::system::error_code got, AgentReply r) {
            if (!got) landed = std::move(r);
        });
        if (!landed) co_return failf("{} timed out", what);
        reply = std::move(*landed);
        ec = {};
    }
    limit_timer.cancel();
    if (ec) co_return failf("{}: client dropped", what);
    if (!reply.ok) co_return fail(std::move(reply.error));
    co_return std::move(reply.value);
}

asio::awaitable<void> agent_rows_send(std::vector<Json> rows, std::shared_ptr<AgentLineChannel> out) {
    for (auto& r : rows) {
        if (!co_await channel_send(*out, json_compact(r))) co_return;
    }
}

asio::awaitable<void> agent_rows_pass(std::vector<Json> rows, std::shared_ptr<AgentLineChannel> out,
                                      size_t line_size) {
    for (auto& r : rows) {
        if (!co_await channel_send(*out, AgentLine(std::move(r), line_size))) co_return;
    }
}

std::string agent_turn_text(const std::string& line) {
    auto v = json_parse_fast(line);
    if (!v) return line;
    if (v->is_object() && v->contains("message")) return message_text((*v)["message"]);
    return message_text(*v);
}

asio::awaitable<void> agent_turn_pump(std::string tag, AgentCalls& calls, std::shared_ptr<Feed> feed,
                                      std::shared_ptr<AgentLineChannel> rows, AgentTurnStart start) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<FeedItem> item = co_await feed_next(feed);
        if (!item) break;
        if (calls.has_exited()) {
            // Refused rather than taken, once this feed is closed, so the sender starts a fresh
            // agent for the line.
            std::shared_ptr<FeedAck> ack = std::move(item->ack);
            item.reset();
            feed_refuse_queued(feed, std::string(kFeedClosed));
            if (ack) ack->answer(std::string(kFeedClosed));
            break;
        }
        // The line reaches the agent now, after the turn before it has ended: the rows of that
        // turn still on their way answer the message before this one.
        const std::optional<uint64_t> answering = item->answering;
        if (answering && feed->marked) feed->marked(*answering, false);
        if (answering) (void)co_await channel_send(*rows, answering_mark(*answering));
        std::string text = item->turn_text ? std::move(*item->turn_text) : agent_turn_text(item->line);
        // Its sender is told it was written only once the agent has the turn.
        std::shared_ptr<FeedAck> ack = std::move(item->ack);
        item.reset();
        auto done = std::make_shared<AgentTurnDone>(ex, 1);
        calls.turn_arm(done);
        auto turn = start(std::move(text));
        auto started = co_await std::move(turn);
        if (!started) {
            calls.turn_done_set(nullptr);
            const std::string e = started.error().message;
            if (calls.has_exited()) {
                // Gone before it took the turn: the line is refused, as a write to a dead agent
                // is, once this feed is closed, so its sender finds it closed and starts a fresh
                // agent for the line rather than being told it was delivered.
                feed_refuse_queued(feed, std::string(kFeedClosed));
                if (ack) ack->answer(e);
                break;
            }
            log_line(fmt::format("[tarnkit:{}] turn failed: {}", tag, e));
            Json row = Json::object();
            row["type"] = "result";
            row["subtype"] = "error_during_execution";
            row["is_error"] = true;
            row["result"] = e;
            (void)co_await rows->async_send(boost::system::error_code{}, json_compact(row), tarn::as_tuple);
            // The agent's refusal is the message's answer.
            if (ack) ack->answer(std::nullopt);
            continue;
        }
        if (answering && feed->marked) feed->marked(*answering, true);
        if (ack) ack->answer(std::nullopt);
        (void)co_await done->async_receive(tarn::as_tuple);
    }
}

}  // namespace tarn::session
