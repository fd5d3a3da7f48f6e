#include "base/shellquote.hpp"

namespace tarn {

std::string shell_single_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

std::string shell_word(std::string_view text) {
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '/' || c == '@' || c == '%' || c == '+' || c == '=' || c == ':' || c == ',' || c == '-';
    };
    for (char c : text)
        if (!plain(c)) return shell_single_quote(text);
    return text.empty() ? shell_single_quote(text) : std::string(text);
}

}  // namespace tarn
