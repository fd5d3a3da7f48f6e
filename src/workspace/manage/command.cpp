/*
 * Picks the handler for a `tarn manage` verb and runs it. manage_command parses the words, answers
 * a help flag at once, looks the verb up in kManageVerbs and passes the untouched words on, so
 * each handler that needs flags or a message parses them again for itself. The usage text is one
 * constant shared by the help verb, the help flags, the unknown-verb path and manage_usage.
 */
#include "workspace/manage/command.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/args.hpp"
#include "base/suggest.hpp"
#include "foundation/manager.hpp"
#include "platform/files.hpp"
#include "workspace/manage/changes.hpp"
#include "workspace/manage/deliver.hpp"
#include "workspace/manage/survey.hpp"

namespace tarn::workspace {

namespace {

// Plain text kept by hand beside the code that acts on it: a new verb, flag, default or cap has to
// be changed here as well, since nothing is derived from the table below. The text carries its own
// final line feed, and write_page adds none.
constexpr std::string_view kUsage =
    R"TXT(tarn manage — run the workspace: see it, route into it, reach a set of it.

THERE IS NO MANAGER OBJECT. No role, no flag, no privileged session — an agent becomes a workspace
manager by running these, and stops when it stops. Every verb composes surfaces any credential in the
workspace already has.

  tarn manage survey                     what is going on, bucketed, in one call
  tarn manage route "<message>"          who should handle this (PROPOSES; --send commits)
  tarn manage broadcast "<message>"      put it in front of a SET (--to REQUIRED, max 10 on --send)
  tarn manage changes --since 2h         what moved, and what went quiet
  tarn manage routers                    the routing seam + what can be plugged in

SELECTORS (--to) — whitespace-separated terms; same key = OR, different keys = AND:
  working  idle  hibernating  quiet  archived            (there is no `all` — see --to below)
  project:<s>  tag:<s>  dir:<s>  machine:<s>  agent:<s>  session:<id|handle>
  match:<text>  quiet-for:<2h>  active-within:<30m>
  e.g.  --to "project:mesh project:app working"   → (mesh OR app) AND working

PLANES (--plane) — what the delivery COSTS:
  inbox   (default)  the intra-fleet mailbox: attributed, replyable, read on the next turn
  chat               a user turn, started IMMEDIATELY — one agent turn per recipient
  issue              a backlog entry, picked up as work rather than conversation

  --send        actually deliver. WITHOUT IT NOTHING IS EVER SENT.
  --force       commit even when the router is not confident (route only)
  --router <n>  pick the routing implementation (`tarn manage routers`)
  --to <sel>    name the target(s) instead of routing
  --top N       how many candidates to show (default 3)
  --subject S   inbox subject / issue title
  --since <d>   2h | 90m | 3d | <epoch-ms> | YYYY-MM-DD
  --limit N     rows per section in `survey` (default 15)
  --all         include archived sessions in `survey`
  --json        machine-readable

Automation: use workflow triggers (channel/idle for events, schedule at 15-30m for the sweep), never
a polling loop. Workflows are PER WORKING DIRECTORY, not per workspace — see connector/skill/manager.md.
)TXT";

Result<void> write_page(std::string_view text) {
    if (auto written = plat::write_standard_output(text); !written) return fail(written.error());
    return {};
}

// The unnamed parameter is there so that the function fits ManageVerbFn and can stand in the
// table.
boost::asio::awaitable<Result<void>> usage_verb(std::vector<std::string>) { co_return write_page(kUsage); }

boost::asio::awaitable<Result<void>> routers_verb(std::vector<std::string>) {
    co_return write_page(routers_help_text());
}

using ManageVerbFn = boost::asio::awaitable<Result<void>> (*)(std::vector<std::string>);

// One row per verb and its other words ("" is a real word: no verb at all).
struct ManageVerbRow {
    // Room for four words; a verb with more needs a larger array.
    std::array<std::string_view, 4> words;
    // How many leading slots of `words` are in use. The spare slots are empty strings, and the
    // empty string is itself a word, so without this bound any row with a spare slot could answer
    // to a missing verb.
    size_t word_count;
    ManageVerbFn run;
};

// The first row that holds the word wins, so a word should stand in one row only.
constexpr ManageVerbRow kManageVerbs[] = {
    {{"", "survey", "status", "overview"}, 4, manage_survey},
    {{"route"}, 1, manage_route},
    {{"broadcast", "tell"}, 2, manage_broadcast},
    {{"changes", "since", "diff"}, 3, manage_changes},
    {{"routers"}, 1, routers_verb},
    {{"help", "-h"}, 2, usage_verb},
};

// Compares exactly, case included. The pointer leads into the constant table and stays valid for
// the whole run; null means that no row has the word.
const ManageVerbRow* find_manage_verb(std::string_view verb) {
    for (const ManageVerbRow& row : kManageVerbs) {
        const auto end = row.words.begin() + row.word_count;
        if (std::find(row.words.begin(), end, verb) != end) return &row;
    }
    return nullptr;
}

}  // namespace

std::string_view manage_usage() { return kUsage; }

boost::asio::awaitable<Result<void>> manage_command(std::vector<std::string> words) {
    const ParsedArgs args = parse_cli_words(words);
    // Looked at before the verb, so `tarn manage broadcast "hi" --to idle --send --help` prints
    // the usage and sends nothing.
    if (args_has_flag(args.flags, "help") || args_has_flag(args.flags, "h")) co_return write_page(kUsage);
    // No positional word gives the empty verb, which the table's first row maps to the survey.
    const std::string verb = args.positionals.empty() ? "" : args.positionals.front();
    const ManageVerbRow* row = find_manage_verb(verb);
    if (!row)
        co_return fail(unknown_subcommand("manage", verb, kUsage, [] { (void)write_page(kUsage); }));
    // The verb is still the first positional, which is why the handlers find their message at
    // index 1.
    co_return co_await row->run(std::move(words));
}

}  // namespace tarn::workspace
