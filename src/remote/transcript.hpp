// A session's transcript from the client side: the readers of a chat record (its role, sender and
// text), the wait for an agent's reply after a turn, and the verbs `tarn session query` (a one-off
// question in a fresh session), `messages` (the chat log read straight from the log service, in
// clear when this machine holds the session's key) and `summarize`. No state; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "client/sessionlist.hpp"
#include "foundation/credentials.hpp"

namespace tarn::client {

// The visible text of a record or any part of one: array elements' `text`, a string itself, an
// object's `text`, else its `message`, else its `content`; joined and trimmed.
std::string message_text(const Json& value);

std::string message_role(const Json& record);
std::optional<Json> message_sender(const Json& record);
std::optional<std::string> content_text(const Json& record);
// content_text, else the record as compact JSON; cut to `limit` characters (none: whole).
std::string clipped_text(const Json& record, std::optional<size_t> limit);

// The assistant text a chat-log row carries, when it is one.
std::optional<std::string> reply_text_of_row(const Json& row);

// "[seq] role (kind name[, unverified]): text" of one opened row.
std::string message_line(uint64_t seq, const Json& value);

struct ReplyTimings {
    std::chrono::milliseconds poll{1000};
    std::chrono::milliseconds settle{12000};
};

boost::asio::awaitable<Result<std::optional<std::string>>> wait_for_reply(Credentials creds, std::string workspace,
                                                                          std::string session_id, std::string label,
                                                                          uint64_t after,
                                                                          std::chrono::seconds timeout,
                                                                          ReplyTimings timings = {});

boost::asio::awaitable<Result<void>> session_query(const SessionWords& w);
boost::asio::awaitable<Result<void>> session_messages(const SessionWords& w);
boost::asio::awaitable<Result<void>> session_summarize(const SessionWords& w);

}  // namespace tarn::client
