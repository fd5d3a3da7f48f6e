// The one way the state directory's `.env` is rewritten: under its lock file, read whole, changed,
// and replaced atomically (temporary file, flush, rename, owner-only). Every writer of `.env` goes
// through it, so concurrent rewrites never lose each other's lines. Thread-safe; the lock blocks
// the calling thread for up to 10 s while another process holds it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarn {

// `change` gets the current text (empty when the file is absent) and returns the new text. The
// state directory is created when missing. An existing file that cannot be read is refused rather
// than rewritten, since its other lines would be lost.
Result<void> env_file_rewrite(const std::function<std::string(std::string_view old)>& change);

}  // namespace tarn
