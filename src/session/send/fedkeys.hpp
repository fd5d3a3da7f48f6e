// What reached a session's agent, kept on disk: a client that retries a message after the daemon
// was killed and started again must find it fed when it was, or the agent would be given it twice,
// and fed when it never was, or it would be lost. Each stored message the feed hands an agent is
// marked twice by its sequence number: as it starts on its way in ("writing") and once the agent has
// it ("written"); a message with neither mark never left this machine for an agent. The file holds
// the newest marks only (a retry comes soon after its first try), one a line, beside the session's
// mailbox. Thread-safe and safe across processes: every append, cut and read of a session's marks
// holds one lock.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "session/manager.hpp"

namespace tarn::session {

// <state dir>/sessions/<safe id>/fed-keys.
std::filesystem::path fed_keys_path(const SessionManager& m, const std::string& session_id);

enum class FeedMark { none, writing, written };

// Adds the mark of the message at `seq` to the session's file. A failure is logged.
void feed_mark_persist(const SessionManager& m, const std::string& session_id, uint64_t seq, FeedMark mark);

// The furthest mark the session's file holds of the message at `seq`; `writing` too when a cut of the
// file may have dropped its marks, or the file cannot be read (nothing then shows whether it left
// this machine). Only the file's newest marks are read (its last 64 KiB).
// Reads under the lock every append and cut of the file holds, so no mark on its way in is missed.
// Blocking file work: a coroutine calls it on the blocking pool.
FeedMark feed_mark_of(const SessionManager& m, const std::string& session_id, uint64_t seq);

// `feed_mark_of` of each of `seqs`, from one read of the file.
std::vector<FeedMark> feed_marks_of(const SessionManager& m, const std::string& session_id,
                                    std::span<const uint64_t> seqs);

// The hook a feed is given (Feed::marked): marks the session's messages as its consumer hands them
// to the agent. Holds the manager weakly.
std::function<void(uint64_t, bool)> feed_marks_writer(const ManagerHandle& m, std::string session_id);

}  // namespace tarn::session
