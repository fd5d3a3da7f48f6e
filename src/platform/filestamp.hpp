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

}  // namespace tarn::plat
