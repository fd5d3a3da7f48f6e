// The key of file capability tokens: generated once per daemon run and never stored. The tokens'
// text encoding is base64url_nopad (encoding.hpp). Thread-safe.
#pragma once

#include "base/encoding.hpp"

namespace tarn {

// A fresh HMAC-SHA-256 key of 32 random bytes. A failure of the random source stops the process.
Bytes filecap_key_new();

}  // namespace tarn
