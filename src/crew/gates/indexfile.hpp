// A worktree's git index read straight from its file: the names `git ls-files --cached -z` would
// print, in its order, with the stat data git last recorded for each. Formats 2, 3 and 4 of a
// SHA-1 repository; anything else (a split or sparse index, a file-system monitor's extension, an
// unknown required extension, another hash, a torn or oversized file) reads as nothing, and the
// caller asks git instead.
// Blocking (file reads); keeps no state; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace tarn::crew::indexfile {

struct Entry {
    size_t name_at = 0, name_size = 0;  // into Snapshot::names
    uint32_t mode = 0;
    uint32_t mtime_sec = 0, mtime_nsec = 0;
    // Marked assume-unchanged, skip-worktree or intent-to-add, or one side of a conflict: git does
    // not keep its stat data true to the file.
    bool marked = false;
    bool regular_file() const { return (mode & 0170000) == 0100000; }
};

struct Snapshot {
    std::string names;  // every entry's name, each NUL-ended
    std::vector<Entry> entries;
    int64_t written_sec = 0;  // the index file's own modification time
    uint32_t written_nsec = 0;
    // Whether git could have rewritten the file on its last refresh: no one held its lock when it
    // was read, its folder is writable and optional locks are not turned off.
    bool refreshable = false;

    std::string_view name(const Entry& e) const { return std::string_view(names).substr(e.name_at, e.name_size); }
    // Whether the entry's recorded time falls in the second the file was written or later: git
    // cannot tell such an entry from one changed in the same instant (file times advance by the
    // clock tick, not the nanosecond), so its stat data proves nothing.
    bool racy(const Entry& e) const { return int64_t(e.mtime_sec) >= written_sec; }
};

// The index file of the worktree whose top folder is `worktree` (it holds `.git`); nothing when
// it is not a plain worktree top or git's environment points elsewhere.
std::optional<std::filesystem::path> locate(const std::filesystem::path& worktree);

// The index at `path`, checked whole against its trailing hash; nothing when it cannot be read
// exactly (see above).
std::optional<Snapshot> read(const std::filesystem::path& path);

// An index read ahead of a status that may refresh it, with the file it was read from held open:
// while it is held, no other file can take its place under the same identity.
struct Pinned {
    Snapshot snapshot;
    plat::UniqueFd file;
    int64_t ctime_sec = 0;
    uint32_t ctime_nsec = 0;
};
std::optional<Pinned> read_pinned(const std::filesystem::path& path);
// The index at `path` as `read` would give it now: `pinned`'s snapshot when `path` still names
// the very file it was read from and that file has not changed since (git replaces its index by
// renaming a new file over it), with its lock looked at now; else the file read afresh.
std::optional<Snapshot> read_again(Pinned pinned, const std::filesystem::path& path);

// The snapshot of bytes already read (`bytes` is the whole file); for tests and `read`.
std::optional<Snapshot> parse(std::string_view bytes);

}  // namespace tarn::crew::indexfile
