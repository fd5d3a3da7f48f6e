// Appending whole lines to a file that is read back line by line. A single write(2) is not enough:
// Linux ends a write to a regular file early when a fatal signal arrives part-way, and a full disk,
// a quota or a file-size limit can end it early too. What was written stays, and the next line
// would continue it, so two rows would read as one that parses as neither. The writer here
// finishes a short write, and before it appends it looks at the file's last byte: a tail that does
// not end in a line feed is what a writer that died part-way left behind.
// Thread-safe as far as the file's own writers are: it keeps no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace tarn::plat {

// What an append does with a tail that does not end in a line feed.
enum class TornTail {
    // Every writer of the file holds one lock while it appends, and the caller holds it now, so
    // the tail is a dead writer's part of a line, never a whole row: it is cut back to just after
    // the last line feed. A write that fails part-way is cut back to where it began.
    cut,
    // Writers do not all share a lock (or another program writes the file): nothing is cut, the
    // line is written after a line feed of its own so it starts on a fresh line, and the file's
    // readers skip a line that does not parse (and a blank one). For the length of the append a
    // flock is taken on the descriptor (waited for about a second at most), so of the writers that
    // append through here none fences another's line while it is still being written; the caller
    // holds no flock on the file.
    fence,
};

// Appends `lines` (one or more lines, each ended by a line feed) to `fd`, which was opened with
// O_RDWR | O_APPEND (the tail is read through it). Answers the file's size after the append: with
// `cut` exactly the end of these lines; with `fence` as the file stood just after them.
Result<uint64_t> append_lines(int fd, std::string_view lines, TornTail tail);

// The same on the file at `path`, created owner-only (0600) when missing; a link at the name is
// refused, as every private file's is, and so is anything but a regular file (a FIFO, a folder).
Result<uint64_t> append_lines_at(const std::filesystem::path& path, std::string_view lines, TornTail tail);

// Cuts the file open at `fd` (readable and writable) back to just after its last line feed, for a
// writer that holds the one lock of all the file's writers and appends by other means; the size
// it then has.
Result<uint64_t> cut_torn_tail(int fd);

}  // namespace tarn::plat
