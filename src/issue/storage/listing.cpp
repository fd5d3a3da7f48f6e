/*
 * Answers the reading commands for issues: listing, showing one and searching. Each reads its
 * words, loads what it needs and then prints either JSON or text; a refusal goes to the error
 * stream with exit code 1, while an empty result is explained and still exits 0. Warnings and
 * search counts also go to the error stream, which leaves standard output parseable in JSON mode.
 * The text forms add what the JSON leaves out: the list joins each issue with its row in the
 * pending report, and `show` adds a line on whether the holder of the claim can still act.
 */
#include "issue/storage/listing.hpp"

#include <map>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "issue/add.hpp"
#include "issue/storage/criterion.hpp"
#include "issue/tracking/gatedrift.hpp"
#include "issue/tracking/gitfacts.hpp"
#include "issue/storage/ops.hpp"
#include "issue/tracking/pendingtext.hpp"
#include "issue/storage/store.hpp"
#include "issue/verbs.hpp"
#include "issue/storage/views.hpp"

namespace tarn::issue {

namespace {

using Words = std::span<const std::string>;

// Returns the exit code so that a caller can refuse in one statement. The text is passed as an
// argument, not as the format, so braces in it are printed as they are.
uint32_t listing_refuse(std::string_view text) {
    print_err(fmt::format("{}\n", text));
    return 1;
}

// Gives an empty string when there is no confirmation, so the row texts can append it without a
// test.
std::string listing_confirmed(const std::optional<std::string>& confirmed) {
    if (!confirmed) return {};
    return fmt::format(" — CONFIRMED against {}: somebody ran a check and it PASSED (#1112), so this row is STILL OPEN "
                       "but owes a close, not work",
                       trim(*confirmed));
}

std::string listing_base(const PendingReport& report) { return report.base.value_or("the base"); }

std::string plural_s(size_t n) { return n == 1 ? "" : "s"; }

}  // namespace

// Turns one pending row into the note printed after it, or into an empty string when there is
// nothing to warn about. The first matching class decides. The note brings its own leading spaces,
// since the caller appends it straight to the row.
std::string list_row_annotation(const Issue& issue, const PendingRow& row, const PendingReport& report,
                                const std::optional<std::string>& session) {
    using C = PendingClass;
    if (const auto* p = row_payload<C::HeldUnverified>(row))
        return fmt::format("  ← CLAIM UNVERIFIED: `{}` holds this and nothing here can say whether that session is "
                           "alive — NOT established as somebody else's work in flight (#0631); `tarn issue show {}` "
                           "prints how to settle and repair it",
                           p->holder, issue.id);
    if (row_payload<C::FixedAwaitingClose>(row)) {
        const auto deferrals = close_deferrals(issue.body);
        // With several deferrals in the body the last one is quoted. A body without any still gets
        // the note, with the missing commit said outright.
        const std::string commit = deferrals.empty() ? std::string("(no commit recorded)") : short_sha(deferrals.back().commit);
        return fmt::format("  ← fixed at {}, awaiting close", commit);
    }
    if (const auto* p = row_payload<C::FixedOnUnlandedBranch>(row))
        return fmt::format("  ← fixed on `{}` ({}), not in {} — do not hand this out; {}{}", p->fix.branch,
                           short_sha(p->fix.sha), listing_base(report), branch_push_text(p->fix.push),
                           listing_confirmed(p->confirmed));
    if (const auto* p = row_payload<C::FixedOnDetachedHead>(row)) {
        std::string second;
        // Filled when another commit on a branch claims the same issue; otherwise it stays empty
        // and leaves no trace in the note.
        if (p->also)
            second = fmt::format("; a SECOND commit {} on `{}` claims it too ({}) — two bases, one can land",
                                 short_sha(p->also->sha), p->also->branch, branch_push_text(p->also->push));
        return fmt::format("  ← fixed at {} on the DETACHED HEAD of `{}` (no branch), not in {} — do not hand this "
                           "out{}{}",
                           short_sha(p->sha), worktree_name(p->worktree), listing_base(report), second,
                           listing_confirmed(p->confirmed));
    }
    // The prose shows the short sha, but the command gets the full one, so that it can be pasted
    // as it is.
    if (const auto* p = row_payload<C::FixedOnUnreferencedCommit>(row))
        return fmt::format("  ← fixed at {} and reachable from NO GIT REF — it EXISTS, nothing points at it, and a"
                           "              `git gc` ends it; do not hand this out, PRESERVE it: `git update-ref "
                           "refs/recovered/issue-{} {}`{}",
                           short_sha(p->sha), issue.id, p->sha, listing_confirmed(p->confirmed));
    // The holder of the predecessor is added when known: the bracket reads either `(ready)` or
    // ``(in_progress, claimed by `x`)``.
    if (const auto* p = row_payload<C::BlockedOn>(row))
        return fmt::format("  ← BLOCKED on #{} ({}{}) — not startable, NOT counted (#0616)", p->predecessor,
                           p->predecessor_status,
                           p->predecessor_holder ? fmt::format(", claimed by `{}`", *p->predecessor_holder)
                                                 : std::string());
    if (const auto* p = row_payload<C::StaleClaims>(row))
        return fmt::format("  ← STALE CLAIM: `{}` cannot act, so NOBODY is working this (#0597)", p->holder);
    // A row left "to do" keeps its holder's standing beside it rather than in it (always so when
    // no session was classified for); another session's claim there still needs its warning.
    if (auto it = report.holders.find(issue.id); it != report.holders.end() && row.cls.tag() == kTodo) {
        const auto& [holder, liveness] = it->second;
        // The session the list was asked for needs no warning about its own claim.
        if (session && holder == trim(*session)) return {};
        // Calls itself with a row rebuilt under the matching class, so each warning is worded in
        // one place. The second call ends in the branch for that class near the top and does not
        // come back here. A holder that is neither unverified nor dead gets no note.
        if (liveness.kind == Liveness::Unverified)
            return list_row_annotation(issue, PendingRow{issue, C{C::HeldUnverified{holder}}}, report, session);
        if (liveness.kind == Liveness::Dead)
            return list_row_annotation(issue, PendingRow{issue, C{C::StaleClaims{holder, liveness.why}}}, report,
                                       session);
    }
    return {};
}

uint32_t issue_list_verb(const IssueContext& ctx) {
    const Words words = ctx.rest;
    // Printed before the words are even checked, so it appears with a refusal too.
    if (auto warning = build_tree_warning(ctx.root)) print_err(*warning + "\n");
    const auto status_word = args_next_after(words, "--status");
    auto kind = list_filter_word(status_word);
    if (!kind) return listing_refuse(kind.error().message);
    const auto scope = args_next_after(words, "--scope");
    if (auto refusal = issue_scope_check(scope)) {
        std::string text = *refusal;
        // The refusal text can say that nothing was written, which would mislead in a command that
        // reads, so that sentence is reworded when it is there.
        if (auto at = text.find("Nothing was written."); at != std::string::npos)
            text.replace(at, std::string_view("Nothing was written.").size(), "Nothing was listed.");
        return listing_refuse(text);
    }

    // Gathers the conditions the store can apply by itself. The session is not among them and is
    // applied to the result further down.
    IssueFilter filter;
    switch (kind->kind) {
    case ListFilter::Kind::none: break;
    case ListFilter::Kind::all: filter.include_archived = true; break;
    case ListFilter::Kind::open: filter.open_only = true; break;
    case ListFilter::Kind::status:
        filter.status = kind->status;
        // Asking for archived issues by status has to let them into the result as well, the same
        // switch that `all` and `--all` set.
        if (kind->status == "archived") filter.include_archived = true;
        break;
    }
    // Widens whatever `--status` chose and clears nothing: after `--status open --all` both
    // `open_only` and `include_archived` are set.
    if (args_have_flag(words, "--all")) filter.include_archived = true;
    const auto label = args_next_after(words, "--label");
    filter.label = label;
    filter.scope = scope;
    std::optional<std::string> session = args_next_after(words, "--session");
    // An explicit `--session` wins; `--mine` is consulted when that gave no value.
    if (!session && args_have_flag(words, "--mine")) session = ctx.current_session;

    std::vector<Issue> listed;
    // Issues the session may not see are dropped here. The loop runs over a temporary list that
    // nobody else holds, so the kept ones can be moved out of it.
    for (Issue& i : issue_list(ctx.root, filter))
        if (!session || issue_visible_to(i, *session)) listed.push_back(std::move(i));

    // The whole store, once, with every file that claims an id already claimed: a decoy committed
    // under another name is reported here rather than silently shown or silently hidden.
    IssueFilter everything;
    everything.include_archived = true;
    std::vector<IssueConflict> conflicts;
    // This unfiltered list is also what the totals at the end and the texts for an empty result
    // count, so it is needed even when no file conflicts.
    const std::vector<Issue> store = issue_list(ctx.root, everything, &conflicts);
    for (const auto& c : conflicts)
        print_err(fmt::format("CONFLICT: {} also claims issue #{}; {} is the one listed and this one is SKIPPED.\n",
                              c.hidden.string(), c.id, c.shown.string()));

    // Leaves before the empty-result texts and the pending report, so JSON mode prints neither.
    // Conflicts have been reported by now in both modes.
    if (ctx.json) {
        // Starting from an array makes an empty listing print as `[]`.
        Json out = Json::array();
        for (const Issue& i : listed) out.push_back(issue_to_json(i, false));
        print_out(json_compact(out) + "\n");
        return 0;
    }

    if (listed.empty()) {
        // Holds the filters as they were given, and so chooses between three explanations: the
        // store is empty, nothing was filtered and what exists is archived, or the filters
        // excluded everything. `--status open` counts as a filter here although it resembles the
        // default.
        std::vector<std::string> conditions;
        if (status_word) conditions.push_back(fmt::format("status={}", *status_word));
        if (label) conditions.push_back(fmt::format("label={}", *label));
        if (scope) conditions.push_back(fmt::format("scope={}", *scope));
        if (session) conditions.push_back(fmt::format("session={}", *session));
        if (store.empty())
            print_out(fmt::format("No issues in the store — 0 filed under {}.\n  (If you expected work here, this may "
                                  "not be the project root: the store is resolved by walking up from the cwd, so a "
                                  "worktree with no `.tarnkit/` reads as an empty backlog — #0401.)\n",
                                  issues_dir(ctx.root).string()));
        else if (conditions.empty())
            print_out(fmt::format("No open issues — all {} in the store are archived.\n  (`--status all` includes "
                                  "them.)\n",
                                  store.size()));
        else
            print_out(fmt::format("No issues matched (filter: {}) — excluded all {} issue(s) in the store.\n  (An "
                                  "empty result is NOT an empty backlog: `tarn issue list --status all` shows "
                                  "everything — #0561.)\n",
                                  fmt::join(conditions, " · "), store.size()));
        return 0;
    }

    // Classified for the same session the list was narrowed to. This comes after the early
    // returns, so JSON and empty results do not pay for it.
    const PendingReport report = issue_pending_rows(ctx.root, session);
    // Points into `report.rows`, so the report has to outlive the map and stay unchanged. If an id
    // came up twice, emplace would keep the first row.
    std::map<std::string, const PendingRow*> by_id;
    for (const PendingRow& r : report.rows) by_id.emplace(r.issue.id, &r);
    std::string out;
    for (const Issue& i : listed) {
        out += issue_list_row(i);
        // An issue without a pending row is printed bare.
        if (auto it = by_id.find(i.id); it != by_id.end()) out += list_row_annotation(i, *it->second, report, session);
        out += "\n";
    }
    // Counted over the whole store and not over the rows above: with `--label x` matching two
    // issues, the last line can still read `4 ready · 1 in-progress · 9 archived`. A status other
    // than these three is counted nowhere, so the sum can be below the store's size.
    size_t ready = 0, in_progress = 0, archived = 0;
    for (const Issue& i : store) {
        if (i.status == "ready") ++ready;
        else if (i.status == "in_progress") ++in_progress;
        else if (i.status == "archived") ++archived;
    }
    out += fmt::format("\n{} ready · {} in-progress · {} archived\n", ready, in_progress, archived);
    print_out(out);
    return 0;
}

// Says how far the claim on an issue can be relied on, or nothing when no one holds it or the
// asking session does. Each verdict has a wording for open and one for archived issues, because a
// dead holder calls for a repair on the first and for nothing on the second.
std::optional<std::string> show_claim_line(const Issue& issue, const std::optional<std::string>& current_session,
                                           const std::vector<ArmedChild>& roster) {
    // The owner is preferred and the session is the fallback. A field that is set but blank counts
    // as unset, so a blank owner does not hide a real session.
    std::string holder;
    for (const auto* w : {&issue.owner, &issue.session})
        if (*w && !trim(**w).empty()) {
            holder = std::string(trim(**w));
            break;
        }
    if (holder.empty() || (current_session && trim(*current_session) == holder)) return std::nullopt;
    const Liveness l = holder_liveness(roster, home_dir(), holder);
    // Nothing but the wording depends on this; the holder is judged the same way for both.
    const bool closed = issue.status == "archived";
    const std::string& id = issue.id;
    switch (l.kind) {
    case Liveness::Fenced:
        if (!closed)
            return fmt::format("claim: `{}` — a live crew fence record corroborates this holder, so this is work IN "
                               "FLIGHT. Do not take it.",
                               holder);
        return fmt::format("claim: `{}` — CLOSED, and that session STILL HOLDS A CREW FENCE here. This is NOT work in "
                           "flight: the work landed. What is left is a child that has not been reaped.\nTo clear it: "
                           "`tarn feature reap` lists every worktree git knows and says which are orphaned; `tarn "
                           "feature reap --all --yes` removes the orphaned ones (never a live worktree's). Never `rm "
                           "-rf` one by hand.",
                           holder);
    // The numbered placeholders in the open wording let the issue id appear in both repair
    // commands while being passed once.
    case Liveness::Dead:
        if (!closed)
            return fmt::format("⚠ STALE CLAIM: `{0}` holds this and CANNOT act, so NOBODY is working it (#0597). "
                               "{1}\nTo REPAIR it: `tarn issue edit {2} --unclaim` returns it to the shared backlog, "
                               "or `tarn issue edit {2} --session <live-id>` re-homes it.",
                               holder, l.why, id);
        return fmt::format("claim: `{}` — CLOSED, and that session can no longer act, so nothing is owed and there is "
                           "nothing to repair. Said out loud only so the holder's name in the tags above does not "
                           "read as a live claim. {}",
                           holder, l.why);
    // Leaves the switch for the shared text below. A kind added to Liveness without a case of its
    // own would end up there too and be reported as unverified.
    case Liveness::Unverified: break;
    }
    // On an archived issue a missing fence record is the normal state, so this line carries no
    // warning sign and suggests no repair.
    if (closed)
        return fmt::format("claim: `{}` — CLOSED. No crew fence record here names that session, which on a closed "
                           "row is the ORDINARY state and is not evidence about it either way.",
                           holder);
    return fmt::format(
        "⚠ CLAIM UNVERIFIED — `{0}` holds this, and NOTHING HERE CAN SAY WHETHER THAT SESSION IS ALIVE. No crew fence "
        "record names it, and this command is offline on purpose, so a live peer, a hibernating session, a session "
        "on ANOTHER MACHINE and a session that no longer exists are the same bytes from here. Do NOT read this as "
        "somebody else's work in flight — that reading is what parks an issue forever (#0631).\nTo SETTLE it: `tarn "
        "session whoami --all` (or `tarn session list`) resolves the holder against the registry, which this command "
        "may not reach.\nTo REPAIR it once settled: `tarn issue edit {1} --unclaim` returns it to the shared backlog, "
        "or `tarn issue edit {1} --session <live-id>` re-homes it to a session that can actually work it.",
        holder, id);
}

// Builds the whole text from its arguments, without reading the store, so the claim line has to be
// worked out beforehand. Warnings about rewriting and retraction come before the description on
// purpose of order: a reader meets them before the text they qualify.
std::string show_text(const Issue& i, const std::optional<std::string>& claim_line, bool revisions) {
    std::string out = issue_list_row(i) + "\n";
    std::string closed;
    if (i.closed) {
        std::string by;
        // Three cases: no closer recorded, a closer with the route it came by, and a closer alone.
        // The first is spelled out so that a gap in the record is not read as an answer.
        if (!i.closed_by) by = " · by NOT RECORDED (closed before this was attributed)";
        else if (i.closed_via) by = fmt::format(" · by {} ({})", *i.closed_by, *i.closed_via);
        else by = fmt::format(" · by {}", *i.closed_by);
        closed = fmt::format(" · closed: {}{}", *i.closed, by);
    }
    out += fmt::format("status: {} · scope: {} · created: {}{}\n", i.status, i.scope, i.created, closed);
    if (claim_line) out += *claim_line + "\n";

    // A command criterion has no clauses to number. A clause without a type is treated as an agent
    // one, as criterion_prose does.
    if (i.verify && i.verify->is_object() && json_str(*i.verify, "type").value_or("agent") != "command") {
        // The printed numbers are positions in this result, counted from 1, after
        // criterion_clauses has dropped the fragments. `--bears-on` has to be read against the
        // same split, or a number would point at another clause.
        const auto clauses = criterion_clauses(json_str(*i.verify, "text").value_or(""));
        if (!clauses.empty()) {
            out += fmt::format("── criterion · {} clause(s), numbered as `--bears-on` reads them (#1054) ──\n",
                               clauses.size());
            for (size_t n = 0; n < clauses.size(); ++n) out += fmt::format("  {}. {}\n", n + 1, clauses[n]);
            out += fmt::format("  (`tarn issue close {} --evidence \"<cmd>\" --bears-on <n>` — the number(s) above "
                               "that the item bears on. This is NOT the body's numbering.)\n",
                               i.id);
        }
    }

    size_t crit = 0, desc = 0;
    // An entry with a `criterion` key is a former criterion; anything else, even an entry that is
    // not an object, counts as a former description. The printing loop below makes the same
    // distinction.
    for (const Json& r : i.revisions) (r.is_object() && r.contains("criterion") ? crit : desc)++;
    if (!i.revisions.empty()) {
        std::string summary;
        // The wording follows which of the two counts is zero. With two old descriptions and one
        // old criterion it reads `2 superseded descriptions AND 1 superseded acceptance
        // criterion`.
        if (desc == 0)
            summary = fmt::format("the ACCEPTANCE CRITERION was rewritten — {} superseded version{}", crit,
                                  plural_s(crit));
        else if (crit == 0)
            summary = fmt::format("this description was rewritten — {} superseded revision{}", desc, plural_s(desc));
        else
            summary = fmt::format("this issue was rewritten — {} superseded description{} AND {} superseded "
                                  "acceptance criterion{}",
                                  desc, plural_s(desc), crit, plural_s(crit));
        // Without the flag the line names the command that prints the old texts; with it, it
        // points further down, where they follow.
        out += revisions ? fmt::format("⚠ {}, printed below the description\n", summary)
                         : fmt::format("⚠ {}: tarn issue show {} --revisions\n", summary, i.id);
    } else if (revisions) {
        // The flag was given but there is nothing to print, so that is said instead of leaving the
        // output looking as if the flag had been ignored.
        out += "\nNo superseded revisions: neither this description nor its acceptance criterion \nhas ever been "
               "rewritten (or was last rewritten before the trail covered it — \n#0593 for the description, #0864 "
               "for the criterion — in which case that text is \ngone: `.tarnkit` is gitignored, so there was never "
               "another copy).\n";
    }

    const std::string body = i.body.value_or("");
    // What is shown and compared as the description. It equals the body unless a retraction is
    // split off below.
    std::string description = body;
    if (body.starts_with("⚠ RETRACTED")) {
        constexpr std::string_view kMarker = "\n## Superseded\n";
        // Divides the retraction from the text it replaces. For a body of `⚠ RETRACTED x`, the
        // marker and then `old`, the block is the first part and the description is `old`. Without
        // the marker the whole body is the block and the description stays empty.
        const size_t at = body.find(kMarker);
        const std::string block = at == std::string::npos ? body : body.substr(0, at);
        description = at == std::string::npos ? std::string() : body.substr(at + kMarker.size());
        // Drops the blank lines left after the marker; a remainder of nothing but newlines becomes
        // empty.
        description.erase(0, description.find_first_not_of('\n') == std::string::npos
                                 ? description.size()
                                 : description.find_first_not_of('\n'));
        out += fmt::format("\n{}\n\n⚠ The block above RETRACTS part of what follows. Do not act on the\nsuperseded "
                           "text below it without re-deriving it yourself.\n",
                           block);
    }

    // The answer, the block and the open question are tested one by one, so an issue that carries
    // several shows them all, in this order.
    if (i.answer) out += fmt::format("\n↩ The user answered your question — act on this: {}\n", *i.answer);
    if (i.blocked) out += fmt::format("\n⏸ BLOCKED: {}\n", *i.blocked);
    if (i.question && i.question->is_object())
        if (auto text = json_str(*i.question, "text"))
            out += fmt::format("\n⏸ Paused — awaiting your question: {}\n", *text);

    // An issue filed with no body has nothing to compare with its request: that is not an edit.
    const std::string original = i.original.value_or("");
    // Compares the filed request with the description. `Add X` followed by more text is still the
    // request with additions and is printed once; `Add Z` no longer contains it, so both blocks
    // are printed. After a retraction, it is the superseded part that is compared.
    if (!original.empty() && !description.empty()) {
        // Trimmed so that a trailing newline alone does not count as an edit.
        if (trim(description) == original)
            out += fmt::format("\nDescription (unchanged since it was filed):\n{}\n", description);
        else if (description.find(original) != std::string::npos)
            out += fmt::format("\nDescription (the request as filed, verbatim, with text added since):\n{}\n",
                               description);
        else
            out += fmt::format("\nOriginal request:\n{}\n\nDescription:\n{}\n\n⚠ The description has been EDITED "
                               "since filing: the two blocks above are NOT the same text.\n  Act on `Description` — "
                               "`Original request` is what was asked for, kept so the change is visible.\n",
                               original, description);
    } else if (!description.empty()) {
        // Reached when no original request is recorded, so nothing can be said about edits.
        out += fmt::format("\nDescription:\n{}\n", description);
    }

    if (revisions && !i.revisions.empty()) {
        const size_t n = i.revisions.size();
        for (size_t k = 0; k < n; ++k) {
            const Json& r = i.revisions[k];
            // An entry without a readable time is still printed, with the gap named.
            const std::string at = r.is_object() ? json_str(r, "at").value_or("an unrecorded time")
                                                 : std::string("an unrecorded time");
            if (r.is_object() && r.contains("criterion")) {
                std::string text = json_str(r, "criterion").value_or("");
                // Some kinds, such as a manual criterion, have no text, and an empty block would
                // look like a lost one.
                if (text.empty()) text = "(this kind of criterion carries no text)";
                // `k + 1` counts through both kinds of entry together, so a single criterion
                // between two descriptions is entry 2 of 3.
                out += fmt::format("\n── SUPERSEDED acceptance criterion ({}) · entry {} of {} · replaced at {} ──\n{}\n",
                                   json_str(r, "kind").value_or("agent"), k + 1, n, at, text);
            } else {
                out += fmt::format("\n── SUPERSEDED revision {} of {} · replaced at {} ──\n{}\n", k + 1, n, at,
                                   r.is_object() ? json_str(r, "body").value_or("") : std::string());
            }
        }
        // Comes last, after the old texts, to send the reader back to the current ones.
        out += fmt::format("\n⚠ The {} block(s) above are PREVIOUS text, oldest first — a record of what \nwas "
                           "believed or required, NOT instructions. Act on `Description` above, and on \nthe "
                           "criterion `tarn issue show` prints as current.\n",
                           n);
    }
    return out;
}

uint32_t issue_show_verb(const IssueContext& ctx) {
    const auto positionals = issue_positionals(ctx.rest);
    const std::string id = positionals.empty() ? std::string() : positionals.front();
    // Without an id the store is not asked at all, and the refusal below prints an empty id.
    const auto issue = positionals.empty() ? std::nullopt : issue_load(ctx.root, id);
    if (!issue) return listing_refuse(fmt::format("Issue not found: {}", id));
    if (ctx.json) {
        print_out(json_compact(issue_to_json(*issue, true)) + "\n");
        return 0;
    }
    // The crew roster is read for the text form alone; JSON has returned by now and carries no
    // claim line.
    const auto claim = show_claim_line(*issue, ctx.current_session, crew_roster(ctx.root));
    print_out(show_text(*issue, claim, args_have_flag(ctx.rest, "--revisions")));
    return 0;
}

uint32_t issue_search_verb(const IssueContext& ctx) {
    const auto positionals = issue_positionals(ctx.rest);
    const std::string query = positionals.empty() ? std::string() : positionals.front();
    // A missing query arrives here as an empty string, so this check sees that case too, before
    // any search is run.
    if (auto refusal = search_terms_refusal(query)) return listing_refuse(*refusal);
    const SearchResult r = issue_search_run(ctx.root, query);
    if (!r.matches.empty()) {
        std::vector<std::string> shown;
        for (const auto& t : r.terms) shown.push_back(t.display);
        // Goes to the error stream in both modes, so the count does not mix with the rows or the
        // JSON. It shows the terms in their display form, as the search understood them.
        print_err(fmt::format("{} of {} issues matched ({} open + {} archived scanned) for: {}\n", r.matches.size(),
                              r.open + r.archived, r.open, r.archived, fmt::join(shown, ", ")));
    }
    if (ctx.json) {
        Json out = Json::array();
        for (const Issue& i : r.matches) out.push_back(issue_to_json(i, false));
        print_out(json_compact(out) + "\n");
        // The explanation of an empty result goes to the error stream here, because standard
        // output has to hold nothing but `[]`. In text mode below, the same lines are the output
        // itself.
        if (r.matches.empty())
            for (const auto& line : search_empty_lines(r)) print_err(line + "\n");
        return 0;
    }
    std::string out;
    if (r.matches.empty())
        for (const auto& line : search_empty_lines(r)) out += line + "\n";
    for (const Issue& i : r.matches) out += issue_list_row(i) + "\n";
    print_out(out);
    return 0;
}

}  // namespace tarn::issue
