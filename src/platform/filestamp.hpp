// What tells one version of a file from another without reading it: for callers that keep what
// they parsed from a file and want to read it again only when it changed. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>

namespace tarn::plat {

// Taken without following a link at the name: a file replaced by rename has another inode, one
// rewritten in place another change time (or size).
struct FileStamp {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// Nothing when nothing is at the name or it cannot be examined.
std::optional<FileStamp> file_stamp(const char* path);

// Now, by the clock the system sets file times from (its coarse real-time clock): a file changed
// after this reading gets times no earlier than it. A stamp kept as proof that a file is unchanged
// is trusted only once this clock has passed the file's times by a margin, since a change within
// the same tick can leave them as they were. The fine real-time clock would not do: on a loaded
// machine the coarse one lags it, and a file could look settled while a change to it still gets
// the times it has.
int64_t file_clock_now_ns();

}  // namespace tarn::plat
