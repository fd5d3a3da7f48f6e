// Named secrets for other parts of the system: `<state dir>/secrets/<name>`, each holding one value
// and a newline, owner-only in an owner-only directory, replaced atomically. A name is checked
// before it names a path, so no name leaves the directory. Thread-safe (no shared state).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarn {

// `<state dir>/secrets`.
std::filesystem::path secrets_dir(const std::filesystem::path& state_dir);
// The name trimmed, when it is usable: not empty, without "/", "\" or "..", and not only dots.
// Else "'{name}' is not a usable secret name".
Result<std::string> secret_name_check(std::string_view name);
// Writes the trimmed value and a newline under the checked name.
Result<void> secret_write(const std::filesystem::path& state_dir, std::string_view name, std::string_view value);
// The secret's whole content, as stored (callers trim). A missing file is an error like any other
// read failure, with the system's text.
Result<std::string> secret_read(const std::filesystem::path& state_dir, std::string_view name);
// Removes the secret: true when it was there, false when it was not; any other failure reads
// "cannot remove {path}: {error}".
Result<bool> secret_remove(const std::filesystem::path& state_dir, std::string_view name);

}  // namespace tarn
