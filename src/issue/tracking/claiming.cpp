/*
 * Moves issues between sessions. issue_work_verb marks an issue in progress and claims it if
 * nobody holds it, using local records only. issue_assign_verb hands an issue to a named session
 * or back to the shared backlog; for a named target it first asks the workspace whose crew child
 * that session is, and where a brief has to be sent it does so before the record changes. Both
 * write through issue_update_locked and then report with emit_issue, while refusals go through
 * claiming_refuse and end in exit code 1.
 */
#include "issue/tracking/claiming.hpp"

#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/text.hpp"
#include "issue/storage/ops.hpp"
#include "issue/storage/store.hpp"
#include "issue/verbs.hpp"
#include "remote/delivery.hpp"
#include "remote/fanout.hpp"
#include "remote/roster.hpp"

namespace tarn::issue {

namespace asio = boost::asio;

namespace {

using Words = std::span<const std::string>;

// Adds the final newline only if the text lacks one, and returns the exit code so that a verb can
// refuse in a single return statement.
uint32_t claiming_refuse(std::string_view text) {
    print_err(text.ends_with('\n') ? std::string(text) : fmt::format("{}\n", text));
    return 1;
}

// Folds absent and blank into one case, so callers need to test only for presence.
std::optional<std::string> claiming_trimmed(const std::optional<std::string>& v) {
    if (!v || trim(*v).empty()) return std::nullopt;
    return std::string(trim(*v));
}

// "me" and "." name the asking session; nothing when there is none.
std::optional<std::string> claiming_target_word(const std::string& word, const std::optional<std::string>& current) {
    // Any other word is passed on as typed, blank ones included; issue_work_verb clears a blank
    // target itself.
    if (word == "me" || word == ".") return claiming_trimmed(current);
    return word;
}

// The brief of `assign`: the `--brief` text or the contents of `--brief-file`, or the refusal.
Result<std::optional<std::string>> assign_brief(Words words) {
    const bool has_file = args_have_flag(words, "--brief-file");
    const auto text = args_next_after(words, "--brief");
    if (has_file && args_have_flag(words, "--brief"))
        return fail("refusing: --brief and --brief-file are two sources for one field, and both were given. Nothing "
                    "was written.\n  the file:  tarn issue assign --brief-file <path>\n  the text:  tarn issue assign "
                    "--brief \"<the note>\"");
    // An empty optional here is a success that means "no brief", not an error. A blank `--brief`
    // text is also let through and counts as no brief later, in issue_assign_verb.
    if (!has_file) return text;
    const auto path = args_next_after(words, "--brief-file");
    if (!path)
        return fail("refusing: --brief-file was given with no path after it. Nothing was written.\n  tarn issue "
                    "assign --brief-file <path>");
    // An ifstream may open a directory without complaint and fail only on reading, so that case is
    // tested by itself and given its own words. When the open failed, the `||` stops before
    // is_directory, so errno still belongs to the open.
    std::error_code ec;
    std::ifstream in(*path, std::ios::binary);
    if (!in || fs::is_directory(*path, ec))
        return failf("refusing: --brief-file {} could not be read: {}. Nothing was written.", *path,
                     in ? "Is a directory" : std::strerror(errno));
    std::ostringstream read;
    read << in.rdbuf();
    if (trim(read.str()).empty())
        return failf("refusing: --brief-file {} is empty (or only whitespace), and handing over an EMPTY brief is "
                     "what `cross_lead_brief_refusal`\nrefuses one gate later, in words that would tell you to pass "
                     "`--brief` when you just did. Nothing was written.",
                     *path);
    // The text is returned as read; assign_brief_turn trims it when the message is built.
    return std::optional<std::string>(read.str());
}

// A failed lookup is reported as a kind of target, with the reason in `detail`, and not as an
// error. This lets issue_assign_verb decide whether the assignment can go on without the check.
CrewTarget unchecked_target(std::string target, std::string detail) {
    CrewTarget t;
    t.kind = CrewTarget::unchecked;
    t.full_id = std::move(target);
    t.detail = std::move(detail);
    return t;
}

// The crew check: the target's session row from the workspace, classified.
asio::awaitable<CrewTarget> crew_check(std::string target, std::optional<std::string> current) {
    // Credentials, machine roster and session lookup each need the result of the step before. A
    // failure at any of them ends the check as unchecked with that step's message.
    auto cw = co_await remote::creds_and_ws();
    if (!cw)
        co_return unchecked_target(target,
                                   fmt::format("the workspace credential could not be read: {}", cw.error().message));
    auto machines = co_await remote::discover_machine_services(cw->creds, cw->workspace);
    if (!machines)
        co_return unchecked_target(target,
                                   fmt::format("the machine roster could not be read: {}", machines.error().message));
    auto found = co_await remote::resolve_session(cw->creds, cw->workspace, *machines, target);
    if (!found)
        co_return unchecked_target(
            target, fmt::format("session {} could not be resolved: {}", target, found.error().message));
    // The row settles kind, full id and lead; the machine comes from the lookup and is kept
    // because deliver_assign_brief needs it as the route.
    CrewTarget t = crew_target_of_row(found->second, target, current);
    t.machine = found->first;
    co_return t;
}

// Delivers the brief to another lead's child (or one that could not be checked); the refusal text
// when it did not arrive. Nothing is written on any path here.
asio::awaitable<std::optional<std::string>> deliver_assign_brief(const Issue& issue, const CrewTarget& t,
                                                                 const std::string& target,
                                                                 std::optional<std::string> current,
                                                                 std::string brief) {
    // crew_check sets the machine only after it has resolved the session, so an unchecked target
    // with a brief is turned away here.
    if (!t.machine)
        co_return fmt::format("NOT ASSIGNED: #{} was not moved — {} is a crew child of another lead, but no route to "
                              "it was resolved, so the brief could not be delivered.\n  Nothing was written.",
                              issue.id, target);
    // Read again because CrewTarget carries the route and the id but no credentials.
    auto cw = co_await remote::creds_and_ws();
    if (!cw)
        co_return fmt::format("NOT ASSIGNED: #{} was not moved — the workspace credential could not be read: {}\n  "
                              "Nothing was written.",
                              issue.id, cw.error().message);
    const std::string turn = assign_brief_turn(issue.id, issue.title, target, current, brief);
    // Sent to the full id from the session row, while the texts shown to the user name the target
    // as it was typed.
    auto sent = co_await remote::send_chat_turn(cw->creds, cw->workspace, *t.machine, t.full_id,
                                                remote::outbound_content(turn));
    if (!sent)
        co_return fmt::format(
            "NOT ASSIGNED: #{0} was NOT moved — the brief could not be delivered to {1}: {2}\n  Nothing was written, "
            "deliberately: an issue recorded against a child that was never told is the silent half-delegation this "
            "verb exists to stop (#1071).\n  Retry, or brief it by hand with `tarn session send {1} \"…\"` and re-run.",
            issue.id, target, sent.error().message);
    // A caveat is only printed. The brief counts as delivered and the assignment goes on.
    if (auto caveat = remote::delivery_caveat(sent->delivery))
        print_err(fmt::format("Note: the brief was delivered but {}\n", *caveat));
    co_return std::nullopt;
}

}  // namespace

// Classifies a session row from the asking session's point of view, and the order of the tests
// matters. Self comes first, because a feature child assigning to itself has another session as
// parent and would otherwise be classed as another lead's child.
CrewTarget crew_target_of_row(const Json& row, std::string_view target, const std::optional<std::string>& current) {
    CrewTarget t;
    const std::string full = json_str(row, "sessionId").value_or("");
    // A row without a usable id falls back to the target as given, so full_id can still be used
    // for sending. The self test below uses the row's own id, so such a row is not taken for the
    // asking session.
    t.full_id = trim(full).empty() ? std::string(target) : full;
    const auto me = claiming_trimmed(current);
    if (me && trim(full) == *me) {
        t.kind = CrewTarget::self;
        return t;
    }
    const Json* meta = json_obj(row, "metadata");
    const Json* crew = meta ? json_obj(*meta, "crew") : nullptr;
    // Only the crew role "feature" has a lead that matters here; a session with no crew record or
    // another role is plain and needs no brief.
    if (!crew || json_str(*crew, "role").value_or("") != "feature") {
        t.kind = CrewTarget::plain;
        return t;
    }
    const std::string parent = meta ? json_str(*meta, "parentSessionId").value_or("") : std::string();
    // A child with no recorded parent is treated as one's own, so no brief is demanded for it.
    // Without a current session `me` is empty, and any feature child that has a parent belongs to
    // another lead.
    if (parent.empty() || (me && parent == *me)) {
        t.kind = CrewTarget::own_child;
        return t;
    }
    t.kind = CrewTarget::other_lead;
    t.lead = parent;
    return t;
}

// Builds the message the receiving session reads. It names the sender, or "another session" when
// there is none, and gives the command for handing the issue back, since the receiver has not
// agreed to take it.
std::string assign_brief_turn(std::string_view id, std::string_view title, std::string_view target,
                              const std::optional<std::string>& current, std::string_view brief) {
    const std::string who = claiming_trimmed(current).value_or("another session");
    return fmt::format("Issue #{0} has been assigned to you ({1}) by {2}, who is not your lead.\n\n#{0} — {3}\n\nBrief "
                       "from {2}:\n{4}\n\nRead it with `tarn issue show {0}`. If this is not yours to take, hand it "
                       "back with `tarn issue edit {0} --unclaim` and say so to {2} — do not sit on it silently.",
                       id, target, who, title, trim(brief));
}

// Without a target session the verb still sets the status and the branch but claims nothing. With
// one, an issue held by someone else is refused before anything is written.
uint32_t issue_work_verb(const IssueContext& ctx) {
    const Words words = ctx.rest;
    const auto positionals = issue_positionals(words);
    if (positionals.empty()) return claiming_refuse("usage: tarn issue work <id> [--branch <name>] [--session <id>]");
    const std::string& id = positionals.front();
    std::optional<std::string> target;
    // An explicit `--session` takes precedence over the current session, even when it resolves to
    // nothing, as "me" does outside a session.
    if (auto named = args_next_after(words, "--session")) target = claiming_target_word(*named, ctx.current_session);
    else target = claiming_trimmed(ctx.current_session);
    if (target && trim(*target).empty()) target.reset();
    const auto branch = args_next_after(words, "--branch");

    const auto issue = issue_load(ctx.root, id);
    if (!issue) return claiming_refuse(fmt::format("Issue not found: {}", id));
    bool claims = false;
    if (target) {
        // The holder named in the refusal is the owner if that is not blank, else the session.
        if (issue_held_by_other(*issue, *target)) {
            std::string holder;
            for (const auto* w : {&issue->owner, &issue->session})
                if (*w && !trim(**w).empty()) {
                    holder = std::string(trim(**w));
                    break;
                }
            return claiming_refuse(fmt::format(
                "#{0} is already held by {1} — `issue work --session` CLAIMS an unheld issue, it does not take one "
                "from another session, and it will not report a transfer it did not make.\n   to move it to {2}:  "
                "tarn issue assign {0} --to {2}\n …with its worktree:  tarn feature assign {2} --issue {0}",
                issue->id, holder, *target));
        }
        // True only when owner and session are both blank. If the target already holds the issue,
        // both fields are left as they are and the reply says "held by" instead of "claimed by".
        claims = !(issue->owner && !trim(*issue->owner).empty()) && !(issue->session && !trim(*issue->session).empty());
    }

    IssuePatch patch;
    patch.status = "in_progress";
    // Set only when `--branch` was given, so starting work again without it leaves the branch out
    // of the patch. The reply reads the branch from the updated issue and can thus show one
    // recorded earlier.
    if (branch) patch.branch = Change<std::string>(branch);
    if (claims) {
        patch.session = Change<std::string>(target);
        patch.owner = Change<std::string>(target);
    }
    auto updated = issue_update_locked(ctx.root, id, patch);
    if (!updated) return claiming_refuse(updated.error().message);
    // The result has two layers: the outer one carries an error from the update, the inner one is
    // empty when no issue has this id. Both must be tested before the double dereference below.
    if (!*updated) return claiming_refuse(fmt::format("Issue not found: {}", id));
    const Issue& now = **updated;
    std::string held;
    if (target) held = fmt::format(" · {} by {}", claims ? "claimed" : "held", *target);
    const std::string fix = now.branch ? fmt::format(" · fix branch {}", *now.branch) : std::string();
    emit_issue(ctx.json, now, fmt::format("#{} → in_progress{}{}", now.id, held, fix));
    return 0;
}

// The context is held by reference and used again after each co_await, so the caller must keep it
// alive until the coroutine has finished.
asio::awaitable<uint32_t> issue_assign_verb(const IssueContext& ctx) {
    const Words words = ctx.rest;
    // Read first, so that an unreadable file or two brief sources are refused before any network
    // call.
    auto brief = assign_brief(words);
    if (!brief) co_return claiming_refuse(brief.error().message);

    // `--to` wins over `--session`. The typed word is kept apart from the resolved target so that
    // "me" without a current session can later be told from no target at all.
    std::optional<std::string> raw = args_next_after(words, "--to");
    if (!raw) raw = args_next_after(words, "--session");
    const std::optional<std::string> target = raw ? claiming_target_word(*raw, ctx.current_session) : std::nullopt;
    const auto positionals = issue_positionals(words);
    const std::string id = positionals.empty() ? std::string() : positionals.front();
    const bool unassign = args_have_flag(words, "--unassign") || args_have_flag(words, "--shared");

    // An id that does not load skips the crew check and the network; issue_update_locked then
    // finds no issue either, and the verb ends with "Issue not found".
    if (target && !positionals.empty())
        if (const auto issue = issue_load(ctx.root, id)) {
            const CrewTarget t = co_await crew_check(*target, ctx.current_session);
            const bool has_brief = *brief && !trim(**brief).empty();
            // The one case where a missing brief stops the move. For self, plain and own_child
            // targets none of the three tests below applies, and a brief that was given is not
            // sent.
            if (t.kind == CrewTarget::other_lead && !has_brief)
                co_return claiming_refuse(fmt::format(
                    "NOT ASSIGNED: #{0} would move to {1}, a crew feature child of lead {2}, not yours — and `issue "
                    "assign` carries no brief, so that child would never be told.\n  This refuses the "
                    "half-delegation rather than performing it (#1071): the issue would read as delegated in `tarn "
                    "issue pending`, a lead reviewing the board would see an owner and move on, and nothing would "
                    "say the record and the work had come apart.\n  The move is still allowed — it has to DELIVER. "
                    "Re-run it with a brief:\n  tarn issue assign {0} --to {1} --brief \"<what you want done, and "
                    "why it is theirs>\"\n  Nothing was written. For your OWN children, `tarn feature assign` is the "
                    "briefing verb.",
                    issue->id, *target, t.lead));
            // Without a brief an unchecked target gets this note and the write goes ahead, so an
            // unreachable workspace does not block a local assignment.
            if (t.kind == CrewTarget::unchecked)
                print_err(fmt::format(
                    "note: could not check whose crew child {0} is — {1}\n  #{2} is being moved anyway: `issue "
                    "assign` writes a local ledger row and does not require the mesh. But the cross-lead check "
                    "(#1071) did NOT run, so if {0} belongs to another lead it is being told nothing.\n  If it "
                    "might: re-run with `--brief \"…\"` once reachable, or hand it over yourself.\n",
                    *target, t.detail, issue->id));
            // Delivery has to come before the update: if sending fails, the verb returns here and
            // the issue keeps its old owner. In the other order it would be recorded against a
            // session that had not heard of it.
            if ((t.kind == CrewTarget::other_lead || t.kind == CrewTarget::unchecked) && has_brief)
                if (auto refusal = co_await deliver_assign_brief(*issue, t, *target, ctx.current_session, **brief))
                    co_return claiming_refuse(*refusal);
        }

    constexpr std::string_view kUsage =
        "usage: tarn issue assign <id> --to <session-id|me>   |   tarn issue assign <id> --unassign";
    if (positionals.empty()) co_return claiming_refuse(kUsage);
    IssuePatch patch;
    // Tests the typed word, not the target, so that a "me" that resolved to nothing gets its own
    // message instead of the usage text.
    if (raw) {
        if (!target)
            co_return claiming_refuse("issue assign --to me: there is no current session here (TARNKIT_SESSION_ID is "
                                      "unset).");
        if (unassign) co_return claiming_refuse("issue assign: --to and --unassign are opposites; pass one.");
        patch = assign_to_session_patch(*target);
        patch.scope = "session";
    } else if (unassign) {
        // A Change holding an empty optional asks for the field to be cleared, which differs from
        // leaving the patch field unset. All three are cleared because the branch belongs to the
        // work of the session that is letting go.
        patch.scope = "project";
        patch.session = Change<std::string>(std::optional<std::string>{});
        patch.owner = Change<std::string>(std::optional<std::string>{});
        patch.branch = Change<std::string>(std::optional<std::string>{});
    } else {
        co_return claiming_refuse(kUsage);
    }

    auto updated = issue_update_locked(ctx.root, id, patch);
    if (!updated) co_return claiming_refuse(updated.error().message);
    if (!*updated) co_return claiming_refuse(fmt::format("Issue not found: {}", id));
    const Issue& now = **updated;
    const auto me = claiming_trimmed(ctx.current_session);
    // The note is added after the update has succeeded, and its result is discarded, so a failed
    // comment does not turn a completed assignment into an error. "by" is left out when a session
    // assigns to itself or when there is no current session.
    std::string note;
    if (!target) note = "Returned to the shared backlog — unassigned and unclaimed.";
    else if (me && *me != *target) note = fmt::format("Assigned to `{}` by `{}`.", *target, *me);
    else note = fmt::format("Assigned to `{}`.", *target);
    (void)issue_comment(ctx.root, now.id, note);
    emit_issue(ctx.json, now,
               fmt::format("#{} → {} ({})", now.id, target ? *target : std::string("shared"), now.title));
    co_return 0u;
}

}  // namespace tarn::issue
