/*
 * Builds the text a merge shows and sends while it runs: progress lines on stderr, notices and
 * letters for the child session, and the list of issue commands about to run. Most functions only
 * turn their arguments into a string, so the wording can be checked without running a merge.
 * Narrator adds the clock and the printing, wake_child_for_blocker adds the ledger and the inbox,
 * and pending_verify_notice reads the issue store. The fingerprint functions supply a stable key
 * for a refusal, the kind of key by which the ledger decides whether a child is woken again.
 */
#include "crew/landing/narration.hpp"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "crew/gates/boxgates.hpp"
#include "crew/letters.hpp"
#include "crew/gates/rewake.hpp"

namespace tarn::crew {

namespace {

// Writes by length because a string_view need not end in a NUL, and flushes so that a line is out
// before the slow step it announces.
void nr_say(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Trims before cutting, so leading blank lines do not give an empty result: "\n a \nb" gives "a".
// Text without a newline is kept whole, since find then returns npos.
std::string nr_first_line_trimmed(std::string_view text) {
    text = trim(text);
    return std::string(trim(text.substr(0, text.find('\n'))));
}

// A format string with one placeholder, the child's name. The inner quotes belong to the shell
// command it prints.
constexpr std::string_view kNrTellByHand = "  Tell it by hand: tarn session send {} \"your merge landed; freeze released\"";

}  // namespace

std::string_view phase_title(Phase p) {
    switch (p) {
        case Phase::Resolve: return "resolving the child";
        case Phase::Readiness: return "checking the child is finished and its tree is clean";
        case Phase::Base: return "refreshing the base";
        case Phase::Fence: return "area check + freezing the child";
        case Phase::Gate: return "gate, then land";
        case Phase::Merge: return "closing the child out";
    }
    // Reached only by a value outside the enumerators above.
    return "";
}

// The number shown is the enumerator's own value, so reordering or renumbering Phase changes what
// the reader sees.
std::string phase_label(Phase p) { return fmt::format("[{}/{}]", static_cast<int>(p), kPhaseCount); }

// Seconds are padded to two digits once minutes appear: 59 gives "59s" and 125 gives "2m05s".
// Hours are not split off, so 3600 gives "60m00s".
std::string short_elapsed(uint64_t secs) {
    if (secs < 60) return fmt::format("{}s", secs);
    return fmt::format("{}m{:02}s", secs / 60, secs % 60);
}

std::string banner_text(std::string_view child_ref) {
    return fmt::format("feature merge: {} — {} phases; this routinely takes {} because it runs the child's full gate. "
                       "Background it rather than letting a 120s timeout discover that for you. A phase line follows "
                       "each step and the gate phase heartbeats every {}s.",
                       child_ref, kPhaseCount, "10–25 minutes", HEARTBEAT_EVERY.count());
}

// A note of nothing but whitespace counts as no note, which keeps the line from ending in a stray
// space.
std::string enter_text(Phase p, std::string_view note) {
    const std::string_view n = trim(note);
    if (n.empty()) return fmt::format("feature merge: {} {} …", phase_label(p), phase_title(p));
    return fmt::format("feature merge: {} {} … {}", phase_label(p), phase_title(p), n);
}

std::string ok_text(Phase p, std::string_view result) {
    return fmt::format("feature merge: {} {} … ok ({})", phase_label(p), phase_title(p), trim(result));
}

// Starts the overall clock and prints the banner at once, so the warning about the duration comes
// before any phase line.
Narrator Narrator::open(std::string child_ref) {
    Narrator n;
    n.child_ref_ = std::move(child_ref);
    n.opened_ = std::chrono::steady_clock::now();
    nr_say(banner_text(n.child_ref_) + "\n");
    return n;
}

// Entering the gate phase also starts its own clock; entering it a second time restarts that
// clock.
void Narrator::enter(Phase p, std::string_view note) {
    if (p == Phase::Gate) gate_entered_ = std::chrono::steady_clock::now();
    nr_say(enter_text(p, note) + "\n");
}

void Narrator::ok(Phase p, std::string_view result) { nr_say(ok_text(p, result) + "\n"); }

// Counts from the start of the gate phase once that was entered, and from open() before that. The
// steady clock keeps the figure from jumping when the system time is changed.
uint64_t Narrator::elapsed_secs() const {
    const auto since = gate_entered_.value_or(opened_);
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count());
}

// Describes only the first gate registered for this worktree and counts the others: three rows
// give "(+2 more gate(s) …)". Fields the row does not hold are either named as unrecorded or left
// out, never shown as zero.
std::string gate_tick(const std::vector<::tarn::gate::RosterRow>& rows, std::string_view worktree,
                      uint64_t elapsed_secs) {
    const auto mine = same_tree_gate_rows(rows, worktree);
    std::string reading;
    // No row can mean that the gate has not registered yet or has already finished, so the text
    // names both readings and rules out idleness.
    if (mine.empty()) {
        reading = "no gate registration for this worktree yet — it registers once it starts, so this is 'not yet' or "
                  "'already finished', NOT idle";
    } else {
        const auto& r = mine.front();
        reading = fmt::format(
            "gate pid {} {}{}{}{}{}", r.pid, r.phase.empty() ? std::string("state unrecorded") : r.phase,
            r.slot ? fmt::format(" in {}", *r.slot) : std::string(" holding no lease slot"),
            r.heldSecs ? fmt::format(", held {}", short_elapsed(*r.heldSecs)) : std::string(),
            r.ageSecs ? fmt::format(", {} since it registered", short_elapsed(*r.ageSecs)) : std::string(),
            mine.size() > 1
                ? fmt::format(" (+{} more gate(s) in this same tree — they share one `target/`)", mine.size() - 1)
                : std::string());
    }
    return fmt::format("feature merge: {} {} — still running, {} elapsed; {}", phase_label(Phase::Gate),
                       phase_title(Phase::Gate), short_elapsed(elapsed_secs), reading);
}

std::string freeze_notice(std::string_view branch, std::string_view base) {
    return fmt::format("<crew-freeze>Your lead is merging branch {} into {}. Stop editing files now; do not commit until "
                       "told.</crew-freeze>",
                       branch, base);
}

// Returns a warning only when the freeze was refused or timed out; any other outcome gives nothing
// to print. Neither warning stops the merge, so both tell the lead to check whether the child is
// still editing.
std::optional<std::string> freeze_notice_note(const FreezeOutcome& o, std::string_view child) {
    if (auto* r = std::get_if<FreezeOutcome::Refused>(&o.v))
        return fmt::format("⚠ {} was NOT frozen: {}\n  The merge continues. If that child is still running it may be "
                           "editing the tree being merged — check it before trusting the merge stat.",
                           child, r->why);
    if (std::holds_alternative<FreezeOutcome::TimedOut>(o.v))
        return fmt::format(
            "⚠ {} did not take the freeze notice within {}s — which does NOT mean it is gone.\n  Either it is already "
            "gone (its session directory is removed by this merge), or it is ALIVE and slow to wake — the notice rings "
            "urgently (#1166), so this deadline covers waking a hibernated session. The notice is STORED either way, "
            "so nothing is lost.\n  The merge continues; this notice is best-effort and is no longer waited on (#0380). "
            "If that child is still running it may be editing the tree being merged — check it before trusting the "
            "merge stat.",
            child, FREEZE_NOTICE_DEADLINE.count());
    return std::nullopt;
}

// Tells the child its work landed and how to confirm that itself. `recycle` picks between two
// different endings: a kept worktree with a reset branch, or a removed one with an archived
// session. The advice on checking differs too, because the reset changes what git can answer.
std::string landed_notice(std::string_view branch, std::string_view base, const std::optional<std::string>& landed_as,
                          const Delivery& delivery, bool recycle) {
    // Read once and used for the attribute, the "published" line and the closing warning, so the
    // three cannot disagree.
    const bool published = delivery.reached_remote();
    std::string out = fmt::format("<crew-landed branch=\"{}\" base=\"{}\" published=\"{}\">\n", branch, base,
                                  published ? "yes" : "no");
    out += recycle ? "YOUR WORK LANDED. The freeze is RELEASED: you may edit and commit again.\n"
                   : "YOUR WORK LANDED. The freeze is RELEASED and you are FINISHED — this session is being archived, "
                     "so there is nothing further to do.\n";
    out += fmt::format("  branch:    {}\n", branch);
    // A base that could not be read leaves just this field unknown; the notice still says that the
    // merge landed.
    if (landed_as)
        out += fmt::format("  landed-as: {}   (what {} points at now)\n", *landed_as, base);
    else
        out += fmt::format("  landed-as: COULD NOT READ — `git rev-parse {}` did not answer in the lead's checkout. The "
                           "merge LANDED; this one field is unknown.\n",
                           base);
    out += fmt::format("  published: {}\n", published ? "yes" : "no");
    out += fmt::format("  push:      {}\n", delivery.clause(base));
    out += recycle ? "  worktree:  KEPT, and your branch was RESET onto the base — an EMPTY tree, and a branch 0 commits "
                     "ahead, are EXPECTED here. That is the recycle, not a loss.\n"
                   : "  worktree:  REMOVED — that is the finish, not a loss.\n";
    // After the reset the branch has no commits of its own, so `git cherry` has nothing to list.
    // This text therefore points to the base's content or to the old tip in the reflog. The
    // numbered placeholder lets one argument fill every mention of the base.
    if (recycle)
        out += fmt::format(
            "  identity:  `git cherry {0} <your-branch>` is VACUOUS on this arm — the reset above left your branch 0 "
            "commits ahead, so it prints NOTHING whether your work landed or not, and empty reads as \"nothing "
            "unlanded\" (#1141). Two checks that do answer here: read the CONTENT out of the base, `git show {0}:<a file "
            "your work changed>`; or recover your PRE-RESET tip from `git reflog <your-branch>` — the entry before "
            "`reset: moving to {0}` — and ask `git cherry {0} <that-sha>`, which marks every landed commit `-` by "
            "PATCH-ID and is non-empty either way.\n",
            base);
    else
        out += fmt::format(
            "  identity:  to settle it yourself, ask `git cherry {} <your-branch>` — every landed commit is marked `-`, "
            "by PATCH-ID, so the answer survives the rebase this merge did. Do NOT compare shas and do NOT grep for a "
            "file: the merge REBASED your commits, so a sha comparison is false by construction, and a file may have "
            "been renamed on the base.\n",
            base);
    // Until a push, the remote still lacks the commits, so a child asking there would take a
    // landed merge for a failed one.
    if (!published)
        out += "  ⚠ window:  until the lead pushes, asking the REMOTE whether your work landed answers NO — correctly, "
               "and it is NOT evidence the merge failed. Ask about the base ref named above, not about the remote.\n";
    return out + "</crew-landed>";
}

// The counterpart of freeze_notice_note for the second message. What a missed notice costs depends
// on `recycle`: a recycled child goes on working under a freeze nobody lifted, while an archived
// one merely ends its transcript on it.
std::optional<std::string> landed_notice_note(const FreezeOutcome& o, std::string_view child, bool recycle) {
    const std::string_view cost =
        recycle ? "It is ALIVE and still holding the freeze's \"do not commit until told\", so it may raise an urgent "
                  "\"merge did not land\" about work that is fine (#1133)."
                : "It is being archived, so this is the lesser half — but its transcript now ends on the freeze with no "
                  "told.";
    // fmt::runtime moves the format check from compile time to run time, so a placeholder added to
    // the constant without an argument would throw here.
    const std::string tell = fmt::format(fmt::runtime(kNrTellByHand), child);
    if (auto* r = std::get_if<FreezeOutcome::Refused>(&o.v))
        return fmt::format("⚠ {} was NOT told its work landed: {}\n  {}\n{}", child, r->why, cost, tell);
    if (std::holds_alternative<FreezeOutcome::TimedOut>(o.v))
        return fmt::format("⚠ {} did not take the LANDED notice within {}s.\n  {}\n{}", child,
                           FREEZE_NOTICE_DEADLINE.count(), cost, tell);
    return std::nullopt;
}

// `handback` finishes the sentence "Fix it, …", so it must be a clause with no capital letter and
// no closing full stop. rework_letter uses it the same way.
std::string gate_refusal_letter(std::string_view branch, std::string_view refusal, std::string_view handback) {
    return fmt::format("<crew-rework branch=\"{}\">\nYour lead tried to merge and the gate refused:\n{}\n\nFix it, "
                       "{}.\n</crew-rework>",
                       branch, refusal, handback);
}

std::string rework_letter(std::string_view branch, std::string_view detail, std::string_view handback) {
    return fmt::format("<crew-rework branch=\"{}\">\nMerge was not applied: {}\nResolve it, {}.\n</crew-rework>", branch,
                       detail, handback);
}

// Equal failures must give equal strings, so the reason is trimmed. A verdict other than Fail
// carries no reason here and shares one fixed key.
std::string gate_fingerprint(const GateVerdict& verdict) {
    if (auto* f = std::get_if<GateVerdict::Fail>(&verdict.v))
        return fmt::format("gate:{}:{}", f->oracle, trim(f->reason));
    return "gate:unknown";
}

// A blocker brings its own fingerprint. Otherwise the key is the stage and the first line of the
// detail, so output that varies further down does not make the same refusal look new.
std::string refusal_fingerprint(const MergeBackResult& r) {
    if (r.blocker) return r.blocker->fingerprint();
    return fmt::format("{}:{}", as_str(r.stage), nr_first_line_trimmed(r.detail));
}

// Sends the child an urgent letter unless the ledger says this fingerprint was handled recently
// enough to suppress it. True means that the letter was sent. The parameters are taken by value
// because the coroutine may outlive the caller's strings while it is suspended.
boost::asio::awaitable<bool> wake_child_for_blocker(Credentials creds, std::string workspace, std::string machine,
                                                    std::string lead_id, std::string child_id,
                                                    std::string fingerprint, std::string body, std::string subject,
                                                    bool force) {
    // Without a lead there is no sender, so nothing is sent or printed.
    if (lead_id.empty()) co_return false;
    const auto ledger = rewake::WakeLedger::default_for_user();
    const uint64_t now = now_ms();
    // `force` skips the question to the ledger but not the recording below, so a forced wake still
    // counts for later decisions.
    if (!force) {
        auto d = ledger.decide(child_id, fingerprint, now);
        if (auto* s = std::get_if<rewake::WakeDecision::Suppressed>(&d.v)) {
            nr_say(rewake::merge_suppressed_text(child_id, *s) + "\n");
            co_return false;
        }
    }
    // `child_id` is passed without a move because the messages and the ledger entry after the send
    // still need it.
    auto sent = co_await send_inbox(std::move(creds), std::move(workspace), std::move(machine), lead_id, child_id,
                                    std::move(body), std::move(subject), CONTROL_URGENT, Reach::ToChild);
    if (!sent) {
        nr_say(rewake::send_failed_text(child_id, sent.error().message) + "\n");
        co_return false;
    }
    // Recorded only after a successful send, so a failed one does not suppress the next try. A
    // failed record is reported, yet the result stays true because the letter has gone out.
    if (auto rec = ledger.record(child_id, fingerprint, now); !rec)
        nr_say(rewake::record_failed_text(child_id, rec.error().message) + "\n");
    co_return true;
}

namespace {
// An empty child matches nothing; without that test, a row whose owner is blank would match it.
// The caller trims `child`, and the owner is trimmed here, so padding on either side does not hide
// a match.
bool open_crew_issue_of(const IssueRow& row, std::string_view child) {
    return !child.empty() && row.owner && trim(*row.owner) == child && row.disposition == "crew" &&
           row.status != "archived" && row.status != "closed" && !row.id.empty();
}
}  // namespace

// Returns the ids of all matching rows, with or without a verify command; pending_verify_notice
// narrows further.
std::vector<std::string> verify_candidates(const std::vector<IssueRow>& rows, std::string_view child) {
    std::vector<std::string> out;
    for (const IssueRow& row : rows)
        if (open_crew_issue_of(row, trim(child))) out.push_back(row.id);
    return out;
}

// Gives the command only for an object of type "command" whose text is more than whitespace. Any
// other shape gives nothing, so the issue is left out of the notice.
std::optional<std::string> command_verify_text(const std::optional<Json>& verify) {
    if (!verify || !verify->is_object() || json_str(*verify, "type") != "command") return std::nullopt;
    const std::string text(trim(json_str(*verify, "text").value_or("")));
    if (text.empty()) return std::nullopt;
    return text;
}

// No candidates means no lines at all, so a merge with nothing to verify prints no heading about
// closing issues.
std::vector<std::string> verify_notice_lines(const std::vector<VerifyCandidate>& candidates) {
    if (candidates.empty()) return {};
    std::vector<std::string> out{fmt::format(
        "\n⏳ The merge has LANDED. Closing {} issue(s) now, which RUNS their verify command(s) in this process — this "
        "can take as long as a full gate:",
        candidates.size())};
    for (const auto& [id, command] : candidates) out.push_back(fmt::format("     #{}: {}", id, command));
    out.push_back("   Nothing after this point is the merge still deciding anything — the branch is already on the base. "
                  "Progress ticks every 30s (#0392).");
    return out;
}

// Lists the child's open issues whose closing will run a command. If the issue list cannot be
// read, the result is empty, the same as when there are none, so an empty answer does not prove
// that no command will run.
std::vector<std::string> pending_verify_notice(const std::filesystem::path& root, std::string_view child) {
    auto listed = issue_store().list(root, false);
    if (!listed) return {};
    std::vector<VerifyCandidate> found;
    for (const IssueRow& row : *listed)
        if (open_crew_issue_of(row, trim(child)))
            if (auto text = command_verify_text(row.verify)) found.emplace_back(row.id, *text);
    return verify_notice_lines(found);
}

}  // namespace tarn::crew
