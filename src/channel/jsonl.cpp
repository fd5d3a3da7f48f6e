#include "channel/jsonl.hpp"

#include "base/text.hpp"

namespace tarn::channel {

std::vector<std::string_view> jsonl_lines(std::string_view text, bool drop_cr) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (drop_cr && nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::vector<Json> jsonl_values(std::string_view text) {
    std::vector<Json> out;
    for (std::string_view line : jsonl_lines(text)) {
        if (trim(line).empty()) continue;
        if (auto v = json_parse(line)) out.push_back(std::move(*v));
    }
    return out;
}

}  // namespace tarn::channel
