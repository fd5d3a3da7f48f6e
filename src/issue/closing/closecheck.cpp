/*
 * Turns facts about a closing issue into verdict values and finished paragraphs; nothing here
 * prints, closes or keeps state between calls. The claim path starts in `close_claim_report`,
 * which scans history once, classifies the result and words it from that same scan. The verdict it
 * returns has the form `close_claim_gate` takes to decide what the close rests on, and
 * `close_commit_of` takes to name a commit. `move_reach` compares two commits through git and uses
 * `verify_workdir` to narrow the answer to the directory a command runs in. The remaining
 * functions work on the issue, clause numbers and refusals passed to them, and clauses are
 * numbered from 1 throughout.
 */
#include "issue/closing/closecheck.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "crew/git.hpp"
#include "issue/tracking/gitfacts.hpp"
#include "issue/tracking/pendingtext.hpp"

namespace tarn::issue {

namespace fs = std::filesystem;

namespace {

// An option holding only blanks counts as not given, so `--branch "  "` can neither carry a close
// nor name a commit.
bool closecheck_given(const std::optional<std::string>& text) { return text && !trim(*text).empty(); }

}  // namespace

// The order of the tests is the policy: the first one that matches decides, so moving one changes
// which closes pass and what they are recorded as resting on.
ClaimGate close_claim_gate(std::string_view id, std::string_view base, const CloseClaimVerdict& verdict,
                           const std::optional<std::string>& branch, bool no_fix, bool force) {
    const bool has_branch = closecheck_given(branch);
    const std::string branch_text = has_branch ? std::string(trim(*branch)) : std::string();
    // A landed claim outranks every flag. With `--no-fix` or `--force` also given the answer is
    // still RestsOnCommit, because there is a real commit on the base to point at.
    if (auto* l = std::get_if<ClaimStanding::Landed>(&verdict.v)) return {ClaimGate::RestsOnCommit{sha8(l->sha)}};
    if (auto* r = std::get_if<ClaimStanding::Reverted>(&verdict.v)) {
        if (no_fix || force) {
            if (has_branch) return {ClaimGate::RestsOnBranch{branch_text}};
            if (no_fix) return {ClaimGate::NoFix{}};
            return {ClaimGate::Forced{}};
        }
        // The reverting commit's short hash fills two slots, since it is both the reason for the
        // refusal and the first thing the reader is told to open.
        return {ClaimGate::Refused{fmt::format(
            "✗ #{0}: nothing in this close EXECUTED, and the commit claiming this issue — {1} — has been REVERTED by "
            "{2}. So the fix is not in `{3}`: the close would rest on work that is no longer there, and nothing "
            "resurfaces an archived issue.\n  This issue owes WORK, so read {4} first — a revert usually says why the "
            "fix came out. If the revert is itself obsolete, land the fix again and close against `{3}`; or record "
            "where it really landed with `--branch <branch>`; or run something with `--evidence \"<cmd>\"`; or, if "
            "there is nothing to fix after all, say so with `--no-fix \"<why>\"`.",
            id, sha8(r->sha), sha8(r->reverting), base, sha8(r->reverting))}};
    }
    // From here on the verdict is neither Landed nor Reverted. A named branch is more specific
    // than a statement that there is no fix, so with both given the answer is RestsOnBranch and
    // the `no_fix` flag leaves no trace in it.
    if (has_branch) return {ClaimGate::RestsOnBranch{branch_text}};
    if (no_fix) return {ClaimGate::NoFix{}};
    // A scan that did not run is no evidence that a claim is absent, so it gets its own answer
    // instead of a refusal. It is tested before `force`: a forced close whose scan failed reports
    // NotScanned, not Forced.
    if (std::holds_alternative<ClaimStanding::NotScanned>(verdict.v)) return {ClaimGate::NotScanned{}};
    if (force) return {ClaimGate::Forced{}};
    // The refusals that follow are reached only with no branch, no `--no-fix` and no `--force`.
    // Each verdict gets its own text because the way out differs: this commit exists on a branch
    // and still has to be landed.
    if (auto* b = std::get_if<ClaimStanding::OnBranch>(&verdict.v))
        return {ClaimGate::Refused{fmt::format(
            "✗ #{0}: nothing in this close EXECUTED, and the only commit claiming this issue is {1} on `{2}` — which "
            "`{3}` does NOT carry. So the close would rest on a fix `{3}` does not have, and an archived issue does not "
            "come back.\n  Land it and close against `{3}`; or record where it really landed with `--branch "
            "<branch>`; or run something with `--evidence \"<cmd>\"`; or, if there is no fix to point at, say so with "
            "`--no-fix \"<why>\"`.",
            id, sha8(b->fix.sha), b->fix.branch, base)}};
    // The prose shows the short hash, but the `git update-ref` command carries the full one, so it
    // can be pasted as it stands and does not depend on an abbreviation staying unique in the
    // repository.
    if (auto* u = std::get_if<ClaimStanding::Unreferenced>(&verdict.v))
        return {ClaimGate::Refused{fmt::format(
            "✗ #{0}: nothing in this close EXECUTED, and the only commit claiming this issue — {1}              — is reachable "
            "from NO GIT REF at all: not `{2}`, not a branch, not a remote. The              work EXISTS and nothing points at "
            "it, so a `git gc` ends it; closing now archives the              issue over a fix that is about to stop existing, "
            "and an archived issue does not come              back.\n               PRESERVE IT FIRST — `{3}` — then land it and close "
            "against `{2}`; or record where it              really landed with `--branch <branch>`; or run something with "
            "`--evidence \"<cmd>\"`;              or, if there is no fix to point at after all, say so with `--no-fix "
            "\"<why>\"`.",
            id, sha8(u->sha), base, fmt::format("git update-ref refs/recovered/issue-{} {}", id, u->sha))}};
    // The fallback for what the tests above did not take, such as NoClaim. `{0}` is used twice,
    // the second time to show the subject form a claiming commit would need for this very issue.
    return {ClaimGate::Refused{fmt::format(
        "✗ #{0}: nothing in this close EXECUTED and no commit on `{1}` claims this issue in its subject "
        "(`<type>(#{0}): …`) — so it rests on nothing at all, and a close is the irreversible step: nothing resurfaces "
        "an archived issue.\n  Record where the fix landed with `--branch <branch>`; or run something with "
        "`--evidence \"<cmd>\"`; or, if this is a duplicate / obsolete / not a defect / a question already answered, "
        "say so with `--no-fix \"<why>\"` — which closes it and writes the reason on the issue.",
        id, base)}};
}

// Returns full hashes, unlike the texts, which shorten them. An explicit text wins and is returned
// trimmed but otherwise as typed, so the result need not be a hash, and it works even when no
// verdict was computed.
std::optional<std::string> close_commit_of(const std::optional<std::string>& text,
                                           const std::optional<CloseClaimVerdict>& verdict) {
    if (closecheck_given(text)) return std::string(trim(*text));
    if (!verdict) return std::nullopt;
    if (auto* l = std::get_if<ClaimStanding::Landed>(&verdict->v)) return l->sha;
    if (auto* b = std::get_if<ClaimStanding::OnBranch>(&verdict->v)) return b->fix.sha;
    if (auto* d = std::get_if<ClaimStanding::DetachedOnly>(&verdict->v)) return d->sha;
    if (auto* u = std::get_if<ClaimStanding::Unreferenced>(&verdict->v)) return u->sha;
    // Reverted ends here together with NoClaim and NotScanned: a commit whose work was taken out
    // again is not offered as the one the close names.
    return std::nullopt;
}

// Tests each kind of verdict in turn, and the last return is left for a scan that gave no answer.
// `facts` must come from the scan that produced `verdict`, or the notes would describe a different
// history than the claim.
std::string close_claim_text(const CloseClaimVerdict& verdict, const HistoryFacts& facts, std::string_view base,
                             std::string_view id) {
    std::string scanned;
    // The note appears only when it tells the reader something new. For base `main`, refs {`main`}
    // give no note, while {`main`, `origin/main`} give " (scanned: `main` + `origin/main`)". The
    // emptiness test must come before `front()`, which is undefined on an empty vector.
    if (facts.ran && !facts.base_refs.empty() && (facts.base_refs.size() > 1 || facts.base_refs.front() != base)) {
        std::vector<std::string> refs;
        for (const auto& r : facts.base_refs) refs.push_back(fmt::format("`{}`", r));
        scanned = fmt::format(" (scanned: {})", fmt::join(refs, " + "));
    }
    if (auto* l = std::get_if<ClaimStanding::Landed>(&verdict.v))
        return fmt::format(
            "#{}: {} on `{}` claims this issue in its subject — the commit this close believes landed the work.\n  It "
            "is a COORDINATE, not proof: a subject is what its author typed. Read it if the close matters.",
            id, sha8(l->sha), base);
    if (auto* b = std::get_if<ClaimStanding::OnBranch>(&verdict.v))
        return fmt::format(
            "⚠ #{0}: the only commit claiming this issue is {1} on `{2}`, which `{3}` does NOT carry — so nothing on "
            "`{3}` claims it ({4}).{5}",
            id, sha8(b->fix.sha), b->fix.branch, base, branch_push_text(b->fix.push), scanned);
    // An empty `branch` in the verdict is worded as the base, so the sentence never shows an empty
    // pair of backticks.
    if (auto* r = std::get_if<ClaimStanding::Reverted>(&verdict.v))
        return fmt::format(
            "⚠ #{0}: {1} claims this issue as its fix (on `{2}`), but {3} REVERTS it — so the fix is NOT in the tree and "
            "there is nothing here for a close to rest on. Read {3} first: a revert usually says why the fix came out.",
            id, sha8(r->sha), r->branch.empty() ? std::string(base) : r->branch,
            sha8(r->reverting));
    if (auto* d = std::get_if<ClaimStanding::DetachedOnly>(&verdict.v)) {
        std::string second;
        // `also` is optional: a second claim on a real branch can exist beside the detached one.
        // It is spelled out because landing either commit leaves the other behind.
        if (d->also)
            second = fmt::format(
                " A SECOND commit {} on `{}` claims it too ({}) — two commits, two bases, and only one of them can "
                "land. Read both before closing.",
                sha8(d->also->sha), d->also->branch, branch_push_text(d->also->push));
        return fmt::format(
            "⚠ #{}: the commit claiming this issue is {} on NO BRANCH — it is reachable only from the detached HEAD of "
            "`{}`, which `{}` does NOT carry.{}{}",
            id, sha8(d->sha), worktree_name(d->worktree), base, second, scanned);
    }
    // As in the gate's refusal, the command needs the full hash while the sentence uses the short
    // one. The undo command names the same ref, so both must change together.
    if (auto* u = std::get_if<ClaimStanding::Unreferenced>(&verdict.v))
        return fmt::format(
            "⚠ #{0}: the commit claiming this issue is {1} and it is reachable from NO GIT REF —              not `{2}`, not a "
            "branch, not a remote, not a worktree HEAD. It EXISTS, nothing              points at it, and nothing but a reflog "
            "expiry or one `git gc` stands between it and              collection; this close would archive the issue over work "
            "that is about to vanish.\n               PRESERVE IT FIRST, then read it:\n    git update-ref "
            "refs/recovered/issue-{0} {3}\n               That writes one ref outside `refs/heads/`; it touches no branch and no "
            "index, and the              undo is `git update-ref -d refs/recovered/issue-{0}`.{4}",
            id, sha8(u->sha), base, u->sha, scanned);
    // A missing claim may still have a near miss worth showing. A commit that names the issue in
    // its subject under a non-fix type is looked up first, and a mere mention is reported only
    // when there is none, so at most one note is added.
    if (std::holds_alternative<ClaimStanding::NoClaim>(verdict.v)) {
        std::string note;
        const std::string key(id);
        if (auto it = facts.non_fix.find(key); it != facts.non_fix.end())
            note = fmt::format(
                "\n  ({} DOES claim #{} in its subject, but as `{}` — a control, not a \n                           fix. "
                "It is about this issue without asserting the defect is gone.)",
                sha8(it->second.sha), id, it->second.type.empty() ? "(no type)" : it->second.type);
        else if (auto m = facts.mentioned.find(key); m != facts.mentioned.end())
            note = fmt::format("\n  ({} does MENTION #{} without claiming it — a reference, not a claim.)",
                               sha8(m->second.sha), id);
        return fmt::format(
            "#{0}: no commit on `{1}` claims this issue in its subject (`<type>(#{0}): …`), so this close names no "
            "commit — it rests on the branch gate, not on a fix anyone can point at.{2}{3}",
            id, base, scanned, note);
    }
    // Kept apart from NoClaim on purpose: "could not look" must not read as "looked and found
    // nothing".
    return fmt::format(
        "#{0}: could not scan `{1}` for a commit claiming this issue, so this close names none — which is NOT the same "
        "as there being none. (Neither `origin/{1}` nor `{1}` resolved here, or the scan itself did not run.)",
        id, base);
}

std::pair<CloseClaimVerdict, std::string> close_claim_report(const fs::path& root, std::string_view base,
                                                             std::string_view id, std::string_view created,
                                                             const crew::BaseResolution& resolved) {
    // The index holds just this issue, mapped to its creation text, so the scan is asked about one
    // id and not the whole tracker.
    const std::unordered_map<std::string, std::string> index{{std::string(id), std::string(created)}};
    const HistoryFacts facts = git_history_scan(root, resolved, index, {});
    CloseClaimVerdict verdict = claim_standing(facts, std::string(id));
    std::string text = close_claim_text(verdict, facts, base, id);
    // The verdict is moved out only now, after the paragraph has been built from it; moving it
    // earlier would leave the text reading a moved-from value.
    return {std::move(verdict), std::move(text)};
}

// `reason` is placed in the middle of a sentence in all three texts, so it has to be a clause
// without a closing full stop. The function only words the outcome: the choice between reuse and
// refusal was already made by whichever alternative the caller passes.
std::string dry_run_ledger_text(std::string_view id, std::string_view reason, std::string_view command,
                                const DryRunLedger& outcome) {
    if (auto* p = std::get_if<LedgerPass>(&outcome))
        return fmt::format(
            "#{}: DRY RUN — NOT starting this verify-cmd, because {} and the gate's own ledger already judged THIS "
            "EXACT TREE.\n  $ {}\n  reused: verdict {} from {} — targets {}, selection {}\n  transfer: EXACT HOLDS — the "
            "tree in hand IS the tree that was judged, which is the only transfer that is sufficient on its own.\nThe "
            "REAL close reuses THIS SAME record and says so — it does not re-run the gate (#0819); this rehearsal spent "
            "nothing (#0709).",
            id, reason, command, p->verdict, p->from, p->targets, p->selection);
    if (auto* n = std::get_if<LedgerNotPass>(&outcome))
        return fmt::format(
            "Refusing the DRY RUN of #{}: {}, and the ledger's record for this exact tree is not a pass.\n  $ {}\n  "
            "verdict {} from {}: {}\n  transfer: EXACT HOLDS, so this IS the answer for the tree you have.\nNothing was "
            "started. A real close would run the gate and reach the same verdict (#0709).",
            id, reason, command, n->verdict, n->from, n->detail);
    // `std::get` relies on the two tests above having covered the other alternatives. A fourth
    // type added to DryRunLedger would throw `std::bad_variant_access` here until it gets its own
    // branch.
    const auto& none = std::get<LedgerNone>(outcome);
    return fmt::format(
        "Refusing the DRY RUN of #{}: {}, and NO gate verdict covers this tree, so there is nothing to rehearse "
        "against.\n  $ {}\n  ledger: {} record(s) considered; {}\nA dry run will not start a 26-target gate behind your "
        "back — that is the whole point of the flag (#0709). Either run the gate yourself and re-run this, or drop "
        "--dry-run to spend it deliberately.",
        id, reason, command, none.considered, none.text);
}

// Works on text alone and never looks at the disk. `cd ./web/ && npm test` is cut to `./web/` and
// then to `web`; `npm test` gives nothing, since only a leading `cd ` counts.
std::optional<std::string> verify_workdir(std::string_view command) {
    std::string_view t = trim_start(command);
    if (!t.starts_with("cd ")) return std::nullopt;
    t.remove_prefix(3);
    // Cutting at `&&` and then at `;` leaves whichever separator came first as the end: `cd web; a
    // && b` becomes `web; a` and then `web`.
    if (auto a = t.find("&&"); a != std::string_view::npos) t = t.substr(0, a);
    if (auto s = t.find(';'); s != std::string_view::npos) t = t.substr(0, s);
    t = trim(t);
    // One layer of matching quotes is removed, so a directory with a space, as in `cd "my app" &&
    // make`, comes out as `my app`. The size test keeps a lone quote character from matching
    // itself at both ends.
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') t = t.substr(1, t.size() - 2);
    // These forms cannot be compared as text with the root-relative paths git lists: absolute and
    // home paths, `cd -` and options, parents, and anything the shell would expand or redirect.
    if (t.empty() || t.starts_with("/") || t.starts_with("-") || t.starts_with("~") || t.starts_with("..") ||
        t.find_first_of("$*?|<>()`") != std::string_view::npos)
        return std::nullopt;
    while (t.starts_with("./")) t.remove_prefix(2);
    while (t.ends_with("/")) t.remove_suffix(1);
    // Stripping can use up the whole text, as with `cd ./ && make`; an empty directory name is
    // reported as none.
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

MoveReach move_reach(const fs::path& dir, std::string_view before, std::string_view after, std::string_view command) {
    // `^{tree}` peels a revision to the tree it records, so commits that differ only in message,
    // date or parents compare equal. The doubled braces are fmt's escape for literal ones.
    auto tree_of = [&](std::string_view rev) {
        return crew::git_quiet(dir, {"rev-parse", "--verify", "--quiet", fmt::format("{}^{{tree}}", rev)});
    };
    const auto tb = tree_of(before);
    const auto ta = tree_of(after);
    // When git cannot answer, the result is Unknown with a reason, never SameTree, so a failed
    // lookup cannot pass for an unchanged tree.
    if (!tb || !ta) return {MoveReach::Unknown{"git could not name the content of one of the two commits"}};
    if (*tb == *ta) return {MoveReach::SameTree{}};
    auto diff = crew::git_utc(dir, {"diff", "--name-only", std::string(before), std::string(after)});
    if (!diff) return {MoveReach::Unknown{"git could not list what changed between them"}};
    std::vector<std::string> paths;
    for (auto line : split(*diff, '\n'))
        if (auto p = trim(line); !p.empty()) paths.emplace_back(p);
    // The trees are already known to differ here, so an empty list contradicts them and is
    // reported as Unknown instead of as no change.
    if (paths.empty())
        return {MoveReach::Unknown{"the two commits name different content but git listed no differing path"}};
    // Without a directory to narrow by, any changed path may matter to the command, so the whole
    // list counts as touching it.
    const auto sub = verify_workdir(command);
    if (!sub) return {MoveReach::Touches{std::move(paths)}};
    // The slash test keeps the match on a directory boundary: for `web`, the path `web/a.ts`
    // touches it and `website/a.ts` does not. One hit returns the full list of changed paths, not
    // only those under the directory.
    for (const auto& p : paths)
        if (p == *sub || (p.starts_with(*sub) && p.size() > sub->size() && p[sub->size()] == '/'))
            return {MoveReach::Touches{std::move(paths)}};
    return {MoveReach::OutsideWorkdir{std::move(paths), *sub}};
}

// Labels are tried before the verify text, and the first hit becomes the reason. A label must
// equal one of the words in full, ignoring case and outer blanks: `UI` matches, `ui-tests` does
// not. The reason quotes the label in its own spelling.
std::optional<std::string> ui_issue_reason(const Issue& issue) {
    static constexpr std::string_view kUi[] = {"ui", "app", "frontend", "dashboard"};
    for (const auto& label : issue.labels) {
        const std::string t(trim(label));
        std::string lower = t;
        // The lambda takes `unsigned char` because `std::tolower` is undefined for negative
        // values, which bytes of non-ASCII text can be when `char` is signed.
        std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (std::ranges::find(kUi, lower) != std::end(kUi)) return fmt::format("label `{}`", t);
    }
    if (!issue.verify) return std::nullopt;
    const std::string text = json_str(*issue.verify, "text").value_or("");
    std::string piece;
    // Judges one word of the verify text. `src/App.tsx:42.` loses its full stop, the part before
    // the colon is lowered to `src/app.tsx`, and the reason quotes `src/App.tsx:42`, so the line
    // number does not hide the extension.
    auto check = [&](std::string p) -> std::optional<std::string> {
        while (!p.empty() && (p.back() == '.' || p.back() == ';')) p.pop_back();
        std::string head = p.substr(0, p.find(':'));
        std::ranges::transform(head, head.begin(), [](unsigned char c) { return std::tolower(c); });
        if (head.ends_with(".tsx") || head.ends_with(".jsx")) return fmt::format("it names `{}`", p);
        return std::nullopt;
    };
    // Runs one step past the end with a made-up blank, so a file name that closes the text is
    // checked like any other word; stopping at `size()` would drop it.
    for (size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : ' ';
        const bool ws = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        if (ws || c == '(' || c == ')' || c == ',' || c == '`') {
            if (!piece.empty())
                if (auto r = check(piece)) return r;
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    return std::nullopt;
}

// With 3 clauses and items {1, 5} and {1}, clauses 2 and 3 are uncovered and 5 is missing. Both
// lists hold plain numbers in the same type, so callers have to keep the order of the pair
// straight.
std::pair<std::vector<unsigned>, std::vector<unsigned>> bears_on_coverage(
    size_t clauses, const std::vector<std::vector<unsigned>>& items) {
    // The set merges numbers named by several items and keeps them sorted, which is what makes the
    // missing list ascending and free of duplicates.
    std::set<unsigned> named;
    for (const auto& item : items) named.insert(item.begin(), item.end());
    std::vector<unsigned> uncovered, missing;
    for (unsigned n : named)
        if (n == 0 || n > clauses) missing.push_back(n);
    for (unsigned n = 1; n <= clauses; ++n)
        if (!named.contains(n)) uncovered.push_back(n);
    return {uncovered, missing};
}

// `marked` uses the same 1-based numbers as the uncovered list of `bears_on_coverage`; the index
// is shifted by one for both the test and the label. A mark outside the range matches no line and
// is ignored.
std::string clause_listing(const std::vector<std::string>& clauses, const std::vector<unsigned>& marked) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < clauses.size(); ++i) {
        const bool mark = std::ranges::find(marked, static_cast<unsigned>(i + 1)) != marked.end();
        lines.push_back(fmt::format("  {}. {}{}", i + 1, clauses[i], mark ? " ← NO EVIDENCE BEARS ON THIS" : ""));
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
}

// A single refusal is returned as its bare detail, without heading or dry-run hint. With more, the
// titles come first as a numbered summary and the details follow in the same order, so a
// provisional entry is flagged in the summary before its text appears.
std::string preconditions_summary(std::string_view id, const std::vector<PreconditionRefusal>& refusals) {
    if (refusals.size() == 1) return refusals.front().detail;
    std::string out = fmt::format(
        "Refusing to close #{}: {} preconditions are unmet. ALL of them were knowable from the arguments and the "
        "record, so they are stated together — fixing one at a time costs a round each, and on a UI issue a round is a "
        "browser launch.\n",
        id, refusals.size());
    for (size_t i = 0; i < refusals.size(); ++i)
        out += fmt::format("\n  ✗ {}) {}{}\n", i + 1, refusals[i].title,
                           refusals[i].provisional ? " — provisional, see below; not what is refusing this close" : "");
    for (const auto& r : refusals) out += fmt::format("\n── {} ──\n{}\n", r.title, r.detail);
    out += fmt::format(
        "\n`tarn issue close {} --dry-run …` runs every one of these gates and writes nothing, so the next round can be "
        "checked without closing anything.\n",
        id);
    return out;
}

// Gives nothing when the list is empty or wholly provisional, since no entry would then be
// refusing the close by itself. One firm refusal is enough to bring in the full list, provisional
// entries included. The closing line leads into whatever the caller appends next.
std::string stopped_early_note(std::string_view id, const std::vector<PreconditionRefusal>& refusals) {
    if (std::ranges::none_of(refusals, [](const auto& r) { return !r.provisional; })) return {};
    return preconditions_summary(id, refusals) +
           "\n── …and then the run phase stopped early, before it could add to this list ──\n";
}

// The text starts with its own line break and is empty for zero, so a caller can append it to a
// message without testing the count.
std::string other_claims_note(size_t count) {
    if (count == 0) return {};
    return fmt::format(
        "\n  (plus {} unlanded commit(s) on this branch claiming OTHER issues, which do not block this close — #0574.)",
        count);
}

}  // namespace tarn::issue
