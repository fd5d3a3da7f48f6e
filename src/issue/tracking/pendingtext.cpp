/*
 * Turns a PendingReport into what the user reads, and runs the pending command from its arguments
 * to its exit status. issue_pending builds the report for the chosen scope, lets
 * complete_deferred_close try one owed close, builds the report again if that archived an issue,
 * and then renders it with pending_text. pending_text puts headline, count and listing in one
 * string for stdout and the explanation of the classes in another for stderr, or a single JSON
 * document in the first. The formatting helpers look things up in the shared report by issue id or
 * commit sha and change nothing. complete_deferred_close does change stored issues, so it has to
 * run before the report that is printed is final.
 */
#include "issue/tracking/pendingtext.hpp"

#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/shellquote.hpp"
#include "base/text.hpp"
#include "issue/closing/close.hpp"
#include "issue/tracking/cheapverify.hpp"
#include "issue/closing/closelock.hpp"
#include "issue/storage/store.hpp"
#include "issue/verbs.hpp"
#include "platform/files.hpp"

namespace tarn::issue {

namespace {

// The fallback depends on where the result lands: prose passes "the base", while a printed command
// passes something shaped like a ref, such as "main" or "<base>".
std::string base_or(const PendingReport& r, std::string_view fallback) {
    return r.base ? *r.base : std::string(fallback);
}

// Treats a missing value and one made of blanks alike, so callers can test the result once and
// never print an empty pair of backticks for a holder. The returned text is trimmed: " s1 " gives
// "s1".
std::optional<std::string> present(const std::optional<std::string>& s) {
    if (!s || trim(*s).empty()) return std::nullopt;
    return std::string(trim(*s));
}

std::string items(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
    return out;
}

// "#<id> (<who>)" for each row of a class, as one list: who holds, or works, each of them.
template <class T>
std::string held_items(const std::vector<const PendingRow*>& rs, std::string T::*who) {
    std::vector<std::string> list;
    // row_payload yields null when the row is of another class, and the result is dereferenced
    // unchecked, so the rows passed in must all hold a T. Callers get that from rows_of_class with
    // the tag that belongs to T. It rests on PendingTag listing its values in the order of the
    // variant's alternatives, because tag() is the variant index: kBlockedOn and BlockedOn are
    // both 9. Reordering one without the other breaks these lookups.
    for (const auto* r : rs) list.push_back(fmt::format("#{} ({})", r->issue.id, row_payload<T>(*r)->*who));
    return items(list);
}

}  // namespace

// Makes a title fit on one listing line in two passes: control characters become spaces, then runs
// of whitespace shrink to one space. For example "fix\n\tcrash " becomes "fix crash". Without
// this, a title holding a newline or an escape character could break up the listing.
std::string one_line_title(std::string_view title, size_t limit) {
    std::string spaced;
    for (size_t i = 0; i < title.size();) {
        // The walk goes by whole UTF-8 sequences, so a byte inside a longer character is never
        // taken for a control character on its own. The read of the following byte further down is
        // reached only when this length is 2.
        const size_t len = utf8_step(title.substr(i)).len;
        const auto b0 = static_cast<unsigned char>(title[i]);
        // C0 controls and DEL are one byte; the C1 controls are U+0080..U+009F, written C2 80..C2 9F.
        const bool control = (len == 1 && (b0 < 32 || b0 == 127)) ||
                             (len == 2 && b0 == 0xC2 && static_cast<unsigned char>(title[i + 1]) <= 0x9F);
        // A space takes the place of the control character instead of nothing, so that words
        // separated by just a newline do not run together. The extra spaces this makes are removed
        // by the second pass.
        if (control) spaced += ' ';
        else spaced.append(title.substr(i, len));
        i += len;
    }
    std::string collapsed;
    bool space = false;
    // Works byte by byte, which is fine for UTF-8 because the six bytes tested are ASCII and
    // cannot occur inside a multibyte character. Trimming first means no leading or trailing space
    // survives.
    for (char c : trim(spaced)) {
        const bool ws = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
        if (ws) {
            if (!space) collapsed += ' ';
            space = true;
        } else {
            collapsed += c;
            space = false;
        }
    }
    // Measures after collapsing, so blanks that were dropped do not use up the limit. The ellipsis
    // is added on top of the limit and is not counted in it: with a limit of 96, a title of length
    // 96 stays whole and one of 97 is cut to 96 and then marked.
    if (utf8_length(collapsed) > limit) return std::string(utf8_prefix(collapsed, limit)) + "…";
    return collapsed;
}

// Reduces a path to its last component: "/work/a/" loses its trailing slash and gives "a". A name
// without a slash comes back unchanged. The size check keeps "/" from being stripped to nothing,
// though its last component is still empty.
std::string worktree_name(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    const size_t s = path.rfind('/');
    return std::string(s == std::string_view::npos ? path : path.substr(s + 1));
}

// Formats one row as id, padded label and title, with a second line when the report knows a holder
// for the issue. The width is supplied by the caller so that the titles of a whole listing start
// in the same column. The result has no newline at its end.
std::string listing_line(const Issue& issue, const PendingClass& cls, const PendingReport& report, size_t width) {
    const std::string label = class_label(cls);
    // The comparison comes first because both values are unsigned: subtracting a label longer than
    // the width would wrap round to a huge padding. With width 12 and a label of length 5 the
    // padding is 7.
    const size_t pad = width > utf8_length(label) ? width - utf8_length(label) : 0;
    std::string line = fmt::format("  #{}  {}{}  {}", issue.id, label, std::string(pad, ' '), one_line_title(issue.title, 96));
    // The note depends on the holders map and not on the class, so a row of whatever class gets it
    // as soon as its id is in the map. The three texts keep apart a holder proven live, one that
    // nothing can vouch for and one proven unable to act, since each calls for a different next
    // step.
    if (auto it = report.holders.find(issue.id); it != report.holders.end()) {
        const auto& [holder, l] = it->second;
        switch (l.kind) {
            case Liveness::Fenced:
                line += fmt::format(
                    "\n       ← HELD by `{}` — a live crew fence record corroborates this holder, so this may be work "
                    "IN FLIGHT; read `tarn issue show {}` before taking it",
                    holder, issue.id);
                break;
            case Liveness::Unverified:
                line += fmt::format(
                    "\n       ← HELD by `{}`, and nothing here can say whether that session is alive — NOT established "
                    "as somebody else's work in flight (issue 0631); `tarn issue show {}` prints how to settle it",
                    holder, issue.id);
                break;
            case Liveness::Dead:
                line += fmt::format(
                    "\n       ← HELD by `{}`, who CANNOT act — this plane has the proof, so NOBODY is working it (issue "
                    "0597); `tarn issue show {}` prints that proof and the repair",
                    holder, issue.id);
                break;
        }
    }
    return line;
}

// Says whether the commit still sits on the current tip of the base. An empty result means it
// does, and pending_text relies on that to leave out the extra line for such rows. Otherwise the
// result begins with its own dash, so callers append it straight after a name without a separator.
std::string base_note(const PendingReport& report, const std::string& sha) {
    const std::string b = base_or(report, "the base");
    auto it = report.cut_from.find(sha);
    std::string note;
    // Two kinds of ignorance are reported separately: no entry for this sha means the fork point
    // is unknown, while an entry without a second value means the tip of the base is unknown.
    // Neither may return the empty string, which would read as up to date.
    if (it == report.cut_from.end())
        note = fmt::format("what it was cut from could not be derived — compare it with {} by hand", b);
    else if (!it->second.second)
        note = fmt::format("the tip of {} could not be read, so this cannot say whether it has moved", b);
    else {
        const std::string& cut = it->second.first;
        const std::string& tip = *it->second.second;
        // Either sha may be the shorter form of the other, so a prefix match in either direction
        // counts as equal: "abcdef1234" and "abcdef1" agree. The emptiness checks are needed
        // because every string starts with the empty one, and a missing sha would otherwise pass
        // for a match.
        if (!cut.empty() && !tip.empty() && (cut.starts_with(tip) || tip.starts_with(cut))) return "";
        note = fmt::format(
            "based on {}, which {} has MOVED PAST (now {}) — it will have to be rebased, so its gate result is about a "
            "tree nobody will land",
            short_sha(cut), b, tip);
    }
    return " — " + note;
}

// Names the commits claiming an issue. The certain wording "the only one" is used just when the
// report holds a list of exactly one for this id. The sha argument serves solely as the fallback
// when there is no list.
std::string commit_list(const PendingReport& report, const std::string& id, const std::string& sha) {
    auto it = report.commit_lists.find(id);
    if (it != report.commit_lists.end() && it->second.size() == 1)
        return fmt::format("{} — the only one", short_sha(it->second.front()));
    // The arrows follow the stored order, so the order of the vector is part of what the reader is
    // told. Three commits come out as "3 commits, in this order: a → b → c", with the shas
    // shortened.
    if (it != report.commit_lists.end() && it->second.size() > 1) {
        std::string ids;
        for (const auto& c : it->second) ids += (ids.empty() ? "" : " → ") + short_sha(c);
        return fmt::format("{} commits, in this order: {}", it->second.size(), ids);
    }
    // Reached when the id has no list, and also when its list is empty. In both cases the single
    // sha known to the caller is shown with a warning that others may exist, instead of being
    // presented as complete.
    return fmt::format(
        "{} — ⚠ this report did not derive the commit list for #{}, so it may not be the only commit claiming it; ask "
        "the branch — `git cherry -v {} origin/<branch>`",
        short_sha(sha), id, base_or(report, "<base>"));
}

// Describes a push state in words that fit inside a sentence, without a closing full stop. A ref
// or tip that is absent prints as nothing between its delimiters, so a kind whose text names one
// expects it to be set.
std::string branch_push_text(const BranchPush& p) {
    const std::string ref = p.ref.value_or("");
    // The texts keep three outcomes apart: a remote ref has the commit (OnRemote, Elsewhere), none
    // was found to have it (BranchRefDiverged, BranchRefUnchecked, RemoteLacksRef, LocalOnly), or
    // it was not measured (NotFetched, RefsUnfetched, Unknown). The reader chooses between
    // merging, pushing and fetching by this, so a changed text has to stay on the side of its
    // kind.
    switch (p.kind) {
        case BranchPush::OnRemote: return fmt::format("pushed — `{}` carries it", ref);
        case BranchPush::Elsewhere:
            return fmt::format("NOT on its own remote ref; reachable from `{}` — merge THAT, not the branch", ref);
        case BranchPush::BranchRefDiverged:
            return fmt::format(
                "NOT pushed, and `{}` EXISTS without carrying it — its tip ({}) is on neither the base nor any local "
                "branch, so a plain push is REFUSED",
                ref, short_sha(p.tip.value_or("")));
        case BranchPush::BranchRefUnchecked:
            return fmt::format(
                "NOT pushed, and `{}` exists without carrying it — this scan was truncated, so it cannot say whether a "
                "push would be accepted",
                ref);
        case BranchPush::RemoteLacksRef:
            return fmt::format(
                "NOT pushed — `{}` is in this machine's ref CACHE and the remote DOES NOT HAVE IT, so that ref is stale "
                "and nothing remote carries this (#1146)",
                ref);
        case BranchPush::NotFetched:
            return fmt::format(
                "push state NOT MEASURED — the remote HAS `{}` ({}) and this clone has never fetched it, so whether it "
                "carries this commit is unknown (#1146)",
                ref, short_sha(p.tip.value_or("")));
        case BranchPush::RefsUnfetched:
            // Here an absent ref or fetch time is information in itself, so both optionals are
            // tested directly instead of through the empty default: no ref means that no local
            // tracking ref carries the commit, and no time prints as NEVER.
            return fmt::format(
                "push state NOT MEASURED — the remote could not be asked; {}, and your refs were last fetched {}",
                p.ref ? fmt::format("the local ref `{}` exists and does not carry this commit", *p.ref)
                      : std::string("no LOCAL remote-tracking ref for this branch carries it"),
                p.fetched_at ? fmt::format("at {}", *p.fetched_at) : std::string("NEVER in this clone"));
        case BranchPush::LocalOnly: return "LOCAL ONLY — not pushed, so NOBODY can land it";
        case BranchPush::Unknown: return "push state UNKNOWN — the remote refs could not be read";
    }
    return {};
}

// Gives the next step as a short clause that goes on the row's own line; the full commands come
// from not_pushed_detail. The holder only changes whom the clause addresses: with a name it says
// to tell that session, without one it says to find the worktree first.
std::string not_pushed_remedy(const BranchPush& p, const std::optional<std::string>& holder) {
    const auto h = present(holder);
    switch (p.kind) {
        case BranchPush::BranchRefDiverged:
            return h ? fmt::format("`{}` holds the only copy — read the check below BEFORE pushing", *h)
                     : "find the worktree that holds it — and read the check below BEFORE pushing";
        case BranchPush::BranchRefUnchecked:
            return "compare the branch with its remote ref by hand — this is not a verdict";
        case BranchPush::RemoteLacksRef:
            return h ? fmt::format("tell `{}` to PUSH — and run `git remote prune origin`; the ref you can see locally "
                                   "is a stale cache entry, not a remote branch",
                                   *h)
                     : "find the worktree that holds it and PUSH — the remote ref you can see locally no longer exists "
                       "on the remote";
        case BranchPush::NotFetched: return "run `git fetch` and re-read — the remote HAS this branch; this is not a verdict";
        case BranchPush::RefsUnfetched: return "run `git fetch` and re-read — this is not a verdict either way";
        case BranchPush::LocalOnly:
            return h ? fmt::format("tell `{}` to PUSH the branch — do not wait for a merge", *h)
                     : "find the worktree that holds it and PUSH — nothing remote has this work";
        case BranchPush::Unknown: return "read the remote refs before deciding — this is not a verdict";
        // Of the kinds used in this file, OnRemote and Elsewhere end up here. A remote ref already
        // carries the commit for both, so there is nothing left to push.
        default: return "MERGE it (#0406)";
    }
}

// Builds the commands and warnings for one push state. pending_text also uses the returned text as
// a grouping key, so that rows sharing a remedy print it once. It must therefore depend on nothing
// but the push state, branch and base; putting an issue id in it would give each row its own
// group.
std::string not_pushed_detail(const BranchPush& p, std::string_view branch, std::string_view base) {
    const std::string ref = p.ref.value_or("");
    // The quoted form goes into the commands meant to be pasted into a shell, while refs in the
    // prose are printed as they are. A branch name can hold characters that a shell would
    // otherwise interpret.
    const std::string b = shell_word(branch);
    switch (p.kind) {
        case BranchPush::BranchRefDiverged: {
            const std::string tip = p.tip.value_or("");
            // The order of the printed commands matters. `git cherry` with the local branch as
            // upstream marks with `+` each commit of the remote ref that has no equivalent
            // locally, which is exactly what a forced push would drop. Only then comes the push,
            // whose lease names the stored tip, so git rejects it if the remote ref has moved
            // since the scan. The lease uses the tip unshortened, while the prose shows the short
            // form.
            return fmt::format(
                "   ⚠ `{0}` EXISTS and does not carry this commit, and its tip ({1}) is on \n   neither {2} nor any local "
                "branch — so `git push origin {3}` is REFUSED, \n   non-fast-forward. ⚠ Do NOT take git's own hint — "
                "it tells you to integrate the \n   remote changes first, and pulling, merging or rebasing ONTO that "
                "tip all MERGE \n   ITS COMMITS BACK IN, which is the failure this row exists to prevent.\n   VERIFY "
                "FIRST, from the worktree holding it — this must print NO `+` line:\n     git cherry -v {5} {6}\n   "
                "Its base is the LOCAL tip about to be pushed, NOT {2} (#1092). The commits on \n   that stale tip are "
                "unlanded feature work by construction, so checking them \n   against {2} prints `+` every single "
                "time and refuses a force that provably \n   destroys nothing. A `+` HERE is the real stop — work "
                "the stale tip carries that \n   the push would NOT put back; ask whoever holds the branch.\n   "
                "THEN:\n     git push --force-with-lease={7} origin {3}\n   The lease pins the tip THIS SCAN measured, "
                "so if the ref moved since, the push \n   FAILS instead of overwriting someone else's work.",
                ref, short_sha(tip), base, b, tip, shell_word(fmt::format("refs/heads/{}", branch)), shell_word(ref),
                shell_word(fmt::format("refs/heads/{}:{}", branch, tip)));
        }
        case BranchPush::BranchRefUnchecked:
            // The printed log command lists what the remote ref has and the branch lacks. The
            // caret is joined to the branch before quoting, so that both reach git as one
            // argument.
            return fmt::format(
                "   ⚠ `{0}` exists and does not carry this commit, and this scan was \n   TRUNCATED — so it could NOT "
                "establish whether a push would be accepted. No \n   command is offered here on purpose: printing one "
                "that was never checked is how \n   the previous version of this row sent a lead into a "
                "non-fast-forward refusal. \n   Read the two refs by hand — `git log --oneline {1} {2}` — and do \n   NOT "
                "pull or rebase onto that ref on the strength of this row.",
                ref, shell_word(ref), shell_word(fmt::format("^{}", branch)));
        case BranchPush::RemoteLacksRef:
            return fmt::format(
                "   ⚠ `{0}` is in THIS MACHINE'S ref cache and `git ls-remote --heads` \n   says the remote does not "
                "have it — so the cache is stale and this work is on \n   one disk. ⚠ Do NOT read your own `git "
                "branch -r` as a second opinion: it \n   prints the same cache this row is telling you is wrong. Ask "
                "the remote:\n     git ls-remote --heads origin {1}\n   Empty output confirms it. THEN, from the "
                "worktree holding it:\n     git push -u origin {1}\n   It is accepted — there is no remote ref to "
                "collide with. Afterwards, \n   `git remote prune origin` drops the stale entry so the next reader is "
                "not \n   told the opposite of this row.",
                ref, b);
        case BranchPush::LocalOnly:
            return fmt::format(
                "   To make it landable: `git push -u origin {}` from the worktree \n   holding it, then MERGE. Do NOT "
                "re-hand this issue out — the fix exists.",
                b);
        default:
            // Catches a state with no push remedy of its own, such as OnRemote or NotFetched. It
            // reports the disagreement between list and state along with the state's own text, so
            // a row put in the wrong bucket shows up instead of getting a made-up command.
            return fmt::format(
                "   ⚠ This row is in the NOT-PUSHED list carrying a push state that says otherwise \n   — {}. The two "
                "halves of this report disagree; read the refs by hand.",
                branch_push_text(p));
    }
}

// Returns finished text blocks without a trailing newline; pending_text adds it. Rows are split by
// whether a second commit sits on a branch, because with two candidates the reader must choose,
// and with one there is no branch to merge at all. Either list may be empty, and then its heading
// is left out too.
std::vector<std::string> detached_section(const PendingReport& report) {
    std::vector<const PendingRow*> two, one;
    for (const auto* r : rows_of_class(report.rows, kFixedOnDetachedHead))
        (row_payload<PendingClass::FixedOnDetachedHead>(*r)->also ? two : one).push_back(r);
    const std::string b = base_or(report, "the base");
    std::vector<std::string> out;
    if (!two.empty()) {
        out.push_back(
            "⚠ TWO UNMERGED COMMITS claim each of these, on DIFFERENT BASES — pick by reading them, \nnot by reading "
            "this list, and do NOT merge the branch on this row's authority (#0892):");
        for (const auto* r : two) {
            const auto* p = row_payload<PendingClass::FixedOnDetachedHead>(*r);
            // The two commits get separate base notes because they were cut from different places:
            // one may still be on the tip while the other needs a rebase. Reading the second
            // commit here is allowed because the split above put only rows that have one into this
            // list.
            out.push_back(fmt::format(
                "· #{} — {} on the detached HEAD of `{}`{}\n     AND {} on `{}` ({}){}\n   Same issue, two commits, two "
                "bases; only one can land on {}. The \n   detached one is usually the REBASED copy that is under a gate.",
                r->issue.id, short_sha(p->sha), worktree_name(p->worktree), base_note(report, p->sha),
                short_sha(p->also->sha), p->also->branch, branch_push_text(p->also->push),
                base_note(report, p->also->sha), b));
        }
    }
    if (!one.empty()) {
        out.push_back(fmt::format(
            "COUNTED, and FIXED on a worktree's DETACHED HEAD — on NO BRANCH, so nothing `{}` \nor any branch list can "
            "reach it. Do not hand these out again (#0892):",
            b));
        for (const auto* r : one) {
            const auto* p = row_payload<PendingClass::FixedOnDetachedHead>(*r);
            out.push_back(fmt::format(
                "· #{} — {} in `{}`{}.\n   There is no branch to merge. It is a train commit or a bisect: read it \n   "
                "where it lives before deciding anything about this issue.",
                r->issue.id, short_sha(p->sha), worktree_name(p->worktree), base_note(report, p->sha)));
        }
    }
    return out;
}

// Covers commits that no ref reaches. The notice about a scan that did not run comes first and
// does not depend on there being rows, because an empty list means something different when nobody
// looked.
std::vector<std::string> unreferenced_section(const PendingReport& report) {
    std::vector<std::string> out;
    if (!report.loose_scan_ran)
        out.push_back(
            "⚠ THE UNREFERENCED-COMMIT SCAN DID NOT RUN HERE — `git fsck` would not answer, so this \nreport CANNOT "
            "say whether any row owes work that already exists under no ref. That is \nNOT a clean scan, it is no "
            "scan, and a row below reading \"nothing claims this\" may be \nfinished work one `git gc` from gone "
            "(#1053). Ask by hand:\n     git fsck --no-reflogs --unreachable --connectivity-only | grep '^unreachable "
            "commit'");
    const auto rows = rows_of_class(report.rows, kFixedOnUnreferencedCommit);
    if (!rows.empty()) {
        out.push_back(
            "⚠ COUNTED, FINISHED, AND REACHABLE FROM NO GIT REF — these commits EXIST and nothing \npoints at them. "
            "There is NOTHING TO MERGE and NOTHING TO PUSH, because there is no ref: \nno branch list, no `git log`, "
            "no `--contains` and no merge can see them, which is why \nevery instrument reported them as "
            "never-started. Nothing but a reflog expiry or one \n`git gc` stands between each of these and collection "
            "(#1053):");
        for (const auto* r : rows) {
            const auto* p = row_payload<PendingClass::FixedOnUnreferencedCommit>(*r);
            // The short sha is for reading, while the command gets the stored one in full so that
            // it can be pasted as printed. The recovery ref is named after the issue, so for issue
            // 12 the write and its undo both use refs/recovered/issue-12.
            out.push_back(fmt::format(
                "· #{0} — {1} exists, is reachable from NOTHING, and WILL BE COLLECTED. This is not \n   \"finished on a "
                "branch\": there is no branch and no worktree to go to.\n   PRESERVE IT FIRST, then read it:\n     "
                "git update-ref refs/recovered/issue-{0} {2}\n   That writes ONE ref outside `refs/heads/` — no branch, "
                "no index, no worktree \n   touched — and the undo is `git update-ref -d refs/recovered/issue-{0}`.",
                r->issue.id, short_sha(p->sha), p->sha));
        }
        if (report.loose_scan_ran && report.loose_scan_capped)
            out.push_back(fmt::format(
                "⚠ …and the unreferenced-commit list was CUT at {} commits, so the rows above \n   are not necessarily "
                "all of them (#1053).",
                report.loose_scan_examined));
    }
    return out;
}

// Renders the whole report without printing or reading anything itself. The out part holds the
// headline, the count and one entry per counted row; err holds the explanations, so a script
// reading stdout is not given the advice. Paused issues are passed separately, and they affect
// neither the count nor the status.
PendingText pending_text(const PendingReport& report, const std::vector<Issue>& paused, bool json) {
    PendingText t;
    const auto counted = outstanding_rows(report.rows);
    // The status is 1 while at least one row is counted and 0 otherwise. It is set before the JSON
    // branch so that both output forms end with the same exit status. Rows outside the counted
    // set, such as blocked ones, do not raise it.
    t.status = counted.empty() ? 0 : 1;
    // JSON output leaves err empty, so a caller reading the document gets none of the prose, and
    // the paused list is not looked at in this mode.
    if (json) {
        t.out = json_compact(pending_json(report)) + "\n";
        return t;
    }
    const auto& rows = report.rows;
    const std::string base = base_or(report, "the base");
    t.out += pending_headline(rows) + "\n";
    if (!paused.empty()) {
        t.err += fmt::format(
            "Not counted — PAUSED, which is not the same as absent: {} row(s) are parked on \nsomething outside this "
            "session. `No pending issues` below means nothing is READY, \nNOT that nothing is open.\nResume one with "
            "`tarn issue edit <id> --status ready` once its blocker clears.\n",
            paused.size());
        for (const auto& p : paused) {
            const auto reason = present(p.blocked);
            // The trimmed copy only decides whether a reason exists; the text printed is the
            // stored one, cut to 220. A reason made of blanks counts as none, and the pause is
            // then flagged for lacking one.
            t.err += fmt::format("  ⏸ #{}  {}\n       {}\n", p.id, p.title,
                                 reason ? std::string(utf8_prefix(*p.blocked, 220))
                                        : "⚠ NO REASON RECORDED — a pause with no blocker cannot be told from one "
                                          "parked to empty the queue. Give it one or resume it.");
        }
    }
    if (!counted.empty()) {
        std::string ids;
        size_t width = 0;
        // One pass collects both the id list and the widest label, because listing_line needs the
        // final width before the first row is written. Labels of lengths 5 and 12 give a width of
        // 12, so the shorter one gets 7 spaces. The ids come out as "#4 #7".
        for (const auto* r : counted) {
            ids += (ids.empty() ? "#" : " #") + r->issue.id;
            width = std::max(width, utf8_length(class_label(r->cls)));
        }
        t.out += fmt::format("{} pending: {}\n", counted.size(), ids);
        for (const auto* r : counted) t.out += listing_line(r->issue, r->cls, report, width) + "\n";
    } else {
        t.out += "No pending issues.\n";
    }

    // The blocks of the classes, each only when it has rows.
    std::vector<std::string> list;
    if (auto rs = rows_of_class(rows, kBlockedOn); !rs.empty()) {
        list.clear();
        // The arrow points from the waiting issue to the one it waits for. Only this short form
        // goes in the summary; the quoted reason and the predecessor's state follow per issue in
        // the second loop.
        for (const auto* r : rs) list.push_back(fmt::format("#{} → #{}", r->issue.id, row_payload<PendingClass::BlockedOn>(*r)->predecessor));
        t.err += fmt::format(
            "NOT COUNTED, and NOT startable — these say in their own body that they depend on an \nissue that has not "
            "archived (#0616): {}.\nThey are excluded from the to-do number above, so that number is \"what you may "
            "start \nNOW\", not \"what is left\". Land the predecessor and these return by themselves — no \nedit to "
            "them, nothing to re-ready. Why, per issue:\n",
            items(list));
        // The holder of the predecessor is added only when one is known, since the row can also
        // wait on an issue that nobody has taken.
        for (const auto* r : rs) {
            const auto* p = row_payload<PendingClass::BlockedOn>(*r);
            t.err += fmt::format("· #{} says \"{}\", and #{} is {}{} — nothing archived it\n", r->issue.id, p->because,
                                 p->predecessor, p->predecessor_status,
                                 p->predecessor_holder ? fmt::format(", claimed by `{}`", *p->predecessor_holder) : "");
        }
    }
    if (auto rs = rows_of_class(rows, kStaleClaims); !rs.empty()) {
        t.err += fmt::format(
            "COUNTED AS YOURS — claimed, but by a session that CANNOT ACT, so nobody is working \nthese (#0597): "
            "{}.\nRe-delegate with `tarn feature assign <live-child> --issue <id>`, take it with `tarn \nissue assign "
            "<id> --to me`, or return it to the shared buffer with `tarn issue assign \n<id> --unassign`. Why, per "
            "issue:\n",
            held_items(rs, &PendingClass::StaleClaims::holder));
        for (const auto* r : rs) {
            const auto* p = row_payload<PendingClass::StaleClaims>(*r);
            t.err += fmt::format("· #{} is claimed by `{}`, and {}\n", r->issue.id, p->holder, p->why);
        }
    }
    if (auto rs = rows_of_class(rows, kDelegated); !rs.empty()) {
        t.err += fmt::format(
            "In flight — a crew child is working these, COUNTED (the work is not done), but not \nyours to close: "
            "{}.\n`tarn feature list` shows the children; the MERGE closes these, never you (#0183).\nEach of these "
            "claimants has a crew fence record that says it can still act — if one \nof them has stopped, it shows up "
            "in the STALE CLAIM block above instead (#0597).\n",
            held_items(rs, &PendingClass::Delegated::child));
    }
    if (auto rs = rows_of_class(rows, kHeldElsewhere); !rs.empty()) {
        t.err += fmt::format(
            "Not counted — open but claimed in another session's backlog, and a LIVE crew fence \nrecord corroborates "
            "each holder: {}.\nThey are not yours to close, so this list cannot be drained by clearing them; `tarn "
            "issue list` still shows them.\n",
            held_items(rs, &PendingClass::HeldElsewhere::holder));
    }
    if (auto rs = rows_of_class(rows, kHeldUnverified); !rs.empty()) {
        t.err += fmt::format("Not counted — claimed, but NOTHING HERE CAN SAY WHETHER THE HOLDER IS ALIVE: {}.\n",
                             held_items(rs, &PendingClass::HeldUnverified::holder));
        t.err +=
            "No crew fence record names these holders, and this command is offline on purpose, so a live peer, a "
            "hibernating session, a session on ANOTHER MACHINE and a session that no longer exists are the same bytes "
            "from here. Do NOT read this as somebody else's work in flight — that reading is what parks an issue "
            "forever.\nTo SETTLE it: `tarn session whoami --all` (or `tarn session list`) resolves the holder against "
            "the registry, which this command may not reach.\nTo REPAIR it once settled: `tarn issue edit <id> "
            "--unclaim` returns it to the shared backlog, or `tarn issue edit <id> --session <live-id>` re-homes it to "
            "a session that can actually work it.\n";
    }
    // complete_deferred_close has already had its turn when issue_pending gets here. What remains
    // is a row whose verify command was not started, one whose close was refused, or one that was
    // not reached because a run attempts a single close.
    if (auto rs = rows_of_class(rows, kFixedAwaitingClose); !rs.empty()) {
        list.clear();
        for (const auto* r : rs) list.push_back(fmt::format("`tarn issue close {}`", r->issue.id));
        t.err += fmt::format(
            "COUNTED, but do not FIX these — a crew merge RESOLVED to close each one and was \nstopped only because {} "
            "had not reached the remote; it has now, so what they owe is a \nclose, not work (#1183/#0520): {}.\n`tarn "
            "issue pending` completes one of these per run by itself. A row that is still \nhere after a run is one "
            "whose close REFUSED — the reason is on the issue — or one \nwhose verify-cmd this command may not start, "
            "which is the line above naming it.\n",
            base, items(list));
    }
    std::vector<const PendingRow*> bare, confirmed;
    // The same class needs opposite advice depending on whether a check has been recorded: an
    // unconfirmed claim must be verified, a confirmed one should not be verified again. Having a
    // confirmation at all decides the list, and its text is only printed.
    for (const auto* r : rows_of_class(rows, kClaimedFixedOnBase))
        (row_payload<PendingClass::ClaimedFixedOnBase>(*r)->confirmed ? confirmed : bare).push_back(r);
    if (!bare.empty()) {
        t.err += fmt::format(
            "COUNTED, and a commit on {} CLAIMS each of these — a claim, NOT a verified fix (#0578).\nA multi-defect "
            "issue gets a `fix(#N)` commit the moment its FIRST half lands, so READ \nthe commit before working it "
            "and VERIFY before closing it:\n",
            base);
        for (const auto* r : bare) {
            const auto* p = row_payload<PendingClass::ClaimedFixedOnBase>(*r);
            const std::string s8 = short_sha(p->sha);
            // Both outcomes of the check come with a command to record them, so the answer is kept
            // whichever way it goes. The issue id and short sha appear in each, which ties the
            // record to this claim and not to the issue as a whole.
            t.err += fmt::format(
                "· #{0} claimed by {1} — to settle it, {2}.\n   If that check FAILS, record it so this stops being "
                "suggested every session: \n   `tarn issue comment {0} --refutes {1} \"<why it is not done>\"`\n   If "
                "it PASSES, record THAT, or this row asks for the same check next session: \n   `tarn issue comment {0} "
                "--confirms {1} --confirm-cmd \"<the check>\" \"<what it proves>\"`\n",
                r->issue.id, s8, p->settle);
        }
    }
    if (!confirmed.empty()) {
        t.err +=
            "COUNTED, and somebody has CHECKED each of these — a check RAN and PASSED, so do NOT \nre-verify them "
            "(#1112). Still open on purpose: read what was proved, then decide \nwhether anything the issue asks for "
            "is left:\n";
        for (const auto* r : confirmed) {
            const auto* p = row_payload<PendingClass::ClaimedFixedOnBase>(*r);
            t.err += fmt::format(
                "· #{} claimed by {} — CONFIRMED against {}: somebody ran a check and it PASSED (#1112), so this row is "
                "STILL OPEN but owes a close, not work\n",
                r->issue.id, short_sha(p->sha), std::string(trim(p->confirmed.value_or(""))));
        }
    }

    // The branch lines.
    std::vector<std::string> lines;
    // The three buckets hold pointers into the report's rows, so the report must outlive them. The
    // lines built from here on are gathered in a vector first and written to err together after
    // the detached and unreferenced sections.
    const PushBuckets b = push_buckets(rows);
    // Dereferences the payload unchecked, so it may only be used on rows of class
    // FixedOnUnlandedBranch. Below, it is called on rows from the push buckets alone.
    auto fix_of = [](const PendingRow* r) -> const BranchFix& {
        return row_payload<PendingClass::FixedOnUnlandedBranch>(*r)->fix;
    };
    if (!b.pushed.empty()) {
        list.clear();
        for (const auto* r : b.pushed)
            list.push_back(fmt::format("#{} on `{}` ({})", r->issue.id, fix_of(r).branch,
                                       commit_list(report, r->issue.id, fix_of(r).sha)));
        lines.push_back(fmt::format(
            "COUNTED, but ALREADY FIXED on a branch that is not on {} — do not hand these out \nagain, MERGE them "
            "(#0406): {}.\n   The evidence is the commit SUBJECT, which is all this scan reads: it says \n   someone "
            "CLAIMED the fix, not that the fix is complete, and nothing here says \n   the branch is landable. Read it "
            "before you merge it (#0768).",
            base, items(list)));
        // A second pass adds a line just for branches with something to say about their base. A
        // branch still on the current tip has an empty note and appears only in the summary above.
        for (const auto* r : b.pushed)
            if (auto note = base_note(report, fix_of(r).sha); !note.empty())
                lines.push_back(fmt::format("· #{} on `{}` ({}){}.", r->issue.id, fix_of(r).branch, short_sha(fix_of(r).sha), note));
    }
    if (!b.not_pushed.empty()) {
        lines.push_back(
            "⚠ COUNTED, FIXED, and NOT PUSHED — these are NOT waiting for a merge, they are \nwaiting for a PUSH. "
            "Nothing remote carries this work, so it exists on exactly one \ndisk and a `git reset --hard` or a `tarn "
            "feature reap` ends it (#0692):");
        // Rows sharing one remedy (one branch and push state) get it printed once.
        std::map<std::string, std::vector<const PendingRow*>> by_remedy;
        // Grouping by the complete remedy text means two rows share a group only if what they
        // would print is identical, down to the tip in the commands. Rows are added in list order,
        // so the front of a group is the first one that gets printed.
        for (const auto* r : b.not_pushed)
            by_remedy[not_pushed_detail(fix_of(r).push, fix_of(r).branch, base)].push_back(r);
        for (const auto* r : b.not_pushed) {
            const auto& fix = fix_of(r);
            const std::string remedy = not_pushed_detail(fix.push, fix.branch, base);
            // The key is computed again from the same arguments as in the loop that filled the
            // map, so this finds an existing group and does not insert an empty one. Changing the
            // arguments in one place and not the other would leave front() with an empty vector.
            const auto& group = by_remedy[remedy];
            // The owner takes precedence over the session, and a blank owner falls through to the
            // session. If both are missing, the remedy tells the reader to look for the worktree
            // instead of naming someone.
            const auto holder = present(r->issue.owner) ? present(r->issue.owner) : present(r->issue.session);
            const std::string note = base_note(report, fix.sha);
            std::string tail;
            // A row alone in its group prints the remedy itself. In a shared group the first row
            // prints it with the list of ids, and later rows point back to that one. With #4, #7
            // and #9 on one branch, #4 says that one push lands 3 rows, and #7 and #9 refer to #4
            // above. That is correct because this loop runs in the order used for grouping.
            if (group.size() == 1) tail = remedy;
            else if (group.front() == r) {
                std::string ids;
                for (const auto* g : group) ids += (ids.empty() ? "#" : ", #") + g->issue.id;
                tail = fmt::format(
                    "   ⚠ ONE PUSH LANDS {} ROWS — {} all sit on `{}` behind this \n   same remedy, so it is printed ONCE "
                    "here and not once per row (#1092).\n{}",
                    group.size(), ids, fix.branch, remedy);
            } else {
                tail = fmt::format("   ↑ SAME REMEDY as #{} above — the one push there lands this row too (#1092).",
                                   group.front()->issue.id);
            }
            lines.push_back(fmt::format("· #{} fixed by {} on `{}`, which no remote ref carries — {}{}.\n{}", r->issue.id,
                                        commit_list(report, r->issue.id, fix.sha), fix.branch,
                                        not_pushed_remedy(fix.push, holder), note, tail));
        }
    }
    if (!b.unknown.empty()) {
        std::string ls;
        // Rows in this bucket keep their own state text, because the heading only says that
        // nothing was established, while the reason and the next step can differ from row to row.
        for (const auto* r : b.unknown) {
            const auto holder = present(r->issue.owner) ? present(r->issue.owner) : present(r->issue.session);
            ls += (ls.empty() ? "" : "\n") + fmt::format("   · #{} on `{}` — {}. {}", r->issue.id, fix_of(r).branch,
                                                         branch_push_text(fix_of(r).push),
                                                         not_pushed_remedy(fix_of(r).push, holder));
        }
        lines.push_back(fmt::format(
            "⚠ FIXED on an unmerged branch, and the PUSH STATE COULD NOT BE READ for {} of them \n— so this report "
            "cannot say whether anyone but the holder can land them, and it is \nNOT saying nobody can (#0692, "
            "#1146). What WAS measured, one line each:\n{}",
            b.unknown.size(), ls));
    }
    for (auto& s : detached_section(report)) lines.push_back(std::move(s));
    for (auto& s : unreferenced_section(report)) lines.push_back(std::move(s));
    for (const auto& l : lines) t.err += l + "\n";

    // The side lists.
    for (const auto& r : report.reverted_claims)
        t.err += fmt::format("· #{} was claimed by {}, and {} REVERTED it — its row above stands.\n", r.id,
                             short_sha(r.sha), short_sha(r.reverting));
    for (const auto& p : report.ignored_predating)
        t.err += fmt::format(
            "· #{} is claimed by {} from {}, which is OLDER than the issue — an earlier issue under the same id, so "
            "the claim is ignored.\n",
            p.id, short_sha(p.sha), p.when);
    for (const auto& c : report.controls)
        t.err += fmt::format(
            "· #{} is claimed by {}{}, but as `{}` — a CONTROL, not a fix: it is about this \nissue without asserting "
            "the defect is gone, so its row above stands. A test landing \nfirst is what careful work looks like; read "
            "the commit, then look for the fix.\n",
            c.id, short_sha(c.sha), c.branch ? fmt::format(" on `{}`", *c.branch) : "",
            c.kind.empty() ? "(no type)" : c.kind);
    for (const auto& m : report.references)
        t.err += fmt::format(
            "· #{} is MENTIONED by {}{} — a reference, not a claim: nothing claims this issue, so \nits row above "
            "stands. Read the commit before acting on it.\n",
            m.id, short_sha(m.sha), m.branch ? fmt::format(" on `{}`", *m.branch) : "");
    // A vector of pairs instead of a map keeps the branches in the order they first appear, at the
    // price of a linear search per entry. The entries (12, a), (15, b), (18, a) give a with 12 and
    // 18, then b with 15.
    std::vector<std::pair<std::string, std::vector<std::string>>> by_branch;
    for (const auto& [id, br] : report.branch_nothing_unmerged) {
        auto it = std::ranges::find_if(by_branch, [&](const auto& e) { return e.first == br; });
        if (it == by_branch.end()) by_branch.push_back({br, {id}});
        else it->second.push_back(id);
    }
    for (const auto& [br, ids] : by_branch) {
        std::string id_list;
        for (const auto& id : ids) id_list += " #" + id;
        const bool one = ids.size() == 1;
        // One issue and several issues need different wording. For a single issue the id opens the
        // sentence and the trailing list stays empty; for several, the count opens it and the ids
        // follow at the end. The printed `git log base..branch` shows the commits the branch has
        // beyond the base.
        t.err += fmt::format(
            "· {} branch `{}`, which carries nothing {} lacks — which is equally \n   true of a branch that MERGED and "
            "of one that never started, so it is NOT \n   evidence the fix landed (#0565). {} `git log {}..{}` to see "
            "for yourself.{}\n",
            one ? fmt::format("#{} records", ids.front()) : fmt::format("{} issues record", ids.size()), br, base,
            one ? std::string("Its row above stands.")
                : fmt::format("Their rows above stand, and ONE repair fixes all {}.", ids.size()),
            base_or(report, "main"), shell_word(br), one ? std::string() : id_list);
    }
    // The value is present only when the scan was cut short, and it is the number of commits at
    // which it stopped. Rows listed as still to do are then less certain, which is why the warning
    // is about them.
    if (report.scan_truncated_at)
        t.err += fmt::format(
            "⚠ the fix scan stopped at {} commits, so `already fixed` may be INCOMPLETE — a row \nreading `to do` here "
            "might still be fixed further back in history.\n",
            *report.scan_truncated_at);
    for (const auto* r : rows_of_class(rows, kCannotTell))
        t.err += fmt::format("⚠ #{} — cannot tell where this stands: {}\n", r->issue.id,
                             row_payload<PendingClass::CannotTell>(*r)->why);
    return t;
}

// Only builds the message; the caller does the exiting. The 2 is written into the text here, so it
// has to be kept in step with the exit status the caller uses.
std::string pending_no_backlog_text(const std::filesystem::path& root) {
    return fmt::format(
        "NO BACKLOG HERE: {} has no usable `.tarnkit/`.\nThis is NOT 'no pending issues' — it is 'I cannot tell', and "
        "it is why this exits {} \nrather than 0. Resolved from the current directory; a git WORKTREE has a `.git` "
        "FILE, so\nit resolves to ITSELF and not to the checkout holding the issues. Run from that checkout.\n",
        root.string(), 2);
}

// Tries to finish a close that was put off until its commit reached the remote. It makes at most
// one attempt per call: a row without a deferral or with an unsuitable verify command is passed
// over, and the first row that reaches issue_close ends the loop whatever comes of it. True means
// an issue was archived and the given report is out of date; false means the caller may go on
// using it.
bool complete_deferred_close(const std::filesystem::path& root, const PendingReport& report, bool json) {
    for (const auto* r : rows_of_class(report.rows, kFixedAwaitingClose)) {
        const auto deferrals = close_deferrals(r->issue.body);
        if (deferrals.empty()) continue;
        // An issue can carry several deferrals, and the last one in the list is taken as the
        // current one. Its ref supplies the base for the close, and its commit identifies the
        // refusal note further down.
        const Deferral& d = deferrals.back();
        const std::string& id = r->issue.id;
        // The work loop runs this every turn, and the verify was committed by whoever filed the issue:
        // it starts only a command that provably reads and nothing else.
        if (const auto command = stored_verify_command(r->issue))
            if (const auto refused = verify_cmd_not_read_only(*command)) {
                const auto program = verify_cmd_program(*command);
                const std::string cost =
                    program ? verify_cost_note(program)
                            : fmt::format("{} is not one of the read-only invocations a report may start", *refused);
                print_err(fmt::format(
                    "#{0}: its commit is on `origin/{1}`, so the close the crew merge deferred is now owed — but its "
                    "verify-cmd is not provably cheap — {2} — and `tarn issue pending` is the command the work loop runs "
                    "every turn, so it must not start one (#0686). Finish it with `tarn issue close {0} --base {{base}}`, "
                    "which runs exactly the same gates:\n      $ {3}\n",
                    id, d.ref, cost, *command));
                // Moves on instead of returning, so an issue whose command may not be started does
                // not block the ones behind it. No attempt has been made at this point, and the
                // single one allowed is still available.
                continue;
            }
        print_err(fmt::format("#{0}: completing the close `tarn feature merge` DEFERRED — its commit is now on "
                              "`origin/{1}`, which is the one condition that stopped it (#1183).\n  This runs the "
                              "ordinary `tarn issue close {0} --base {1}`, so every gate it has still fires and nothing "
                              "here overrides anything.\n",
                              id, d.ref));
        const auto refusal = issue_close(CloseRequest{root, "close", {id, "--base", d.ref}, false, false, json});
        // Success is judged by reading the issue back, not by the absence of a refusal text. That
        // also covers a close that reports nothing and yet leaves the issue open, which gets its
        // own note below.
        const auto after = issue_load(root, id);
        if (after && after->status == "archived") {
            print_err(fmt::format("#{}: CLOSED — the crew merge's own close, completed now that the work is on the remote "
                                  "base (#1183). The count below is re-derived and no longer includes it.\n",
                                  id));
            return true;
        }
        // The marker contains the deferred commit and opens both versions of the note, so finding
        // it in the body means this commit's refusal is already recorded. A later deferral with
        // another commit has a different marker and gets a note of its own. Changing this text
        // would stop earlier notes from being recognised and add one more to each such issue.
        const std::string marker = fmt::format("⚠ DEFERRED CLOSE REFUSED: {}", d.commit);
        if (after && after->body && after->body->find(marker) != std::string::npos) {
            print_err(fmt::format("#{0}: the deferred close was retried and refused again; the first refusal is already "
                                  "on the issue. `tarn issue close {0} --base {1}` prints the current one verbatim.\n",
                                  id, d.ref));
            return false;
        }
        const std::string note =
            refusal ? fmt::format("{0}\n\n⚠ The close this issue's crew merge DEFERRED was retried automatically and "
                                  "REFUSED. Its commit IS on `origin/{1}`, so the delivery condition that deferred it has "
                                  "cleared and this refusal is about something else — fix what it names, then `tarn issue "
                                  "close {2} --base {1}`.\n\n⚠ This note is written ONCE for this commit, because the "
                                  "retry happens every time anyone runs `tarn issue pending` and an unconditional append "
                                  "would grow this issue without bound. If the refusal below has since changed, the "
                                  "command above prints the CURRENT one.\n\nThe refusal, VERBATIM:\n\n{3}",
                                  marker, d.ref, id, *refusal)
                    : fmt::format("{0}\n\n⚠ The close this issue's crew merge DEFERRED was retried automatically, did "
                                  "NOT archive this issue, and said NOTHING that could be recorded here — which is a bug "
                                  "in the close verb (#0586). Re-run `tarn issue close {1} --base {2}` and read its "
                                  "stderr.",
                                  marker, id, d.ref);
        // Two failures are folded together: no result at all, and a result that says nothing was
        // written. The user is told in either case, because without the note the next run has no
        // marker to find and will try to write it again.
        if (auto written = issue_comment(root, id, note); !written || !*written)
            print_err(fmt::format("⚠ #{}: the deferred close was retried and refused, and the refusal could not be "
                                  "recorded on it.\n",
                                  id));
        // Stops after a refused attempt instead of trying the next row, which keeps a run to one
        // close and thus to one set of its gates.
        return false;
    }
    return false;
}

// Runs the command: choose the scope, build the report, try a deferred close, render, print. The
// return value is the status from pending_text, so 0 means nothing is counted and 1 means
// something is.
uint32_t issue_pending(const IssueContext& ctx) {
    std::optional<std::string> scope = args_next_after(ctx.rest, "--session");
    // An explicit --session wins over --mine, which stands for the current session. With neither
    // of them, or with a value of blanks, the scope is empty and the paused list further down is
    // not narrowed to a session.
    if (!scope && args_have_flag(ctx.rest, "--mine")) scope = ctx.current_session;
    if (scope && trim(*scope).empty()) scope.reset();
    PendingReport report = issue_pending_rows(ctx.root, scope);
    // The report is built a second time only when an issue was archived, because the first one
    // still lists it as open. The new report is not passed through the close step again, so one
    // run completes no more than one.
    if (complete_deferred_close(ctx.root, report, ctx.json)) report = issue_pending_rows(ctx.root, scope);
    std::string err;
    std::vector<Issue> paused;
    if (!ctx.json)
        for (auto& i : report.store) {
            if (issue_status_normalize(i.status) != "paused") continue;
            if (scope) {
                // With scope s1, an issue counts if it is session-scoped and held by s1, if it is
                // project-scoped and either unheld or held by s1, or if s1 is its owner. A project
                // issue held by s2 is left out unless s1 owns it.
                const bool mine = (i.scope == "session" && i.session == scope) ||
                                  (i.scope == "project" && (!i.session || i.session == scope)) || i.owner == scope;
                if (!mine) continue;
            }
            paused.push_back(std::move(i));
        }
    const PendingText t = pending_text(report, paused, ctx.json);
    (void)plat::write_standard_output(terminal_safe(t.out));
    // Stdout is flushed before anything goes to stderr, so that on a terminal showing both, the
    // listing comes before the explanations that refer to it.
    std::fflush(stdout);
    err += t.err;
    // Titles, block reasons and quoted body text end up in this string, so it is filtered for the
    // terminal just like the stdout part. Filtering the finished text covers them all in one
    // place.
    err = terminal_safe(err);
    // Written by length and not as a format string, so a percent sign in a title or a command is
    // printed as it stands.
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::fflush(stderr);
    return t.status;
}

}  // namespace tarn::issue
