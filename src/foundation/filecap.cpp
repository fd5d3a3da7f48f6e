#include "foundation/filecap.hpp"

#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

namespace tarn {

Bytes filecap_key_new() {
    Bytes key(32);
    if (RAND_bytes(key.data(), int(key.size())) != 1) {
        std::fprintf(stderr, "fatal: system RNG must not fail\n");
        std::abort();
    }
    return key;
}

}  // namespace tarn
