/*
 * Converts between a seed, a key pair and the 83-byte key document, and signs and verifies through
 * OpenSSL. `ed25519_from_seed` derives the public key, and `pkcs8_read` goes through it to check
 * the half embedded in a document. OpenSSL handles sit in `unique_ptr` wrappers, so the early
 * returns free them. Signing and derivation report failure as text from OpenSSL's per-thread error
 * queue, while verification answers only true or false.
 */
#include "update/trust/ed25519.hpp"

#include <algorithm>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace tarn::update {

namespace {

// `pkcs8_document` writes these bytes and `pkcs8_read` compares them one for one, so changing
// either table makes existing key documents unreadable.
constexpr std::array<uint8_t, 16> kPrefix = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                             0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::array<uint8_t, 3> kPublicTag = {0x81, 0x21, 0x00};

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// OpenSSL's reason for the last failure, or `fallback` when its queue is empty.
std::string openssl_reason(std::string_view fallback) {
    // `ERR_get_error` takes the oldest queued entry; clearing the rest keeps leftovers from being
    // reported as the reason for a later failure.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// Only the seed is used; `pair.public_key` is not consulted, so a signature follows the seed
// whatever the public half says. The result is null on failure, which both callers test.
Pkey private_key(const Ed25519KeyPair& pair) {
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, pair.seed.data(), pair.seed.size()));
}

}  // namespace

Result<Ed25519KeyPair> ed25519_from_seed(std::span<const uint8_t> seed) {
    // The length is checked before the copy because the destination holds exactly 32 bytes.
    if (seed.size() != 32) return failf("an Ed25519 seed is 32 bytes, not {}", seed.size());
    Ed25519KeyPair pair;
    std::ranges::copy(seed, pair.seed.begin());
    Pkey key = private_key(pair);
    // `len` goes in as the buffer's capacity and comes back as the number of bytes written, hence
    // the second test against 32.
    size_t len = pair.public_key.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &len) != 1 || len != 32)
        return fail(openssl_reason("the public key could not be derived"));
    return pair;
}

// The parts land at offsets 0, 16, 48 and 51, the ones `pkcs8_read` slices at: 16 + 32 + 3 + 32 =
// 83. The halves are not compared here; a pair whose halves disagree gives a document that
// `pkcs8_read` refuses.
Bytes pkcs8_document(const Ed25519KeyPair& pair) {
    Bytes doc(kPrefix.begin(), kPrefix.end());
    doc.insert(doc.end(), pair.seed.begin(), pair.seed.end());
    doc.insert(doc.end(), kPublicTag.begin(), kPublicTag.end());
    doc.insert(doc.end(), pair.public_key.begin(), pair.public_key.end());
    return doc;
}

Result<Ed25519KeyPair> pkcs8_read(std::span<const uint8_t> document) {
    // The exact length comes first because the fixed slices below must stay in range.
    if (document.size() != kPkcs8KeySize)
        return failf("a PKCS#8 v2 Ed25519 key is {} bytes, this is {}", kPkcs8KeySize, document.size());
    if (!std::ranges::equal(document.first(16), kPrefix))
        return fail("not a PKCS#8 v2 Ed25519 private key (unexpected header)");
    if (!std::ranges::equal(document.subspan(48, 3), kPublicTag))
        return fail("not a PKCS#8 v2 Ed25519 private key (no public key after the seed)");
    auto pair = ed25519_from_seed(document.subspan(16, 32));
    if (!pair) return pair;
    if (!std::ranges::equal(document.subspan(51, 32), pair->public_key))
        return fail("the embedded public key is not the private key's");
    return pair;
}

Result<std::array<uint8_t, 64>> ed25519_sign(const Ed25519KeyPair& pair, std::span<const uint8_t> message) {
    Pkey key = private_key(pair);
    MdCtx ctx(EVP_MD_CTX_new());
    std::array<uint8_t, 64> sig{};
    size_t len = sig.size();
    // The digest argument is null because Ed25519 does its own hashing, and the message has to go
    // through the one-shot call. The `||` chain also keeps a null key or context from reaching
    // OpenSSL.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size())
        return fail(openssl_reason("signing failed"));
    return sig;
}

bool ed25519_verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature) {
    if (public_key.size() != 32 || signature.size() != 64) return false;
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    const bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    // A rejected signature can leave entries in the error queue; without this, `openssl_reason`
    // could blame them for an unrelated failure later on the same thread.
    ERR_clear_error();
    return ok;
}

}  // namespace tarn::update
