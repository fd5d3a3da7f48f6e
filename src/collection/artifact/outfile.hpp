// Writing a download to the file the user named without risking the file that was there: the bytes
// go to an unnamed file in the target's directory that only takes the name once it holds all of
// them, so a write that fails (a full disk, a file-size limit) or a process killed mid-write leaves
// the old contents whole. Called on the command's own thread; thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace tarn::collection {

// Creates or replaces the file at `path` with `bytes`. A link at the name is followed (the file it
// leads to is replaced, the link stays). A regular file that is replaced keeps its mode and, where
// this process may set it, its owner; a new one gets 0666 narrowed by the umask, as a plain create
// would. An existing target that is not a regular file (/dev/null, a FIFO, a terminal) is opened
// and written directly, since it has no contents to lose and renaming over it would destroy it.
// A directory that refuses a new entry while the file itself is writable is written in place.
// The error is the system's message alone; the caller names the file.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tarn::collection
