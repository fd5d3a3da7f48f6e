// The collector of abandoned upload parts: an upload through the file routes writes a part file
// ending in "tarnkit-part" beside its target and renames it into place when the upload completes,
// so a client that gives up halfway leaves the part behind. Once an hour (the first sweep at once)
// this task walks the working directories of the live sessions and deletes parts a day old or
// older.
//
// The walk is bounded (six levels below a root, 19,999 entries a sweep) so that a huge project
// tree costs one sweep a bounded amount; what a sweep does not reach no sweep reaches, and the
// report says so. No symbolic link is followed: directories are opened with O_NOFOLLOW and entries
// judged by their own type, so a link planted in a session directory cannot steer a deletion
// outside it. Each directory read, metadata read and deletion is one job on the blocking pool,
// awaited before the next. Every file-system failure is skipped silently.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tarn::session {
class LiveSessions;
}

namespace tarn::hosting {

inline constexpr uint64_t kPartMinAgeSecs = 86'400;
inline constexpr uint64_t kPartSweepMaxDepth = 6;
inline constexpr uint64_t kPartSweepMaxEntries = 19'999;

struct PartSweep {
    uint64_t examined = 0;
    uint64_t deleted = 0;
    bool incomplete = false;
};

// One sweep over `roots` (each at depth 0, the last pushed walked first) against the wall clock
// `now_secs` (Unix seconds).
boost::asio::awaitable<PartSweep> part_file_sweep(std::vector<std::string> roots, int64_t now_secs);

// "swept N abandoned upload part(s) across M entries[ (INCOMPLETE: …)]", or nothing for a sweep
// that deleted nothing and finished its walk.
std::optional<std::string> part_sweep_report(const PartSweep& sweep);

// The daemon task: a sweep over the live sessions' directories at start and then hourly, each
// report logged as "[tarnkit:uploads] …". Runs until the daemon stops.
boost::asio::awaitable<void> part_file_gc(std::shared_ptr<session::LiveSessions> live);

}  // namespace tarn::hosting
