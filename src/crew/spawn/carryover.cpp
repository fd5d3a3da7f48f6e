/*
 * Answers whether the work on a child's branch has reached the base. carry_over first looks at
 * what HEAD carries now; when that is nothing, behind_reset searches the branch's reflog for tips
 * it had before a reset, since a recycled branch looks empty whatever it once held. Commits
 * matched by subject alone go through rebased_or_unknown, which wants git's comparison of the
 * changes as well. Whatever cannot be established becomes Unknown with a reason.
 */
#include "crew/spawn/carryover.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "base/shellquote.hpp"
#include "base/text.hpp"
#include "crew/spawn/base.hpp"
#include "crew/git.hpp"
#include "crew/members/treefacts.hpp"
#include "crew/gates/unlanded.hpp"

namespace tarn::crew::recycle {

namespace fs = std::filesystem;

namespace {

using W = WorkOnBase;

// Bounds the git work, as each examined tip costs at least one comparison with the base.
constexpr size_t kTipsExamined = 8;
// Limits only how many commits are spelled out; the counts in the message stay complete.
constexpr size_t kListed = 3;

// The commits `git cherry <upstream> <rev>` marks "+": their change is on no commit of upstream.
Result<uint32_t> cherry_plus(const fs::path& dir, std::string_view upstream, std::string_view rev) {
    auto out = gitmerge::git(dir, {"cherry", "--end-of-options", std::string(upstream), std::string(rev)});
    // The error is passed on and not counted as 0, because 0 would read as proof that every change
    // is on the base.
    if (!out) return std::unexpected(out.error());
    uint32_t n = 0;
    for (const auto& line : split(*out, '\n'))
        if (trim(line).starts_with("+")) ++n;
    return n;
}

// A subject match is a claim, not a proof: the mend asks git cherry too, and any change it cannot
// find on the base makes the answer unknown rather than "merged".
W rebased_or_unknown(const fs::path& dir, std::string_view upstream, std::string_view rev, uint32_t count) {
    auto plus = cherry_plus(dir, upstream, rev);
    if (!plus)
        return {W::Unknown{fmt::format("all {} commit(s) match `{}` by subject, but `git cherry` could not confirm "
                                       "their changes: {}",
                                       count, upstream, plus.error().message)}};
    if (*plus > 0)
        return {W::Unknown{fmt::format("all {} commit(s) match `{}` by subject, but `git cherry` finds {} whose change "
                                       "is on no commit there — a matching subject alone does not show the work landed",
                                       count, upstream, *plus)}};
    return {W::Rebased{count}};
}

// Expects a branch with nothing ahead of the base now, and asks what it carried earlier. Each
// Unknown made through `wrap` opens with the same explanation of why the present count is no
// answer.
W behind_reset(const fs::path& wt, std::string_view branch, std::string_view base) {
    auto wrap = [&](const std::string& clause) {
        return W{W::Unknown{fmt::format("your branch was `git reset --hard` onto {} when it was recycled, so counting "
                                        "what it carries NOW answers nothing about what it carried THEN — {}",
                                        base, clause)}};
    };
    const BaseResolution res = gitmerge::resolve_base(wt, base);
    if (res.candidates.empty())
        return wrap(fmt::format("and `{}` resolves to no ref in this worktree, so there was nothing to compare it "
                                "against either",
                                base));
    // The remote-tracking ref is preferred, since work found there has left this machine; the
    // first candidate stands in when there is none.
    const BaseCandidate* ref = &res.candidates.front();
    for (const auto& c : res.candidates)
        if (c.remote_tracking) { ref = &c; break; }
    const BaseCandidate* local = nullptr;
    for (const auto& c : res.candidates)
        if (!c.remote_tracking) { local = &c; break; }

    const std::string reflog_clause = "and the reflog that would hold the tip it had before that ";
    // The unit separator `%x1f` cannot be confused with the spaces and colons of a reflog subject.
    // The closing `--` makes git take the branch name as a revision, not a path.
    auto out = gitmerge::git(wt, {"reflog", "show", "--format=%H%x1f%gs", "--end-of-options", std::string(branch), "--"});
    if (!out) return wrap(reflog_clause + fmt::format("could not be read: {}", trim(out.error().message)));
    const auto entries = reflog_entries(*out);
    if (entries.empty())
        return wrap(reflog_clause + "holds no entries at all — this repo is not keeping a reflog for that branch, so "
                                    "the tip it had before cannot be recovered");
    // A single creation entry means that the branch has not moved since it was made, so it had
    // nothing of its own to lose.
    if (entries.size() == 1 && entries.front().second.starts_with("branch: Created from")) return {W::NeverCarried{}};

    bool any_reset = false;
    std::vector<std::string> tips;
    // The reflog lists the newest entry first, and each id is the value after that move. The tip
    // before a reset is therefore the id of the next, older entry: with `B reset: moving to main`
    // above `A commit: x`, the lost tip is A. Repeated tips are kept once.
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].second.starts_with("reset: moving to ")) continue;
        any_reset = true;
        if (i + 1 < entries.size() && std::ranges::find(tips, entries[i + 1].first) == tips.end())
            tips.push_back(entries[i + 1].first);
    }
    // The branch moved but was never reset, and it has nothing ahead now, so its commits are taken
    // as landed.
    if (!any_reset) return {W::Landed{}};
    if (tips.empty())
        return wrap(reflog_clause + "records a reset as the OLDEST entry it holds, so the tip the branch had before "
                                    "that reset cannot be recovered from it");

    std::optional<uint32_t> first_total;
    // Tips are tried from the newest back, and the first one with commits unknown to the base
    // decides the answer. A tip that cannot be compared ends the search as Unknown, without being
    // skipped.
    for (size_t t = 0; t < tips.size() && t < kTipsExamined; ++t) {
        const std::string tip = sha8(trim(tips[t]));
        auto u = unlanded_commits(wt, tips[t], ref->name);
        if (!u)
            return wrap(fmt::format("and its reflog's pre-reset tip {} could not be compared with `{}`: {}", tip,
                                    ref->name, u.error().message));
        const uint32_t total = u->count;
        if (!first_total) first_total = total;
        std::unordered_set<std::string> landed;
        for (const auto& [sha, subject] : u->landed_by_subject) landed.insert(sha);
        // With 5 commits beyond the base and 3 of them matched by subject, 2 count as unseen. The
        // set keeps an id listed twice from being subtracted twice.
        const uint32_t n = total - static_cast<uint32_t>(landed.size());
        if (n == 0) continue;
        std::vector<std::string> listed;
        // This only gathers text for the message: if the log fails, the list is empty but the
        // count `n` still stands. Leaving out landed commits relies on their ids having the same
        // short form as `%h`.
        if (auto log = gitmerge::git(wt, {"log", "--format=%h%x1f%s", tips[t], "--not", ref->name, "--"}))
            for (const auto& line : split(*log, '\n')) {
                const auto sep = line.find('\x1f');
                if (sep == std::string::npos) continue;
                std::string sha(trim(std::string_view(line).substr(0, sep)));
                if (landed.contains(sha)) continue;
                listed.push_back(fmt::format("{} {}", sha, trim(std::string_view(line).substr(sep + 1))));
            }
        // The std::min matters because `listed` can hold fewer than three lines, and going past
        // its end would be undefined. With `n` at 5, three are shown and ` (and 2 more)` follows.
        std::string list = fmt::format("{}", fmt::join(listed.begin(), listed.begin() + std::min(listed.size(), kListed), "; "));
        if (n > kListed) list += fmt::format(" (and {} more)", n - kListed);
        std::string where;
        // When a separate local branch exists, the tip is compared with it too. That tells work
        // merged here but not pushed from work that is on neither ref.
        if (ref->remote_tracking && local) {
            auto l = unlanded_commits(wt, tips[t], local->name);
            if (!l) where = fmt::format(" (Whether local `{}` holds them could not be read — {})", local->name,
                                        l.error().message);
            else if (l->count == l->landed_by_subject.size())
                where = fmt::format(" Local `{0}` DOES hold them all, so this work is merged but NOT PUSHED — the only "
                                    "copy is on this machine, and it reaches no other until someone runs `git push "
                                    "origin {0}`.",
                                    local->name);
            else
                where = fmt::format(" Local `{}` has not seen them either, so this work is on NO `{}` this repo can see.",
                                    local->name, ref->name);
        } else if (ref->remote_tracking) {
            where = fmt::format(" There is no local `{}` in this repo to have merged them into either.", base);
        } else {
            where = fmt::format(" `{}` is a LOCAL ref — no `origin/{}` resolves in this repo, so nothing here can say "
                                "whether this work reached any other machine.",
                                ref->name, base);
        }
        return wrap(fmt::format("and its reflog's pre-reset tip {} carried {} commit(s), {} of which `{}` has never "
                                "seen: {}.{} See them for yourself with `git log --oneline {}`, and tell your lead "
                                "before you touch this tree",
                                tip, total, n, ref->name, list, where, shell_word(fmt::format("{}..{}", ref->name, tip))));
    }
    // Reaching this point means that no examined tip had an unseen commit. If the newest tip had
    // nothing beyond the base it landed as it was; otherwise its commits matched by subject only,
    // and git cherry has to confirm them.
    if (!first_total || *first_total == 0) return {W::Landed{}};
    return rebased_or_unknown(wt, ref->name, tips.front(), *first_total);
}

}  // namespace

// Splits the `id, unit separator, subject` lines and keeps their order, on which behind_reset
// depends. A line without a separator is kept as an id with an empty subject, and lines without an
// id are dropped.
std::vector<std::pair<std::string, std::string>> reflog_entries(std::string_view out) {
    std::vector<std::pair<std::string, std::string>> r;
    for (const auto& line : split(out, '\n')) {
        const auto sep = line.find('\x1f');
        std::string sha(trim(std::string_view(line).substr(0, sep)));
        if (sha.empty()) continue;
        std::string subject = sep == std::string::npos ? "" : std::string(trim(std::string_view(line).substr(sep + 1)));
        r.emplace_back(std::move(sha), std::move(subject));
    }
    return r;
}

// Runs from the cheapest doubt to the costliest: path, existence, state of HEAD, commits ahead,
// and the reflog last.
WorkOnBase carry_over(const fs::path& worktree, std::string_view base) {
    const std::string wt(trim(worktree.string()));
    if (wt.empty()) return {W::Unknown{"the child's worktree path is not recorded in its session metadata"}};
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined is reported as not
    // there.
    if (!fs::exists(wt, ec)) return {W::Unknown{fmt::format("the worktree {} is not there", wt)}};
    const auto head = headstate::HeadState::read(wt);
    const auto* attached = std::get_if<headstate::HeadState::Attached>(&head.v);
    // The counts below start from HEAD, so they describe the branch only while HEAD is attached to
    // it; during a rebase HEAD sits on some intermediate commit.
    if (!attached) {
        std::string why = " (it is DETACHED)";
        if (std::holds_alternative<headstate::HeadState::Rebasing>(head.v)) why = " (a rebase is in progress)";
        else if (const auto* op = std::get_if<headstate::HeadState::InOperation>(&head.v))
            why = fmt::format(" (a {} is in progress)", op->op);
        return {W::Unknown{fmt::format("this worktree's HEAD is not on a branch{} — what the branch carries cannot be "
                                       "read from HEAD while that is true",
                                       why)}};
    }
    const HeadAhead now = head_unlanded_commits(wt, base);
    if (const auto* f = std::get_if<HeadAhead::Failed>(&now.v)) return {W::Unknown{f->why}};
    // No commit here is matched on the base, so the total and the unlanded count are the same.
    if (const auto* a = std::get_if<HeadAhead::Ahead>(&now.v)) return {W::Unmerged{a->count, a->count}};
    if (const auto* s = std::get_if<HeadAhead::AheadSomeLanded>(&now.v)) {
        // With 5 ahead and 2 landed the result is Unmerged with 5 and 3. Only when all of them
        // match by subject is the stricter comparison made.
        if (s->landed < s->count) return {W::Unmerged{s->count, s->count - s->landed}};
        return rebased_or_unknown(wt, gitmerge::landing_rev(wt, base), "HEAD", s->count);
    }
    // Nothing is ahead now, which is equally true of a merged branch, an unused one and one that
    // was reset. Only the reflog can tell these apart.
    return behind_reset(wt, attached->branch, base);
}

}  // namespace tarn::crew::recycle
