// "Is any of these paths uncommitted work in any of these worktrees?", asked by the pre-commit
// hook for every live sibling at once (`tarn feature guard --uncommitted`). The answer is the one
// `git status --porcelain -uall -- <paths>` gives in each worktree, read the way the hook reads
// it; but where a worktree's own index and the file system settle a path beyond doubt (the index
// entry against HEAD's tree, the entry's stat data against the file), no git runs there. HEAD's
// trees come from one `git cat-file --batch` for all worktrees; a worktree where anything is
// unusual (a racy entry, a file that is not in the index, a conflict, a sparse or split index, a
// path that is a directory, a pair that rename detection could join) is asked with that same
// `git status`, so every answer stays git's.
// Thread-safe: no state; blocking (file reads, git).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::crew::guard {

// A free path as the hook's lists carry it: a line feed inside a path travels as \001.
std::string real_path(std::string_view listed);

// One worktree's porcelain lines for the asked paths, and whether git had to be run for them.
struct TreeStatus {
    std::vector<std::string> lines;
    bool from_git = false;
};

// For each worktree (in order), its status lines for `listed` (the hook's form of the paths).
// `common` is the repository's common git directory, which every worktree must share to be
// answered without git.
std::vector<TreeStatus> tree_statuses(const std::filesystem::path& common, const std::vector<std::string>& worktrees,
                                      const std::vector<std::string>& listed);

// `git status` run there as the hook runs it (the repository's environment variables dropped);
// no lines when it fails.
std::vector<std::string> git_status_lines(const std::filesystem::path& worktree, const std::vector<std::string>& listed);

struct HeldRow {
    size_t tree = 0, path = 0;  // indexes into the worktrees and the paths
};
// The hook's reading of status lines: the text after the first three characters, the part after
// the last " -> ", one pair of surrounding double quotes dropped; every listed path equal to it is
// held, in the order of the lines and then of the paths.
void held_rows(size_t tree, const std::vector<std::string>& lines, const std::vector<std::string>& listed,
               std::vector<HeldRow>& out);

// The whole answer, in the hook's order.
std::vector<HeldRow> uncommitted(const std::filesystem::path& common, const std::vector<std::string>& worktrees,
                                 const std::vector<std::string>& listed);

// The verb's side: reads the common directory, the worktrees, an empty line and the paths (the
// hook's form) from standard input, one per line, and prints one "<tree> <path>" line (both
// counted from 1) per held path, then UNCOMMITTED_END, which tells the hook the answer is whole.
inline constexpr std::string_view UNCOMMITTED_END = "tarnkit-crew-guard: uncommitted answered";
void answer_uncommitted();

// "Does a live sibling hold any of these staged paths?", asked by the pre-commit hook once for every
// staged path outside the committing child's area (`tarn feature guard --held`). It answers the
// hook's three questions as the hook would ask them one path at a time: a live sibling's declared
// area (its globs, matched as the hook's `case` matches them), a claim link naming a live sibling,
// and — only when neither holds any path — uncommitted work in a live sibling's worktree (above).
// The claim links are read here too, so the hook starts no `readlink` for a path this child holds.
struct LiveSibling {
    std::string id, worktree;
    std::vector<std::string> globs;
};

struct HeldInput {
    std::filesystem::path common;  // the repository's common git directory
    std::string self;              // the committing child
    std::vector<LiveSibling> siblings;
    std::vector<std::string> listed;  // the paths in the hook's form (a line feed travels as \001)
};

enum class HeldWhy { Area, Claim, Uncommitted };
struct HeldPath {
    size_t path = 0, sibling = 0;  // indexes into `listed` and `siblings`
    HeldWhy why = HeldWhy::Area;
    std::string glob;  // the area glob that matched, for HeldWhy::Area
};

struct HeldAnswer {
    std::vector<HeldPath> rows;  // in the order the hook reports them
    std::vector<size_t> mine;    // paths whose claim (under the name the hook writes) is this child's
};

HeldAnswer held(const HeldInput& in);

// The verb's side: reads the common directory, this child's id, the hook's sibling records ("S <id>",
// "W <worktree>", "A <glob>", a sibling's globs after its worktree), an empty line and the paths from
// standard input, one per line; prints "A <path> <sibling> <glob>", "C <path> <sibling>" and
// "U <path> <sibling>" (both counted from 1) per held path, "M <path>" per path already this
// child's, then HELD_END, which tells the hook the answer is whole. With `live` the records are
// the hook's marker pass as it prints them (this child's "o"/"a"/"s" lines, then each sibling's
// "A <glob>" lines, "W <worktree>" and "M <id>"), the hook's test of a live tree is made here, and
// the answer begins with "S <id>" for each live sibling, in order, and "R <n>" for the others.
inline constexpr std::string_view HELD_END = "tarnkit-crew-guard: held answered";
void answer_held(bool live = false);

}  // namespace tarn::crew::guard
