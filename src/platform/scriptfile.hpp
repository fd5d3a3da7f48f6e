// Writing a script that another program runs (a git hook): kept apart from files.hpp, which most
// of the tree includes, because only the crew's hook installer needs it.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace tarn::plat {

// As `write_private_file_atomic` (a flushed temporary renamed over the path, so a crash or a
// concurrent reader sees the old bytes or the new, never half), but the file ends mode 0755: read
// and run by all, written by the owner. The temporary has that mode before the rename, so the file
// is never seen in place and not executable.
Result<void> write_executable_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tarn::plat
