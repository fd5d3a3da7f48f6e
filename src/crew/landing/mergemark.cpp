/*
 * Writes, removes and reads back a three-line note in the checkout's git directory, then weighs it
 * against HEAD, MERGE_HEAD and the index to recognise a half-finished merge as our own. The note
 * must be written with the HEAD from before the merge, because later checks read a moved HEAD as a
 * sign that the merge was committed. The reading side repairs nothing: it returns a sentence
 * holding the command to run, or nothing when any piece of the evidence fails to match.
 */
#include "crew/landing/mergemark.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/git.hpp"
#include "platform/files.hpp"

namespace tarn::crew::mergemark {

namespace fs = std::filesystem;

namespace {

// Git may answer with a path relative to the directory it ran in, so a relative answer is joined
// to `root`, not to this process's own directory.
std::optional<fs::path> note_path(const fs::path& root) {
    auto p = git_quiet(root, {"rev-parse", "--git-path", std::string(NAME)});
    if (!p) return std::nullopt;
    fs::path path(*p);
    return path.is_absolute() ? path : root / path;
}

struct Note {
    std::string branch, tip, head;
};

// A note missing any of its three fields counts as no note, so a damaged one never claims a merge.
std::optional<Note> read_note(const fs::path& root) {
    auto path = note_path(root);
    if (!path) return std::nullopt;
    auto text = plat::read_untrusted_file(*path, 4096);
    if (!text || !*text) return std::nullopt;
    Note n;
    for (const std::string& raw : split(**text, '\n')) {
        std::string_view line = trim_end(raw);
        if (line.starts_with("branch ")) n.branch = line.substr(7);
        else if (line.starts_with("tip ")) n.tip = line.substr(4);
        else if (line.starts_with("head ")) n.head = line.substr(5);
    }
    if (n.branch.empty() || n.tip.empty() || n.head.empty()) return std::nullopt;
    return n;
}

// An empty string means the name did not resolve, which is how own_leftover learns that no
// MERGE_HEAD exists.
std::string rev(const fs::path& root, std::string_view name) {
    return git_quiet(root, {"rev-parse", "--verify", "--quiet", "--end-of-options", std::string(name)}).value_or("");
}

}  // namespace

void write(const fs::path& root, std::string_view branch, std::string_view tip, std::string_view head) {
    if (auto path = note_path(root))
        (void)plat::write_private_file_atomic(*path, fmt::format("branch {}\ntip {}\nhead {}\n", branch, tip, head));
}

void clear(const fs::path& root) {
    if (auto path = note_path(root)) {
        std::error_code ec;
        fs::remove(*path, ec);
    }
}

std::optional<std::string> own_leftover(const fs::path& root) {
    auto n = read_note(root);
    if (!n) return std::nullopt;
    const std::string head = rev(root, "HEAD");
    const std::string merge_head = rev(root, "MERGE_HEAD");
    if (!merge_head.empty()) {
        // Somebody else's merge is in progress when the tips differ, whatever the note says.
        if (merge_head != n->tip) return std::nullopt;
        // HEAD has moved and already contains the tip, so the commit exists and only the merge
        // state remains.
        if (head != n->head && is_ancestor(root, merge_head, head) == Ancestry::Yes)
            return fmt::format("a MERGE_HEAD left by this program's own `feature merge` of {}, which was killed after "
                               "the merge was COMMITTED ({}); only git's merge state is left over, and clearing it "
                               "keeps the commit — repair: git merge --abort",
                               n->branch, head.substr(0, 12));
        if (head == n->head)
            return fmt::format("an uncommitted merge of {} left by this program's own `feature merge`, which was "
                               "killed before it committed (nothing of a peer's is in it) — repair: git merge --abort",
                               n->branch);
        return std::nullopt;
    }
    if (head != n->head) return std::nullopt;
    // No merge in progress, but the index may hold the merge's result: ours only when it is exactly it.
    auto staged = git_quiet(root, {"write-tree"});
    // Recomputes the merge from the noted commits, to compare its tree with the one the index
    // holds now.
    auto merged = merge_tree_write_tree(root, n->head, n->tip);
    const std::string head_tree = rev(root, "HEAD^{tree}");
    // An index equal to HEAD's tree has nothing staged, so there is nothing to report.
    if (!staged || !merged || *staged == head_tree) return std::nullopt;
    if (*staged != std::string(trim(*merged))) return std::nullopt;
    return fmt::format("the merge of {} STAGED with no merge in progress, left by this program's own `feature merge` "
                       "that was killed mid-way (the index is exactly that merge's result) — repair: git read-tree -m "
                       "-u {} HEAD",
                       n->branch, *staged);
}

}  // namespace tarn::crew::mergemark
