/*
 * Answers questions about a git worktree by combining quiet git commands with direct looks at
 * files in its git directory. The answers come back as small value types, several with a separate
 * alternative for a reading that failed. Nothing is shared or cached between calls, so two calls
 * can see the repository at different moments. The HEAD reading feeds the ahead/behind count,
 * which takes from it the revision to measure; the landing probe and the cherry reading each stand
 * alone and run their decisive tests first.
 */
#include "crew/members/treefacts.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/spawn/base.hpp"
#include "crew/git.hpp"
#include "crew/members/readers.hpp"
#include "foundation/git.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

namespace {

// The last link in the path is not followed, so a dangling symlink still counts as present. A path
// that cannot be examined reads as absent.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// The trimmed, non-blank text of a small file, else nothing.
std::optional<std::string> file_text(const fs::path& p) {
    auto t = git_file_text(p);
    if (!t || trim(*t).empty()) return std::nullopt;
    return std::string(trim(*t));
}

// Peels the prefix repeatedly, so `refs/heads/refs/heads/x` becomes `x`. The length test uses 11,
// the size of the prefix, so a string that is nothing but the prefix stays whole instead of
// turning empty.
std::string strip_heads(std::string s) {
    while (s.starts_with("refs/heads/") && s.size() > 11) s.erase(0, 11);
    return s;
}

}  // namespace

TreeDirt TreeDirt::of(const fs::path& dir) {
    auto s = gitmerge::worktree_status(dir);
    if (!s) return {Unreadable{s.error().message}};
    // Blank output is the only thing that counts as clean. The dirty body is handed on untrimmed.
    if (trim(*s).empty()) return {Clean{}};
    return {Dirty{std::move(*s)}};
}

namespace presence {

// Each test needs the one before it: the path is there, its git pointer can be read, the
// repository knows the name, and something besides the pointer is left. For Live and Absent the
// `why` field just holds its default and means nothing.
Presence presence_of(std::string_view dir_text) {
    using K = Presence::Kind;
    std::string_view t = trim(dir_text);
    if (t.empty() || !present(fs::path(t))) return {K::Absent};
    const fs::path dir(t);
    auto link = worktree_link_of(dir);
    if (!link) return {K::Husk, HuskWhy::NoPointer};
    // A repository with a `.git` folder keeps its registrations below that, a bare one directly
    // below itself, so either place will do.
    if (!present(link->repository / ".git/worktrees" / link->name) &&
        !present(link->repository / "worktrees" / link->name))
        return {K::Husk, HuskWhy::Unregistered};
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A tree that cannot be listed is not declared gone.
    if (ec) return {K::Live};
    for (const auto& e : it)
        if (e.path().filename() != ".git") return {K::Live};
    return {K::Husk, HuskWhy::Emptied};
}

}  // namespace presence

namespace headstate {

// The order decides the answer. A rebase detaches HEAD, and a pick that stops inside it can leave
// CHERRY_PICK_HEAD, so the rebase test must precede both the markers and the branch. A folder git
// cannot answer for reads as Detached.
HeadState HeadState::read(const fs::path& dir) {
    auto gd = git_quiet(dir, {"rev-parse", "--absolute-git-dir"});
    if (!gd) return {Detached{}};
    const fs::path g(*gd);
    const bool rebasing = present(g / "rebase-merge") || present(g / "rebase-apply");
    std::optional<std::string> branch = git_quiet(dir, {"symbolic-ref", "-q", "--short", "HEAD"});
    if (rebasing) {
        // The `rebase-merge` copy wins. A blank file counts as missing and falls through to
        // `rebase-apply`, as git uses one folder or the other depending on how it rebases.
        auto read_either = [&](const char* name) {
            auto v = file_text(g / "rebase-merge" / name);
            return v ? v : file_text(g / "rebase-apply" / name);
        };
        std::optional<std::string> head_name = read_either("head-name");
        if (head_name) {
            std::string stripped = strip_heads(*head_name);
            head_name = stripped.empty() ? branch : std::optional(stripped);
        } else {
            head_name = branch;
        }
        return {Rebasing{head_name, read_either("orig-head")}};
    }
    if (present(g / "MERGE_HEAD")) return {InOperation{"merge"}};
    if (present(g / "CHERRY_PICK_HEAD")) return {InOperation{"cherry-pick"}};
    if (present(g / "REVERT_HEAD")) return {InOperation{"revert"}};
    if (branch) return {Attached{strip_heads(*branch)}};
    return {Detached{}};
}

// Nothing is returned for Attached and Detached alike, and so also for a folder whose git
// directory could not be found.
std::optional<std::string> HeadState::operation() const {
    if (std::holds_alternative<Rebasing>(v)) return "rebase";
    if (auto* o = std::get_if<InOperation>(&v)) return o->op;
    return std::nullopt;
}

}  // namespace headstate

AheadBehind ahead_behind_of(const fs::path& dir, std::string_view base, std::string_view rev) {
    auto refs = base_ref_names(dir, base);
    // Both counts stay 0 when no base ref is found, so 0/0 can also mean that nothing was
    // compared.
    if (refs.empty()) return {};
    const std::vector<std::string> r = {std::string(rev)};
    return {rev_list_count(dir, r, refs), rev_list_count(dir, refs, r)};
}

namespace gitmerge {

Stated ahead_behind_stated(const fs::path& dir, std::string_view base) {
    auto state = headstate::HeadState::read(dir);
    std::string rev = "HEAD";
    if (auto* r = std::get_if<headstate::HeadState::Rebasing>(&state.v)) {
        // During a rebase HEAD sits on the new base plus the commits replayed so far, so counting
        // from it would miss the rest. The branch ref is the next best choice because git moves it
        // only when the rebase ends.
        if (non_blank(r->orig_head)) rev = *r->orig_head;
        else if (non_blank(r->head_name)) rev = *r->head_name;
    }
    return {ahead_behind_of(dir, base, rev), std::move(state)};
}

}  // namespace gitmerge

namespace landing {

Landing probe(const fs::path& repo, std::string_view branch, std::string_view base) {
    const std::string remote = fmt::format("origin/{}", base);
    if (!commit_resolves(repo, remote))
        return {Landing::Unknown{fmt::format("`{}` does not resolve in {}", remote, repo.string())}};
    if (!commit_resolves(repo, branch))
        return {Landing::Unknown{fmt::format("`{}` does not resolve in {}", branch, repo.string())}};
    Ancestry in_remote = is_ancestor(repo, branch, remote);
    Ancestry remote_in = is_ancestor(repo, remote, branch);
    if (in_remote == Ancestry::Unknown || remote_in == Ancestry::Unknown)
        return {Landing::Unknown{fmt::format("git could not compare `{}` with `{}`", branch, remote)}};
    // This goes before the fast-forward test: when both tips are the same commit, both answers are
    // Yes and nothing is left to land.
    if (in_remote == Ancestry::Yes) return {Landing::AlreadyLanded{false}};
    if (remote_in == Ancestry::Yes) return {Landing::FastForward{}};
    // Ancestry misses a squashed or rebased landing. If merging the branch into the remote tip
    // gives back the remote's own tree, the branch adds no content. When either tree is
    // unavailable the answer falls through to Merge.
    auto tree = merge_tree_write_tree(repo, remote, branch);
    auto base_tree = git_quiet(repo, {"rev-parse", "--verify", "--quiet", "--end-of-options", remote + "^{tree}"});
    if (tree && base_tree && *tree == *base_tree) return {Landing::AlreadyLanded{true}};
    return {Landing::Merge{}};
}

}  // namespace landing

LandingContent cherry_reading(const fs::path& worktree, std::string_view base, std::string_view head) {
    using LC = LandingContent;
    if (!is_valid_utf8(worktree.string())) return {LC::Unknown{"worktree path is not valid UTF-8"}};
    std::string upstream;
    for (const BaseCandidate& c : gitmerge::resolve_base(worktree, base).candidates)
        if (c.remote_tracking) {
            upstream = c.name;
            break;
        }
    if (upstream.empty()) return {LC::Unknown{fmt::format("no ref resolves for base branch `{}`", base)}};
    // Anything but a plain name is replaced by HEAD, since a leading dash would reach git as an
    // option. `feat/x_1` is used as given; `-x` and `a~1` become HEAD.
    const bool plain = !head.empty() && !head.starts_with('-') && !head.starts_with('.') &&
                       std::ranges::all_of(head, [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '/' ||
                                  c == '_';
                       });
    const std::string rev = plain ? std::string(head) : "HEAD";
    auto out = gitmerge::git(worktree, {"cherry", "-v", upstream, rev});
    if (!out)
        return {LC::Unknown{fmt::format("`git cherry -v {} {}` failed: {}", upstream, rev, out.error().message)}};
    // Two readings of one output; a disagreement between them is reported, never resolved.
    uint32_t tally = 0, tally_minus = 0, plus = 0;
    std::vector<std::string> minus;
    for (const std::string& raw : split(*out, '\n')) {
        std::string_view line = trim_start(raw);
        if (line.size() < 2 || (line[0] != '+' && line[0] != '-') || line[1] != ' ') continue;
        ++tally;
        if (line[0] == '-') {
            ++tally_minus;
            minus.emplace_back(line);
        } else {
            ++plus;
        }
    }
    if (tally != plus + minus.size() || tally_minus != minus.size())
        return {LC::Unknown{fmt::format("two readings of one `git cherry -v {}` disagree — the shared parser says "
                                        "{}/{} upstream, this one says {}/{}; neither is trusted over the other",
                                        upstream, tally_minus, tally, minus.size(), plus + minus.size())}};
    // The empty case must come first, because no lines also means no `+` lines and would read as
    // AllUpstream. Three lines with one `+` give WouldLandCode with 1 of 3.
    if (tally == 0) return {LC::NothingAhead{upstream}};
    if (plus > 0) return {LC::WouldLandCode{upstream, plus, tally}};
    return {LC::AllUpstream{upstream, std::move(minus)}};
}

}  // namespace tarn::crew
