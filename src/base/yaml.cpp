#include "base/yaml.hpp"

#include <cmath>
#include <limits>

#include <yaml-cpp/yaml.h>

#include "base/text.hpp"

namespace tarn {

namespace {

bool is_null_word(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> bool_word(std::string_view s) {
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    return std::nullopt;
}

bool all_of(std::string_view s, bool (*pred)(char)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

bool is_dec(char c) { return c >= '0' && c <= '9'; }

// A plain integer of the core schema: [-+]?[0-9]+, 0o[0-7]+ or 0x[0-9a-fA-F]+.
std::optional<Json> int_of(std::string_view s) {
    int base = 10;
    bool negative = false;
    std::string_view digits = s;
    if (s.starts_with("0x")) base = 16, digits = s.substr(2);
    else if (s.starts_with("0o")) base = 8, digits = s.substr(2);
    else if (!s.empty() && (s[0] == '-' || s[0] == '+')) negative = s[0] == '-', digits = s.substr(1);
    if (digits.empty()) return std::nullopt;
    unsigned long long v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        if (d >= base) return std::nullopt;
        if (v > (std::numeric_limits<unsigned long long>::max() - d) / base) return std::nullopt;
        v = v * base + d;
    }
    if (!negative) return Json(uint64_t(v));
    if (v > uint64_t(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    return Json(int64_t(0 - v));
}

// A plain float of the core schema: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, or the
// infinities and NaN, which JSON cannot carry and so stay text.
std::optional<Json> float_of(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_dec(s[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        if (!all_of(s.substr(std::min(i, s.size())), is_dec)) return std::nullopt;
        i = s.size();
    }
    if (i != s.size()) return std::nullopt;
    double d = std::strtod(std::string(s).c_str(), nullptr);
    if (!std::isfinite(d)) return std::nullopt;
    return Json(d);
}

Json scalar_json(const YAML::Node& node) {
    const std::string& text = node.Scalar();
    // A quoted scalar, or one tagged !!str, is text whatever it looks like.
    if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return Json(text);
    if (is_null_word(text)) return nullptr;
    if (auto b = bool_word(text)) return *b;
    if (auto i = int_of(text)) return *i;
    if (auto f = float_of(text)) return *f;
    return Json(text);
}

Result<Json> node_json(const YAML::Node& node, size_t depth) {
    if (depth > kJsonDepthLimit) return fail("YAML nests too deeply");
    switch (node.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null: return Json(nullptr);
        case YAML::NodeType::Scalar: return scalar_json(node);
        case YAML::NodeType::Sequence: {
            Json out = Json::array();
            for (const auto& item : node) {
                auto v = node_json(item, depth + 1);
                if (!v) return v;
                out.push_back(std::move(*v));
            }
            return out;
        }
        case YAML::NodeType::Map: {
            Json out = Json::object();
            for (const auto& kv : node) {
                if (!kv.first.IsScalar()) return fail("a mapping key that is not a scalar");
                auto v = node_json(kv.second, depth + 1);
                if (!v) return v;
                out[kv.first.Scalar()] = std::move(*v);
            }
            return out;
        }
    }
    return Json(nullptr);
}

void emit(YAML::Emitter& out, const Json& v) {
    if (v.is_object()) {
        out << YAML::BeginMap;
        for (const auto& [k, m] : v.items()) {
            out << YAML::Key << YAML::DoubleQuoted << k << YAML::Value;
            emit(out, m);
        }
        out << YAML::EndMap;
    } else if (v.is_array()) {
        out << YAML::BeginSeq;
        for (const auto& m : v) emit(out, m);
        out << YAML::EndSeq;
    } else if (v.is_string()) {
        out << YAML::DoubleQuoted << v.get_ref<const std::string&>();
    } else if (v.is_null()) {
        out << YAML::Null;
    } else {
        // Booleans and numbers in their JSON spelling, which the reader above takes back as such.
        out << json_compact(v);
    }
}

}  // namespace

Result<std::vector<Json>> yaml_documents_parse(std::string_view text) {
    std::vector<YAML::Node> docs;
    try {
        docs = YAML::LoadAll(std::string(text));
    } catch (const YAML::Exception& e) {
        return fail(e.what());
    }
    std::vector<Json> out;
    for (const auto& d : docs) {
        auto v = node_json(d, 0);
        if (!v) return fail(v.error());
        out.push_back(std::move(*v));
    }
    return out;
}

Result<std::string> yaml_emit(const Json& value) {
    YAML::Emitter out;
    out.SetOutputCharset(YAML::EscapeNonAscii);
    emit(out, value);
    if (!out.good()) return fail(out.GetLastError());
    std::string text = out.c_str();
    text.push_back('\n');
    return text;
}

}  // namespace tarn
