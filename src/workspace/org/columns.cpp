/*
 * Makes replies of uncertain shape printable without further checks: a missing or mistyped member
 * becomes nothing or an empty array, and org_print_rows then sends the rows either to compact JSON
 * or through the text function its caller supplies.
 */
#include "workspace/org/columns.hpp"

#include "base/text.hpp"
#include "platform/files.hpp"
#include "workspace/org/access.hpp"

namespace tarn::workspace {

std::optional<std::string> org_text(const Json& row, std::string_view key) {
    if (!row.is_object()) return std::nullopt;
    return json_str(row, key);
}

Json org_array(const Json& reply, std::string_view key) {
    if (!reply.is_object()) return Json::array();
    if (const Json* found = json_arr(reply, key)) return *found;
    return Json::array();
}

std::string org_pad(std::string_view text, size_t width) {
    std::string out(text);
    // Adds one space per missing character: "été" is five bytes but three characters, so width 5
    // gives it two spaces.
    for (size_t n = utf8_length(text); n < width; ++n) out += ' ';
    return out;
}

bool org_word_in(std::string_view word, std::initializer_list<std::string_view> words) {
    for (std::string_view w : words)
        if (w == word) return true;
    return false;
}

void org_print_rows(std::string_view key, Json rows, const FlagMap& flags,
                    const std::function<std::string(const Json&)>& text) {
    if (org_has_flag(flags, "json")) {
        Json out = Json::object();
        out[std::string(key)] = std::move(rows);
        org_print_compact(out);
    } else {
        plat::print_out(text(rows));
    }
}

}  // namespace tarn::workspace
