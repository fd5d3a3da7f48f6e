// The three guards that keep one message from reaching an agent twice: the caller's idempotency
// key around the whole send, a scan of the chat log's newest entries for the same unanswered
// text, and the chat log's own append key with the decision whether a message already stored was
// ever served. The tables live in the session manager, each locked for one lookup or update and
// never across a send or a read. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "mesh/sockets/e2elog.hpp"
#include "session/manager.hpp"
#include "session/send/message.hpp"

namespace tarn::session {

// A send's answer: the reply object, or the error text of a message that was not stored.
using SendResult = Result<Json>;
// The send itself: (manager, session id, params, caller, internal).
using SendCore = std::function<asio::awaitable<SendResult>(ManagerHandle, std::string, Json, SendCaller, bool)>;
// The current time in Unix ms.
using MsClock = std::function<uint64_t()>;

// How long an unanswered first call keeps its key in flight.
inline constexpr uint64_t kIdemInFlightMs = 300000;
inline constexpr size_t kIdemMaxEntries = 4000;
// The notice, and the reason a retry is answered with, of a message that was on its way into an
// agent when the daemon that sent it ended, with nothing to show whether the agent had it.
inline constexpr std::string_view kMayNotHaveReached =
    "This message was stored and was on its way to the agent when this machine's agent runtime stopped, so it may "
    "not have reached the agent. It was not sent again, so that it is never answered twice: if no reply to it "
    "follows, send it again as a new message.";

// The caller's idempotency key: params.idemKey trimmed, when text with something left.
std::optional<std::string> idem_key_of(const Json& params);
// TARNKIT_SEND_IDEM_TTL_MS: trimmed unsigned whole milliseconds; 600000 when unset or unreadable.
uint64_t send_idem_ttl_parse(const std::optional<std::string>& value);

// What the table says about a call under `table_key` at `now`: an answer to give without sending
// (a replay of the first reply, or "still in flight"), or nothing, in which case the key is now in
// flight and the send goes ahead.
struct IdemAnswer {
    Json reply;
    bool replay = false;
};
std::optional<IdemAnswer> idem_begin(IdemTable& table, const std::string& table_key, const std::string& key,
                                     uint64_t now, uint64_t ttl);
// Stores the send's reply as done at `now`, or frees the key after an error so a retry sends.
void idem_finish(IdemTable& table, const std::string& table_key, const SendResult& result, uint64_t now);

// Runs `core` at most once for one caller's key: a repeat within the key's life gets the first
// reply (marked idempotentReplay) or the in-flight answer instead. Without a key, `core` runs.
asio::awaitable<SendResult> session_send_idempotent(ManagerHandle m, std::string session_id, Json params,
                                                    SendCaller caller, bool internal, SendCore core,
                                                    MsClock clock = &now_ms);

// TARNKIT_USER_SEND_DEDUP_MS as a window in whole ms (0: the scan is off); 3000 when unset,
// unreadable, negative or not finite.
uint64_t user_send_dedup_window(const std::optional<std::string>& value);

// The content duplicate scan of a person's send, before anything is stored: the duplicate reply
// when the same text was sent within the window and nothing but events has come since; else
// nothing. Rows that do not open are skipped; a tail that cannot be read finds nothing (logged).
asio::awaitable<std::optional<Json>> send_duplicate_scan(SealedLog log, std::string session_id, Json record,
                                                         uint64_t created_at, std::optional<std::string> local_id);

// The chat log's append key: "user:<localId>" with a non-empty localId, else "idem:<idemKey>"
// with a caller's idempotency key (so a retry under it after a restart finds its first copy
// stored), else the entry's id.
std::string send_append_key(const std::optional<std::string>& local_id, const std::optional<std::string>& idem_key,
                            std::string_view entry_id);

// Whether `fed`, a frame's text as the agent's transcript keeps it, is the message `text` as the
// daemon feeds it: unchanged, or inside a sender envelope (cut and escaped), with or without the
// workspace-prompt note after it.
bool fed_text_is(std::string_view fed, std::string_view text);

// Remembers that the message under `local_id` was written to the session's agent.
void fed_key_insert(FedKeys& fed, const std::string& session_id, const std::string& local_id);
bool fed_key_has(const FedKeys& fed, const std::string& session_id, const std::string& local_id);

// The stored entry a message already in the log is fed from.
struct StoredMessage {
    std::string id;
    uint64_t seq = 0;
    bool operator==(const StoredMessage&) const = default;
};
// The chat entry stored at `seq` (a row that does not open counts as unreadable).
asio::awaitable<Result<Json>> stored_entry_at(SealedLog log, uint64_t seq);

// A message whose append key the log already held at `seq`, decided by what records feeding: the
// replay reply when it was served (marked had by an agent, fed by this daemon, answered by an agent
// turn, or, on its way in as the daemon that sent it ended, the last frame of the agent's
// transcript); a reply saying it may not have reached the agent, with a notice, when it was on its
// way in and nothing shows it arrived; else, with no mark, the stored entry to feed (its id, or
// `fresh_id` when that entry cannot be read). The session's turn of the moment, and frames of other
// messages in the transcript, decide nothing: after a restart they are another message's.
asio::awaitable<std::variant<Json, StoredMessage>> send_already_stored(ManagerHandle m, SealedLog log,
                                                                       std::string session_id,
                                                                       std::optional<std::string> local_id,
                                                                       uint64_t seq, std::string fresh_id);

// A stored user message no agent row answers: its seq, its localId when it has one, and when it
// was stored (ms).
struct UnansweredMessage {
    uint64_t seq = 0;
    std::optional<std::string> local_id;
    uint64_t created_at = 0;
    bool operator==(const UnansweredMessage&) const = default;
};
// The user messages among `rows` (a log's newest entries, oldest first) that come after every one
// an agent row answers, oldest first: a row answers the message whose seq it names and every one
// before it (a round is answered whole), and a row that names none answers all before it.
std::vector<UnansweredMessage> messages_unanswered(const LogRows& rows);
// The same walk, fed a log's entries newest first: `done` once it has passed a message an agent row
// after it answers (every one before it is answered too); `newest_first` holds what it found.
struct UnansweredWalk {
    uint64_t answered_up_to = 0;
    bool unnumbered = false;
    bool done = false;
    std::vector<UnansweredMessage> newest_first;
    void step(uint64_t seq, const Json& entry);
};
// The unanswered messages of the chat log stored at `since_ms` or later, oldest first: the log is
// read back a page at a time until the walk is done, however many rows a long turn wrote after
// the message it left waiting.
asio::awaitable<Result<std::vector<UnansweredMessage>>> messages_unanswered_read(SealedLog log, uint64_t since_ms);

// The holder's side of a message's feed claim: whoever holds it alone decides whether the stored
// message is fed. Letting go (also by unwinding) removes the claim and wakes the copies waiting on
// it, with the reply given to `answer` or, when none was given, with nothing, so that one of them
// goes ahead itself.
class OwnedFeedClaim {
public:
    OwnedFeedClaim(FeedClaims* claims, std::string key, std::shared_ptr<FeedClaim> claim)
        : claims_(claims), key_(std::move(key)), claim_(std::move(claim)) {}
    OwnedFeedClaim(OwnedFeedClaim&& o) noexcept
        : claims_(std::exchange(o.claims_, nullptr)), key_(std::move(o.key_)), claim_(std::move(o.claim_)) {}
    OwnedFeedClaim& operator=(OwnedFeedClaim&& o) noexcept;
    ~OwnedFeedClaim() { release(); }
    // Records the reply this copy gives, for the copies waiting on it.
    void answer(const Json& reply);

private:
    void release() noexcept;

    FeedClaims* claims_;
    std::string key_;
    std::shared_ptr<FeedClaim> claim_;
};

// How long a copy waits for the claim's holder before it answers "still being delivered".
inline constexpr std::chrono::milliseconds kFeedClaimWait{120000};

// The feed claim of the message under `local_id`: the owned claim when this copy has it, else the answer
// this copy gives as a duplicate of the copy that held it: the already-stored reply when that one
// reached an agent, its own reply when it stored the message but reached no agent, or an
// "in flight" reply when it has not finished within `limit`. A holder that stored nothing passes
// the claim on to a waiting copy.
asio::awaitable<std::variant<Json, OwnedFeedClaim>> feed_claim_acquire(ManagerHandle m, std::string session_id,
                                                                      std::string local_id,
                                                                      std::chrono::milliseconds limit = kFeedClaimWait);

}  // namespace tarn::session
