#include "foundation/filecap.hpp"

namespace tarn {

Bytes filecap_key_new() { return random_bytes(32); }

}  // namespace tarn
