#include "cli/helptables.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "base/args.hpp"
#include "cli/commands.hpp"

namespace tarn::cli {

namespace {

constexpr TerseHelp kTerseHelp[] = {
    {"logout",
     R"TXT(tarn logout — sign this computer out

Stops the daemon, then deletes the stored credential (credentials.json) and the .env file in
the state directory. There is no undo and no prompt: this computer leaves every workspace it
served until somebody logs in again, and every encrypted session on it stops being readable
until `tarn login` runs again.

Sign back in with `tarn login`.
)TXT"},
    {"login",
     R"TXT(tarn login [url] — approve this machine in a browser

Prints a short code and an address, shows a QR code, opens a browser if it can, and waits while
you approve on ANY device. The credential is delivered to this process, never to the browser.

Options:
  [url], --server <url>   the Vexil server to log in to
  --workspace <id>        the workspace to connect this machine to; login FAILS rather than
                          binding it to another one approved elsewhere
  --no-browser            print the address and the code only; open nothing
  --browser               open a browser even without a graphical session
  --token <token>         store a token you already hold (unattended machines, CI); such a
                          token does NOT rotate, a device login does
  --qr                    show the QR code even when the output is not a terminal
  --no-qr                 never show the QR code
)TXT"},
    {"whoami",
     R"TXT(tarn whoami — the account and workspace this machine is logged in as

Takes no options. For the sessions and machines around you, use `tarn session whoami`.
)TXT"},
    {"fix",
     R"TXT(tarn fix [--dry-run] - repair what can be repaired; print what only you can do

Reads the same findings as `tarn doctor` and repairs the ones that need no decision from you.
It never runs a login, never chooses a workspace and never restarts a running daemon: those
are printed as the command for you to run.

Options:
  --dry-run   say what would be repaired; change nothing
)TXT"},
    {"doctor",
     R"TXT(tarn doctor [--json] [--explain] - what is wrong with THIS machine, and the command to fix it

The headline is mesh truth: whether the workspace roster carries this machine as PRESENT. A
running process, a credential file and a quiet log say nothing about that, so they come after.

Exit code: 0 nothing wrong · 1 a defect · 2 UNKNOWN (something could not be measured, which is
never read as a pass).

Options:
  --json      the findings as data
  --explain   ask QIRO to name the fault behind the recent incidents
)TXT"},
    {"status",
     R"TXT(tarn status — daemon + login status (alias for `tarn daemon status`)

Takes no options. Read-only: it reports, and exits 0 whatever it reports.
)TXT"},
    {"list",
     R"TXT(tarn list — active tunnels and their public URLs

Takes no options. Each row shows the tunnel's name, status, local target, request count, access
tier and public URL; tunnels that check no visitor are listed again below the table.
Remove one with `tarn unexpose <name>`.
)TXT"},
    {"ls",
     R"TXT(tarn ls — alias for `tarn list`: active tunnels and their public URLs

Takes no options. Each row shows the tunnel's name, status, local target, request count, access
tier and public URL; tunnels that check no visitor are listed again below the table.
Remove one with `tarn unexpose <name>`.
)TXT"},
    {"shared",
     R"TXT(tarn shared — everything shared with you, plus pending invitations

Options:
  --json   the same as data
)TXT"},
    {"workspaces",
     R"TXT(tarn workspaces — what THIS computer serves: workspace · role

Options:
  --json   the same as data

`tarn workspace list` answers a different question: every workspace your ACCOUNT can reach,
served here or not.
)TXT"},
    {"hosts",
     R"TXT(tarn hosts — every machine in this workspace you can reach

Each row prints a copyable `tarn ssh <host> …` command for that machine.

Options:
  --json   the same as data
)TXT"},
    {"expose",
     R"TXT(tarn expose <port|host:port> [--name N] — publish a local port

The daemon opens the tunnel and keeps it; every run says which access tier the port got.

Options:
  --name <name>          the tunnel's name (shown by `tarn list`)
  --tunnel-url <url>     the tunnel service to use
  --token <token>        the token to open the tunnel with
  --tunnel-host <host>   the host name to ask for

Access (one tier; the first given wins in this order):
  --public               anyone, no secret at all
  --owner                only you, signed in
  --workspace            any signed-in member of this workspace
  --access <a@x,b@y>     only these people, signed in
  (none)                 link: anyone with the URL (the URL IS the secret)

A gated tier (owner, workspace, people) is enforced twice: the edge signs the visitor in, and
this daemon re-checks every request before your port sees it.
)TXT"},
    {"unexpose",
     R"TXT(tarn unexpose <name> — remove one tunnel

<name> is the name shown by `tarn list`.
)TXT"},
    {"start",
     R"TXT(tarn start [dir] — start or resume an agent session on a machine

`tarn` with no command does the same. The directory is given with -d; a word without a flag is
not read.

Options:
  -d, --directory <dir>   the directory a new session works in (default: this directory when the
                          session runs on this computer; on another machine, that machine's home
                          directory)
  -m, --machine <name>    the machine: its id, or a part of it that names one machine (needed when
                          the workspace has more than one)
  -a, --attach <ref>      attach to a session anywhere in the workspace (its id or a prefix)
  -r, --resume <id>       resume that session on the machine
  -n, --new               start a new session instead of offering the resume menu
  --agent <name>          the agent of a new session: claude (default), codex or pi

Leaving the console (Ctrl-D) never stops the session.
)TXT"},
    {"install",
     R"TXT(tarn install <runtime|tool>… — put an agent runtime or a missing CLI tool on THIS computer

Runtimes: claude, codex, pi. Tools: the command-line programs this platform assumes that can be
installed without root. Nothing needs root: everything goes under your own user. Without a name
(and without --all) it reports what is installed and what is not.

Options:
  --list    only report what is installed and what is not; names are ignored
  --all     install the runtimes this machine was set up with; names are ignored
  --force   run a runtime's installer even when this computer's `node` is too old for it
  --json    print one JSON document instead of the text lines
)TXT"},
    {"update",
     R"TXT(tarn update — bring THIS machine's connector up to the latest published release

USAGE
  tarn update                    What this machine runs, what the release offers, what it costs
  tarn update --yes              Apply it
  tarn update --allow-downgrade --yes
                                 Install an OLDER published release deliberately
  tarn update --pin              HOLD this machine on the build it is running now
  tarn update --pin <ver>[@<commit>]
                                 Hold it on a version, or on one exact build
  tarn update --unpin            Release the hold

A PIN BEATS the channel, the rollout percentage and auto-apply, so nothing installs over it by
hand or by itself until you --unpin. Reach for it when this box carries work the published
release does not have yet: a bare --pin asks the running daemon for its version AND commit and
holds that exact build, which is the only form that helps when two different builds share one
version string — a version alone is a SET of builds and --allow-downgrade cannot separate them,
because they compare equal. A pin needs no network and no credential: policy is local.

Fetches the release manifest from this machine's own login server, verifies the archive against
the manifest's sha256 pin, confirms the staged binary reports the build the manifest names,
stands up a rescue node, swaps, restarts, and then checks WHICH build answered the control
socket. Anything else rolls back automatically and this command exits NON-ZERO.
It never reports success on "the update was started".

WHAT IT COSTS, measured (#0306): the daemon restarts, so one in-flight agent turn drains (~10s)
and `tarn session send` is refused for about 19s. Sessions RESUME on the same transcript
afterwards — no session is deleted and no context is lost.

THIS MACHINE ONLY. To update a machine you are not on, `tarn fleet roll -m <machine>` asks it to
update itself — but that reports the upgrade STARTED, not that it finished, and a machine's build
commit does not cross the mesh yet (#0311), so there is currently no way to confirm afterwards
that a remote update worked. Treat it as a request, not a result.

RELATED
  tarn self check                Read-only verdict from the signed update catalog
  tarn machine swap <binary>     Same swap, from a binary you already have (no manifest)
)TXT"},
    {"federate",
     R"TXT(tarn federate — run the federation connector in the foreground

No flags. It is configured from the FED_* environment variables and runs until it is stopped.

  tarn federate status   what the connector last found of each guardian audit chain on this
                         computer (exit 1 when one is broken)
)TXT"},
    {"gui",
     R"TXT(tarn gui — open the Tarnkit menu-bar control panel (macOS)

Takes no options and does not return.
)TXT"},
};
static_assert(std::size(kTerseHelp) == 18);

constexpr std::string_view kFamilyWords[] = {
    "ssh",     "scp",     "proxy",    "agent",   "apps",     "chat",     "crew",   "feature", "fleet",
    "gate",    "gates",   "invitation", "invite", "issue",   "issues",   "brief",  "briefing", "lab",
    "library", "machine", "nav",      "navigator", "device", "devices",  "provider", "release", "self",
    "serve",   "service", "svc",      "skills",  "workflow", "workflows", "daemon", "proc",    "process",
    "rescue",  "sandbox", "attach",   "detach",  "studio",   "help",
};
static_assert(std::size(kFamilyWords) == 42);

constexpr std::string_view kDaemonUsage = R"TXT(tarn daemon <start|stop|status|restart|install|uninstall|auth|codex-auth>

  The one-workspace shorthand for `tarn machine`. `tarn machine --help` is the full surface.

  start [--no-agents]   run this computer as a machine, supervised
  stop                  stop it (agents are drained first)
  restart               stop then start — picks up a new binary or config
  status                is it running, and what is it serving
)TXT";

bool one_of(std::string_view w, std::initializer_list<std::string_view> words) {
    return std::ranges::find(words, w) != words.end();
}

}  // namespace

std::span<const TerseHelp> terse_help_table() { return kTerseHelp; }

std::span<const std::string_view> help_family_words() { return kFamilyWords; }

std::optional<std::string_view> command_help_text(std::string_view word) {
    for (const TerseHelp& row : kTerseHelp) {
        if (row.word == word) return row.text;
    }
    return std::nullopt;
}

std::optional<std::string> builtin_command_help(const std::string& first, const std::vector<std::string>& rest) {
    if (!args_have_help_flag(rest)) return std::nullopt;
    if (std::ranges::find(kFamilyWords, first) != std::end(kFamilyWords)) return std::nullopt;
    if (auto text = command_help_text(first)) return std::string(*text);
    return std::nullopt;
}

std::optional<HelpFn> family_help(std::string_view first, std::span<const std::string> rest) {
    if (!args_have_help_flag(rest)) return std::nullopt;
    std::string_view verb;
    for (const std::string& w : rest) {
        if (!w.starts_with("-")) {
            verb = w;
            break;
        }
    }
    if (one_of(first, {"workspace", "ws"}) && one_of(verb, {"select", "sel", "current", "which", "where"})) {
        return std::nullopt;
    }
    if (first == "session" && one_of(verb, {"steer", "autopilot", "auto-pilot"})) return std::nullopt;
    if (one_of(first, {"org", "orgs"}) && one_of(verb, {"policy", "mount"})) return std::nullopt;

    const CommandRow* row = find_command(dispatch_table(), first);
    if (!row) row = find_command(root_table(), first);
    if (!row || !row->help) return std::nullopt;
    return row->help;
}

std::string_view daemon_usage_text() { return kDaemonUsage; }

void daemon_usage() {
    std::fwrite(kDaemonUsage.data(), 1, kDaemonUsage.size(), stdout);
    std::fflush(stdout);
}

}  // namespace tarn::cli
