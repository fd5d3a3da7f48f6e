// The feed of a running agent: a bounded queue (32 lines) with one consumer, the stdin writer,
// which owns the agent's standard input. Senders wait for room, then for the writer's answer, so
// concurrent senders never interleave partial lines and each gets a definite result.
// Thread-safe: the feed and its sender may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/result.hpp"
#include "platform/process.hpp"
#include "session/tables.hpp"

namespace tarn::session {

inline constexpr size_t kFeedCapacity = 32;
// The refusal of a line for an agent whose process is gone.
inline constexpr std::string_view kFeedClosed = "the agent's feed channel is closed — its process is gone";

// The answer slot of one line: answered once; dropped unanswered it tells the waiting sender so.
class FeedAck {
public:
    using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<std::string>)>;
    explicit FeedAck(std::shared_ptr<Chan> ch) : ch_(std::move(ch)) {}
    FeedAck(const FeedAck&) = delete;
    FeedAck& operator=(const FeedAck&) = delete;
    ~FeedAck();
    // Nothing: written; a text: the error.
    void answer(std::optional<std::string> error);

private:
    std::shared_ptr<Chan> ch_;
    bool answered_ = false;
};

struct FeedItem {
    std::string line;  // without its line end
    // A turn's text, when the item opens a turn: the line is then made by whoever takes it (a Claude
    // user frame, a Pi or Codex turn start), so the text is put into JSON once, in the form its
    // agent reads.
    std::optional<std::string> turn_text;
    std::shared_ptr<FeedAck> ack;  // may be empty
    // The stored message the line carries: recorded as the one the agent's rows answer from the
    // moment the line reaches the agent, not while it waits in the queue.
    std::optional<uint64_t> answering;
};

using FeedChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<FeedItem>)>;

// The queue and the mark its sending end leaves when it goes (an empty item is queued too when
// there is room, waking a waiting writer).
struct Feed {
    explicit Feed(const asio::any_io_executor& ex) : ch(ex, kFeedCapacity) {}
    FeedChannel ch;
    std::atomic<bool> senders_gone{false};
    // The user frames (the lines that open a turn) by number: the last whose write began, and the
    // last written whole. Whoever reads the agent's output compares them with its last line, to
    // tell an agent that died after its last answer from one that died holding a frame.
    std::atomic<uint64_t> frames_begun{0};
    std::atomic<uint64_t> frames_written{0};
    // Told the `answering` of each line as the stdin writer starts writing it; set before the
    // writer starts, never changed after.
    std::function<void(uint64_t)> reached;
    // Told, of each line that carries a stored message, when it starts on its way into the agent
    // (false) and once the agent has it (true): by the stdin writer around its write, or by a turn
    // pump as it takes the line and once the agent took the turn. Set before the consumer starts.
    std::function<void(uint64_t, bool)> marked;
};

// The sending end kept in the session's `feeders` table; when the last copy goes, the feed is
// closed and the writer ends after what was queued.
class FeedSender : public Feeder {
public:
    explicit FeedSender(std::shared_ptr<Feed> ch) : ch_(std::move(ch)) {}
    ~FeedSender() override;
    bool closed() const override;
    std::optional<bool> process_ended(uint32_t pid) const override;
    // The process this feeder writes to, told once, before the feeder is shared.
    void process_set(std::shared_ptr<const plat::Child> process) { process_ = std::move(process); }
    // Ends the agent's input now, as the last copy going would: the writer writes what is queued,
    // then closes the agent's stdin. Later writes are refused.
    void close_input();
    const std::shared_ptr<Feed>& channel() const { return ch_; }

private:
    std::shared_ptr<Feed> ch_;
    std::shared_ptr<const plat::Child> process_;
};

// A new feed on `ex`: the sender and the receiving end for the consumer.
std::pair<std::shared_ptr<FeedSender>, std::shared_ptr<Feed>> feed_new(const asio::any_io_executor& ex);

// Queues the line and waits for the consumer's answer. No time limit of its own. `answering`: the
// seq of the stored message the line carries, when it carries one.
asio::awaitable<Result<void>> feed_write(std::shared_ptr<FeedSender> feeder, std::string line,
                                         std::optional<uint64_t> answering = std::nullopt);
// The same through the session's table entry: the Feeder must be a FeedSender.
asio::awaitable<Result<void>> feed_write(std::shared_ptr<Feeder> feeder, std::string line,
                                         std::optional<uint64_t> answering = std::nullopt);
// Queues a turn's text (the user frame of `text`, for an agent that reads frames) and waits for the
// consumer's answer, as `feed_write` does. `queued`, when given, is called once the text is in the
// feed, before the wait.
asio::awaitable<Result<void>> feed_write_turn(std::shared_ptr<Feeder> feeder, std::string text,
                                              std::optional<uint64_t> answering = std::nullopt,
                                              std::function<void()> queued = {});

// The consumer's next item: none once the feed is closed, or once its senders are gone and nothing
// is queued (the sending end's wake-up item is empty too).
asio::awaitable<std::shared_ptr<FeedItem>> feed_next(std::shared_ptr<Feed> rx);
// Closes the feed and refuses every line still queued (before and after the close) with `error`.
void feed_refuse_queued(const std::shared_ptr<Feed>& rx, const std::string& error);

// Writes each line and "\n" to `stdin_pipe` until the feed is closed and empty or a write fails;
// then every queued line is refused with the write's error and the feed stays closed.
asio::awaitable<void> feed_writer_task(std::string label, asio::posix::stream_descriptor stdin_pipe,
                                       std::shared_ptr<Feed> rx);

}  // namespace tarn::session
