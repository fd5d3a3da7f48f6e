/*
 * Runs the `tarn gate` command line: one table names the subcommands, their aliases and the flags
 * they take, and the lookup, the flag check and the flag queries all read that table. gate_command
 * finds the row, refuses flags the row does not list, reads the gate context and only then hands
 * over to the code that answers. Most subcommands only build text that is printed here; reaping is
 * the one whose own code here deletes files, and it checks each registration again just before it
 * does. Failures travel back as Result values, except that `transfers` may end the process itself
 * to give its exit status.
 */
#include "gate/command.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/suggest.hpp"
#include "gate/list.hpp"
#include "gate/queue.hpp"
#include "gate/queuecmd.hpp"
#include "gate/render.hpp"
#include "gate/roster.hpp"
#include "gate/verdictcmd.hpp"
#include "platform/files.hpp"
#include "session/life/verdict.hpp"

namespace tarn::gate {

namespace fs = std::filesystem;

namespace {

// Owns nothing: the words view string literals and `flags` views one of the constant arrays below,
// so a row, and a span taken from it, stays valid for the whole run.
struct Subcommand {
    std::string_view word;
    std::array<std::string_view, 2> aliases;
    std::span<const std::string_view> flags;
};

// Flags are spelled with their dashes here and in the lists below, because gate_command puts the
// dashes back on the parsed names before comparing.
constexpr std::string_view kJsonOnly[] = {"--json"};
// `--yes` is what the roster's advice says to type; reap asks nothing either way.
constexpr std::string_view kReap[] = {"--json", "--yes"};
constexpr std::string_view kVerdicts[] = {"--json", "--limit", "--sha", "--test", "--upstream"};
constexpr std::string_view kExplain[] = {"--at", "--json", "--sha", "--upstream"};
constexpr std::string_view kTransfers[] = {"--json", "--sha", "--upstream"};

// The table order is the order wherever the table is listed. An empty alias slot is unused; the
// empty word itself (`tarn gate` alone) is `list`.
constexpr Subcommand kSubcommands[] = {
    {"list", {"ls", ""}, kJsonOnly},        {"queue", {"", ""}, kJsonOnly},
    {"reap", {"prune", ""}, kReap},         {"verdicts", {"verdict", ""}, kVerdicts},
    {"explain", {"", ""}, kExplain},        {"transfers", {"", ""}, kTransfers},
};

// Gives the table row for a typed word or alias, so `ls` and `list` lead to the same row, or null
// when none matches.
const Subcommand* find_subcommand(std::string_view word) {
    // Has to come before the loop: an unused alias slot is an empty string too, and an empty word
    // would match whichever row has one first. It also relies on `list` staying first in the
    // table.
    if (word.empty()) return &kSubcommands[0];
    for (const auto& s : kSubcommands)
        if (s.word == word || s.aliases[0] == word || s.aliases[1] == word) return &s;
    return nullptr;
}

// Adds no newline, so callers end their own text; a failed write becomes the command's result.
Result<void> print(std::string_view text) { return plat::write_standard_output(text); }

// The registration at `path` still names `pid`, and that pid is still gone with no live compiler:
// a file rewritten since the roster was read (a new run under the same name) is left alone.
bool still_stale(const fs::path& path, int32_t pid) {
    // Two levels are tested, the read itself and the value inside it; if either is lacking the
    // answer is false and nothing gets deleted.
    auto content = plat::read_private_file(path);
    if (!content || !*content) return false;
    auto reg = gate_registration_parse(**content);
    if (!reg || reg->pid != pid || session::pid_alive(pid)) return false;
    // A compiler that outlives its gate keeps the registration: with pid 4100 gone and cargoPid
    // 4107 alive this gives false. A cargoPid of 0 or below counts as no compiler.
    return !(reg->cargoPid > 0 && session::pid_alive(reg->cargoPid));
}

}  // namespace

// This text is written by hand, not built from kSubcommands, so a new subcommand or flag has to be
// added in both places. It ends without a newline; gate_command adds one when printing it.
std::string gate_help_text() {
    return "tarn gate — which test-gate runs are live on THIS computer\n"
           "\n"
           "  tarn gate list [--json]     the roster: pid, state, who owns it, which slot it holds\n"
           "  tarn gate reap [--json]     forget registrations whose process is gone (never touches a live one)\n"
           "  tarn gate queue [--json]    WHO IS WAITING and in what order — read from the LEASE ITSELF,\n"
           "                              so a gate that took a ticket without registering is counted too\n"
           "  tarn gate verdicts [...]    what this box has PROVED, and whether it still holds\n"
           "      --sha S  --test NAME  --upstream REF  --limit N  --json\n"
           "  tarn gate transfers [...]   the same question as ONE yes/no, answered in the EXIT CODE\n"
           "      --sha S  --upstream REF  --json        exit 0 only on EXACT HOLDS; UNKNOWN exits 1\n"
           "  tarn gate explain SHA       WILL THIS GREEN CARRY INTO THE MERGE? shows its working\n"
           "      --upstream REF  --at REV  --json       --at adds one more tree to compare against\n"
           "\n"
           "⚠ `coveredDigest` (stored as `gatedTree`) is NOT a git tree hash. It is the digest of a\n"
           "  filtered `git ls-tree -r` listing over the covered paths, so comparing it with a tree\n"
           "  hash reports a mismatch for every verdict (#0720). `tarn gate explain` does the\n"
           "  comparison for you and prints every digest it used.\n"
           "\n"
           "`verdicts` reads the records the gate filed and asks two questions, labelled and never\n"
           "merged. EXACT: is the tree in hand the tree that was judged? When it says HOLDS, that is\n"
           "sufficient. PREDICTED: has the upstream moved anywhere the answer could depend on? That is\n"
           "necessary, not sufficient: CLEAR means worth gating, never landable, and it can be answered\n"
           "before the rebase. UNKNOWN is a third state, printed loudly, for records predating #0550.\n"
           "\n"
           "`--test NAME` answers whose red a failure is. A record stores the failing names and a\n"
           "passed count, so a verdict that does not name a test is SILENT about it, not green on it\n"
           "(#0554).\n"
           "\n"
           "Process listings (`ps`, `pgrep`, `pkill -f`) are not used: one gate is several processes\n"
           "under one argv, and a finished gate can leave residue under that argv. The registry and the\n"
           "lease are what the gate itself wrote.\n"
           "\n"
           "The roster has two axes, kept apart (#0630): the load column (what the run does to the\n"
           "box) and `state` (who launched it). One header line names the slot holders. Rows are in\n"
           "recency order, newest first; that is not a ranking.\n"
           "\n"
           "Load: RUNNING holds a lease slot and is compiling. UNCOUNTED holds no slot and compiles\n"
           "anyway: it waited out TARN_GATE_LEASE_WAIT or ran with the lease disabled (#0450). QUEUED\n"
           "holds no slot and compiles nothing. STALE: the process is gone (`tarn gate reap`).\n"
           "\n"
           "State: RUNNING, its launching shell is alive. DETACHED, the launcher is gone but its\n"
           "session is live. ORPHANED, the launcher is gone and no session owns it, still holding\n"
           "cargo's artifact lock: the one to act on. STALE, only the registration is left.\n"
           "UNREGISTERED, a live process holding a lease slot with no registration (#0491); never\n"
           "reapable.\n"
           "\n"
           "See also: tarn machine pressure (should I start heavy work at all?)";
}

// Aliases work here as well: `verdict` gives the five flags of `verdicts`, and an empty word gives
// those of `list`. An unknown word gives nullopt.
std::optional<std::span<const std::string_view>> gate_subcommand_flags(std::string_view word) {
    if (const Subcommand* s = find_subcommand(word)) return s->flags;
    return std::nullopt;
}

// The flag must carry its dashes to match. `--upstream` gives verdicts, explain and transfers, in
// table order; `--at` gives explain alone; a flag no row lists gives an empty vector.
std::vector<std::string> gate_subcommands(std::string_view flag) {
    std::vector<std::string> out;
    for (const auto& s : kSubcommands)
        if (std::ranges::find(s.flags, flag) != s.flags.end()) out.emplace_back(s.word);
    return out;
}

// Takes rows that may be out of date by now, which is why each candidate's file is read again
// before the delete. A row without a source file is passed over, having nothing to remove.
std::vector<std::string> gate_reap_rows(const std::vector<RosterRow>& rows) {
    std::vector<std::string> reaped;
    for (const RosterRow& row : rows) {
        // A pid of 0 or below never makes a row (the parser refuses it), and nothing here signals
        // anything: the only act is deleting the file the row was read from.
        if (!row_is_reapable(row) || row.source.empty() || !still_stale(row.source, row.pid)) continue;
        // Only a delete that succeeded is reported; when unlink fails the path is left out and the
        // loop goes on to the next row.
        if (::unlink(row.source.c_str()) == 0) reaped.push_back(row.source.string());
    }
    return reaped;
}

Result<void> gate_reap(const GateContext& ctx) {
    const std::vector<std::string> reaped = gate_reap_rows(gate_roster_rows(ctx.registry, ctx.slots, ctx.now));
    // Read a second time, after the deletes, so that what is reported as remaining reflects them.
    // Both reads use the same `ctx.now`.
    const std::vector<RosterRow> remaining = gate_roster_rows(ctx.registry, ctx.slots, ctx.now);

    if (ctx.json) {
        Json out = Json::object();
        out["reaped"] = reaped;
        out["remaining"] = gate_roster_render(remaining, ctx.asking, lease_queue_read(ctx.slots, ctx.now));
        return print(json_pretty(out) + "\n");
    }
    std::string text;
    if (reaped.empty()) {
        text += "\n  nothing to reap — every registration describes a live process.\n";
    } else {
        text += fmt::format("\n  reaped {} stale registration(s):\n", reaped.size());
        for (const auto& p : reaped) text += fmt::format("    {}\n", p);
    }
    // These point into `remaining`, which is const and outlives them, so they stay valid until the
    // text is built.
    std::vector<const RosterRow*> orphaned;
    for (const auto& r : remaining)
        if (r.state == RosterState::Orphaned) orphaned.push_back(&r);
    if (!orphaned.empty()) {
        text += fmt::format(
            "\n  ⚠ {} run(s) are ORPHANED — alive, holding cargo's artifact lock, and nothing will\n"
            "    read their verdict. `reap` does NOT kill them; that is a decision, not cleanup:\n",
            orphaned.size());
        for (const RosterRow* r : orphaned) text += fmt::format("    {}\n", row_action(*r));
    }
    return print(text + "\n");
}

Result<void> gate_command(std::vector<std::string> args) {
    // Comes before the word is looked up, so asking for help succeeds even next to an unknown
    // subcommand.
    if (args_have_help_flag(args)) return print(gate_help_text() + "\n");
    const ParsedArgs parsed = parse_cli_args(args);
    const std::string word = parsed.positionals.empty() ? std::string() : parsed.positionals.front();
    const Subcommand* sub = find_subcommand(word);
    if (!sub) return fail(fmt::format("unknown: tarn gate {}\n\n{}", word, gate_help_text()));

    std::vector<std::string> accepted(sub->flags.begin(), sub->flags.end());
    FlagRules rules = flag_rules_new(fmt::format("tarn gate {}", word.empty() ? "list" : word), std::move(accepted));
    rules.elsewhere = [](std::string_view flag) { return gate_subcommands(flag); };
    std::vector<std::string> given;
    for (const auto& [name, value] : parsed.flags) given.push_back("--" + name);
    // Checked before the context is read and before any subcommand runs, so `reap` with a refused
    // flag deletes nothing.
    if (auto ok = flag_rules_check(rules, given); !ok) return fail(ok.error());

    const GateContext ctx = gate_context_read(args_has_flag(parsed.flags, "json"));
    // The branches compare the table's word, not the typed one, so `prune` arrives here as `reap`.
    if (sub->word == "list") return gate_list(ctx);
    if (sub->word == "reap") return gate_reap(ctx);
    if (sub->word == "queue") return print(gate_queue_output(ctx));
    if (sub->word == "verdicts") return print(gate_verdicts_output(ctx, parsed.flags));
    if (sub->word == "explain") {
        // The first positional is the subcommand itself, so in `tarn gate explain abc123` the
        // commit is the second; without one, nullopt is passed on.
        const auto commit = parsed.positionals.size() > 1 ? std::optional(parsed.positionals[1]) : std::nullopt;
        auto text = gate_explain_output(ctx, parsed.flags, commit);
        if (!text) return fail(text.error());
        return print(*text);
    }
    if (sub->word == "transfers") {
        const TransfersOutcome outcome = gate_transfers_output(ctx, parsed.flags);
        // Printed before the exit status is decided, so the answer's text is written for a "no" as
        // well. A failed write returns its error instead.
        if (auto ok = print(outcome.text); !ok) return ok;
        // The answer is the exit status: a script tests it, so "not clear" ends the process here
        // with status 1 and no further message.
        if (!outcome.clear_to_land) std::exit(1);
        return {};
    }
    // Reached only by a table row that has no branch above; the six present rows all have one.
    return fail(fmt::format("`tarn gate {}` is not available in this build", sub->word));
}

}  // namespace tarn::gate
