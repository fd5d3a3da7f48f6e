/*
 * Sorts a repository's local branches into protected, landed and unlanded, prints the result and,
 * on request, deletes the landed ones. A sweep first judges every branch, then prints the report,
 * and only then retires branches one by one, so the report shows the state before any deletion.
 * The full tip id recorded while judging ties the steps together: the comparison, the deletion and
 * the restore line all rest on it. Git is asked again about worktrees before each deletion,
 * because time has passed since the verdict.
 */
#include "crew/reap/branches.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/shellquote.hpp"
#include "base/text.hpp"
#include "crew/git.hpp"
#include "platform/files.hpp"
#include "base/clock.hpp"

namespace tarn::crew::branches {

namespace fs = std::filesystem;

namespace {

// Output lines without the final line break; no lines for empty output.
std::vector<std::string> branch_sweep_lines(std::string_view out) {
    // Only one final break is removed, so an empty commit subject in the middle or at the end
    // survives as an empty element: `a`, break, break gives `a` and an empty line.
    if (!out.empty() && out.back() == '\n') out.remove_suffix(1);
    if (out.empty()) return {};
    return split(out, '\n');
}

// The length is clamped by substr, so an id shorter than `n` comes back whole.
std::string branch_sweep_first(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

}  // namespace

// Both sides of the subject comparison in judge must pass through here, or a difference in spacing
// would make a landed subject look missing. Case and punctuation still count.
std::string normalised_subject(std::string_view subject) {
    std::string out;
    for (const auto& w : split_whitespace(subject)) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

namespace git {

// What would skew every verdict, such as an unreadable base history or worktree list, fails the
// whole call. A failure that concerns one branch only marks that branch unlanded.
Result<std::vector<JudgedBranch>> judge(const fs::path& root, std::string_view base_view, unsigned limit) {
    const std::string base(base_view);
    if (auto ok = usable_ref_name("base", base); !ok) return fail(ok.error());
    auto resolved = gitmerge::git(root, {"rev-parse", "--verify", "--quiet", base});
    if (!resolved) return failf("the base ref {} does not exist here", base);
    if (trim(*resolved).empty())
        return failf("cannot resolve the base ref {}: with no base history every branch reads as unlanded, so this "
                     "report would be meaningless",
                     base);

    auto history = gitmerge::git(root, {"log", "--format=%s", base});
    if (!history) return failf("cannot read the base history: {}", history.error().message);
    // Holds the subjects of the entire base history, including commits far older than the branch
    // being judged. A match is therefore only a first filter, and the patch comparison further
    // down has the last word.
    std::set<std::string> base_subjects;
    for (const auto& line : branch_sweep_lines(*history)) base_subjects.insert(normalised_subject(line));

    // Git allows no control characters in ref names, so the 0x1f separator cannot split a name. A
    // C++ hex escape swallows every hex digit after it, so the character that follows it here must
    // not be one; `%` is fine.
    auto refs = gitmerge::git(root, {"for-each-ref",
                                     "--format=%(refname:short)\x1f%(objectname)\x1f%(committerdate:unix)",
                                     "refs/heads/"});
    if (!refs) return failf("cannot enumerate branches: {}", refs.error().message);
    std::vector<BranchRecord> records;
    for (const auto& line : branch_sweep_lines(*refs)) {
        auto parts = split(line, '\x1f');
        // A record with a missing name or id is dropped, so it is neither reported nor deleted.
        if (parts.size() < 3 || parts[0].empty() || parts[1].empty()) continue;
        BranchRecord r{parts[0], parts[1], 0, {}};
        const std::string_view d = trim(parts[2]);
        // Commit dates before 1970 are negative, while the parser reads unsigned numbers, so the
        // sign is taken off first and put back after. Text that does not parse, or a value beyond
        // INT64_MAX, leaves the date at 0.
        if (d.starts_with('-')) {
            if (auto v = parse_u64_decimal(d.substr(1)); v && *v <= static_cast<uint64_t>(INT64_MAX))
                r.date = -static_cast<int64_t>(*v);
        } else if (auto v = parse_u64_decimal(d); v && *v <= static_cast<uint64_t>(INT64_MAX)) {
            r.date = static_cast<int64_t>(*v);
        }
        records.push_back(std::move(r));
    }

    auto worktrees = gitmerge::git(root, {"worktree", "list", "--porcelain"});
    if (!worktrees)
        return failf("cannot read the worktree list, so a branch that a live child has checked out would look "
                     "retirable — refusing to sweep: {}",
                     worktrees.error().message);
    // Maps a branch name to the reason it is kept. `emplace` never overwrites, so the first reason
    // stands: a worktree path wins over "checked out here", and that wins over "the base".
    std::map<std::string, std::string> protect;
    std::string at;
    for (const auto& line : branch_sweep_lines(*worktrees)) {
        // In the porcelain listing the path line comes before the branch line of the same
        // worktree, so `at` already holds the right path. 9 and 18 are the lengths of the two
        // prefixes. A detached worktree has no branch line and protects nothing.
        if (line.starts_with("worktree ")) at = line.substr(9);
        else if (line.starts_with("branch refs/heads/"))
            protect.emplace(line.substr(18), fmt::format("checked out in a worktree at {}", at));
    }
    if (auto head = gitmerge::git(root, {"rev-parse", "--abbrev-ref", "HEAD"})) {
        const std::string name(trim(*head));
        // A detached HEAD answers with the word `HEAD`, which names no branch.
        if (!name.empty() && name != "HEAD") protect.emplace(name, "checked out here");
    }
    protect.emplace(base, "the base");
    // With the base `origin/main`, the local `main` is protected as well; 7 is the length of
    // `origin/`.
    if (base.starts_with("origin/")) protect.emplace(base.substr(7), "the base");

    std::vector<JudgedBranch> judged;
    for (auto& r : records) {
        if (auto p = protect.find(r.name); p != protect.end()) {
            judged.push_back({std::move(r), Protected{p->second}});
            continue;
        }
        // Judged at the tip read above, so a commit made since can never ride along on this verdict.
        const std::string range = fmt::format("{}..{}", base, r.sha);
        // The limit caps only the subjects kept from ordinary commits. The merge listing and the
        // patch comparison run without it, so they still cover the older commits of a long branch.
        auto log = gitmerge::git(root, {"log", "--no-merges", "--format=%s", fmt::format("-{}", limit), range});
        // A merge can carry changes of its own that neither subjects nor patch ids see.
        auto merges = gitmerge::git(root, {"log", "--merges", "--format=%h %s", range});
        if (!log || !merges) {
            // A log that cannot be read is doubt, and doubt never makes a branch retirable.
            const std::string why =
                fmt::format("(its log could not be read: {})", (!log ? log : merges).error().message);
            judged.push_back({std::move(r), Unlanded{{why}}});
            continue;
        }
        r.subjects = branch_sweep_lines(*log);
        // Gathers every reason to keep the branch, and one is enough. Merge notes go in first,
        // which puts them among the few lines that render shows.
        std::vector<std::string> missing;
        for (const auto& m : branch_sweep_lines(*merges))
            missing.push_back(fmt::format("(merge commit {} — a merge may hold changes no patch comparison sees)", m));
        for (const auto& s : r.subjects)
            if (!base_subjects.contains(normalised_subject(s))) missing.push_back(s);
        // The patch comparison runs only while no reason has been found, so it can turn a landed
        // verdict into an unlanded one but never the reverse. A branch with no commits of its own
        // passes through with nothing missing and ends as landed.
        if (missing.empty()) {
            // Subjects recur ("wip", "fix tests"); only a patch the base already has is landed.
            auto cherry = gitmerge::git(root, {"cherry", "-v", base, r.sha});
            if (!cherry) {
                missing.push_back(fmt::format("(its patches could not be compared with the base: {})",
                                              cherry.error().message));
            } else {
                for (const auto& line : branch_sweep_lines(*cherry)) {
                    if (!line.starts_with("+")) continue;
                    // "+ <sha> <subject>"
                    const size_t sp = line.find(' ', 2);
                    // Searching from index 2 skips the sign and its blank, so the blank found is
                    // the one that ends the id. A patch without a subject still adds an empty
                    // entry, because it is the entry itself that keeps the branch.
                    missing.push_back(sp == std::string::npos ? std::string() : line.substr(sp + 1));
                }
                std::reverse(missing.begin(), missing.end());  // cherry lists oldest first
            }
        }
        if (missing.empty()) judged.push_back({std::move(r), Landed{}});
        else judged.push_back({std::move(r), Unlanded{std::move(missing)}});
    }
    return judged;
}

// The caller must pass a branch judged as landed, since the verdict is not looked at again here.
Result<std::string> retire(const fs::path& root, const JudgedBranch& b) {
    const std::string ref = "refs/heads/" + b.branch.name;
    // A branch checked out since it was judged is somebody's again; deleting it would orphan their HEAD.
    auto worktrees = gitmerge::git(root, {"worktree", "list", "--porcelain"});
    if (!worktrees) return failf("the worktree list could not be read again, so it was kept: {}", worktrees.error().message);
    for (const auto& line : branch_sweep_lines(*worktrees))
        if (line == "branch " + ref) return failf("it is checked out in a worktree now, so it was kept");
    // Only the tip that was judged is deleted: a branch that moved since keeps its new commits.
    auto r = gitmerge::git(root, {"update-ref", "-d", ref, b.branch.sha});
    // Given the old id, git compares and deletes in one step and refuses if the ref has moved.
    // Only after that succeeds is the branch's config section removed, which update-ref leaves
    // behind; a failure there is ignored, as many branches have no such section.
    if (!r) return fail(r.error());
    (void)gitmerge::git(root, {"config", "--remove-section", "branch." + b.branch.name});
    // The restore line works for as long as git still keeps the commit, which may now be reachable
    // from no ref.
    const std::string tip = branch_sweep_first(b.branch.sha, 12);
    return fmt::format("  ✅ retired {} (was {}) — restore with: git branch {} {}", b.branch.name, tip,
                       shell_word(b.branch.name), tip);
}

}  // namespace git

std::string render(const std::vector<JudgedBranch>& judged, std::string_view base, int64_t now_s, bool yes) {
    // These pointers refer into `judged`, so that vector must not change while they are in use.
    std::vector<const JudgedBranch*> landed, unlanded;
    size_t protected_n = 0;
    for (const auto& j : judged) {
        if (j.is_landed()) landed.push_back(&j);
        else if (std::holds_alternative<Unlanded>(j.state)) unlanded.push_back(&j);
        else ++protected_n;
    }
    std::string out = fmt::format("\nBranches — {} total · {} retirable · {} holding unlanded work · {} protected (vs {})\n",
                                  judged.size(), landed.size(), unlanded.size(), protected_n, base);
    if (!unlanded.empty()) {
        // Oldest first, and stable, so equal dates keep the order in which they were judged. An
        // unreadable date is 0 and lands among the oldest.
        std::stable_sort(unlanded.begin(), unlanded.end(),
                         [](const JudgedBranch* a, const JudgedBranch* b) { return a->branch.date < b->branch.date; });
        out += "  ⚠ NEVER deleted by this command — each one holds a commit subject `main` has never\n     seen. Land "
               "it, or delete it by hand once you have decided it is scaffolding:\n";
        for (const JudgedBranch* j : unlanded) {
            const auto& subjects = std::get<Unlanded>(j->state).subjects;
            // Whole days, rounded down: 90000 seconds is 1d. A date in the future gives 0 instead
            // of a negative age.
            const int64_t days = now_s > j->branch.date ? (now_s - j->branch.date) / 86400 : 0;
            out += fmt::format("     {} ({}, {}d old, {} unlanded)\n", j->branch.name,
                               branch_sweep_first(j->branch.sha, 8), days, subjects.size());
            for (size_t i = 0; i < subjects.size() && i < 3; ++i) out += fmt::format("        · {}\n", subjects[i]);
            if (subjects.size() > 3) out += fmt::format("        · … and {} more\n", subjects.size() - 3);
        }
    } else {
        out += "  ✅ nothing is sitting unlanded on a branch.\n";
    }
    if (landed.empty()) {
        out += "  Nothing to retire — every other branch is protected or unlanded.\n";
    } else if (yes) {
        // No names are listed here because sweep prints a line for each branch as it goes. The
        // preview in the other case stops at eight, so ten landed branches show eight names and "…
        // and 2 more".
        out += fmt::format("  Retiring {} landed branch(es):\n", landed.size());
    } else {
        out += fmt::format("  {} branch(es) carry nothing `main` lacks. Retire them with:\n     tarn feature reap "
                           "--branches --yes\n",
                           landed.size());
        for (size_t i = 0; i < landed.size() && i < 8; ++i)
            out += fmt::format("     {} ({})\n", landed[i]->branch.name, branch_sweep_first(landed[i]->branch.sha, 8));
        if (landed.size() > 8) out += fmt::format("     … and {} more\n", landed.size() - 8);
    }
    return out;
}

Result<void> sweep(const fs::path& root, std::string_view base, bool yes) {
    auto judged = git::judge(root, base, kSubjectLimit);
    if (!judged) return failf("surveying branches of {}: {}", root.string(), judged.error().message);
    const int64_t now_s = unix_now_secs();
    (void)plat::write_standard_output(render(*judged, base, now_s, yes));
    if (!yes) return {};
    size_t retired = 0;
    for (const auto& j : *judged) {
        if (!j.is_landed()) continue;
        // One refusal does not stop the others or fail the sweep. It goes to stderr, and the final
        // count covers only branches that were really deleted.
        if (auto line = git::retire(root, j)) {
            (void)plat::write_standard_output(*line + "\n");
            ++retired;
        } else {
            const std::string err = fmt::format("  ⚠ could not delete {}: {}\n", j.branch.name, line.error().message);
            std::fwrite(err.data(), 1, err.size(), stderr);
            std::fflush(stderr);
        }
    }
    (void)plat::write_standard_output(fmt::format(
        "Retired {} branch(es). Restore any of them with the `git branch` line above it.\n", retired));
    return {};
}

}  // namespace tarn::crew::branches
