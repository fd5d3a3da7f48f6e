#include "base/digest.hpp"

#include <openssl/evp.h>

#include "base/encoding.hpp"

namespace tarn {

std::array<uint8_t, 32> sha256(std::string_view bytes) {
    std::array<uint8_t, 32> out{};
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

std::string sha256_lower_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

}  // namespace tarn
