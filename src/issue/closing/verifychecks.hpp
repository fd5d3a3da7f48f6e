// The checks a close makes around running a verify command or evidence items, that need nothing
// of the close itself: whether a command is gate-class or runs this very program, the refusal to
// verify with a binary built before the fix, the count a criterion states, the one-line notes on
// reverted fixes and reused ids, and the readers that find a desktop viewport in a command line or
// in what a harness printed (a UI can land and work while nobody finds it at a desktop size).
// Pure except `build_contains_commit`, `connector_commits_behind` and `stale_self_binary_refusal`,
// which run git. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "issue/closing/evidence.hpp"
#include "issue/tracking/gitfacts.hpp"

namespace tarn::issue {

// The width from which a viewport is a desktop one.
inline constexpr uint32_t kDesktopFloor = 1024;

// Some word of the command is, by its file name, `tarn`.
bool verify_runs_self(std::string_view command);
// Why the command is gate-class ("it runs the repo gate (<name>)", "it carries `cargo test`"), or nothing.
std::optional<std::string> verify_gate_class(std::string_view command);

// Whether the commit `build_commit` (this program's, normally) contains `revision`.
MergeAnswer build_contains_commit(const std::filesystem::path& dir, std::string_view revision,
                                  std::string_view build_commit);
// `git rev-list --count <build>..<branch> -- connector/`, when git answers with a number.
std::optional<uint64_t> connector_commits_behind(const std::filesystem::path& root, std::string_view build_commit,
                                                 std::string_view branch);
// The refusal to run the first of `commands` that runs this program with a build that does not
// contain the tip of `branch`; nothing when none runs it, no branch is recorded, or the ancestry
// cannot be told.
std::optional<std::string> stale_self_binary_refusal(const std::filesystem::path& root, std::string_view id,
                                                     const std::vector<std::string>& commands,
                                                     const std::optional<std::string>& branch,
                                                     std::string_view build_commit);

// "1 file that exists, 2 recorded verbatim because they contain shell substitution …", or "nothing resolved".
std::string evidence_resolution_summary(const std::vector<EvidenceItem>& items);
std::string revert_line(std::string_view id, std::string_view fix, std::string_view revert);
std::string id_reuse_line(std::string_view id, std::string_view sha, std::string_view date);
// Some command's output holds a character other than an ASCII digit.
bool evidence_output_not_numeric(const std::vector<EvidenceItem>& items);

// The quantity a criterion states ("3 sites fixed"): a whole number followed by a word. List
// markers ("1." and "2)") are clause numbers, not counts.
std::optional<uint64_t> criterion_count(std::string_view criterion);

struct Viewport {
    uint32_t width = 0, height = 0;
};
struct SizeToken {
    uint32_t width = 0, height = 0;
    std::string text;
};
// The first `<digits>x<digits>` whose two numbers fit 32 bits (the text is not lowered here).
std::optional<SizeToken> size_token(std::string_view text);
// A piece of the text, split at every character that is not an ASCII letter or digit, is one of
// the viewport words (at, viewport, size, window, screen, …).
bool names_viewport_word(std::string_view text);
// Two numbers after `viewport`, `window` or `screen`, else the numbers after `width` and `height`.
std::optional<Viewport> viewport_from_words(std::string_view lower);
// The desktop viewport a command line names ("1440x900", "1280x800" from the width and height
// words, or "desktop"), or nothing.
std::optional<std::string> viewport_of_text(std::string_view text);
// The first output line that introduces a desktop viewport ("rendered at 1440x900"), trimmed.
std::optional<std::string> viewport_line(const std::optional<std::string>& output);
// `printed` is the number of items whose output is not blank.
std::string viewport_refusal(std::string_view id, std::string_view surface, const std::vector<std::string>& items,
                             size_t printed);

}  // namespace tarn::issue
