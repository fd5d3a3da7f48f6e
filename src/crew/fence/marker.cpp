/*
 * Composes, parses and replaces the per-child fence files, and keeps a second directory of pending
 * fences in the same text form. Writers go through compose_marker and replace_marker, and readers
 * split text with marker_lines, so the line prefixes in compose_marker, parse_marker, unborn_of
 * and tombstone must change together. The two directories under the common git directory are the
 * only shared state. A fence starts as a pending file, becomes a marker when armed, and ends with
 * a tombstone appended to that marker; unarmed compares the two directories to find fences that
 * stopped at the first step.
 */
#include "crew/fence/marker.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/debugfmt.hpp"
#include "base/text.hpp"
#include "crew/git.hpp"
#include "crew/members/treefacts.hpp"
#include "platform/files.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

bool usable_session_id(std::string_view id) {
    // The id is joined to a directory as one path component. Refusing separators and the two dot
    // names keeps the result a direct child of that directory. 128 characters pass, 129 do not.
    if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

namespace guard {

namespace {

// Splits on LF and drops one CR before it, so CRLF text parses the same. The views point into
// `text`, which must outlive them. A final newline yields a last empty line ("a\n" gives "a" and
// ""), and empty text yields one empty line.
std::vector<std::string_view> marker_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

// An entry becomes one `area` line, so a line break inside it would start a line of its own:
// "src\ndead x" would read back as an area plus a tombstone. Such entries, and blank ones, are
// dropped without an error.
bool kept_area(std::string_view a) {
    std::string_view t = trim(a);
    return !t.empty() && t.find('\n') == std::string_view::npos && t.find('\r') == std::string_view::npos;
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ", UTC.
std::string iso_now_millis() {
    const uint64_t ms = now_ms();
    std::string s = utc_timestamp_at(static_cast<int64_t>(ms / 1000));
    // The milliseconds go just before the final `Z`, padded to three digits, so a remainder of 45
    // becomes ".045Z". A timestamp of another shape yields "unknown", which still makes a valid
    // `dead` line.
    if (s.empty() || s.back() != 'Z') return "unknown";
    s.insert(s.size() - 1, fmt::format(".{:03}", ms % 1000));
    return s;
}

Result<std::string> read_text(const fs::path& p) {
    auto text = read_marker_file(p);
    if (!text) return fail(text.error());
    // Folds "no such file" into the error path, so callers here have a single failure to test;
    // tombstone needs it to report a missing marker.
    if (!*text) return fail(Error::from_errno(ENOENT));
    return std::move(**text);
}

// `write_private_file_atomic` stages a replacement as `.<name>.tmp-…`; such a file is a write in
// flight (or the residue of a killed one), never a child.
bool writer_temporary(const std::string& name) {
    // Both parts are required: ".s1.tmp-x" is skipped, while "s1.tmp-x" still counts as a child's
    // file.
    return name.size() > 1 && name[0] == '.' && name.find(".tmp-") != std::string::npos;
}

}  // namespace

Result<std::optional<std::string>> read_marker_file(const fs::path& path) {
    return plat::read_untrusted_file(path, 1 << 20);
}

// Tests whether a `dead` line was present, not what it said: a `dead` line with a blank time still
// disarms.
bool still_standing(const ArmedChild& c) { return !c.gone && !c.disarmed; }

std::optional<fs::path> marker_dir(const fs::path& repository) {
    auto common = common_dir(repository);
    if (!common) return std::nullopt;
    return *common / MARKER_REL;
}

std::optional<ArmedChild> parse_marker(std::string_view session_id, std::string_view text) {
    auto lines = marker_lines(text);
    // The first line is the worktree, and without one the text is not a marker.
    if (lines.empty() || trim(lines[0]).empty()) return std::nullopt;
    ArmedChild c;
    c.session_id = std::string(session_id);
    c.worktree = std::string(trim(lines[0]));
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view l = lines[i];
        if (l.starts_with("area ")) {
            std::string_view g = trim(l.substr(5));
            if (!g.empty()) c.areas.emplace_back(g);
        } else if (trim_end(l) == "strict") {
            c.strict = true;
        } else if (l.starts_with("dead ") && !c.disarmed) {
            c.disarmed = std::string(trim(l.substr(5)));
        }
    }
    return c;
}

std::string compose_marker(std::string_view session_id, std::string_view worktree,
                           const std::vector<std::string>& areas, bool strict, const std::vector<std::string>& unborn) {
    // These are views into the caller's strings, valid for the length of this call.
    std::vector<std::string_view> kept;
    for (const auto& a : areas)
        if (kept_area(a)) kept.push_back(trim(a));
    std::string out = fmt::format(
        "{}\n# crew child {} may commit ONLY in the directory above (#0281).\n"
        "# Written by `tarn feature`. Removing this file disarms the guard for that child.\n",
        trim(worktree), session_id);
    // With no usable area the text ends here, so neither `strict` nor `unborn` lines are written.
    if (kept.empty()) return out;
    out += "# AREA (#0477): the lead gave this child these paths and no others. Enforced by the\n"
           "# same hook, so the partition between siblings holds without anyone remembering it.\n";
    for (auto a : kept) out += fmt::format("area {}\n", a);
    if (strict)
        out += "# STRICT (#0568): refuse ANY path outside the areas above, even one no sibling\n"
               "# holds. Without this line the hook asks CONFLICT instead of MEMBERSHIP, and an\n"
               "# unowned path is allowed and claimed for this child.\n"
               "strict\n";
    std::vector<std::string_view> declared;
    for (auto a : kept)
        if (std::any_of(unborn.begin(), unborn.end(), [&](const std::string& u) { return trim(u) == a; }))
            declared.push_back(a);
    if (!declared.empty()) {
        out += "# UNBORN (#1107): the lead DECLARED these areas as not yet written, under\n"
               "# `--area-new`. The hook does not read these lines and must not: the `area` lines\n"
               "# above are the whole fence, so an unborn area converges the moment a path matches\n"
               "# it. This records the DECISION, so the next grant can tell it from a typo.\n";
        for (auto a : declared) out += fmt::format("unborn {}\n", a);
    }
    return out;
}

Result<fs::path> arm_child_declaring(const fs::path& repository, std::string_view session_id,
                                     std::string_view worktree, const std::vector<std::string>& areas, bool strict,
                                     const std::vector<std::string>& unborn) {
    // Every argument check comes before the directory is created, so a refused call leaves nothing
    // on disk.
    if (!usable_session_id(session_id))
        return failf("refusing to arm a crew guard for an unusable session id: {}", debug_quoted(session_id));
    if (trim(worktree).empty()) return failf("refusing to arm a crew guard with no worktree path");
    // The worktree is written as the first line, so a break in it would push the rest of the path
    // onto a line the parser could take for an area, `strict` or `dead`.
    if (worktree.find_first_of("\r\n") != std::string_view::npos)
        return failf("refusing to arm a crew guard for a worktree path holding a line break: {}", debug_quoted(worktree));
    auto dir = marker_dir(repository);
    if (!dir) return failf("not a git repository: {}", repository.string());
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return failf("{}: {}", dir->string(), ec.message());
    const fs::path path = *dir / std::string(session_id);
    // The text is composed afresh and nothing is carried over from an existing marker, so earlier
    // areas and `unborn` lines are lost unless passed again.
    if (auto w = replace_marker(path, compose_marker(session_id, worktree, areas, strict, unborn)); !w) return fail(w.error());
    return path;
}

// A torn marker would read as "not a marker" and silently disarm its child.
Result<void> replace_marker(const fs::path& path, std::string_view text) {
    if (auto w = plat::write_private_file_atomic(path, text); !w)
        return failf("{}: {}", path.string(), w.error().message);
    return {};
}

std::vector<ArmedChild> armed(const fs::path& repository) {
    std::vector<ArmedChild> out;
    auto dir = marker_dir(repository);
    if (!dir) return out;
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A listing that fails midway keeps the markers gathered so far, so the result can be
        // partial.
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (writer_temporary(name)) continue;
        auto text = read_text(it->path());
        if (!text) continue;
        auto c = parse_marker(name, *text);
        if (!c) continue;
        // Asked anew on each call, because the worktree can disappear while its marker stays.
        c->gone = !presence::presence_of(c->worktree).is_live();
        out.push_back(std::move(*c));
    }
    // Directory iteration has no defined order; sorting makes the result repeatable.
    std::sort(out.begin(), out.end(), [](const ArmedChild& a, const ArmedChild& b) { return a.session_id < b.session_id; });
    return out;
}

// Reads the marker text directly, since parse_marker does not keep these lines. An unusable id, a
// missing marker and an unreadable one all give an empty list, the same as a marker with nothing
// declared.
std::vector<std::string> unborn_of(const fs::path& repository, std::string_view session_id) {
    std::vector<std::string> out;
    if (!usable_session_id(session_id)) return out;
    auto dir = marker_dir(repository);
    if (!dir) return out;
    auto text = read_text(*dir / std::string(session_id));
    if (!text) return out;
    for (auto l : marker_lines(*text))
        if (l.starts_with("unborn ")) {
            std::string_view g = trim(l.substr(7));
            if (!g.empty()) out.emplace_back(g);
        }
    return out;
}

namespace {

// The pending file of a worktree: named after its last component, which `feature start` draws
// from a fixed word list (so it is a plain file name).
std::optional<fs::path> pending_path(const fs::path& repository, std::string_view worktree) {
    auto common = common_dir(repository);
    // "/w/fox" gives "fox". A path ending in a slash has an empty last component, fails the name
    // check and gets no pending path.
    const std::string name = fs::path(std::string(trim_end(worktree))).filename().string();
    if (!common || !usable_session_id(name)) return std::nullopt;
    return *common / PENDING_REL / name;
}

std::string slashless(std::string_view p) {
    // Lets "/w/fox/" and "/w/fox" compare equal; a lone "/" is kept. This compares text only and
    // resolves no links.
    std::string out(trim(p));
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

Result<void> write_pending(const fs::path& repository, std::string_view worktree, const std::vector<std::string>& areas) {
    if (worktree.find_first_of("\r\n") != std::string_view::npos)
        return failf("refusing a worktree path holding a line break: {}", debug_quoted(worktree));
    auto path = pending_path(repository, worktree);
    if (!path) return failf("no pending-fence place for {} in {}", worktree, repository.string());
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return failf("{}: {}", path->parent_path().string(), ec.message());
    // The fixed "pending" stands where the session id goes in the explanatory line. Strictness and
    // unborn declarations are not recorded here.
    return replace_marker(*path, compose_marker("pending", worktree, areas, false, {}));
}

void clear_pending(const fs::path& repository, std::string_view worktree) {
    if (auto path = pending_path(repository, worktree)) {
        std::error_code ec;
        // The error is discarded, so clearing an already absent file is harmless, and a failed
        // removal goes unreported.
        fs::remove(*path, ec);
    }
}

std::vector<ArmedChild> unarmed(const fs::path& repository) {
    std::vector<ArmedChild> out;
    auto common = common_dir(repository);
    if (!common) return out;
    std::error_code ec;
    fs::directory_iterator it(*common / PENDING_REL, ec);
    if (ec) return out;
    // Read once before the loop, so all pending files are judged against the same set of markers.
    const auto markers = armed(repository);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (writer_temporary(name)) continue;
        auto text = plat::read_untrusted_file(it->path(), 64 * 1024);
        if (!text || !*text) continue;
        auto c = parse_marker("", **text);
        // A pending fence without areas claims no paths, and one whose worktree is not live has no
        // child to name, so both are left out.
        if (!c || c->areas.empty() || !presence::presence_of(c->worktree).is_live()) continue;
        const std::string key = slashless(c->worktree);
        // Any marker for the worktree hides the pending entry, even one that is disarmed, because
        // still_standing is not consulted.
        if (std::any_of(markers.begin(), markers.end(), [&](const ArmedChild& m) { return slashless(m.worktree) == key; }))
            continue;
        out.push_back(std::move(*c));
    }
    std::sort(out.begin(), out.end(), [](const ArmedChild& a, const ArmedChild& b) { return a.worktree < b.worktree; });
    return out;
}

std::string tombstone_block(std::string_view time) {
    return fmt::format(
        "# DEAD (#0594): this child is no longer a crew member — `tarn crew list` does not list it.\n"
        "# Its fence holds nobody and its areas above are owned by NOBODY; they are free to grant.\n"
        "# Kept rather than deleted so this stays inspectable. Re-arming with `tarn feature assign`\n"
        "# rewrites this file and clears the line.\n"
        "dead {}\n",
        time);
}

Result<void> tombstone(const fs::path& repository, std::string_view session_id) {
    if (!usable_session_id(session_id))
        return failf("refusing to disarm an unusable session id: {}", debug_quoted(session_id));
    auto dir = marker_dir(repository);
    if (!dir) return failf("not a git repository: {}", repository.string());
    const fs::path path = *dir / std::string(session_id);
    auto text = read_text(path);
    if (!text) return failf("{}: {}", path.string(), text.error().message);
    // A second call succeeds without writing, so the first time of death is preserved.
    for (auto l : marker_lines(*text))
        if (l.starts_with("dead ")) return {};
    std::string body = *text;
    if (!body.empty() && body.back() != '\n') body += '\n';
    body += tombstone_block(iso_now_millis());
    return replace_marker(path, body);
}

}  // namespace guard
}  // namespace tarn::crew
