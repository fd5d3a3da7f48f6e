/*
 * Keeps the account commands' help pages as compile-time text and hands them out by two routes:
 * account_help_text finds a page by its name in kPages, and a set of accessors returns one fixed
 * page each. Both routes return views of the same constants, so a page reads the same whichever
 * way it is fetched. The views point into string literals, which live as long as the program, so a
 * caller may keep them without copying. Nothing here is ever written to, so calls may come in any
 * order and from any thread. A new page needs its constant and a row in kPages before the lookup
 * can find it.
 */
#include "account/help.hpp"

namespace tarn::account {

namespace {

// Line breaks and spaces inside a raw literal are part of the page, so the title starts right
// after the opening parenthesis; moving it to the next line would add a blank first line. The
// meanings of `select`, `use`, `attach` and `detach` are told again in kSelectHelp, kAttachHelp
// and kDetachHelp, so a change to one of those commands touches this page as well as its own.
constexpr std::string_view kWorkspaceHelp = R"TXT(tarn workspace — manage workspaces

workspace create <name>            create a workspace (you become the owner)
workspace list                     list workspaces you belong to (ROLE shows which)
workspace info <workspace-id>      show one workspace (derived from list)
workspace current                  which workspace your commands act on, and WHY that one
workspace select <workspace-id>    act on that one from now on (--shell for this shell; --clear to undo)
workspace use <workspace-id>       MOVE this machine into that workspace (re-approve in a browser)
workspace attach <workspace-id>    ADD that workspace beside the one it has (an alias of
`tarn machine attach` — ONE implementation, see it for flags)
workspace detach <workspace-id>    stop serving it: removes the attachment AND closes the
live connection
workspace members ...              manage who is in a workspace (see `members help`)
workspace prompt [get|set|clear]   the system prompt EVERY session here inherits (owner/admin to set)

DANGER ZONE — owner only, and you must have signed in within the last 10 minutes.
workspace archive <workspace-id>   make it READ-ONLY: it leaves the list, sessions and files stay
readable, and every write is refused — including from a machine
still holding a token. Reversible.
workspace unarchive <workspace-id> let it be written to again
workspace delete <id> --confirm <id>   DESTROY it and everything in it. No undo. Prints a per-class
report and exits NON-ZERO if any class could not be confirmed
erased, so a script cannot read a partial wipe as a success.
(to delete your whole account: `tarn account delete --confirm <your-email>`)

`select` CHOOSES among what this computer already serves — no approval, no restart, nothing about the
machine changes; it only decides which attachment your commands use. `use` MOVES the machine itself.
Reach for `select` to work across workspaces from one shell, and `use` to re-home the computer.

`use` MOVES, `attach` ADDS. A machine's credential is scoped to one workspace, so `use` re-enrolls
rather than editing a setting — pointing it elsewhere without a new approval would only stop the
daemon connecting. `attach` gets the workspace its OWN credential, keeping the first one, so one
computer can serve several (`tarn workspaces` lists what this box serves; `list` above is what your
ACCOUNT can reach, with a THIS COMPUTER column showing which of them are served here).

You may attach this computer to a workspace YOU OWN. For somebody else's, attaching gives THEIR
members a shell here, so it takes their consent too: ask an owner there for `tarn machine key mint`
and attach with `--key <code>` (#0376).

Options: --json   --server <url>   --no-browser   --no-qr
)TXT";

// The `--service` and `--scope` rules appear here and, in other words, in kPermissionHelp, because
// a permission grant mints a token too. Both pages must agree that a scope can only narrow access
// and that an object without a label is refused. The page also fixes where output goes: the token
// itself is kept apart from its metadata, which is said to go to stderr, so that a script can
// capture the token alone.
constexpr std::string_view kTokenHelp = R"TXT(tarn token — manage scoped agent tokens

token create [--workspace W] [--permission read|read_write|admin]
[--service S]... [--scope L]... [--role R]... [--name N] [--client-id C]
[--expires-in SECONDS]      mint a token (prints the token; metadata on stderr)
token list [--workspace W]               list your tokens
token revoke <jti>                       revoke a token by its jti

--service confines which SERVICES this token may call. --scope confines which DATA it may
touch: the token reaches only objects whose config.scope is one of the labels given, an
unlabelled object is REFUSED, and the confinement outranks any permission later granted on
the object. Both are repeatable and comma-splittable; omit either for no confinement.

Options: --json   --server <url>
If --workspace is omitted and you own exactly one, it is used.
)TXT";

// The page promises scripts a non-zero exit from `verify` for as long as the ownership proof is
// missing, so that exit code and this text have to change together. The split between the two DNS
// records matters to the reader: with the CNAME alone traffic arrives, yet nothing is served until
// the TXT record proves ownership.
constexpr std::string_view kDomainHelp = R"TXT(tarn domain — serve a tunnel on a hostname you own (a CNAME, like GitHub Pages)

domain add <hostname> --tunnel <id>   claim it; prints the two DNS records to publish
domain verify <hostname>              check the ownership TXT, then get a certificate
domain list [--tunnel T]              every domain on this account + its state
domain show <hostname>                one domain in full, with the records and the commands
domain remove <hostname>              detach it and release its certificate

Two records, two jobs. The CNAME makes traffic ARRIVE at the tunnel; the TXT at
_vexil-challenge.<hostname> proves the domain is YOURS, and nothing is served until it does.
`verify` EXITS NON-ZERO while the proof is missing, so a script cannot mistake a refusal for
a success. It is also the re-validation command — safe to run again at any time.

Revoking the tunnel behind a domain detaches the domain and releases its certificate.

Options: --json   --server <url>
)TXT";

// The exit codes listed for `doctor` are a contract for scripts, and their wording sets an order:
// 2 applies when nothing is broken, so one broken URL beside one unreachable URL exits 1, while
// the unreachable one alone exits 2. The limits quoted here, such as the 90 idle days and the 3
// idle minutes, are plain text tied to no constant in the code, so a change to either has to be
// carried over by hand. Quotes and backticks in the curl example need no escaping in a raw
// literal.
constexpr std::string_view kTunnelHelp = R"TXT(tarn tunnel — the public URLs this account owns, and which of them SURVIVE a re-publish

tunnel list                     every URL on this account + whether it is retained
tunnel doctor                   ASK every URL whether it serves, and say what to do about each
tunnel revoke <tunnel-id>       stop serving this URL for good (410 from then on)
tunnel retain <tunnel-id>       KEEP this URL: re-publishing the same name reuses it
tunnel release <tunnel-id>      stop keeping it — the next re-publish mints a fresh URL

`doctor` is the one that answers "is it broken?" — `list` cannot. It probes each URL and reads
WHO answered, so it tells a dead tunnel apart from a live one whose directory has no index.html.
Exit code: 0 all well · 1 something BROKEN · 2 nothing broken but a URL could not be reached
(never folded into 0 — an estate you failed to reach is not a healthy one).
--json          the same verdicts as data
--revoke-dead   reclaim ONLY rows the platform itself says are dead; needs --yes, and never
touches a tunnel that merely has no mount right now, nor one it could not probe

A NAMED url (`tl-<name>-<rand>`) is minted FRESH each time you publish, so a link you handed out
stops working once the mount behind it is taken down. `retain` makes it a fixed point: the oldest
retained label for that name wins, however many times you re-publish, on whatever machine.

Retain it ONCE, AFTER you publish. You do not have to decide at creation time, and an already-
shared URL is the normal thing to retain — that is the whole point of the verb.

An UNLISTED url (`tl-<22 hex>`, what any gated mount gets) CANNOT be retained: its label IS the
capability that gates it, not a name, so keeping it would mean keeping the secret alive. Refused.

STATE `live` means ONLY that the registry row is not revoked. It is NOT a claim that the URL
serves anything. A row is revoked just by a clean `tarn unexpose`, so every crash, closed laptop
and retired machine leaves one behind, and retention reclaims it only after 90 days idle.
Measured 2026-10-28 on one account: 209 rows read `live` and 126 of them served nothing.

To find out whether a URL actually serves, ASK it — and read WHO answered, not the status code:
curl -sD- https://tl-<id>.tunnels.vexil.dev/ -o /dev/null | grep -iE '^(HTTP|content-type|referrer-policy)'
A 404 with a `referrer-policy` header is the MOUNT saying your directory has no index.html (the
tunnel is fine); with `application/json` it is the file plane wanting a capability in the URL (also
fine); with neither it is the edge saying no such tunnel. A tunnel sleeps after 3 idle minutes and
wakes per request, so `tarn machine status` reporting fewer tunnels than `tarn serve list` has
mounts is NORMAL. Full table: `tarnkit/references/tunnel.md`.

Options: --json   --server <url>
)TXT";

// Explains grants in terms of tokens, since a grant mints one and a revoke takes a `jti` just as
// `token revoke` does. Options shared with `token create` are listed on both pages, so an option
// added to one usually has to be added to the other. The scope check is described as coming before
// permissions, which is why it can override a grant made on an object.
constexpr std::string_view kPermissionHelp = R"TXT(tarn permission — view/grant/revoke authority

In vexil-mesh an agent's authority IS its token scope (permission level + service whitelist +
roles), fixed at mint time. So a 'grant' mints a scoped token and a 'revoke' revokes it.

permission list [--workspace W]          view granted authority (token scopes)
permission grant --permission P [--workspace W] [--service S]... [--scope L]...
[--role R]... [--name N] [--expires-in SECONDS]
grant authority (mints a scoped token)
permission revoke <jti>                  revoke a grant (revokes the token)

--scope confines the grant to DATA carrying that label, e.g. one advisor to their own book:
tarn permission grant --permission read_write --scope advisor-7 --name "Maya"
It can only ever DENY — it is checked before permissions, so it also overrides a grant made
on the object itself, and an object with no label is refused rather than allowed.

Options: --json   --server <url>
)TXT";

// `whoami` is described here as an alias but has no row of its own in kPages, so
// account_help_text("whoami") finds nothing while "user" returns this page.
constexpr std::string_view kUserHelp = R"TXT(tarn user — show the logged-in identity

user show        show user id (from the session token) + owned workspaces
whoami           alias for `user show`

Configure credentials/server with `login` / `logout`. (Email is not carried by the session
token, and there is no server-side user-profile endpoint.)

Options: --json   --server <url>
)TXT";

// States the handle rule that a user must meet (a-z, 0-9 and "-", 3 to 32 characters) and the 409
// for a taken one. These are copies in prose, so they have to follow whatever check the command
// relies on.
constexpr std::string_view kProfileHelp = R"TXT(tarn profile — your @handle in the user directory

profile show                    your handle + display name
profile set-handle <handle>     claim it (a-z 0-9 -, 3-32 chars); 409 if taken
profile set-name "<name>"       your display name
profile clear-handle            release it — you stop being findable by handle

Others invite you with `tarn workspace members add @<handle>`. Resolution is EXACT match only:
there is no way to list or search handles, deliberately.
)TXT";

// The lookup name is "members", although the command is typed `tarn workspace members`. `members
// add` has two outcomes, a member or a pending invite, and the second one is answered by the
// invited person with the commands in kInvitationHelp.
constexpr std::string_view kMembersHelp = R"TXT(tarn workspace members — who is in a workspace

members list [-w <ws>]                    the roster + any pending invites
members add <email> [--role <role>] [-w]  add a member, or INVITE them if they have no account yet
members role <email> <role> [-w]          change an existing member's role
members remove <email> [-w]               remove a member, withdraw an invite, or leave yourself

Roles: owner | admin | member | viewer   (default for `add`: member)
owner/admin  manage the roster and hold admin authority
member       read-write
viewer       read-only

Removing a member revokes their workspace tokens and closes their live connections immediately.

Options: -w/--workspace <ws> (default: your credential's workspace)   --json   --server <url>
)TXT";

// The other half of `members add`: that page is for the person who invites, this one for the
// person invited. Both commands take the workspace id and not a name.
constexpr std::string_view kInvitationHelp = R"TXT(tarn invitation — respond to a workspace invitation

invitation accept <workspace-id>    join the workspace at the invited role
invitation decline <workspace-id>   refuse it (the inviter is told)

See pending invitations with `tarn shared`.
)TXT";

// The custom TXT delimiter is needed here: the `eval` example contains a closing parenthesis
// followed by a double quote, which would end a literal written with plain R"( and break the
// build. The numbered precedence is an ordered rule, not a list of options. With both
// $TARNKIT_WORKSPACE and a stored selection set, the variable wins, and a `--workspace` on the
// command beats both.
constexpr std::string_view kSelectHelp = R"TXT(tarn workspace select — choose which workspace your COMMANDS act on

USAGE:
tarn workspace select <workspace>     use it from now on, in every shell on this computer
tarn workspace select <workspace> --shell   …print an eval-able line for THIS shell instead
tarn workspace select --clear         go back to this computer's default workspace
tarn workspace current                show which workspace is effective, and why

Only a workspace this computer is already attached to can be selected — the credential IS
the attachment, so selecting grants nothing and can reach nowhere new. `tarn workspaces`
lists them; `tarn machine attach <ws>` adds one.

PRECEDENCE (first one that answers wins):
1. --workspace <ws> on the command
2. $TARNKIT_WORKSPACE            — set inside an agent session, so an agent stays in its own
3. your selection                — this command
4. the default attachment        — the workspace this machine enrolled in

A child process cannot change its parent shell's environment, so --shell PRINTS a line
rather than pretending to export one:
eval "$(tarn workspace select ws-lab-1a2b --shell)"

`select` is not `use`. `tarn workspace use` MOVES this machine into a workspace — a device
re-enrolment with a browser approval. `select` changes nothing about the machine.
)TXT";

// Covers `attach` and `detach` together and names `tarn machine attach` as the one implementation,
// so a flag that changes there has to be changed here too. `--restart` stays listed although it
// has no effect, because printed commands still carry it and a reader will look it up.
// `--no-agent` is spelled out as not read-only because remote shell is still accepted under it.
constexpr std::string_view kAttachHelp = R"TXT(tarn workspace attach — serve ANOTHER workspace from this computer

USAGE:
tarn workspace attach <workspace> [--no-agent] [--key <code>] [--no-restart]
tarn workspace detach <workspace> [--no-restart]
tarn workspaces

This is an ALIAS of `tarn machine attach` — one implementation, so the two spellings cannot
drift apart or be gated differently. `tarn machine --help` is the full description.

This computer keeps the workspace `tarn login` gave it and ADDS another, with its own
credential and its own connection. It appears in the new workspace as the SAME machine,
because the machine id does not change — which is what a second TARN_HOME cannot do.

WHOSE WORKSPACE (#0376):
one you OWN              attach directly; no browser, no approval. The credential is
derived from the one this computer already holds.
somebody ELSE'S          needs their consent, not just yours: attaching gives that
workspace a SHELL on this computer, and its members are not
people you chose. Ask an owner there for `tarn machine key mint`
and attach with --key <code>.

FLAGS:
--no-agent     serve this workspace with COMMANDS ONLY: `tarn ssh` works, agent
sessions are refused. The role is per attachment, so the same computer
can host agents for one workspace and only take commands for another.
NOT read-only — it still accepts remote shell.
--key <code>   redeem a contribution key: the way to attach to a workspace you do not own.
--no-restart   save the attachment WITHOUT serving it yet. By default the daemon is cycled
for you, because a recorded-but-unserved workspace looks identical to a
working one and waits forever on a command nobody knew to run. Use this when
the box has live sessions and you want to choose the moment; it prints what
is left to do.
--restart      accepted and does nothing — this is the default now. Kept because it is what
the app's connect cards print.

`tarn workspace detach <ws>` removes the attachment AND closes the live connection, so the
computer leaves immediately. If the live half cannot be closed, the daemon is cycled to
finish the job rather than leaving you a sentence to act on.

To move this machine instead of adding a workspace, use `tarn workspace use <ws>`.
For a second PERSON on this computer, use a second TARN_HOME — the OS user is the
isolation boundary there, and an attachment is not.

)TXT";

// A short usage text, where the other pages open with a title line. It holds a limit that the
// longer descriptions of `detach` in kWorkspaceHelp and kAttachHelp leave out: the computer's own
// workspace cannot be detached, and `tarn logout` is the command for that.
constexpr std::string_view kDetachHelp = R"TXT(usage: tarn workspace detach <workspace> [--no-restart]
  Removes the attachment AND closes the live connection, so the computer leaves
  that workspace immediately. The workspace itself, and anything in it, is untouched.
  If the live half cannot be closed the daemon is cycled to finish the job;
  --no-restart leaves that to you and says so.
  You cannot detach this computer's OWN workspace — that is `tarn logout`.
)TXT";

// One row of the lookup table. Both members are views of literals, so a row owns nothing and the
// whole table can be built at compile time.
struct Page {
    std::string_view name;
    std::string_view text;
};

// Names are single words without the leading `tarn` or a parent command, and they must stay
// unique: the lookup stops at the first match, so a second row with the same name could never be
// reached. Apart from that the order of rows has no effect on the result. The array takes its size
// from the rows, so adding one needs no count to be updated.
constexpr Page kPages[] = {
    {"workspace", kWorkspaceHelp},
    {"token", kTokenHelp},
    {"domain", kDomainHelp},
    {"tunnel", kTunnelHelp},
    {"permission", kPermissionHelp},
    {"user", kUserHelp},
    {"profile", kProfileHelp},
    {"members", kMembersHelp},
    {"invitation", kInvitationHelp},
    {"select", kSelectHelp},
    {"attach", kAttachHelp},
    {"detach", kDetachHelp},
};

}  // namespace

// Scans kPages from the top and compares whole names, case included. "members" matches at the
// eighth row and returns kMembersHelp, while "Members" and "workspace members" match nothing. A
// linear scan is enough for a table of this size.
std::optional<std::string_view> account_help_text(std::string_view name) {
    for (const Page& p : kPages) {
        if (p.name == name) return p.text;
    }
    // Reached for an unknown name and also for an empty one, since no row has an empty name. The
    // caller can thus tell a missing page from a page with text.
    return std::nullopt;
}

// The accessors from here on skip the table, so they cannot miss and need no optional: a caller
// that knows its page at compile time has no failure to handle. Because they name the constants
// directly, renaming or removing a row in kPages does not affect them, and a page dropped from the
// table would still be returned here.
std::string_view workspace_help() { return kWorkspaceHelp; }
std::string_view token_help() { return kTokenHelp; }
std::string_view domain_help() { return kDomainHelp; }
std::string_view tunnel_help() { return kTunnelHelp; }
std::string_view permission_help() { return kPermissionHelp; }
std::string_view user_help() { return kUserHelp; }
std::string_view profile_help() { return kProfileHelp; }
std::string_view members_help() { return kMembersHelp; }
std::string_view invitation_help() { return kInvitationHelp; }
std::string_view select_help() { return kSelectHelp; }
std::string_view attach_help() { return kAttachHelp; }
// Returns the same text as account_help_text("detach"); the name differs from its neighbours
// because that text is a usage message and not a full page.
std::string_view detach_usage() { return kDetachHelp; }

}  // namespace tarn::account
