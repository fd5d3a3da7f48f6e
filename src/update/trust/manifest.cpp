/*
 * Turns the text or parsed value of a release manifest into a `Manifest`, or refuses it with a
 * message naming the record and, where one is at fault, the member. Text is read in two passes:
 * `json_parse` builds the value, then a SAX walk notes repeated members by path, and
 * `read_manifest` takes both. Each record goes through `record_members`, which lines its values up
 * with a fixed member table; the readers then pick them by table index, so tables and indexes have
 * to change together. The version helpers at the end stand apart from the parsing.
 */
#include "update/trust/manifest.hpp"

#include <algorithm>
#include <set>
#include <span>

#include <fmt/format.h>

namespace tarn::update {

namespace {

// Where a value sits in the document: the member names and array positions leading to it.
using MemberPath = std::vector<std::string>;
// Per object, the first of its members that was given twice. A parsed value keeps only one of
// them, so a repeat is seen only while reading the text.
using Repeats = std::map<MemberPath, std::string>;

// Walks the text once more (it already parsed, within the depth bound) to find repeated members.
class RepeatFinder : public nlohmann::json_sax<Json> {
public:
    Repeats repeats;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        // A key arrives only inside an object, so the stack is not empty here. The key is kept
        // because the value that follows takes it as its step in the path.
        Frame& f = frames_.back();
        if (!f.keys.insert(k).second) repeats.try_emplace(f.path, k);
        f.key = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // One open object or array. `keys` and `key` serve objects and `index` serves arrays; the
    // innermost container is at the back of the stack.
    struct Frame {
        MemberPath path;
        bool object = false;
        std::set<std::string> keys;
        std::string key;
        size_t index = 0;
    };
    std::vector<Frame> frames_;

    // The position the next value takes in its container.
    std::string position() {
        // An empty stack means the root value, which has no step of its own. Asking advances an
        // array's index, so it has to happen exactly once per value: in `[10, {"a": 1}]` the 10
        // takes "0" and the object takes "1".
        if (frames_.empty()) return {};
        Frame& f = frames_.back();
        return f.object ? f.key : std::to_string(f.index++);
    }
    // A scalar leaves no path behind, but it must still use up its position, or a container after
    // it in an array would get too low an index.
    bool value() {
        (void)position();
        return true;
    }
    bool open(bool object) {
        const bool root = frames_.empty();
        // Taken before the push, while the back frame is still the parent. For `{"targets": {"x":
        // {}}}` the three frames get the paths [], ["targets"] and ["targets", "x"], the same
        // paths the readers below look up.
        std::string at = position();
        MemberPath path = root ? MemberPath{} : frames_.back().path;
        if (!root) path.push_back(std::move(at));
        frames_.push_back(Frame{std::move(path), object, {}, {}, 0});
        return true;
    }
    bool close() {
        frames_.pop_back();
        return true;
    }
};

std::string_view json_kind_name(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "boolean";
    // The unsigned test comes first because the library's integer test accepts unsigned numbers
    // too: 5 is an "unsigned integer", -5 an "integer".
    if (v.is_number_unsigned()) return "unsigned integer";
    if (v.is_number_integer()) return "integer";
    if (v.is_number_float()) return "floating point number";
    if (v.is_string()) return "string";
    if (v.is_array()) return "sequence";
    return "map";
}

// One record's members in table order, each the value given or nothing. `required` lists the
// members that must be there, which also fixes how short an array may be.
struct RecordShape {
    std::string_view type;  // "struct Manifest"
    std::span<const std::string_view> members;
    std::span<const std::string_view> required;
    size_t min_elements;  // an array needs the required members' positions
};

constexpr std::string_view kManifestMembers[] = {"version", "commit", "tag", "published_at",
                                                 "targets", "connector_tree", "signature"};
constexpr std::string_view kManifestRequired[] = {"version", "commit", "targets"};
constexpr std::string_view kTargetMembers[] = {"archive", "sha256", "size"};
constexpr std::string_view kTargetRequired[] = {"archive", "sha256"};
// The last number is the position of the last required member, counted from one: `targets` is
// fifth in its table and `sha256` second in its own.
constexpr RecordShape kManifestShape{"struct Manifest", kManifestMembers, kManifestRequired, 5};
constexpr RecordShape kTargetShape{"struct TargetEntry", kTargetMembers, kTargetRequired, 2};

// Gives one slot per table member. The pointers lead into `v` and own nothing, so `v` has to
// outlive them; a null pointer means the member was not given.
Result<std::vector<const Json*>> record_members(const Json& v, const RecordShape& shape, const MemberPath& path,
                                                const Repeats& repeats) {
    std::vector<const Json*> got(shape.members.size(), nullptr);
    if (v.is_array()) {
        if (v.size() < shape.min_elements || v.size() > shape.members.size())
            return failf("invalid length {}, expected {} with {} elements", v.size(), shape.type,
                         shape.members.size());
        // A null element leaves its slot empty, so null in a required position is reported as
        // missing. In an object, a null stays a given value and the caller judges its type.
        for (size_t i = 0; i < v.size(); ++i)
            if (!v[i].is_null()) got[i] = &v[i];
    } else if (v.is_object()) {
        if (auto it = repeats.find(path); it != repeats.end())
            for (std::string_view m : shape.members)
                if (m == it->second) return failf("duplicate member `{}` in {}", m, shape.type);
        for (size_t i = 0; i < shape.members.size(); ++i)
            if (auto it = v.find(std::string(shape.members[i])); it != v.end()) got[i] = &*it;
    } else {
        return failf("invalid type: {}, expected {}", json_kind_name(v), shape.type);
    }
    for (std::string_view req : shape.required) {
        // Each required name must also stand in the member table; otherwise this index would lie
        // one past the end of `got`.
        const size_t i = size_t(std::find(shape.members.begin(), shape.members.end(), req) - shape.members.begin());
        if (!got[i]) return failf("missing member `{}` in {}", req, shape.type);
    }
    return got;
}

// A text member: required ones must be strings; optional ones may also be null (read as nothing).
Result<std::optional<std::string>> text_member(const Json* m, std::string_view name, std::string_view type,
                                               bool required) {
    if (!m || (!required && m->is_null())) return std::optional<std::string>();
    if (!m->is_string()) return failf("invalid type for `{}` in {}: {}, expected a string", name, type, json_kind_name(*m));
    return std::optional<std::string>(m->get<std::string>());
}

Result<TargetEntry> read_target(const Json& v, const MemberPath& path, const Repeats& repeats) {
    auto got = record_members(v, kTargetShape, path, repeats);
    if (!got) return fail(got.error());
    TargetEntry t;
    auto archive = text_member((*got)[0], "archive", kTargetShape.type, true);
    if (!archive) return fail(archive.error());
    auto sha = text_member((*got)[1], "sha256", kTargetShape.type, true);
    if (!sha) return fail(sha.error());
    // The second star needs a filled optional. It is filled because `record_members` has refused a
    // missing member and `text_member` a value that is not a string.
    t.archive = std::move(**archive);
    t.sha256 = std::move(**sha);
    if (const Json* size = (*got)[2]) {
        // Nothing is converted: -1, 2.0 and "12" are all refused.
        if (!size->is_number_unsigned())
            return failf("invalid type for `size` in {}: {}, expected an unsigned integer", kTargetShape.type,
                         json_kind_name(*size));
        t.size = size->get<uint64_t>();
    }
    return t;
}

Result<Manifest> read_manifest(const Json& v, const Repeats& repeats) {
    auto got = record_members(v, kManifestShape, {}, repeats);
    if (!got) return fail(got.error());
    Manifest m;
    std::optional<std::string> texts[7];
    // Index 4, `targets`, is left out because it is a map and is read below. Indexes 0 and 1,
    // `version` and `commit`, are the required texts.
    for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u}) {
        auto t = text_member((*got)[i], kManifestMembers[i], kManifestShape.type, i < 2);
        if (!t) return fail(t.error());
        texts[i] = std::move(*t);
    }
    m.version = std::move(*texts[0]);
    m.commit = std::move(*texts[1]);
    m.tag = texts[2].value_or("");
    m.published_at = texts[3].value_or("");
    m.connector_tree = std::move(texts[5]);
    m.signature = texts[6].value_or("");
    const Json& targets = *(*got)[4];
    if (!targets.is_object())
        return failf("invalid type for `targets` in {}: {}, expected a map", kManifestShape.type, json_kind_name(targets));
    // The walk names an array's children by index, so the path to the targets depends on which
    // form the manifest came in.
    const MemberPath targets_path{v.is_array() ? "4" : "targets"};
    if (auto it = repeats.find(targets_path); it != repeats.end())
        return failf("duplicate target `{}` in {}", it->second, kManifestShape.type);
    for (const auto& [triple, entry] : targets.items()) {
        MemberPath at = targets_path;
        at.push_back(triple);
        // One unreadable target refuses the whole manifest; a partial list is not returned.
        auto t = read_target(entry, at, repeats);
        if (!t) return fail(t.error());
        m.targets.emplace(triple, std::move(*t));
    }
    return m;
}

}  // namespace

Result<Manifest> manifest_parse(std::string_view text) {
    auto doc = json_parse(text);
    if (!doc) return fail(doc.error());
    RepeatFinder finder;
    (void)Json::sax_parse(text, &finder);
    return read_manifest(*doc, finder.repeats);
}

// The repeat map is empty here, so the duplicate checks find nothing to refuse.
Result<Manifest> manifest_from_json(const Json& value) { return read_manifest(value, {}); }

TrustResult<Manifest> release_manifest_verify(std::string_view bytes, std::string_view sig_text,
                                              std::span<const PinnedKey> keys) {
    // The signature is checked over the raw bytes before they are parsed, so a document that fails
    // it never reaches the manifest reader.
    if (auto ok = signature_file_parse(bytes, sig_text, keys); !ok) return std::unexpected(ok.error());
    auto m = manifest_parse(bytes);
    if (!m)
        return std::unexpected(
            CatalogTrustError::malformed(fmt::format("manifest is not a release manifest: {}", m.error().message)));
    return std::move(*m);
}

std::vector<uint64_t> version_components(std::string_view v) {
    std::vector<uint64_t> out;
    size_t start = 0;
    // The bound is inclusive, so a text ending in a separator has one last empty piece, which
    // gives nothing. After the final piece `start` is the size plus one and the loop ends.
    // "3rc1.x.7" gives 3 7, and "v1.2" gives only 2 because "v1" starts with no digit.
    while (start <= v.size()) {
        size_t end = v.find_first_of(".-+", start);
        if (end == std::string_view::npos) end = v.size();
        const std::string_view piece = v.substr(start, end - start);
        uint64_t n = 0;
        size_t digits = 0;
        while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') {
            n = n * 10 + uint64_t(piece[digits] - '0');
            ++digits;
        }
        if (digits > 0) out.push_back(n);
        start = end + 1;
    }
    return out;
}

// Different texts can compare equal: "1.2", "1.02" and "1.2-rc" all give 1 2. Equal order is
// therefore not equal text.
std::strong_ordering version_order(std::string_view a, std::string_view b) {
    return version_components(a) <=> version_components(b);
}

}  // namespace tarn::update
