// Skills installed on this computer: where they live (`<user home>/.claude/skills`), how the front
// matter of a `SKILL.md` is read, which names a skill may carry, the listing `tarn skills list`
// prints and the fixed-width table every skill command prints its rows in.
// Pure functions apart from the reads of the skills directory; thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace tarn::skills {

// A front-matter value: a text, or a one-level map of texts (both in the order written). There are
// no numbers, booleans or lists: `siblings: [a, b]` is the text "[a, b]".
using FrontMatterMap = std::vector<std::pair<std::string, std::string>>;
using FrontMatterValue = std::variant<std::string, FrontMatterMap>;

// The keys of a `SKILL.md` front matter in first-seen order; a repeated key keeps its first
// position and takes the last value.
struct SkillFrontMatter {
    std::vector<std::pair<std::string, FrontMatterValue>> entries;

    const FrontMatterValue* find(std::string_view key) const;
    // The key's text; nothing when it is absent or holds a map.
    std::optional<std::string> text(std::string_view key) const;
    void set(std::string key, FrontMatterValue value);
};

// Every file a skill command reads from the skills directory is bounded by this: the largest
// shipped text is far below it, and a planted huge file or FIFO must not stall a listing.
inline constexpr size_t kSkillFileMax = 4 * 1024 * 1024;

// `<user home>/.claude/skills`; `./.claude/skills` when no home is known. Nothing creates it here.
std::filesystem::path claude_skills_dir();

// 1 to 64 bytes of a-z, 0-9 and "-", starting and ending with a letter or digit, no "--". The one
// check that keeps a name from climbing out of the skills directory.
bool valid_skill_name(std::string_view name);

// The front matter of a `SKILL.md`: the file must open with "---" (spaces and tabs may follow, then
// a line feed; a carriage return there means none) and the block ends at the first later line
// beginning with "---". Nothing when the text has no such block; never fails otherwise.
std::optional<SkillFrontMatter> skill_frontmatter(std::string_view text);

// At most `max` characters kept; a longer text keeps its first max-3 and ends in "...".
std::string truncate_ellipsis(std::string_view text, size_t max);

// Each cell cut to its column's width and padded to it (in characters), cells joined by one space,
// trailing blanks dropped, one line per row in the order given.
std::string skills_table_render(const std::vector<std::vector<std::string>>& rows, const std::vector<size_t>& widths);

// The `tarn skills list` text for a skills directory: one row per subdirectory (links are not
// followed) sorted by name, with its description and whether its `SKILL.md` reads. An unreadable
// directory lists as empty. Names and descriptions are escaped for the terminal.
std::string skills_list_text(const std::filesystem::path& dir);
// Prints skills_list_text of the skills directory; never fails.
void skills_list();

// Reads a file of the skills directory: a regular file, not through a link at its own name, at most
// kSkillFileMax bytes. Nothing when it is absent or cannot be read that way.
std::optional<std::string> skill_file_read(const std::filesystem::path& path);

}  // namespace tarn::skills
