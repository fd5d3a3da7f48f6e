/*
 * The token is split at its dots, the middle part is decoded, checked as UTF-8 and parsed as JSON,
 * and the workspace readers then pick one claim from the result. A failure at any step comes back
 * as an empty optional, with no reason given.
 */
#include "foundation/credentials/jwt.hpp"

#include <vector>

#include "base/text.hpp"

namespace tarn {

namespace {

// base64url without padding, accumulating six bits at a time; a final group of fewer than eight
// bits is dropped. Nothing on a character outside the alphabet.
std::optional<std::string> jwt_segment_decode(std::string_view seg) {
    while (!seg.empty() && seg.back() == '=') seg.remove_suffix(1);
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : seg) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '-') v = 62;
        else if (c == '_') v = 63;
        else return std::nullopt;
        // At most 6 bits are pending before a character and 12 after it, so the mask drops only
        // bits already written out.
        acc = ((acc << 6) | uint32_t(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // "TW" gives 19 * 64 + 22 = 1238 in 12 bits; shifted right by 4 that is 77, "M", with
            // 4 bits left pending.
            out += char((acc >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace

std::optional<Json> jwt_claims(std::string_view token) {
    std::vector<std::string> parts = split(token, '.');
    if (parts.size() < 3) return std::nullopt;
    auto bytes = jwt_segment_decode(parts[1]);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    auto claims = json_parse(*bytes);
    if (!claims) return std::nullopt;
    return std::move(*claims);
}

std::optional<std::string> jwt_workspace_claim(std::string_view token) {
    auto claims = jwt_claims(token);
    if (!claims) return std::nullopt;
    return json_str(*claims, "workspace");
}

std::optional<std::string> jwt_workspace_named(std::string_view token) {
    auto ws = jwt_workspace_claim(token);
    // An empty claim counts as none, so a returned name has at least one byte.
    if (!ws || ws->empty()) return std::nullopt;
    return ws;
}

}  // namespace tarn
