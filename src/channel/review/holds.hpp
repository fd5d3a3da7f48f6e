// Held replies and inbound holds as the caller's side sees them, and the review reaper: a message
// the guardian escalated waits in the reviews folder for a second party, and the released stream
// shows the caller that something waits. Nobody is obliged to review, so a periodic pass denies
// every hold older than five minutes and tells the caller; the same pass files away channel files
// of retired formats. Blocking file work; the reaper task runs its passes on the blocking pool.
// Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "channel/record.hpp"

namespace tarn::session {
class LiveSessions;
}

namespace tarn::channel {

inline constexpr uint64_t kDecisionBoundMs = 300'000;
inline constexpr uint64_t kReaperPeriodMs = 300'000;
inline constexpr std::string_view kReaperApprover = "unreviewed: decided automatically";

// A `post` hold: the pinned session's released stream (kind "refused", not final) and the thread.
// Answers the released-stream row, none when the channel pins no session.
std::optional<Json> chanrelease_hold(const std::filesystem::path& folder, const ChannelRecord& channel,
                                     std::string_view channel_id, std::string_view call_id, std::string_view review_id,
                                     const Json& decision, uint64_t now_ms);

// An inbound message the guardian refused (no review id: the row is final) or held, on the
// session's released stream; nothing for a blank session id.
std::optional<Json> chanrelease_pre_review_row(const std::filesystem::path& folder, std::string_view session_id,
                                               std::string_view channel_id, std::string_view call_id,
                                               const Json& decision, const std::optional<std::string>& review_id,
                                               uint64_t now_ms);

// The folders the reaper looks in: each live session's directory and its metadata's `projectRoot`,
// non-empty, each once in the order first met.
std::vector<std::filesystem::path> chanrelease_reaper_folders(const session::LiveSessions& live);

// One pass over `folders`: files away retired channel files and denies the holds past the decision
// bound, telling each caller. Answers how many holds it denied.
size_t chanrelease_reaper_pass(const std::vector<std::filesystem::path>& folders);

// The periodic task: a pass every 300 s (TARN_TEST_CHANREAP_MS shortens it in the test build), the first one
// period after the start, for as long as the daemon runs.
boost::asio::awaitable<void> chanrelease_reaper(std::shared_ptr<session::LiveSessions> live);

}  // namespace tarn::channel
