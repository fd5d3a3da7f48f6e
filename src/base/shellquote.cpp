/*
 * Wraps text in single quotes, or leaves a word of plain ASCII characters bare.
 */
#include "base/shellquote.hpp"

#include <algorithm>

namespace tarn {

std::string shell_single_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text) {
        // So it's becomes 'it'\''s', each inner quote growing the text three bytes past the
        // reserve.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

std::string shell_word(std::string_view text) {
    // all_of accepts empty text, which left unquoted would vanish as an argument.
    const bool plain = !text.empty() && std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-' || c == '/';
    });
    return plain ? std::string(text) : shell_single_quote(text);
}

}  // namespace tarn
