/*
 * Runs git in a checkout and turns its answers into facts and into lines for people: head and
 * dirty count, lag behind the upstream, whether a branch is merged, and whether it has reached
 * `origin`. Measuring and wording are kept apart for the push question: base_remote_divergence
 * returns a PushState and push_state_line phrases it. There, a commit count that cannot be read
 * becomes Unknown and is not taken for zero, since zero would claim that the work is on the
 * remote.
 */
#include "issue/gitfacts.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/shellquote.hpp"
#include "base/text.hpp"
#include "crew/base.hpp"
#include "crew/git.hpp"

namespace tarn::issue {

namespace fs = std::filesystem;

namespace {

// Takes off the newline git ends its output with, so callers can compare or print the text
// directly; a failure is passed on unchanged.
Result<std::string> git_capture(const fs::path& dir, const crew::GitArgs& args) {
    auto r = crew::git_plain(dir, args);
    if (!r) return r;
    return std::string(trim(*r));
}

// Accepts a value only when the whole trimmed text is a number. from_chars stops at the first
// character that does not fit, so `12x` leaves `p` short of the end and is refused; 4294967296 is
// one more than 32 bits hold and reports "number out of range". `why` is written on failure only.
std::optional<uint32_t> parse_u32(std::string_view s, std::string& why) {
    s = trim(s);
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
        why = ec == std::errc::result_out_of_range ? "number out of range" : fmt::format("not a number: `{}`", s);
        return std::nullopt;
    }
    return v;
}

}  // namespace

// substr stops at the end of a shorter string, so an id of fewer than eight characters comes back
// whole.
std::string short_sha(std::string_view sha) {
    sha = trim(sha);
    if (sha.empty()) return "(no HEAD)";
    return std::string(sha.substr(0, 8));
}

std::optional<HeadDirty> git_head_dirty(const fs::path& dir) {
    auto head = crew::git_utc(dir, {"rev-parse", "--short", "HEAD"});
    if (!head) return std::nullopt;
    HeadDirty hd{std::string(trim(*head))};
    if (auto st = crew::git_utc(dir, {"status", "--porcelain"}))
        for (const auto& l : split(*st, '\n'))
            if (!trim(l).empty()) ++hd.dirty;
    return hd;
}

// Both commands run even if the first fails, and the head's error is the one reported when both
// do. A blank message is replaced, so the caller has some reason to print.
Result<std::pair<std::string, std::string>> head_and_status(const fs::path& dir) {
    auto head = git_capture(dir, {"rev-parse", "HEAD"});
    auto status = git_capture(dir, {"status", "--porcelain"});
    if (head && status) return std::pair{*head, *status};
    std::string why = !head ? head.error().message : status.error().message;
    if (trim(why).empty()) why = "git gave no reason";
    return std::unexpected(Error(std::move(why)));
}

// `HEAD..upstream` counts commits the upstream has and HEAD lacks, so local commits ahead of it do
// not show. nullopt covers no upstream, an unreadable count and a count of zero alike; read it as
// "nothing to report", not as "up to date".
std::optional<UpstreamLag> upstream_behind(const fs::path& dir) {
    auto up = crew::git_quiet(dir, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
    if (!up) return std::nullopt;
    auto count = crew::git_utc(dir, {"rev-list", "--count", fmt::format("HEAD..{}", *up)});
    if (!count) return std::nullopt;
    auto n = parse_u64_decimal(trim(*count));
    if (!n || *n == 0) return std::nullopt;
    return UpstreamLag{*up, *n};
}

// With two dirty files and three missing commits the line reads `/w/app @ 1a2b3c4 (2 dirty), 3
// commit(s) behind origin/main`. The lag is asked for only once a head is known.
std::string tree_state_line(const fs::path& dir) {
    auto hd = git_head_dirty(dir);
    if (!hd) return fmt::format("{} @ unknown (not a git worktree)", dir.string());
    std::string line = hd->dirty > 0 ? fmt::format("{} @ {} ({} dirty)", dir.string(), hd->head, hd->dirty)
                                     : fmt::format("{} @ {}", dir.string(), hd->head);
    if (auto lag = upstream_behind(dir)) line = fmt::format("{}, {} commit(s) behind {}", line, lag->behind, lag->upstream);
    return line;
}

MergeAnswer branch_merged_into_head(const fs::path& dir, std::string_view branch) {
    // A name with a leading dash could be read by git as an option. Checking that the branch
    // resolves comes first, so that a missing branch is reported as CannotTell and not as
    // NotMerged.
    if (branch.starts_with("-") || !crew::commit_resolves(dir, branch)) return MergeAnswer::CannotTell;
    switch (crew::is_ancestor(dir, branch, "HEAD")) {
        case crew::Ancestry::Yes: return MergeAnswer::Merged;
        case crew::Ancestry::No: return MergeAnswer::NotMerged;
        case crew::Ancestry::Unknown: break;
    }
    return MergeAnswer::CannotTell;
}

// Returns the remote spelling, then the local name if there is one: `main` gives `origin/main` and
// `main`, while `origin/main` gives itself and nothing. Callers use the empty second part as the
// sign that no local branch was named.
std::pair<std::string, std::optional<std::string>> remote_tracking_spelling(std::string_view name) {
    if (name.starts_with("origin/")) return {std::string(name), std::nullopt};
    return {fmt::format("origin/{}", name), std::string(name)};
}

// Compares the local branch with this repository's own copy of `origin/<name>`, so the answer is
// as fresh as the last fetch or push. The order matters: a missing `origin` and an unresolved name
// are settled before any commits are counted.
PushState base_remote_divergence(const fs::path& dir, std::string_view branch) {
    auto remotes = crew::gitmerge::git(dir, {"remote"});
    if (!remotes) return {PushState::Unknown{fmt::format("`git remote` failed: {}", remotes.error().message)}};
    bool origin = false;
    for (const auto& l : split(*remotes, '\n'))
        if (trim(l) == "origin") origin = true;
    if (!origin) return {PushState::NoOrigin{}};
    // A name that git would read as an option resolves to nothing here.
    const crew::BaseResolution res =
        branch.starts_with("-") ? crew::BaseResolution{} : crew::gitmerge::resolve_base(dir, branch);
    const crew::BaseCandidate* local = nullptr;
    bool any_remote = false;
    // The first candidate that is not remote-tracking becomes the local side. If there is none, a
    // remote-tracking candidate alone is enough to answer OnRemote.
    for (const auto& c : res.candidates) {
        if (c.remote_tracking) any_remote = true;
        else if (!local) local = &c;
    }
    if (!local) {
        if (any_remote) return {PushState::OnRemote{}};
        return {PushState::Unknown{fmt::format(
            "base `{0}` resolves to no ref in this repo — neither `{1}` nor `{0}` exists here, so whether the remote holds "
            "it was never measured",
            branch, remote_tracking_spelling(branch).first)}};
    }
    const std::string L = local->name;
    const std::string R = remote_tracking_spelling(L).first;
    // Without a remote ref there is nothing to count against, so the 0 is a filler and `true` is
    // the part that carries the meaning.
    if (!crew::commit_resolves(dir, R)) return {PushState::NotPushed{0, true}};
    const std::string ahead_range = fmt::format("{}..{}", R, L);
    // `--end-of-options` keeps the range from being read as an option, and the closing `--` keeps
    // it from being read as a path.
    auto ahead_out = crew::gitmerge::git(dir, {"rev-list", "--count", "--end-of-options", ahead_range, "--"});
    if (!ahead_out)
        return {PushState::Unknown{fmt::format("`git rev-list --count {}` failed: {}", ahead_range, ahead_out.error().message)}};
    std::string why;
    auto ahead = parse_u32(*ahead_out, why);
    if (!ahead) return {PushState::Unknown{fmt::format("could not read `git rev-list --count {}`: {}", ahead_range, why)}};
    // Nothing local is missing from the remote, so the answer is OnRemote even if the remote has
    // moved further; the other direction is not counted.
    if (*ahead == 0) return {PushState::OnRemote{}};
    const std::string behind_range = fmt::format("{}..{}", L, R);
    auto behind_out = crew::gitmerge::git(dir, {"rev-list", "--count", "--end-of-options", behind_range, "--"});
    // A failed command and an unreadable number both end as nullopt here. Otherwise 2 ahead and 3
    // behind give Diverged{2, 3}, and 2 ahead and 0 behind give NotPushed{2, false}.
    std::optional<uint32_t> behind = behind_out ? parse_u32(*behind_out, why) : std::nullopt;
    if (!behind)
        return {PushState::Unknown{fmt::format(
            "local {0} is {1} commit(s) ahead of origin/{0}, but `git rev-list --count {2}` could not say whether the "
            "remote has also moved, so a fast-forward cannot be told from a divergence",
            L, *ahead, behind_range)}};
    if (*behind > 0) return {PushState::Diverged{*ahead, *behind}};
    return {PushState::NotPushed{*ahead, false}};
}

// Picks the sentence by the type held in the variant. The last `else` serves Unknown and reads
// `s.reason`, so a new alternative without that field fails to compile until it gets its own
// branch. Names placed in suggested commands go through shell_word, so that they can be pasted
// into a shell.
std::string push_state_line(const PushState& state, std::string_view branch) {
    const auto [R, L] = remote_tracking_spelling(branch);
    return std::visit(
        [&](const auto& s) -> std::string {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, PushState::NoOrigin>)
                return fmt::format("No `origin` remote here, so local {} is as far as this work travels.", branch);
            else if constexpr (std::is_same_v<T, PushState::OnRemote>)
                return fmt::format("On the remote: {} holds this work.", R);
            else if constexpr (std::is_same_v<T, PushState::NotPushed>) {
                // Must come before the next test, which dereferences `L`: for a name such as
                // `origin/main` it is empty, and no local branch can be offered for a push.
                if (s.remote_ref_missing && !L)
                    return fmt::format(
                        "⚠ CANNOT TELL — `{}` is already a remote-tracking spelling, so there is no local branch here "
                        "for a push to move and no push is offered. Ask the remote directly: git ls-remote --heads "
                        "origin",
                        branch);
                if (s.remote_ref_missing)
                    return fmt::format(
                        "⚠ NOT PUSHED — there is no {} at all, so NONE of {} is on the remote and this work reaches "
                        "nobody. Run: git push -u origin {}",
                        R, *L, shell_word(*L));
                if (!L)
                    return fmt::format(
                        "⚠ CANNOT TELL — `{}` is already a remote-tracking spelling, so the {} commit(s) measured "
                        "cannot be attributed to a local branch and no push is offered. Ask the remote directly: git "
                        "ls-remote --heads origin",
                        branch, s.ahead);
                return fmt::format(
                    "⚠ NOT PUSHED — {} commit(s) on local {} that {} has never seen; this work is on this machine "
                    "only. Run: git push origin {}",
                    s.ahead, *L, R, shell_word(*L));
            } else if constexpr (std::is_same_v<T, PushState::Diverged>)
                return fmt::format(
                    "⚠ NOT PUSHED, and local {0} has DIVERGED from origin/{0} — local holds {1} commit(s) the remote "
                    "has never seen while the remote holds {2} that local does not. No push command is offered: a "
                    "plain push would be refused as a non-fast-forward, and forcing it would publish every other "
                    "unpushed commit on this ref. See both sides first: git log --oneline --left-right {3}",
                    branch, s.ahead, s.behind, shell_word(fmt::format("{}...{}", R, branch)));
            else
                return fmt::format(
                    "⚠ REMOTE STATE UNKNOWN ({}) — this work may be on this machine only. Check: git log {}", s.reason,
                    shell_word(fmt::format("{}..{}", R, branch)));
        },
        state.v);
}

}  // namespace tarn::issue
