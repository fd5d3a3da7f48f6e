// Sealed boxes: authenticated encryption of bytes under a 32-byte key, bound to a context text so
// a box opens only for the purpose it was made for. The format is
//   0x01 | 12-byte nonce | ciphertext | 16-byte tag      (AES-256-GCM, AAD = 0x01 | context)
// and is read by other machines and by the server's peers, so it never changes shape.
// Pure functions apart from the random source; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "base/result.hpp"

namespace tarn {

inline constexpr uint8_t kSealVersion = 0x01;
inline constexpr size_t kSealKeyLen = 32;
inline constexpr size_t kSealNonceLen = 12;
inline constexpr size_t kSealTagLen = 16;
// Version, nonce and tag: the size of a box that holds an empty plaintext.
inline constexpr size_t kSealOverhead = 1 + kSealNonceLen + kSealTagLen;

enum class E2eErrorKind { BadKeyLength, TooShort, UnsupportedVersion, DecryptionFailed, NotJson, RandomFailure };

// An error of sealing or opening. `length` is the offending length (BadKeyLength, TooShort),
// `byte` the offending version byte (UnsupportedVersion).
struct E2eError {
    E2eErrorKind kind;
    size_t length = 0;
    uint8_t byte = 0;

    std::string message() const;
    Error error() const { return Error(message()); }
    bool operator==(const E2eError&) const = default;
};

template <class T>
using E2eResult = std::expected<T, E2eError>;

// Seals `plaintext` under the 32-byte `key` for `context`; a fresh random nonce every call.
E2eResult<Bytes> e2e_seal(std::span<const uint8_t> key, std::span<const uint8_t> plaintext,
                          std::string_view context);

// Opens a box made by e2e_seal with the same key and context. NotJson is never returned here: the
// callers that parse the plaintext as JSON report it.
E2eResult<Bytes> e2e_open(std::span<const uint8_t> key, std::span<const uint8_t> box, std::string_view context);

// The context of a workspace key's wrap: it binds the wrap to one workspace and one epoch.
std::string workspace_key_context(std::string_view workspace_id, uint64_t epoch);

}  // namespace tarn
