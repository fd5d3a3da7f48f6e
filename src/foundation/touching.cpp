#include "foundation/touching.hpp"

namespace tarn {

namespace {

// The path relative to the root: the rest after the root (one leading '/' dropped, or all of them
// when `all_slashes`), or a relative path without its leading "./". Nothing for the root itself,
// a path outside it, an empty path or one with a ".." part.
std::optional<std::string_view> relative_part(std::string_view path, std::string_view root, bool all_slashes) {
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    std::optional<std::string_view> rel;
    if (path.starts_with(root)) {
        std::string_view rest = path.substr(root.size());
        if (rest.empty()) return std::nullopt;
        if (rest.front() == '/') {
            rest.remove_prefix(1);
            while (all_slashes && !rest.empty() && rest.front() == '/') rest.remove_prefix(1);
            rel = rest;
        }
    }
    if (!rel) {
        if (path.starts_with('/')) return std::nullopt;
        rel = path;
        while (rel->starts_with("./")) rel->remove_prefix(2);
    }
    if (rel->empty()) return std::nullopt;
    for (size_t start = 0; start <= rel->size();) {
        size_t slash = rel->find('/', start);
        if (rel->substr(start, slash - start) == "..") return std::nullopt;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return rel;
}

std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// The label as shown: up to 48 bytes whole, else "…" and its last 45 bytes, never starting inside
// a UTF-8 sequence.
std::optional<std::string> shown(std::string_view area) {
    if (area.empty()) return std::nullopt;
    if (area.size() <= 48) return std::string(area);
    size_t from = area.size() - 45;
    while (from < area.size() && (static_cast<unsigned char>(area[from]) & 0xC0) == 0x80) ++from;
    return "…" + std::string(area.substr(from));
}

}  // namespace

std::optional<std::string> touched_area(std::string_view path, std::string_view root) {
    auto rel = relative_part(path, root, true);
    if (!rel) return std::nullopt;
    if (rel->ends_with('/')) return shown(without_trailing_slashes(*rel));
    auto slash = rel->find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return shown(rel->substr(0, slash));
}

std::optional<std::string> touched_dir_label(std::string_view path, std::string_view directory) {
    auto rel = relative_part(path, directory, false);
    if (!rel) return std::nullopt;
    if (rel->ends_with('/')) return shown(without_trailing_slashes(*rel));
    auto slash = rel->rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return shown(without_trailing_slashes(rel->substr(0, slash)));
}

}  // namespace tarn
