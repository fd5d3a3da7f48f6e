/*
 * Parses the words after `tarn fleet` and carries the chosen verb out, giving back an exit code or
 * an error. fleet_command is the way in: it answers `record` and help itself, then looks the verb
 * up in one table whose row holds either a coroutine to run or a function that builds a shell line
 * for fleet_fanout. The verbs that walk the roster here do so one machine after another, in a
 * fixed order: credentials, rows, then a question per row. Counters gathered on that walk decide
 * both the closing text and the exit code. No mutable state outlives a call, and the ensure code
 * comes back in through fleet_fanout and fleet_fanout_command.
 */
#include "cli/fleet/fleet.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/args.hpp"
#include "base/buildinfo.hpp"
#include "base/clock.hpp"
#include "base/shellquote.hpp"
#include "base/suggest.hpp"
#include "base/table.hpp"
#include "base/text.hpp"
#include "cli/fleet/ensure.hpp"
#include "cli/machine/remote.hpp"
#include "daemon/records/ledger.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "remote/display.hpp"
#include "remote/quiet.hpp"
#include "remote/roster.hpp"
#include "remote/servicecall.hpp"

namespace tarn::cli {

namespace asio = boost::asio;
using remote::MachineRow;

namespace {

// Kept by hand, apart from kFleetVerbs: a verb added to the table shows up here only if its text
// is added too. The unknown-verb error is given the same text.
constexpr std::string_view kFleetHelp = R"TXT(Usage: tarn fleet <subcommand>

Subcommands (fan out across every machine in your workspace):
  status                    tarn + claude-code + skills state & daemon status per machine
  carries [<commit>]        Is the fleet actually RUNNING that commit? Defaults to
                            origin/main. LOCAL — reads each machine's published build
                            and asks git here, so nothing is woken and a sleeping box
                            still answers. Exit 0 all carry it · 1 some provably do not
                            · 2 the answer has a HOLE (a box could not be asked) —
                            which is neither, because those are the boxes a change
                            that depends on the commit breaks silently.
  roll [-m <machine>] [--json]
                            Take the update NOW on every machine, through the signed
                            manifest, each one rolling itself back if it cannot prove it
                            works. You do not need this: every machine updates itself
                            already — this only moves the moment forward. Reports
                            started / refused / did-not-answer over the full count, and
                            a machine that is asleep is not a failure.
  upgrade-claude [-v X]     Install Claude Code (defaults to latest)
  upgrade-tarn              `roll --force` on EVERY machine: each installs the signed
                            published release now, whatever its update policy says, and
                            rolls itself back if it cannot prove it works.
  daemon-restart [--cleanup]  Restart daemons (default graceful)
  push-skill <name>         Install/force-refresh a library skill on all machines
  record <verb> [flags]     LOCAL: append one row to the fleet's deploy ledger, so a roll
                            done by hand is attributable. `record --help` for the flags.
  ensure [-v <claude-ver>] [-m <machine>] [--from <binary>]
                            Converge machines: connector -> claude -> skills, in order,
                            with a self-heal that restores the previous binary if the new
                            daemon does not come back. `-m` does ONE machine — do that
                            first; `--from` installs a LOCAL binary instead of the
                            published one. Reports the end state read back from each.
  sync-skills [--force] [-m <machine>]
                            Install/refresh the BUILT-IN tarnkit skills from each
                            machine's own connector — the family ships inside the binary,
                            so run upgrade-tarn first if a row reports an unknown verb

Each row reports OK / FAIL. Failures don't sink the batch; exit code 1 if any machine failed.
)TXT";

// Serves both `record --help` and the usage error for a missing verb. The defaults it states are
// set in fleet_record, so a change to one needs the other.
constexpr std::string_view kRecordHelp = R"TXT(tarn fleet record <verb> — append one row to the fleet's deploy ledger.

A roll performed by a hand-written script leaves no row, so the fleet cannot say who put the running
daemon there (#0014). This is the one line such a script adds.

  tarn fleet record daemon-live --want <commit> --from <commit> --dir upgrade \
      --detail 'rolled by roll-abc1234.sh'

  <verb>            daemon-live | daemon-rolled-back | daemon-abort | anything your script means
  --want <commit>   the build this row is about           (default: this binary's commit)
  --from <commit>   the build you believe was running     (default: unknown)
  --dir <d>         upgrade | rewind | unchecked(<why>)   (default: unchecked(not asserted))
  --detail <text>   free text; tabs and newlines are flattened so the row stays parseable

The actor comes from the environment (TARNKIT_SESSION_ID / QUARN_SESSION_HANDLE / USER). A row with
no session id is stamped `attrib=unattributed` rather than being quietly credited to $USER.

TARN_DEPLOY_LEDGER names the file; set it to the EMPTY string to write nowhere (what the rollback
control does, so a drill cannot inject fabricated rows). VEXIL_DEPLOY_STATE_DIR moves the directory.
)TXT";

// Reduces the write result to a bool. Only the help branch of fleet_command turns false into an
// error; the other callers drop it, so their exit code does not depend on the output being
// written.
bool write_stdout(std::string_view text) { return plat::write_standard_output(text).has_value(); }

// Matches whole words at any position, so `--force=1` does not count as `--force`.
bool has_arg(const std::vector<std::string>& args, std::string_view word) {
    return std::ranges::find(args, word) != args.end();
}

// The argument after the first of `names`; nothing when absent or last.
std::optional<std::string> value_after(const std::vector<std::string>& args, std::initializer_list<std::string_view> names) {
    // The first hit decides, whichever spelling it has: `-v 1.2 --version 1.3` gives 1.2. The
    // following word is returned as it stands, with no check of its form.
    for (size_t i = 0; i < args.size(); ++i)
        if (std::ranges::find(names, args[i]) != names.end()) {
            // A flag in last place has no value, and reading past it would leave the vector.
            if (i + 1 < args.size()) return args[i + 1];
            return std::nullopt;
        }
    return std::nullopt;
}

// For words spliced into a shell line that another machine will run.
std::string q(std::string_view s) { return shell_single_quote(s); }

void print_fleet_help() { write_stdout(kFleetHelp); }

// ---- carries ----

struct GitAnswer {
    // False when git could not be run at all; `code` and `out` then hold only their defaults.
    bool ran = false;
    // -1 stands for no usable exit code: git did not run, or a signal ended it.
    int code = -1;
    // Standard output as captured, final newline included, so callers trim it.
    std::string out;
};

// Runs git from an argument vector with no shell in between, so no word needs quoting. A failure
// to run comes back as a value, not an error, since the callers treat it as one more kind of
// "unknown".
asio::awaitable<GitAnswer> git(std::vector<std::string> args) {
    plat::SpawnOptions opts;
    opts.argv = {"git"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    // Git reads nothing from this process's standard input.
    opts.in = plat::Stdio::null;
    auto r = co_await plat::async_run_capture(std::move(opts));
    GitAnswer a;
    if (!r) co_return a;
    a.ran = true;
    // A git ended by a signal must not pass for exit 0 or 1, which the ancestry check reads as a
    // firm yes or no.
    a.code = r->status.signal == 0 ? r->status.code : -1;
    a.out = std::move(r->out);
    co_return a;
}

// Judges the fleet from what each machine has already published in its roster row, using only the
// local checkout for the comparison. Exit codes are 0 when each build contains the target, 1 when
// some do not, and 2 when the question could not be settled.
asio::awaitable<Result<uint32_t>> fleet_carries(const std::vector<std::string>& args) {
    std::string target = "origin/main";
    // Starts at 1 because args[0] is the verb. The first word without a leading dash is the target
    // and later ones are ignored.
    for (size_t i = 1; i < args.size(); ++i)
        if (!args[i].starts_with("-")) {
            target = args[i];
            break;
        }
    // The target is one argument after the end of git's options, so it is never read as one.
    std::vector<std::string> resolve_args{"rev-parse", "--verify", "--quiet", "--end-of-options", target + "^{commit}"};
    // `^{commit}` peels an annotated tag down to its commit, and `--verify` demands exactly one
    // object, so on exit 0 the output is a single full id.
    GitAnswer resolved = co_await git(std::move(resolve_args));
    // Checked before any credentials are fetched: a name this checkout lacks ends the run without
    // touching the roster.
    if (!resolved.ran || resolved.code != 0) {
        write_stdout(fmt::format("⛔ `{}` does not resolve in this checkout, so there is nothing to compare the fleet "
                              "against. INCONCLUSIVE: nothing was asked and nothing is judged.\n  `git fetch origin`, "
                              "or name a commit this checkout has.\n",
                              target));
        co_return 2u;
    }
    // The newline git prints would otherwise become part of the id handed to merge-base below.
    const std::string sha(trim(resolved.out));
    const std::string short_sha = sha.substr(0, 12);
    auto cw = co_await remote::creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto rows = co_await remote::discover_machine_rows(cw->creds, cw->workspace);
    if (!rows) co_return fail(rows.error());
    std::vector<std::vector<std::string>> table{{"MACHINE", "VERSION", "BUILD", fmt::format("CARRIES {}", short_sha)}};
    // Each row raises exactly one of the three, so their sum is the number of rows.
    size_t yes = 0, no = 0, unknown = 0;
    for (const MachineRow& r : *rows) {
        // A row without an inventory leaves `commit` empty and so falls into the unknown branch.
        const Json* inventory = json_obj(r.config, "inventory");
        std::string commit;
        if (inventory) commit = std::string(trim(json_str(*inventory, "commit").value_or("")));
        std::string cell;
        const std::string lowered = to_lower_ascii(commit);
        // The word "unknown", in any letter case, counts the same as no commit at all.
        if (commit.empty() || lowered == "unknown") {
            cell = "UNKNOWN — the daemon reports no build sha";
            ++unknown;
        } else if (!commit_id_plausible(commit)) {
            // A published value that is not a commit id is never handed to git.
            cell = "UNKNOWN — the daemon reports a build sha that is not a commit id";
            ++unknown;
        } else {
            const std::string c12 = commit.substr(0, 12);
            std::vector<std::string> base_args{"merge-base", "--is-ancestor", "--end-of-options", sha, commit};
            // The order of the two ids carries the meaning: the question is whether the target is
            // an ancestor of the machine's build. A build made from the target itself also gets
            // exit 0, as git counts a commit as its own ancestor. Swapped, a machine ahead of the
            // target would be reported as behind it.
            GitAnswer base = co_await git(std::move(base_args));
            if (base.ran && base.code == 0) {
                cell = fmt::format("yes — {} contains it", c12);
                ++yes;
            } else if (base.ran && base.code == 1) {
                // Exit 1 is git's definite "not an ancestor".
                cell = fmt::format("NO — {} predates it", c12);
                ++no;
            } else {
                // Any other code, such as the one for a commit this checkout does not have, proves
                // nothing either way and must not be counted as a no.
                cell = fmt::format("UNKNOWN — {} is not in this checkout (git fetch, or a build from elsewhere)", c12);
                ++unknown;
            }
        }
        table.push_back({remote::machine_short_name(r.service_id) + (r.attached ? " (attached)" : ""),
                         version_cell(inventory), build_cell(inventory), cell});
    }
    write_stdout(render_table(table) + "\n");
    const size_t total = rows->size();
    // With no rows all three counters are zero, which would otherwise fall through to the success
    // line and exit 0.
    if (total == 0) {
        write_stdout(fmt::format(
            "NO MACHINES in the roster — nothing was asked about {}, so this is not a clean answer\n", short_sha));
        co_return 2u;
    }
    // Tested before `no`, so a hole outranks a known miss: 3 yes, 1 no and 1 unknown give exit 2,
    // not 1.
    if (unknown > 0) {
        write_stdout(fmt::format("⚠ INCOMPLETE: {} carry {}, {} do not, and {} COULD NOT BE ASKED. Treat this as unknown, "
                              "not as {}/{}: the machines nobody could ask are exactly the ones a dependent change "
                              "would break silently.\n",
                              yes, short_sha, no, unknown, yes, total));
        co_return 2u;
    }
    if (no > 0) {
        write_stdout(fmt::format("⛔ {} of {} machine(s) are running a build that PREDATES {}. A change that depends on it "
                              "will fail against those boxes. Roll them (`tarn fleet roll`, or `tarn update` on each) "
                              "and ask again.\n",
                              no, total, short_sha));
        co_return 1u;
    }
    write_stdout(fmt::format("✅ every one of the {} machine(s) in the roster is running a build that contains {}\n", total,
                          short_sha));
    co_return 0u;
}

// ---- roll ----

asio::awaitable<Result<uint32_t>> fleet_roll(const std::vector<std::string>& args,
                                             const std::optional<std::string>& machine_flag) {
    // Drops the verb, so `args` must hold at least that one word. fleet_command and
    // fleet_upgrade_tarn both see to it.
    const std::vector<std::string> after(args.begin() + 1, args.end());
    auto target = fleet_roll_target(after, machine_flag);
    if (!target) co_return fail(target.error());
    const bool json = has_arg(after, "--json");
    // A key is present only when its flag was given; a plain roll sends an empty object. Each
    // machine gets the same flags.
    Json flags = Json::object();
    if (has_arg(after, "--allow-downgrade")) flags["allowDowngrade"] = true;
    if (has_arg(after, "--force")) flags["force"] = true;

    auto cw = co_await remote::creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto rows = co_await remote::discover_machine_rows(cw->creds, cw->workspace);
    if (!rows) co_return fail(rows.error());
    std::vector<MachineRow> selected;
    // Rows are moved out of the roster here, so `*rows` must not be read after this loop.
    for (MachineRow& r : *rows)
        if (!*target || machine_filter_matches(r.service_id, **target)) selected.push_back(std::move(r));
    // A filter that matches nothing is an error, while an empty workspace is a success with
    // nothing to do. The JSON form keeps the keys of the full report, so a reader needs no special
    // case.
    if (selected.empty()) {
        if (*target) co_return failf("no machine matching '{}' — `tarn fleet status` lists them", **target);
        write_stdout(json ? "{\"total\":0,\"started\":0,\"refused\":0,\"unknown\":0,\"machines\":[]}\n"
                       : "no machines in this workspace — nothing to roll\n");
        co_return 0u;
    }
    Json machines = Json::array();
    size_t started = 0, refused = 0, unknown = 0;
    for (const MachineRow& r : selected) {
        Json row = Json::object();
        // Asked first to tell a silent machine from one that says no: without an answer here the
        // row is "unknown" and the upgrade request is not sent.
        auto info = co_await remote::call_service_retrying(cw->creds, cw->workspace, r.service_id, "getMachineInfo",
                                                           Json::array());
        if (!info) {
            row["machine"] = remote::machine_short_name(r.service_id);
            row["serviceId"] = r.service_id;
            row["outcome"] = "unknown";
            row["detail"] = "did not answer — an asleep machine takes the update when it wakes";
            ++unknown;
            machines.push_back(std::move(row));
            continue;
        }
        row["machine"] = remote::machine_display_name(*info);
        row["serviceId"] = r.service_id;
        Json call_args = Json::array();
        call_args.push_back(flags);
        // Any error from this call, once the machine has answered the question above, is counted
        // as a refusal and makes the exit code 1.
        auto answer = co_await remote::call_service(cw->creds, cw->workspace, r.service_id, "upgradeConnector",
                                                    std::move(call_args));
        if (!answer) {
            row["outcome"] = "refused";
            row["detail"] = answer.error().message;
            ++refused;
        } else {
            row["outcome"] = "started";
            // The iterator is read only when the answer is an object holding that key. Otherwise
            // the row carries null, so each started row has a `from` in the JSON.
            auto from = answer->is_object() ? answer->find("from") : answer->end();
            row["from"] = answer->is_object() && from != answer->end() ? *from : Json(nullptr);
            ++started;
        }
        machines.push_back(std::move(row));
    }
    if (json) {
        Json out = Json::object();
        // Equals started + refused + unknown, because each selected machine takes exactly one of
        // the three outcomes.
        out["total"] = selected.size();
        out["started"] = started;
        out["refused"] = refused;
        out["unknown"] = unknown;
        out["machines"] = std::move(machines);
        write_stdout(json_pretty(out) + "\n");
    } else {
        std::vector<std::vector<std::string>> table{{"MACHINE", "OUTCOME", "DETAIL"}};
        for (const Json& m : machines) {
            // Started rows have no detail and show an empty cell. The cut to 72 applies to the
            // table alone; the JSON report keeps the whole text.
            const std::string detail = json_str(m, "detail").value_or("");
            table.push_back({json_str(m, "machine").value_or("-"), json_str(m, "outcome").value_or("-"),
                             std::string(utf8_prefix(detail, 72))});
        }
        std::string text = render_table(table);
        text += fmt::format("\n{} started · {} refused · {} did not answer, of {} machine(s).\n", started, refused,
                            unknown, selected.size());
        if (unknown > 0) text += "The machines that did not answer take the update when they next come online.\n";
        if (started > 0)
            text += "Each upgrade runs detached and rolls itself back if it cannot prove it works — `tarn fleet "
                    "status` in a minute.\n";
        write_stdout(text);
    }
    // Silent machines do not fail the run: 3 started and 2 silent give 0, while 4 started and 1
    // refused give 1.
    co_return refused > 0 ? 1u : 0u;
}

// ---- record ----

Result<uint32_t> fleet_record(const std::vector<std::string>& args) {
    // The first word is `record` itself; the caller has matched it, so the list is not empty.
    const std::vector<std::string> after(args.begin() + 1, args.end());
    // Must come before the check on the leading dash, which would turn `record --help` into a
    // usage error.
    if (args_have_help_flag(after)) {
        write_stdout(std::string(kRecordHelp) + "\n");
        return 0u;
    }
    if (after.empty() || after.front().starts_with("-"))
        return failf("Usage: tarn fleet record <verb> [flags]\n\n{}", kRecordHelp);
    const std::string verb = after.front();
    daemon::LedgerRow row;
    // The row stores the cleaned verb, while the closing message quotes it as typed.
    row.kind = daemon::ledger_field_clean(verb);
    // `record daemon-live` with no flags thus yields this binary's own commit, an unknown origin,
    // an unchecked direction and an empty note.
    row.commit = value_after(after, {"--want"}).value_or(buildinfo::commit_short());
    row.from = value_after(after, {"--from"}).value_or("unknown");
    row.dir = value_after(after, {"--dir"}).value_or("unchecked(not asserted by the caller)");
    row.note = value_after(after, {"--detail"}).value_or("");
    // No path means the ledger was switched off on purpose, so this is a success and not an error.
    auto path = daemon::deploy_ledger_path();
    if (!path) {
        write_stdout("ledger: disabled (TARN_DEPLOY_LEDGER is set and empty) — nothing written\n");
        return 0u;
    }
    const daemon::DeployActor actor = daemon::deploy_actor();
    if (auto done = daemon::deploy_ledger_append(*path, utc_timestamp_from_ms(now_ms()), actor, row); !done)
        return failf("ledger: could not append to {} — {}", path->string(), done.error().message);
    std::string text = fmt::format("ledger: wrote '{}' to {}\n", verb, path->string());
    // The row has already been written at this point; the note only tells the user whose name it
    // carries.
    if (!actor.has_session)
        text += fmt::format("  attrib=unattributed — no TARNKIT_SESSION_ID in the environment, so who={} is a\n  "
                            "fallback, not the actor. Pass it through if you are an agent driving this under `env "
                            "-i`.\n",
                            actor.actor);
    write_stdout(text);
    return 0u;
}

// Has the signature the verb table needs but reads neither argument, so the report is not narrowed
// by `-m`.
asio::awaitable<Result<uint32_t>> fleet_status(const std::vector<std::string>&, const std::optional<std::string>&) {
    co_return co_await machine_list_report();
}

// Fits fleet_carries to the table's signature; the machine filter is not passed on.
asio::awaitable<Result<uint32_t>> fleet_carries_verb(const std::vector<std::string>& args,
                                                     const std::optional<std::string>&) {
    co_return co_await fleet_carries(args);
}

// Every machine, policy overridden, through the same signed update `roll` asks for; nothing is
// piped into a shell.
asio::awaitable<Result<uint32_t>> fleet_upgrade_tarn(const std::vector<std::string>& args,
                                                     const std::optional<std::string>&) {
    // Builds a fresh list instead of passing `args` on, so a machine name or `--allow-downgrade`
    // typed here does not reach the roll. The verb stays in front because fleet_roll drops the
    // first word.
    std::vector<std::string> rolled = {args.front(), "--force"};
    if (has_arg(args, "--json")) rolled.push_back("--json");
    // Left empty: no filter, so the whole roster is selected.
    const std::optional<std::string> every;
    co_return co_await fleet_roll(rolled, every);
}

// A binary built here is shipped verified and installed; without one each machine installs the
// signed published release itself.
asio::awaitable<Result<uint32_t>> fleet_ensure_verb(const std::vector<std::string>& args,
                                                    const std::optional<std::string>& machine) {
    auto at = std::find(args.begin(), args.end(), "--from");
    std::optional<std::string> version = value_after(args, {"-v", "--version"});
    // The first test has to come first, since `at + 1` is not valid when `at` is already the end.
    if (at == args.end() || at + 1 == args.end()) co_return co_await fleet_ensure_published(version, machine);
    std::string from = *(at + 1);
    std::optional<std::string> only = machine;
    co_return co_await fleet_ensure_from(std::move(from), std::move(version), std::move(only));
}

// `claude update` runs only if the install fails, and the line then ends with the update's exit
// code. With no version given the line begins `claude install 'latest'`.
Result<std::string> upgrade_claude_line(const std::vector<std::string>& args) {
    const std::string version = q(value_after(args, {"-v", "--version"}).value_or("latest"));
    return fmt::format("claude install {} 2>&1 || claude update 2>&1", version);
}

// With `--cleanup` the start is joined by `&&`, so a stop that fails leaves the start undone and
// its failure is what the line returns.
Result<std::string> daemon_restart_line(const std::vector<std::string>& args) {
    return std::string(has_arg(args, "--cleanup") ? "tarn machine stop --cleanup 2>&1 && tarn machine start --daemon 2>&1"
                                                  : "tarn machine restart 2>&1");
}

// Standard error is joined before the pipe, so error text can be among the three lines kept.
Result<std::string> sync_skills_line(const std::vector<std::string>& args) {
    return fmt::format("tarn skills sync{} 2>&1 | tail -3", has_arg(args, "--force") ? " --force" : "");
}

// The name has to come straight after the verb. A leading dash is refused so that a flag is not
// installed as if it were a skill.
Result<std::string> push_skill_line(const std::vector<std::string>& args) {
    if (args.size() < 2 || args[1].starts_with("-")) return fail("Usage: tarn fleet push-skill <name>");
    return fmt::format("tarn skills install {} --force 2>&1", q(args[1]));
}

using FleetFn = asio::awaitable<Result<uint32_t>> (*)(const std::vector<std::string>& args,
                                                     const std::optional<std::string>& machine);
// The shell line a fan-out verb runs on every machine, or its usage error.
using FanoutLineFn = Result<std::string> (*)(const std::vector<std::string>& args);

// One row per verb: a verb of its own runs `run`; a fan-out verb runs `fanout`'s line on every
// machine and sums the answers up with `summary_word`.
struct FleetVerbRow {
    std::string_view word;
    // Each row sets exactly one of `run` and `fanout`. fleet_command tests this one first and then
    // calls the other with no null check, so a row with neither would crash.
    FleetFn run = nullptr;
    FanoutLineFn fanout = nullptr;
    // Used by fan-out rows only; the others leave it empty.
    std::string_view summary_word = {};
};

// Rows are filled by position, so a fan-out verb needs the explicit nullptr in the `run` slot.
// `record` has no row because fleet_command handles it before the lookup.
constexpr FleetVerbRow kFleetVerbs[] = {
    {"status", &fleet_status},
    {"carries", &fleet_carries_verb},
    {"roll", &fleet_roll},
    {"upgrade-claude", nullptr, &upgrade_claude_line, "machines upgraded"},
    {"upgrade-tarn", &fleet_upgrade_tarn},
    {"daemon-restart", nullptr, &daemon_restart_line, "restarted"},
    {"ensure", &fleet_ensure_verb},
    {"sync-skills", nullptr, &sync_skills_line, "synced"},
    {"push-skill", nullptr, &push_skill_line, "updated"},
};

// The pointer leads into a constant table and stays valid for the whole run. Null means the word
// has no row.
const FleetVerbRow* fleet_verb_row(std::string_view verb) {
    for (const FleetVerbRow& row : kFleetVerbs)
        if (row.word == verb) return &row;
    return nullptr;
}

}  // namespace

// Both views point at string constants, so callers may keep them.
std::string_view fleet_help_text() { return kFleetHelp; }
std::string_view fleet_record_help_text() { return kRecordHelp; }

// Accepts 7 to 40 hex digits in either case: `abc1234` passes, `abc123` is too short, and anything
// with a dash or a space fails. It looks at the form only; whether such a commit exists is left to
// git.
bool commit_id_plausible(std::string_view commit) {
    if (commit.size() < 7 || commit.size() > 40) return false;
    return std::ranges::all_of(commit, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Has three outcomes: nothing when the verb is unknown or runs its own code, a failed Result for a
// usage error, and otherwise the line itself. `upgrade-claude -v 1.2` gives `claude install '1.2'
// 2>&1 || claude update 2>&1`. Callers must test the outer optional before the inner Result.
std::optional<Result<std::string>> fleet_fanout_command(const std::vector<std::string>& args) {
    const FleetVerbRow* row = fleet_verb_row(args.empty() ? "" : args.front());
    if (!row || !row->fanout) return std::nullopt;
    return row->fanout(args);
}

// Settles which one machine a roll means, from a bare word or the `-m` value the caller has
// already parsed. An empty optional inside a success stands for every machine.
Result<std::optional<std::string>> fleet_roll_target(const std::vector<std::string>& after,
                                                     const std::optional<std::string>& machine) {
    std::vector<std::string> names;
    for (size_t i = 0; i < after.size(); ++i) {
        // Steps over the flag's value too. Otherwise `-m a` would yield the bare name `a` as well
        // and clash with `machine`.
        if (after[i] == "-m" || after[i] == "--machine") {
            ++i;
            continue;
        }
        if (!after[i].starts_with("-")) names.push_back(after[i]);
    }
    // `roll a b` and `roll a -m b` both fail instead of one name silently winning; the second
    // lists 'b', 'a', with the flag's value first.
    if (names.size() >= 2 || (names.size() == 1 && machine)) {
        std::vector<std::string> all;
        if (machine) all.push_back(*machine);
        all.insert(all.end(), names.begin(), names.end());
        std::string listed;
        for (const std::string& n : all) listed += fmt::format("{}'{}'", listed.empty() ? "" : ", ", n);
        return failf("tarn fleet roll: name at most one machine — got {}.\nusage: tarn fleet roll [-m <machine>] "
                     "[--force] [--json]",
                     listed);
    }
    if (names.size() == 1) return std::optional<std::string>(names.front());
    return machine;
}

// Takes the words from the verb onward. The order of the checks below matters: `record`, then
// help, then the table.
asio::awaitable<Result<uint32_t>> fleet_command(std::vector<std::string> args) {
    const std::optional<std::string> machine = value_after(args, {"-m", "--machine"});
    const std::string verb = args.empty() ? "" : args.front();
    // Comes before the help check so that `fleet record --help` prints the help of `record` and
    // not the fleet's.
    if (verb == "record") co_return fleet_record(args);
    // A help flag anywhere after another verb lands here, so asking for help never starts that
    // verb.
    if (args_have_help_flag(args) || verb.empty() || verb == "--help" || verb == "-h") {
        if (!write_stdout(kFleetHelp)) co_return fail("could not write to standard output");
        co_return 0u;
    }
    const FleetVerbRow* row = fleet_verb_row(verb);
    if (!row) co_return fail(unknown_subcommand("fleet", verb, kFleetHelp, print_fleet_help));
    // `args` is passed whole, verb included, which is why the verb functions start reading at
    // index 1.
    if (row->run) co_return co_await row->run(args, machine);
    // A usage error stops here, before any machine is contacted.
    auto command = row->fanout(args);
    if (!command) co_return fail(command.error());
    std::string summary_word(row->summary_word);
    co_return co_await fleet_fanout(std::move(*command), std::move(summary_word), machine);
}

// The shared last step for table verbs and for the ensure phases: one command for the selected
// machines, with the exit code taken from machine_exec_fanout. An absent `machine` leaves the
// filter unset. The command is passed on as given, so its words must already be quoted.
asio::awaitable<Result<uint32_t>> fleet_fanout(std::string command, std::string summary_word,
                                               std::optional<std::string> machine) {
    FanoutRequest req;
    req.command = std::move(command);
    req.filter = std::move(machine);
    req.summary_word = std::move(summary_word);
    req.titles = {"MACHINE ID", "LABEL", "STATE", "DETAIL"};
    co_return co_await machine_exec_fanout(std::move(req));
}

}  // namespace tarn::cli
