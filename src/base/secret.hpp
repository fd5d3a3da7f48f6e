// Secret bytes in memory are wiped when they go: a key dropped from a table, or a temporary copy of
// one, must not linger in freed heap for a later allocation, a core file or an overread to find.
// The wipe is explicit_bzero, which the compiler may not drop as a dead store; unlike the crypto
// library's cleanse it does not load that library into a process that holds no more than a token.
// Plain values; thread-safety is that of the buffer wiped.
#pragma once

#include <string.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarn {

inline void secret_wipe(void* p, size_t n) {
    if (n) ::explicit_bzero(p, n);
}

// Wipes a buffer (an array, a vector, a string) when the scope that declares it ends: for the
// copies a key passes through on its way.
template <class Buf>
struct Wipe {
    Buf& buf;
    ~Wipe() { secret_wipe(buf.data(), buf.size() * sizeof(*buf.data())); }
};

// A fixed-size key as a long-lived table keeps it: wiped when the entry is destroyed (erased,
// evicted, the table cleared or dropped), and an assignment writes the new key over the old bytes
// in place. Node-based maps never move a stored value, so a table that grows leaves no copy behind.
template <size_t N>
struct WipedKey {
    std::array<uint8_t, N> bytes{};

    WipedKey() = default;
    WipedKey(const std::array<uint8_t, N>& b) : bytes(b) {}
    WipedKey(const WipedKey&) = default;
    WipedKey& operator=(const WipedKey&) = default;
    ~WipedKey() { secret_wipe(bytes.data(), N); }
};

// One key held once for every handle and task that uses it (a log's handles, the tasks each one
// is passed to, a table that keeps it), so that passing it on copies a pointer, never the bytes;
// wiped when the last holder goes. Empty: no key.
using HeldKey = std::shared_ptr<const WipedKey<32>>;

// `alloc` gives the key's block (a test watches it come back).
template <class Alloc = std::allocator<WipedKey<32>>>
HeldKey held_key(const std::array<uint8_t, 32>& bytes, const Alloc& alloc = Alloc()) {
    return std::allocate_shared<WipedKey<32>>(alloc, bytes);
}

}  // namespace tarn
