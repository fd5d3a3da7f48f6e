#include "foundation/e2e.hpp"

#include <openssl/evp.h>

namespace tarn {

namespace {

// AES-256-GCM, looked up in the provider once for the process (and kept to its end) instead of
// at every box's start.
const EVP_CIPHER* aes_gcm() {
    static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

// A cipher context kept by one thread for one direction, so a box re-keys a context instead of
// making one (the provider's context and its set-up are most of a small box's cost). Every box
// gives it its key and nonce in full before use, and `scrub` keys it with zeros after, so between
// boxes it holds nothing of the last box's key or stream; freeing it at the thread's end clears it.
class ThreadCipher {
public:
    explicit ThreadCipher(bool encrypt) : encrypt_(encrypt) {}
    ThreadCipher(const ThreadCipher&) = delete;
    ThreadCipher& operator=(const ThreadCipher&) = delete;
    ~ThreadCipher() { drop(); }

    // The context keyed for one box, or null when the crypto library fails.
    EVP_CIPHER_CTX* start(const uint8_t* key, const uint8_t* nonce) {
        if (!ctx_) {
            ctx_ = EVP_CIPHER_CTX_new();
            if (!ctx_ || !aes_gcm() || !init(aes_gcm(), nullptr, nullptr)) {
                drop();
                return nullptr;
            }
        }
        if (!init(nullptr, key, nonce)) {
            drop();
            return nullptr;
        }
        return ctx_;
    }

    // After a box, good or failed: keying with zeros overwrites the key schedule and the hash
    // key, and one byte under them the block of stream a short last block of the box left (the
    // rest of the state is the nonce and the tag, which the box shows anyway). A context that
    // cannot be scrubbed is freed, which clears it.
    void scrub() {
        static constexpr uint8_t zeros[kSealKeyLen] = {};
        uint8_t byte = 0;
        int n = 0;
        if (!ctx_) return;
        if (!init(nullptr, zeros, zeros) ||
            (encrypt_ ? EVP_EncryptUpdate(ctx_, &byte, &n, zeros, 1) : EVP_DecryptUpdate(ctx_, &byte, &n, zeros, 1)) != 1)
            drop();
    }

private:
    bool init(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* nonce) {
        return (encrypt_ ? EVP_EncryptInit_ex(ctx_, cipher, nullptr, key, nonce)
                         : EVP_DecryptInit_ex(ctx_, cipher, nullptr, key, nonce)) == 1;
    }
    void drop() {
        if (ctx_) EVP_CIPHER_CTX_free(ctx_);
        ctx_ = nullptr;
    }

    bool encrypt_;
    EVP_CIPHER_CTX* ctx_ = nullptr;
};

// Scrubs the thread's context when a box ends, on every road out.
struct ScrubAtEnd {
    ThreadCipher& cipher;
    ~ScrubAtEnd() { cipher.scrub(); }
};

ThreadCipher& sealing_cipher() {
    thread_local ThreadCipher cipher(true);
    return cipher;
}

ThreadCipher& opening_cipher() {
    thread_local ThreadCipher cipher(false);
    return cipher;
}

// The additional data every box is authenticated with: the version byte, then the context, given
// to the cipher in two pieces.
bool box_aad(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view context) {
    auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    int n = 0;
    return update(ctx, nullptr, &n, &kSealVersion, 1) == 1 &&
           (context.empty() ||
            update(ctx, nullptr, &n, reinterpret_cast<const uint8_t*>(context.data()), int(context.size())) == 1);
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
    Bytes out(plaintext.size() + kSealOverhead);
    out[0] = kSealVersion;
    uint8_t* const nonce = out.data() + 1;
    if (!random_fill_checked({nonce, kSealNonceLen})) return std::unexpected(E2eError{E2eErrorKind::RandomFailure});

    // A failure inside the cipher itself cannot come from the inputs; it is reported as the
    // random source's, the one other thing outside the caller's control.
    const E2eError internal{E2eErrorKind::RandomFailure};
    ThreadCipher& cipher = sealing_cipher();
    ScrubAtEnd scrub{cipher};
    EVP_CIPHER_CTX* ctx = cipher.start(key.data(), nonce);
    if (!ctx || !box_aad(ctx, true, context)) return std::unexpected(internal);
    uint8_t* const body = nonce + kSealNonceLen;
    uint8_t* const tag = body + plaintext.size();
    int n = 0;
    if (!plaintext.empty() && EVP_EncryptUpdate(ctx, body, &n, plaintext.data(), int(plaintext.size())) != 1)
        return std::unexpected(internal);
    if (EVP_EncryptFinal_ex(ctx, tag, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kSealTagLen), tag) != 1)
        return std::unexpected(internal);
    return out;
}

E2eResult<Bytes> e2e_open(std::span<const uint8_t> key, std::span<const uint8_t> box, std::string_view context) {
    if (box.size() < kSealOverhead)
        return std::unexpected(E2eError{E2eErrorKind::TooShort, box.size()});
    if (box[0] != kSealVersion) return std::unexpected(E2eError{E2eErrorKind::UnsupportedVersion, 0, box[0]});
    if (key.size() != kSealKeyLen) return std::unexpected(E2eError{E2eErrorKind::BadKeyLength, key.size()});

    const E2eError failed{E2eErrorKind::DecryptionFailed};
    const uint8_t* const nonce = box.data() + 1;
    const auto ciphertext = box.subspan(1 + kSealNonceLen, box.size() - kSealOverhead);
    // The cipher takes the expected tag through a call that only reads it.
    uint8_t* const tag = const_cast<uint8_t*>(box.data() + box.size() - kSealTagLen);

    ThreadCipher& cipher = opening_cipher();
    ScrubAtEnd scrub{cipher};
    EVP_CIPHER_CTX* ctx = cipher.start(key.data(), nonce);
    if (!ctx || !box_aad(ctx, false, context)) return std::unexpected(failed);
    Bytes plain(ciphertext.size());
    int n = 0;
    if (!ciphertext.empty() &&
        EVP_DecryptUpdate(ctx, plain.data(), &n, ciphertext.data(), int(ciphertext.size())) != 1)
        return std::unexpected(failed);
    uint8_t tail[16];
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kSealTagLen), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx, tail, &n) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::unexpected(failed);
    }
    return plain;
}

std::string workspace_key_context(std::string_view workspace_id, uint64_t epoch) {
    return fmt::format("tarnkit/e2ee/workspace-key/v1:{}:{}", workspace_id, epoch);
}

}  // namespace tarn
