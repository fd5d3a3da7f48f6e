// The read-only views of what happened on one channel: `thread` (the conversation, both sides, in
// order), `calls` (the local enforcement window of the last 12 hours, with the guardian clauses
// that fired on each call) and `files` (the attachments one call carried either way). None of them
// changes anything; each runs in the short-lived command process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "channel/verbs/cli.hpp"
#include "channel/record.hpp"

namespace tarn::channel {

// The text of `thread` for the channel's rows (oldest first).
std::string chancli_thread_text(const ChannelRecord& record, const std::vector<Json>& rows, uint64_t now);
// The fired line of one window record ("" when it gets none), labelled against the channel's policy.
std::string chancli_fired_line(const Json& call, const ChannelRecord& record);
// The text of `calls` for the records shown (newest first) and the window's total.
std::string chancli_calls_text(const ChannelRecord& record, const std::vector<Json>& calls, uint64_t total,
                               uint64_t now);
// The text of `files` for the caller's uploads and this session's reply attachments of one call.
std::string chancli_files_text(std::string_view id, std::string_view call, const std::vector<Json>& received,
                               const Json& sent);

boost::asio::awaitable<Result<void>> chancli_thread(ChannelContext context, ParsedArgs args);
boost::asio::awaitable<Result<void>> chancli_calls(ChannelContext context, ParsedArgs args);
boost::asio::awaitable<Result<void>> chancli_files(ChannelContext context, ParsedArgs args);

}  // namespace tarn::channel
