// Putting words in front of a session on any machine of the workspace: the user message record,
// one turn sent under an idempotency key with a bounded retry, what the host says became of it,
// the letter left in the session's mailbox when a turn cannot be taken and the one-line report of
// every outcome. Also the small pieces every session verb shares: reaching a session's host and
// calling one of its session methods. Nothing is stored; thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/credentials/login.hpp"
#include "remote/roster.hpp"

namespace tarn::remote {

inline constexpr int kSendAttempts = 4;
inline constexpr std::string_view kUndeliveredSubject = "Message that could not be delivered as a turn";

// The user message record of a text; inside an agent session it names that session as sender.
Json outbound_content(std::string_view text);

enum class RefusalKind { final_ = 0, transient = 1, in_flight = 2, unstartable = 3 };
RefusalKind classify_refusal(std::string_view text);

struct DeliveryState {
    enum Kind { delivered, duplicate, unconfirmed } kind = unconfirmed;
    uint64_t duplicate_of = 0;
};
struct SendAck {
    DeliveryState delivery;
    uint64_t seq = 0;
    Json reply;
};
struct SendError {
    std::string message;
    RefusalKind kind = RefusalKind::transient;
    // The failure of an attempt the host was handed and never answered, when no later attempt heard
    // back from the host: the turn may be stored and fed there, so nobody may say it was lost.
    std::optional<std::string> unanswered;
};

// The host's own words when it refused the turn because the session is under an emergency stop
// ("<session> is under an EMERGENCY STOP …"); nothing for any other text.
std::optional<std::string> emergency_stop_refusal(std::string_view text, std::string_view session_id);

std::optional<std::string> delivery_caveat(const DeliveryState& state);

// What the answer of one `sendMessage` call says: the ack, or the refusal.
std::variant<SendAck, SendError> send_reply_read(std::string_view session_id, const Json& reply);

// The retry delays between attempts; tests shorten them.
struct SendTimings {
    std::array<std::chrono::milliseconds, kSendAttempts - 1> delays = {
        std::chrono::milliseconds(700), std::chrono::milliseconds(2000), std::chrono::milliseconds(8000)};
};

boost::asio::awaitable<std::variant<SendAck, SendError>> session_send_message(Credentials creds, std::string workspace,
                                                                              std::string machine, std::string session_id,
                                                                              Json record, SendTimings timings = {});
boost::asio::awaitable<Result<SendAck>> send_chat_turn(Credentials creds, std::string workspace, std::string machine,
                                                       std::string session_id, Json record);

struct DeliveryOutcome {
    enum Kind { sent, recorded, queued, unreachable, lost } kind = lost;
    uint64_t seq = 0;
    std::optional<bool> mid_turn;
    std::string caveat;       // recorded
    std::string turn_error;   // queued
    std::string letter_note;  // queued
    bool at_next_idle = false;
    std::string reason;  // unreachable, lost
};

boost::asio::awaitable<DeliveryOutcome> deliver_turn_or_letter(Credentials creds, std::string workspace,
                                                               std::string machine, std::string session_id,
                                                               std::string text, SendTimings timings = {});
boost::asio::awaitable<DeliveryOutcome> deliver_to_session(std::string session_id, std::string text);
std::string describe_delivery(const DeliveryOutcome& outcome, std::string_view session_id);
std::string describe_letter_delivery(std::string_view session_id, std::string_view message_id, const Json& reply);

// TARNKIT_SESSION_ID when set and not empty.
Result<std::string> current_session_id();
std::optional<std::string> own_session_id();

// The first prose line of a body, cut to 90 characters ("…" added when longer); empty when none.
std::string subject_from_body(std::string_view body);
std::string letter_subject(std::string_view subject, std::string_view body);

// A letter as the session methods take it (members in the order the mailbox expects).
struct LetterFields {
    std::string message_id;
    std::string from_session;
    std::string to;
    std::string body;
    std::optional<std::string> subject;
    std::optional<std::string> urgency;
    std::optional<std::string> reply_to;
    std::optional<std::string> thread_id;
    uint64_t timestamp = 0;
};
Json inbox_message_json(const LetterFields& f);

// One call of a session method through the host's `sessionRPC`.
boost::asio::awaitable<Result<Json>> session_rpc(Credentials creds, std::string workspace, std::string machine,
                                                 std::string session_id, std::string method, Json args);

// A session found across the workspace: the credential, the workspace, the host and the id the
// host lists it under.
struct ReachedSession {
    Credentials creds;
    std::string workspace;
    std::string machine;
    std::string session_id;
    Json row;
};
boost::asio::awaitable<Result<ReachedSession>> reach_session(std::string reference);
// The host of the session of that full id (locate_session_machine), the row left null.
boost::asio::awaitable<Result<ReachedSession>> locate_host(std::string session_id);

}  // namespace tarn::remote
