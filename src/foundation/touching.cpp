#include "foundation/touching.hpp"

namespace tarn {

std::optional<std::string> touched_area(std::string_view path, std::string_view root) {
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    std::string_view rel;
    bool have_rel = false;
    if (path.starts_with(root)) {
        std::string_view rest = path.substr(root.size());
        if (rest.empty()) return std::nullopt;
        if (rest.front() == '/') {
            while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
            rel = rest;
            have_rel = true;
        }
    }
    if (!have_rel) {
        if (path.starts_with('/')) return std::nullopt;
        rel = path;
        while (rel.starts_with("./")) rel.remove_prefix(2);
    }
    if (rel.empty()) return std::nullopt;
    for (size_t start = 0; start <= rel.size();) {
        size_t slash = rel.find('/', start);
        if (rel.substr(start, slash - start) == "..") return std::nullopt;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    std::string_view area;
    if (rel.ends_with('/')) {
        area = rel;
        while (!area.empty() && area.back() == '/') area.remove_suffix(1);
    } else if (auto slash = rel.find('/'); slash != std::string_view::npos) {
        area = rel.substr(0, slash);
    } else {
        return std::nullopt;
    }
    if (area.empty()) return std::nullopt;
    if (area.size() <= 48) return std::string(area);
    size_t from = area.size() - 45;
    // Never start inside a UTF-8 sequence: skip continuation bytes.
    while (from < area.size() && (static_cast<unsigned char>(area[from]) & 0xC0) == 0x80) ++from;
    return "…" + std::string(area.substr(from));
}

}  // namespace tarn
