#include "session/agent/feed.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "session/send/message.hpp"

namespace tarn::session {

namespace {
constexpr std::string_view kUnanswered = "the agent's stdin writer stopped without answering";
// How every user frame the daemon writes begins (compact JSON, `type` first).
constexpr std::string_view kUserFrameHead = R"({"type":"user")";
}  // namespace

FeedAck::~FeedAck() {
    if (!answered_) ch_->try_send(boost::system::error_code{}, std::string(kUnanswered));
}

void FeedAck::answer(std::optional<std::string> error) {
    if (answered_) return;
    answered_ = true;
    ch_->try_send(boost::system::error_code{}, std::move(error));
}

FeedSender::~FeedSender() { close_input(); }

void FeedSender::close_input() {
    // Mark first: when the queue is full the writer sees the mark once it has drained it.
    if (ch_->senders_gone.exchange(true)) return;
    ch_->ch.try_send(boost::system::error_code{}, std::shared_ptr<FeedItem>{});
}

bool FeedSender::closed() const { return !ch_->ch.is_open(); }

std::optional<bool> FeedSender::process_ended(uint32_t pid) const {
    if (!process_ || process_->pid != pid_t(pid)) return std::nullopt;
    return plat::has_ended(*process_);
}

std::pair<std::shared_ptr<FeedSender>, std::shared_ptr<Feed>> feed_new(const asio::any_io_executor& ex) {
    auto feed = std::make_shared<Feed>(ex);
    return {std::make_shared<FeedSender>(feed), feed};
}

namespace {

asio::awaitable<Result<void>> feed_item_write(std::shared_ptr<Feeder> feeder, FeedItem item,
                                              std::function<void()> queued_then = {}) {
    auto sender = std::dynamic_pointer_cast<FeedSender>(feeder);
    if (!sender || sender->channel()->senders_gone) co_return fail(std::string(kFeedClosed));
    auto ex = co_await asio::this_coro::executor;
    auto slot = std::make_shared<FeedAck::Chan>(ex, 1);
    item.ack = std::make_shared<FeedAck>(slot);
    auto queued = std::make_shared<FeedItem>(std::move(item));
    if (!co_await channel_send(sender->channel()->ch, queued)) co_return fail(std::string(kFeedClosed));
    queued.reset();  // the consumer now holds the only reference
    if (queued_then) queued_then();
    auto [ec2, answer] = co_await slot->async_receive(tarn::as_tuple);
    if (ec2) co_return fail(std::string(kUnanswered));
    if (answer) co_return fail(std::move(*answer));
    co_return Result<void>{};
}

}  // namespace

// Each item is made on a line of its own: g++ 12 mishandles a temporary passed to a coroutine beside a
// co_await in one full expression.
asio::awaitable<Result<void>> feed_write(std::shared_ptr<FeedSender> feeder, std::string line,
                                         std::optional<uint64_t> answering) {
    FeedItem item{std::move(line), std::nullopt, {}, answering};
    co_return co_await feed_item_write(std::move(feeder), std::move(item));
}

asio::awaitable<Result<void>> feed_write(std::shared_ptr<Feeder> feeder, std::string line,
                                         std::optional<uint64_t> answering) {
    FeedItem item{std::move(line), std::nullopt, {}, answering};
    co_return co_await feed_item_write(std::move(feeder), std::move(item));
}

asio::awaitable<Result<void>> feed_write_turn(std::shared_ptr<Feeder> feeder, std::string text,
                                              std::optional<uint64_t> answering, std::function<void()> queued) {
    FeedItem item{{}, std::move(text), {}, answering};
    co_return co_await feed_item_write(std::move(feeder), std::move(item), std::move(queued));
}

asio::awaitable<std::shared_ptr<FeedItem>> feed_next(std::shared_ptr<Feed> rx) {
    std::shared_ptr<FeedItem> item;
    if (rx->senders_gone) {
        rx->ch.try_receive([&](boost::system::error_code e, std::shared_ptr<FeedItem> it) {
            if (!e) item = std::move(it);
        });
        co_return item;
    }
    auto [ec, got] = co_await rx->ch.async_receive(tarn::as_tuple);
    if (!ec) item = std::move(got);
    co_return item;
}

void feed_refuse_queued(const std::shared_ptr<Feed>& rx, const std::string& error) {
    std::vector<std::shared_ptr<FeedItem>> queued;
    for (int pass = 0; pass < 2; ++pass) {
        for (bool more = true; more;)
            more = rx->ch.try_receive([&](boost::system::error_code e, std::shared_ptr<FeedItem> it) {
                if (!e && it) queued.push_back(std::move(it));
            });
        if (pass == 0) rx->ch.close();
    }
    for (auto& it : queued)
        if (it->ack) it->ack->answer(error);
}

asio::awaitable<void> feed_writer_task(std::string label, asio::posix::stream_descriptor stdin_pipe,
                                       std::shared_ptr<Feed> rx) {
    auto take_queued = [&rx] {
        std::shared_ptr<FeedItem> next;
        rx->ch.try_receive([&](boost::system::error_code e, std::shared_ptr<FeedItem> it) {
            if (!e) next = std::move(it);
        });
        return next;
    };
    for (;;) {
        std::shared_ptr<FeedItem> item;
        if (rx->senders_gone) {
            item = take_queued();
        } else {
            auto [ec, got] = co_await rx->ch.async_receive(tarn::as_tuple);
            if (ec) break;
            item = std::move(got);
        }
        if (!item) break;  // the sending end's wake-up, or nothing left once it has gone
        std::string bytes = item->turn_text ? claude_user_frame(*item->turn_text) : std::move(item->line);
        bytes += '\n';
        // Counted before the write: an agent can answer a frame before its write returns.
        const bool frame = std::string_view(bytes).starts_with(kUserFrameHead);
        const uint64_t number = frame ? rx->frames_begun.fetch_add(1) + 1 : 0;
        if (item->answering && rx->reached) rx->reached(*item->answering);
        if (item->answering && rx->marked) rx->marked(*item->answering, false);
        auto [wec, n] = co_await asio::async_write(stdin_pipe, asio::buffer(bytes), tarn::as_tuple);
        if (!wec) {
            if (frame) rx->frames_written.store(number);
            if (item->answering && rx->marked) rx->marked(*item->answering, true);
            if (item->ack) item->ack->answer(std::nullopt);
            continue;
        }
        std::string msg = fmt::format("write to {} stdin failed: {}", label, wec.message());
        fmt::print(stderr, "[tarnkit:feed] {}\n", msg);
        // The refusals are answered only once the channel is closed: a caller that retries on a
        // refusal must already find this feed closed, or it would be handed this feed again.
        std::vector<std::shared_ptr<FeedAck>> refusals{item->ack};
        for (int pass = 0; pass < 2; ++pass) {
            // Drained before and after the close: a line queued meanwhile is refused too.
            while (auto next = take_queued()) refusals.push_back(next->ack);
            if (pass == 0) rx->ch.close();
        }
        const size_t refused = refusals.size() - 1;
        for (auto& ack : refusals)
            if (ack) ack->answer(msg);
        if (refused > 0) fmt::print(stderr, "[tarnkit:feed] {}: {} queued frame(s) refused too\n", label, refused);
        break;
    }
    rx->ch.close();
    boost::system::error_code ignored;
    stdin_pipe.close(ignored);
}

}  // namespace tarn::session
