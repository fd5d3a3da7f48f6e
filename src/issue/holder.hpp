// Who holds a lock or runs a command, written so that a later reader can tell whether that very
// process is still there: its pid and its start time (clock ticks after boot), "<pid> <ticks>".
// A pid the system hands out again belongs to a process that started later, so the pair never
// reads a newcomer as the old holder. Reads /proc only; thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/proctable.hpp"

namespace tarn::issue {

// "<pid> <ticks>" of this process (ticks 0 when /proc cannot tell).
std::string holder_self();
// "<pid> <ticks>" of a process.
std::string holder_text(const plat::ProcessIdentity& who);
// The first two words of `text` as a holder; nothing when they are not a pid and a number.
std::optional<plat::ProcessIdentity> holder_parse(std::string_view text);
// True when the process a holder names has ended (ticks 0: judged by the pid alone).
bool holder_gone(const plat::ProcessIdentity& who);

// Ends the process group led by `leader` with SIGKILL, background members included: when the
// leader is still that very process, or when it has ended and members of its group live on (a
// pid that leads a living group is never handed out again, so the group is still its). A pid now
// naming another process is left alone.
void holder_group_end(const plat::ProcessIdentity& leader);

// Writes `text` to the file `name` in the directory `dir` through a temporary beside it and a
// rename, so a reader finds it whole or not at all.
bool holder_file_write(const std::filesystem::path& dir, std::string_view name, std::string_view text);

// Creates the lock or marker directory `path` with the file `name` (holding `text`) already in it:
// built under a temporary name beside it and renamed onto the name only while nothing is there, so
// no reader ever finds it without its owner, and a creator killed at any point leaves either none
// or one that names it. 0, or the error: EEXIST while the name is taken; EINVAL or ENOSYS where the
// file system has no exclusive rename; EIO when the file could not be written.
int holder_dir_create(const std::filesystem::path& path, std::string_view name, std::string_view text);

// Removes what creators and removers killed mid-way left beside `path`: directories built under
// its temporary names, or moved aside for removal, whose file `name` names a process that is gone.
void holder_litter_sweep(const std::filesystem::path& path, std::string_view name);

// Removes the lock or marker directory at `path` only when `judged` holds for it: it is first
// moved aside (atomically, so nobody takes the name meanwhile and loses it), judged there, and
// put back when the judgement fails (a newer holder slipped in).
void holder_dir_remove_if(const std::filesystem::path& path,
                          const std::function<bool(const std::filesystem::path& moved)>& judged);

}  // namespace tarn::issue
