// What a verdict record's claim covers and whether the tree in hand is the tree it judged: the
// record's covered pathspecs, the covered digest (`git ls-tree -r <rev> -- <pathspecs>` piped into
// `git hash-object --stdin`: a digest of a filtered listing, NOT a git tree id, so comparing it with
// `rev^{tree}` mismatches for every record), the EXACT comparison, and the commit id a record is
// filed under. A question git cannot answer is UNKNOWN with its reason, never a match.
// Blocking (git runs); keeps no state; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "gate/verdicts.hpp"

namespace tarn::gate {

// git's standard output (invalid UTF-8 replaced) on exit 0; nothing when it cannot start or fails.
std::optional<std::string> git_text_output(const std::filesystem::path& dir, const std::vector<std::string>& args);
// The same with standard error discarded, trimmed; nothing when the trimmed output is empty.
std::optional<std::string> git_trimmed_output(const std::filesystem::path& dir, const std::vector<std::string>& args);

// `git rev-parse HEAD`, trimmed, when it is at least 40 hexadecimal digits; nothing otherwise.
std::optional<std::string> head_sha(const std::filesystem::path& dir);

// The words of a record's `covers`, split at white space, empty ones dropped.
std::vector<std::string> covered_pathspecs(std::string_view covers);

// The covered digest of `rev` over `pathspecs`; nothing when git fails or the listing is empty
// (the covered paths do not exist at that revision).
std::optional<std::string> covered_digest(const std::filesystem::path& repository, std::string_view rev,
                                          const std::vector<std::string>& pathspecs);

struct ExactAnswer {
    struct Holds {};
    struct Expired { std::string covered_digest, covered_digest_here; };
    struct Unknown { std::string why; };
    std::variant<Holds, Expired, Unknown> v;
};

// Whether `rev` in `repository` has the covered digest the record judged.
ExactAnswer verdict_covers_tree(const std::filesystem::path& repository, const Verdict& verdict, std::string_view rev);

// Whether the upstream moved under the covered paths since the merge base: necessary, never
// sufficient, and askable before a rebase.
struct PredictedAnswer {
    struct Clear {};
    struct Moved { std::vector<std::string> files; };  // git's order
    struct Unknown { std::string why; };
    std::variant<Clear, Moved, Unknown> v;
};

// The tree a record was judged in: its worktree when that is still a git worktree on disk, else
// the reason there is none (a tree nothing can see is not a changed tree).
struct TreeInHand {
    std::optional<std::filesystem::path> path;
    std::string why;  // set when `path` is empty
};
TreeInHand verdict_tree_in_hand(const Verdict& verdict);

// Both questions, kept apart: EXACT of the worktree's HEAD (uncommitted edits do not count) and
// PREDICTED against `upstream`. `judged_in` is the tree's path or the reason it has none.
struct VerdictAnswers {
    ExactAnswer exact;
    PredictedAnswer predicted;
    std::string judged_in;
};
VerdictAnswers verdict_answers(const Verdict& verdict, std::string_view upstream);

// {"state": "holds"} / {"state": "expired", "coveredDigest", "coveredDigestHere"} / {"state": "unknown", "why"}.
Json gate_exact_json(const ExactAnswer& a);
// {"state": "moved", "files"} / {"state": "clear"} / {"state": "unknown", "why"}.
Json gate_predicted_json(const PredictedAnswer& a);

}  // namespace tarn::gate
