/*
 * Takes a whole command line to the code that runs it and returns a numeric status.
 * dispatch_command_line first installs the hooks that the issue code relies on, then tries three
 * routes in order: a help answer, a row of the dispatch table, and finally cli_run with the line
 * unsplit. The first route that applies ends the run. Alongside it stand the top-level help text
 * and the messages for retired words, which are handed out as views of constant text and printed
 * by whoever asks for them.
 */
#include "cli/dispatch.hpp"

#include <cstdio>

#include "cli/commands.hpp"
#include "cli/root.hpp"
#include "issue/closing/crewchild.hpp"
#include "issue/closing/landedclose.hpp"
#include "issue/closing/crewslot.hpp"
#include "issue/tracking/gatedrift.hpp"

namespace tarn::cli {

namespace asio = boost::asio;

namespace {

// A raw string, so spaces, quotes and backslashes reach the terminal exactly as typed here and the
// columns are aligned by hand. The text begins with a newline, since the literal opens just before
// a line break, and ends with a blank line. Nothing ties these lines to the dispatch table: a
// command added or renamed there has to be edited here as well.
constexpr std::string_view kTopLevelHelp = R"TXT(
tarn — Tarnkit AI workspace on Vexil (mesh)

Quick start — spawn an agent to do a task (autonomous by default):
tarn session spawn claude -d ./project --message "fix tests" --wait
                                            start Claude there, wait for the answer

Commands:
tarn                                        start or resume an agent session in this directory
tarn login [url]                            approve this machine in a browser
tarn login --workspace <id>                 ...into that workspace
tarn login --no-browser                     print the address and the code; open nothing
tarn logout                                 sign this computer out (stops the daemon)
tarn machine start                          run this computer as a machine, in the foreground
tarn machine start --daemon                 ...in the background, supervised
tarn machine start --no-agent               ...taking commands only, no agent sessions
tarn machine attach <ws> --restart          serve one more workspace, starting now
tarn machine attach <ws> | detach <ws>      add a workspace to this computer / remove it
tarn workspaces                             what THIS computer serves: workspace · role
tarn machine status | stop                  is it running, and what does it serve / stop it
tarn doctor [--json]                        what is wrong with THIS machine, and the fix
                                            (mesh truth first; 0 ok / 1 defect / 2 UNKNOWN)
tarn fix [--dry-run]                        repair what can be repaired; print the rest
tarn machine --help                         the full machine surface
tarn gui                                    the menu-bar control panel (macOS)

The shared workspace (every session, machine & browser in it shares one context):
tarn lab                                    what is in the workspace right now
tarn lab get <ref>                          read one thing by its @reference
tarn lab pin <file> --as <name>             share a file with everyone in the workspace
tarn lab --help                             references, pins and the rest

Running the workspace (no manager role exists — you become one by using these):
tarn manage survey                          every machine and session, and what each is doing
tarn manage route <task>                    propose which session should take a task
tarn manage broadcast <msg> --to <who>      propose one message to many sessions
tarn manage changes --since 2h              what changed across the workspace
tarn manage --help                          all of it (nothing is sent without --send)

Session management (requires daemon running):
tarn session spawn <agent>                  start an agent session (claude, codex, pi)
tarn session send <id> <message>            send a message to a session
tarn session query <id> <message>           send, then wait for the reply and print it
tarn session wait <id>                      wait until the session is idle
tarn session messages <id>                  the session's transcript
tarn session info <id>                      one session in full
tarn session list                           the sessions you can reach
tarn session whoami                         the session and machine around you
tarn session --help                         every session verb

Crew (lead delegates features to managed worktree children):
tarn feature start <name>                   a child session in its own git worktree
tarn feature list                           the children of this lead, and their state
tarn feature done|report                    a child reports its work as finished
tarn feature merge <name>                   land a child through the merge gate
tarn feature --help                         briefs, checks, fences and the rest

File serving:
tarn serve <name> [directory]               serve a directory to the workspace
tarn serve --help                           access tiers, listing and removal

Remote boxes (every workspace machine, one host namespace):
tarn hosts                                  every machine you can reach, with a copyable command
tarn ssh <host> [command]                   a shell, or one command, on that machine
tarn scp <src> <dst>                        copy files to or from a machine (<host>:<path>)
tarn proxy <host> <port>                    a byte pipe to a port on that machine, e.g.
                                            ssh -o ProxyCommand='tarn proxy %h %p' <host>

Browsers (tarn-navigator — a Chrome attached to this workspace):
tarn nav list                               the browsers attached to this workspace
tarn nav pages                              their open pages
tarn nav open <url> --background            open a page without taking focus
tarn nav read <page>                        a page's text, with references to act on
tarn nav act <page> click <ref>             click (or type, or scroll) on a page
tarn nav --help                             every navigator verb

Web apps (a session's working tree, served as a running app):
tarn apps status                            which apps run, and where
tarn apps open <app>                        open an app's address
tarn apps publish|unpublish <app>           give an app a public URL / take it away

Sharing this computer (each person gets their OWN machine on it):
sudo tarn provider enable                   let other people have a machine on this computer
tarn provider list                          who has one here
tarn provider invite <email>                offer somebody a machine on this computer
tarn provider --help                        egress policy, tenants, doctor and the rest

Other:
tarn machine --help                         this computer as a machine of the workspace
tarn fleet --help                           every machine of the workspace at a glance
tarn skills --help                          the skills installed into your agents
tarn library --help                         the workspace's skill library
tarn service --help                         long-running services this machine keeps up
tarn process --help                         processes the daemon supervises from YAML specs
tarn agent <name>                           one agent's runtime: status, install, sign-in
tarn update                                 bring this machine up to the published release
tarn self check                             which build this is, and what the update plane thinks
tarn --version                              the version and the build's commit

Environment variables:
  VEXIL_SERVER_URL                          Vexil server to talk to
  VEXIL_TOKEN                               Access token (set by `tarn login`)
  VEXIL_WORKSPACE                           Workspace commands act on
  TARN_HOME                                 Config directory (default: ~/.tarn)

)TXT";

// The retired words run nothing: each says what replaced it.
constexpr std::string_view kRetiredAttach =
    "`tarn attach <ws>` is now `tarn machine attach <ws>` (and it no longer needs a browser).\n"
    "  tarn machine attach <ws> [--no-agent]   serve one more workspace you OWN\n"
    "  tarn machine attach <ws> --key <code>   …one you do not own, on a key minted there\n"
    "  tarn machine attach <ws> --restart      …and start serving it now";

// One line of output: the two literals are joined without a newline, so the space before the first
// closing quote is what separates `live` from `connection`.
constexpr std::string_view kRetiredDetach =
    "`tarn detach <ws>` is now `tarn machine detach <ws>` — it removes the attachment AND closes the live "
    "connection.";

// Ordinary literals joined by the compiler, so each quote needs its backslash and each line its
// own `\n`. The last piece has none, as in the two messages above, which leaves the final newline
// to the code that prints it.
constexpr std::string_view kRetiredStudio =
    "`tarn studio …` is gone — it was renamed, and there is no `studio` any more.\n"
    "Finished work lives in a COLLECTION; one published thing is a CREATION:\n"
    "  tarn collection search \"<what you are about to do>\" --json   before: already done?\n"
    "  tarn collection show <slug>                              ITS GUIDELINES first\n"
    "  tarn collection publish <./dir> --to <slug> --title \"…\" --summary \"…\"\n"
    "  tarn creations read <creationId>                         one creation\n"
    "  tarn collection claim <creationId>                       take a task\n"
    "If a skill on this machine told you to run `tarn studio`, it is STALE: refresh with\n"
    "`tarn skills sync` (a retired skill is removed) and read `tarnkit-collection`.";

}  // namespace

// The view refers to a literal with static storage, so a caller may keep it for the whole run.
std::string_view top_level_help_text() { return kTopLevelHelp; }

// Compares one exact, case-sensitive word: `attach` matches, while `Attach` or `attach ws` does
// not. An empty optional means the word is not retired, and the caller carries on as usual. It
// only looks the text up; printing it and choosing a status are left to the caller. Retiring
// another word takes a constant above and a line here.
std::optional<std::string_view> retired_word_message(std::string_view word) {
    if (word == "attach") return kRetiredAttach;
    if (word == "detach") return kRetiredDetach;
    if (word == "studio") return kRetiredStudio;
    return std::nullopt;
}

// `args` is taken by value so that the coroutine frame owns the words across every suspension. The
// status comes from exactly one of the three routes below, and a table command or cli_run is
// awaited to its end before this returns.
asio::awaitable<uint32_t> dispatch_command_line(std::vector<std::string> args) {
    // The crew reaches the issue store through a slot it declares; filled before any command runs.
    issue::crew_issue_store_install();
    // These three follow the same rule as the store slot: they must be in place before the first
    // co_await below, because a command started there may already need them. They run for every
    // command line, even one that only asks for help, so anything added here is paid for on each
    // start.
    issue::close_crew_hooks_install();
    issue::landed_close_install();
    issue::build_tree_warning_install();
    // `args` is passed without a move because cli_run at the end may still need the complete line.
    auto [first, rest] = split_command_line(args);
    // The test is whether a status is present, not its value, so a help answer with status 0 also
    // ends the run. Asking before the table lookup means that a help request settled here never
    // starts the command it is about.
    if (auto status = answer_help(first, rest)) co_return *status;
    // A null pointer means that no row goes by this word, and control falls through to cli_run. A
    // match is final: whatever status the row's command returns is passed up, with no second
    // attempt by the other route.
    if (const CommandRow* row = find_command(dispatch_table(), first)) {
        co_return co_await run_command(*row, std::move(rest));
    }
    // Receives the whole line, first word included, since nothing above has claimed it. `args` can
    // be moved now because this is its last use, whereas `rest` goes only to a table command.
    co_return co_await cli_run(std::move(args));
}

}  // namespace tarn::cli
