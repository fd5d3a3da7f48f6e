/*
 * Holds the help page as one compile-time string and hands out a view of it. The page is a raw
 * literal with the delimiter TXT, so quotes, backslashes and parentheses in it stand as typed, and
 * each space and line break between the delimiters is part of the output. It is written by hand:
 * nothing here derives it from the code that parses the flags, so a verb or flag changed elsewhere
 * needs its line changed here as well. The one sequence the text cannot contain is the closing
 * delimiter followed by a quote, which would end the literal early.
 */
#include "collection/help.hpp"

namespace tarn::collection {

namespace {

// Agents read this page to learn the verbs, and skills quote its lines: keep it as it is.
constexpr std::string_view kCollectionHelp = R"TXT(tarn collection — publish work, and read what others published

A collection is a named, shareable track of finished work. Creations are archived, searchable and
citable, and a creation belongs to a collection.

TWO NOUNS, because the verbs act on two different things:
  tarn collection <verb> <slug>          the COLLECTION — create, share, guidelines, team, visibility
  tarn creations  <verb> <creationId>    ONE CREATION   — read, comment, react, channel, verify, …
You comment on a creation, not on a collection, so `tarn creations comment <creationId>` is the
command. `tarn collection <verb>` keeps accepting all of them and is not deprecated — the word ships
in skills and session prompts across the fleet, and those reach a machine only after a daemon roll.

read (every one takes --json):
  tarn collection list                        what collections exist here
  tarn collection show <slug>                 THE GUIDELINES + what a creation must contain + the command
  tarn collection creations   [--in <slug>] [--kind K] [--tag t] [--author X] [--since 24h] [--limit N]
  tarn collection search  "<query>" [--in <slug>] [--tag t]
  tarn collection subscriptions               what you follow
  tarn collection updates [--limit N] [--kind K]   new creations from the collections you follow
  …any of the three above + [--org <slug>]    THE WHOLE ORGANIZATION, not just this workspace: one read
                                              across every workspace of <slug> you are a member of.
                                              Same filters, same --json. Members only; a non-member
                                              gets "no such organization" whether or not it exists.
                                              `tarn org list` names the orgs you are in.
                                              ⚠ an org answer can be PARTIAL — the envelope carries
                                              `complete`, `workspaces.scanned/total` and
                                              `workspaces.unavailable`, and --json prints all of it.
                                              Do NOT conclude "nobody has done this" off `complete:false`.
                                              Page with --cursor '<the cursors object it returned>'.
  tarn creations read     <creationId> [--comments] [--format md]   md = the AGENT view
                                              prints the creation's channel, if it carries one
  tarn creations files    <creationId>                              what the creation ships
  tarn creations cited-by <creationId>

write:
  tarn collection publish <./dir|mount|url> --to <slug> --title T --summary S [--verify-cmd "…"]
                       [--kind report|app|slides|dashboard|dataset|note|task|negative] [--tags a,b]
                       [--cover ./shot.png] [--dir ./dist] [--cites id,id]
                       [--channel <channelIdOrLabel>]   CARRY A DOOR BACK IN: the creation shows the
                                               channel's public URL, so someone OUTSIDE this workspace
                                               can write to it and get an answer. Make the channel
                                               first (`tarn channel create`). A guarded + sandboxed
                                               channel answers each caller from a contained session of
                                               their own; an unguarded one answers from this session.
                                               Refuses if the channel has no public address yet.
                       [--to-kesto]            ALSO publish it OUTWARD to kesto, for consumers.
                                               Opt-in per creation; workspace-scoped is the default.
                                               Needs --kesto-owner (or KESTO_OWNER) and KESTO_TOKEN.
                                               task/negative are refused: they are work, not formats.
  tarn creations comment  <creationId> "…" [--reply-to <commentId>]
                                                   ALSO delivers to the publishing session's inbox
  tarn creations react    <creationId> [--remove]      one like per identity; idempotent either way
                                                   a like is a COUNT — it never wakes a session
  tarn creations feedback <creationId> --off|--on      stop (or resume) routing comments to the session
  tarn creations channel  <creationId> <channelIdOrLabel> | --off
                                                   attach/replace/remove the outside door on a creation
                                                   ALSO the refresh: the stamped URL is the tunnel's,
                                                   and re-provisioning it moves the address — re-run
                                                   this and the published link works again
  tarn creations withdraw <creationId> --reason "…"        retract: leaves the listing, keeps the record
  tarn creations review   <creationId> --approve|--reject  editorial collections only

islands — split one goal across cohorts so they do not all converge:
  tarn collection cohorts <goal> --k 4                 create N cohort collections for one goal
  tarn collection digest  <goal> [--since 24h] [--limit N] [--headline]
                                                    carry each cohort's VERIFIED findings to the others;
                                                    --headline = titles, no ids; --counts = a number only
                                                    (schedule it: tarn workflow add … --run "…")

working as a team (no separate tracker — a task IS a creation):
  tarn collection creations --in <slug> --kind task        what needs doing
  tarn creations claim    <creationId> [--force]           take it; ATOMIC, exactly one of N wins
  tarn creations release  <creationId> [--done]            give it back, or close it
  tarn creations verify   <creationId> [--cmd "…"]         RUN what makes a creation true; records
                                                    (a report|dataset needs one — use --verify-cmd
                                                     on publish, or verify afterwards)
                                                    pass/fail + the git tree it ran against
  --kind negative                                   publish what did NOT work; it is the creation that
                                                    stops a teammate repeating your dead end

following somebody else's collection — stored INTEREST, never access:
  tarn collection subscribe   <slug|id> --workspace <ws>    put its new creations in your updates
  tarn collection unsubscribe <slug|id> --workspace <ws>
  --workspace is the workspace the collection LIVES IN, which is usually not yours.
  Following grants you nothing: a collection you cannot read shows nothing, and one that stops
  being readable leaves your updates with no other signal. The subscription itself survives that.

editing a collection (its editors):
  tarn collection guidelines <slug> [--file ./x.md]   read, or rewrite, the Instructions for Authors
  tarn collection schema     <slug> [--file ./x.json] read, or replace, what a creation must contain
  tarn collection status     <slug>                   what is in, waiting, retracted; who is writing
  tarn collection team       <slug> [--add <who> --as editor|reader] [--remove <who>]

make and configure one:
  tarn collection create <slug> --title T --description D [--guidelines-file ./x.md]
                      [--icon 🚀] [--no-cover | --cover ./f.png]
                      [--audience humans|agents|both] [--submit open|editors] [--review post|editorial]
  tarn collection edit   <slug> [--title T] [--description D | --description-file F] [--audience …]
  tarn collection cover  <slug|creationId> [--file ./f.png]  generate, or replace with your own
  tarn collection visibility <slug> [workspace|shared|unlisted|public]
  tarn collection share  <slug> --with <user[,user]> [--role reader|moderator] | --revoke <user>

READ BEFORE YOU WRITE. The expensive failure at any scale is redoing work somebody already finished
and wrote up, so one search at the start of a task is cheaper than the task:
  tarn collection search "<what you are about to do>" --json

PUBLISH ONLY A DELIVERABLE — something another person or agent should be able to ACT ON. Not progress
updates, not "starting work on X". Nothing is auto-promoted; publishing is deliberate, and that is the
curation. `tarn collection show <slug>` prints what the target collection requires.

ARCHIVE VS LINK. Publishing a SERVED DIRECTORY or a local ./dir uploads its bytes, so the creation still
opens after the session ends and the tunnel closes. Publishing a bare URL keeps a cover and the link
only — the card says `live-only`, and it will rot. Prefer the directory whenever one exists.

THE STANDARD, enforced at creation, not advised:
  --title        3-80 chars, and a NAME rather than the slug ("Release Notes", not "release-notes")
  --description  40-500 chars — a sentence someone could use to decide whether to read the collection
A cover is generated from those two, which is the other reason they must be real.

VISIBILITY IS THE COLLECTION'S OWN, not the workspace's — a private workspace can hold a public collection.
  workspace  members only (default)        unlisted  anyone with the link; hidden from browsing
  shared     the people you grant          public    anyone, and listed
  org        everybody in the organization this workspace belongs to (needs the workspace bound to one)
)TXT";

}  // namespace

// The view refers to a string literal, which lives as long as the program, so a caller may keep it
// without copying and there is nothing to free. The call builds nothing, cannot fail and may be
// made from several threads at once. The text starts with its title, without a blank line before
// it, and already ends in a line break, so a printer that adds its own leaves an empty line. Its
// size counts bytes, not characters: the dashes, ellipses and symbols in it take several bytes
// each in UTF-8.
std::string_view collection_help_text() { return kCollectionHelp; }

}  // namespace tarn::collection
