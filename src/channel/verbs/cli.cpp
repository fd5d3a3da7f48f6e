/*
 * Turns the words after `tarn channel` into one handler call, with the table kVerbs as the single
 * source for verb names, aliases, accepted flags and handlers. channel_command parses the words,
 * maps an alias to its row, refuses flags the row does not list, and only then awaits the handler.
 * Templates adapt handlers of differing signatures to one function pointer type, so a row can hold
 * any of them. Enabling, reaping and removing are done here; the other handlers come from the
 * included headers. The rest is shared ground for handlers: finding a channel, printing, and
 * wording ages, scopes and guardian state.
 */
#include "channel/verbs/cli.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/suggest.hpp"
#include "base/text.hpp"
#include "channel/admission/access.hpp"
#include "channel/verbs/create.hpp"
#include "channel/review/guardcmd.hpp"
#include "channel/verbs/listing.hpp"
#include "channel/verbs/replycmd.hpp"
#include "channel/verbs/retired.hpp"
#include "channel/review/review.hpp"
#include "channel/review/reviewcmd.hpp"
#include "channel/verbs/settings.hpp"
#include "channel/store.hpp"
#include "channel/verbs/viewcmd.hpp"
#include "channel/web/views.hpp"
#include "platform/files.hpp"

namespace tarn::channel {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Written as a raw string with its own delimiter, so quotes, parentheses and backslashes in the
// text need no escaping; only the closing sequence of that delimiter may not appear inside.
// Nothing ties this text to kVerbs, so a change to a verb or a flag list has to be carried over
// here by hand.
constexpr std::string_view kHelp = R"HELP(tarn channel — a door into this session that someone outside can knock on.

  tarn channel create [label] [flags]     open one (label auto-generated if omitted)
  tarn channel list [--all]               every channel in THIS FOLDER. `--all` asks every machine
                                          in the workspace instead — the question a person means by
                                          "what channels do I have". A machine that is asleep lists
                                          nothing, and the count that answered is printed when any
                                          did not, so a partial answer says so
  tarn channel reap [--yes]               channel files this machine cannot read: what they are, and
                                          which of them are residue of a plane WE retired rather than
                                          a fault of yours. Prints and changes nothing without --yes;
                                          with it, the residue is MOVED to .tarnkit/retired-channels/
                                          (never deleted). A file unreadable for any other reason is
                                          a real fault and is left exactly where it is
  tarn channel show <channel>            details, contract, recent calls
  tarn channel thread <channel> [--limit N] [--json]
                                          the CONVERSATION — what was said, both sides, in order, so
                                          you can recap. (also `conversation` / `transcript` / `chat`)
                                          ⚠ NOT `channel calls`, which is the ACCESS record: who
                                          called and whether it was allowed. Two different questions,
                                          and `calls` holds no bodies and is trimmed after 12h
  tarn channel reply <channel> --call <call-id> "<text>" [--file <path> …]
                                          answer a <tarnkit-message kind="channel"> (the agent's verb)
  tarn channel files <channel> --call <call-id>
                                          a call's attachments: which arrived, and WHERE they sit
  tarn channel attachments <channel> --on|--off [--max-count N] [--max-bytes 40M]
                   [--allow <media-type> …]
                                          the file plane. OFF until you turn it on
  tarn channel share <channel> [--label L] [--access view|interact] [--expires 24h]
                   [--producer share|own]
                                          mint the /j/<code> URL for this channel. The holder reaches
                                          the SHAPED stream for this session and nothing else —
                                          --producer own would hand over the raw transcript instead
                                          and is REFUSED for a link and for a project channel (I14):
                                          a link is reachable by whoever holds it and a transcript
                                          keeps growing after you send the URL. Whether a guardian
                                          JUDGES that stream is a separate choice (`channel
                                          guardian`), and `channel show` prints both
  tarn channel embed <share-link-or-code>  THE RECEIVING END: take a channel SOMEBODY ELSE owns
                                          into THIS workspace, where it appears under Shared
                                          Channels. Accepts the whole https://<host>/j/<code> URL
                                          or just the code. Needs an admin token for this
                                          workspace, NOT a passkey — redeeming a link you were
                                          given is something a workspace does to itself. (Minting
                                          one stays a human act: see `share`.) ⚠ NOT `add`, which
                                          is an alias of `create`
  tarn channel guardian <channel> [--on|--off] [--contract <text>]
  tarn channel sandbox <channel> --on|--off
                   [--image <ref>] [--data <folder> …] [--network proxy|none]
                   [--cpus N] [--memory SIZE] [--pids N] [--caller-image]
                                          run this channel's callers inside a CONTAINER: they cannot
                                          read your files, your credentials or the daemon, and the
                                          only destination they can reach is the model endpoint.
                                          --data is read-only and repeatable. --caller-image lets an
                                          approved caller name their own image, which must be pinned
                                          by digest. The pair with `guardian`: that one stops data
                                          leaving IN THE MESSAGE, this one stops it leaving any other
                                          way, and neither is sufficient alone.
                                          Check the machine can provide it: `tarn sandbox doctor`
  tarn channel view <channel> [--show] [--banded|--immersive] [--default|--no-default]
                   [--artifact <file.html>] [--restore-default] [--json]
                                          WHAT DRAWS THIS CHANNEL. The body is always an HTML page
                                          in a sandboxed frame, served from the channel's own /view;
                                          with nothing configured it is the one we ship, which is
                                          why the frame is the path every channel exercises rather
                                          than a feature a few channels opt into.
                                          --artifact copies YOUR page in, --restore-default puts ours
                                          back. --immersive drops the native band and composer around
                                          it; --default makes this the screen the session opens on,
                                          instead of the raw agent view.
                                          With no flags it REPORTS what is in force, including a page
                                          configured but no longer readable — that one serves the
                                          default, and says so rather than showing a blank door
  tarn channel requests <channel>
  tarn channel approve <channel> <id>
  tarn channel deny <channel> <id>        RETIRED into `review` — one queue instead of two. They
                                          still answer, naming the replacement; nothing is silent
  tarn channel review [list] [--channel <channel>]
                                          ⭑ THE ONE QUEUE: everything waiting for YOUR decision.
                                          Two kinds, one list — what the guardian HELD, and who has
                                          asked to add this channel to THEIR workspace. Approving a
                                          request mints a share link under your login credential,
                                          which is why it is typed and not done on your behalf
                                          what the guardian HELD for a second pair of eyes.
                                          IN = an inbound call, OUT = a reply your agent wants to send
  tarn channel review show <review-id>    read one, in full. On an OUT hold this shows what was asked
                                          and what would be released — nothing has been sent yet
  tarn channel review approve|deny <review-id> [--as <id>]
                                          decide it. Approving delivers the held message (IN) or
                                          releases the held reply verbatim (OUT); the party that caused
                                          the hold may not be the one who clears it
  tarn channel calls <channel> [--limit N]
                                          the LOCAL enforcement window (last 12h), newest first.
                                          IN = a call that arrived, OUT = a reply your agent sent.
                                          The access log itself lives with the channel's guardian
                                          provider; this is what never reaches one — unguarded
                                          channels, and the delivery outcomes only we know
  tarn channel callers <channel>          WHO may call: one row per caller that redeemed this
                                          channel, with the mesh identity behind it. A channel
                                          issues no credential, so a row is the Tarnkit ACCOUNT
                                          behind the caller — there is no shared key that could
                                          make two of them look like one
  tarn channel policy <channel> [--anyone | --admitted]
                                          WHO may bind at all. With no flag it PRINTS the setting.
                                          --anyone    anybody holding a Tarnkit account may join
                                                      at the channel's /join page; your lever
                                                      afterwards is `block`
                                          --admitted  only people you added first. A stranger is
                                                      refused AT THE DOOR. People already bound
                                                      stay — switching evicts nobody.
                                          ⚠ a share link (/j/<code>) you minted earlier is redeemed
                                          in the mesh and never reaches this roster, so it outranks
                                          --admitted. Turn those off on the channel's share page
  tarn channel invite <channel> [--name "Mira"] [--reissue <caller_id>]
                                          add somebody BEFORE they have ever called, and print the
                                          one link that lets them claim their row. The link is
                                          shown ONCE and stored nowhere (the file keeps sha256 of
                                          it); --reissue replaces it on a row still waiting, which
                                          kills the old one. The first account to open it binds and
                                          the link then admits nobody else. --name is your own note
                                          — the identity arrives attested when they claim
  tarn channel block|unblock <channel> <caller>
                                          stop ONE caller (by caller_id, or by subject when it is
                                          unambiguous) without touching the others. A blocked
                                          caller stops being admitted AND re-joining will not
                                          re-admit them. Works on an INVITED row too, so an
                                          invitation can be withdrawn before it is used.
                                          There is nothing here that can leak, so nothing to
                                          rotate: `block` stops ONE account, `rm` closes the door
                                          on everybody
  tarn channel limits <channel> [--max-sessions N] [--max-sessions-total N]
                   [--idle-minutes N] [--workspace-after deleted|kept]
                                          change the per-caller bounds on an existing channel, and
                                          print all four as they are IN FORCE afterwards
  tarn channel enable|disable <channel>
  tarn channel rm <channel>
  tarn channel secret <name> [--value-file <path>]
                                          install the credential a `secret://<name>` reference
                                          names (value from the file, or from stdin)

<channel> is an id (c_…) or the channel's label.

reply flags
  --file <path>               attach a file (repeatable). The caller fetches it with a download
                              grant minted for them, good until it EXPIRES — not single-use, so a
                              transfer that dies at 90% is retryable. What bounds it is the grant's
                              expiry and the fact that the route admits only that caller, NOT a
                              burn-on-first-read; treat the URL as live until it expires.
                              Its name, size, type and hash go into the text the guardian judges —
                              nothing reads the CONTENTS, in either direction.
  --file-note <text>          why you are sending it; the guardian sees this

WHICH SESSION ANSWERS — the one axis, three values
  --scope session             (default) a door into ONE session's context — the session you are in,
                              or `--session <id>`. If that session is archived the channel has no
                              answering session and says so
  --scope project             the shared PROJECT FOLDER: everyone it is shared with starts SESSIONS
                              OF THEIR OWN in it. Same as `--project`, which is the older spelling;
                              passing both is refused as ambiguous rather than silently picked
  --scope singleton           ONE session for the WHOLE channel. It is created on the first call,
                              reused by every call after that, and re-created once it has been
                              archived or deleted — so the channel keeps working without anyone
                              re-pointing it at a live session. Use it for an intake door that must
                              always answer: `tarn channel create bug-report --scope singleton
                              --purpose bug-report`.
                              Everyone who calls shares that one session, so it sees every caller's
                              messages — right for an intake queue, WRONG for per-collaborator
                              confidentiality (use `--scope project` for that). It is contained like
                              every other channel session, and `--max-sessions` / `--idle-minutes`
                              are refused on it: there is one session, so there is no fleet to bound
                              and no reaper to configure

sharing the PROJECT FOLDER instead of this session (#0225)
  --project                   this channel shares the FOLDER it is created in, and everyone it is
                              shared with starts SESSIONS OF THEIR OWN in it on this machine. It
                              names no session. The receiver never learns the path: the link carries
                              a hash of (machine id, folder) with no preimage they can invert.
                              ⚠ this was `--delivery per_caller` until #0372, and `--delivery` is
                              REFUSED now: an external message is never delivered into the session
                              that created the channel, so there was no delivery left to choose.
                              GUARDED => SANDBOXED, as a precondition: with a guardian armed, a
                              session runs inside a container or is REFUSED. There is no fallback —
                              run `tarn sandbox doctor` before you hand out the link.
  --max-sessions N            how many at once for ONE receiver (default 2). Exceeding it is a
                              refusal they can read, never a queue
  --max-sessions-total N      how many across EVERYONE (default 8). A link in a forum post is an
                              unbounded number of receivers, each under their own limit, all of them
                              running on this computer
  --idle-minutes N            close a session with nothing happening after this long (default 60).
                              Its row stays, saying it was closed — a row that vanished would be
                              indistinguishable from a bug
  --workspace-after deleted|kept
                              what becomes of a receiver's working copy when their session ends.
                              Default `deleted`: they work in a fresh clone and nothing of theirs is
                              kept here. `kept` is ~82 MB each left on YOUR disk until you remove it
                              or the 30-day sweep does (`tarn sandbox fetch` gets it back). Their
                              next session starts fresh either way — right when you want what they
                              produced, wrong for a public link

create/guardian flags
  --description <text>        one line, shown to callers who discover the channel
  --purpose <name>           what this channel is FOR, e.g. `bug-report`. The app routes a
                             feature's traffic by this mark rather than by the label, so
                             renaming the channel does not silently move it
  --contract <text>           the sensitivity contract the guardian enforces. On a channel that has
                              none yet this ARMS the guardian AND COMPILES it, so the channel works
                              when the command returns — an armed-but-uncompiled contract refuses
                              every caller, and that is not a state you should have to know about.
                              On one you disarmed on purpose it saves the text and leaves it off
                              (say --on to arm it)
  --contract-file <path>      …read it from a file instead
  --no-compile                store the contract WITHOUT posting it to the guardian service. The
                              channel then refuses every call until `tarn channel guardian` is run
                              on it — use only if you must not reach the service yet
  --guardian / --no-guardian  arm or disarm (disarming KEEPS the contract text). Rarely needed:
                              giving a --contract already arms it
  --no-discover               do not list this channel in workspace discovery
  --session <id>              owning session (default: TARNKIT_SESSION_ID)
  --json                      machine-readable

advanced — a different guardian service
  --guardian-service <url>    https:// endpoint implementing POST /v1/decide
  --guardian-auth <ref>       secret://name or env://VAR — a REFERENCE, never a literal token
  --guardian-timeout <ms>     fail closed after this long (default 15000, max 30000)
  --no-guardian-service       back to the workspace default

A channel ISSUES NO CREDENTIAL (#0400). `create` prints no key and `admission` is `identified`:
whoever follows the link binds their own Tarnkit account to this channel and calls with that
account's token, checked against the mesh on every request. So the link is safe to post anywhere,
there is nothing to leak and nothing to rotate — and someone with no Tarnkit account cannot call at
all. Stop ONE caller with `tarn channel block`; `rm` closes the door on everybody.

The `from` on an inbound message is decoration and is never trusted — the attested identity is the
one `tarn channel callers` prints.
)HELP";

// The flag lists the verb rows below share.
constexpr std::string_view kCreateFlags[] = {
    "--no-compile",     "--contract",   "--contract-file",      "--delivery",       "--description",
    "--guardian",       "--guardian-auth", "--guardian-service", "--guardian-timeout", "--idle-minutes",
    "--json",           "--label",      "--max-sessions",       "--max-sessions-total", "--no-discover",
    "--no-guardian",    "--no-guardian-service", "--off",       "--on",             "--project",
    "--purpose",        "--scope",      "--session",            "--workspace-after"};
// Shared by the rows embed, callers, requests, deny and show, so a flag added here is accepted by
// those five verbs at once. A verb that needs a flag of its own should get its own list instead.
constexpr std::string_view kJsonOnly[] = {"--json"};
// Flags are spelled with their leading dashes because chancli_flag_of_hint compares these entries
// directly with the flag it is given. `--help` is left out of the lists, since chancli_verb_flags
// adds it to each one it returns.
constexpr std::string_view kListFlags[] = {"--all", "--json"};
// This has to stay separate from kCreateFlags even though the two overlap: create also takes
// label, session and scope flags, which mean nothing for a channel that already exists and are
// refused on `guardian`.
constexpr std::string_view kGuardianFlags[] = {"--contract",       "--contract-file",       "--guardian",
                                               "--guardian-auth",  "--guardian-service",    "--guardian-timeout",
                                               "--json",           "--no-compile",          "--no-guardian",
                                               "--no-guardian-service", "--off",             "--on"};
constexpr std::string_view kReplyFlags[] = {"--call", "--file", "--file-note", "--json", "--message", "--message-file"};
constexpr std::string_view kFilesFlags[] = {"--bytes", "--call", "--id", "--json", "--name", "--state", "--stored"};
constexpr std::string_view kAttachmentsFlags[] = {"--allow", "--json", "--max-bytes", "--max-count", "--off", "--on"};
// The retired `approve` row uses this list too. Its flags therefore still pass the check, and the
// person typing them reaches the text about the replacement instead of a refusal over a flag.
constexpr std::string_view kShareFlags[] = {"--access", "--expires", "--json", "--label", "--producer"};
// Without `--json` here, `limits --json` is refused by the flag check before the handler runs. The
// lists decide what a handler can ever see.
constexpr std::string_view kLimitsFlags[] = {"--idle-minutes", "--max-sessions", "--max-sessions-total",
                                             "--workspace-after"};
constexpr std::string_view kViewFlags[] = {"--artifact",   "--banded",     "--chrome",
                                           "--default",    "--immersive",  "--json",
                                           "--no-default", "--restore-default", "--show"};
constexpr std::string_view kReviewFlags[] = {"--as", "--channel", "--json"};
// Serves both `calls` and `thread`, which is why the hint for a misplaced `--limit` names two
// verbs.
constexpr std::string_view kLimitFlags[] = {"--json", "--limit"};
constexpr std::string_view kReapFlags[] = {"--json", "--yes"};
constexpr std::string_view kSecretFlags[] = {"--value-file"};
constexpr std::string_view kYesOnly[] = {"--yes"};
constexpr std::string_view kPolicyFlags[] = {"--admitted", "--anyone", "--json"};
constexpr std::string_view kInviteFlags[] = {"--json", "--name", "--reissue"};

// The words the did-you-mean chooses among, in the order it prefers them on a tie.
constexpr std::string_view kSuggestWords[] = {
    "create", "new",     "add",    "list",   "ls",     "show",     "get",     "info",    "reply",  "files",
    "attachments", "guardian", "sandbox", "secret", "enable", "disable", "rm",  "remove",  "delete", "callers",
    "block",  "unblock", "share",  "link",   "limits", "reap",     "calls",   "log",     "audit",  "who",
    "review", "reviews", "embed",  "thread", "requests", "approve", "deny",   "view",    "policy", "invite"};

// `--project` and `--show` never take the next word as their value.
constexpr std::string_view kExtraBooleans[] = {"project", "show"};

// Writes the text as it stands, which is what JSON output needs, and adds no newline. A failed
// write comes back as an error with context, so a command whose output was lost does not report
// success.
Result<void> print_raw(std::string_view text) {
    if (auto w = plat::write_standard_output(text); !w) return std::unexpected(w.error().context("could not write to standard output"));
    return {};
}

// Text meant for people goes through terminal_safe first, because it can carry labels, file names
// and reasons that were not written here. JSON output uses print_raw instead, so a program reading
// it gets the dumped bytes.
Result<void> print_out(std::string_view text) { return print_raw(terminal_safe(text)); }

fs::path store_dir(const fs::path& folder) { return chan_store_at(folder).dir; }


// `enable` and `disable`: the one member changes, under the channel's lock.
Result<void> chancli_set_enabled(const ChannelContext& ctx, const ParsedArgs& args, bool on) {
    // The verb itself is positionals[0], so the channel is the second positional: `enable bugs`
    // parses to "enable" and "bugs". When it is absent the word stays empty, and
    // chancli_resolve_channel produces the message about the missing channel.
    std::optional<std::string_view> word;
    if (args.positionals.size() > 1) word = args.positionals[1];
    auto record = chancli_resolve_channel(ctx.folder, word);
    if (!record) return std::unexpected(record.error());
    // The user may have typed a label, while the update is addressed by id, so the id is taken
    // from the record that was found.
    const std::string id = chan_id(*record);
    // The flag is set on the record that chan_update hands to the callback, not on the one looked
    // up above. That earlier copy served only to find the id, and writing it back could undo a
    // change made in between.
    auto saved = chan_update(chan_store_at(ctx.folder), id, [on](ChannelRecord& r) -> Result<bool> {
        r["enabled"] = on;
        return true;
    });
    // A failed update and one that returns false both end here, so the confirmation below is
    // printed only after a successful update that returned true.
    if (!saved || !*saved) return failf("could not update channel {}", id);
    return print_out(fmt::format("{}  {}\n", id, on ? "enabled" : "disabled"));
}

// `reap`: names every unreadable channel file and, with `--yes`, moves the residue of retired
// formats out of the store; a genuinely broken file is never touched.
Result<void> chancli_reap(const ChannelContext& ctx, const ParsedArgs& args) {
    const bool yes = args_has_flag(args.flags, "yes");
    // The scan takes the `yes` flag because it does the moving itself. When the rows come back any
    // move has already been tried, and the code below only reports what happened.
    const std::vector<ReapRow> rows = chan_reap_scan(ctx.folder, yes);
    // Residue is defined as whatever is not other_fault. A new kind added to ReapRow::Kind would
    // therefore count as reapable here unless this test is changed as well.
    const auto mine = [](const ReapRow& r) { return r.kind != ReapRow::Kind::other_fault; };
    const size_t n = rows.size();
    // r counts a subset of the n rows, so the unsigned n - r further down cannot wrap. With three
    // unreadable files of which one is other_fault, n is 3, r is 2, and one file is reported as
    // staying.
    const size_t r = static_cast<size_t>(std::ranges::count_if(rows, mine));
    // The JSON branch comes before the test for an empty result, so a script gets the same object
    // with zero counts and an empty `files` array instead of a sentence.
    if (args_has_flag(args.flags, "json")) {
        Json files = Json::array();
        for (const ReapRow& row : rows) {
            Json f = Json::object();
            f["file"] = row.file;
            f["mine"] = mine(row);
            f["why"] = row.reason;
            // A null here has two readings: nothing was asked to move, or the file was left in
            // place despite `--yes`. The reader tells them apart by `acted` together with the
            // `mine` of the same entry.
            f["movedTo"] = row.destination ? Json(row.destination->string()) : Json(nullptr);
            files.push_back(std::move(f));
        }
        Json out = Json::object();
        // Records that `--yes` was given, not that a file was moved; the outcome for each file is
        // in its `movedTo`.
        out["acted"] = yes;
        out["broken"] = n;
        out["reapable"] = r;
        out["files"] = std::move(files);
        return print_raw(out.dump(2) + "\n");
    }
    // Nothing unreadable is a normal outcome and not an error, so the command succeeds and names
    // the folder it looked in.
    if (rows.empty())
        return print_out(fmt::format("no unreadable channel files in {} — nothing to reap\n", store_dir(ctx.folder).string()));
    std::string text;
    for (const ReapRow& row : rows) {
        // The order of these tests decides the label. A fault that is not residue is reported as
        // kept whatever `yes` says; then a destination proves a move; a residue row without one
        // means a move that did not happen if `--yes` was given, and a preview otherwise.
        if (!mine(row))
            text += fmt::format("  KEEPS        {}\n              {}\n", row.file, row.reason);
        else if (row.destination)
            text += fmt::format("  filed away  {}  → {}\n              {}\n", row.file, row.destination->string(), row.reason);
        else if (yes)
            text += fmt::format("  ⚠ NOT MOVED {}\n              {}\n", row.file, row.reason);
        else
            text += fmt::format("  would reap   {}\n              {}\n", row.file, row.reason);
    }
    // The two closing paragraphs are independent, so a mixed result prints both: one explaining
    // the files that stay, one on the residue.
    if (n > r)
        text += fmt::format("\n{} file(s) stay. Unreadable for a reason that is not ours is a REAL fault — a truncated "
                            "write, or a rule the file predates — and the loud row is the right product for it. Read the "
                            "reason above before touching one.\n",
                            n - r);
    if (r > 0) {
        if (yes)
            text += fmt::format("\n{} file(s) moved to {}. Nothing was deleted; move one back if this was wrong.\n", r,
                                chan_retired_dir(ctx.folder).string());
        else
            text += fmt::format("\n{} file(s) would be filed away (moved, not deleted) — re-run with `--yes`.\n", r);
    }
    return print_out(text);
}

// `rm`: the record goes first, then every call held on the channel is denied, since a removed
// channel can neither deliver an inbound message nor release a reply. A review that cannot be
// cleared stays in the queue and is named; the removal still stands.
Result<void> chancli_remove(const ChannelContext& ctx, const ParsedArgs& args) {
    std::optional<std::string_view> word;
    if (args.positionals.size() > 1) word = args.positionals[1];
    // Resolving first means that a label works as well as an id, and that an unknown, broken or
    // missing channel ends the command before anything is changed.
    auto record = chancli_resolve_channel(ctx.folder, word);
    if (!record) return std::unexpected(record.error());
    const std::string id = chan_id(*record);
    const fs::path reviews = chan_reviews_dir(ctx.folder);
    // The held calls are collected by channel id before the removal but resolved only after it. If
    // the removal fails, the function returns with them still waiting, which is right because the
    // channel is still there.
    const std::vector<Json> held = review_list(reviews, id);
    auto removed = chan_remove_by_id(chan_store_at(ctx.folder), id);
    // An error and a false result are treated alike: in neither case was the channel removed, so
    // no held call may be denied.
    if (!removed || !*removed) return failf("could not remove channel {}", id);
    if (auto w = print_out(fmt::format("removed {}\n", id)); !w) return w;
    // Counts only the reviews that were resolved. With three held calls of which one fails, the
    // closing line says 2 and the third is named in a warning.
    size_t cleared = 0;
    for (const Json& review : held) {
        const std::string review_id = review_id_of(review);
        // A failure does not end the loop, so one stubborn review cannot keep the others waiting
        // on a channel that is gone.
        if (auto r = chanreview_resolve(reviews, review_id, true, "channel removed")) {
            ++cleared;
        } else {
            // The warning goes to stderr, which keeps it apart from the normal result on stdout
            // and leaves the command's own result a success.
            std::fputs(fmt::format("warning: review {} was waiting on this channel and could NOT be cleared, so it "
                                   "stays in `tarn channel review list` naming a channel that is gone: {}\n",
                                   review_id, r.error().message)
                           .c_str(),
                       stderr);
        }
    }
    // With nothing cleared the second line is left out, whether there were no held calls or none
    // could be resolved; the latter case has already produced its warnings.
    if (cleared == 0) return {};
    return print_out(fmt::format("  {} held call(s) went with it — denied, because a removed channel can neither "
                                 "deliver an inbound message nor release a reply\n",
                                 cleared));
}

// The answer for a row whose handler is null. The verb is known and its flags have passed the
// check by then, so this differs from the did-you-mean given for an unknown word.
Result<void> not_available(std::string_view verb) {
    return failf("`tarn channel {}` is not available in this build", verb);
}

// One call as the verb handlers take it; it stays in the dispatcher's frame while the handler runs.
struct ChannelCall {
    // Held by value, so the handler works on data owned by this object and not by the caller of
    // channel_command. Handlers receive the object by reference and may move parts out, because
    // each call object is run once.
    ChannelContext context;
    ParsedArgs args;
    std::vector<std::string> words;  // as typed
    // Can differ from the row's name: after `tarn channel chat` this is "chat" while the row is
    // `thread`. Code that needs the table's name has to go through chancli_verb_name.
    std::string verb;                // as typed
};
using ChannelVerbFn = asio::awaitable<Result<void>> (*)(ChannelCall& c);

// Adapts a handler that takes the context and the parsed arguments. The handler is a template
// argument, so each use yields a separate plain function whose address can stand in the constexpr
// table. Awaiting inside the wrapper, rather than returning the handler's awaitable, keeps the
// wrapper's frame alive until the handler is done.
template <auto Fn>
asio::awaitable<Result<void>> with_args(ChannelCall& c) {
    co_return co_await Fn(c.context, c.args);
}
// For handlers that also need the words as typed, the form that chancli_repeated_flag_values reads
// to pick up a flag given more than once. The rows attachments and sandbox use it.
template <auto Fn>
asio::awaitable<Result<void>> with_words(ChannelCall& c) {
    co_return co_await Fn(c.context, c.args, c.words);
}
// For plain functions that do their work without suspending. They run to completion on the calling
// executor, and the wrapper only makes their result awaitable like the rest.
template <auto Fn>
asio::awaitable<Result<void>> sync_args(ChannelCall& c) {
    co_return Fn(c.context, c.args);
}
// The direction is fixed at compile time, so `enable` and `disable` get two table entries over one
// implementation and cannot drift apart. The handler never has to look at the typed verb to know
// which way to go.
template <bool On>
asio::awaitable<Result<void>> set_enabled(ChannelCall& c) {
    co_return chancli_set_enabled(c.context, c.args, On);
}
// Same scheme as set_enabled, except that chancli_block is itself a coroutine and has to be
// awaited.
template <bool Block>
asio::awaitable<Result<void>> block_verb(ChannelCall& c) {
    co_return co_await chancli_block(c.context, c.args, Block);
}
// Words and context are moved out of the call, which leaves those two members unspecified. That is
// fine because channel_command does not touch the call object after the handler returns, but code
// added after this await must not read them.
asio::awaitable<Result<void>> reply_verb(ChannelCall& c) {
    co_return co_await channel_reply_command(c.args, std::move(c.words), std::move(c.context));
}
// Takes no words, unlike reply_verb, so only the context is moved. The arguments stay in the call
// object, which outlives this await.
asio::awaitable<Result<void>> review_verb(ChannelCall& c) {
    co_return co_await channel_reviews_command(c.args, std::move(c.context));
}
// Ends in an error for each of the three retired verbs, so a script still using one sees a failure
// and not an empty success. The typed verb is passed on so that the text can fit the word that was
// used.
asio::awaitable<Result<void>> retired_queue_verb(ChannelCall& c) { co_return fail(chancli_retired_queue_text(c.verb)); }

// One verb of the family: its name, the words that stand for it, the flags it accepts (`checked`
// false: nobody here checks its flags) and its handler (null: not available). In the order the
// refusal hint names verbs that take a flag.
struct ChannelVerbRow {
    // The canonical name, and the only one verb_row matches. It also appears in refusals and
    // hints, so a user who typed an alias is answered with this name.
    std::string_view name;
    // Room for three aliases. Unfilled slots are empty views, which chancli_verb_name has to skip.
    // A fourth alias would need a larger array.
    std::array<std::string_view, 3> aliases;
    // Views one of the static lists above. An empty span on a checked row means that `--help` is
    // the only flag let through, as for `block` and `enable`.
    std::span<const std::string_view> flags;
    ChannelVerbFn run = nullptr;
    // When false, chancli_verb_flags gives no list and the flag check is skipped. The row's flags
    // also never show up in hints if its span is empty, as it is for `sandbox`.
    bool checked = true;
};

// Lookup takes the first match, so a name or alias must not occur in two rows. A new verb becomes
// reachable by its row alone, but it is suggested for a misspelling only if it is also put in
// kSuggestWords.
constexpr ChannelVerbRow kVerbs[] = {
    {"create", {"new", "add"}, kCreateFlags, &with_args<&chancli_create>},
    {"embed", {}, kJsonOnly, &with_args<&chancli_embed>},
    {"list", {"ls"}, kListFlags, &with_args<&chancli_list>},
    {"guardian", {}, kGuardianFlags, &with_args<&chancli_guardian>},
    {"reply", {}, kReplyFlags, &reply_verb},
    {"files", {}, kFilesFlags, &with_args<&chancli_files>},
    {"attachments", {}, kAttachmentsFlags, &with_words<&chancli_attachments>},
    {"share", {"link"}, kShareFlags, &with_args<&chancli_share>},
    {"limits", {}, kLimitsFlags, &with_args<&chancli_limits>},
    {"view", {}, kViewFlags, &with_args<&chancli_view>},
    {"review", {"reviews"}, kReviewFlags, &review_verb},
    {"calls", {"log", "audit"}, kLimitFlags, &with_args<&chancli_calls>},
    {"thread", {"conversation", "transcript", "chat"}, kLimitFlags, &with_args<&chancli_thread>},
    {"callers", {"who"}, kJsonOnly, &with_args<&chancli_callers>},
    {"requests", {}, kJsonOnly, &retired_queue_verb},
    {"approve", {}, kShareFlags, &retired_queue_verb},
    {"deny", {}, kJsonOnly, &retired_queue_verb},
    {"show", {"get", "info"}, kJsonOnly, &with_args<&chancli_show>},
    {"reap", {}, kReapFlags, &sync_args<&chancli_reap>},
    {"secret", {}, kSecretFlags, &with_args<&chancli_secret>},
    {"rm", {"remove", "delete"}, kYesOnly, &sync_args<&chancli_remove>},
    {"policy", {}, kPolicyFlags, &with_args<&chancli_policy>},
    {"invite", {}, kInviteFlags, &with_args<&chancli_invite>},
    {"block", {}, {}, &block_verb<true>},
    {"unblock", {}, {}, &block_verb<false>},
    {"enable", {}, {}, &set_enabled<true>},
    {"disable", {}, {}, &set_enabled<false>},
    {"sandbox", {}, {}, &with_words<&chancli_sandbox>, false},
};

// Matches canonical names only, so an alias must first be mapped by chancli_verb_name;
// `verb_row("ls")` gives null. The pointer refers to a static table and stays valid for the life
// of the program.
const ChannelVerbRow* verb_row(std::string_view name) {
    for (const ChannelVerbRow& row : kVerbs)
        if (row.name == name) return &row;
    return nullptr;
}

}  // namespace

// Builds the context a command gets when it is started from a shell. Neither variable is required:
// the folder falls back to the working directory, and the session id keeps its default value.
ChannelContext chancli_context_from_env() {
    ChannelContext ctx;
    // A variable that is set but empty counts as not set. Otherwise an empty path would be taken
    // as the folder and the fallback below would not run.
    if (const char* dir = std::getenv("TARNKIT_SESSION_DIR"); dir && *dir) {
        ctx.folder = dir;
    } else {
        std::error_code ec;
        // The overload with an error code is used because the other one throws, for example when
        // the working directory has been deleted.
        fs::path cwd = fs::current_path(ec);
        // The condition groups as (ec || cwd.empty()), since || binds tighter than the conditional
        // operator. On failure the relative path "." stands in, so later file calls still resolve
        // against the process's directory.
        ctx.folder = ec || cwd.empty() ? fs::path(".") : cwd;
    }
    if (const char* id = std::getenv("TARNKIT_SESSION_ID"); id && *id) ctx.session_id = id;
    return ctx;
}

std::string_view chancli_help_text() { return kHelp; }

// Maps a typed word to the name of its row: `delete` becomes `rm`, and `rm` stays as it is. An
// unknown word comes back unchanged as a view of the caller's own storage, so the caller must keep
// that string alive as long as it uses the result.
std::string_view chancli_verb_name(std::string_view word) {
    for (const ChannelVerbRow& row : kVerbs) {
        if (row.name == word) return row.name;
        // The empty slots of the alias array are passed over; without that test an empty word
        // would match the first row that has a free slot, which is `create`.
        for (std::string_view a : row.aliases)
            if (!a.empty() && a == word) return row.name;
    }
    return word;
}

// An empty optional means that flags are not to be checked here. It is returned for an unknown
// word, so that the caller can go on to its did-you-mean, and for a row that opted out. It expects
// the canonical name: an alias is not found and would go unchecked.
std::optional<std::vector<std::string>> chancli_verb_flags(std::string_view verb) {
    const ChannelVerbRow* row = verb_row(verb);
    if (!row || !row->checked) return std::nullopt;
    std::vector<std::string> flags(row->flags.begin(), row->flags.end());
    flags.emplace_back("--help");
    // std::unique drops only neighbouring duplicates, so the sort has to come first. It also gives
    // the returned list a fixed order that does not depend on how the tables are laid out.
    std::ranges::sort(flags);
    flags.erase(std::unique(flags.begin(), flags.end()), flags.end());
    return flags;
}

// Helps someone who put a real flag on the wrong verb by naming the verbs that do take it. For
// `--limit` on `show` the scan finds `calls` and `thread`, in table order, and both are listed.
// The result is empty when no other verb has the flag, so it can be appended to a refusal as it
// is.
std::string chancli_flag_of_hint(std::string_view verb, std::string_view flag) {
    std::vector<std::string_view> others;
    for (const ChannelVerbRow& row : kVerbs) {
        // The verb being refused is left out, since pointing the user back to the command that was
        // just turned down would be no help.
        if (row.name == verb || std::ranges::find(others, row.name) != others.end()) continue;
        if (std::ranges::find(row.flags, flag) != row.flags.end()) others.push_back(row.name);
    }
    // The separator in the join carries the closing and opening backticks, so that each name ends
    // up in its own quoted command while the format string supplies only the outermost pair.
    std::string hint;
    if (!others.empty())
        hint = fmt::format("\n  `{}` is a flag of `tarn channel {}`. It does nothing here.", flag,
                           fmt::join(others, "`, `tarn channel "));
    // This adds to the general hint and does not replace it. For `create --name` the user first
    // reads that `files` and `invite` take the flag, and then how to give a label.
    if (verb == "create" && flag == "--name")
        hint += "\n  the label is POSITIONAL here: `tarn channel create \"<label>\" --description \"…\"`, or pass "
                "`--label <text>`. Until this refusal existed `--name` was absorbed in silence and the channel got "
                "an auto-generated name like `amber-falcon-83f2`.";
    return hint;
}

// The common way from a typed id or label to a record. Its failures are kept apart in order: no
// word given, a file that exists but cannot be used, and no such channel, because each calls for a
// different next step by the user.
Result<ChannelRecord> chancli_resolve_channel(const fs::path& folder, std::optional<std::string_view> word) {
    // Handlers can pass on an absent positional without testing it themselves, and the wording
    // stays the same for the verbs that do so.
    if (!word) return fail("missing <channel> (an id like c_… or the channel's label)");
    ChannelStore store = chan_store_at(folder);
    if (auto found = chan_find(store, *word)) return std::move(*found);
    // Asked only after the lookup has failed. Without this step a damaged channel file would be
    // reported as a channel that does not exist, and the user might create a second one beside it.
    if (auto problem = chan_file_problem(store, *word))
        return failf("channel '{}' exists in {} but is BROKEN and serves nobody: {}", *word, store.dir.string(),
                     *problem);
    return failf("no channel '{}' in {} (try `tarn channel list`; a label shared by two channels resolves to neither "
                 "— use the id)",
                 *word, store.dir.string());
}

// Collects the values of a flag that may be given several times, in typed order, from the raw
// words and not from the parsed flags. For the name `allow`, the words `--allow text/plain
// --allow=image/png` give "text/plain" and "image/png". The name is passed without dashes.
std::vector<std::string> chancli_repeated_flag_values(std::span<const std::string> raw, std::string_view name) {
    const std::string bare = fmt::format("--{}", name);
    // The equals sign is part of the prefix, so that a longer flag starting with the same letters
    // is not mistaken for this one: `--file-note=x` does not match `--file=`.
    const std::string joined = bare + "=";
    std::vector<std::string> values;
    for (size_t i = 0; i < raw.size(); ++i) {
        const std::string& w = raw[i];
        if (w.starts_with(joined)) {
            // The joined form takes whatever follows the sign, including an empty string or a
            // value that starts with two dashes. The separate form below does not accept the
            // latter.
            values.push_back(w.substr(joined.size()));
        } else if (w == bare && i + 1 < raw.size() && !raw[i + 1].starts_with("--")) {
            // The index moves on past the value so that it is not examined again as a flag. A bare
            // flag at the end, or one followed by a word starting with two dashes, adds nothing:
            // `--allow --on` yields no value for `allow`.
            values.push_back(raw[++i]);
        }
    }
    return values;
}

// The two public printers differ in more than name: this one filters text for the terminal, the
// next writes its input untouched. Neither adds a newline, so the caller has to supply it.
Result<void> chancli_print(std::string_view text) { return print_out(text); }
Result<void> chancli_print_json(std::string_view json) { return print_raw(json); }

// Gives a short age from two millisecond timestamps, with at most two units. Divisions round down,
// so 119 seconds reads as "1m", and a zero timestamp is taken as not recorded.
std::string chancli_age_text(uint64_t time_ms, uint64_t now_ms) {
    if (time_ms == 0) return "unknown";
    // The values are unsigned, so a time ahead of `now_ms` would wrap to an enormous age. Clamping
    // makes it read "0s".
    const uint64_t d = now_ms > time_ms ? now_ms - time_ms : 0;
    if (d < 60'000) return fmt::format("{}s", d / 1000);
    if (d < 3'600'000) return fmt::format("{}m", d / 60'000);
    // Seconds left over from whole hours are turned into minutes. For d = 5,430,000 the hours are
    // 1, and 5430 % 3600 = 1830 seconds give 30 minutes, so the text is "1h 30m".
    if (d < 86'400'000) return fmt::format("{}h {}m", d / 3'600'000, (d / 1000 % 3600) / 60);
    // The same scheme one unit up. For d = 100,000,000 there is 1 day, and 100000 % 86400 = 13600
    // seconds give 3 hours, so the text is "1d 3h".
    return fmt::format("{}d {}h", d / 86'400'000, (d / 1000 % 86400) / 3600);
}

// Words the scope for people. The value `per_caller` is shown as "project", the spelling used on
// the command line.
std::string chancli_scope_text(const ChannelRecord& record) {
    const std::string scope = chan_scope(record);
    if (scope == "per_caller") return "project (every receiver starts sessions of their own)";
    if (scope == "singleton") {
        std::string current;
        // The record's own `scope` member is read again here, so a current session is looked up
        // only when the record itself says singleton and not merely because chan_scope answered
        // so.
        if (json_str(record, "scope") == "singleton") {
            const Json* sandbox = json_obj(record, "sandbox");
            const Json* sessions = sandbox ? json_obj(*sandbox, "sessions") : nullptr;
            // The running session is stored under the key "@singleton" in the `sessions` object of
            // `sandbox`. If a level is missing on the way, `current` stays empty and the text says
            // that no session exists yet.
            if (sessions) current = json_str(*sessions, "@singleton").value_or("");
        }
        if (!current.empty())
            return fmt::format("singleton — ONE session for everyone who calls, currently {}. If that session is "
                               "archived or deleted the next call creates a fresh one",
                               current);
        return "singleton — ONE session for everyone who calls. NONE EXISTS YET: the first call creates it, and a "
               "call after it is archived creates the next one";
    }
    // Whatever is neither of the two values above ends here, so a new scope needs its own branch
    // before this line or it will be described as a session door.
    return "session (a door into one session's context)";
}

// Tells apart a guardian that is off, one that is armed but has no matching policy, and one in
// force. In force requires that the policy was made for the present contract: with `contract_hash`
// "h2" and `policy_for` still "h1", the answer is armed_not_in_force until the two agree again.
GuardianState chancli_guardian_state(const ChannelRecord& record) {
    if (!chan_guardian_armed(record)) return GuardianState::off;
    const Json* g = json_obj(record, "guardian");
    auto hash = g ? json_str(*g, "contract_hash") : std::nullopt;
    auto policy_for = g ? json_str(*g, "policy_for") : std::nullopt;
    // Both values are tested for presence before they are compared; two absent optionals would
    // otherwise compare equal at the optional level. A present hash also implies that g is not
    // null, which makes the dereference of g valid here.
    if (hash && policy_for && *hash == *policy_for && json_obj(*g, "policy")) return GuardianState::in_force;
    return GuardianState::armed_not_in_force;
}

// Starts from chancli_guardian_state, so the sentence shown cannot disagree with the state used
// elsewhere. The hash and the service address are optional endings, giving for example "guarded
// (h1) via " and the address.
std::string chancli_guardian_text(const ChannelRecord& record) {
    const GuardianState state = chancli_guardian_state(record);
    if (state == GuardianState::off) return "off — every message is delivered unchecked";
    const Json* g = json_obj(record, "guardian");
    std::string hash_part;
    // A missing or blank hash leaves the ending out instead of printing empty parentheses.
    if (auto h = g ? json_str(*g, "contract_hash") : std::nullopt; h && !trim(*h).empty())
        hash_part = fmt::format("  ({})", *h);
    std::string service_part;
    // The service is mentioned only when one is configured and has a `url` string; without it the
    // sentence simply ends earlier.
    if (const Json* svc = chan_guardian_service(record))
        if (auto url = json_str(*svc, "url")) service_part = fmt::format(" via {}", *url);
    if (state == GuardianState::armed_not_in_force)
        return fmt::format("guarded but NOT in force — contract not compiled yet, so every call is refused{}{}",
                           hash_part, service_part);
    return fmt::format("guarded{}{}", hash_part, service_part);
}

// Reads a text given either inline or through the matching flag with the suffix `-file`. There are
// three results: an error when the file cannot be used, a text, or an empty optional when neither
// flag has a value. Callers must keep the last apart from an error, since it means that the user
// did not ask for a change.
Result<std::optional<std::string>> chancli_text_or_file_flag(const FlagMap& flags, std::string_view name) {
    const std::string file_flag = fmt::format("{}-file", name);
    // The file form is looked at first, so it wins when both are given. An empty path is treated
    // as absent and falls through to the inline flag.
    if (auto path = args_value_of(flags, file_flag); path && !path->empty()) {
        auto text = plat::read_private_file(*path);
        if (!text) return failf("--{}-file {}: {}", name, *path, text.error().message);
        // The read has two layers: the outer result fails on a read error, and the inner optional
        // is empty when there is no such file. Both must be tested before the double dereference
        // below, and each gets its own message.
        if (!*text) return failf("--{}-file {}: no such file", name, *path);
        if (!is_valid_utf8(**text)) return failf("--{}-file {}: the file does not hold valid UTF-8 text", name, *path);
        return std::optional<std::string>(std::move(**text));
    }
    // An empty inline value counts as not given, so passing an empty string cannot be used to
    // blank out a stored text.
    if (auto v = args_value_of(flags, name); v && !v->empty()) return std::optional<std::string>(*v);
    return std::optional<std::string>();
}

// Parameters are taken by value because a coroutine can outlive the caller's temporaries;
// references could dangle after the first suspension.
asio::awaitable<Result<void>> channel_command(std::vector<std::string> words, ChannelContext context) {
    // The extra boolean names keep the parser from swallowing the word after them: in `create
    // --project demo`, "demo" stays a positional and is not taken as the value of `--project`.
    const ParsedArgs args = parse_cli_words(words, kExtraBooleans);
    // An owned copy on purpose. For an unknown word `name` below is a view of this string, so it
    // has to live in the coroutine frame as long as `name` is used.
    const std::string verb = args.positionals.empty() ? std::string() : args.positionals[0];
    const std::string_view name = chancli_verb_name(verb);

    if (!verb.empty()) {
        // Flags are judged before a handler is entered, so a mistyped flag stops the command
        // before it has changed anything. For an unknown word or an unchecked row there is no
        // list, and control simply passes on.
        if (auto accepted = chancli_verb_flags(name)) {
            FlagRules rules = flag_rules_new(fmt::format("tarn channel {}", name), std::move(*accepted));
            // The lambda captures a view, which is valid because the rules object dies before
            // `verb` does and table names are static.
            rules.extra_note = [name](std::string_view flag) { return chancli_flag_of_hint(name, flag); };
            // The check reads the words as typed, which is why they must not be moved into the
            // call object until later.
            if (auto checked = flag_rules_check(rules, words); !checked) co_return std::unexpected(checked.error());
        }
    }

    if (verb.empty() || verb == "help" || verb == "--help" || verb == "-h") co_return print_out(kHelp);
    // Looks up the canonical name, so an alias reaches the same row as the verb it stands for.
    // Null is the sign of an unknown word and leads to the suggestion at the end.
    if (const ChannelVerbRow* row = verb_row(name)) {
        if (!row->run) co_return not_available(name);
        // The words are given away here, while the arguments and the verb are copied. `name`
        // remains usable because it views `verb` or the table, never an element of `words`.
        ChannelCall call{std::move(context), args, std::move(words), verb};
        // Awaited here and not returned as an awaitable: the handler holds a reference to `call`,
        // which lives in this frame and has to stay until the handler has finished.
        co_return co_await row->run(call);
    }
    // The typed verb is shown, not a table name, since no row matched it. A tie between equally
    // close suggestions goes to the word that stands earlier in kSuggestWords.
    co_return fail(unknown_word_message("channel command", verb, "channel ", kSuggestWords, "`tarn channel --help`"));
}

// The entry for a command line start, which differs from channel_command only in taking the
// context from the environment. A caller that already knows the folder and session should use
// channel_command directly. An asio awaitable starts lazily, so the environment is read when this
// is awaited and not when it is called.
asio::awaitable<Result<void>> channel_cli_command(std::vector<std::string> words) {
    co_return co_await channel_command(std::move(words), chancli_context_from_env());
}

}  // namespace tarn::channel
