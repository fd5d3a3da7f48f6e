/*
 * Turns the words after `tarn machine` into one handler call, driven by two constant tables: one
 * for verbs about this computer, one for verbs that reach others. Control enters at
 * `machine_command_status`, which keeps an untouched copy of the words, rewrites the short flags
 * and looks the verb up in the first table. A hit goes to `machinecli_dispatch`, which applies the
 * gates and awaits the row's handler. A miss goes through help, the second table's flag check and
 * then the remote verbs. The `mverb_` functions are thin adapters that give the handlers one
 * signature, so the table can hold plain function pointers.
 */
#include "cli/machine/family.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "account/machine/attach.hpp"
#include "account/machine/codexauth.hpp"
#include "account/lending/keys.hpp"
#include "account/machine/start.hpp"
#include "account/doctor/status.hpp"
#include "base/args.hpp"
#include "base/suggest.hpp"
#include "cli/machine/capabilities.hpp"
#include "cli/machine/pressure.hpp"
#include "cli/machine/reapcaches.hpp"
#include "cli/machine/remote.hpp"
#include "cli/machine/swap.hpp"
#include "daemon/life/lifecycle.hpp"
#include "daemon/life/service.hpp"
#include "foundation/credentials/claudeauth.hpp"
#include "platform/files.hpp"

namespace tarn::cli {

namespace asio = boost::asio;

namespace {

// Besides being printed for help, this text is handed to `unknown_subcommand` when a verb is not
// recognised. The flags it describes are not derived from the verb tables below, so a verb or flag
// that is added, renamed or dropped has to be changed in both places by hand.
constexpr std::string_view kMachineHelp = R"TXT(tarn machine — this computer's place in the mesh, and the other machines in it

THIS COMPUTER:
  tarn machine start [--workspace WS] [--daemon] [--no-agent]
  tarn machine stop | restart | status
  tarn machine swap <binary> --yes        replace the daemon binary: rescue node up,
                                          preflight, swap, verify WHICH build answered,
                                          roll back on failure, rescue node down. Refuses a
                                          binary pinning no release trust anchor when the one
                                          it replaces pins one (that ends self-upgrade).
                         [--accept-session-restart]
                                          the restart stops every agent session this computer
                                          hosts; swap names them and needs this as well as
                                          --yes when there are any. They resume on the same
                                          transcript — a turn in flight is redone (#0306).
  tarn machine attach <ws> [--no-agent]   serve one more workspace (one you OWN) — the daemon
                                          is cycled for you so it is served NOW
  tarn machine attach <ws> --key <code>   …one you do NOT own, on a key minted there
                         [--no-restart]   …record it but do NOT cycle yet (you will be told
                                          what is left to run). --restart is now a no-op.
  tarn machine detach <ws>                stop serving it: record AND live connection. If the
                         [--no-restart]   connection cannot be closed the daemon is cycled to
                                          finish the job, unless you pass --no-restart.
  tarn machine install | uninstall        run (or stop running) at login, as an OS service
                                          (to install an AGENT RUNTIME instead — claude, codex,
                                           pi — the verb is `tarn install <runtime>`)
  tarn machine pressure                   is it safe to start heavy work here RIGHT NOW?
                                          (swap + free space on the path + gate tokens;
                                           NOT load average — see #0397). --json, --oneline
  tarn machine reap-caches [--yes]        where the DISK went: build caches outside every
                                          worktree, sized, with the owning tree read out of
                                          cargo's own records. Dry run without --yes; a cache
                                          whose owner CANNOT be determined is never offered
  tarn machine capabilities [-m <id>]     what this computer has PUBLISHED to the mesh:
                                          the capability flags the app gates features on,
                                          read back OVER THE WIRE rather than off this
                                          binary. --json
  tarn machine key mint|list|revoke       contribution keys — lend this computer to a workspace
  tarn machine auth                       how agent subprocesses authenticate (claude, pi)
  tarn machine codex-auth                 …the same, for codex

OTHER MACHINES IN THE WORKSPACE:
  tarn machine list                       every machine, with presence
  tarn machine info [-m <id>]             identity, status, sessions, sharing
  tarn machine exec <cmd> [-m <id>|--all] run a command there (buffered)
  tarn machine run <cmd> [-m <id>]        streamed scoped exec, resumable log
  tarn machine ls [path] [-m <id>]        list a directory there
  tarn machine notify <msg>               send a machine notification
  tarn machine forget <machine> [--yes]   drop it from the workspace list (for a HOSTED
                                          machine use `tarn provider remove`)
  tarn provider org <org-slug>            let an ORGANIZATION'S members create their OWN
                                          machine here (their own account + files; NO
                                          access to yours).  `tarn provider --help`

`tarn machine share` IS GONE. Sharing a machine WITH a person was removed in #0216; the
per-person 'build your own here' grant that replaced it was removed in #0263, in favour of the
ORGANIZATION — one container for hosts, inference and people, whose roster the mesh attests on
every call. So removing somebody from the org takes effect on every computer at once, with
nothing to edit on any box. To give someone access to YOUR work, invite them to the workspace
(`tarn workspace members`) or share one session.

START runs this computer as a machine IN THE FOREGROUND: it holds this terminal, and closing the
window stops it. Nothing is installed and nothing is left behind.

  --daemon        run supervised in the background instead; it outlives this terminal
  --workspace WS  serve WS, which this computer must already be attached to
  --no-agent      commands only: `tarn ssh` works, no agent sessions are hosted.
                  NOT read-only — it still accepts remote shell
  --docker        run this machine's daemon INSIDE A CONTAINER: the workspace gets
                  compute and none of your files. Needs docker or podman, and an
                  image (`tarn sandbox image velmar/tarnkit-box:latest`). Combine
                  with --key to lend a computer without exposing it.
  --mount PATH    share one directory with a --docker machine; `PATH:ro` for
                  read-only. Repeatable. NOTHING of this computer is shared
                  unless you name it.
  --key <code>    lend this computer with NO ACCOUNT: its own temporary home, gone on
                  Ctrl-C. To lend your REAL computer persistently, use
                  `tarn machine attach <ws> --key <code>` instead

ONE COMPUTER, MANY WORKSPACES. One process serves all of them, so attaching adds to what this
computer serves rather than moving it. `tarn workspaces` lists them. Two processes cannot serve one
computer — they share its machine id — so starting in the foreground while a daemon is running is
refused rather than half-working.

ATTACHING IS THE BROADEST THING YOU CAN GRANT, so it is its own command and `start` no longer does
it implicitly (#0377). A workspace this computer is attached to reaches it at the tier each member's
role confers — for an ordinary member that is a SHELL on this computer. So:

  a workspace YOU OWN         attach freely; you also chose everyone who can then reach it
  somebody else's workspace   needs their consent, not just yours — ask an owner there for
                              `tarn machine key mint` and attach with `--key`

`tarn machine detach <ws>` undoes it completely: it removes the attachment AND closes the live
connection, so the computer leaves that workspace immediately rather than at the next restart.
)TXT";

// The flags of `tarn machine` that take the next word as their value.
constexpr std::string_view kMachineValueFlags[] = {"key",   "mount", "name", "server", "workspace",
                                                   "label", "uses",  "machine", "m", "path"};

using MachineVerbFn = asio::awaitable<Result<void>> (*)(const std::vector<std::string>& raw, const ParsedArgs& args);

// Works on the parsed positionals, so the result leaves out whatever the parser filed as flags;
// `words_after_verb` is the variant that keeps them. The empty check is needed because `begin() +
// 1` on an empty vector is undefined behaviour.
std::vector<std::string> after_verb(const ParsedArgs& args) {
    if (args.positionals.empty()) return {};
    return {args.positionals.begin() + 1, args.positionals.end()};
}

// `raw` is passed whole, so the callee still finds the word `start` in it, along with the flags in
// the order they were typed.
asio::awaitable<Result<void>> mverb_start(const std::vector<std::string>& raw, const ParsedArgs& args) {
    co_return co_await account::machine_start(raw, args.flags);
}
asio::awaitable<Result<void>> mverb_stop(const std::vector<std::string>&, const ParsedArgs&) {
    co_return co_await daemon::daemon_stop(false);
}
asio::awaitable<Result<void>> mverb_status(const std::vector<std::string>&, const ParsedArgs&) {
    co_return co_await account::cli_status();
}
asio::awaitable<Result<void>> mverb_restart(const std::vector<std::string>&, const ParsedArgs&) {
    co_return co_await daemon::machine_restart(account::cli_restart_health);
}
asio::awaitable<Result<void>> mverb_install(const std::vector<std::string>&, const ParsedArgs&) {
    co_return co_await daemon::daemonservice_install();
}
asio::awaitable<Result<void>> mverb_uninstall(const std::vector<std::string>&, const ParsedArgs&) {
    co_return co_await daemon::daemonservice_uninstall();
}
// The label is fixed, so somebody who typed the alias `join` is still answered in terms of `tarn
// machine attach`. Unlike the swap, key and reap-caches adapters, this one strips the verb, and
// the callee receives just the operands.
asio::awaitable<Result<void>> mverb_attach(const std::vector<std::string>&, const ParsedArgs& args) {
    co_return co_await account::machine_attach(after_verb(args), "tarn machine attach", args.flags);
}
asio::awaitable<Result<void>> mverb_detach(const std::vector<std::string>&, const ParsedArgs& args) {
    co_return co_await account::machine_detach(after_verb(args), "tarn machine detach", args.flags);
}
// The words after the verb itself, flags included: the verb reads its own.
std::vector<std::string> words_after_verb(const std::vector<std::string>& raw, std::string_view verb) {
    // The first exact match wins, and everything behind it is copied, flags included:
    // {"codex-auth", "--x", "y"} searched for `codex-auth` gives {"--x", "y"}. Without a match the
    // result is empty, which also keeps `it + 1` from stepping past the end.
    auto it = std::ranges::find(raw, verb);
    return it == raw.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, raw.end());
}
// The verb is spelled out again here and must equal the word in the table row. An alias added to
// that row alone would reach this handler, but the search would not find the canonical word and
// the command would be given no arguments.
asio::awaitable<Result<void>> mverb_codex_auth(const std::vector<std::string>& raw, const ParsedArgs&) {
    co_return account::codex_auth_command(words_after_verb(raw, "codex-auth"));
}
// The command itself is synchronous; `co_return` makes this adapter a coroutine so that it fits
// `MachineVerbFn`. The rule about the repeated verb literal applies here as well.
asio::awaitable<Result<void>> mverb_claude_auth(const std::vector<std::string>& raw, const ParsedArgs&) {
    co_return machine_auth_command(words_after_verb(raw, "auth"));
}
asio::awaitable<Result<void>> mverb_pressure(const std::vector<std::string>&, const ParsedArgs& args) {
    co_return co_await machine_pressure_command(args.flags);
}
// The positionals are handed over with the verb still in front, so the callee sees `reap-caches`
// at index 0. `mverb_swap` and `mverb_key` do the same, so operands there start at index 1.
asio::awaitable<Result<void>> mverb_reap_caches(const std::vector<std::string>&, const ParsedArgs& args) {
    co_return machine_reap_caches(args.positionals, args.flags);
}
asio::awaitable<Result<void>> mverb_swap(const std::vector<std::string>&, const ParsedArgs& args) {
    co_return co_await machine_swap(args.positionals, args.flags);
}
asio::awaitable<Result<void>> mverb_capabilities(const std::vector<std::string>&, const ParsedArgs& args) {
    co_return co_await machine_capabilities(args.flags);
}
asio::awaitable<Result<void>> mverb_key(const std::vector<std::string>&, const ParsedArgs& args) {
    co_return co_await account::machine_key(args.positionals, args.flags);
}

// One verb: the words that select it (the verb, then its alias), the flags it accepts besides
// --help, whether it takes its own argv instead (no help gate, no flag check), and its handler
// (null: not available in this build).
struct MachineVerbRow {
    // A row without an alias leaves the second slot as an empty string, so an empty word must not
    // be looked up. Slot 0 is the canonical name and is the one used to label flag errors.
    std::array<std::string_view, 2> words;
    // Spelled in long form with the leading dashes, since the front has already rewritten the
    // short flags. `--help` is left out because `machine_flag_check` adds it.
    std::vector<std::string_view> accepted;
    // When set, the help gate and the flag check are both bypassed, so anything placed in
    // `accepted` would have no effect.
    bool own_argv = false;
    MachineVerbFn run = nullptr;
};

// The table is built on first use, and C++ makes that initialisation thread-safe. It is never
// modified afterwards, which is what lets `machine_verb_row` hand out pointers to its elements
// that remain valid for the life of the process.
const std::vector<MachineVerbRow>& machine_verbs() {
    static const std::vector<MachineVerbRow> rows = {
        {{"start"},
         {"--agents", "--background", "--daemon", "--docker", "--key", "--mount", "--name", "--no-agent", "--no-agents",
          "--server", "--workspace"},
         false, mverb_start},
        {{"swap"}, {"--accept-session-restart", "--allow-downgrade", "--allow-untrusted", "--yes"}, false, mverb_swap},
        {{"stop"}, {}, false, mverb_stop},
        {{"status"}, {}, false, mverb_status},
        {{"restart"}, {}, false, mverb_restart},
        {{"install"}, {}, false, mverb_install},
        {{"uninstall"}, {}, false, mverb_uninstall},
        {{"attach", "join"},
         {"--agents", "--background", "--key", "--no-agent", "--no-agents", "--no-restart", "--restart", "--server",
          "--workspace"},
         false, mverb_attach},
        {{"detach", "leave"}, {"--no-restart"}, false, mverb_detach},
        {{"key", "keys"}, {"--label", "--no-agent", "--no-agents", "--uses", "--workspace"}, false, mverb_key},
        {{"pressure"}, {"--json", "--oneline", "--path"}, false, mverb_pressure},
        {{"reap-caches"}, {"--yes"}, false, mverb_reap_caches},
        {{"capabilities"}, {"--json", "--m", "--machine", "--workspace"}, false, mverb_capabilities},
        {{"auth"}, {}, true, mverb_claude_auth},
        {{"codex-auth"}, {}, true, mverb_codex_auth},
    };
    return rows;
}

const MachineVerbRow* machine_verb_row(std::string_view word) {
    // Without this, a bare `tarn machine` would match the first row that has no alias, `start`,
    // through its empty second slot, and would start the machine instead of printing help.
    if (word.empty()) return nullptr;
    for (const MachineVerbRow& r : machine_verbs())
        if (std::ranges::find(r.words, word) != r.words.end()) return &r;
    return nullptr;
}

// Shared by both tables. `label` is the command name given to the rules, and `raw` is the complete
// word list including the verb. The accepted names are copied into owned strings, because the
// rules take a vector of strings while the tables hold views.
Result<void> machine_flag_check(std::string_view label, std::span<const std::string_view> accepted,
                                const std::vector<std::string>& raw) {
    std::vector<std::string> words(accepted.begin(), accepted.end());
    words.emplace_back("--help");
    FlagRules rules = flag_rules_new(std::string(label), std::move(words));
    // The value list is common to all verbs: a name in `kMachineValueFlags` takes the next word
    // wherever it is accepted. Giving one verb a plain switch with a name that is already listed
    // would therefore make the check treat the word behind it as a value.
    rules.takes_value = [](std::string_view flag) {
        // The list holds names without dashes, so `--key` is looked up as `key`. Clamping the
        // offset matters for a word shorter than two characters: `substr` throws when the offset
        // exceeds the length, whereas here "-" simply becomes an empty name, which is not in the
        // list.
        std::string_view name = flag.substr(std::min<size_t>(2, flag.size()));
        return std::ranges::find(kMachineValueFlags, name) != std::end(kMachineValueFlags);
    };
    return flag_rules_check(rules, raw);
}

// A failed write is returned as an error, so asking for help with a closed output does not count
// as success on the paths that return this result. `print_machine_help` is the version that
// discards it.
Result<void> show_machine_help() {
    if (auto shown = plat::write_standard_output(kMachineHelp); !shown)
        return fail(shown.error().context("could not write to standard output"));
    return {};
}

// The verbs that reach the other machines of the workspace, with the flags each accepts.
struct OtherMachineVerb {
    // The empty word stands for `tarn machine` with no verb. Its row exists so that the flags of a
    // bare call are checked too.
    std::string_view word;
    std::vector<std::string_view> accepted;
    bool own_tokens = false;  // parses its own tokens: no flag check
};

// Being listed here does not make a verb run; `is_machine_remote_verb` decides that. A word that
// is listed but not claimed there is answered with "not available in this build" instead of being
// treated as unknown. A word that is also in `machine_verbs` would never get this far, because
// that table is consulted first.
const std::vector<OtherMachineVerb>& other_machine_verbs() {
    static const std::vector<OtherMachineVerb> rows = {
        {"", {}},
        {"list", {"--json"}},
        {"ls-machines", {"--json"}},
        {"info", {"-m", "--machine"}},
        {"share", {}},
        {"forget", {"--yes"}},
        {"notify", {"--level"}},
        {"exec", {}, true},
        {"run", {}, true},
        {"ls", {}, true},
    };
    return rows;
}

// Adapts verbs that can just succeed or fail to the status-returning front: success becomes 0 and
// an error is passed on unchanged.
Result<uint32_t> as_status(Result<void> r) {
    if (!r) return fail(r.error());
    return 0u;
}

}  // namespace

std::string_view machine_help_text() { return kMachineHelp; }

// The result is dropped because the signature has nowhere to put it; `unknown_subcommand` is given
// this function as its help printer.
void print_machine_help() { (void)show_machine_help(); }

// `raw` is taken by value so that it lives in the coroutine frame. The handlers receive `raw` and
// `args` by reference and may suspend, and both stay alive until the awaited handler has finished.
// The order of the gates is part of the behaviour: own-argv verbs, help, flag check, and the
// handler last.
asio::awaitable<Result<void>> machinecli_dispatch(std::vector<std::string> raw) {
    const ParsedArgs args = parse_cli_args(raw);
    const std::string verb = args.positionals.empty() ? "" : args.positionals.front();
    const MachineVerbRow* row = machine_verb_row(verb);
    // This has to come before the help gate, so that `tarn machine auth --help` reaches the auth
    // command itself and is not answered with the general machine help.
    if (row && row->own_argv) {
        if (!row->run) co_return failf("`tarn machine {}` is not available in this build", verb);
        co_return co_await row->run(raw, args);
    }
    // Help is looked for before the flags are checked, so `tarn machine start --bogus --help`
    // prints the help instead of complaining about `--bogus`. It also precedes the unknown-verb
    // error, so help works without a valid verb.
    if (args_have_help_flag(raw)) co_return show_machine_help();
    // The label uses the canonical word: a bad flag after `leave` is reported under `tarn machine
    // detach`.
    if (row) {
        if (auto checked = machine_flag_check(fmt::format("tarn machine {}", row->words[0]), row->accepted, raw);
            !checked)
            co_return checked;
    }
    // `machine_command_status` calls in here only after it has found a row, so this answer is for
    // callers that use the dispatcher directly.
    if (!row)
        co_return failf("unknown: tarn machine {}\n  tarn machine --help   the full list (this computer, and other "
                        "machines)",
                        verb);
    // The second null test covers rows that went through the gates, so a wrong flag is reported
    // ahead of a missing handler. Calling a null pointer here would crash.
    if (!row->run) co_return failf("`tarn machine {}` is not available in this build", verb);
    co_return co_await row->run(raw, args);
}

// Keeps the error but drops the number: a remote command that ended with status 3 still counts as
// success for a caller of this function. Callers that need the exit code must use
// `machine_command_status`.
asio::awaitable<Result<void>> machine_command(std::vector<std::string> rest) {
    auto status = co_await machine_command_status(std::move(rest));
    if (!status) co_return fail(status.error());
    co_return Result<void>{};
}

asio::awaitable<Result<uint32_t>> machine_command_status(std::vector<std::string> rest) {
    // Copied before `rest` is moved from. Remote verbs need the words exactly as typed, because
    // rewriting short flags would also change those meant for the remote command: `exec ls -la`
    // has to hand over "ls" and "-la".
    const std::vector<std::string> typed = rest;
    std::vector<std::string> words = expand_short_flags(std::move(rest));
    const ParsedArgs args = parse_cli_args(words);
    const std::string verb = args.positionals.empty() ? "" : args.positionals.front();
    // The rewritten words are moved away here, which is fine because the function returns in the
    // same statement; the code below runs only when no row matched.
    if (machine_verb_row(verb)) co_return as_status(co_await machinecli_dispatch(std::move(words)));
    // Verbs that parse their own tokens are not exempt here, unlike own-argv verbs in the
    // dispatcher: if a help flag is detected in the words of `exec`, `run` or `ls`, the machine
    // help is shown and nothing is sent.
    if (args_have_help_flag(words)) co_return as_status(show_machine_help());
    // `other_machine_verbs` returns a reference to one static vector, so this iterator can be
    // compared with the `end()` of a later call. Were it to return by value, the iterator would
    // dangle.
    auto row = std::ranges::find_if(other_machine_verbs(), [&](const OtherMachineVerb& r) { return r.word == verb; });
    if (row != other_machine_verbs().end() && !row->own_tokens) {
        // `ls-machines` is reported as `list`, and an empty verb yields plain `tarn machine`
        // without a trailing space.
        const std::string label = verb.empty() ? "tarn machine" : fmt::format("tarn machine {}", verb == "ls-machines" ? "list" : verb);
        if (auto checked = machine_flag_check(label, row->accepted, words); !checked) co_return fail(checked.error());
    }
    // Placed after the flag check on purpose: `tarn machine --bogus` has matched the empty row and
    // been refused by then, so help is printed just for a bare call whose flags are acceptable.
    if (verb.empty()) co_return as_status(show_machine_help());
    // The one branch whose status may be something other than 0. It passes both forms of the
    // arguments, the rewritten words and the typed words behind the verb.
    if (is_machine_remote_verb(verb))
        co_return co_await machine_remote_verb(verb, words, words_after_verb(typed, verb));
    if (row != other_machine_verbs().end())
        co_return failf("`tarn machine {}` is not available in this build", verb);
    co_return fail(unknown_subcommand("machine", verb, kMachineHelp, print_machine_help));
}

}  // namespace tarn::cli
