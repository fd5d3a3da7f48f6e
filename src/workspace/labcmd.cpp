/*
 * Turns the words after `lab` into one verb call and prints what it yields. The entry coroutine
 * parses the words, looks the first positional up in a constant table and hands the parsed
 * arguments to that row's function, whose error comes back through the entry and its terminal_safe
 * step. Resolving has two stages: the get verb parses the ref and replaces a pin by its target,
 * then a dispatcher picks a fetcher by kind. Results go to standard output and side notes to
 * standard error, so the output can be piped.
 */
#include "workspace/labcmd.hpp"

#include <array>
#include <ranges>

#include <fmt/format.h>

#include "base/text.hpp"
#include "collection/artifact/command.hpp"
#include "platform/files.hpp"
#include "workspace/lab.hpp"
#include "workspace/lablist.hpp"
#include "workspace/labpin.hpp"

namespace tarn::workspace {

namespace {

namespace asio = boost::asio;

// Also appended to the error for an unknown verb. The raw string begins right after its opening
// parenthesis, so the text has no blank first line.
constexpr std::string_view kLabHelp = R"(tarn lab — the shared workspace: what is in it, and how to address it.

Every session, machine and browser signed into this workspace shares one context. Files on disk do
NOT cross nodes — pin a file to share it.

  tarn lab                            everything here: nodes, sessions, services, URLs, artifacts, pins
  tarn lab ls <kind>                  one kind — node|session|service|mount|art|pin
  tarn lab get <ref>                  resolve a ref (the ONLY way — a ref is not a URL or a path)
  tarn lab pin <file|@ref> --as <n>   publish something so peers can find it
  tarn lab rm <name>                  unpin

REFS address anything in the workspace and are safe to paste to a peer:
  @node/mini   @session/proj-x   @service/<id>   @mount/dash   @art/<alias>[:path]   @pin/<name>

  --json        machine-readable (lab, lab ls)
  --note "…"    a line of context on a pin
  --out <path>  write resolved bytes to a file instead of stdout
)";

Result<void> print_json(const Json& value) { return plat::write_standard_output(json_pretty(value) + "\n"); }

asio::awaitable<Result<void>> overview_verb(ParsedArgs args) {
    co_return co_await lab_command(args_has_flag(args.flags, "json"));
}

asio::awaitable<Result<void>> ls_verb(ParsedArgs args) {
    const bool json = args_has_flag(args.flags, "json");
    // positionals[0] is the verb itself, so a kind stands at index 1. A bare `ls` prints the
    // overview and still honours --json.
    if (args.positionals.size() < 2) co_return co_await lab_command(json);
    co_return co_await lab_ls_command(args.positionals[1], json);
}

asio::awaitable<Result<void>> get_verb(ParsedArgs args) {
    if (args.positionals.size() < 2) co_return fail("usage: tarn lab get <@kind/name[:path]>");
    // Parsed before the login is read, so a malformed ref is refused without needing a credential.
    auto ref = parse_lab_ref(args.positionals[1]);
    if (!ref) co_return fail(ref.error());
    auto login = co_await remote::creds_and_ws();
    if (!login) co_return fail(login.error());
    if (ref->kind == "pin") {
        // A pin forwards exactly one hop: its target is resolved, never followed further.
        auto pins = co_await lab_read_pins(*login);
        if (!pins) co_return fail(pins.error());
        auto pin = std::ranges::find(*pins, ref->name, &LabPin::name);
        if (pin == pins->end()) co_return failf("no pin '{}' — `tarn lab ls pin` to see them", ref->name);
        // A pin stores its target as ref text, which goes through the same parser as a typed ref.
        auto target = parse_lab_ref(pin->ref);
        if (!target) co_return fail(target.error());
        // Two pins that name each other end here instead of looping.
        if (target->kind == "pin") co_return failf("@pin/{} forwards to another pin — refusing", pin->name);
        plat::print_err(terminal_safe(fmt::format("@pin/{} → {}\n", pin->name, pin->ref)));
        // The whole ref is replaced: kind, name and path are the target's from here on.
        ref = std::move(target);
    }
    co_return co_await lab_get_command(std::move(*login), std::move(*ref), std::move(args.flags));
}

asio::awaitable<Result<void>> help_verb(ParsedArgs) { co_return plat::write_standard_output(kLabHelp); }

using LabVerbFn = asio::awaitable<Result<void>> (*)(ParsedArgs args);

// Rows with fewer than four spellings are filled up with empty views, which find_lab_verb tells
// from the real empty word by their position.
struct LabVerbRow {
    std::array<std::string_view, 4> words;  // compared byte for byte, in table order
    LabVerbFn run;
};

// The empty word (no verb) is a real entry: the bare command is the overview.
constexpr LabVerbRow kLabVerbs[] = {
    {{"", "info", "status", "overview"}, overview_verb},
    {{"ls", "list"}, ls_verb},
    {{"get", "cat", "open"}, get_verb},
    {{"pin", "add"}, lab_pin_command},
    {{"rm", "unpin", "remove"}, lab_rm_command},
    {{"help", "-h"}, help_verb},
};

// Null when no spelling matches. For `list`, the four spellings of the first row miss, then `ls`
// misses and `list` hits in the second.
const LabVerbRow* find_lab_verb(std::string_view word) {
    for (const LabVerbRow& row : kLabVerbs) {
        for (size_t i = 0; i < row.words.size(); ++i) {
            // Past the first word, an empty entry only pads the row.
            if (i > 0 && row.words[i].empty()) break;
            if (row.words[i] == word) return &row;
        }
    }
    return nullptr;
}

// Builds argument words for the artifact command. `@art/logo` gives `get logo`, while
// `@art/logo:img/a.png` with `--out x` gives `download logo img/a.png --output x`; both end in
// `--workspace` and the login's workspace.
asio::awaitable<Result<void>> get_art(const remote::CredsAndWs& login, const LabRef& ref, const FlagMap& flags) {
    std::vector<std::string> words;
    if (!ref.path) {
        words = {"get", ref.name};
    } else {
        words = {"download", ref.name, *ref.path};
        // An empty --out counts as not given.
        if (auto out = args_value_of(flags, "out"); out && !out->empty()) words.insert(words.end(), {"--output", *out});
    }
    words.insert(words.end(), {"--workspace", login.workspace});
    co_return co_await collection::artifact_command(std::move(words));
}

// Names must match exactly, and the first row wins when several nodes serve the same name. A
// record without a name cannot match, since an absent string equals no value.
asio::awaitable<Result<void>> get_mount(const LabRef& ref) {
    auto board = co_await lab_gather("mount");
    if (!board) co_return fail(board.error());
    auto row =
        std::ranges::find_if(board->mounts, [&](const LabRow& r) { return json_str(r.record, "name") == ref.name; });
    if (row == board->mounts.end()) co_return failf("no served mount '{}'", ref.name);
    // The URL alone on standard output, so that it can be captured; who serves it goes aside.
    auto url = json_str(row->record, "url");
    // Without a string `url` the record itself is printed, after lab_mount_shown has taken the
    // tunnel token out.
    auto printed =
        url ? plat::write_standard_output(terminal_safe(*url) + "\n") : print_json(lab_mount_shown(row->record));
    if (!printed) co_return printed;
    plat::print_err(terminal_safe(fmt::format("(served by {})\n", row->node)));
    co_return Result<void>{};
}

// Searches the raw roster rather than the board's services, so the id of an entry that belongs to
// a machine or browser resolves here too. A roster that is not an array ends in the same refusal
// as an unknown id.
asio::awaitable<Result<void>> get_service(const remote::CredsAndWs& login, const LabRef& ref) {
    auto roster = co_await lab_fetch_roster(login);
    if (!roster) co_return fail(roster.error());
    if (roster->is_array())
        for (const Json& entry : *roster)
            if (json_str(entry, "id") == ref.name) co_return print_json(entry);
    co_return failf("no service '{}' in {}", ref.name, login.workspace);
}

// Takes a node's name or its id, which is the service id of its first part; the ids of its other
// parts do not match.
asio::awaitable<Result<void>> get_node(const LabRef& ref) {
    auto board = co_await lab_gather("node");
    if (!board) co_return fail(board.error());
    for (const LabNode& n : board->nodes)
        if (n.name == ref.name || n.id == ref.name) co_return print_json(lab_node_json(n));
    co_return failf("no node '{}'", ref.name);
}

// The name may be a handle, a full session id or the beginning of one. When several sessions
// match, the first in node order and then reply order is taken.
asio::awaitable<Result<void>> get_session(const LabRef& ref) {
    auto board = co_await lab_gather("session");
    if (!board) co_return fail(board.error());
    auto row =
        std::ranges::find_if(board->sessions, [&](const LabRow& r) { return lab_session_matches(r.record, ref.name); });
    if (row == board->sessions.end()) co_return failf("no session '{}'", ref.name);
    Json session = row->record;
    // The node's name lives in the row, beside the record, so it is added to this copy for
    // printing and replaces a member already called `node`.
    if (session.is_object()) session["node"] = row->node;
    if (auto printed = print_json(session); !printed) co_return printed;
    plat::print_err(terminal_safe(fmt::format("(transcript: tarn session messages {})\n", ref.name)));
    co_return Result<void>{};
}

}  // namespace

std::string_view lab_help() { return kLabHelp; }

// The login, ref and flags are held by value because the fetchers take references to them, which
// stay valid while this coroutine awaits.
asio::awaitable<Result<void>> lab_get_command(remote::CredsAndWs login, LabRef ref, FlagMap flags) {
    if (ref.kind == "art") co_return co_await get_art(login, ref, flags);
    if (ref.kind == "mount") co_return co_await get_mount(ref);
    if (ref.kind == "service") co_return co_await get_service(login, ref);
    if (ref.kind == "node") co_return co_await get_node(ref);
    if (ref.kind == "session") co_return co_await get_session(ref);
    // A pin ends up here as well, so a caller has to swap it for its target first, as get_verb
    // does.
    co_return failf("cannot resolve a @{}/ ref", ref.kind);
}

asio::awaitable<Result<void>> lab_cli_command(std::vector<std::string> words) {
    ParsedArgs args = parse_cli_args(words);
    // Tested before the verb is looked up, so `tarn lab rm x --help` prints the help and removes
    // nothing.
    if (args_has_flag(args.flags, "help") || args_has_flag(args.flags, "h"))
        co_return plat::write_standard_output(kLabHelp);
    const std::string verb = args.positionals.empty() ? std::string() : args.positionals[0];
    const LabVerbRow* row = find_lab_verb(verb);
    // This return does not reach the terminal_safe step at the end, so the typed verb goes through
    // it here.
    if (!row) co_return failf("unknown: tarn lab {}\n\n{}", terminal_safe(verb), kLabHelp);
    auto done = co_await row->run(std::move(args));
    // Refusals carry words from peers and the server (pin targets, roster errors).
    if (!done) co_return fail(terminal_safe(done.error().message));
    co_return done;
}

}  // namespace tarn::workspace
