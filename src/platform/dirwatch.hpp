// Following a few folders without a system call per look. The kernel reports every change of a
// watched folder (an entry created, written, renamed, removed or changed in its attributes; the
// folder itself moved or removed), and each report moves one process-wide count: the kernel raises
// SIGIO in this process as it queues the report, and the handler counts it. The kernel gives the
// signal to the main thread when that thread can take it, so a change the main thread makes is
// counted before its write returns; any other is counted as soon as the thread given the signal
// next runs. A change this process makes on another thread that must show at once is noted by hand.
//
// A caller that keeps what it read from a watched folder keeps the count it got from
// `dir_watch_down` before reading, and trusts what it kept while `dir_changes` still answers that
// count. Any report moves the count, so a change anywhere sends every caller back to the disk once.
//
// SIGIO belongs to this module: nothing else in the process may handle it. Where a folder cannot be
// followed this way (SIGIO taken, no notification support, the watch limit reached, a link on the
// way, a file system whose changes may come from another computer), `dir_watch_down` answers none
// and the caller asks the disk itself. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::plat {

// The count of changes seen so far: one atomic load.
uint64_t dir_changes();

// Watches each folder from `top`/`below`'s first part down to `top`/`below`, as far as they exist;
// where one is missing, its parent is watched for its creation (`top` itself when the first part is
// missing). Reports already queued are dropped: the count has moved for them. Answers the count to
// keep with what the caller reads next, read before the watches were set, so a change that races
// with setting them still moves the count past it. None: not followed, ask the disk.
// `below` is a relative path of plain parts. Blocking: a few system calls.
std::optional<uint64_t> dir_watch_down(const std::string& top, std::string_view below);

// Moves the count by hand, for a change this process makes that every thread must see at once.
void dir_changes_note();

}  // namespace tarn::plat
