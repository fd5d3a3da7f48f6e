/*
 * Decides whether a child's oracle has to run again or whether a verdict already recorded for the
 * same commit can stand in for it. decide_gate_reuse_in gathers the tree's facts, looks up the
 * record under the HEAD sha and passes both to decide_gate_reuse, which works on those values
 * alone and touches neither git nor disk. The checks there run in a fixed order, and the first
 * doubt answers Run with its reason. Reuse is the result only when none of them objects.
 */
#include "crew/gates/reuse.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/git.hpp"
#include "crew/members/treefacts.hpp"
#include "foundation/config.hpp"
#include "gate/cover.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

namespace {

// "/usr/bin/bash" gives "bash", a word without a slash comes back whole, and a trailing slash
// gives an empty view.
std::string_view last_component(std::string_view w) {
    const auto slash = w.rfind('/');
    return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

std::string trimmed(const std::optional<std::string>& s) { return s ? std::string(trim(*s)) : std::string(); }

// "n/n" with n > 0: every enumerated target ran.
bool every_target_ran(std::string_view targets) {
    // "12/12" passes; "11/12", "0/0" and text without a slash do not. Both halves must parse
    // before they are compared, so malformed text counts as incomplete.
    const auto slash = targets.find('/');
    if (slash == std::string_view::npos) return false;
    auto a = parse_u64_decimal(trim(targets.substr(0, slash)));
    auto b = parse_u64_decimal(trim(targets.substr(slash + 1)));
    return a && b && *a <= UINT32_MAX && *a == *b && *a > 0;
}

// No test filter and nothing after a lone "--": every word of the selection is a flag.
bool selection_is_full_suite(std::string_view selection) {
    // Ten is the length of "cargo test". Whatever follows the first " · " is cut off before the
    // words are tested, so "cargo test --workspace · x" is judged on "--workspace" alone and
    // passes, while "cargo test parser" fails. A flag's value written as its own word fails too,
    // which leads to a fresh run.
    if (selection.starts_with("cargo test")) selection.remove_prefix(10);
    if (auto dot = selection.find(" · "); dot != std::string_view::npos) selection = selection.substr(0, dot);
    for (std::string_view w : split_whitespace(selection))
        if (!w.starts_with("-") || w == "--") return false;
    return true;
}

GateReuse run(std::string why) { return {GateReuse::Run{std::move(why)}}; }

}  // namespace

// Text is trimmed here so that later comparisons, such as the sha match in read_verdict_in, are
// not upset by stray whitespace. A blank state or selection is not copied, which keeps "not
// stated" distinct from a stated value.
RecordedVerdict RecordedVerdict::of(const tarn::gate::Verdict& v) {
    RecordedVerdict r;
    r.sha = std::string(trim(v.sha));
    r.at_iso = trimmed(v.at_iso);
    r.worktree = trimmed(v.worktree);
    r.targets = trimmed(v.targets);
    r.failed = v.failed;
    if (auto s = trim(v.state); !s.empty()) r.state = std::string(s);
    if (auto s = trimmed(v.selection); !s.empty()) r.selection = s;
    r.passed = v.passed;
    // Green, well-formed and judged-nothing are worked out from the full verdict by the gate's own
    // functions, so the reuse decision applies the same definitions.
    r.green = tarn::gate::verdict_is_green(v);
    r.well_formed = v.well_formed();
    r.judged_nothing = tarn::gate::verdict_judged_nothing(v);
    r.unnamed_failures = v.unnamed_failures;
    return r;
}

// The words "0 failed" are fixed text, so this fits only a record that has passed the checks in
// decide_gate_reuse.
std::string RecordedVerdict::describe() const {
    return fmt::format("{} · {} passed, 0 failed, targets {} · measured {} in {}", sha.substr(0, 12), passed, targets,
                       at_iso, worktree);
}

TreeFacts tree_facts(const fs::path& worktree, std::string_view base) {
    TreeFacts f;
    f.head_sha = tarn::gate::head_sha(worktree);
    auto status = gitmerge::worktree_status(worktree);
    // A status that cannot be read counts as not clean, which forces a new run.
    f.clean = status && trim(*status).empty();
    f.behind = gitmerge::ahead_behind_stated(worktree, base).counts.behind;
    return f;
}

namespace gate {

// The environment variable wins unless it is blank; a blank value is ignored in favour of the
// folder under home_dir.
fs::path verdict_dir() {
    if (auto d = env_var("TARN_GATE_VERDICT_DIR"))
        if (auto t = trim(*d); !t.empty()) return std::string(t);
    return home_dir() / "gate-verdicts";
}

// Absence, unparsable text and a mismatched sha all return nullopt, which the caller treats as "no
// verdict recorded" and answers with a run.
std::optional<RecordedVerdict> read_verdict_in(const fs::path& dir, std::string_view sha) {
    const std::string_view want = trim(sha);
    if (want.empty()) return std::nullopt;
    auto text = tarn::gate::gateverdict::record_text(dir, want);
    if (!text) return std::nullopt;
    auto v = tarn::gate::gateverdict::parse(*text, "");
    if (!v) return std::nullopt;
    RecordedVerdict r = RecordedVerdict::of(*v);
    // The record must itself name the commit it was looked up by; otherwise a misfiled one could
    // vouch for a different tree.
    if (r.sha.empty() || r.sha != want) return std::nullopt;
    return r;
}

}  // namespace gate

// Accepts the gate script as the last word, with only bash, sh or zsh before it, each with or
// without a path. An argument after the script, or a flag or variable assignment before it,
// changes what runs, so the recorded verdict would not describe that oracle.
bool oracle_is_plain_gate(std::string_view oracle) {
    const auto ws = split_whitespace(oracle);
    for (size_t i = 0; i < ws.size(); ++i) {
        if (last_component(ws[i]) != kGateScript) continue;
        if (i + 1 != ws.size()) return false;
        for (size_t k = 0; k < i; ++k) {
            const auto shell = last_component(ws[k]);
            if (shell != "bash" && shell != "sh" && shell != "zsh") return false;
        }
        return true;
    }
    return false;
}

GateReuse decide_gate_reuse(std::string_view oracle, const TreeFacts& facts,
                            const std::optional<RecordedVerdict>& recorded) {
    if (!oracle_is_plain_gate(oracle))
        return run(fmt::format(
            "the oracle `{}` is not a plain `{}` run, so the per-sha verdict ledger says nothing about it", oracle,
            kGateScript));
    // This check has to precede the substr below, which dereferences the sha.
    if (!facts.head_sha || trim(*facts.head_sha).empty())
        return run(
            "HEAD does not resolve in the child's tree, so there is no sha to look up — unknown, which is not the "
            "same as unrecorded");
    const std::string s = facts.head_sha->substr(0, 12);
    if (!facts.clean)
        return run(fmt::format(
            "the child's tree has uncommitted tracked changes, so it is {} PLUS a diff and no record describes it", s));
    // A branch that is 2 commits behind lands together with those 2 commits, and a verdict on the
    // branch alone never saw that combination.
    if (facts.behind != 0)
        return run(fmt::format(
            "the base is {} commit(s) ahead of this branch, so the tree that LANDS is a combination no verdict covers "
            "— ⚠ including the one this run is about to produce, which judges the branch tree only. Re-gate after "
            "the rebase.",
            facts.behind));
    if (!recorded) return run(fmt::format("no verdict recorded on this box for {}", s));
    const RecordedVerdict& r = *recorded;
    // Comes before the counts are used, because without `passed` or `failed` they mean nothing.
    if (!r.well_formed)
        return run(fmt::format("the verdict recorded for {} lacks `passed` or `failed` (or is not a record at all), so it "
                               "says nothing about this tree",
                               s));
    // A void state is handled like a red one even when no failure is listed, so the message can
    // report 0 failing.
    if (!r.failed.empty() || r.state == tarn::gate::STATE_VOID)
        return run(fmt::format(
            "the recorded verdict for {} is RED ({} failing). Re-measuring rather than refusing the merge on a record: "
            "this suite has known-flaky cases, and a stale red that blocks a merge is a worse failure than a second "
            "run.",
            s, r.failed.size()));
    // Green by the one definition, and failures the gate could not name are still failures.
    if (r.unnamed_failures > 0)
        return run(fmt::format(
            "the recorded verdict for {} counts {} failure(s) it could not name — an unnamed failure is still a "
            "failure",
            s, r.unnamed_failures));
    // Named failures, void records and unnamed failures have already returned, so a record that is
    // still not green is reported as having judged nothing.
    if (!r.green)
        return run(fmt::format(
            "the recorded verdict for {} judged nothing (0 passed, 0 failed, 0 inconclusive), so it says nothing about "
            "this tree",
            s));
    if (!every_target_ran(r.targets))
        return run(fmt::format(
            "the recorded verdict for {} reports targets {} — not every enumerated target ran, so \"nothing failed\" "
            "is a statement about an incomplete set",
            s, r.targets));
    // Needed besides the targets check: targets show that each one ran, not how many of its tests
    // were selected.
    if (!r.selection)
        return run(fmt::format(
            "the recorded verdict for {} does not say what it SELECTED (it predates #0506), and an unknown width must "
            "not read as a full suite — `targets` cannot settle it, because a one-test run also reports every target",
            s));
    if (!selection_is_full_suite(*r.selection))
        return run(fmt::format(
            "the recorded verdict for {} ran a NARROWED selection ({}), which cannot say the suite passes", s,
            *r.selection));
    return {GateReuse::Reuse{r}};
}

GateReuse decide_gate_reuse_in(const fs::path& dir, std::string_view oracle, const fs::path& worktree,
                               std::string_view base) {
    const TreeFacts facts = tree_facts(worktree, base);
    std::optional<RecordedVerdict> recorded;
    // Without a HEAD sha there is no key to look up. decide_gate_reuse reports the missing sha
    // before it looks at `recorded`, so the two cases get different reasons.
    if (facts.head_sha) recorded = gate::read_verdict_in(dir, *facts.head_sha);
    return decide_gate_reuse(oracle, facts, recorded);
}

}  // namespace tarn::crew
