/*
 * Serves three help texts of `tarn issue`, kept as raw string literals. The family help is handed
 * out whole, and it is also the data from which the help for one verb is cut: each call reads it
 * again line by line, matches first words against the verb table and gathers the lines that belong
 * to the verb. Flag lists come from the verb table's functions, not from the text. The layout of
 * the family help is therefore part of the logic, and moving a line there can move it into another
 * verb's help. No state is kept between calls.
 */
#include "issue/help.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "issue/verbs.hpp"

namespace tarn::issue {

namespace {

// Each comment line sits under the usage line of the verb it describes: the verb help finds a
// verb's lines by that placement alone.
constexpr std::string_view kFamilyHelp = R"TXT(tarn issue — the session backlog (folder of .tarnkit/issues/<id>.md)

  add ["<title>"] [--ready] [--label x] [--scope project|session] [--session <id>]
         [--body "…" | --body-file <path>] [--anyway]
         [--unverified "<your diagnosis>" | --no-unverified]
         [--verify-cmd "cmd" | --verify "<what an agent must check>" | --manual]
          # Files a new issue, status ready. The title is ONE short line: a long text goes in --body,
          # and with no title the title is derived from the body's heading or first line.
          # --scope session (the default when a session is known) is private to that session;
          # --scope project is shared with every session. A crew child's session issue is filed as
          # a project issue, because the child is archived when its feature is done.
          # An open issue that reads the same is named and nothing is filed; --anyway files it.
          # A body of 600 characters or more must say whether it holds a diagnosis you did not
          # measure: --unverified "<it>" files it under its own heading, --no-unverified says none.
          # --verify-cmd must be runnable in the project root; it is checked, never run, here.
          # --session <id> must name a session that exists, by its FULL id (me and . mean this one).
  list [--status ready|in_progress|paused|archived|open|all] [--all] [--mine] [--label x]
       [--scope …] [--session <id>] [--json]   # --all includes archived; --mine is this session
          # Exit 2 when there is no backlog here: that is "cannot tell", never "no issues".
  show <id> [--json] [--revisions]   # --revisions: every superseded description (#0593)
  ready <id> | close <id> (→ archived) | reopen <id> | archive <id>   # lifecycle: ready → in_progress → archived
          # close archives only on evidence: a command that ran and passed, the issue's own
          # verify-cmd, or a recorded green gate verdict for the same tree.
  close <id> [--base <branch>] [--branch <branch>] [--evidence "<cmd|path>" [--bears-on N,M]]...
         [--expect-output <text>] [--expect-contains <text>] [--expect-absent <text>]
         [--expect-exit <n>]
         [--evidence-env tree|live] [--no-fix "<why>"] [--force] [--dry-run] [--why "<text>"]
          # --evidence is repeatable; each item runs, and the --expect-* flags after it assert on it.
          # --force closes past a refusal and records that it did.
  work <id> [--branch <name>] [--session <id>]   # mark in-progress (optionally on a fix branch;
          # the claim names the session that works it, never a worktree)
  triage <id> [--title …] [--label x] [--inline|--crew] [--verify-cmd …|--verify …|--manual]
         [--body "…" | --body-file <path>]
         [--note "<why it is ready / the trap / what NOT to do>"]
          # Sets ready and triaged; --note is appended, so the filer's words stay as they were.
  edit <id> [--title …] [--label x] [--status …] [--body …] [--scope …] [--session <id>|--unclaim]
         [--body-file <path>] [--verify-cmd …|--verify …|--manual|--no-verify] [--inline|--crew]
         [--triaged]
          # --status takes ready, in_progress, paused or archived (and their verb words); it sets
          # the status directly, with none of the gates of close.
          # --scope session needs a session to hold the issue: one with none is visible to nobody.
          # --label replaces every label; repeat it for several.
  assign <id> --to|--session <session-id|me> [--brief "<text>"|--brief-file <path>]   |   --unassign|--shared
          # The named session must exist; --unassign returns the issue to the shared backlog.
  comment <id> ["<text>" | --body-file <path>] [--dispatch] [--refutes <sha>]
         [--confirms <sha> [--confirm-cmd "<check>"]]
          # Appends a follow-up; --dispatch also wakes the session working the issue.
  retract <id> "<what is no longer true>" [--supersedes "<the claim it replaces>"]
  pending [--session <id>] [--mine]   # exit 0 if no actionable (ready/in_progress) issues — the loop
  orphaned [--json]   # open issues owned by a session that NO LONGER EXISTS (#0832)
  search "<query>" [--json]
  guide <triage|work>   # the triage / work-loop procedure (so triggers can stay short)
)TXT";

// Returned as it stands for the topic `triage`. In a raw string a backslash at the end of a line
// stays in the text instead of joining two source lines, so the command example prints with its
// shell continuations. The first word follows the opening delimiter at once, because a line break
// there would print as a blank line.
constexpr std::string_view kTriageGuide = R"TXT(TRIAGE like a thoughtful human reviewer — turn a raw user post into the RIGHT outcome, which is
not always "a ready inline issue". First READ it (tarn issue show <id> — the original text is
kept), then decide what it is:

A. NOT AN ISSUE.
   - Already done, a duplicate, or obsolete: `tarn issue close <id>` with a one-line why.
   - A question that can be answered: reply, then close it.
   - It belongs to another session or another repository: say where, route it there, then close
     it or redirect it.

B. UNDERSPECIFIED. Strongly prefer to proceed on a sensible default and write the assumption
   down; enrich it from the codebase first. Only when a choice is genuinely ambiguous and no
   reasonable default exists, pause it with the real blocker declared — triage is the place for
   that:
     tarn issue pause <id> --blocked "<why you can't default>" --question "…" [--option "A" --option "B"]

C. SPLIT. An item that bundles independent asks becomes one issue per piece:
   `tarn issue add` for each, then triage each.

D. AUTOMATION. An item that implies running on a schedule or on an event becomes a workflow:
   `tarn workflow add`.

WHERE IT RUNS.
   --crew is the default for anything substantial: multi-file or multi-step, more than about 30
   minutes, its own branch, a build or a deploy, an independent area, any chance of colliding
   with this session's edits — or whenever two or more backlog issues could proceed at once.
   --inline only for small, low-risk, self-contained work, or work that needs this session's
   uncommitted state or in-context knowledge, or that must come first.
   When unsure: --crew.

THEN SPECIFY IT:
   tarn issue triage <id> --title "<one line>" --label <area> \
     --inline|--crew --verify-cmd "<command>"|--verify "<what must be checked>" \
     --body "<the rewritten ask>" --note "<what you worked out>"
   Use --note for what you worked out — why it is ready rather than paused, the trap you found,
   the approach NOT to take. It is appended, and the user's words in the body stay untouched.

A crew issue is not worked in the triaging session: the work guide dispatches it with
`tarn feature start "<brief>" --issue <id>`, so its title and body must let a fresh session act
on it without asking.
)TXT";

// Returned as it stands for the topic `work`. The braces in `{crew}` and `{crew:<who>}` are
// literal badge text, so this constant must not be used as a fmt format string, where they would
// be read as named arguments.
constexpr std::string_view kWorkGuide = R"TXT(WORK the actionable issues in THIS session's backlog (your own + shared project items; leave other
sessions' claimed work alone). List them:
   tarn issue list --session <id>        (ready and in-progress; a resumed issue is in progress)
An issue badged ↩answered carries a fresh answer from the user: work it first. Any △triage
(untriaged) issue is triaged first — `tarn issue guide triage`.

DISPATCH BEFORE WORKING:
   {crew}          → delegate: tarn feature start "<what to build + what done means>" --issue <id>
                     Do every such issue first, in one pass, and never wait on a child.
   {crew:<who>}    → already running in that child; leave it.
   no badge        → inline: worked here.
   An inline issue that proves bigger is re-disposed with `tarn issue edit <id> --crew` and
   dispatched; one that splits is added as pieces (`tarn issue add`) and each dispatched.

FOR EACH ISSUE YOU KEEP:
   1. `tarn issue show <id>` first, then `tarn issue work <id>`.
   2. Leave substantive notes as you go: `tarn issue comment <id> "…"`.
   3. Verify with evidence before closing. An agent criterion executes nothing, so the close
      records something re-runnable:
        tarn issue close <id> --evidence "<cmd>"      (repeatable)
      A screenshot path only alongside the command that makes it; a UI surface needs an item
      that names a desktop viewport. Post the summary, then close. Never close what is not
      resolved. The finished state is closed, not paused: what cannot be fully verified
      headlessly is verified as far as it can be and closed anyway — never pause to ask the user
      to verify finished work (#0178).
      Work done on an isolated branch or worktree is merged back to `main` before closing.

COLLECT THE CHILDREN: between issues and when idle, `tarn feature list`. For a child that reports
done: `tarn feature merge <child-id>`, then verify and close its issue if the child did not.
Delegated issues stay in this backlog so that they are not forgotten.

DEFAULT FORWARD. Clarifying questions belong to triage. Pause only when genuinely blocked with no
reasonable default; inside a loop a pause is refused unless the real blocker is declared:
   tarn issue pause <id> --blocked "<the specific blocker>" [--question "…"] [--option "A" --option "B"]
Keep going until `tarn issue pending --session <id>` is empty (paused issues and work claimed by
another session do not count).
)TXT";

// Tells a verb from any other word that can start a piece of a usage line, such as a flag or a
// status word. A verb described in the family help needs a row in the table as well: without one
// its usage line is not recognised, and the comment lines under it are credited to the verb above.
bool has_row(std::string_view verb) {
    for (const auto& row : issue_verb_rows())
        if (row.verb == verb) return true;
    return false;
}

// Each verb's lines of the family help: a usage line names its verbs (the first word of each
// "|"-separated piece), and the continuation and comment lines under it belong to them too.
std::map<std::string, std::vector<std::string>, std::less<>> verb_lines() {
    // The transparent comparator std::less<> lets issue_verb_help look up a string_view without
    // building a std::string. An entry arises only when a line is pushed, so a verb with no lines
    // is absent rather than present and empty.
    std::map<std::string, std::vector<std::string>, std::less<>> out;
    // The verbs of the latest usage line, to which the lines below it are credited. It starts
    // empty, so a comment above the first usage line would go to no verb. A blank line leaves it
    // as it is, and only a line that names a verb replaces it.
    std::vector<std::string> group;
    for (const std::string& line : split(kFamilyHelp, '\n')) {
        std::string_view code = line;
        // Cuts at the first '#', so that words in a trailing comment are not taken for verbs. In
        // `work <id> … # mark in-progress` only the part before the '#' is examined, yet the whole
        // line is what gets stored. A '#' among the arguments of a usage line would cut it there
        // too.
        if (auto hash = code.find('#'); hash != std::string_view::npos) code = code.substr(0, hash);
        code = trim(code);
        // Nothing before the '#' means a blank line or a line that is all comment. Only the
        // comment is passed on to the group, and a group of several verbs stores it once for each:
        // the lines on closing with evidence, under `ready <id> | close <id> …`, are shown for
        // `ready` as well as for `close`.
        if (code.empty()) {
            if (trim_start(line).starts_with("#"))
                for (const auto& v : group) out[v].push_back(line);
            continue;
        }
        std::vector<std::string> named;
        // Splits at every '|', also at those inside brackets, and relies on first words to sort
        // the pieces. `list [--status ready|in_progress|…` gives `list` from its first piece,
        // where `ready` does not come first. `guide <triage|work>` gives `guide` and then `work>`,
        // which the bracket keeps from matching the verb `work`.
        for (const std::string& piece : split(code, '|')) {
            std::string_view p = trim(piece);
            // In a piece without a space, find returns npos and substr keeps the whole piece, so a
            // verb that stands alone is found too.
            std::string_view first = p.substr(0, p.find(' '));
            if (has_row(first)) named.emplace_back(first);
        }
        // Tested before the bracket rule, so a line that names a verb opens a new group however it
        // begins. Lines gathered earlier stay in `out`: `close` stands on two usage lines and
        // collects both, each with the lines that follow it, in the order of the text.
        if (!named.empty()) {
            group = std::move(named);
            for (const auto& v : group) out[v].push_back(line);
        } else if (code.starts_with("[")) {
            // A continuation has to begin with '[' to be kept. One that names no verb and begins
            // otherwise, say with `--label`, would be missing from the verb's help while the
            // family help still showed it.
            for (const auto& v : group) out[v].push_back(line);
        }
    }
    return out;
}

}  // namespace

// A view of a constant with static storage, so it stays valid for the whole run and the caller has
// nothing to free.
std::string_view issue_family_help() { return kFamilyHelp; }

// Composes heading, usage lines, accepted flags, flags without effect and a closing sentence, in
// that order. The verb is not checked first: a word with no usage line still gets a complete
// answer, with a remark in place of the lines.
std::string issue_verb_help(std::string_view verb) {
    std::string text = fmt::format("tarn issue {0} — help for `{0}` ALONE (the family: `tarn issue help`)\n\n", verb);
    const auto lines = verb_lines();
    if (auto it = lines.find(verb); it != lines.end()) {
        // The stored lines kept their indentation but lost their newline in the split, so it is
        // put back here. They are appended, not formatted, so a brace in the help text would print
        // unchanged.
        for (const auto& line : it->second) text += line + "\n";
    } else {
        text += fmt::format("  (the family help carries no signature line for `{}`)\n", verb);
    }
    // A verb without an accepted list gets an empty one, and the join below then prints nothing
    // after the colon.
    const auto accepted = issue_verb_accepted(verb).value_or(std::vector<std::string>{});
    text += fmt::format("\naccepted by `{}`: {}\n", verb, fmt::join(accepted, " "));
    // Goes through all pairs of verb and flag, so a verb with several such flags gets a line for
    // each.
    for (const auto& [v, flag] : default_naming_flags())
        if (v == verb) text += fmt::format("  {} is accepted here and does NOTHING — it names the default.\n", flag);
    text += "\nEvery other flag is REFUSED here, including flags that other `tarn issue` verbs take.\n";
    return text;
}

// Topics match exactly, case included: `Triage` gives an empty view, which a caller can test with
// empty().
std::string_view issue_guide_text(std::string_view topic) {
    if (topic == "triage") return kTriageGuide;
    if (topic == "work") return kWorkGuide;
    return {};
}

}  // namespace tarn::issue
