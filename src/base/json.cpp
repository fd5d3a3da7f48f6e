#include "base/json.hpp"

#include <array>
#include <cstring>

#include "base/text.hpp"

namespace tarn {

namespace {

// True when brackets outside strings nest deeper than `limit`. Exact for valid JSON, which is all
// that matters: anything else fails to parse anyway.
bool nesting_exceeds(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// For each byte below 0x80: 0 when it stands for itself inside a JSON string, else the letter of
// its short escape, or 'u' for the \u00XX form.
constexpr std::array<char, 128> kEscape = [] {
    std::array<char, 128> t{};
    for (int c = 0; c < 0x20; ++c) t[size_t(c)] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

}  // namespace

JsonEscaped json_escape_utf8(std::string& out, std::string_view bytes, BadUtf8 bad, size_t limit) {
    JsonEscaped done;
    const size_t start = out.size();
    // Six bytes out per byte in at the most (a control character as \u00XX).
    out.resize_and_overwrite(start + bytes.size() * 6, [&](char* buf, size_t) {
        char* o = buf + start;
        const char* p = bytes.data();
        const char* const end = p + bytes.size();
        size_t text = 0;
        while (p < end) {
            const auto c = static_cast<unsigned char>(*p);
            if (c < 0x80) {
                if (text == limit) break;
                ++text;
                ++p;
                const char e = kEscape[c];
                if (e == 0) {
                    *o++ = char(c);
                } else if (e != 'u') {
                    *o++ = '\\';
                    *o++ = e;
                } else {
                    static constexpr char kHex[] = "0123456789abcdef";
                    std::memcpy(o, "\\u00", 4);
                    o[4] = kHex[c >> 4];
                    o[5] = kHex[c & 0xF];
                    o += 6;
                }
                continue;
            }
            const Utf8Step step = utf8_step(std::string_view(p, size_t(end - p)));
            if (!step.valid && bad == BadUtf8::stop) break;
            const size_t len = step.valid ? step.len : 3;
            if (limit - text < len) break;
            std::memcpy(o, step.valid ? p : "\xEF\xBF\xBD", len);
            o += len;
            text += len;
            p += step.len;
        }
        done.consumed = size_t(p - bytes.data());
        done.text = text;
        return size_t(o - buf);
    });
    return done;
}

Result<Json> json_parse(std::string_view text) {
    if (nesting_exceeds(text, kJsonDepthLimit))
        return failf("JSON nested deeper than {} levels", kJsonDepthLimit);
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

std::string json_pretty(const Json& j) {
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_compact(const Json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> json_compact_strict(const Json& j) {
    try {
        return j.dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

namespace {
const Json* member(const Json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> json_str(const Json& j, std::string_view key) {
    const Json* m = member(j, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::optional<int64_t> json_i64(const Json& j, std::string_view key) {
    const Json* m = member(j, key);
    if (!m) return std::nullopt;
    if (m->is_number_integer()) {
        if (m->is_number_unsigned() && m->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
        return m->get<int64_t>();
    }
    return std::nullopt;
}

std::optional<uint64_t> json_u64(const Json& j, std::string_view key) {
    const Json* m = member(j, key);
    if (!m) return std::nullopt;
    if (m->is_number_unsigned()) return m->get<uint64_t>();
    if (m->is_number_integer() && m->get<int64_t>() >= 0) return uint64_t(m->get<int64_t>());
    return std::nullopt;
}

std::optional<double> json_f64(const Json& j, std::string_view key) {
    const Json* m = member(j, key);
    if (!m || !m->is_number()) return std::nullopt;
    return m->get<double>();
}

std::optional<bool> json_bool(const Json& j, std::string_view key) {
    const Json* m = member(j, key);
    if (!m || !m->is_boolean()) return std::nullopt;
    return m->get<bool>();
}

const Json* json_obj(const Json& j, std::string_view key) {
    const Json* m = member(j, key);
    return m && m->is_object() ? m : nullptr;
}

const Json* json_arr(const Json& j, std::string_view key) {
    const Json* m = member(j, key);
    return m && m->is_array() ? m : nullptr;
}

}  // namespace tarn
