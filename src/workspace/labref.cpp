/*
 * Turns the text of a workspace reference into a LabRef and back. parse_lab_ref trims the text,
 * cuts it at the first slash, lets lab_kind_of map the word before it to a canonical kind, and
 * splits an artifact's path from its name. lab_ref_text writes the canonical form, so
 * "Machines/mini" comes back as "@node/mini". Nothing here checks that the named thing exists.
 */
#include "workspace/labref.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarn::workspace {

namespace {

struct KindWords {
    std::string_view kind;
    std::array<std::string_view, 6> words;  // unused slots stay empty
};

constexpr KindWords kKindWords[] = {
    {"node", {"node", "nodes", "machine", "machines", "browser", "browsers"}},
    {"session", {"session", "sessions"}},
    {"service", {"service", "services", "svc"}},
    {"mount", {"mount", "mounts", "serve", "url", "urls"}},
    {"art", {"art", "artifact", "artifacts"}},
    {"pin", {"pin", "pins", "pinned"}},
};

}  // namespace

std::optional<std::string> lab_kind_of(std::string_view word) {
    const std::string lowered = to_lower_ascii(trim_unicode(word));
    // An empty word must leave here: the unused slots in kKindWords are empty too, so the loop
    // would match one and answer "session".
    if (lowered.empty()) return std::nullopt;
    for (const KindWords& k : kKindWords)
        for (std::string_view w : k.words)
            if (w == lowered) return std::string(k.kind);
    return std::nullopt;
}

std::string lab_kinds_joined() { return fmt::format("{}", fmt::join(kLabKinds, ", ")); }

Result<LabRef> parse_lab_ref(std::string_view text) {
    const std::string_view trimmed = trim_unicode(text);
    if (trimmed.empty()) return fail("empty ref");
    // Tested before the slash is looked for, since a URL has slashes too and would otherwise be
    // refused as an unknown kind.
    if (trimmed.find("://") != std::string_view::npos)
        return failf("'{}' is a URL, not a workspace ref — refs look like @pin/<name> or @art/<alias>:<path>",
                     trimmed);
    std::string_view body = trimmed;
    if (body.starts_with('@')) body.remove_prefix(1);
    const size_t slash = body.find('/');
    if (slash == std::string_view::npos)
        return failf("'{}' is not a ref — expected @<kind>/<name>, e.g. @pin/q3-report", trimmed);
    const std::string_view word = body.substr(0, slash);
    auto kind = lab_kind_of(word);
    if (!kind) return failf("unknown ref kind '{}' — one of {}", word, lab_kinds_joined());
    LabRef ref{*kind, std::string(body.substr(slash + 1)), std::nullopt};
    // Only an artifact carries a path; a colon anywhere else is part of the name, and a colon
    // with nothing after it names an alias that ends in one.
    if (ref.kind == "art") {
        // "@art/q3:docs/a.md" gives name "q3" and path "docs/a.md"; "@art/q3:" keeps the name
        // "q3:" and has no path; "@art/:a.md" leaves an empty name, refused below.
        const size_t colon = ref.name.find(':');
        if (colon != std::string::npos && colon + 1 < ref.name.size()) {
            ref.path = ref.name.substr(colon + 1);
            ref.name.resize(colon);
        }
    }
    if (ref.name.empty()) return failf("'{}' names no {}", trimmed, ref.kind);
    return ref;
}

std::string lab_ref_text(const LabRef& ref) {
    std::string out = "@" + ref.kind + "/" + ref.name;
    if (ref.path) out += ":" + *ref.path;
    return out;
}

}  // namespace tarn::workspace
