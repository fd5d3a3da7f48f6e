// The one way the state directory's `.env` is rewritten: under its lock file, read whole, changed,
// and replaced atomically (temporary file, flush, rename, owner-only). Every writer of `.env` goes
// through it, so concurrent rewrites never lose each other's lines. Thread-safe; the lock blocks
// the calling thread for up to 10 s while another process holds it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tarn {

// `change` gets the current text (empty when the file is absent) and returns the new text. The
// state directory is created when missing. An existing file that cannot be read is refused rather
// than rewritten, since its other lines would be lost.
Result<void> env_file_rewrite(const std::function<std::string(std::string_view old)>& change);

// One `.env` entry to write: a value sets the line `name=value`, nothing removes the name's lines.
using DotenvEntry = std::pair<std::string, std::optional<std::string>>;

// `.env` text with the entries applied: blank and comment lines and the lines of other names stay
// as they are; the first line of a given name is replaced (or dropped), later lines of the same
// name are dropped so one line per name remains; entries not met are appended in order. Trailing
// blank lines are removed and the text ends with one line end.
std::string dotenv_entries_apply(std::string_view old, const std::vector<DotenvEntry>& entries);
// Applies the entries to the state directory's `.env` through env_file_rewrite. A name or value
// holding a line break (or a name holding "=") is refused and nothing is written.
Result<void> dotenv_set_entries(const std::vector<DotenvEntry>& entries);

}  // namespace tarn
