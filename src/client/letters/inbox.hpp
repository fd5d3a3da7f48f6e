// `tarn session inbox <sub-verb>`: list a session's letters with the notes that say whether what
// they talk about still holds, read or peek at one, clear them, send a letter to another session,
// and reply to one (to its channel, its sending session, or both). The mailbox lives on the host;
// every sub-verb reaches it through the session's methods. No state; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "client/letters/letternotes.hpp"
#include "client/sessionlist.hpp"

namespace tarn::client {

std::string_view inbox_help_text();

// A session reference from a word: none when absent, empty or a flag.
std::optional<std::string> inbox_session_arg(const std::vector<std::string>& positionals, size_t index);

// One letter by exact id or unique prefix, else the text saying why not.
Result<Json> find_inbox_message(const Json& letters, std::string_view id);

// "12s", "3m", "4h", "2d"; "?" without a timestamp.
std::string letter_age(std::optional<uint64_t> timestamp, uint64_t now_ms);
// One row of the listing.
std::string inbox_row(const Json& letter, ListingContext& ctx);

boost::asio::awaitable<Result<void>> session_inbox_command(const SessionWords& w);

}  // namespace tarn::client
