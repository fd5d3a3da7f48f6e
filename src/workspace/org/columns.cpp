#include "workspace/org/columns.hpp"

#include "base/text.hpp"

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
    for (size_t n = utf8_length(text); n < width; ++n) out += ' ';
    return out;
}

}  // namespace tarn::workspace
