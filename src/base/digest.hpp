// SHA-256 digests, the one digest the program stores and compares (content hashes, invite-code
// hashes, review ids). Pure functions over OpenSSL's implementation; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn {

std::array<uint8_t, 32> sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal digits.
std::string sha256_lower_hex(std::string_view bytes);

// A SHA-256 fed in pieces, for bytes that never sit in memory whole (a streamed upload, a file).
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(std::string_view bytes);
    // The digest of everything fed so far, as 64 lower-case hexadecimal digits; ends the stream.
    std::string finish_hex();

private:
    void* ctx_;  // EVP_MD_CTX
};

}  // namespace tarn
