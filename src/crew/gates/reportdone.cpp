/*
 * Carries a child session's progress, blocker or finished-work message to the lead session that
 * its metadata names. Both entry points first resolve who is speaking and to whom through find_me,
 * push ledger and git work through run_blocking, and deliver with send_inbox. feature_report
 * stores the full text before it builds the short line, because that line has to say where the
 * text went. feature_done passes the oracle gate, writes the done record and collects evidence in
 * that order, then either merges from here and informs the lead or asks the lead to merge. A
 * refused gate returns before anything is recorded or sent.
 */
#include "crew/gates/reportdone.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "crew/fence/bindings.hpp"
#include "crew/gates/boxgates.hpp"
#include "crew/gates/done.hpp"
#include "crew/gates/donegate.hpp"
#include "crew/gates/donemsg.hpp"
#include "crew/members/discovery.hpp"
#include "crew/git.hpp"
#include "crew/landing/landedclose.hpp"
#include "crew/letters.hpp"
#include "crew/landing/mergeback.hpp"
#include "crew/landing/mergeinput.hpp"
#include "crew/members/readers.hpp"
#include "foundation/git.hpp"
#include "gate/cover.hpp"
#include "loop/evaluator.hpp"
#include "platform/files.hpp"
#include "remote/fanout.hpp"
#include "remote/roster.hpp"

namespace tarn::crew {
namespace fs = std::filesystem;

namespace {

// Missing, empty and whitespace-only input all become nullopt, so callers need a single test. What
// comes back is trimmed: "  x " gives "x".
std::optional<std::string> rd_nonblank(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    std::string t(trim(*s));
    if (t.empty()) return std::nullopt;
    return t;
}

// Who this child is, its metadata, and where its lead is.
struct Me {
    // Field order matters: find_me initialises this struct by position, leaving the two lead
    // strings empty until the parent session is resolved.
    Credentials creds;
    std::string workspace, child, lead_machine, lead;
    Json meta = Json::object();
};

// Each lookup feeds the next: the own id, credentials and workspace, the machines, the session
// record, then the parent. The first failure is handed back as it is, so a caller that gets a Me
// can rely on a non-blank parent id having been found.
boost::asio::awaitable<Result<Me>> find_me() {
    auto id = require_lead(std::nullopt);
    if (!id) co_return fail(id.error());
    auto cw = co_await remote::creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto machines = co_await remote::discover_machine_services(cw->creds, cw->workspace);
    if (!machines) co_return fail(machines.error());
    auto found = co_await remote::resolve_session(cw->creds, cw->workspace, *machines, *id);
    if (!found) co_return fail(found.error());
    // The id in the session record wins over the one from require_lead, which is only the fallback
    // when the record carries none.
    Me me{cw->creds, cw->workspace, json_str(found->second, "sessionId").value_or(*id), {}, {}};
    // Without a metadata object, meta stays an empty object. The parent lookup below then finds
    // nothing and the call ends in the "has no lead" failure.
    if (const Json* m = json_obj(found->second, "metadata")) me.meta = *m;
    auto parent = rd_nonblank(json_str(me.meta, "parentSessionId"));
    if (!parent)
        co_return failf("Session {} has no lead: its metadata names no parent session, so there is nobody to report to.",
                        me.child);
    auto [machine, lead] = co_await resolve_parent(cw->creds, cw->workspace, *machines, *parent, found->first);
    me.lead_machine = std::move(machine);
    me.lead = std::move(lead);
    co_return me;
}

// Keeps the row order, which matters because the bound ids are later compared as a whole vector
// with the ids named in a label.
std::vector<std::string> rd_ids(const std::vector<IssueRow>& rows) {
    std::vector<std::string> ids;
    for (auto& r : rows) ids.push_back(r.id);
    return ids;
}

// The label's first non-blank line, trimmed, cut to 160 characters.
std::string rd_label_head(const std::string& label) {
    for (const std::string& l : split(label, '\n'))
        if (!trim(l).empty()) return std::string(utf8_prefix(trim(l), 160));
    // Reached when every line is blank. feature_done turns such a label into nullopt beforehand,
    // so its quoted labels are not empty.
    return "";
}

// Adds each test as 0 or 1, so "a\n\n b\n" counts 2. Callers use the count to tell whether quoting
// only the first line left something out.
size_t rd_nonblank_lines(std::string_view text) {
    size_t n = 0;
    for (auto& l : split(text, '\n')) n += !trim(l).empty();
    return n;
}

// What the reviewer is asked to judge: the bound issues when there are any, else the label.
std::optional<std::string> reviewed_subject(const std::optional<std::string>& label, const std::vector<std::string>& bound) {
    // With nothing bound the label goes through unchanged, and it may itself be nullopt, in which
    // case the gate receives no subject.
    if (bound.empty()) return label;
    std::string s = fmt::format(
        "Judge this child's work against the issue(s) DELEGATED TO IT RIGHT NOW: {}.\n\nThat list is read from the issue "
        "ledger — the record of what its lead actually gave it, and the half of this that `tarn feature assign` updates "
        "when the work is re-pointed. Read each one (`tarn issue show <id>`) and judge the work against it end to end.",
        render_ids(bound));
    if (!label) {
        s += "\n\nThe child's crew record carries NO label, so the ids above are the whole of the subject. That is a real "
             "state, not a missing field.";
        return s;
    }
    s += fmt::format("\n\nIts crew record is labelled \"{}\". That label is a COPY, written when the child was spawned or "
                     "last renamed — it is context for the ids above and never the subject.",
                     rd_label_head(*label));
    // Warns only when the label names at least one id and the list differs from the bound one. A
    // label without ids cannot contradict the ledger, so it is quoted without a warning.
    auto named = issue_ids_in(*label);
    if (!named.empty() && named != bound)
        s += fmt::format(" ⚠ IT DISAGREES WITH THE LEDGER: it names {}, which is not what is delegated here now. Judge the "
                         "delegated ids, not the label.",
                         render_ids(named));
    return s;
}

// Explains a refusal by showing which subject and which tree were judged, so that the child can
// spot a verdict about the wrong work. It takes the same label and bound ids as reviewed_subject
// and must keep the same precedence: the ledger first, the label second. It only builds text and
// has no part in the verdict.
std::string judged_subject(const std::optional<std::string>& label, const std::vector<std::string>& bound,
                           const std::string& dir) {
    // Only the first non-blank line is quoted, so " …" is added once the label has two or more
    // such lines.
    std::string what = label ? fmt::format("the FEATURE BRIEF (not an issue row): \"{}\"{}", rd_label_head(*label),
                                           rd_nonblank_lines(*label) >= 2 ? " …" : "")
                             : std::string("NO BRIEF WAS AVAILABLE TO JUDGE — this child's crew record carries none, so "
                                           "the reviewer was handed nothing to check the work against");
    auto named = label ? issue_ids_in(*label) : std::vector<std::string>{};
    std::string ids;
    // Four outcomes in order of authority: ids bound in the ledger, ids found only in the label,
    // no label at all, and a label that names no id. The last two get separate texts because the
    // child has a different thing to look into in each.
    if (!bound.empty()) {
        ids = render_ids(bound) + " — the child's CURRENT `--issue` BINDING, read from the issue ledger. That is the "
                                  "authoritative record and the one `tarn feature assign` rewrites";
        if (!named.empty() && named != bound)
            ids += fmt::format(". ⚠ THE BRIEF DISAGREES: it names {}. The brief is a copy, so the binding above is what "
                               "this verdict is about",
                               render_ids(named));
    } else if (!named.empty()) {
        ids = render_ids(named) + " — named in the BRIEF. The issue ledger binds no issue to this child, so this is a "
                                  "copy of the subject and not the record of it";
    } else if (!label) {
        ids = "NONE — the issue ledger binds no issue to this child, and there is no brief to read one out of either";
    } else {
        ids = "NONE — the issue ledger binds no issue to this child AND that brief names no issue, so nothing anywhere "
              "says which issue this verdict is about";
    }
    return fmt::format("Judged: {}\nIssue(s) named in it: {}\nTree judged: {}\n\n⚠ If that is not the work you were given, "
                       "this refusal is about the WRONG SUBJECT and re-running it changes nothing by itself. The binding "
                       "above is what was judged, and it can be re-pointed: ask your lead for `tarn feature assign <you> "
                       "--issue <id>`, then run `tarn feature done` again — the next one is judged against whatever the "
                       "ledger says then (#1068).",
                       what, ids, dir.empty() ? "(the child's directory was not recorded)" : dir);
}

// Meant for a tree that presence_of found not live. The reason in `why` is consulted only once
// Absent is ruled out, since it describes a folder that still exists.
std::string rd_gone_sentence(const presence::Presence& p, const std::string& dir) {
    if (p.kind == presence::Presence::Kind::Absent) return dir + " does not exist";
    switch (p.why) {
    case presence::HuskWhy::NoPointer:
        return dir + " exists but is no longer a git worktree — it was reaped, and something gitignored kept the folder";
    case presence::HuskWhy::Unregistered:
        return dir + " still carries a `.git` pointer, but git no longer has that worktree registered";
    case presence::HuskWhy::Emptied:
        return dir + " has been emptied — nothing is left in it but `.git`, so every tracked file reads as deleted";
    }
    // Keeps a return on the path where `why` matches none of the cases above.
    return dir + " does not exist";
}

}  // namespace

// The lead gets one line plus a pointer, not the whole text. Bound issue ids take precedence over
// the spill sentence, and with neither the pointer line is left out. For "a\nb\n\nc" with one
// bound id, the result is the pointer, then "a", then a note of 2 more lines.
std::string report_line(std::string_view text, const std::vector<std::string>& ids, const std::optional<std::string>& spill) {
    std::string head;
    for (auto& l : split(text, '\n'))
        if (!trim(l).empty()) { head = std::string(trim(l)); break; }
    size_t lines = rd_nonblank_lines(text);
    // Guards the unsigned subtraction: for blank text, 0 - 1 would wrap to a huge count.
    size_t extra = lines > 0 ? lines - 1 : 0;
    std::string cut(utf8_prefix(head, 200));
    std::string out;
    if (!ids.empty()) out = fmt::format("Detail on {} — pull it with `tarn issue show {}`.\n", render_ids(ids), ids.front());
    else if (spill) out = *spill + "\n";
    out += cut;
    // Text can be left out in two ways: further non-blank lines, or a single first line longer
    // than the cut. Comparing the sizes of cut and head catches the second.
    if (lines >= 2 || cut.size() < head.size())
        out += fmt::format("\n(+{} more line(s) — NOT repeated here; {})", extra, ids.empty() ? "see above" : "on the issue");
    return out;
}

// Stores first and sends second, since the message has to name the place of the full text. Failing
// to store does not stop the report; the first line still goes to the lead and the closing output
// says what became of the rest.
boost::asio::awaitable<Result<void>> feature_report(std::string text_in, bool blocker) {
    if (trim(text_in).empty()) co_return failf("A report message is required.");
    const std::string text(trim(text_in));
    auto me = co_await find_me();
    if (!me) co_return fail(me.error());
    const std::string kind = blocker ? "blocker" : "progress";
    std::error_code ec;
    // The error_code overload does not throw; on failure it yields an empty path.
    const fs::path cwd = fs::current_path(ec);
    const fs::path root = project_root_of(cwd);
    std::vector<std::string> ids;
    // A failed call and a call that reached no issue both leave ids empty, and both lead to the
    // spill file below.
    if (auto r = co_await run_blocking([&] { return comment_on_crew_issues(root, me->child, text); }); r) ids = *r;
    std::optional<brevity::FullText> spilled;
    if (ids.empty()) spilled = brevity::spill(cwd, text);
    std::optional<std::string> spill_text;
    if (spilled) spill_text = brevity::full_text_sentence(*spilled);
    const std::string line = report_line(text, ids, spill_text);
    // The kind is part of the tag name in the opening and the closing tag, so a blocker is wrapped
    // in feature-blocker and anything else in feature-progress.
    const std::string body = fmt::format("<feature-{0} from=\"{1}\">\n{2}\n</feature-{0}>", kind, me->child, line);
    auto sent = co_await send_inbox(me->creds, me->workspace, me->lead_machine, me->child, me->lead, body,
                                    "feature " + kind, CONTROL_NORMAL, Reach::ToLead);
    // The text may already be stored by now, and a failed send does not take that back.
    if (!sent) co_return fail(sent.error());
    // Three endings, from most to least durable: on an issue, in a spill file, nowhere. A spill
    // can exist with `written` false, and its `where` then fills the place of the reason in the
    // warning. Even that ending returns success, because the line did reach the lead.
    if (!ids.empty())
        plat::print_out(fmt::format("Reported {} to lead {} — ONE LINE. Full text is on {}.\n", kind, me->lead, render_ids(ids)));
    else if (spilled && spilled->written)
        plat::print_out(fmt::format("Reported {} to lead {} — ONE LINE. Full text: {}\n  No issue is bound to this child, so the "
                           "detail is in its worktree and goes away with it. `tarn feature assign --issue <id>` is how it "
                           "gets a durable home.\n",
                           kind, me->lead, spilled->where));
    else
        plat::print_err(fmt::format("⚠ Reported {} to lead {} — but the FULL TEXT WAS NOT SAVED ANYWHERE ({}). Only the first line "
                           "reached the lead. Re-send the detail with `tarn issue comment <id> --body-file <path>`.\n",
                           kind, me->lead, spilled ? spilled->where : std::string("no spill was attempted")));
    co_return Result<void>{};
}

// Runs in stages: identity and crew record, optional oracle gate, done record, then one of three
// deliveries. A standalone child sends a done-request and returns. A clean live worktree is merged
// from here, and the lead is told afterwards. Everything else, including a merge that was refused
// or failed, ends in a merge-request. An error comes back when the identity lookup fails, the gate
// does not pass, or the request to the lead cannot be sent.
boost::asio::awaitable<Result<void>> feature_done(std::optional<std::string> summary_in, std::optional<std::string> evidence,
                                                  std::optional<std::string> not_run) {
    auto me = co_await find_me();
    if (!me) co_return fail(me.error());
    // An empty object stands in for a missing crew record, so the lookups below find nothing and
    // need no null checks.
    const Json crew = json_obj(me->meta, "crew") ? *json_obj(me->meta, "crew") : Json::object();
    const auto summary = rd_nonblank(summary_in);
    // rd_nonblank serves only as the test here; the label keeps its original text, line breaks and
    // outer whitespace included.
    const auto label = rd_nonblank(json_str(crew, "feature")) ? json_str(crew, "feature") : std::nullopt;
    // The type is checked before get<bool>, so a value of another type counts as not standalone.
    const bool standalone = crew.contains("standalone") && crew["standalone"].is_boolean() && crew["standalone"].get<bool>();
    std::string dir;
    if (standalone) dir = childmode::child_directory(crew, json_str(me->meta, "path").value_or(""));
    else {
        dir = json_str(me->meta, "path").value_or("");
        if (dir.empty()) dir = json_str(crew, "worktreePath").value_or("");
    }
    std::error_code ec;
    // Without a recorded directory, the project root is looked up from the current directory.
    const fs::path root = project_root_of(dir.empty() ? fs::current_path(ec) : fs::path(dir));
    std::vector<std::string> bound;
    if (auto rows = co_await run_blocking([&] { return pending_crew_issues(root, me->child); }); rows) bound = rd_ids(*rows);
    const std::string base = base_of_child(json_str(crew, "baseBranch"));

    // Stays empty unless the gate ran and passed. The done record, the letters and the merge gate
    // all read this value to tell a verified result from a bare claim.
    std::optional<std::string> verified;
    if (auto oracle = crew_oracle(crew)) {
        plat::print_out(fmt::format("Verifying before reporting done — oracle `{}` in {}, then an independent reviewer…\n", *oracle, dir));
        const auto subject = reviewed_subject(label, bound);
        const std::string now_iso = utc_timestamp_now();
        // The gate runs inside run_blocking because it executes a suite and a reviewer. The lambda
        // may capture locals by reference because this coroutine stays suspended, with its frame
        // alive, until the verdict is back.
        auto verdict = co_await run_blocking([&] {
            return gate::decide_feature_done(subject, *oracle, dir, summary, base,
                                             [&](const std::string& prompt) { return loop::spawn_evaluator(dir, prompt, {}); },
                                             now_iso);
        });
        // An oracle was handed over, so "not gated" contradicts the request. Letting it through
        // would set `verified` for a check that never ran.
        if (std::holds_alternative<gate::DoneGate::NotGated>(verdict.v))
            co_return failf("the gate reported NOT-GATED for the oracle `{}` it was handed — refusing to report done on a "
                            "verification that did not happen.",
                            *oracle);
        // Returning here keeps a refused child out of the done ledger and sends its lead nothing;
        // the refusal text goes back as the command's error.
        if (auto* r = std::get_if<gate::DoneGate::Refused>(&verdict.v))
            co_return failf("NOT done — the gate refused, so no merge-request was sent.\n\nOracle: {}\n\n{}\n\n{}\n\nKeep "
                            "working, {}.",
                            r->oracle, judged_subject(label, bound, dir), r->detail, handback_advice(box_ceiling()));
        plat::print_out(fmt::format("Gate: ✅ `{}` green and the reviewer agrees.\n", *oracle));
        verified = *oracle;
    } else {
        plat::print_out("Gate: NOT RUN — this child was started without `--oracle`, so no suite and no reviewer judged this work. "
               "What follows is this child's own CLAIM; a zero exit here means the claim was sent, never that anything "
               "checked it.\n");
    }

    // The commit is read after the gate has finished. With no known directory the record carries
    // no sha.
    DoneReport report{now_ms(), verified, dir.empty() ? std::nullopt : ::tarn::gate::head_sha(dir)};
    // Failing to write the record is only a warning, so that the lead still hears about the work.
    if (auto r = DoneLedger::default_for_user().record(me->child, report); !r)
        plat::print_err(done_record_failed_text(r.error().message));

    // Shared by all three letters. Base, branch, commit count and tree state are filled in further
    // down, for worktree children only.
    DoneMessageInput in{.self_full = me->child, .feature = label, .summary = summary, .standalone = standalone,
                        .dir = dir, .verified = verified};
    if (standalone) {
        auto ev = co_await run_blocking([&] { return DoneEvidence::collect(gate_verdict_dir(), dir, base, evidence, not_run); });
        auto letter = done_message(in, ev);
        auto sent = co_await send_inbox(me->creds, me->workspace, me->lead_machine, me->child, me->lead, letter.body,
                                        letter.subject, CONTROL_NORMAL, Reach::ToLead);
        if (!sent) co_return fail(sent.error());
        plat::print_out(fmt::format("Sent done-request to lead {} (standalone folder {}; no branch to merge).\n", me->lead,
                           dir.empty() ? "?" : dir));
        // A standalone folder has no branch, so the presence check, the landing probe and the
        // merge below must not run for it.
        co_return Result<void>{};
    }

    // Has to come before the git calls on this directory: the branch fallback, the commit count
    // and the dirt check are made only in a live tree.
    const auto where = presence::presence_of(dir);
    const bool live = where.is_live();
    in.base = base;
    in.branch = json_str(crew, "branch").value_or("");
    // The recorded branch name wins. Asking git is the fallback and needs a tree that still
    // exists.
    if (in.branch.empty() && live) in.branch = gitmerge::current_branch(dir);
    if (live) {
        auto counted = co_await run_blocking([&] {
            return std::make_pair(ahead_behind_of(dir, base, "HEAD").ahead, TreeDirt::of(dir));
        });
        in.ahead = counted.first;
        in.dirt = counted.second;
    }
    // Three states: true means already on the base, false means not there, and empty means
    // unknown. It is looked up only for a vanished tree with a known branch, and an Unknown probe
    // result leaves it empty instead of turning it into a "no".
    std::optional<bool> landed;
    if (!live && !in.branch.empty()) {
        std::string repo;
        if (auto r = gitmerge::project_root_from_worktree(dir)) repo = *r;
        if (!repo.empty()) {
            auto probe = co_await run_blocking([&] { return landing::probe(repo, in.branch, base); });
            if (std::holds_alternative<landing::Landing::AlreadyLanded>(probe.v)) landed = true;
            else if (!std::holds_alternative<landing::Landing::Unknown>(probe.v)) landed = false;
        }
    }
    // Must come before the merge attempt, because a successful merge removes the worktree that the
    // evidence is collected for. The same evidence then serves whichever letter is sent.
    auto ev = co_await run_blocking([&] { return DoneEvidence::collect(gate_verdict_dir(), dir, base, evidence, not_run); });

    const auto project = gitmerge::project_root_from_worktree(dir);
    // Each condition has to hold before merging from here: a tree known to be clean, still
    // present, with a branch and a project root. If one fails, the lead is asked to merge and
    // nothing is attempted.
    if (in.dirt.clean() && live && !in.branch.empty() && project && !project->empty()) {
        MergeBackInput mi{*project, in.branch, dir, base, me->child};
        // Passing `verified` lets the merge gate hold the tree to the same oracle once more. The
        // outcome is a refusal, a completed merge or a failed one, and `result` is dereferenced
        // only after refused() has been ruled out.
        auto merged = co_await run_blocking([&] { return gate::gated_merge_back(verified, mi, UnderGatePolicy::Refuse); });
        if (merged.refused()) {
            plat::print_out(fmt::format("Not merging from here — the oracle no longer passes in this worktree: {}\n",
                               trim(merged.verdict.refusal())));
        } else if (merged.result->ok) {
            // Shadows the outer optional of the same name; in this block `landed` is the merge
            // result, not the probe's answer.
            const auto& landed = *merged.result;
            auto note = merged_message(in, ev);
            auto told = co_await send_inbox(me->creds, me->workspace, me->lead_machine, me->child, me->lead, note.body,
                                            note.subject, CONTROL_NORMAL, Reach::ToLead);
            // The merge is already done, so a failed notification is printed as a note. Returning
            // an error would make finished work look unfinished.
            if (!told) plat::print_err(fmt::format("Note: merged, but could not notify lead {}: {}\n", me->lead, told.error().message));
            plat::print_out(merge_success_line(fmt::format("✅ Merged {} → {} (+{} commits); worktree removed. Lead {} informed.",
                                                  in.branch, base, in.ahead, me->lead),
                                      base, landed.delivery) +
                   "\n");
            // Closing comes after a successful merge only, so issues stay open while the work is
            // still waiting for the lead.
            auto closed = co_await run_blocking(
                [&] { return close_issues_landed_by_merge(*project, me->child, in.branch, base); });
            if (!closed.closed.empty()) plat::print_out(fmt::format("   Backlog: {}.\n", closed.report()));
            plat::print_out("   This session is finished — its daemon archives it on the next sweep.\n");
            // Leaves before the merge-request below, which would ask the lead to merge a branch
            // that has just been merged.
            co_return Result<void>{};
        } else {
            const auto& r = *merged.result;
            plat::print_out(render_merge_detail(fmt::format("Could not merge from here ({} at {})",
                                                   r.rework ? "needs rework" : "not mergeable yet", as_str(r.stage)),
                                       r.detail) +
                   "\n");
        }
        // Reached after a refusal as well as after a failed merge. Neither is an error of this
        // command, because the lead can still act on the request.
        plat::print_out("Falling back to a merge-request for the lead.\n");
    }
    auto letter = done_message(in, ev);
    auto sent = co_await send_inbox(me->creds, me->workspace, me->lead_machine, me->child, me->lead, letter.body,
                                    letter.subject, CONTROL_NORMAL, Reach::ToLead);
    if (!sent) co_return fail(sent.error());
    plat::print_out(fmt::format("Sent merge-request to lead {} (branch {}, +{} commits).\n", me->lead,
                       in.branch.empty() ? "?" : in.branch, in.ahead));
    // The request has gone out; the rest only tells the child about the state of its tree. A
    // missing tree is handled first, since the dirt value was never filled in for it.
    if (!live) {
        plat::print_out(fmt::format("  ⚠ Worktree is GONE — {}.\n", rd_gone_sentence(where, dir)));
        plat::print_out("    Nothing here is uncommitted and there is nothing to commit in — do NOT commit from this path.\n");
        // Compares against a full optional on purpose: a plain `if (landed)` would also be true
        // for a stored false.
        if (landed == std::optional<bool>(true))
            plat::print_out(fmt::format("    The branch's work is already on origin/{}; this merge-request is a no-op.\n", base));
        else if (landed == std::optional<bool>(false))
            plat::print_out(fmt::format("    The branch is NOT on origin/{} yet — its commits are the only copy of the work.\n", base));
        else plat::print_out(fmt::format("    Whether the branch reached origin/{} could not be determined from here.\n", base));
    } else if (auto* d = std::get_if<TreeDirt::Dirty>(&in.dirt.v)) {
        for (auto& l : dirt_lines(d->body)) plat::print_out(l + "\n");
    } else if (auto* u = std::get_if<TreeDirt::Unreadable>(&in.dirt.v)) {
        // A status that could not be read is kept apart from both clean and dirty, and the child
        // is given the command to check it by hand.
        plat::print_out(fmt::format("  ⚠ Worktree status could NOT BE READ, so this is UNKNOWN, not clean: {}\n    The merge was "
                           "requested rather than attempted. Check the worktree still\n    resolves to a git tree: git -C "
                           "{} status --porcelain\n",
                           u->why, dir));
    }
    co_return Result<void>{};
}

}  // namespace tarn::crew
