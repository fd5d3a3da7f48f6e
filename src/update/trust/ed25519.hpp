// Ed25519 keys and signatures of the release plane. A private key travels as the 83-byte PKCS#8
// version-2 document (OneAsymmetricKey): a fixed 16-byte prefix, the 32-byte seed, the three bytes
// 0x81 0x21 0x00 and the 32-byte public key. OpenSSL 3.0 neither writes nor reads that form, so the
// document is laid out and read here by hand, and the embedded public key is checked against the
// one derived from the seed: a document whose halves disagree would sign with one key while the
// publisher pins the other. Signing and verifying go through OpenSSL. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/encoding.hpp"
#include "base/result.hpp"

namespace tarn::update {

inline constexpr size_t kPkcs8KeySize = 83;

using Ed25519Public = std::array<uint8_t, 32>;

struct Ed25519KeyPair {
    std::array<uint8_t, 32> seed{};
    Ed25519Public public_key{};
};

// The key pair of a 32-byte seed (the public half derived from it).
Result<Ed25519KeyPair> ed25519_from_seed(std::span<const uint8_t> seed);

// The 83-byte PKCS#8 version-2 document of a key pair.
Bytes pkcs8_document(const Ed25519KeyPair& pair);

// Reads an 83-byte PKCS#8 version-2 Ed25519 document. Errors name what was wrong: the length, the
// prefix or the public-key tag, or a public key that is not the seed's.
Result<Ed25519KeyPair> pkcs8_read(std::span<const uint8_t> document);

// The 64-byte signature of `message`.
Result<std::array<uint8_t, 64>> ed25519_sign(const Ed25519KeyPair& pair, std::span<const uint8_t> message);

// True when `signature` is a valid Ed25519 signature of `message` under `public_key` (a public key
// or signature of the wrong length is simply not valid).
bool ed25519_verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature);

}  // namespace tarn::update
