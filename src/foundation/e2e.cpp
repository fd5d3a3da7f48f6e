#include "foundation/e2e.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace tarn {

namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// AES-256-GCM, looked up in the provider once for the process (and kept to its end) instead of
// at every box's start.
const EVP_CIPHER* aes_gcm() {
    static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

// The additional data every box is authenticated with: the version byte, then the context.
Bytes box_aad(std::string_view context) {
    Bytes aad;
    aad.reserve(1 + context.size());
    aad.push_back(kSealVersion);
    aad.insert(aad.end(), context.begin(), context.end());
    return aad;
}

}  // namespace

std::string E2eError::message() const {
    switch (kind) {
    case E2eErrorKind::BadKeyLength:
        return fmt::format("key must be {} bytes (AES-256), got {}", kSealKeyLen, length);
    case E2eErrorKind::TooShort: return fmt::format("envelope too short ({} bytes)", length);
    case E2eErrorKind::UnsupportedVersion: return fmt::format("unsupported e2e envelope version 0x{:02x}", byte);
    case E2eErrorKind::DecryptionFailed:
        return "e2e decryption failed (wrong key, wrong context, or tampered payload)";
    case E2eErrorKind::NotJson: return "e2e payload decrypted but is not valid JSON";
    case E2eErrorKind::RandomFailure: return "secure random source unavailable";
    }
    return "e2e error";
}

E2eResult<Bytes> e2e_seal(std::span<const uint8_t> key, std::span<const uint8_t> plaintext,
                          std::string_view context) {
    if (key.size() != kSealKeyLen) return std::unexpected(E2eError{E2eErrorKind::BadKeyLength, key.size()});
    Bytes out;
    out.reserve(plaintext.size() + kSealOverhead);
    out.resize(1 + kSealNonceLen);
    out[0] = kSealVersion;
    if (RAND_bytes(out.data() + 1, int(kSealNonceLen)) != 1)
        return std::unexpected(E2eError{E2eErrorKind::RandomFailure});

    // A failure inside the cipher itself cannot come from the inputs; it is reported as the
    // random source's, the one other thing outside the caller's control.
    const E2eError internal{E2eErrorKind::RandomFailure};
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || !aes_gcm() || EVP_EncryptInit_ex(ctx.get(), aes_gcm(), nullptr, key.data(), out.data() + 1) != 1)
        return std::unexpected(internal);
    Bytes aad = box_aad(context);
    int n = 0;
    if (EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), int(aad.size())) != 1) return std::unexpected(internal);
    size_t at = out.size();
    out.resize(at + plaintext.size() + kSealTagLen);
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), out.data() + at, &n, plaintext.data(), int(plaintext.size())) != 1)
        return std::unexpected(internal);
    at += plaintext.size();
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + at, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kSealTagLen), out.data() + at) != 1)
        return std::unexpected(internal);
    return out;
}

E2eResult<Bytes> e2e_open(std::span<const uint8_t> key, std::span<const uint8_t> box, std::string_view context) {
    if (box.size() < kSealOverhead)
        return std::unexpected(E2eError{E2eErrorKind::TooShort, box.size()});
    if (box[0] != kSealVersion) return std::unexpected(E2eError{E2eErrorKind::UnsupportedVersion, 0, box[0]});
    if (key.size() != kSealKeyLen) return std::unexpected(E2eError{E2eErrorKind::BadKeyLength, key.size()});

    const E2eError failed{E2eErrorKind::DecryptionFailed};
    auto nonce = box.subspan(1, kSealNonceLen);
    auto body = box.subspan(1 + kSealNonceLen);
    auto ciphertext = body.first(body.size() - kSealTagLen);
    Bytes tag(body.end() - kSealTagLen, body.end());

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || !aes_gcm() || EVP_DecryptInit_ex(ctx.get(), aes_gcm(), nullptr, key.data(), nonce.data()) != 1)
        return std::unexpected(failed);
    Bytes aad = box_aad(context);
    int n = 0;
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), int(aad.size())) != 1) return std::unexpected(failed);
    Bytes plain(ciphertext.size());
    if (!ciphertext.empty() &&
        EVP_DecryptUpdate(ctx.get(), plain.data(), &n, ciphertext.data(), int(ciphertext.size())) != 1)
        return std::unexpected(failed);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kSealTagLen), tag.data()) != 1)
        return std::unexpected(failed);
    uint8_t tail[16];
    if (EVP_DecryptFinal_ex(ctx.get(), tail, &n) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::unexpected(failed);
    }
    return plain;
}

std::string workspace_key_context(std::string_view workspace_id, uint64_t epoch) {
    return fmt::format("tarnkit/e2ee/workspace-key/v1:{}:{}", workspace_id, epoch);
}

}  // namespace tarn
