#include "value/meshvalue.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "base/encoding.hpp"

namespace tarn::value {

bool operator==(const MapPair& a, const MapPair& b) { return a.key == b.key && a.value == b.value; }

bool operator==(const MeshValue& a, const MeshValue& b) {
    if (a.v.index() != b.v.index()) return false;
    return std::visit(
        [&](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            const T& y = std::get<T>(b.v);
            if constexpr (std::is_same_v<T, std::monostate>) return true;
            else if constexpr (std::is_same_v<T, double>) return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
            else if constexpr (std::is_same_v<T, BigInt>) return x.neg == y.neg && x.magnitude == y.magnitude;
            else if constexpr (std::is_same_v<T, ByteString>) return x.bytes == y.bytes;
            else if constexpr (std::is_same_v<T, Method>) return x.first == y.first && x.second == y.second;
            else if constexpr (std::is_same_v<T, ErrorValue>) return x.text == y.text;
            else return x == y;
        },
        a.v);
}

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> kSextet = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (size_t i = 0; i < kAlphabet.size(); ++i) t[uint8_t(kAlphabet[i])] = int8_t(i);
    return t;
}();

bool dropped(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '='; }

std::string encode64(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

Json one_member(std::string_view name, Json body) {
    Json out = Json::object();
    out[std::string(name)] = std::move(body);
    return out;
}

// The tag readings of a one-member object; nothing when the member's value has another shape, so
// the object is read as an ordinary one.
std::optional<MeshValue> tagged(const std::string& name, const Json& body) {
    if (name == "$bin" && body.is_string()) {
        auto bytes = base64_decode(body.get_ref<const std::string&>());
        return MeshValue::of(ByteString{bytes ? std::move(*bytes) : std::string()});
    }
    if (name == "$error" && body.is_string()) return MeshValue::of(ErrorValue{body.get<std::string>()});
    if (name == "$f" && body.is_string()) {
        const auto& s = body.get_ref<const std::string&>();
        if (s == "nan") return MeshValue::of(std::bit_cast<double>(kCanonicalNanBits));
        if (s == "inf") return MeshValue::of(std::numeric_limits<double>::infinity());
        if (s == "-inf") return MeshValue::of(-std::numeric_limits<double>::infinity());
        return std::nullopt;
    }
    if (name == "$bigint" && body.is_object()) {
        auto neg = body.find("neg");
        auto b = body.find("b");
        if (neg == body.end() || !neg->is_boolean() || b == body.end() || !b->is_string()) return std::nullopt;
        auto magnitude = base64_decode(b->get_ref<const std::string&>());
        if (!magnitude) return std::nullopt;
        return MeshValue::of(BigInt{neg->get<bool>(), std::move(*magnitude)});
    }
    if (name == "$method" && body.is_array()) {
        if (body.size() < 2 || !body[0].is_string() || !body[1].is_string()) return std::nullopt;
        return MeshValue::of(Method{body[0].get<std::string>(), body[1].get<std::string>()});
    }
    if (name == "$map" && body.is_array()) {
        for (const Json& e : body)
            if (!e.is_array() || e.size() < 2) return std::nullopt;
        Map m;
        m.reserve(body.size());
        for (const Json& e : body) m.push_back({tagged_json_to_value(e[0]), tagged_json_to_value(e[1])});
        return MeshValue::of(std::move(m));
    }
    return std::nullopt;
}

// Whether a Map can be written as a plain object and read back as the same Map (less repeats).
bool plain_object_keys(const Map& m) {
    for (const MapPair& p : m) {
        const auto* s = std::get_if<std::string>(&p.key.v);
        if (!s || s->starts_with('$')) return false;
    }
    return true;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t group = 0;
    int held = 0;
    for (char c : text) {
        if (dropped(c)) continue;
        int8_t s = kSextet[uint8_t(c)];
        if (s < 0) return std::unexpected("base64: bad char");
        group = (group << 6) | uint32_t(s);
        if (++held == 4) {
            out.push_back(char(group >> 16));
            out.push_back(char(group >> 8));
            out.push_back(char(group));
            group = 0;
            held = 0;
        }
    }
    // A short last group: its leftover low bits are ignored.
    if (held == 1) return std::unexpected("base64: truncated");
    if (held == 2) out.push_back(char(group >> 4));
    if (held == 3) {
        out.push_back(char(group >> 10));
        out.push_back(char(group >> 2));
    }
    return out;
}

MeshValue tagged_json_to_value(const Json& j) {
    switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return {};
    case Json::value_t::boolean:
        return MeshValue::of(j.get<bool>());
    case Json::value_t::number_integer:
        return MeshValue::of(j.get<int64_t>());
    case Json::value_t::number_unsigned: {
        const uint64_t u = j.get<uint64_t>();
        if (u <= uint64_t(std::numeric_limits<int64_t>::max())) return MeshValue::of(int64_t(u));
        return MeshValue::of(double(u));
    }
    case Json::value_t::number_float:
        return MeshValue::of(j.get<double>());
    case Json::value_t::string:
        return MeshValue::of(j.get<std::string>());
    case Json::value_t::binary:
        return MeshValue::of(ByteString{std::string(j.get_binary().begin(), j.get_binary().end())});
    case Json::value_t::array: {
        List l;
        l.reserve(j.size());
        for (const Json& e : j) l.push_back(tagged_json_to_value(e));
        return MeshValue::of(std::move(l));
    }
    case Json::value_t::object:
        break;
    }
    if (j.size() == 1) {
        auto it = j.begin();
        if (auto v = tagged(it.key(), it.value())) return std::move(*v);
    }
    Map m;
    m.reserve(j.size());
    for (auto it = j.begin(); it != j.end(); ++it) m.push_back({MeshValue::of(it.key()), tagged_json_to_value(it.value())});
    return MeshValue::of(std::move(m));
}

Json value_to_tagged_json(const MeshValue& value) {
    return std::visit(
        [](const auto& x) -> Json {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> ||
                                 std::is_same_v<T, std::string>) {
                return x;
            } else if constexpr (std::is_same_v<T, double>) {
                if (std::isnan(x)) return one_member("$f", "nan");
                if (std::isinf(x)) return one_member("$f", x > 0 ? "inf" : "-inf");
                return x;
            } else if constexpr (std::is_same_v<T, BigInt>) {
                Json body = Json::object();
                body["neg"] = x.neg;
                body["b"] = encode64(x.magnitude);
                return one_member("$bigint", std::move(body));
            } else if constexpr (std::is_same_v<T, ByteString>) {
                return one_member("$bin", encode64(x.bytes));
            } else if constexpr (std::is_same_v<T, List>) {
                Json out = Json::array();
                for (const MeshValue& e : x) out.push_back(value_to_tagged_json(e));
                return out;
            } else if constexpr (std::is_same_v<T, Map>) {
                if (plain_object_keys(x)) {
                    Json out = Json::object();
                    // operator[] replaces a repeated key's value where the key first stood.
                    for (const MapPair& p : x) out[std::get<std::string>(p.key.v)] = value_to_tagged_json(p.value);
                    return out;
                }
                Json pairs = Json::array();
                for (const MapPair& p : x) {
                    Json pair = Json::array();
                    pair.push_back(value_to_tagged_json(p.key));
                    pair.push_back(value_to_tagged_json(p.value));
                    pairs.push_back(std::move(pair));
                }
                return one_member("$map", std::move(pairs));
            } else if constexpr (std::is_same_v<T, Method>) {
                Json texts = Json::array();
                texts.push_back(x.first);
                texts.push_back(x.second);
                return one_member("$method", std::move(texts));
            } else {
                static_assert(std::is_same_v<T, ErrorValue>);
                return one_member("$error", x.text);
            }
        },
        value.v);
}

}  // namespace tarn::value
