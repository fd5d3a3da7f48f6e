#include "foundation/ids/session.hpp"

#include <algorithm>

#include "base/encoding.hpp"

namespace tarn {

std::string_view random_pick(std::span<const std::string_view> list) {
    if (list.empty()) return {};
    // Reject bytes at or above a multiple of the length so that every entry is equally likely.
    const size_t limit = std::min<size_t>(list.size() * 2, 256);
    for (;;) {
        uint8_t b = random_bytes(1)[0];
        if (b < limit) return list[b % list.size()];
    }
}

std::optional<std::string> id_suffix_base(std::string_view name) {
    auto dash = name.rfind('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    std::string_view suffix = name.substr(dash + 1);
    if (suffix.size() < 6 || suffix.size() > 10) return std::nullopt;
    for (char c : suffix)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
    return std::string(name.substr(0, dash));
}

}  // namespace tarn
