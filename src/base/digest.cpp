#include "base/digest.hpp"

#include <openssl/evp.h>

#include "base/encoding.hpp"

namespace tarn {

namespace {

// The digest, looked up in the provider once for the process (and kept to its end): the library
// otherwise looks it up again at every digest, which costs more than hashing a short text.
const EVP_MD* sha256_md() {
    static const EVP_MD* const md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return md;
}

}  // namespace

std::array<uint8_t, 32> sha256(std::string_view bytes) {
    std::array<uint8_t, 32> out{};
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, sha256_md(), nullptr);
    return out;
}

std::string sha256_lower_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr);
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
