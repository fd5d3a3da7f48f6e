/*
 * Measures and cuts text in UTF-8 characters rather than bytes, and reads loop settings so that a
 * missing file or member comes back as an empty object or none instead of an error.
 */
#include "session/loophook/text.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/files.hpp"

namespace tarn::session {

std::string tail_keep(std::string_view text, size_t n) {
    const size_t chars = utf8_length(text);
    if (chars <= n) return std::string(text);
    const size_t dropped = chars - n;
    // The prefix is measured only to find the byte where the kept tail begins: with 10 characters
    // and n = 4, `dropped` is 6 and the tail starts right after the sixth character.
    return fmt::format("…[{} characters dropped from the start]…\n{}", dropped,
                       text.substr(utf8_prefix(text, dropped).size()));
}

std::string collapse(std::string_view text) {
    std::string out;
    size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < text.size()) {
        while (i < text.size() && space(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !space(text[i])) ++i;
        // Trailing whitespace ends the scan with an empty word, which must not add a separator: "
        // a  b " gives "a b".
        if (i > start) {
            if (!out.empty()) out.push_back(' ');
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

Json loop_config_read(const std::filesystem::path& loop_dir) {
    auto text = plat::read_private_file(loop_dir / "loop.config.json");
    if (!text || !*text) return Json::object();
    auto config = json_parse(**text);
    if (!config || !config->is_object()) return Json::object();
    return std::move(*config);
}

std::optional<std::string> loop_config_text(const Json& config, std::string_view name) {
    auto v = json_str(config, name);
    if (!v || trim(*v).empty()) return std::nullopt;
    // The value goes back untrimmed, since only the blank test trims; config_kept_of, for one,
    // trims it again itself.
    return v;
}

std::string clip_end(std::string_view text, size_t max) {
    const size_t count = utf8_length(text);
    if (count <= max) return std::string(text);
    return fmt::format("{}\n{}", utf8_prefix(text, max), dropped_chars_marker(count - max, DroppedPlace::end));
}

uint64_t steer_context_size(const std::vector<std::string>& lines, const std::vector<std::string_view>& texts) {
    uint64_t total = 0;
    // Lines "ab" and "c" with the text "xyz" make 3 + 2 + 3 = 8.
    for (const auto& l : lines) total += utf8_length(l) + 1;
    for (auto t : texts) total += utf8_length(t);
    return total;
}

std::optional<std::string> json_member_text(const Json& object, std::string_view name) {
    auto text = json_str(object, name);
    if (!text) return std::nullopt;
    return std::string(trim_unicode(*text));
}

}  // namespace tarn::session
