#include "skills/skills.hpp"

#include <algorithm>
#include <system_error>

#include "base/text.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"

namespace tarn::skills {

namespace fs = std::filesystem;

const FrontMatterValue* SkillFrontMatter::find(std::string_view key) const {
    for (const auto& [k, v] : entries)
        if (k == key) return &v;
    return nullptr;
}

std::optional<std::string> SkillFrontMatter::text(std::string_view key) const {
    const FrontMatterValue* v = find(key);
    if (!v || !std::holds_alternative<std::string>(*v)) return std::nullopt;
    return std::get<std::string>(*v);
}

void SkillFrontMatter::set(std::string key, FrontMatterValue value) {
    for (auto& [k, v] : entries)
        if (k == key) {
            v = std::move(value);
            return;
        }
    entries.emplace_back(std::move(key), std::move(value));
}

fs::path claude_skills_dir() {
    const auto home = user_home_dir();
    return (home ? *home : fs::path(".")) / ".claude" / "skills";
}

bool valid_skill_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    if (name.find("--") != std::string_view::npos) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(name.front()) || !alnum(name.back())) return false;
    return std::ranges::all_of(name, [&](char c) { return alnum(c) || c == '-'; });
}

namespace {

bool is_blank(std::string_view line) { return trim(line).empty(); }

size_t indent_of(std::string_view line) {
    size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    return n;
}

void upsert(FrontMatterMap& map, std::string key, std::string value) {
    for (auto& [k, v] : map)
        if (k == key) {
            v = std::move(value);
            return;
        }
    map.emplace_back(std::move(key), std::move(value));
}

// A `|` or `>` value takes the more indented lines after line `at`; `at` is moved past them.
std::optional<std::string> block_value(std::string_view text, const std::vector<std::string_view>& lines, size_t& at) {
    if (text.empty() || (text[0] != '|' && text[0] != '>')) return std::nullopt;
    std::string_view after = text.substr(1);
    while (!after.empty() && (after[0] == '+' || after[0] == '-')) after.remove_prefix(1);
    after = trim(after);
    if (!after.empty() && after[0] != '#') return std::nullopt;
    const bool folded = text[0] == '>';
    size_t first = at + 1;
    while (first < lines.size() && is_blank(lines[first])) ++first;
    if (first >= lines.size()) return std::string();
    const size_t ind = indent_of(lines[first]);
    if (ind == 0) return std::string();
    std::vector<std::string_view> taken;
    size_t j = at + 1;
    for (; j < lines.size(); ++j) {
        std::string_view line = lines[j];
        if (is_blank(line)) {
            taken.emplace_back();
            continue;
        }
        if (indent_of(line) < ind) break;
        taken.push_back(line.substr(ind));
    }
    at = j - 1;
    std::string out;
    for (size_t k = 0; k < taken.size(); ++k) {
        if (!folded) {
            if (k) out += '\n';
            out += taken[k];
        } else if (taken[k].empty()) {
            out += '\n';
        } else {
            if (!out.empty() && out.back() != '\n') out += ' ';
            out += taken[k];
        }
    }
    return out;
}

std::string read_value(std::string_view text, const std::vector<std::string_view>& lines, size_t& at) {
    if (auto block = block_value(text, lines, at)) return *block;
    while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

std::optional<SkillFrontMatter> skill_frontmatter(std::string_view text) {
    if (!text.starts_with("---")) return std::nullopt;
    std::string_view rest = text.substr(3);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    if (rest.empty() || rest[0] != '\n') return std::nullopt;
    rest.remove_prefix(1);
    const size_t close = rest.find("\n---");
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view block = rest.substr(0, close);

    std::vector<std::string_view> lines;
    for (size_t start = 0;;) {
        const size_t nl = block.find('\n', start);
        std::string_view line = block.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }

    SkillFrontMatter out;
    std::optional<std::string> pending_key;
    std::optional<FrontMatterMap> pending_map;
    auto close_pending = [&] {
        if (pending_key && pending_map) out.set(std::move(*pending_key), std::move(*pending_map));
        pending_key.reset();
        pending_map.reset();
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::string_view trimmed = trim(line);
        if (trimmed.empty() || trimmed[0] == '#') continue;
        if ((line[0] == ' ' || line[0] == '\t') && pending_key && pending_map) {
            const size_t colon = trimmed.find(':');
            if (colon == std::string_view::npos) continue;
            std::string key(trim(trimmed.substr(0, colon)));
            upsert(*pending_map, std::move(key), read_value(trim(trimmed.substr(colon + 1)), lines, i));
            continue;
        }
        close_pending();
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string key(trim(line.substr(0, colon)));
        const std::string_view value = trim(line.substr(colon + 1));
        if (value.empty()) {
            pending_key = std::move(key);
            pending_map.emplace();
        } else {
            out.set(std::move(key), read_value(value, lines, i));
        }
    }
    close_pending();
    return out;
}

std::string truncate_ellipsis(std::string_view text, size_t max) { return utf8_clip(text, max, "..."); }

std::string skills_table_render(const std::vector<std::vector<std::string>>& rows, const std::vector<size_t>& widths) {
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size() && c < widths.size(); ++c) {
            if (c) line += ' ';
            std::string cell = truncate_ellipsis(row[c], widths[c]);
            const size_t len = utf8_length(cell);
            line += cell;
            if (len < widths[c]) line.append(widths[c] - len, ' ');
        }
        out += trim_end(line);
        out += '\n';
    }
    return out;
}

std::optional<std::string> skill_file_read(const fs::path& path) {
    auto read = plat::read_untrusted_file(path, kSkillFileMax);
    if (!read || !*read) return std::nullopt;
    return std::move(**read);
}

std::string skills_list_text(const fs::path& dir) {
    std::vector<std::pair<std::string, fs::path>> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code tec;
        if (!it->is_symlink(tec) && it->is_directory(tec))
            found.emplace_back(utf8_lossy(it->path().filename().native()), it->path());
    }
    if (found.empty()) return "No skills installed.\nInstall one with: tarn skills install <name>\n";
    std::ranges::sort(found, {}, [](const auto& f) { return f.second.filename().native(); });

    std::vector<std::vector<std::string>> rows{{"NAME", "DESCRIPTION", "STATUS"}};
    for (const auto& [name, path] : found) {
        const auto text = skill_file_read(path / "SKILL.md");
        std::string description = "-";
        std::string status = "ok";
        if (!text || !is_valid_utf8(*text)) {
            status = "missing SKILL.md";
        } else if (auto fm = skill_frontmatter(*text); !fm) {
            status = "invalid frontmatter";
        } else if (auto d = fm->text("description")) {
            description = truncate_ellipsis(*d, 45);
        }
        rows.push_back({terminal_safe_line(name), terminal_safe_line(description), status});
    }
    return skills_table_render(rows, {25, 45, 20});
}

void skills_list() { plat::print_out(skills_list_text(claude_skills_dir())); }

}  // namespace tarn::skills
