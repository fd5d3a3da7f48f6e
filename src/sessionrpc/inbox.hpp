// The session methods that work on a session's mailbox of letters: list the waiting letters, read
// one (optionally retiring it), retire one or all. They never check that the session exists: an id
// whose mailbox was never written has two empty folders. Refusals are replies with `success`
// false, never errors. Thread-safe: each call is its own task; concurrent retires of one letter
// meet in the mailbox's atomic move, which exactly one of them wins.
#pragma once

#include <filesystem>

#include "base/json.hpp"
#include "session/manager.hpp"

namespace tarn::sessionrpc {

namespace asio = boost::asio;

// {messages, total, folder}: the waiting letters, newest first, cut to `limit` when given (read
// from `opts` when params has it, else from params).
Json inbox_get(const std::filesystem::path& mailbox, const Json& params);
// One letter by its full id or a unique prefix, from the waiting letters and then the archive.
asio::awaitable<Json> inbox_read(session::ManagerHandle m, std::string session_id, Json params);
// Retires the letter `messageId`, or every waiting letter with `all`.
asio::awaitable<Json> inbox_clear(session::ManagerHandle m, std::string session_id, Json params);

}  // namespace tarn::sessionrpc
