/*
 * Compares a local base with its `origin/` counterpart by counting commits in both directions,
 * then words the result. `base_remote_divergence` picks one `Delivery` alternative and returns at
 * the first fact that settles it; `clause` turns that alternative into a sentence with a command
 * to paste. The remote side is the remote-tracking ref stored in this repository, so the answer is
 * only as recent as that ref.
 */
#include "crew/landing/delivery.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/shellquote.hpp"
#include "base/text.hpp"
#include "crew/spawn/base.hpp"
#include "crew/git.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

namespace {

// Accepts only a whole unsigned number once blanks are trimmed: "12\n" gives 12, while "12x", "-1"
// and empty text are "not a number" and 4294967296 is out of range. `why` is written only on
// failure.
std::optional<uint32_t> count_of(std::string_view s, std::string& why) {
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

Delivery Delivery::not_attempted() { return {Unknown{"the merge did not complete"}}; }

// False covers `Unknown` as well, so it does not prove that the work is unpushed.
bool Delivery::reached_remote() const {
    return std::holds_alternative<NoRemote>(v) || std::holds_alternative<OnRemote>(v);
}

// "main" gives ("origin/main", "main"); "origin/main" gives ("origin/main", nothing). An empty
// second part tells `clause` that there is no local branch it could offer to push.
std::pair<std::string, std::optional<std::string>> remote_tracking_spelling(std::string_view name) {
    if (name.starts_with("origin/")) return {std::string(name), std::nullopt};
    return {fmt::format("origin/{}", name), std::string(name)};
}

Delivery base_remote_divergence(const fs::path& dir, std::string_view base) {
    auto remotes = gitmerge::git(dir, {"remote"});
    if (!remotes) return {Delivery::Unknown{fmt::format("`git remote` failed: {}", remotes.error().message)}};
    bool origin = false;
    // The whole trimmed line is compared, so a remote called "origin2" does not count.
    for (const auto& l : split(*remotes, '\n'))
        if (trim(l) == "origin") origin = true;
    if (!origin) return {Delivery::NoRemote{}};
    // A name that git would read as an option resolves to nothing here.
    const BaseResolution res = base.starts_with("-") ? BaseResolution{} : gitmerge::resolve_base(dir, base);
    const BaseCandidate* local = nullptr;
    bool any_remote = false;
    // The first candidate that is not remote-tracking is the one measured; later local ones are
    // ignored.
    for (const auto& c : res.candidates) {
        if (c.remote_tracking) any_remote = true;
        else if (!local) local = &c;
    }
    // With only remote-tracking candidates there is no local side that could be ahead. With no
    // candidates at all nothing was measured, which must not read as delivered.
    if (!local) {
        if (any_remote) return {Delivery::OnRemote{}};
        return {Delivery::Unknown{fmt::format(
            "base `{0}` resolves to no ref in this repo — neither `{1}` nor `{0}` exists here, so whether the remote holds "
            "it was never measured",
            base, remote_tracking_spelling(base).first)}};
    }
    // From here on the name is the one the base resolved to, not the one passed in, so both ranges
    // compare matching refs.
    const std::string L = local->name;
    const std::string R = remote_tracking_spelling(L).first;
    // Settled before counting, because a range with an unresolvable end would make `rev-list` fail
    // and the answer would come out as `Unknown`.
    if (!commit_resolves(dir, R)) return {Delivery::NotPushed{0, true}};
    // "origin/main..main" counts the commits on main that origin/main lacks.
    const std::string ahead_range = fmt::format("{}..{}", R, L);
    auto ahead_out = gitmerge::git(dir, {"rev-list", "--count", "--end-of-options", ahead_range, "--"});
    if (!ahead_out)
        return {Delivery::Unknown{fmt::format("`git rev-list --count {}` failed: {}", ahead_range, ahead_out.error().message)}};
    std::string why;
    auto ahead = count_of(*ahead_out, why);
    if (!ahead) return {Delivery::Unknown{fmt::format("could not read `git rev-list --count {}`: {}", ahead_range, why)}};
    // Nothing local is missing from the remote, so whether the remote has more commits does not
    // matter and is not asked.
    if (*ahead == 0) return {Delivery::OnRemote{}};
    const std::string behind_range = fmt::format("{}..{}", L, R);
    auto behind_out = gitmerge::git(dir, {"rev-list", "--count", "--end-of-options", behind_range, "--"});
    // A git failure and an unreadable count are treated alike. The number ahead is already known,
    // but without this one a plain push cannot be recommended.
    std::optional<uint32_t> behind = behind_out ? count_of(*behind_out, why) : std::nullopt;
    if (!behind)
        return {Delivery::Unknown{fmt::format(
            "local {0} is {1} commit(s) ahead of origin/{0}, but `git rev-list --count {2}` could not say whether the "
            "remote has also moved, so a fast-forward cannot be told from a divergence",
            L, *ahead, behind_range)}};
    // 2 ahead and 3 behind is `Diverged{2, 3}`; 2 ahead and 0 behind is `NotPushed{2, false}`,
    // which a plain push can fast-forward.
    if (*behind > 0) return {Delivery::Diverged{*ahead, *behind}};
    return {Delivery::NotPushed{*ahead, false}};
}

std::string Delivery::clause(std::string_view base) const {
    const auto [R, L] = remote_tracking_spelling(base);
    // The last branch handles `Unknown` by elimination, so a new alternative needs a branch of its
    // own before it.
    return std::visit(
        [&](const auto& s) -> std::string {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, NoRemote>)
                return fmt::format("No `origin` remote here, so local {} is as far as this work travels.", base);
            else if constexpr (std::is_same_v<T, OnRemote>)
                return fmt::format("On the remote: {} holds this work.", R);
            else if constexpr (std::is_same_v<T, NotPushed>) {
                // The cases without a local branch come first in each pair; the texts after them
                // dereference `L`, which is empty for a base spelled "origin/...".
                if (s.remote_ref_missing && !L)
                    return fmt::format(
                        "⚠ CANNOT TELL — `{}` is already a remote-tracking spelling, so there is no local branch here "
                        "for a push to move and no push is offered. Ask the remote directly: git ls-remote --heads "
                        "origin",
                        base);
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
                        base, s.ahead);
                // The branch goes through `shell_word` because the command is meant to be pasted
                // into a shell, where an unusual ref name could otherwise split or expand.
                return fmt::format(
                    "⚠ NOT PUSHED — {} commit(s) on local {} that {} has never seen; this work is on this machine "
                    "only. Run: git push origin {}",
                    s.ahead, *L, R, shell_word(*L));
            } else if constexpr (std::is_same_v<T, Diverged>)
                return fmt::format(
                    "⚠ NOT PUSHED, and local {0} has DIVERGED from origin/{0} — local holds {1} commit(s) the remote "
                    "has never seen while the remote holds {2} that local does not. No push command is offered: a "
                    "plain push would be refused as a non-fast-forward, and forcing it would publish every other "
                    "unpushed commit on this ref. See both sides first: git log --oneline --left-right {3}",
                    base, s.ahead, s.behind, shell_word(fmt::format("{}...{}", R, base)));
            else
                return fmt::format(
                    "⚠ REMOTE STATE UNKNOWN ({}) — this work may be on this machine only. Check: git log {}", s.reason,
                    shell_word(fmt::format("{}..{}", R, base)));
        },
        v);
}

}  // namespace tarn::crew
