#include "client/sessioncmd.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>

#include <fmt/format.h>

#include "base/args.hpp"
#include "base/suggest.hpp"
#include "client/verbs/archived.hpp"
#include "client/automation/autopilot.hpp"
#include "client/bundles/bundleverbs.hpp"
#include "client/talk/console.hpp"
#include "client/talk/conversation.hpp"
#include "client/letters/inbox.hpp"
#include "client/verbs/info.hpp"
#include "client/bundles/legacyverbs.hpp"
#include "client/verbs/lifecycle.hpp"
#include "client/automation/notify.hpp"
#include "client/verbs/promptparent.hpp"
#include "client/verbs/selfmeta.hpp"
#include "client/send.hpp"
#include "client/sessionlist.hpp"
#include "client/verbs/spawn.hpp"
#include "client/automation/sweep.hpp"
#include "client/verbs/whoami.hpp"

namespace tarn::client {

namespace asio = boost::asio;
using namespace remote;

namespace {

constexpr std::string_view kSessionHelp = R"TXT(tarn session <subcommand>

  list [--machine <m>] [--active] [--grep <text>] [--limit N|--all] [--json]
                           List sessions across this workspace's machines. 1507 rows is a
                           normal answer here, so a terminal shows the first 40 and says so;
                           a pipe and --json are never capped. Filters apply to --json too.
                           Every row leads with the id `session send` takes and ends with a
                           ready-to-run `tarn session send <id> "…"`. `touching <dir>` is
                           DERIVED from that session's own tool calls — unlike the title,
                           which is hand-set and goes stale. --grep searches both.
  attach <id|handle>       Attach the interactive console to a session on ANY machine
  spawn <agent> [-d <dir>] [--message <msg>] [-m <machine>]  Spawn a new session
           [--system-prompt "<text>" | --system-prompt-file <path>]
               STANDING INSTRUCTIONS for this one session, in effect from its
               FIRST turn (the daemon seeds them before the agent starts, so
               there is no window where it runs without them). Appended after
               the runtime prompt and the workspace prompt, so it is the last
               word and wins. Use --system-prompt-file (`-` reads stdin) for
               anything multi-line or containing backticks or $( ): argv is
               composed by a shell, which eats those before tarn sees them.
           [--sandbox [--data <folder>] [--network proxy|none] [--image <ref>]
            [--workdir simple|worktree] [--cpus N] [--memory SIZE] [--pids N]
            [--full-history]]
               Run the agent in a CONTAINER: it cannot read your files, your
               credentials or the daemon. --data is READ-ONLY and repeatable;
               --network defaults to `proxy` (the model endpoint and nothing
               else), and `none` stops the agent reaching a model at all.
               --workdir worktree clones your repo in SHALLOW (--depth 1);
               --full-history clones the whole thing instead, which is what
               you want if the agent has to run `git log` or `git bisect`.
           [--parent <id|self|none>]
               NEST THIS SESSION UNDER ANOTHER ONE. Defaults to the session you
               are running in, so an agent that spawns a helper gets a TREE —
               the app folds a child under its parent, and `tarn session parent
               <id>` lists them. Pass an id to file it under a different
               session, or `none` for a top-level one. Change it later with
               `tarn session parent set <id> <parent>`.
                           (agents: claude, codex, pi)
  send <id> <message>      Send a message to a session; fails if nothing received it
  send <id> --subject "<one line>" <message>
                           The one line the recipient's bell shows, and the whole of what they
                           decide to break off for. Omitted, it is DERIVED from the body's first
                           line that carries prose, so a bell never reads "(no subject)" for a
                           letter that had something to say (#1142).
  send <id> --body-file <path>
                           Same, with the body read from a FILE (`-` reads stdin). Use this
                           for anything multi-line, or containing backticks or $( ): argv is
                           composed in a shell, so those run BEFORE tarn sees the bytes and
                           the corrupted message still arrives looking plausible (#1103).
  messages <id> [--last N] [--json] [--raw]
                           Show a session's message history. The rendered line caps each
                           message at 200 chars to keep a terminal readable; --json and
                           --raw are NEVER capped — same contract as `list` above. A
                           frame's text is often itself a JSON document, so a cap there
                           severs it mid-token and no consumer can tell that from a short
                           message (#1079). --raw emits the verbatim record.
  abort <id> [--reason R]  STOP EVERYTHING DRIVING THIS SESSION, now (the process survives).
                           Stops the running turn, CANCELS a goal loop that is driving it,
                           and HOLDS the unasked-for inbox turns until you send again
                           (#1058). This is how you turn autopilot off.
  abort <id> --lock        LATCHING EMERGENCY STOP. Like a physical e-stop: it stays pressed.
                           Nothing runs — not your next message, not autopilot, not a retry,
                           not a workflow — and a message sent meanwhile is REFUSED, not held.
  unlock <id>              The only thing that releases `abort --lock`. Says so if there was
                           no latch, rather than reporting success over a session you did not
                           actually stop.
  wait <id> [--timeout S]  Block until the agent is IDLE (default 900s). `unknown` is NOT idle;
                           a timeout exits non-zero saying which state it was left in.
  autopilot <id> --goal <text>  Keep the session moving toward the goal, and stop when it should.
           Autonomous: no hand-back to you unless you pass --human. (also spelled `steer`)
           [--mode smart|ralph] [--max N] [--human] [--dry-run] [--json]  `autopilot --help` for the rest.
           TO STOP ONE: `tarn session abort <id>` — there is no `--off` here, and abort is
           not turn-only; it cancels the loop too. Pressing Stop in the app does the same.
  archive <id>             Stop a session's agent, keeping its conversation (reversible)
  archived [--all] [--machine <id>] [--q <text>]  List the workspace's archived sessions
  resume <id>              Bring an archived session back, same conversation
  restart <id>             Restart the agent process; the next message starts it fresh
  hibernate <id>           Evict the agent process to free memory; the next message wakes it
  delete <id> --yes        Delete a session for good (no resume; --yes is required)
  info <id|handle> [--json]  Show session status & pending permissions
  summarize [<id>] [--timeout S] [--json]  What a session is ABOUT, in ten sentences — run
                           by an agent in that session's own project directory. Defaults to
                           THIS session. Blocks until there is a real answer (default 300s);
                           exit 0 summarized, non-zero could not — so a stop hook can tell.
  prompt [<id>] [--json]   Print the COMPOSED system prompt that session's agent is given —
                           all four layers, in order, exactly as they reach its argv:
                             built-in  the daemon's runtime preamble (not editable)
                             workspace `tarn workspace prompt set` — owner/admin, every session
                             account   the app: Settings -> Sessions (per user, all your sessions)
                             session   `tarn session prompt set <id>` / `spawn --system-prompt`
                           The prompt goes to STDOUT and the layer report to stderr, so a
                           redirect gets exactly the bytes the agent got. Defaults to THIS
                           session. Says STALE when the running agent holds an older workspace
                           revision than the text shown (argv is fixed at exec; restart applies it).
  prompt set <id> "<text>" | --body-file <path>
                           Set that session's own layer. RESTARTS its agent, so `--yes` is
                           required to target the session you are running in. The account layer
                           is never touched.
  prompt clear <id>        Remove that session's own layer (also restarts its agent)
  parent [<id>] [--json]   WHO THIS SESSION SITS UNDER, and what sits under it. Defaults to
                           THIS session. Prints the parent, every child, and the commands to
                           change either. A parent that is recorded but not found reads as
                           NOT FOUND, never as top-level — they are different facts.
  parent set <id> <parent|self>
                           Re-file a session under another one (`self` = the session you are
                           running in). Takes effect in the list and the app immediately; a
                           RUNNING agent keeps its TARN_CREW_PARENT until it restarts. Refuses
                           a session as its own parent, and refuses a loop, naming the link.
  parent clear <id>        Make it a top-level session again
  whoami [--all] [--json]  Show your environment: peers on this machine & others
  inbox <list|send|reply|read|clear>  Intra-fleet mailbox (run `inbox` for details)
  notify <msg> [--level info|warning|error]  Send a user notification for THIS session
  broadcast <open-canvas <url> [label]|close-canvas|toast <msg>>  Workspace UI broadcast
  set-title <title>        Say what THIS session is on NOW — peers route by it, so keep it
                           current (writes .tarnkit/<id>/config.json)
  set-link <url> [label]   Surface a viewable artifact button for THIS session
  link <add <url> [--label] [--icon]|list|update <id> [...]|remove <id>>  Launch Pad: many links
  set-project <text...>    Set the shared project description (.tarnkit/project.json)

PORTABLE ARCHIVES (docs/design/session-bundle.md) — back up, move between workspaces or machines:
  export <id> --out <dir>  Write a session to a bundle (metadata + messages + config)
  import <dir> [--dry-run] [--machine <id>] [--path-map <old>=<new>] [--force] [--yes]
                           Read a bundle into this workspace. Copy-only (the source is never
                           modified), idempotent and resumable — re-running continues, never
                           duplicates. Start with --dry-run.
  verify <id> --against <dir>  Re-read the imported session and compare content digests
  migrate <root>...            Import EVERY legacy quarn session under <root> (e.g. ~/workspace ~/.quarn)
  purge-legacy <root>...       Delete migrated quarn sessions after re-verifying them (plan-only without --yes)
  scan-legacy [root...]        What a migration would find (fast; reads no transcripts)
  NOTE: flags that take no value (--dry-run, --force, --yes, --json) must come AFTER the path.
)TXT";

// The `inbox` verb's own verbs and the flags each accepts (`--help` is added on use).
struct InboxVerbRow {
    std::string_view word;
    std::array<std::string_view, 3> flags;
};

constexpr InboxVerbRow kInboxVerbs[] = {
    {"list", {"--unread", "--limit", "--json"}},
    {"send", {"--body-file", "--subject", "--urgency"}},
    {"reply", {}},
    {"read", {}},
    {"peek", {}},
    {"clear", {"--all", "--message"}},
};


using VerbFn = asio::awaitable<Result<void>> (*)(const SessionWords&);

// One row of the verb table: the words that select it (compared as typed; the first is the verb,
// the others its aliases), the flags it accepts (`--help` is added on use) and its handler.
struct SessionVerbRow {
    std::array<std::string_view, 3> words;
    std::array<std::string_view, 18> flags;
    VerbFn run = nullptr;
};

// The words after the verb go to the autopilot command as they were written.
asio::awaitable<Result<void>> session_autopilot(const SessionWords& w) {
    const std::string& verb = w.positionals.front();
    auto at = std::ranges::find(w.words, verb);
    std::vector<std::string> rest(at == w.words.end() ? w.words.end() : at + 1, w.words.end());
    co_return co_await autopilot_command(std::move(rest));
}

// `attach <ref>` is the console with the session named up front.
asio::awaitable<Result<void>> session_attach(const SessionWords& w) {
    if (w.positionals.size() < 2) co_return fail("usage: tarn session attach <session-id|handle>");
    std::vector<std::string> words{std::string("--attach"), w.positionals[1]};
    co_return co_await session_start_or_attach(std::move(words));
}

constexpr SessionVerbRow kSessionVerbs[] = {
    {{"list", "ls"}, {"--active", "--all", "--grep", "--json", "--limit", "--machine"}, &session_list},
    {{"attach"}, {}, &session_attach},
    {{"spawn"}, {"--cpus", "--d", "--data", "--directory", "--full-history", "--image", "--m", "--machine", "--memory", "--message", "--network", "--parent", "--pids", "--project", "--sandbox", "--system-prompt", "--system-prompt-file", "--workdir"}, &session_spawn},
    {{"send"}, {"--as-issue", "--body-file", "--issue-title", "--subject"}, &session_send},
    {{"query"}, {"--agent", "--m", "--machine"}, &session_query},
    {{"messages", "msgs"}, {"--json", "--last", "--raw"}, &session_messages},
    {{"archive"}, {"--all", "--archive-unclaimed", "--dry-run", "--older-than", "--orphaned"}, &session_archive_verb},
    {{"archived"}, {"--all", "--json", "--limit", "--m", "--machine", "--q"}, &session_archived},
    {{"resume"}, {}, &session_resume},
    {{"restart"}, {}, &session_restart},
    {{"hibernate", "sleep"}, {}, &session_hibernate},
    {{"abort", "stop"}, {"--lock", "--reason"}, &session_abort},
    {{"unlock"}, {}, &session_unlock},
    {{"wait"}, {"--json", "--timeout"}, &session_wait},
    {{"steer", "autopilot", "auto-pilot"}, {"--dry-run", "--goal", "--h", "--help", "--human", "--json", "--max", "--mode", "--oracle", "--oracle-timeout", "--timeout"}, &session_autopilot},
    {{"delete", "rm"}, {"--yes"}, &session_delete},
    {{"import"}, {"--allow-incomplete", "--confirm-above", "--dry-run", "--exclude", "--force", "--json", "--keep-security-context", "--m", "--machine", "--machine-map", "--only", "--path-map", "--w", "--workspace", "--y", "--yes"}, &session_import_verb},
    {{"export"}, {"--o", "--out"}, &session_export_verb},
    {{"verify"}, {"--against", "--w", "--workspace"}, &session_verify_verb},
    {{"migrate"}, {"--allow-incomplete", "--confirm-above", "--dry-run", "--exclude", "--force", "--json", "--keep-security-context", "--m", "--machine", "--machine-map", "--only", "--path-map", "--w", "--workspace", "--y", "--yes"}, &session_migrate_verb},
    {{"purge-legacy"}, {"--json", "--y", "--yes"}, &session_purge_legacy_verb},
    {{"scan-legacy"}, {"--json"}, &session_scan_legacy_verb},
    {{"info"}, {"--json"}, &session_info},
    {{"summarize"}, {"--json", "--timeout"}, &session_summarize},
    {{"prompt"}, {"--body-file", "--json", "--yes"}, &session_prompt},
    {{"parent"}, {"--json"}, &session_parent},
    {{"whoami"}, {"--all", "--json"}, &session_whoami},
    {{"inbox"}, {"--all", "--body-file", "--json", "--limit", "--message", "--subject", "--unread", "--urgency"}, &session_inbox_command},
    {{"notify"}, {"--level"}, &session_notify},
    {{"broadcast"}, {}, &session_broadcast},
    {{"set-title"}, {}, &session_set_title_verb},
    {{"set-link"}, {}, &session_set_link},
    {{"link"}, {"--icon", "--label", "--url"}, &session_link},
    {{"set-project", "set-project-description"}, {}, &session_set_project},
};

// The flags of a key: "" (no verb) takes none of its own, a verb its row's, "inbox <verb>" the
// inbox verb's row's; none for any other key.
std::optional<std::span<const std::string_view>> accepted_flags(std::string_view key) {
    if (key.empty()) return std::span<const std::string_view>{};
    if (key.starts_with("inbox ")) {
        for (const InboxVerbRow& row : kInboxVerbs)
            if (row.word == key.substr(6)) return std::span<const std::string_view>(row.flags);
        return std::nullopt;
    }
    for (const SessionVerbRow& row : kSessionVerbs)
        if (row.words[0] == key) return std::span<const std::string_view>(row.flags);
    return std::nullopt;
}

bool is_boolean_flag(std::string_view flag) {
    std::string_view name = flag.substr(std::min<size_t>(2, flag.size()));
    return std::ranges::find(boolean_flag_names(), name) != boolean_flag_names().end();
}

// The switches of import and migrate: a path after one is taken as its value (and the verb says so),
// but one written last, or as `--flag=true` as that refusal advises, is a plain switch.
void import_switch_words(FlagRules& rules, std::vector<std::string>& words) {
    static constexpr std::string_view switches[] = {"--allow-incomplete", "--dry-run", "--force", "--json",
                                                    "--keep-security-context", "--y", "--yes"};
    rules.takes_value = [](std::string_view flag) {
        return !is_boolean_flag(flag) && std::ranges::find(switches, flag) == std::end(switches);
    };
    std::erase_if(words, [](const std::string& word) {
        const size_t eq = word.find('=');
        return eq != std::string::npos && std::ranges::find(switches, word.substr(0, eq)) != std::end(switches);
    });
}

}  // namespace

std::string_view session_help_text() { return kSessionHelp; }

void session_help() {
    std::fwrite(kSessionHelp.data(), 1, kSessionHelp.size(), stdout);
    std::fflush(stdout);
}

std::string_view session_verb_key(std::string_view word) {
    if (word == "--help" || word == "-h") return "";
    if (word.empty()) return word;
    for (const SessionVerbRow& row : kSessionVerbs)
        if (std::ranges::find(row.words, word) != row.words.end()) return row.words[0];
    return word;
}

std::optional<std::vector<std::string>> session_verb_flags(std::string_view key) {
    auto flags = accepted_flags(key);
    if (!flags) return std::nullopt;
    std::vector<std::string> out{"--help"};
    for (std::string_view f : *flags)
        if (!f.empty()) out.emplace_back(f);
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

asio::awaitable<Result<void>> session_command(std::vector<std::string> raw) {
    SessionWords w;
    w.words = expand_short_flags(std::move(raw));
    ParsedArgs parsed = parse_cli_args(w.words);
    w.positionals = std::move(parsed.positionals);
    w.flags = std::move(parsed.flags);

    const std::string verb = w.positionals.empty() ? "" : w.positionals.front();
    std::string key(session_verb_key(verb));
    if (key == "inbox") {
        const std::string sub = w.positionals.size() > 1 ? w.positionals[1] : "";
        std::string nested = fmt::format("inbox {}", session_verb_key(sub));
        if (accepted_flags(nested)) key = std::move(nested);
    }
    if (auto accepted = session_verb_flags(key)) {
        FlagRules rules = flag_rules_new(key.empty() ? "tarn session" : "tarn session " + key,
                                                   std::move(*accepted));
        rules.takes_value = [](std::string_view flag) { return !is_boolean_flag(flag); };
        std::vector<std::string> checked_words = w.words;
        if (key == "import" || key == "migrate") import_switch_words(rules, checked_words);
        if (auto checked = flag_rules_check(rules, checked_words); !checked) co_return fail(checked.error());
    }

    for (const SessionVerbRow& row : kSessionVerbs) {
        if (std::ranges::find(row.words, std::string_view(verb)) == row.words.end() || verb.empty()) continue;
        co_return co_await row.run(w);
    }
    if (verb.empty() || verb == "--help" || verb == "-h") {
        session_help();
        co_return Result<void>{};
    }
    co_return fail(unknown_subcommand("session", verb, kSessionHelp, session_help));
}

}  // namespace tarn::client
