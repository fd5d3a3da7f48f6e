/*
 * Turns git's output about a working tree into small values or one report line. tree_state_line
 * joins the HEAD-and-dirty reader with the upstream reader; the other readers stand alone. An
 * answer that takes two git calls need not be one snapshot, since the tree can change between
 * them.
 */
#include "issue/tracking/gitfacts.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/git.hpp"

namespace tarn::issue {

namespace fs = std::filesystem;

namespace {

Result<std::string> git_capture(const fs::path& dir, const crew::GitArgs& args) {
    auto r = crew::git_plain(dir, args);
    if (!r) return r;
    return std::string(trim(*r));
}

}  // namespace

std::string short_sha(std::string_view sha) {
    sha = trim(sha);
    if (sha.empty()) return "(no HEAD)";
    return sha8(sha);
}

std::optional<HeadDirty> git_head_dirty(const fs::path& dir) {
    auto head = crew::git_utc(dir, {"rev-parse", "--short", "HEAD"});
    if (!head) return std::nullopt;
    HeadDirty hd{std::string(trim(*head))};
    // Each non-blank status line counts as one, so three changed paths give 3; a blank piece after
    // a final newline adds nothing.
    if (auto st = crew::git_utc(dir, crew::kStatusArgs))
        for (const auto& l : split(*st, '\n'))
            if (!trim(l).empty()) ++hd.dirty;
    return hd;
}

Result<std::pair<std::string, std::string>> head_and_status(const fs::path& dir) {
    auto head = git_capture(dir, {"rev-parse", "HEAD"});
    auto status = git_capture(dir, crew::kStatusArgs);
    if (head && status) return std::pair{*head, *status};
    // If both calls failed, HEAD's error is the one reported.
    std::string why = !head ? head.error().message : status.error().message;
    if (trim(why).empty()) why = "git gave no reason";
    return std::unexpected(Error(std::move(why)));
}

std::optional<UpstreamLag> upstream_behind(const fs::path& dir) {
    auto up = crew::git_quiet(dir, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
    if (!up) return std::nullopt;
    // Counts what the upstream has and HEAD lacks: a tree 2 ahead and 3 behind gives 3.
    auto count = crew::git_utc(dir, {"rev-list", "--count", fmt::format("HEAD..{}", *up)});
    if (!count) return std::nullopt;
    auto n = parse_u64_decimal(trim(*count));
    if (!n || *n == 0) return std::nullopt;
    return UpstreamLag{*up, *n};
}

std::string tree_state_line(const fs::path& dir) {
    auto hd = git_head_dirty(dir);
    if (!hd) return fmt::format("{} @ unknown (not a git worktree)", dir.string());
    std::string line = hd->dirty > 0 ? fmt::format("{} @ {} ({} dirty)", dir.string(), hd->head, hd->dirty)
                                     : fmt::format("{} @ {}", dir.string(), hd->head);
    // Without an upstream or any lag the line stays as built above.
    if (auto lag = upstream_behind(dir)) line = fmt::format("{}, {} commit(s) behind {}", line, lag->behind, lag->upstream);
    return line;
}

MergeAnswer branch_merged_into_head(const fs::path& dir, std::string_view branch) {
    // The dash test must come first: short-circuiting then keeps such text from commit_resolves.
    if (branch.starts_with("-") || !crew::commit_resolves(dir, branch)) return MergeAnswer::CannotTell;
    switch (crew::is_ancestor(dir, branch, "HEAD")) {
        case crew::Ancestry::Yes: return MergeAnswer::Merged;
        case crew::Ancestry::No: return MergeAnswer::NotMerged;
        // Leaves the switch for CannotTell, so an undecided ancestry is not reported as NotMerged.
        case crew::Ancestry::Unknown: break;
    }
    return MergeAnswer::CannotTell;
}

}  // namespace tarn::issue
