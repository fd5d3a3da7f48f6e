// Owner-only files and directories. On this platform "owner-only" is mode 0600 for files and
// 0700 for directories, set explicitly whatever the umask, and files are opened with O_NOFOLLOW so
// a planted link cannot redirect a private write. Thread-safe; callers that share a file
// serialise their own writes.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace tarn::plat {

// Creates the file, or truncates it when it exists, readable and writable by the owner only.
// Returns the open descriptor (close-on-exec), which the caller closes.
Result<int> create_private_file(const std::filesystem::path& path);

// Narrows an existing file (0600) or, with `inherit`, a directory (0700) to its owner.
Result<void> set_private_acl(const std::filesystem::path& path, bool inherit);

// The writer of every private file: create or truncate owner-only, write all bytes, then narrow
// the mode again so a file that existed with a broad mode ends owner-only. Written in place.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// The same, but replacing the file atomically: the bytes go to a temporary file in the same
// directory, are flushed to disk and renamed over the path, so a crash leaves either the old or
// the new contents, never a torn file.
Result<void> write_private_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Creates a directory and its missing parents; the final directory is narrowed to 0700.
Result<void> create_private_dir_all(const std::filesystem::path& path);

}  // namespace tarn::plat
