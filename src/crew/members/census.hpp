// Measuring a tree before anything removes it: how many files and bytes it holds, which symlinks
// it contains and where they point, and which session transcripts of legacy `.quarn` stores live
// in it; plus the few operations that carry an unreadable transcript out to a durable directory
// (the rescue root, a reserved name, a verified copy, a best-effort discard).
//
// No walk here ever follows a link: a symlink into the main checkout is reported and counted as a
// link, never entered, so a census cannot leave the measured tree or loop, and a removal built on
// it cannot reach the main checkout. Sums saturate instead of wrapping.
//
// Blocking on the file system, on the caller's thread; keeps no state; thread-safe. The census of
// a large build tree takes tens of seconds, so callers choose when to pay for it.
#pragma once

#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/files.hpp"
#include "skills/bundles/legacy.hpp"

namespace tarn::crew {

struct CensusSymlink {
    std::filesystem::path link;
    std::filesystem::path target;  // absolute, lexically normalised
    bool outside = false;          // the target does not lie inside the measured root
};

// One transcript folder directly inside a `.quarn` directory.
struct TranscriptStore {
    std::string name;
    std::filesystem::path path;
    uint64_t files = 0, bytes = 0;
    bool importable = false;  // some folder under it holds `session.json`
};

struct TreeCensus {
    std::vector<CensusSymlink> symlinks;  // walk order
    std::vector<std::string> names;       // the root's own entries, sorted
    std::vector<TranscriptStore> stores;  // sorted by path
    uint64_t files = 0;                   // non-directory, non-link entries
    uint64_t bytes = 0;                   // their lengths, saturating
    uint64_t bytes_total = 0;             // the same sum, kept for callers that report it apart
    // A file with several names in the tree holds its space once: these count each such file at
    // its first name only. `allocated` is from the blocks the file system gave (a sparse file
    // holds less than its length, a small file a whole block); `apparent` sums lengths.
    uint64_t allocated = 0, apparent = 0;
    uint64_t hard_links = 0;  // files with more than one name (hard links), each counted once
    size_t outside_links() const;
};

// Never fails: what cannot be read is skipped, so the numbers are floors.
TreeCensus tree_census(const std::filesystem::path& root);

struct FileTotals {
    uint64_t files = 0, bytes = 0;
    bool operator==(const FileTotals&) const = default;
};
// Every non-directory, non-link entry under `dir`, links not followed; plain sums.
FileTotals dir_file_totals(const std::filesystem::path& dir);

// The session folders of a store (each holds `session.json`), sorted; "<folder>: <reason>" when
// the folder to list cannot be read. Bundle import and migration read them the same way.
using skills::legacy_session_dirs;

// `$HOME/.tarn/rescued-transcripts`; only HOME is consulted and it must be absolute.
Result<std::filesystem::path> rescue_root();
// "<tree>-<store>" for n 1, "<tree>-<store>-<n>" otherwise.
std::string rescue_dir_name(std::string_view tree, std::string_view store, unsigned n);
// Copies files and directories (links are neither copied nor counted); the first error ends the
// copy, leaving what was written for the caller to discard.
Result<FileTotals> copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination);
// Removes a directory and everything in it (links unlinked, never followed), ignoring errors.
void discard_dir(const std::filesystem::path& path);

// One entry met by `walk_tree`: its directory (as a path text), its name, what it is, and for a
// non-directory its length, modification time (nanoseconds since the epoch), allocated bytes and
// identity (device, inode, number of names).
struct WalkEntry {
    enum class Kind { Directory, Link, Other };
    const std::string& dir;
    std::string_view name;
    Kind kind = Kind::Other;
    bool regular = false;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    uint64_t allocated = 0;  // bytes of the blocks it holds
    uint64_t links = 1;      // names the file has (hard links)
    uint64_t dev = 0, ino = 0;
    std::string path() const;
};
enum class WalkStep { Continue, Skip, Stop };  // Skip: do not descend into this directory
// Depth first from `root` (the most recently found directory next), never following a link: each
// directory is opened with O_NOFOLLOW, so one swapped for a link mid-walk is skipped, not entered.
// Unreadable directories and entries are skipped. At most `budget` entries are visited.
void walk_tree(const std::filesystem::path& root, const std::function<WalkStep(const WalkEntry&)>& visit,
               size_t budget = SIZE_MAX);

// "." dropped, ".." removes the previous component but never the root; no file system access.
std::filesystem::path lexical_normal(const std::filesystem::path& p);
// The file system's canonical path, else the lexical normal form.
std::filesystem::path canonical_or_lexical(const std::filesystem::path& p);
// `p` is `root` or lies below it, comparing whole components.
using plat::path_within;

// "{} B", "{:.0} KB", "{:.1} MB", "{:.2} GB" in steps of 1,024.
std::string human_size(uint64_t bytes);
// Bytes free to an unprivileged writer on the volume holding `path`; nothing when it cannot be asked.
std::optional<uint64_t> volume_free_bytes(const std::filesystem::path& path);

}  // namespace tarn::crew
