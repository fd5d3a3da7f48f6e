// A session's transcript from the client side: the readers of a chat record (its role, sender and
// text), the key a reader opens a sealed session's rows with, and the wait for an agent's reply
// after a turn. No state; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/credentials/login.hpp"
#include "session/chatlog/sessionkey.hpp"

namespace tarn::remote {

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

// The key of a session for a reader, when it is sealed.
boost::asio::awaitable<Result<HeldKey>> session_reader_key(const Credentials& creds, const std::string& workspace,
                                                           const std::string& session_id);

}  // namespace tarn::remote
