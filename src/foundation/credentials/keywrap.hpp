// Key wrapping for one device, key fingerprints and this machine's device identity key.
// A wrapped key is
//   0x01 | ephemeral P-256 public key (65 bytes, uncompressed) | sealed box of the 32-byte key
// where the box's key is HKDF-SHA-256 (empty salt, info "tarnkit/e2ee/keywrap/v1:" + context) of
// the ECDH secret, and the box carries the same context. Other machines and the server's peers
// read this format, so it never changes shape.
// Pure functions apart from the random source and the device key file; thread-safe. Two
// processes that create the device key at the same moment end up with the same key.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/encoding.hpp"
#include "base/result.hpp"

namespace tarn {

inline constexpr uint8_t kWrapVersion = 0x01;
inline constexpr size_t kP256PublicLen = 65;
inline constexpr size_t kP256ScalarLen = 32;
inline constexpr size_t kDekLen = 32;

enum class KeyWrapErrorKind {
    BadPublicKey,
    BadPrivateKey,
    BadDekLength,
    TooShort,
    UnsupportedVersion,
    MissingContext,
    UnwrapFailed,
};

// An error of wrapping or unwrapping. `length` is the offending length (BadDekLength, TooShort),
// `byte` the offending version byte (UnsupportedVersion).
struct KeyWrapError {
    KeyWrapErrorKind kind;
    size_t length = 0;
    uint8_t byte = 0;

    std::string message() const;
    Error error() const { return Error(message()); }
    bool operator==(const KeyWrapError&) const = default;
};

template <class T>
using KeyWrapResult = std::expected<T, KeyWrapError>;

// A valid P-256 private key (0 < scalar < order) with its public key. The scalar is wiped when
// the value is destroyed. Made only by device_key_generate and device_key_from_scalar.
struct DevicePrivateKey {
    std::array<uint8_t, kP256ScalarLen> scalar{};
    std::array<uint8_t, kP256PublicLen> public_key{};

    DevicePrivateKey() = default;
    DevicePrivateKey(const DevicePrivateKey&) = default;
    DevicePrivateKey& operator=(const DevicePrivateKey&) = default;
    ~DevicePrivateKey();
};

// A fresh random key pair.
DevicePrivateKey device_key_generate();
// A big-endian scalar of 32 bytes, or of 24 to 31 bytes taken as padded with leading zeros.
// Zero, out of range or any other length is BadPrivateKey.
KeyWrapResult<DevicePrivateKey> device_key_from_scalar(std::span<const uint8_t> scalar);
// The 65-byte uncompressed public key.
Bytes device_public_key(const DevicePrivateKey& key);

// Wraps a 32-byte key for the device whose 65-byte public key is given.
KeyWrapResult<Bytes> mesh_call_key_wrap(std::span<const uint8_t> recipient_public, std::span<const uint8_t> key,
                                        std::string_view context);
// Unwraps with this device's private key; returns the key bytes as sealed (callers require 32).
KeyWrapResult<Bytes> key_unwrap(const DevicePrivateKey& device, std::span<const uint8_t> wrapped,
                                std::string_view context);

// SHA-256 of the bytes; its first 16 bytes as 8 groups of four lower-case hex digits joined by
// '-' (39 characters).
std::string key_fingerprint(std::span<const uint8_t> bytes);

// The 32-byte key when the vector holds exactly 32 bytes, else nothing; the vector is wiped either
// way, so an unwrapped key of the wrong length is not left behind by the caller that refuses it.
std::optional<std::array<uint8_t, 32>> key32_from_vec(Bytes& v);

// This machine's device key, from `device-identity.key` in the state directory, created on first
// use. `_at` takes the state directory explicitly.
Result<DevicePrivateKey> device_identity_key();
Result<DevicePrivateKey> device_identity_key_at(const std::filesystem::path& state_dir);
// The same key for the current state directory, read (or created) on the blocking pool once per
// directory and then kept for the life of the process: for callers on the runtime's threads, such
// as a link's reader opening every sealed call. A failure is not kept; the next call tries again.
boost::asio::awaitable<Result<DevicePrivateKey>> device_identity_key_cached();

}  // namespace tarn
