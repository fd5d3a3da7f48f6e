/*
 * Decides whether landing a branch on its base would bring in gated code that no green gate run
 * has judged, and words the answer for a person. ledger_cover resolves the tip and merge-base,
 * diffs the gated paths, then asks two questions in turn: does the tip's own record carry over to
 * the landing tree (landing_transfer), and if not, does another green record match that tree by
 * content (nearest_green_cover). A yes to either returns at once; otherwise both reasons are
 * joined into one text. One unanswerable reason makes the result Unknown rather than Missing. The
 * sentence methods only format the stored variant.
 */
#include "crew/gates/ledgercover.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/spawn/base.hpp"
#include "crew/gates/gatescript.hpp"
#include "crew/git.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;
using ::tarn::gate::ExactAnswer;
using ::tarn::gate::Verdict;

namespace {

// Sets a lower bound only, so a 40-digit SHA-1 id and a 64-digit SHA-256 id both pass. An empty
// string fails, which lets ledger_cover use this one test for a failed git call too.
bool full_commit_id(std::string_view s) {
    if (s.size() < 40) return false;
    // std::isxdigit is undefined for negative values other than EOF, hence the cast for bytes
    // above 127.
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Blank lines are dropped, so the newline that ends git's output adds no empty entry: "a\n\n b \n"
// gives {"a", "b"}.
std::vector<std::string> trimmed_lines(std::string_view text) {
    std::vector<std::string> out;
    for (const std::string& l : split(text, '\n'))
        if (auto t = trim(l); !t.empty()) out.emplace_back(t);
    return out;
}

// A reason of the cover answer; an unknown one turns the whole answer into `Unknown`.
struct CoverReason {
    std::string text;
    bool unknown = false;
};

}  // namespace

// The list is never empty: a failed call, a non-zero exit and blank output all end in the
// fallback. ledger_cover relies on this, since a git diff with nothing after `--` would compare
// the whole tree instead of the gated paths.
std::vector<std::string> repository_covered_pathspecs(const fs::path& project_root) {
    if (auto a = ask_gate_script(project_root, {"--default-covers", project_root.string(), "connector"});
        a && a->exit == 0)
        if (auto lines = trimmed_lines(a->out); !lines.empty()) return lines;
    return {"connector", "tools"};
}

// ledger_cover splices this text into its reason only after it has dealt with Holds and Unknown,
// so the empty result does not reach a message there.
std::string TransferAnswer::sentence(std::string_view branch, std::string_view base) const {
    if (auto* o = std::get_if<OwnTree>(&v))
        return fmt::format("⛔ the green covers `{}`'s OWN tree and NOT the tree that lands. Merging it into `{}` "
                           "produces a combination that has never been compiled, let alone tested — and git "
                           "auto-merged it cleanly, which is not evidence about semantics but is what gets mistaken "
                           "for it.\n  judged:  {}\n  lands:   {}\n  Remedy: rebase onto `{}` and re-gate — then the "
                           "landing tree IS the gated tree, by construction (#0569).",
                           branch, base, o->judged, o->lands, base);
    if (auto* t = std::get_if<ThirdTree>(&v))
        return fmt::format("⛔ the green is a claim about a THIRD tree — neither `{}`'s tip nor what landing it on `{}` "
                           "would produce. A hand-resolved rebase produces exactly this: a tree neither side ever "
                           "had.\n  judged:  {}\n  branch:  {}\n  lands:   {}",
                           branch, base, t->judged, t->branch.value_or("<could not digest>"), t->lands);
    return {};
}

// Compares digests taken over the record's own pathspecs, not those the gate script declares now,
// because the stored digest can only be matched by one over the same paths. Say the record stored
// D1: a landing digest of D1 is Holds; landing D2 with tip D1 is OwnTree; landing D2 with tip D3
// is ThirdTree.
TransferAnswer landing_transfer(const fs::path& repo, std::string_view base_ref, std::string_view tip,
                                const Verdict& record) {
    using T = TransferAnswer;
    const auto specs = ::tarn::gate::covered_pathspecs(record.covers.value_or(""));
    if (specs.empty())
        return {T::Unknown{"this record predates `covers` (#0550) — it never recorded what it was a claim about"}};
    auto landing = merge_tree_write_tree(repo, base_ref, tip);
    if (!landing) return {T::Unknown{landing.error().message}};
    // A failed digest of the tip is tolerated: an empty optional cannot equal `judged`, so unless
    // the landing tree matches, the answer becomes ThirdTree and its sentence prints a
    // placeholder. A failed landing digest makes the answer Unknown.
    const auto branch = ::tarn::gate::covered_digest(repo, tip, specs);
    const auto lands = ::tarn::gate::covered_digest(repo, *landing, specs);
    const std::string judged(trim(record.gated_tree.value_or("")));
    if (judged.empty())
        return {T::Unknown{"this record predates `gatedTree` (#0550) — it never recorded which tree it judged"}};
    if (!lands || trim(*lands).empty()) return {T::Unknown{"the covered paths could not be digested at the landing tree"}};
    // This test must come before the next one. When the base has not touched the covered paths,
    // the tip and the landing tree share one digest, and testing the tip first would report
    // OwnTree for a record that holds.
    if (*lands == judged) return {T::Holds{}};
    if (branch == judged) return {T::OwnTree{judged, *lands}};
    return {T::ThirdTree{judged, branch, *lands}};
}

std::optional<std::pair<Verdict, ExactAnswer>> nearest_green_cover(const fs::path& dir, const fs::path& repo,
                                                                    std::string_view tree) {
    // Each slot keeps the first record of its kind in list order, while a record that holds ends
    // the scan at once.
    std::optional<std::pair<Verdict, ExactAnswer>> different, unknown;
    for (Verdict& v : ::tarn::gate::gate_verdicts_list(dir)) {
        if (!::tarn::gate::verdict_is_green(v)) continue;
        ExactAnswer a = ::tarn::gate::verdict_covers_tree(repo, v, tree);
        if (std::holds_alternative<ExactAnswer::Holds>(a.v)) return std::pair{std::move(v), std::move(a)};
        if (std::holds_alternative<ExactAnswer::Expired>(a.v)) {
            if (!different) different = std::pair{std::move(v), std::move(a)};
        } else if (!unknown) {
            unknown = std::pair{std::move(v), std::move(a)};
        }
    }
    // Empty here means the list held no green record, since a green one either returned above or
    // left one of the two slots filled.
    return different ? different : unknown;
}

LedgerCover ledger_cover(const fs::path& dir, const MergeBackInput& input) {
    using L = LedgerCover;
    const fs::path root(input.project_root);
    const std::string& branch = input.branch;
    const std::string& base = input.base_branch;
    const std::vector<std::string> specs = repository_covered_pathspecs(root);

    // `^{commit}` peels an annotated tag to its commit, and `--end-of-options` keeps a branch name
    // that begins with a dash from being read as an option.
    auto tip_r = gitmerge::git(root, {"rev-parse", "--verify", "--quiet", "--end-of-options", branch + "^{commit}"});
    const std::string tip = tip_r ? std::string(trim(*tip_r)) : "";
    if (!full_commit_id(tip)) return {L::Unknown{fmt::format("the tip of `{}` could not be resolved to a commit", branch)}};

    const BaseResolution res = gitmerge::resolve_base(root, base);
    const std::string base_ref = res.candidates.empty() ? base : res.candidates.front().name;

    auto mb = gitmerge::git(root, {"merge-base", "--end-of-options", base_ref, tip});
    if (!mb || trim(*mb).empty()) return {L::Unknown{fmt::format("no merge-base between {} and {}", base_ref, tip)}};
    const std::string merge_base(trim(*mb));

    // Diffing from the merge-base, not from the base's current tip, counts only what the branch
    // itself changed. With the fallback pathspecs, if the base edited connector/a after the fork
    // and the branch edited only docs/b, the list is empty and the answer is NothingGated.
    GitArgs diff{"diff", "--name-only", merge_base, tip, "--"};
    diff.insert(diff.end(), specs.begin(), specs.end());
    auto changed_r = gitmerge::git(root, diff);
    if (!changed_r)
        return {L::Unknown{fmt::format("git could not diff [{}] between {} and {}: {}", fmt::join(specs, " "),
                                       merge_base, tip, changed_r.error().message)}};
    const std::vector<std::string> changed = trimmed_lines(*changed_r);
    if (changed.empty()) return {L::NothingGated{}};

    // The steps below either return Covered or leave a clause in `first`. A red, malformed or
    // absent record at the tip does not end the search, as a record filed under another commit may
    // still match the landing tree.
    CoverReason first;
    auto record = ::tarn::gate::gateverdict::read(dir, tip);
    // Tested before verdict_is_green, so that a malformed record counts as unknown and not as a
    // red run.
    if (record && !record->well_formed()) {
        first = {fmt::format("the verdict recorded for {} lacks `passed` or `failed` (or is not a record at all), so it "
                             "says nothing about that run",
                             tip),
                 true};
    } else if (record && !::tarn::gate::verdict_is_green(*record)) {
        first = {fmt::format("the verdict recorded for {} is not green", tip)};
    } else if (record) {
        const TransferAnswer t = landing_transfer(root, base_ref, tip, *record);
        if (std::holds_alternative<TransferAnswer::Holds>(t.v)) return {L::Covered{tip}};
        if (auto* u = std::get_if<TransferAnswer::Unknown>(&t.v))
            first = {fmt::format("a verdict is recorded for {} but {}", tip, u->why), true};
        else
            first = {fmt::format("a verdict is recorded for {}, but {}", tip, t.sentence(branch, base))};
    } else {
        first = {fmt::format("no gate verdict is recorded for {}", tip)};
    }

    CoverReason second;
    // Computed here as well because landing_transfer does not hand its tree back, and is not
    // called at all when the tip has no usable record.
    auto landing = merge_tree_write_tree(root, base_ref, tip);
    if (!landing) {
        second = {fmt::format("the tree landing `{}` on `{}` would produce could not be computed, so no verdict could "
                              "be matched to it by content either ({})",
                              branch, base, landing.error().message),
                  true};
    } else if (auto near = nearest_green_cover(dir, root, *landing); !near) {
        second = {"this box holds no green gate verdict at all whose covered subtree could transfer to the tree that "
                  "lands"};
    } else if (std::holds_alternative<ExactAnswer::Holds>(near->second.v)) {
        // This is the sha of the matching record, so the sentence may name a commit other than the
        // branch tip.
        return {L::Covered{near->first.sha}};
    } else if (std::holds_alternative<ExactAnswer::Expired>(near->second.v)) {
        second = {"no green verdict on this box covers the tree that lands either — the nearest one judged a DIFFERENT "
                  "covered subtree, so it is not a claim about these bytes"};
    } else {
        second = {fmt::format("whether any green verdict covers the tree that lands could not be established — the "
                              "nearest ({}) could not be compared: {}",
                              near->first.sha.substr(0, 8), std::get<ExactAnswer::Unknown>(near->second.v).why),
                  true};
    }
    // Both clauses are set by now, since the paths that leave one blank have returned Covered.
    std::string why = fmt::format("{}, and {}", first.text, second.text);
    if (first.unknown || second.unknown) return {L::Unknown{std::move(why)}};
    return {L::Missing{changed, std::move(why)}};
}

std::string LedgerCover::sentence(std::string_view branch, std::string_view base) const {
    if (std::holds_alternative<NothingGated>(v))
        return fmt::format("`{}` changes nothing under the gated pathspec, so there is no gate result to be missing.",
                           branch);
    if (auto* c = std::get_if<Covered>(&v))
        return fmt::format("`{}` has no oracle of its own, but a recorded gate verdict covers THE TREE THAT LANDS on "
                           "`{}` — judged at {}. The merge is gated by that run, not by this child.",
                           branch, base, c->sha);
    if (auto* m = std::get_if<Missing>(&v)) {
        std::string list;
        // At most three names are listed: five files give "a, b, c, … and 2 more", while the count
        // in the sentence stays 5.
        for (size_t i = 0; i < m->files.size() && i < 3; ++i) list += (i ? ", " : "") + m->files[i];
        if (m->files.size() > 3) list += fmt::format(", … and {} more", m->files.size() - 3);
        return fmt::format("⛔ NOT MERGING: landing `{}` on `{}` changes {} gated path(s) ({}) and NO GATE HAS JUDGED "
                           "THE RESULT — {}.\n  This is not a note about an issue's verify field. It is the state of "
                           "`{}`: merging now puts code into it that nothing compiled and nothing tested.\n  Remedy: "
                           "gate this branch (`tools/cargo-test-gate.sh` in its worktree, or let the lead's train judge "
                           "it), then merge — the verdict then covers what lands. `--force` records an override and "
                           "proceeds UNVERIFIED.",
                           branch, base, m->files.size(), list, m->why, base);
    }
    return fmt::format("⛔ NOT MERGING: whether `{}` lands gated code on `{}`, or whether any gate judged it, COULD NOT "
                       "BE ESTABLISHED — {}.\n  An unanswerable question is not a pass. This is reported rather than "
                       "assumed either way, because \"I could not check this\" and \"this is fine\" must not read the "
                       "same. `--force` records an override and proceeds UNVERIFIED.",
                       branch, base, std::get<Unknown>(v).why);
}

}  // namespace tarn::crew
