#include "base/yaml.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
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

Json scalar_json(const std::string& tag, const std::string& text) {
    // A quoted scalar, or one tagged !!str, is text whatever it looks like.
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return Json(text);
    if (is_null_word(text)) return nullptr;
    if (auto b = bool_word(text)) return *b;
    if (auto i = int_of(text)) return *i;
    if (auto f = float_of(text)) return *f;
    return Json(text);
}

struct YamlRefusal {
    std::string message;
};

// Builds JSON straight from the parser's events, so the text's own size bounds the work: an alias
// is copied only while the copies stay within a node budget (a few hundred bytes of nested aliases
// would otherwise expand to gigabytes), one that names a node still being built is refused, and a
// stream whose next document starts where the last one did is a parser stuck on a token it cannot
// consume (a lone `,` makes it yield empty documents for ever).
class JsonBuilder : public YAML::EventHandler {
public:
    explicit JsonBuilder(size_t text_size) : text_size_(text_size) {}

    std::vector<Json> docs;

    void OnDocumentStart(const YAML::Mark& mark) override {
        if (last_start_ && *last_start_ == mark.pos)
            throw YamlRefusal{fmt::format("unexpected text at line {}, column {}", mark.line + 1, mark.column + 1)};
        last_start_ = mark.pos;
        if (docs.size() > text_size_) throw YamlRefusal{"more documents than the text has room for"};
        root_ = Json(nullptr);
    }
    void OnDocumentEnd() override { docs.push_back(std::move(root_)); }
    void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { put(Json(nullptr), anchor, std::nullopt, 1); }
    void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
        if (anchor >= anchors_.size() || !anchors_[anchor])
            throw YamlRefusal{"an alias to a node that contains it"};
        const Anchored& a = *anchors_[anchor];
        expanded_ += a.nodes;
        if (expanded_ > kYamlAliasNodeBudget) throw YamlRefusal{"too many aliases"};
        put(a.value, 0, a.scalar, a.nodes);
    }
    void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
        put(scalar_json(tag, value), anchor, value, 1);
    }
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(Json::array(), anchor);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
        open(Json::object(), anchor);
    }
    void OnMapEnd() override { close(); }

private:
    struct Anchored {
        Json value;
        std::optional<std::string> scalar;  // the text, for a scalar used as a key
        size_t nodes = 1;
    };
    struct Frame {
        Json value;
        YAML::anchor_t anchor = 0;
        size_t nodes = 1;
        std::optional<std::string> key;  // a mapping's key awaiting its value
    };

    void open(Json value, YAML::anchor_t anchor) {
        if (stack_.size() >= kJsonDepthLimit) throw YamlRefusal{"YAML nests too deeply"};
        stack_.push_back({std::move(value), anchor, 1, std::nullopt});
    }
    void close() {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        put(std::move(f.value), f.anchor, std::nullopt, f.nodes);
    }
    void put(Json value, YAML::anchor_t anchor, const std::optional<std::string>& scalar, size_t nodes) {
        if (anchor) {
            if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
            anchors_[anchor] = Anchored{value, scalar, nodes};
        }
        if (stack_.empty()) {
            root_ = std::move(value);
            return;
        }
        Frame& top = stack_.back();
        top.nodes += nodes;
        if (top.value.is_array()) {
            top.value.push_back(std::move(value));
        } else if (!top.key) {
            if (!scalar) throw YamlRefusal{"a mapping key that is not a scalar"};
            top.key = *scalar;
        } else {
            top.value[*top.key] = std::move(value);
            top.key.reset();
        }
    }

    size_t text_size_;
    std::optional<int> last_start_;
    Json root_;
    std::vector<Frame> stack_;
    std::vector<std::optional<Anchored>> anchors_;
    size_t expanded_ = 0;
};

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
    if (text.size() > kYamlMaxBytes)
        return failf("YAML text too large ({} bytes, at most {})", text.size(), kYamlMaxBytes);
    std::istringstream in{std::string(text)};
    JsonBuilder builder(text.size());
    try {
        YAML::Parser parser(in);
        while (parser.HandleNextDocument(builder)) {
        }
    } catch (const YamlRefusal& r) {
        return fail(r.message);
    } catch (const YAML::Exception& e) {
        return fail(e.what());
    }
    return std::move(builder.docs);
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
