#include "crew/help.hpp"

namespace tarn::crew {

// The family's help page, printed exactly as it stands: every line is part of the contract.
const std::string_view FEATURE_HELP = R"HELP(Usage: tarn feature <command>

  GLOBAL FLAGS, accepted by EVERY verb below and advertised HERE, once:
      --lead <session-id>: act on the crew of THAT lead session instead of the one you are in.
      --machine <id>: run the verb against that machine's daemon instead of this box. `-m` is
      the short spelling of the same flag.
      ONE place and not twelve synopses (#1144): a global repeated in every block is twelve
      copies of one fact, and the twelfth is the one that is forgotten — which is how this page
      came to name `--lead` in three blocks of twelve while the parser accepted it in all of
      them, and `assign` came to name neither while accepting both. The per-verb synopses below
      therefore carry each verb's OWN flags. Derived, not written down: `crew/flagplane.rs`
      reads this section against its `global:` table, so a global added tomorrow is advertised
      the day it is added or a test reds.

  start "<brief>" --area "<glob>,…" [--name "<label>"] [--oracle "<cmd>"] [--base <branch>]
                  [--dir <path>] [--no-worktree] [--issue <id>… | --no-issue] [--lead <id>] [-m <machine>]
                  [--brief-file <path>] [--no-report-on-stop | --report-on-stop]
                  [--area-add "<glob>,…" | --area-rm "<glob>,…" | --area-new "<path>,…"]
      Spawn a managed child of the lead (git worktree + branch off the lead's project root).
      --area is REQUIRED for a worktree child (#0688). An unfenced child refuses nobody, so it is
      indistinguishable from a fenced one until two children commit the same file — and the fence
      is a property of the SET, so ONE any-path child voids the partition for every sibling. To
      say "this one really may touch anything", pass --area "*": the capability is identical and
      the DECISION becomes recorded, which is the only difference a later reader can see.
      --name "<label>": what this child IS, in words — it becomes the child's SESSION TITLE, so
      `tarn session list` answers "what is this crew about?" without opening anything. The
      generated id (`spry-lynx-ibzrap`) is an address, not a name.
      --no-report-on-stop: DISARM this child's Stop hook. The hook is ON BY DEFAULT since #1291:
      it sends the lead ONE LINE whenever the child stops, whether or not the child remembered to
      run `feature report` or `feature done`, with the detail left in the child's own
      `.claude/crew/` which the line points at. Without it a lead cannot tell a child still working
      from one that stopped and said nothing — the same misreading as "no verdict yet" meaning
      "still running". It is a default rather than an opt-in because every child→lead message is
      now CLAMPED (#1291): six children cost six lines, not six reports. `--report-on-stop` is
      still accepted and now does nothing but name the default.
      --area "<glob>,…": THE FILES THIS CHILD MAY COMMIT, repo-root-relative, comma-separated,
      `sh`-glob semantics (`*` spans `/`, so `connector/src/tarnkit/crew/*` is a subtree).
      Enforced by the pre-commit hook, not by the brief — so a partition between six children
      holds without anyone remembering who was given what. AND it makes the child REUSABLE: an
      area child is RECYCLED by `merge` instead of archived (see `merge`, `assign`).
      --area-add, --area-rm, --area-new: the other three fence verbs, described under `assign`.
      A fresh fence has nothing to add to or withdraw from, so --area-add is --area by another
      name and --area-rm is REFUSED with that reason rather than "unknown flag"; --area-new is
      the one that earns its place here — it fences a new child to a file it is about to write.
      --no-worktree --dir <folder>: run the child directly IN <folder> with NO worktree/branch.
      --issue <id>: hand the child a backlog issue — it owns it and works it; the MERGE closes it,
      so a closed issue always means its work is on the base branch. REPEATABLE: pass it once per
      id to batch several into ONE child, which is the only lever against a contended gate — every
      id is delegated, none is dropped.
      A brief that NAMES an issue (`#0409`) with no --issue is REFUSED (#0415): without the link the
      merge closes nothing and the issue stays pending forever, which is the silent direction that
      leaves finished work looking undone. Pass --issue to hand it over, or --no-issue if the brief
      only REFERENCES that issue. To attach one after the fact: `tarn issue assign <id> --to <child>`.
      --name is OPTIONAL and no longer needs remembering (#0510): with no --name the label is DERIVED
      — the issue's own title when --issue is given, else the brief's first clause.
      --brief-file <path>: the brief from a FILE, or stdin with `-` — the ONLY non-argv route here,
      since the brief is positional. Reach for it by default on this verb: argv goes through a
      SHELL, so a backtick in a brief is command substitution (#1134), and this is the command that
      CREATES a child. Bytes arrive VERBATIM. Both ways at once, an unreadable file or an empty one
      are each REFUSED with nothing started.
      --oracle "<cmd>": GATE the child. <cmd> runs in the child's OWN tree — at `feature done`
      (with an independent reviewer) and again at `feature merge`; a failure refuses both.
  assign <child-id> [--issue <id>]… [--area "<glob>,…"] [--strict-area] [--exact-area] [--retake]
         [--name "<label>"] [--brief "<text>" | --brief-file <path> | "<brief>"]
         [--area-add "<glob>,…" | --area-rm "<glob>,…" | --area-new "<path>,…"]
      Hand a LIVE child its NEXT piece of work — the whole of crew reuse, in one verb.
      It spawns nothing: the child keeps its worktree, its warm `target/` (a cold rebuild here is
      ~20 min), its branch and everything it already knows about the code it owns. `start` throws
      all four away and buys them again.
      --issue <id>: delegated BEFORE the child is told, so the backlog never reads as unclaimed
      while a session is already working it. REPEATABLE — every id given is delegated.
      --brief "<text>": the brief, spelled as a flag like every neighbouring verb (#0888). The
      POSITIONAL form keeps working unchanged and is not deprecated. BOTH at once is refused,
      naming the one it would have used — a silent preference there is a brief nobody sent.
      --area:      re-draws the commit fence. Use this when an issue genuinely needs a path a
      sibling owns — never `--no-verify`.
      It WIDENS an --area that would reject work the child is ALREADY holding: the files it holds
      are UNIONED into your globs and every one of them is printed (#0592). The fence is enforced
      at commit time, so arming a too-narrow one refuses the child's next commit on work it has
      already done, and the refusal lands on the CHILD reading as a guard fault — but the in-flight
      set is measured from a tree the child is STILL WRITING, so refusing made the lead chase a
      moving target (measured: three refusals, each printing a different list). It also WARNS when
      the fence overlaps a sibling's, naming both globs.
      --area-add:  grant these IN ADDITION to what is already fenced — the widen that does not
      make you retype the rest, which is the whole point of it: --area REPLACES, so restating
      nine globs to grant a tenth puts a typo in any of the nine between a sibling and work it
      still holds, and that reads as a successful widen (#0697).
      --area-rm:   withdraw these, leave the rest fenced.
      --area-new:  grant these IN ADDITION, as paths and subtrees the child is ABOUT TO CREATE.
      Every other fence verb REFUSES an entry that matches nothing, because that is what a typo
      looks like — so this is the only way to fence a child to the one file it is about to write.
      The TREE still judges the entry; the flag states the INTENT and it is RECORDED, because a
      declaration nobody wrote down is refused as a typo at the NEXT grant (#0969, #1107).
      Each of the four takes a COMMA-SEPARATED list, and exactly ONE of them may be given per
      command: two at once is REFUSED naming both, never silently preferred, because they mean
      DIFFERENT fences and a fence that is not what the lead believes it is fails on the CHILD,
      at its next commit, reading as a guard fault.
      --exact-area: REFUSE instead of widening, for a lead that means to narrow a fence and wants
      to be stopped. The refusal prints the UNION as the remedy, never the in-flight set alone —
      that would drop the globs you just decided to grant.
      --strict-area: refuse ANY path outside the area, not just one a live sibling holds. Without
      it the fence asks CONFLICT (#0568): a path no sibling owns, has claimed or holds dirty is
      ALLOWED and claimed for this child, because 10 of 12 measured blockers were a child stopped
      on a path owned by nobody. Use this on a branch where you want the narrower, older behaviour.
      It needs an area to be strict about and refuses without one.
      (Not the same flag as `merge --strict-area`, which is about the MERGE crossing a fence.)
      --retake: an ISSUE-level override, NOT a fence one — it is the only way past the two
      refusals that say somebody else already has this WORK: `#N is ALREADY FIXED ON A BRANCH`
      (#0849, a fix pushed before the claim was recorded) and `#N IS ALREADY HELD BY <child>`
      (#0947, where handing over would leave two children recorded on one row, one per holder
      plane). Both default to REFUSING because the two directions cost differently: handing out
      finished work burns a child's whole turn, while a refusal costs one flag. It overrides the
      FINDING and never a scan that could not run — a git that did not answer is a broken
      repository, not a judgement call. What it does is RECORDED on the issue, not merely printed,
      and if that comment cannot be written the command says so rather than leaving it unlogged.
      It has no bearing on `--area`: a path a LIVE sibling holds is refused with --retake exactly
      as it is without it (#1101 names the narrowing to ask for instead).
      --brief-file <path>: the brief from a FILE, or from stdin with `-`. USE THIS for anything
      multi-line or containing backticks: argv goes through a SHELL first, so a markdown backtick
      in a brief is command substitution, and a path is not evaluated (#1094/#1103/#1134). The
      bytes arrive VERBATIM — nothing is stripped or escaped, because sanitising mangles a brief
      that legitimately quotes code. Giving the brief more than one way is REFUSED, naming the one
      it would have used; an unreadable or empty file is refused with nothing assigned.
      --name "<label>": OVERRIDE the child's new title. Every assign RENAMES the child to the work
      it is now on, derived from the first --issue's title, else the brief's first clause (#0680) —
      so this is only for when that derivation is wrong, and it is never the only way to get a
      title. Same flag as `start --name`, and the rename is best-effort: if it cannot be written
      the assignment still lands and says so.
  list [--all] [--json] [--fences] [--lead <id>] [-m <machine>]
      The lead's feature children: label, working/idle AND FOR HOW LONG, branch, ahead/behind, the
      WORKTREE PATH and a one-row FENCE SUMMARY (#0441/#0516/#1010). Ends with
      `as of <time>, base <branch> @ <sha>` — two readings of this command are only comparable
      because of that line (#0481).
      ARCHIVED children are hidden (the footer says how many); --all shows them too.
      --fences: print the full fence GLOBS inline instead of the count. They were 78% of a
      13,927-byte board at 15 children, so the default summarises them and names
      `tarn feature guard <child>`, which also reads the claim store this surface cannot.
      An UNFENCED child still says so in full, at both widths — that is the dangerous state.
      --json adds: oracle, brief, worktree, area (null = UNFENCED, never []), baseSha, asOf.
  check --all [--json] [--lead <id>]
      THE SAME SURVEY as `list`, plus a mergeability prediction per child. `check --all --json` is a
      strict SUPERSET of `list --json`, so either can be scripted against (#0481).
      Three states for liveness, never two: `working` / `idle <age>` / `cannot tell`. The answer is
      the daemon's own — a process EXISTING is not a child working, which is why the old `active`
      column was deleted rather than documented.
      Run it at your turn boundary; nothing polls, nothing is woken, nothing is sent.
  check <child-id> [--json] [-m <machine>]
      (run by the lead) TWO questions, kept apart, WITHOUT merging anything (#0383, #0475):
        MERGEABLE (git) — ahead/behind, the blocker, who OWNS it, a `git merge-tree` conflict
          prediction. A fact about two COMMITS. It is not a readiness answer.
        READINESS (the child) — did it run `tarn feature done`; did a gate report GREEN and on
          WHICH sha (a green on the pre-rebase tree is not a green on what you would merge); and
          is anything writing in its worktree right now. Each is stated present OR absent.
      Merges nothing, writes nothing, wakes nobody — so this, not `merge`, is what you poll on.
      The child's oracle is NOT run here (it is the child's full suite); `merge` runs it.
  report "<text>" | --body-file <path>  [--blocker] [-m <machine>]   (child) progress/blocker -> lead
      --body-file <path>: the text from a FILE, or stdin with `-`. argv goes through a SHELL, so a
      backtick in a report is command substitution (#1134) — and a report is the longest, most
      quoted text a child writes. Bytes arrive VERBATIM; both ways at once is REFUSED.
  done [--summary "<text>"] [--evidence "<text>"] [--not-run "<text>"] [-m <machine>]
      (run by a child) verify -> merge (or merge-request to the lead); whichever merges also
      closes the child's backlog issue.
      --evidence "<text>": what you ran that the gate LEDGER CANNOT SEE — a server suite, a
      control script, a browser walk. The ledger behind the merge-request's `Suite:` line reads
      `cargo-test-gate` runs on this box and nothing else, so with no --evidence the block says
      none is claimed rather than letting the ledger read as the whole verification (#0406).
      --not-run "<text>": what you did NOT verify. Absent, that line reads ⚠ UNKNOWN and says so
      in those words — never "nothing was skipped". It is how a PARTIAL verification stops being
      reported as a complete one, which is the only direction this block can be wrong in silently.
  merge <child-id|branch|worktree-path> [--push] [--strict-area] [--no-gate]
        [--force-wake] [--force] [-m <machine>]
      The argument is resolved against BOTH stores before anything is sent: the session registry
      AND this box's own `git worktree list` plus its local branches. A LIVE session always wins —
      a worktree some crew child is holding is merged as that session, with every readiness check,
      so the agent-working refusal below is not reachable around. What the second store buys is a
      way to NAME a tree whose session is GONE: an orphaned shell used to be unmergeable at all,
      because the only key the command accepted was an id nothing answered to any more. The
      success line says WHICH store answered, in those words. (#1059)
      (run by the lead) worktree: READINESS -> oracle -> verify -> merge -> close the child's
      backlog issue, then EITHER finish the child (remove worktree, archive) OR RECYCLE it.
      Which one is not a flag: a child that was given an --area is RECYCLED — worktree kept,
      branch reset onto the merged base, ready for `feature assign`. A child with no area was
      started for one job and is finished when that job lands. (This replaces `--keep-child`,
      whose cost of being forgotten was a 20-minute cold rebuild and whose default was the
      destructive one.)
      ⚠ It REFUSES, before sending or running anything, a child that has not run `feature done`
      AND is still writing in its worktree — merging removes that worktree out from under a live
      agent, which kills its gate mid-run and leaves it unreachable in BOTH directions (#0383).
      It also refuses one that has not run `feature done` and that nothing will check (#0475).
      Liveness is file-write recency in the worktree, never CPU and never a lifecycle flag.
      ⚠ And it REFUSES a branch whose tip is ALREADY CONTAINED in a ref that a gate is running
      against right now, naming that ref (#0557). Landing it separately would move <base> to a
      commit that ref is not a descendant of, so its push stops being a fast-forward and its
      verdict expires MID-RUN (#0550) — the land-train livelock, through a door nobody watches.
      The work is not lost: it is in that ref, and lands when the ref lands. Asked whether or not
      an oracle is configured, because the hazard is the base moving, not the child's code.
      --force: merge anyway. The door stays open — it is often the right call — but the override
      is written onto the child's backlog issue, so it is no longer taken without a record. It
      covers BOTH refusals above (readiness, and the under-gate containment).
      It merges into your LOCAL base branch and does NOT push — the success line says so, with the
      commit count and the `git push` to run. Pushing stays yours: it is outward-facing, and a lead
      may batch several merges behind one push.
      --push: land a FAST-FORWARD by moving <base> on the remote (a ref update) instead of merging
      in the shared working tree. No checkout and no index, so a peer's uncommitted edits cannot be
      touched — which is why this is the one case where the lead-tree dirty check does not apply
      (#0388). Only for a branch `origin/<base>` is already an ancestor of; a real merge still goes
      through the tree. It PUBLISHES, which is why it is opt-in rather than automatic.
      A child whose work is ALREADY fully on `origin/<base>` needs no flag and writes nothing: the
      merge is a no-op and goes straight to close-out, so the documented "0 ahead AND its issue is
      closed -> merge it to archive it" path now works even while peers hold uncommitted edits.
      It WARNS when the merge carries files outside the child's own --area, naming the sibling
      whose area each one falls in — their in-flight copy is now stale and only you can tell them
      (#0504). A warning, not a refusal: by merge time the work exists and is gated, and a crossing
      is often legitimate. --strict-area refuses instead.
      --no-gate: merge WITHOUT running the child's oracle. Prints loudly; the merge is unverified.
      ⚠ A refusal re-wakes the child — ONCE. A repeat refusal for the SAME reason inside 15 min
      sends nothing (it would spend a turn of the one session that can fix it) and says so.
      --force-wake overrides. To re-read the reason without waking anyone, use `feature check`.
  reap [<name>…] [--all] [--size-live] [--yes] | reap --branches [--base <ref>] [--yes]
      THE ONLY SANCTIONED WAY to delete a worktree of this repo — a live one (`git worktree
      remove` first) or the ORPHANED SHELL a merge leaves behind. Scope is `git worktree list`,
      so it covers a worktree WHEREVER IT LIVES: `.dev/worktree/`, `.claude/worktrees/`, `/tmp`,
      your home directory. (It refuses the MAIN CHECKOUT, which git lists first.) Dry by default:
      it lists what would go, how big it is, and every symlink pointing OUT of the worktree.
      --all: every orphaned shell (never a live worktree — name those explicitly).
      The headline count is what `--yes` WOULD REMOVE — the orphans — with the live worktrees
      reported separately as left alone (#0483). With no orphans it says so in words.
      --size-live: census the LIVE worktrees too, so the size you are NOT reclaiming is on screen.
      ~21s on a real tree (it stats every file of ~74 GB of build output), hence opt-in.
      --yes: actually remove.
      ⚠ DO NOT hand-roll this with `rm -rf` (#0267). A trailing slash on a `node_modules` symlink
      empties the MAIN CHECKOUT's node_modules and leaves the link in place, so it reads as a
      cleanup that did nothing. This command cannot follow a cross-tree link; `rm` can.
      --branches: sweep BRANCHES instead of directories (#0391), matched by commit SUBJECT —
      this crew rebases, so ancestry and patch-id both say "not merged" about work that landed.
      Reports three columns: retirable (every subject is in the base), holding UNLANDED work,
      and protected (the base, HEAD, and anything checked out in a worktree — which is how a
      live child's not-yet-committed branch survives the sweep). --base defaults to origin/main.
      --yes deletes ONLY the retirable column and prints each tip sha; the unlanded column is
      never deleted, only reported, because that list is where a forgotten security fix shows up.
  land [--rebase] [--base <ref>] [--oracle "<cmd>"] [--finish]
      Survey, GATE and hand over THE TREE YOU ARE STANDING IN — `merge`'s verification half, for
      a worktree you are working in yourself rather than a managed child. Runnable from any
      worktree, child or not.
      Fetches; refuses if the base moved (naming the files BOTH sides touched, never a two-dot
      diff, which renders the base's new commits as deletions and fakes a mass-revert); prints
      `git show --stat` PER COMMIT; runs the oracle IN THIS WORKTREE, unpiped; refuses on any
      failure AND on `TARGETS n/m` with n < m, because cargo is fail-fast across targets and a
      skipped target reads exactly like a pass.
      Then it STOPS and prints the exact `git push` and one `tarn issue close` per issue named in
      a commit subject. It pushes nothing and closes nothing — that stays yours, as in `merge`.
      --rebase: rebase onto the base first, then survey and re-gate.
      --finish: print the `feature reap` line for this worktree (run it from the main checkout).
  worktree [--base <branch>]
      An isolated tree to GATE in — `git worktree add` PLUS the node_modules links, and nothing
      else. No child, no session, no issue, no guard marker (#0444).
      Why it exists: raw `git worktree add` gives you a tree with NO node_modules anywhere, and the
      JS tiers then SKIP every case instead of failing — which reads as a pass if you count
      failures. CLAUDE.md tells you not to gate in the shared checkout, so the careful thing to do
      was the thing that produced the broken tree.
      Remove it with `tarn feature reap <name> --yes`, never `rm -rf` (#0267).
  guard [--path <path>] [--install] [--print] [--json] [--all]
      INSPECT the crew commit guard (#0281/#0477): whether git's hooks are in place here, which crew
      children are fenced to which worktree, and each child's AREA — the paths it may
      commit. This is the lead's read-only view of the crew partition. Read-only by default.
      LIVE children only; finished ones stay fenced and are a footer count (#0541). --all shows them.
      TWO hooks since #0519 — `pre-commit` (index/worktree/area/staleness) and `commit-msg` (a
      message may not cite an issue id no file exists for). ACTIVE means ALL of them are ours: one
      missing hook is one class of refusal silently not happening.
      --json: `{hookActive, hookPath, hooks:[{name,path,ours}], children:[{id,worktree,gone,area}],
      hiddenGone}`. `hookPath` is the FIRST hook's, kept for readers that predate #0519; `hooks` is
      the whole set. `area` is null when the child is UNFENCED — never `[]`, which would read as
      "fenced to nothing".
      ⚠ What --area is enforced BY, and when: the pre-commit hook refuses a staged path outside the
      area AT COMMIT TIME. A commit made with `git commit --no-verify`, or before the hook was
      installed, is NOT covered (#0504) — so a merge's own file list is still worth reading.
      --path <path>: WHO HOLDS THIS PATH right now — the one question the roster above cannot
      answer, because it prints each child's globs and leaves you to expand them by eye (#0718).
      Per holder it says HOW the fence reaches the path (`names it literally`; or the glob it
      EXPANDS from — `*` spans `/`, the same `case` semantics the hook matches with; or ANY PATH,
      for a child with no area recorded, which holds every path on the box), whether that
      fence STILL BINDS or has been discharged and why (#1101), and whether that child has
      UNCOMMITTED changes in the path right now. LIVE children only. Settle this BEFORE every
      `feature assign --area`: re-drawing a fence across a live sibling is the permanent-freeze
      risk (#0592/#1101), and `feature guard | grep <path>` CANNOT answer it — a fence is a list of
      globs and a literal grep cannot expand one, so a held path reads as free. Unowned is a
      SENTENCE naming how many live children were checked, never a blank. `--json` adds
      `{path, owned, holders:[{session,worktree,via,why,released,releasedWhy}]}`.
      --install: (re)install every hook. `feature start`/`merge` already do this.
      --print:   every hook body on stdout, each under the filename it installs as, to paste into a
                 hook you already own.)HELP";

}  // namespace tarn::crew
