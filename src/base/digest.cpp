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

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Sha256Stream::finish_hex() {
    std::array<uint8_t, 32> out{};
    unsigned len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
    return hex_lower(out);
}

}  // namespace tarn
