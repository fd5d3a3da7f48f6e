/*
 * Decides what becomes of the crew child session that owns an issue when that issue is closed, and
 * archives the session if nothing would be lost. The gate hook looks the session up across
 * machines, gathers facts from its row and worktree, and may refuse the close. The archive hook
 * then takes that lookup from one mutex-guarded slot, weighs it with area markers and the backlog,
 * and sends the archive call only for GoAhead. The resulting code selects both the printed text
 * and the JSON record. Doubt about the worktree status or about landed commits declines the
 * archive.
 */
#include "issue/closing/crewchild.hpp"

#include <algorithm>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/shellquote.hpp"
#include "base/text.hpp"
#include "crew/git.hpp"
#include "crew/fence/marker.hpp"
#include "crew/gates/unlanded.hpp"
#include "issue/closing/close.hpp"
#include "issue/command.hpp"
#include "issue/storage/store.hpp"
#include "issue/verbs.hpp"
#include "platform/files.hpp"
#include "remote/quiet.hpp"
#include "remote/fanout.hpp"
#include "remote/roster.hpp"
#include "remote/servicecall.hpp"

namespace tarn::issue {

namespace fs = std::filesystem;

namespace {

std::string cc_trim(std::string_view s) { return std::string(trim(s)); }

std::string cc_reversible(std::string_view child) {
    return fmt::format("Reversible: `tarn session resume {}` brings it back with its conversation.", child);
}

// Reduces the git answer to the three kinds the decision switches on. A failed comparison becomes
// Unknown with its reason, so it never passes for "nothing to land".
MergeState cc_merge_of(const crew::HeadAhead& h) {
    MergeState m;
    if (std::holds_alternative<crew::HeadAhead::Level>(h.v)) {
        m.kind = MergeState::Kind::NothingToLand;
    } else if (auto* a = std::get_if<crew::HeadAhead::Ahead>(&h.v)) {
        m.kind = MergeState::Kind::Unmerged;
        m.total = m.not_landed = a->count;
    } else if (auto* s = std::get_if<crew::HeadAhead::AheadSomeLanded>(&h.v)) {
        m.total = s->count;
        // Clamped at zero, because an unsigned subtraction would wrap if landed exceeded count.
        // With count 5 and landed 3, two commits remain and the child is Unmerged; with 4 and 4,
        // none remain and it counts as landed.
        m.not_landed = s->count > s->landed ? s->count - s->landed : 0;
        m.kind = m.not_landed == 0 ? MergeState::Kind::NothingToLand : MergeState::Kind::Unmerged;
    } else {
        m.kind = MergeState::Kind::Unknown;
        m.reason = std::get<crew::HeadAhead::Failed>(h.v).why;
    }
    return m;
}

// A marker names its child by its file name, and by the "# crew child <id> " line it was written
// with; a copied or renamed marker keeps the latter.
bool cc_marker_names(std::string_view file_name, std::string_view text, std::string_view child) {
    if (file_name == child) return true;
    // The trailing space belongs to the match: without it the id `ab` would also claim a marker
    // written for `abc`.
    const std::string head = fmt::format("# crew child {} ", child);
    for (const auto& line : split(text, '\n'))
        if (line.starts_with(head)) return true;
    return false;
}


}  // namespace

// Indexed by the enumerator's numeric value, so the table must stay in the enum's order; a new
// enumerator needs its string at the same position. "archived" stands in it twice, which gives two
// outcomes the same state name.
std::string_view child_outcome_state(ChildOutcome code) {
    static constexpr std::string_view kStates[] = {
        "no-child",          "not-found",         "not-a-crew-child",   "declined-crew-metadata-missing",
        "already-archived",  "declined-live",     "declined-self-close", "declined-dirty-worktree",
        "declined-unmerged", "declined-unknown",  "archived",           "declined-recycled",
        "declined-unknown-area", "declined-unreachable", "archive-failed", "archived",
        "declined-orphan-issues", "declined-backlog-unknown"};
    return kStates[static_cast<size_t>(code)];
}

// Gathers what can be learned without deciding anything. The early returns matter: a null row
// leaves `found` false but still fills in the child, the branch and `self`, and a standalone child
// returns before any worktree or git check. It runs git and touches the disk, so coroutines pass
// it to run_blocking.
CrewChildFacts crew_child_facts(std::string_view child, const Json& row, const std::optional<std::string>& issue_branch,
                                const std::optional<std::string>& closer) {
    CrewChildFacts f;
    f.child = cc_trim(child);
    if (issue_branch) f.branch = cc_trim(*issue_branch);
    // A blank closer never counts as the child, so closing from outside a session is not mistaken
    // for a self-close.
    f.self = closer && !trim(*closer).empty() && trim(*closer) == f.child;
    if (!row.is_object()) return f;
    f.found = true;
    const Json* meta = json_obj(row, "metadata");
    // An empty object stands in for a missing `metadata` or `crew` block, so the reads below need
    // no null checks and simply find no fields.
    const Json empty = Json::object();
    const Json& m = meta ? *meta : empty;
    const Json* crew = json_obj(m, "crew");
    const Json& c = crew ? *crew : empty;
    // These comparisons are against optionals: a missing field equals neither "feature" nor true,
    // so absence reads as "no" for the role and for each flag.
    f.crew_role = json_str(c, "role") == "feature";
    f.archived = json_bool(m, "archived") == true;
    // Either sign is enough to count as running, the row's own `active` flag or the lifecycle
    // state in its metadata. Erring this way keeps a working session from being stopped.
    f.running = json_bool(row, "active") == true || json_str(m, "lifecycleState") == "running";
    f.standalone = json_bool(c, "standalone") == true;
    if (auto b = json_str(c, "baseBranch"); b && !trim(*b).empty()) f.base = cc_trim(*b);
    // The branch the session recorded replaces the one taken from the issue; a blank value leaves
    // the issue's branch in place. A blank base above likewise keeps the field's default.
    if (auto b = json_str(c, "branch"); b && !trim(*b).empty()) f.branch = cc_trim(*b);
    if (f.standalone) return f;
    f.worktree = cc_trim(json_str(c, "worktreePath").value_or(""));
    if (f.worktree.empty()) {
        // Only the reason is filled in here. It reaches the user through crew_child_outcome, which
        // copies it when the decision comes out as Unknown.
        f.merge.reason = "the child recorded no worktree path";
        return f;
    }
    std::error_code ec;
    if (!fs::exists(f.worktree, ec)) {
        // With the worktree gone there is no tree to check for uncommitted work, so the dirty and
        // merge fields are left alone and the decision does not consult them.
        f.worktree_removed = true;
        return f;
    }
    auto status = crew::gitmerge::worktree_status(f.worktree);
    if (!status) {
        // An unreadable status is treated as uncommitted work: declining costs a manual step,
        // while archiving could strand changes nobody has seen. The log line is where the two
        // cases can be told apart.
        f.dirty = true;
        log_line(fmt::format("[tarnkit:crew] {}: worktree status UNREADABLE in {} — counted as DIRTY, declining rather "
                             "than archiving it: {}",
                             f.child, f.worktree, status.error().message));
    } else {
        f.dirty = !trim(*status).empty();
    }
    f.merge = cc_merge_of(crew::head_unlanded_commits(f.worktree, f.base));
    return f;
}

// The first matching rule wins, so the order is part of the meaning. An archived child is reported
// as such even if its row still says running, and a child closing its own issue gets SelfClose
// rather than Live. It does no I/O, and `area` is read only by the last two rules.
ChildOutcome crew_child_decision(const CrewChildFacts& f, const AreaLookup& area) {
    if (f.child.empty()) return ChildOutcome::NoChild;
    if (!f.found) return ChildOutcome::NotFound;
    if (!f.crew_role) return ChildOutcome::CrewMetadataMissing;
    if (f.archived) return ChildOutcome::AlreadyArchived;
    if (f.self) return ChildOutcome::SelfClose;
    if (f.running) return ChildOutcome::Live;
    // Must come before the dirty and merge tests: for these children no worktree was inspected, so
    // those fields hold no finding.
    if (f.standalone || f.worktree_removed) return ChildOutcome::Archived;
    if (f.dirty) return ChildOutcome::DirtyWorktree;
    switch (f.merge.kind) {
    case MergeState::Kind::Unmerged: return ChildOutcome::Unmerged;
    case MergeState::Kind::Unknown: return ChildOutcome::Unknown;
    case MergeState::Kind::NothingToLand: break;
    }
    // Reached only when the tree is clean and nothing is left to land. A failed area lookup must
    // not fall through to the next line, where its empty area list would read as "owns no area"
    // and archive a child that may be due another issue.
    if (area.failed) return ChildOutcome::UnknownArea;
    return area.areas.empty() ? ChildOutcome::Archived : ChildOutcome::Recycled;
}

// Finds the areas a child owns by reading the markers in the repository's common git directory. A
// default result means "owns none", while `failed` means "cannot tell"; the decision treats the
// two very differently. Children without a worktree on disk skip the search.
AreaLookup crew_child_area(const CrewChildFacts& f) {
    if (f.worktree.empty() || f.worktree_removed) return {};
    if (!crew::usable_session_id(f.child))
        return {{}, fmt::format("unusable session id, so its marker cannot be named: {}", f.child)};
    auto common = crew::guard::common_dir(f.worktree);
    if (!common) return {{}, fmt::format("not a git repository: {}", f.worktree)};
    const fs::path dir = *common / crew::guard::MARKER_REL;
    std::error_code ec;
    // No marker directory means no child has been armed in this repository, which is a definite
    // "no area" and not a failure.
    if (!fs::exists(dir, ec)) return {};
    fs::directory_iterator it(dir, ec);
    if (ec) return {{}, fmt::format("{}: {}", dir.string(), ec.message())};
    std::vector<std::pair<std::string, crew::guard::ArmedChild>> mine;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return {{}, fmt::format("{}: {}", dir.string(), ec.message())};
        if (!it->is_regular_file(ec)) continue;
        const std::string name = it->path().filename().string();
        if (name.starts_with(".")) continue;  // a replacement being written, not a marker
        auto read = crew::guard::read_marker_file(it->path());
        // One unreadable marker fails the whole lookup, even if it belongs to another child,
        // because its text might have been the line naming this one.
        if (!read) return {{}, fmt::format("{}: {}", it->path().string(), read.error().message)};
        if (!*read) continue;  // gone since the listing
        const std::string& text = **read;
        auto marker = crew::guard::parse_marker(name, text);
        // Files that do not parse as markers, and markers of other children, are passed over.
        // Matching looks at both the file name and the text, so a renamed marker is still found.
        if (!marker || !cc_marker_names(name, text, f.child)) continue;
        mine.emplace_back(it->path().string(), std::move(*marker));
    }
    if (mine.empty()) return {};
    // Two matches are never merged or picked between. If a marker `abc` and its copy `abc-old`
    // both parse and both carry the line for `abc`, the answer is a failure listing both paths,
    // and the child is left unarchived.
    if (mine.size() > 1) {
        // Directory iteration has no fixed order, so sorting by path keeps the message the same
        // from run to run.
        std::ranges::sort(mine, {}, &std::pair<std::string, crew::guard::ArmedChild>::first);
        std::vector<std::string> paths;
        for (const auto& m : mine) paths.push_back(m.first);
        return {{},
                fmt::format("{} armed children record session {}: {} — cannot tell which of them this is", mine.size(),
                            f.child, fmt::join(paths, ", "))};
    }
    return {mine.front().second.areas, std::nullopt};
}

// Counts the crew issues this child still owns, leaving out archived and paused ones. Whatever
// other status an issue has, it counts as pending, so a newly introduced status is included
// without a change here.
Result<uint64_t> crew_pending_issues(const fs::path& root, std::string_view child) {
    const fs::path dir = issues_dir(root);
    std::error_code ec;
    if (fs::exists(dir, ec)) {
        // Opened only to see whether the directory can be listed. The listing below offers no
        // error to check at this call, so an unreadable backlog could otherwise look like zero
        // issues and let the archive proceed.
        fs::directory_iterator probe(dir, ec);
        if (ec) return fail(Error(fmt::format("{}: {}", dir.string(), ec.message())));
    }
    const std::string who = cc_trim(child);
    uint64_t n = 0;
    for (const Issue& i : issue_list(root, IssueFilter{}))
        if (i.status != "archived" && i.status != "paused" && i.disposition == "crew" && i.owner &&
            trim(*i.owner) == who)
            ++n;
    return n;
}

// Turns facts into the final code. Archived from crew_child_decision is only provisional here: it
// becomes GoAhead when the child owns no pending issues, or OrphanIssues or BacklogUnknown when
// the backlog stands in the way. GoAhead is therefore the caller's sole signal to archive.
CrewChildResult crew_child_outcome(const fs::path& root, const CrewChildFacts& facts) {
    CrewChildResult r;
    r.facts = facts;
    const AreaLookup area = crew_child_area(facts);
    r.code = crew_child_decision(facts, area);
    if (r.code == ChildOutcome::Unknown) r.reason = facts.merge.reason;
    if (r.code == ChildOutcome::UnknownArea) r.reason = *area.failed;
    if (r.code == ChildOutcome::Recycled) r.areas = area.areas;
    // Declined children stop here, so the backlog is read only for one that would otherwise be
    // archived.
    if (r.code != ChildOutcome::Archived) return r;
    if (facts.child.empty()) {
        r.code = ChildOutcome::GoAhead;
        return r;
    }
    auto pending = crew_pending_issues(root, facts.child);
    if (!pending) {
        r.code = ChildOutcome::BacklogUnknown;
        r.reason = pending.error().message;
    } else if (*pending > 0) {
        r.code = ChildOutcome::OrphanIssues;
        r.count = *pending;
    } else {
        r.code = ChildOutcome::GoAhead;
    }
    return r;
}

// Gives the refusal text for a child that is still running, or nothing when the close may go on.
// It reuses crew_child_decision, so an archived child, a self-close or a session without the
// feature role does not block. A running child whose worktree is already gone does not block
// either.
std::optional<std::string> live_child_gate(std::string_view id, const CrewChildFacts& f) {
    // An empty area lookup is enough, because Live is settled before the decision looks at areas.
    if (crew_child_decision(f, {}) != ChildOutcome::Live || f.worktree_removed) return std::nullopt;
    const std::string where = f.worktree.empty() ? std::string() : " in " + f.worktree;
    return fmt::format(
        "Refusing to close #{0}: its crew child `{1}` is STILL RUNNING{2}, and closing the issue would take the only "
        "record of it out of the backlog — nothing would ever come back for it.\n  Nothing was closed and nothing was "
        "stopped. Pick one:\n  • let it finish — it closes its own issue when it runs `tarn feature done`;\n  • land "
        "and close it together: `tarn feature merge {1}`;\n  • stop it on purpose first: `tarn session archive {1}` "
        "(reversible — `tarn session resume {1}` brings it back with its conversation);\n  • `--force` to close "
        "anyway, leaving it running.\n  What it is doing right now: `tarn feature check {1}`.",
        id, f.child, where);
}

// Reads only the child and worktree fields, which is why cc_gate can pass a facts object with just
// those two set.
std::string live_child_override_notice(const CrewChildFacts& f) {
    return fmt::format(
        "the live-child gate (#0298) was overridden. Crew child `{0}` was RUNNING at the moment of the close and was "
        "NOT stopped; its worktree {1} still exists. Nothing in the backlog points at it any more — close it with "
        "`tarn session archive {0}` when it is done.",
        f.child, f.worktree.empty() ? std::string("(unrecorded)") : f.worktree);
}

namespace {

// The dirty text: which paths, and for each kind the remedy that is right for it. Paths go into
// the printed commands quoted, so a file name cannot turn the advice into another command.
std::string cc_dirty_message(std::string_view id, const CrewChildResult& r) {
    // Reads the worktree status a second time, because the facts keep only a yes or no and not the
    // paths. The second answer may differ from the first, so unreadable and newly clean trees each
    // get a text of their own.
    const std::string child = r.facts ? r.facts->child : "?";
    const std::string wt = r.facts && !r.facts->worktree.empty() ? r.facts->worktree : "?";
    std::string out = fmt::format(
        "⚠ #{} closed, but its crew child `{}` was NOT archived: its worktree {} has uncommitted work.", id, child, wt);
    std::optional<std::string> no_status;
    // Starts as an empty success only to have a value. `no_status` must be tested first, or a
    // child with no worktree path would be reported as having read clean.
    Result<std::string> status = std::string();
    if (!r.facts) no_status = "no facts were gathered for this child";
    else if (r.facts->worktree.empty()) no_status = "the child recorded no worktree path";
    else status = crew::gitmerge::worktree_status(r.facts->worktree);
    const std::string qwt = shell_word(wt);
    // Without the path list the right remedy is unknown, since tracked and untracked files need
    // opposite advice; the text therefore gives only the command that shows them.
    if (no_status || !status) {
        return out + fmt::format("\n   WHICH paths could not be read — {}\n   Run `git -C {} status --porcelain` "
                                 "before acting: whether committing is the right remedy depends on an answer nothing "
                                 "here has.",
                                 no_status ? *no_status : status.error().message, qwt);
    }
    if (trim(*status).empty())
        return out + fmt::format("\n   WHICH paths cannot be shown — the tree read clean on the second look, so it "
                                 "changed while this command ran. Re-run `tarn issue close {}`.",
                                 id);
    std::vector<std::string> tracked, untracked, qtracked, quntracked;
    for (const auto& line : split(*status, '\n')) {
        if (line.size() < 4) continue;
        const std::string path = cc_trim(std::string_view(line).substr(3));
        if (path.empty()) continue;
        if (line.starts_with("??")) {
            untracked.push_back(path);
            // Two lists are kept per kind: the plain paths for reading, and the shell-quoted ones
            // for the commands meant to be pasted.
            quntracked.push_back(shell_word(path));
        } else {
            tracked.push_back(path);
            qtracked.push_back(shell_word(path));
        }
    }
    if (!tracked.empty())
        out += fmt::format("\n   {} TRACKED and modified — committing IS right for these:\n       {}\n       cd {} && "
                           "git commit {}",
                           tracked.size(), fmt::join(tracked, "\n       "), qwt, fmt::join(qtracked, " "));
    if (!untracked.empty())
        out += fmt::format(
            "\n   {0} UNTRACKED — do NOT commit these; committing scratch lands it on the base branch (#0281) and your "
            "area fence may REFUSE it anyway, leaving you two failures instead of one:\n       {1}\n   Exclude them "
            "(UNTRACKED, so it collides with no fence):\n       printf '%s\\n' {2} >> \"$(git -C {3} rev-parse "
            "--git-path info/exclude)\"\n       (`git rev-parse` because in a worktree `.git` is a FILE, so the literal "
            "path fails; and that file is SHARED by every worktree of this repo, so the pattern hides a same-named "
            "path in a peer's tree too.)\n   …or delete them:   cd {3} && rm {2}\n   …or move them under .dev/, which "
            "the dirty check already filters out.",
            untracked.size(), fmt::join(untracked, "\n       "), fmt::join(quntracked, " "), qwt);
    return out + fmt::format("\n   Then `tarn feature merge {}`.", child);
}

}  // namespace

// Turns the outcome into the text shown to the user. An empty string means nothing to say, and
// cc_archive prints nothing for it. The texts rely on different fields: `reason`, `areas` and
// `count` are meaningful only for the codes that set them.
std::string crew_child_message(std::string_view id, const CrewChildResult& r) {
    const CrewChildFacts none;
    const CrewChildFacts& f = r.facts ? *r.facts : none;
    // Results built before any facts were gathered, such as a failed credential lookup, show `?`
    // in place of the child's name.
    const std::string child = r.facts ? f.child : "?";
    switch (r.code) {
    case ChildOutcome::NoChild:
    case ChildOutcome::NotACrewChild: return {};
    case ChildOutcome::NotFound:
        return fmt::format("⚠ #{} closed, but its crew child `{}` is not listed by any machine in this workspace — it "
                           "could not be archived. If it is live elsewhere, stop it there.",
                           id, child);
    case ChildOutcome::CrewMetadataMissing:
        return fmt::format("⚠ #{0} closed and names crew child `{1}`, but that session does not report "
                           "`metadata.crew.role=feature`, so it was NOT archived.\n   The two records disagree — check "
                           "`tarn session info {1}`; a daemon older than this check does not send the field at all. "
                           "Archive it with `tarn session archive {1}` if it really is finished.",
                           id, child);
    case ChildOutcome::AlreadyArchived:
        return fmt::format("#{}: its crew child `{}` was already archived — nothing to do.", id, child);
    case ChildOutcome::Live:
        return fmt::format(
            "⚠ #{0} is closed but its crew child `{1}` is STILL RUNNING — NOT stopped.\n   A closed issue with a live "
            "child usually means the child closed it and is still working, so stopping it here would cut a turn in "
            "half.\n   The lead's `tarn feature merge {1}` finishes it — but it ARCHIVES a plain child and RECYCLES an "
            "area owner (#0477), keeping the worktree and leaving it running for its next issue, so do not wait on "
            "that command for a stop without checking `tarn feature guard`. To stop it outright: `tarn session archive "
            "{1}`. {2}",
            id, child, cc_reversible(child));
    case ChildOutcome::SelfClose:
        return fmt::format("#{0} closed by `{1}` itself — not archiving a session mid-command. It is closed by whoever "
                           "is still alive afterwards: its daemon's finished-child sweep once the worktree is gone, or "
                           "its lead's `tarn feature merge {1}`.",
                           id, child);
    case ChildOutcome::DirtyWorktree: return cc_dirty_message(id, r);
    case ChildOutcome::Unmerged:
        return fmt::format("⚠ #{0} closed, but its crew child `{1}` was NOT archived: {2} of {3} commits on `{4}` are "
                           "not on `{5}`.\n   Stopping it now would leave that work findable only by a branch sweep. "
                           "Land it first — `tarn feature merge {1}` merges AND archives.",
                           id, child, f.merge.not_landed, f.merge.total, f.branch, f.base);
    case ChildOutcome::Unknown:
        return fmt::format("⚠ #{0} closed, but its crew child `{1}` was NOT archived: could not tell whether branch "
                           "`{2}` has landed on `{3}` — {4}\n   Check it, then `tarn session archive {1}` once the work "
                           "is safe.",
                           id, child, f.branch, f.base, r.reason);
    case ChildOutcome::Archived:
    // GoAhead is worded as done because closearchive_archive_session hands it back only after the
    // archive call has succeeded; a failed call has already been turned into another code.
    case ChildOutcome::GoAhead: {
        std::string where;
        if (f.standalone) where = " (standalone child — no branch)";
        else if (f.worktree_removed) where = " (its worktree is already removed)";
        else if (!f.branch.empty()) where = fmt::format(" (`{}` is on `{}`)", f.branch, f.base);
        return fmt::format("#{} closed → archived its crew child `{}`{}. {}", id, child, where, cc_reversible(child));
    }
    case ChildOutcome::Recycled:
        return fmt::format(
            "#{0} closed → its crew child `{1}` was NOT archived: it owns an area{2}, so it is RECYCLED between "
            "issues, not finished.\n   Its worktree {3} and branch `{4}` are kept. Hand it the next one with `tarn "
            "feature assign {1} --issue <id>`.",
            id, child, r.areas.empty() ? std::string() : fmt::format(" ({})", fmt::join(r.areas, ", ")), f.worktree,
            f.branch);
    case ChildOutcome::UnknownArea:
        return fmt::format("⚠ #{0} closed, but its crew child `{1}` was NOT archived: could not tell whether it owns an "
                           "area — {2}\n   A child with an area is recycled, not finished, and archiving one leaves it "
                           "unassignable (#0508). Check `tarn feature guard`, then `tarn session archive {1}` if it "
                           "really is finished.",
                           id, child, r.reason);
    case ChildOutcome::Unreachable:
        return fmt::format("⚠ #{0} closed, but its crew child `{1}` could not be looked up, so it was NOT archived — "
                           "{2}\n   Archive it with `tarn session archive {1}` once the workspace is reachable.",
                           id, child, r.reason);
    case ChildOutcome::ArchiveFailed:
        return fmt::format("⚠ #{0} closed and its crew child `{1}` SHOULD have been archived, but the call failed — "
                           "{2}\n   `tarn session archive {1}` is safe to repeat and settles it.",
                           id, child, r.reason);
    case ChildOutcome::OrphanIssues:
        return fmt::format(
            "⚠ #{0} closed and its crew child `{1}` is finished, but that child still OWNS {2} pending crew issue(s) — "
            "it was NOT archived, because archiving it would leave them with an owner that does not exist.\n   Nothing "
            "reassigns them afterwards and nothing fails: a pending issue is counted by EXCLUSION, so one whose owner "
            "is gone is indistinguishable from ordinary open work and stays pending forever (#0665).\n   Find them "
            "with `tarn issue list --json` — they are the rows whose `owner` is `{1}`. Then re-home each one with "
            "`tarn issue assign <id> --to <session-id|me>`, or close it; after that this close archives the child.",
            id, child, r.count);
    case ChildOutcome::BacklogUnknown:
        return fmt::format("⚠ #{0} closed and its crew child `{1}` is finished, but its backlog could not be read, so "
                           "it was NOT archived: {2}\n   An unknown is not a yes. Check `tarn issue list --json` for "
                           "rows whose `owner` is `{1}`; if there are none, `tarn session archive {1}` stops it.",
                           id, child, r.reason);
    }
    return {};
}

// The machine-readable counterpart of crew_child_message, with a fixed shape: `state`, `detail`
// and `reversible` are present for every outcome. Codes without a specific detail, Live among
// them, carry an empty string. An Unmerged child with 2 of 5 commits outstanding gives "2 of 5
// commits not on base".
Json crew_child_outcome_record(const CrewChildResult& r) {
    std::string detail;
    switch (r.code) {
    case ChildOutcome::Unmerged:
        if (r.facts) detail = fmt::format("{} of {} commits not on base", r.facts->merge.not_landed, r.facts->merge.total);
        break;
    case ChildOutcome::Recycled: detail = fmt::format("{}", fmt::join(r.areas, ", ")); break;
    case ChildOutcome::OrphanIssues:
        detail = fmt::format("{} pending crew issue(s) still owned by the child", r.count);
        break;
    case ChildOutcome::Unknown:
    case ChildOutcome::UnknownArea:
    case ChildOutcome::Unreachable:
    case ChildOutcome::ArchiveFailed:
    case ChildOutcome::BacklogUnknown: detail = r.reason; break;
    default: break;
    }
    Json j = Json::object();
    j["state"] = std::string(child_outcome_state(r.code));
    j["detail"] = detail;
    j["reversible"] = true;
    return j;
}

// ---- hand-offs ----

std::optional<int64_t> handoff_stamp_ms(std::string_view t) {
    // The shortest accepted form is 20 characters, such as `2024-05-01T10:00:00Z`. This length
    // check also keeps the fixed-position reads below within the text.
    if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
        return std::nullopt;
    auto num = [&](size_t at, size_t len) -> std::optional<int64_t> {
        int64_t v = 0;
        for (size_t i = at; i < at + len; ++i) {
            if (t[i] < '0' || t[i] > '9') return std::nullopt;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    // Each field is read at a fixed offset and must be all digits, so signs and spaces are
    // rejected instead of being parsed loosely.
    auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
    if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 || *d > 31) return std::nullopt;
    // Days from the civil date (proleptic Gregorian).
    const int64_t yy = *y - (*mo <= 2 ? 1 : 0);
    // Division in C++ truncates toward zero, so negative years need the shift by 399 to round
    // down. January of year 0 gives yy -1 and era -1, which keeps the year within the era at 399
    // and not at -1.
    const int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
    const int64_t yoe = yy - era * 400;
    // Years are counted from March, which puts the leap day last and lets one formula fit all
    // months. March 1 gives day 0; January 1 gives (153 * 10 + 2) / 5 = 306.
    const int64_t doy = (153 * (*mo + (*mo > 2 ? -3 : 9)) + 2) / 5 + *d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The constant shifts the count so that 1970-01-01 is day 0. For that date yy is 1969, era 4
    // and yoe 369, so doe is 135080, and 584388 + 135080 - 719468 = 0.
    const int64_t days = era * 146097 + doe - 719468;
    int64_t ms = ((days * 24 + *h) * 60 + *mi) * 60 * 1000 + *s * 1000;
    // Exactly three fraction digits are read: `.250Z` adds 250 ms. If those three characters are
    // not all digits the fraction is dropped, and the stamp still counts to the whole second.
    if (t.size() >= 23 && t[19] == '.')
        if (auto frac = num(20, 3)) ms += *frac;
    // Times before 1970 are treated as no usable stamp.
    if (ms < 0) return std::nullopt;
    return ms;
}

// Finds when an issue's body last records a hand-off to this owner. A follow-up heading sets the
// current stamp, and a delegation or assignment line beneath it takes that stamp. The original
// text is returned, not the parsed number, so messages can quote it.
std::optional<std::string> handoff_time(std::string_view body, std::string_view owner_in) {
    const std::string owner = cc_trim(owner_in);
    if (owner.empty()) return std::nullopt;
    // The closing backtick is part of the prefix, so owner `ab` does not match a line about `abc`.
    const std::string delegated = fmt::format("Delegated to crew child `{}`", owner);
    const std::string assigned = fmt::format("Assigned to `{}`", owner);
    std::optional<std::string> stamp, best;
    std::optional<int64_t> best_ms;
    for (const auto& raw : split(body, '\n')) {
        const std::string_view line = trim(raw);
        if (line.starts_with("**Follow-up · ")) {
            std::string_view rest = line.substr(std::string_view("**Follow-up · ").size());
            if (rest.ends_with("**")) rest.remove_suffix(2);
            stamp = std::string(rest);
            continue;
        }
        if (!line.starts_with(delegated) && !line.starts_with(assigned)) continue;
        // A hand-off line above the first follow-up heading has no time to go by, so it cannot
        // compete with dated ones.
        if (!stamp) continue;
        auto ms = handoff_stamp_ms(*stamp);
        if (!ms) continue;
        // On equal stamps the later line in the body wins, since newer entries are expected
        // further down.
        if (!best_ms || *ms >= *best_ms) {
            best_ms = ms;
            best = stamp;
        }
    }
    return best;
}

// Answers which issue the owner was most recently handed, judging by the times written in issue
// bodies. Unknown is a real answer that carries its reason: it means no dated hand-off was found,
// not that the owner is idle.
HandoffAnswer latest_handoff(const fs::path& root, std::string_view owner_in, std::string_view id) {
    const std::string owner = cc_trim(owner_in);
    if (owner.empty()) return {HandoffAnswer::Unknown{"the issue records no owner"}};
    std::optional<std::string> own;
    const auto self = issue_load(root, id);
    if (self && self->body) own = handoff_time(*self->body, owner);
    std::optional<HandoffAnswer::OtherIssue> other;
    std::optional<int64_t> other_ms;
    for (const Issue& i : issue_list(root, IssueFilter{})) {
        // Both spellings are excluded, the id as passed in and the id of the loaded issue, so this
        // issue cannot turn up as a rival to itself. Archived issues are no longer work the owner
        // could be on.
        if ((self && i.id == self->id) || i.id == id || i.status == "archived") continue;
        if (!i.owner || trim(*i.owner) != owner || !i.body) continue;
        auto t = handoff_time(*i.body, owner);
        if (!t) continue;
        auto ms = handoff_stamp_ms(*t);
        // Only a strictly later hand-off replaces the current candidate, so on a tie the first
        // issue listed stays.
        if (!ms || (other_ms && *ms <= *other_ms)) continue;
        other_ms = ms;
        other = HandoffAnswer::OtherIssue{i.id, *t};
    }
    const auto own_ms = own ? handoff_stamp_ms(*own) : std::nullopt;
    // A tie goes to this issue, which keeps the refusal in force. If both were handed over at
    // 10:00 the answer is ThisIssue; if the other came at 10:01 it is OtherIssue.
    if (own_ms && (!other_ms || *own_ms >= *other_ms)) return {HandoffAnswer::ThisIssue{*own}};
    if (other) return {*other};
    return {HandoffAnswer::Unknown{fmt::format(
        "nothing in the backlog records `{}` being handed #{}, or any other open issue", owner, id)}};
}

// Refines the refusal made by live_child_gate, because a running owner may be busy with something
// else. It passes the refusal through if this issue was the latest hand-off, swaps in a more
// cautious text if that cannot be told, and lifts it with a printed note if another issue was. It
// never creates a refusal of its own.
std::optional<std::string> running_owner_gate(const fs::path& root, std::string_view id, std::string_view owner,
                                              const std::optional<std::string>& refusal) {
    if (!refusal) return std::nullopt;
    const std::string who = cc_trim(owner);
    const HandoffAnswer a = latest_handoff(root, who, id);
    if (std::holds_alternative<HandoffAnswer::ThisIssue>(a.v)) return refusal;
    if (auto* u = std::get_if<HandoffAnswer::Unknown>(&a.v))
        return fmt::format(
            "Refusing to close #{0}: its recorded owner `{1}` is RUNNING, and I cannot confirm it is working this issue "
            "— {2} (#0551).\n   Nothing was closed and nothing was stopped. No session is named here to stop, on "
            "purpose: an `owner` field records an assignment, not current work, so an archive instruction built on it "
            "can land on a session that has moved on.\n   Find out, then act:\n   • what it is actually doing, reading "
            "only: `tarn feature check {1}`;\n   • if it has moved on, put that on the record and this stops being "
            "ambiguous: `tarn feature assign {1} --issue <what it is really on>`;\n   • `--force` to close anyway.",
            id, who, u->reason);
    const auto& o = std::get<HandoffAnswer::OtherIssue>(a.v);
    print_err(fmt::format("#{0}: owner `{1}` is running, but on #{2}, not this one — so there is no in-flight work "
                          "behind this issue (#0551).\n   It was handed #{2} at {3}. Nothing was stopped, and no "
                          "session is named here to stop.\n",
                          id, who, o.id, o.time));
    return std::nullopt;
}

// ---- the lookup and the archive ----

namespace {

CrewChildResult cc_result(ChildOutcome code, std::string reason = {}, std::optional<CrewChildFacts> facts = {}) {
    CrewChildResult r;
    r.code = code;
    r.reason = std::move(reason);
    r.facts = std::move(facts);
    return r;
}

}  // namespace

// Locates the child's session and gathers its facts, or ends early with a finished outcome. The
// parameters are taken by value because a coroutine outlives the call expression that starts it,
// and references to temporaries would dangle after the first suspension.
asio::awaitable<ChildLookup> closearchive_child(std::string disposition, std::optional<std::string> child_in,
                                                std::optional<std::string> branch, std::optional<std::string> closer) {
    const std::string child = child_in ? cc_trim(*child_in) : std::string();
    if (child.empty()) co_return cc_result(ChildOutcome::NoChild);
    if (disposition != "crew") co_return cc_result(ChildOutcome::NotACrewChild);
    // Checked before any network call: a session closing its own issue gets the same answer
    // whatever the remote side would say, even when the workspace is unreachable.
    if (closer && trim(*closer) == child)
        co_return cc_result(ChildOutcome::SelfClose, {}, crew_child_facts(child, Json(), branch, closer));
    auto cw = co_await remote::creds_and_ws();
    if (!cw) co_return cc_result(ChildOutcome::Unreachable, cw.error().message);
    auto machines = co_await remote::discover_machine_services(cw->creds, cw->workspace);
    if (!machines) co_return cc_result(ChildOutcome::Unreachable, machines.error().message);
    auto found = co_await remote::resolve_session(cw->creds, cw->workspace, *machines, child);
    if (!found) {
        const std::string text = found.error().message;
        auto facts = crew_child_facts(child, Json(), branch, closer);
        // "No machine knows this session" and "could not ask" are kept apart, since only the first
        // supports telling the user that the child is not listed anywhere. Facts built from a null
        // row still carry the child's name for the message.
        if (error_is_session_unknown(text)) co_return cc_result(ChildOutcome::NotFound, {}, std::move(facts));
        co_return cc_result(ChildOutcome::Unreachable, text, std::move(facts));
    }
    const Json row = found->second;
    // Capturing by reference holds because the coroutine frame, which owns `row` and the
    // parameters, stays suspended until run_blocking has finished with the lambda.
    auto gather = [&] { return crew_child_facts(child, row, branch, closer); };
    CrewChildFacts facts = co_await run_blocking(gather);
    co_return ChildFound{found->first, std::move(facts)};
}

// Decides and, for GoAhead alone, sends the archive call. The running, dirty and merge facts date
// from the lookup, while the area markers and backlog are read here, so those two reflect the
// state after the issue was written.
asio::awaitable<CrewChildResult> closearchive_archive_session(ChildLookup lookup, fs::path root) {
    // A lookup that already ended in an outcome, such as NotFound or SelfClose, passes through
    // unchanged.
    if (auto* r = std::get_if<CrewChildResult>(&lookup)) co_return std::move(*r);
    const ChildFound found = std::get<ChildFound>(std::move(lookup));
    auto decide = [&] { return crew_child_outcome(root, found.facts); };
    CrewChildResult r = co_await run_blocking(decide);
    if (r.code != ChildOutcome::GoAhead) co_return r;
    auto cw = co_await remote::creds_and_ws();
    if (!cw) co_return cc_result(ChildOutcome::Unreachable, cw.error().message, found.facts);
    Json args = Json::array({found.facts.child, "archiveSession", Json::object()});
    auto called = co_await remote::call_service(cw->creds, cw->workspace, found.machine, "sessionRPC", std::move(args));
    if (called) co_return r;
    const std::string machine = remote::machine_short_name(found.machine);
    const std::string error = called.error().message;
    // A lost reply and a refusal are worded differently because after a transport failure the
    // session may already be archived. Both end as ArchiveFailed.
    const std::string why =
        remote::is_transport_failure(error)
            ? fmt::format("{} accepted the call and never answered: {} — so the archive MAY have been delivered and "
                          "run, and only the reply is missing",
                          machine, error)
            : fmt::format("{} refused the call: {}", machine, error);
    co_return cc_result(ChildOutcome::ArchiveFailed, why, found.facts);
}

// ---- the close's hooks ----

namespace {

// The close runs on a blocking thread; the lookup runs on the runtime's workers meanwhile.
template <class T>
T cc_wait(asio::awaitable<T> task) {
    // The calling thread blocks in get() until the task ends, so this must not be called from a
    // runtime worker: it would hold a thread the task may need to resume on. An exception thrown
    // in the task is rethrown by get().
    auto fut = asio::co_spawn(runtime().io(), std::move(task), asio::use_future);
    return fut.get();
}

// The lookup the live-child gate made, for the archive after the status is written.
std::mutex g_cc_lookup_mu;
// Holds one lookup, keyed by the root path, a newline and the issue id. The key stops a lookup
// made for one issue from deciding another's archive. Read and write it only under the mutex
// above.
std::optional<std::pair<std::string, ChildLookup>> g_cc_lookup;

// The session running this command, if any. A blank variable counts as unset, so it cannot match a
// child id.
std::optional<std::string> cc_env_closer() {
    const char* v = std::getenv("TARNKIT_SESSION_ID");
    if (!v || trim(v).empty()) return std::nullopt;
    return std::string(trim(v));
}

ChildLookup cc_lookup_of(const Issue& issue) {
    return cc_wait(closearchive_child(issue.disposition, issue.owner, issue.branch, cc_env_closer()));
}

// Runs before the close is written and decides whether it may go on. live_child_gate proposes a
// refusal, running_owner_gate may lift or reword it, and then a landed branch or --force can
// override what remains.
CloseGateAnswer cc_gate(const CloseGateInput& in, bool branch_landed) {
    const Issue& issue = *in.issue;
    ChildLookup lookup = cc_lookup_of(issue);
    std::optional<std::string> refusal;
    std::string child, worktree;
    if (auto* f = std::get_if<ChildFound>(&lookup)) {
        refusal = live_child_gate(in.id, f->facts);
        // Copied out now because the lookup is moved into the shared slot below, after which `f`
        // no longer points at usable facts.
        child = f->facts.child;
        worktree = f->facts.worktree;
        refusal = running_owner_gate(in.root, in.id, issue.owner.value_or(""), refusal);
    }
    {
        std::lock_guard lock(g_cc_lookup_mu);
        // Stored whatever the verdict, replacing an earlier entry, so that an allowed close does
        // not repeat the remote lookup. The lock is taken only here, not across the blocking
        // lookup.
        g_cc_lookup.emplace(in.root.string() + "\n" + in.id, std::move(lookup));
    }
    if (!refusal) return {};
    // Tested before --force, so a close whose branch has landed goes through with a plain note and
    // is not recorded as an override.
    if (branch_landed) {
        print_err(fmt::format("#{}: its crew child `{}` is still running — not a reason to refuse: `{}` has already "
                              "landed in `{}`, so there is no in-flight work behind this issue.\n   The child is NOT "
                              "stopped either; if it owns an area it is between issues, not finished.\n",
                              in.id, child, in.fix_branch.value_or(""), in.base));
        return {};
    }
    if (!in.force) return {refusal, {}, {}};
    print_err(fmt::format("⚠ #{}: closing over a RUNNING crew child (--force): {}\n", in.id, *refusal));
    CrewChildFacts f;
    f.child = child;
    f.worktree = worktree;
    // The override is returned as well as printed, so the caller has a line stating that the child
    // was left running.
    return {std::nullopt, {fmt::format("{} — {}", kClosedWithForce, live_child_override_notice(f))}, {}};
}

// Runs after the status is written. It takes the gate's lookup, lets closearchive_archive_session
// act on it, prints the matching text and returns the record, or a JSON null when the issue names
// no child.
Json cc_archive(const CloseGateInput& in) {
    std::optional<ChildLookup> lookup;
    {
        std::lock_guard lock(g_cc_lookup_mu);
        if (g_cc_lookup && g_cc_lookup->first == in.root.string() + "\n" + in.id) lookup = std::move(g_cc_lookup->second);
        // Cleared whether or not the key matched, so a lookup serves at most one archive.
        g_cc_lookup.reset();
    }
    // The stored issue is preferred over the caller's copy, which may predate the write; the copy
    // serves when nothing can be loaded.
    const auto written = issue_load(in.root, in.id);
    const Issue& issue = written ? *written : *in.issue;
    // Nothing usable was left in the slot, so the remote lookup is made again from the issue in
    // hand.
    if (!lookup) lookup = cc_lookup_of(issue);
    CrewChildResult r = cc_wait(closearchive_archive_session(std::move(*lookup), in.root));
    const std::string owner = cc_trim(issue.owner.value_or(""));
    // A child can still be Live here because the gate lets some through: a forced close, a landed
    // branch, a removed worktree, or an owner handed another issue later. The general Live text
    // suggests stopping the session, so it is used only when this issue was the latest hand-off;
    // the other two answers print a text without a stop command.
    if (r.code == ChildOutcome::Live && !owner.empty()) {
        const HandoffAnswer a = latest_handoff(in.root, owner, in.id);
        if (auto* o = std::get_if<HandoffAnswer::OtherIssue>(&a.v)) {
            print_err(fmt::format("⚠ #{0} is closed and its recorded owner `{1}` is STILL RUNNING — NOT stopped, and "
                                  "not asked to be: it is on #{2}, handed to it at {3}, not this issue (#0551).\n   "
                                  "What it is actually doing, reading only: `tarn feature check {1}`.\n",
                                  in.id, owner, o->id, o->time));
            return crew_child_outcome_record(r);
        }
        if (auto* u = std::get_if<HandoffAnswer::Unknown>(&a.v)) {
            print_err(fmt::format("⚠ #{0} is closed and its recorded owner `{1}` is STILL RUNNING — NOT stopped, and "
                                  "no session is named here to stop: I cannot confirm it is working this issue — {2} "
                                  "(#0551).\n   What it is actually doing, reading only: `tarn feature check {1}`.\n",
                                  in.id, owner, u->reason));
            return crew_child_outcome_record(r);
        }
    }
    // An issue that names no child has no child outcome to report.
    if (r.code == ChildOutcome::NoChild) return Json(nullptr);
    if (auto text = crew_child_message(in.id, r); !text.empty()) print_err(text + "\n");
    return crew_child_outcome_record(r);
}

}  // namespace

// Both hooks have internal linkage, so the close code reaches them only through the pointers set
// here. They belong together: the gate fills the slot that the archive hook empties.
void close_crew_hooks_install() {
    CloseHooks& hooks = close_hooks();
    hooks.crew_child = cc_gate;
    hooks.crew_archive = cc_archive;
}

}  // namespace tarn::issue
