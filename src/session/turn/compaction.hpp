// The status notices that tell a session's viewers the agent is compacting its conversation, and
// how it went. The agent reports one compaction over several system lines, some with token figures
// and some without; a tracker owned by one event loop decides which single notice each stage
// shows, holding back a bare "compacted" notice until no richer one can follow. Pure functions;
// a tracker belongs to one task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tarn::session {

struct CompactionNotice {
    std::string message;
    std::string level;  // "info" or "error"
    std::optional<std::string> details;
    bool operator==(const CompactionNotice&) const = default;
};

inline constexpr std::string_view kCompactedText =
    "Conversation compacted — earlier turns are now behind a summary. Nothing was deleted; the full transcript is "
    "still on disk.";
inline constexpr std::string_view kCompactingText =
    "Compacting the conversation — earlier turns are being summarised. This session will not answer until it "
    "finishes (usually a minute or two); the trigger and the before/after token counts arrive with the notice that "
    "follows it.";
inline constexpr std::string_view kCompactionFailedText =
    "Compaction FAILED — the context is still full, so the next turn is likely to stall the same way. Start a new "
    "session, or clear history, if this repeats.";

// From `compact_metadata`, else `compactMetadata`; each figure from its snake-case member, else its
// camel-case twin. A member that is not an unsigned number is absent; a blank trigger is absent.
struct CompactMetadata {
    std::optional<std::string> trigger;
    std::optional<uint64_t> pre_tokens;
    std::optional<uint64_t> post_tokens;
    std::optional<uint64_t> cumulative_dropped_tokens;
    std::optional<uint64_t> duration_ms;
    bool has_figures() const { return trigger || pre_tokens || post_tokens; }
};
CompactMetadata compact_metadata_read(const Json& line);

// The notice a system line makes by itself, if any.
std::optional<CompactionNotice> compaction_notice(const Json& line);

// The held notice and whether a compaction notice was shown since the last Compacting notice.
struct CompactionTracker {
    std::optional<CompactionNotice> held;
    bool announced = false;
};

// The notices to post, in order, before a parsed line's own work.
std::vector<CompactionNotice> compaction_notices_for_line(CompactionTracker& tracker, const Json& line);
// The held notice, when the agent's output has ended.
std::vector<CompactionNotice> compaction_notices_at_end(CompactionTracker& tracker);

// The transcript row of a status notice:
// {"role": "event", "content": {"type": "message", "message", "level", "details"}}, `details`
// only when it is not blank.
Json session_notice_row(std::string_view message, std::string_view level, const std::optional<std::string>& details);

// The log line of a posted compaction notice (no line end).
std::string compaction_log_line(std::string_view session_id, std::string_view message);

}  // namespace tarn::session
