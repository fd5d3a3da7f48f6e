/*
 * Decides, after a crew child's branch has been merged, which of that child's open issues the
 * merge settles, and closes those. Candidates come from the issue store by owner; evidence comes
 * from two `git log` scans of the merged refs, one for reverts and one for commit subjects that
 * claim an issue id. Each candidate then ends in exactly one list of `LandedIssues` (closed,
 * refused, open or deferred), with the explanation written on the issue itself where it can be.
 * Evidence that cannot be read closes nothing and is reported as such. The result reaches the crew
 * side as a `crew::LandedClose`, through the closer that `landed_close_install` registers.
 */
#include "issue/closing/landedclose.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/git.hpp"
#include "crew/members/history.hpp"
#include "crew/landing/landedclose.hpp"
#include "issue/tracking/claims.hpp"
#include "issue/closing/close.hpp"
#include "issue/command.hpp"
#include "issue/closing/followup.hpp"
#include "issue/tracking/gitfacts.hpp"
#include "issue/tracking/history.hpp"
#include "issue/closing/landinggate.hpp"
#include "issue/tracking/pendingtext.hpp"
#include "issue/storage/store.hpp"

namespace tarn::issue {

namespace fs = std::filesystem;

namespace {

// Each log of the evidence reads at most this many commits.
constexpr unsigned kMergeLogCap = 20000;

// What the logs say about the candidates. Once `merge_evidence` returns, an id in `claims` is in
// none of the three lists, so a winning fix outranks older, non-fix and reverted claims. An id
// without a winning fix may appear in several lists, and several times in one, once for each
// commit.
struct MergeEvidence {
    std::map<std::string, std::string> claims;  // id → sha of the winning fixing commit
    struct Predating { std::string id, sha, date; };
    struct Control { std::string id, sha, type; };
    struct Reverted { std::string id, sha, revert; };
    std::vector<Predating> predating;
    std::vector<Control> control;
    std::vector<Reverted> reverted;
};

// Puts no `#` before the first id, because the caller's format supplies it: ids 12 and 15 give
// `12, #15`, which `#{}` turns into `#12, #15`.
std::string joined_ids(const std::vector<std::string>& ids) { return fmt::format("{}", fmt::join(ids, ", #")); }

// Why git ran and refused.
std::string git_reason(const Error& e) {
    // Keeps a message that would otherwise end in a bare colon from reaching the user when git's
    // error text is blank.
    return trim(e.message).empty() ? std::string("git gave no reason") : std::string(trim(e.message));
}

// The claims the merged refs carry for the candidates (id → created), or why they could not be read.
std::variant<MergeEvidence, std::string> merge_evidence(const fs::path& root, const std::string& branch,
                                                        const std::string& base,
                                                        const std::map<std::string, std::string>& created) {
    // The branch is required while an empty base is merely skipped below. With both empty there
    // would be no patterns, and `git for-each-ref` without a pattern lists every ref in the
    // repository.
    if (branch.empty()) return std::string("the merge named no branch, so nothing could be checked against it");
    std::vector<std::string> candidates;
    // Both the local and the `origin` form of each name are tried, since any of them may be gone
    // by now: a branch deleted after its merge can still be judged through the base that received
    // its commits. Reading the base also means a claim counts wherever it sits in the base's
    // history, not just in the merged commits. The duplicate check covers a branch and base of the
    // same name.
    for (const std::string* name : {&branch, &base}) {
        if (name->empty()) continue;
        for (auto ref : {"refs/heads/" + *name, "refs/remotes/origin/" + *name})
            if (std::ranges::find(candidates, ref) == candidates.end()) candidates.push_back(std::move(ref));
    }
    // Serves as an existence filter: a pattern that matches nothing is left out of the output
    // without an error, whereas `git log` would fail on a ref that does not exist.
    crew::GitArgs each{"for-each-ref", "--format=%(refname:short)"};
    each.insert(each.end(), candidates.begin(), candidates.end());
    auto listed = crew::git_plain(root, each);
    if (!listed) {
        // Git that could not be started and git that ran and refused are worded differently here
        // and after both logs, because the reader has to repair different things.
        if (crew::git_start_failure(listed.error().message))
            return fmt::format("`git for-each-ref` could not be run here: {}", listed.error().message);
        return fmt::format("`git for-each-ref` failed in {}: {}", root.string(), git_reason(listed.error()));
    }
    std::vector<std::string> refs;
    for (const auto& line : split(*listed, '\n'))
        if (auto t = std::string(trim(line)); !t.empty() && std::ranges::find(refs, t) == refs.end())
            refs.push_back(std::move(t));
    // Must return before the logs are built: `git log` given no revision reads HEAD, so the
    // evidence would come from whatever happens to be checked out.
    if (refs.empty())
        return fmt::format("none of the refs this merge named still exist here ({}), so nothing could be checked "
                           "against them",
                           fmt::join(candidates, ", "));
    const std::string ref_words = fmt::format("{}", fmt::join(refs, " "));
    const std::string cap = std::to_string(kMergeLogCap);

    // Commit bodies span lines, so `-z` separates the records with NUL instead of a newline.
    // Several `--grep` options are alternatives, and one matching line in the message is enough.
    // `--end-of-options` stops a ref that starts with a dash from being read as an option, and the
    // closing `--` stops a ref from being taken for a path.
    crew::GitArgs reverts{"log", "-z", "--format=%H%x09%s%x09%b", "--max-count", cap, "--grep=^Revert \"",
                          "--grep=^Reapply \"", "--grep=^This reverts commit", "--end-of-options"};
    reverts.insert(reverts.end(), refs.begin(), refs.end());
    reverts.emplace_back("--");
    auto revert_out = crew::git_plain(root, reverts);
    if (!revert_out) {
        if (crew::git_start_failure(revert_out.error().message))
            return fmt::format("`git log {}` (reverts) could not be run here: {}", ref_words, revert_out.error().message);
        return fmt::format("`git log {}` could not be scanned for reverts in {}: {}", ref_words, root.string(),
                           git_reason(revert_out.error()));
    }
    const crew::RevertLog revert_log = crew::revert_log_parse(*revert_out);

    // `format-local` prints the commit date in the time zone git runs under, and the `Z` in the
    // format is plain text. The date is therefore true only if git runs in UTC, which is why `utc`
    // is passed on the call below. The subject comes last, so that it may itself contain tabs.
    crew::GitArgs claims{"log", "--format=%H%x09%cd%x09%s", "--date=format-local:%Y-%m-%dT%H:%M:%SZ", "--max-count",
                         cap, "--end-of-options"};
    claims.insert(claims.end(), refs.begin(), refs.end());
    claims.emplace_back("--");
    auto claim_out = crew::git_plain(root, claims, /*utc=*/true);
    if (!claim_out) {
        if (crew::git_start_failure(claim_out.error().message))
            return fmt::format("`git log {}` could not be run here: {}", ref_words, claim_out.error().message);
        return fmt::format("`git log {}` failed in {}: {}", ref_words, root.string(), git_reason(claim_out.error()));
    }

    MergeEvidence ev;
    for (const auto& line : split(*claim_out, '\n')) {
        // Cuts at the first two tabs only: `S<tab>D<tab>fix: a<tab>b` yields sha `S`, date `D` and
        // a subject that keeps its own tab. Lines with fewer tabs, such as the empty one after the
        // last newline, are skipped.
        const auto t1 = line.find('\t');
        if (t1 == std::string::npos) continue;
        const auto t2 = line.find('\t', t1 + 1);
        if (t2 == std::string::npos) continue;
        const std::string sha = line.substr(0, t1), date = line.substr(t1 + 1, t2 - t1 - 1), subject = line.substr(t2 + 1);
        if (sha.empty() || date.empty() || subject.empty()) continue;
        // One subject can claim several ids, and each is judged on its own: the same commit may be
        // older than one issue and a fix for another.
        for (const auto& id : claimed_issue_ids(subject)) {
            // Ids outside the candidate set are dropped, so a merge never settles an issue that is
            // not among this child's candidates, whatever the subjects say.
            const auto it = created.find(id);
            if (it == created.end()) continue;
            // Age is tested first, so a commit older than the issue is never counted as its fix or
            // as a reverted fix. The first 19 characters are the 10 of the date, the `T` and the 8
            // of the time, which leaves off the `Z`.
            if (predates(std::string_view(date).substr(0, 19), it->second)) {
                ev.predating.push_back({id, sha, date});
            } else if (is_fix_claim(subject)) {
                // A reverted fix is set aside without ending the search, so another fix for the
                // same id can still win. `try_emplace` keeps the first one met, and `git log`
                // lists newer commits first by default, so a later line does not replace it.
                if (auto revert = revert_of(revert_log, sha, subject)) ev.reverted.push_back({id, sha, *revert});
                else ev.claims.try_emplace(id, sha);
            } else {
                const auto head = conventional_header(subject);
                ev.control.push_back({id, sha, head && !head->first.empty() ? head->first : "(no type)"});
            }
        }
    }
    // Runs after the whole log is read, because a winning fix may come on a later line than the
    // entries it overrides. `close_issues_landed_by_merge` tests for a revert before it tests for
    // a claim, and would leave a fixed issue open if these entries stayed.
    auto claimed = [&](const auto& e) { return ev.claims.contains(e.id); };
    std::erase_if(ev.predating, claimed);
    std::erase_if(ev.control, claimed);
    std::erase_if(ev.reverted, claimed);
    return ev;
}

void print_line(const std::string& text) { print_err(text + "\n"); }

// Appends `text` to the issue; false when it could not be written (or the issue is gone).
bool comment_on(const fs::path& root, const std::string& id, const std::string& text) {
    auto r = issue_comment(root, id, text);
    return r && r->has_value();
}

// The refusal on one line, cut to 400 characters, saying so when it was cut.
std::string refusal_reason(std::string_view refusal) {
    // Flattens the refusal twice, once without a limit, so that comparing the two shows whether
    // the 400-character limit removed anything. Comparing with the raw text would also report a
    // cut when only line breaks had changed.
    const std::string whole = one_line_title(refusal, std::numeric_limits<size_t>::max());
    const std::string cut = one_line_title(refusal, 400);
    return cut == whole ? whole : fmt::format("{} (the full refusal is on the issue)", cut);
}

// Runs the close verb with the same arguments a user would type, then judges by the stored issue
// instead of the return value: only a reloaded status of `archived` counts as closed. An issue
// that cannot be reloaded counts as refused. On refusal the full text goes on the issue, while
// `out.why` gets the one-line form.
void close_one(const fs::path& root, const std::string& id, const std::string& base, LandedIssues& out) {
    const auto refusal = issue_close(CloseRequest{root, "close", {id, "--base", base}, false, false});
    if (const auto after = issue_load(root, id); after && after->status == "archived") {
        out.closed.push_back(id);
        return;
    }
    const std::string comment =
        refusal ? fmt::format("⚠ Closing this issue for that merge was REFUSED — the work IS merged, so fix what the "
                              "refusal says and run `tarn issue close {}` again.\n\nThe refusal, VERBATIM:\n\n{}",
                              id, *refusal)
                : fmt::format("⚠ Closing this issue for that merge was REFUSED — the work IS merged — and the refusal "
                              "said NOTHING that could be recorded here, which is a bug in the close verb (#0586). "
                              "Re-run `tarn issue close {}` and read its stderr.",
                              id);
    if (!comment_on(root, id, comment))
        print_line(fmt::format("⚠ #{}: close refused, and the refusal could not be recorded on it.", id));
    out.why[id] = refusal ? refusal_reason(*refusal)
                          : std::string("the close was refused and said nothing — re-run it by hand (#0586)");
    out.refused.push_back(id);
}

std::string predating_line(const MergeEvidence::Predating& p) {
    return fmt::format("· #{}: ignored {} from {} — it is OLDER than the issue, so it claims an earlier issue that had "
                       "the same id, not this one.",
                       p.id, sha8(p.sha), p.date);
}

std::string reverted_line(const MergeEvidence::Reverted& r) {
    return fmt::format("· #{}: ignored {} — it claims #{} as its fix, but {} REVERTS it, so the fix is not in the tree.",
                       r.id, sha8(r.sha), r.id, sha8(r.revert));
}

// Translates the result into the crew side's type. Refused and open ids carry their reason from
// `why`, or no reason if none was stored, while deferred ids share the single `delivery` reason.
crew::LandedClose to_crew(const LandedIssues& l) {
    crew::LandedClose c;
    c.closed = l.closed;
    auto with_why = [&](const std::vector<std::string>& ids) {
        std::vector<std::pair<std::string, std::optional<std::string>>> rows;
        for (const auto& id : ids) {
            const auto it = l.why.find(id);
            rows.emplace_back(id, it == l.why.end() ? std::nullopt : std::optional<std::string>(it->second));
        }
        return rows;
    };
    c.still_open = with_why(l.refused);
    c.not_landed = with_why(l.open);
    c.undelivered = l.deferred;
    c.delivery_reason = l.delivery;
    c.nothing_closed = l.unchecked;
    return c;
}

}  // namespace

// True only if there is nothing at all to tell. A merge that closed no issue but left some open,
// or could not be checked, is not empty.
bool landed_issues_is_empty(const LandedIssues& l) {
    return l.closed.empty() && l.refused.empty() && l.open.empty() && l.deferred.empty() && !l.unchecked &&
           !l.delivery && l.why.empty();
}

std::string landed_issues_report(const LandedIssues& l) { return to_crew(l).report(); }

// Issues the merge may settle: owned by this child, of disposition `crew`, and neither archived
// nor closed. Names are compared trimmed, and a blank child matches nothing, so issues with a
// blank owner are not swept in.
std::vector<Issue> crew_candidates(const fs::path& root, std::string_view child) {
    const std::string_view who = trim(child);
    std::vector<Issue> out;
    if (who.empty()) return out;
    for (auto& i : issue_list(root, IssueFilter{})) {
        if (!i.owner || trim(*i.owner) != who || i.disposition != "crew") continue;
        if (i.status == "archived" || i.status == "closed") continue;
        out.push_back(std::move(i));
    }
    return out;
}

// A blank child or an empty candidate list returns an empty result before git is run. Otherwise
// every candidate lands in one of the result lists, including when the evidence could not be read.
LandedIssues close_issues_landed_by_merge(const fs::path& root, std::string_view child_in, std::string_view branch_in,
                                          std::string_view base_in) {
    LandedIssues out;
    const std::string child(trim(child_in)), branch(trim(branch_in)), base(trim(base_in));
    if (child.empty()) return out;
    const auto candidates = crew_candidates(root, child);
    if (candidates.empty()) return out;

    std::map<std::string, std::string> created;
    for (const auto& i : candidates) created[i.id] = i.created;
    auto gathered = merge_evidence(root, branch, base, created);
    // Unreadable evidence is not the same as no claim. All candidates stay open with the git
    // reason, `unchecked` is set, and no comment is written on the issues, since nothing was
    // learned about them.
    if (auto* reason = std::get_if<std::string>(&gathered)) {
        print_line(fmt::format("⚠ Closed NO issues for the merge of `{}`: {}. The work IS merged; the backlog simply "
                               "could not be checked against it.",
                               branch, *reason));
        for (const auto& i : candidates) {
            out.open.push_back(i.id);
            out.why[i.id] = *reason;
        }
        out.unchecked = *reason;
        return out;
    }
    const MergeEvidence& ev = std::get<MergeEvidence>(gathered);

    // Delivery: only a base that reached `origin` (or a repository with no remote) closes now.
    std::optional<std::string> delivery;
    // The remote is consulted only if some issue has a winning fix, as no other outcome depends on
    // it. One answer serves the whole merge, because all the closes are against the same base.
    if (!ev.claims.empty())
        if (const auto d = base_remote_divergence(root, base); !d.reached_remote()) delivery = push_state_line(d, base);

    // These lines explain on the terminal why a commit that names the issue did not count. An
    // issue with only older or non-fix claims still goes through the last branch of the loop below
    // and stays open.
    for (const auto& p : ev.predating) print_line(predating_line(p));
    for (const auto& c : ev.control)
        print_line(fmt::format("· #{0}: ignored {1} — it claims #{0} but as `{2}`, a CONTROL rather than a fix, so it is "
                               "\nabout this issue without asserting the defect is gone. A test landing first is what "
                               "\ncareful work looks like; the issue stays OPEN until something fixes it.",
                               c.id, sha8(c.sha), c.type));
    for (const auto& r : ev.reverted) print_line(reverted_line(r));

    for (const auto& issue : candidates) {
        const std::string& id = issue.id;
        // An id found here has no entry in `claims`, since `merge_evidence` removed the overlap,
        // so the order of the branches hides no valid fix. If several fixes were reverted, the
        // first one listed is named.
        const auto reverted = std::ranges::find(ev.reverted, id, &MergeEvidence::Reverted::id);
        const auto claim = ev.claims.find(id);
        if (reverted != ev.reverted.end()) {
            if (!comment_on(root, id,
                            fmt::format("⚠ NOT closed by the crew merge of `{0}` onto `{1}`: {2} claims this issue as "
                                        "its fix, but {3} REVERTS it (#0605) — so the fix is not in the tree and this "
                                        "issue owes WORK, not a close.\n\nRead {3} first: a revert usually says why the "
                                        "fix came out, which is most of what the next attempt needs. If the revert is "
                                        "itself obsolete, land the fix again.",
                                        branch, base, sha8(reverted->sha), sha8(reverted->revert))))
                print_line(fmt::format("⚠ #{}: its fix was reverted by {}, and that could not be recorded on it.", id,
                                       sha8(reverted->revert)));
            out.open.push_back(id);
            out.why[id] = fmt::format("its fix {} is REVERTED by {} — the fix is NOT in the tree, so this issue owes "
                                      "WORK, not a close (#0605); read the revert first, it usually says why",
                                      sha8(reverted->sha), sha8(reverted->revert));
        } else if (claim != ev.claims.end() && delivery) {
            // Carries the full sha, unlike the shortened one in the prose, because `tarn issue
            // pending` works from this line. For sha `S` on base `main` it starts with the marker,
            // then `: S on main — `, then the explanation.
            const std::string deferred_line =
                claim_note(kDeferredMarker, fmt::format("{} on {}", claim->second, base),
                           "the crew merge resolved to close this and was stopped only by delivery; `tarn issue "
                           "pending` completes it once `origin/` carries that commit (#1183)");
            if (!comment_on(
                    root, id,
                    fmt::format("⚠ NOT closed by the crew merge of `{0}` onto `{1}`: the merge landed LOCALLY, carrying "
                                "{2} — the commit whose subject claims this issue — and has not been shown to reach "
                                "the remote.\n\n{3}\n\nThis issue stays OPEN on purpose: closed means landed, and "
                                "landed means somebody other than this machine can see it (#0691). Nothing is wrong "
                                "with the work or with the close — push `{1}`, then `tarn issue close {4} --base "
                                "{1}`.\n\nYou should not have to: that close is now RECORDED rather than remembered, "
                                "and `tarn issue pending` performs it as soon as `origin/{1}` carries the commit above "
                                "(#1183). The line below is what it reads.\n\n{5}",
                                branch, base, sha8(claim->second), *delivery, id, deferred_line)))
                print_line(fmt::format(
                    "⚠ #{}: left open because `{}` has not reached the remote, and that could not be recorded on it.", id,
                    base));
            out.deferred.push_back(id);
        } else if (claim != ev.claims.end()) {
            // Written before the close, so the issue records which commit justified it. Here a
            // failed comment changes the outcome: the issue is listed as refused and no close is
            // tried. In the other branches a failed comment is only printed.
            if (!comment_on(root, id,
                            fmt::format("The crew merge of `{}` landed on `{}`, carrying {} — the commit whose subject "
                                        "claims this issue (#0556: the close is keyed on that commit, not on the issue "
                                        "having been in this child's set).",
                                        branch, base, sha8(claim->second)))) {
                print_line(fmt::format("⚠ #{}: vanished while closing it for the merge of `{}`.", id, branch));
                out.refused.push_back(id);
                out.why[id] = "it VANISHED from the backlog while the merge was closing it — the merge landed, and "
                              "there is no issue left to close";
                // Without this, `close_one` would run on an issue already listed as refused, and
                // could list it a second time and overwrite its reason.
                continue;
            }
            close_one(root, id, base, out);
        } else {
            if (!comment_on(
                    root, id,
                    fmt::format("⚠ NOT closed by the crew merge of `{0}` onto `{1}`: no commit on that branch claims it "
                                "(#0556). This issue stays OPEN, which is the point — the merge landed, but it did not "
                                "land THIS. Three things it can be, and they want different actions:\n\n- the work is "
                                "on ANOTHER branch (a parked `--area` branch, a sibling child): that branch still has "
                                "to be merged, and `tarn issue pending` will show it under `ALREADY FIXED on a branch "
                                "that is not on {1}`;\n- the work IS on `{0}` but its subject never claimed the id — "
                                "only a `type(#{2}): …` head claims one (#0528), a trailing mention does not. Name the "
                                "sha here and close it by hand;\n- it was never started. Then it is still owed, and it "
                                "is still in the backlog because of this line.",
                                branch, base, id)))
                print_line(fmt::format("⚠ #{}: not landed by `{}`, and that could not be recorded on it.", id, branch));
            // Open rather than refused: no close was attempted, so the report must not suggest
            // that one failed.
            out.open.push_back(id);
            out.why[id] = fmt::format("no commit on `{0}` claims it (#0556) — it is on another branch, or it IS on `{0}` "
                                      "with a subject that never claimed the id, or it was never started; the three-way "
                                      "is spelled out on the issue",
                                      branch);
        }
    }

    // `*delivery` is sound here because an id enters `deferred` only in the branch that requires
    // `delivery` to be set. The reason is copied into the result only when it actually held an
    // issue back.
    if (!out.deferred.empty()) {
        print_line(fmt::format("⚠ #{} stayed OPEN for the merge of `{}`: {} They are in the backlog until the work "
                               "reaches somebody else (#0691).",
                               joined_ids(out.deferred), branch, *delivery));
        out.delivery = delivery;
    }
    return out;
}

// Connects the two sides at run time: the close verb gets its landing gate, and the crew code gets
// a closer it can call after a merge using its own types. Both need to be in place before the
// first close or merge that relies on them.
void landed_close_install() {
    close_hooks().landing = close_landing_gate;
    crew::set_landed_closer([](const fs::path& root, std::string_view child, std::string_view branch,
                               std::string_view base) {
        return to_crew(close_issues_landed_by_merge(root, child, branch, base));
    });
}

}  // namespace tarn::issue
