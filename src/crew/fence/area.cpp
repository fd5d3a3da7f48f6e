#include "crew/fence/area.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/git.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

namespace {

// One compiled glob element over units of type T (bytes or code points).
template <class T>
struct Tok {
    enum class K { Lit, One, Run, Class } k = K::Lit;
    T c{};
    bool negated = false;
    std::vector<std::pair<T, T>> ranges;
};

template <class T>
std::vector<Tok<T>> compile(const std::vector<T>& g, bool caret_negates) {
    using K = typename Tok<T>::K;
    std::vector<Tok<T>> out;
    for (size_t i = 0; i < g.size();) {
        const T c = g[i];
        if (c == T('*')) {
            out.push_back({K::Run});
            ++i;
            continue;
        }
        if (c == T('?')) {
            out.push_back({K::One});
            ++i;
            continue;
        }
        if (c == T('[')) {
            size_t j = i + 1;
            Tok<T> t{K::Class};
            if (j < g.size() && (g[j] == T('!') || (caret_negates && g[j] == T('^')))) {
                t.negated = true;
                ++j;
            }
            bool first = true, closed = false;
            while (j < g.size()) {
                if (g[j] == T(']') && !first) {
                    closed = true;
                    break;
                }
                first = false;
                if (j + 2 < g.size() && g[j + 1] == T('-') && g[j + 2] != T(']')) {
                    t.ranges.push_back({g[j], g[j + 2]});
                    j += 3;
                } else {
                    t.ranges.push_back({g[j], g[j]});
                    ++j;
                }
            }
            if (closed) {
                out.push_back(std::move(t));
                i = j + 1;
                continue;
            }
        }
        out.push_back({K::Lit, c});
        ++i;
    }
    return out;
}

template <class T>
bool one(const Tok<T>& t, T c) {
    using K = typename Tok<T>::K;
    switch (t.k) {
        case K::Lit: return t.c == c;
        case K::One: return true;
        case K::Class: {
            bool in = std::any_of(t.ranges.begin(), t.ranges.end(),
                                  [&](const auto& r) { return r.first <= c && c <= r.second; });
            return in != t.negated;
        }
        case K::Run: return false;
    }
    return false;
}

// Whole-path match with one back-track point: a `*` swallows one more unit on each retry.
template <class T>
bool match(const std::vector<Tok<T>>& g, const std::vector<T>& p) {
    using K = typename Tok<T>::K;
    size_t gi = 0, pi = 0;
    std::optional<std::pair<size_t, size_t>> star;
    while (pi < p.size()) {
        if (gi < g.size() && g[gi].k == K::Run) {
            star = {++gi, pi};
        } else if (gi < g.size() && one(g[gi], p[pi])) {
            ++gi;
            ++pi;
        } else if (star) {
            gi = star->first;
            pi = ++star->second;
        } else {
            return false;
        }
    }
    while (gi < g.size() && g[gi].k == K::Run) ++gi;
    return gi == g.size();
}

std::vector<unsigned char> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Code points; a byte that does not start a well-formed sequence stands for itself, above the
// Unicode range so that it equals nothing else.
std::vector<uint32_t> chars_of(std::string_view s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size() || !is_valid_utf8(s.substr(i, n))) {
            out.push_back(0x110000u + b);
            ++i;
            continue;
        }
        uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

bool contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

std::vector<std::string> unique_in_order(const std::vector<std::string>& v) {
    std::vector<std::string> out;
    for (const auto& s : v)
        if (!contains(out, s)) out.push_back(s);
    return out;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) { return fmt::format("{}", fmt::join(v, sep)); }

}  // namespace

namespace area {

bool glob_match(std::string_view glob, std::string_view path) {
    return match(compile(bytes_of(glob), false), bytes_of(path));
}

bool is_concrete(std::string_view entry) { return entry.find_first_of("*?[") == std::string_view::npos; }

bool member_of(const std::vector<std::string>& globs, std::string_view path) {
    return std::any_of(globs.begin(), globs.end(), [&](const std::string& g) { return glob_match(g, path); });
}

FenceChange change(const std::vector<std::string>& old, FenceOp op, const std::vector<std::string>& typed) {
    FenceChange c;
    switch (op) {
        case FenceOp::Replace:
            c.areas = unique_in_order(typed);
            for (const auto& o : old)
                if (!contains(c.areas, o) && !contains(c.removed, o)) c.removed.push_back(o);
            for (const auto& a : c.areas)
                if (!contains(old, a)) c.added.push_back(a);
            break;
        case FenceOp::Remove:
            for (const auto& o : unique_in_order(old)) {
                if (contains(typed, o)) c.removed.push_back(o);
                else c.areas.push_back(o);
            }
            for (const auto& t : unique_in_order(typed))
                if (!contains(old, t)) c.not_present.push_back(t);
            break;
        case FenceOp::Add:
        case FenceOp::AddNew:
            c.areas = unique_in_order(old);
            for (const auto& t : typed)
                if (!contains(c.areas, t)) {
                    c.areas.push_back(t);
                    c.added.push_back(t);
                }
            c.was_unfenced = old.empty() && !c.areas.empty();
            break;
    }
    c.kept = std::count_if(c.areas.begin(), c.areas.end(), [&](const std::string& a) { return contains(old, a); });
    return c;
}

std::vector<std::string> outside_fence(const std::vector<std::string>& globs, const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    if (globs.empty()) return out;
    for (const auto& p : paths) {
        bool covered = std::any_of(SHARED.begin(), SHARED.end(), [&](std::string_view s) { return glob_match(s, p); }) ||
                       member_of(globs, p);
        if (!covered && !contains(out, p)) out.push_back(p);
    }
    return out;
}

std::vector<std::string> same_name_paths(const std::vector<std::string>& tree_paths, std::string_view entry) {
    auto last = [](std::string_view p) {
        size_t s = p.rfind('/');
        return s == std::string_view::npos ? p : p.substr(s + 1);
    };
    std::vector<std::string> out;
    for (const auto& p : tree_paths)
        if (last(p) == last(entry) && p != entry) out.push_back(p);
    return out;
}

std::vector<std::string> normalized(const std::vector<std::string>& entries) {
    std::set<std::string> s;
    for (const auto& e : entries)
        if (auto t = trim(e); !t.empty()) s.emplace(t);
    return {s.begin(), s.end()};
}

std::string rename_target(std::string_view path) {
    size_t at = path.rfind(" -> ");
    return std::string(at == std::string_view::npos ? path : path.substr(at + 4));
}

InFlight in_flight_resolved(const fs::path& worktree, std::string_view base) {
    InFlight f;
    f.base = gitmerge::resolve_base(worktree, base);
    std::vector<std::string> candidates;
    for (const auto& c : f.base.candidates) candidates.push_back(c.name);
    if (candidates.empty()) candidates.emplace_back(base);
    std::optional<std::set<std::string>> common;
    for (const auto& c : candidates) {
        auto out = gitmerge::git(worktree, {"diff", "--name-only", "--no-renames", c + "...HEAD", "--"});
        if (!out) continue;
        std::set<std::string> names;
        for (const auto& line : split(*out, '\n'))
            if (auto t = trim(line); !t.empty()) names.emplace(t);
        if (!common) {
            common = std::move(names);
        } else {
            std::set<std::string> both;
            std::set_intersection(common->begin(), common->end(), names.begin(), names.end(),
                                  std::inserter(both, both.end()));
            common = std::move(both);
        }
    }
    if (common) f.committed.assign(common->begin(), common->end());
    std::set<std::string> dirty;
    if (auto st = gitmerge::git(worktree, {"status", "--porcelain", "-uall"})) {
        for (std::string_view line : split(*st, '\n')) {
            if (line.size() < 3) continue;
            std::string p = rename_target(trim(line.substr(3)));
            if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
            if (!p.empty()) dirty.insert(std::move(p));
        }
    }
    f.dirty.assign(dirty.begin(), dirty.end());
    std::set<std::string> all(dirty);
    all.insert(f.committed.begin(), f.committed.end());
    f.paths.assign(all.begin(), all.end());
    return f;
}

}  // namespace area

namespace guard {

Fence fence_of_areas(const std::vector<std::string>& globs, const std::vector<std::string>& claimed) {
    Fence f{globs, {}, claimed};
    if (!globs.empty())
        for (auto s : area::SHARED) f.shared.emplace_back(s);
    return f;
}

Fence fence_of(const ArmedChild& child, const std::vector<Claim>& claims) {
    std::vector<std::string> mine;
    for (const auto& c : claims)
        if (c.session_id == child.session_id) mine.push_back(c.path);
    return fence_of_areas(child.areas, mine);
}

std::string Holder::why(std::string_view path) const {
    if (!via) return "it is fenced to ANY PATH (no area recorded), which covers every path on the box";
    if (!area::is_concrete(*via))
        return fmt::format("its fence `{}` EXPANDS to cover {} (`*` spans `/` — the same `case` semantics the "
                           "pre-commit hook matches with)",
                           *via, path);
    return fmt::format("its fence names {} literally", *via);
}

bool holder_glob_match(std::string_view glob, std::string_view path) {
    return match(compile(chars_of(glob), true), chars_of(path));
}

std::vector<Holder> holders_of_path(const std::vector<ArmedChild>& roster, std::string_view path) {
    std::string_view p = trim(path);
    while (p.starts_with("./")) p.remove_prefix(2);
    std::vector<Holder> out;
    if (p.empty()) return out;
    for (const auto& c : roster) {
        if (!still_standing(c)) continue;
        if (c.areas.empty()) {
            out.push_back({c.session_id, c.worktree, std::nullopt});
            continue;
        }
        for (const auto& g : c.areas)
            if (holder_glob_match(trim(g), p)) {
                out.push_back({c.session_id, c.worktree, std::string(trim(g))});
                break;
            }
    }
    return out;
}

namespace {
std::vector<std::string> rows_of(const Fence& f) {
    std::vector<std::string> rows;
    if (!f.declared.empty()) {
        rows.push_back("area: " + join(f.declared, "  "));
        rows.push_back("shared: " + join(f.shared, "  ") +
                       "  ← every FENCED child holds these; `assign --area` neither grants nor revokes them (#0485)");
    } else {
        rows.emplace_back("area: ANY PATH — not partitioned (never recorded)");
    }
    return rows;
}
}  // namespace

std::vector<std::string> fence_rows(const ArmedChild& child, const std::vector<Claim>& claims) {
    const Fence f = fence_of(child, claims);
    auto rows = rows_of(f);
    if (child.strict) rows.emplace_back("STRICT (#0568) — any path outside that area is refused, even one no sibling holds.");
    if (!f.claimed.empty()) rows.push_back("claimed: " + join(f.claimed, "  "));
    return rows;
}

std::vector<std::string> fence_rows_declared_only(const std::vector<std::string>& globs) {
    auto rows = rows_of(fence_of_areas(globs, {}));
    rows.emplace_back("(marker only — `tarn feature guard` adds this child's auto-claimed paths and its STRICT flag)");
    return rows;
}

}  // namespace guard
}  // namespace tarn::crew
