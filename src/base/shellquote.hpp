// Quoting a text as one POSIX shell word, and the name of the boot script the service form and the
// self-upgrade write. Pure functions; thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarn::daemon {

// The text between single quotes, each single quote inside written as '\'' (close the quote, an
// escaped quote, reopen); nothing else needs escaping inside single quotes.
std::string shell_single_quote(std::string_view text);

// `<dir>/tarn-boot.sh`.
std::filesystem::path boot_script_path(const std::filesystem::path& dir);

}  // namespace tarn::daemon
