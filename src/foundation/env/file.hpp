// The one way the state directory's `.env` is rewritten: under its lock file, read whole, changed,
// and replaced atomically (temporary file, flush, rename, owner-only). Every writer of `.env` goes
// through it, so concurrent rewrites never lose each other's lines. Thread-safe; the lock blocks
// the calling thread for up to 10 s while another process holds it.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tarn {

// The secrets tarn itself writes into `.env` (the login's access token, the Codex gateway key), and
// so into the daemon's environment when it imports the file. Commands the daemon runs for callers
// (exec, `bash`, `ripgrep`, managed processes and servers) must not inherit them; agents get theirs
// through the agent environment.
inline constexpr std::array<std::string_view, 2> kStoredSecretNames = {"VEXIL_TOKEN", "TARNKIT_CODEX_API_KEY"};
// Adds a removal to a child's environment changes (a value sets, nothing removes, as the process
// helper takes them) for every stored secret the changes do not set themselves: a variable a
// process's own definition names stays.
void env_withhold_stored_secrets(std::map<std::string, std::optional<std::string>>& env);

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
