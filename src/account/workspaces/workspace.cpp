/*
 * Runs `tarn workspace`: the words are split, the verb is looked up by name or alias in a table,
 * and the matching coroutine receives both the parsed words and the raw ones after the verb. Some
 * verbs ask the server about the account's workspaces with the person's credential. Selecting and
 * showing the current workspace work instead from the attachments this computer holds and a small
 * selection file, which select writes or clears and current reads back. Attach, detach, members
 * and prompt adjust their words and hand them to code shared with other commands.
 */
#include "account/workspaces/workspace.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "account/machine/attach.hpp"
#include "account/workspaces/attachcli.hpp"
#include "account/help.hpp"
#include "account/login/login.hpp"
#include "account/manage.hpp"
#include "account/workspaces/members.hpp"
#include "account/workspaces/wsprompt.hpp"
#include "base/args.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/jwt.hpp"
#include "foundation/credentials/remotews.hpp"
#include "platform/files.hpp"

namespace tarn::account {

namespace {

// What a verb is handed: the parsed words after `workspace` (the verb first) and the raw words
// after the verb, for the verbs that look for help words or hand their words on.
struct VerbCall {
    // Position 0 of the positionals is still the verb, so a verb's first operand is at position 1.
    ParsedWords words;
    std::vector<std::string> after;
};
using VerbFn = asio::awaitable<Result<void>> (*)(VerbCall call);

// The workspace operand: the word after the verb, else `--workspace`; trimmed.
std::string workspace_operand(const ParsedWords& words) {
    // The positional wins, so `info ws1 --workspace ws2` means ws1. Trimming can leave an empty
    // text, which callers must test for before using it as an id.
    std::string given = positional_at(words, 1);
    if (given.empty()) given = args_value_of(words.flags, "workspace").value_or("");
    return std::string(trim_unicode(given));
}

std::string text_or(const Json& row, std::string_view key, std::string_view fallback) {
    return json_str(row, key).value_or(std::string(fallback));
}

// Joins the ids for error messages, as in "ws1, ws2", and gives "none" for no rows so the sentence
// around it still reads.
std::string ids_of(const std::vector<Json>& rows) {
    std::string ids;
    for (const Json& row : rows) ids += (ids.empty() ? "" : ", ") + text_or(row, "workspace_id", "");
    return ids.empty() ? "none" : ids;
}

// Both results are string literals, so the view stays valid after `w` is gone.
std::string_view role_words(const ServedWorkspace& w) {
    return w.agents ? "agent sessions + commands" : "commands only";
}

asio::awaitable<Result<void>> ws_create(VerbCall call) {
    const ParsedWords& words = call.words;
    auto creds = co_await account_credentials(words);
    if (!creds) co_return fail(creds.error());
    std::string name = positional_at(words, 1);
    if (name.empty()) name = args_value_of(words.flags, "name").value_or("");
    // Trimmed before the empty test, so a name made of blanks gets the usage line and no request
    // is sent.
    name = std::string(trim_unicode(name));
    if (name.empty()) co_return fail("usage: tarn workspace create <name>");
    Json body = Json::object();
    body["name"] = name;
    auto reply = co_await account_request("POST", std::move(*creds), "/auth/workspaces", std::move(body));
    if (!reply) co_return fail(reply.error());
    // The new workspace may come wrapped in `workspace` or as the whole answer. `created` refers
    // into `reply`, which must therefore stay alive and unmoved until the printing is done.
    const Json* inner = json_obj(*reply, "workspace");
    const Json& created = inner ? *inner : *reply;
    if (opts_has_json(words)) {
        print_json_pretty(created);
        co_return Result<void>{};
    }
    plat::print_out(fmt::format("created workspace {} ({})\n", text_or(created, "workspace_id", "?"),
                                text_or(created, "name", name)));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> ws_list(VerbCall call) {
    auto creds = co_await account_credentials(call.words);
    if (!creds) co_return fail(creds.error());
    auto rows = co_await list_workspaces(std::move(*creds));
    if (!rows) co_return fail(rows.error());
    // JSON output is the server's rows alone; what this computer serves is looked up afterwards,
    // for the table.
    if (opts_has_json(call.words)) {
        print_json_pretty(Json(*rows));
        co_return Result<void>{};
    }
    if (rows->empty()) {
        plat::print_out("no workspaces (create one with `workspace create <name>`)\n");
        co_return Result<void>{};
    }
    // The login's workspace and the attachments are read once, so the rows of the table are
    // compared with the same local state.
    const std::optional<std::string> own = login_workspace();
    const std::vector<ServedWorkspace> served = served_workspaces(own);
    std::vector<std::vector<std::string>> table = {{"WORKSPACE ID", "NAME", "ROLE", "THIS COMPUTER"}};
    for (const Json& row : *rows) {
        const std::string id = text_or(row, "workspace_id", "");
        table.push_back({id, text_or(row, "name", ""), text_or(row, "role", "-"),
                         std::string(this_computer_cell(id, own, served))});
    }
    plat::print_out(render_table(table));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> ws_info(VerbCall call) {
    auto creds = co_await account_credentials(call.words);
    if (!creds) co_return fail(creds.error());
    const std::string id = workspace_operand(call.words);
    if (id.empty()) co_return fail("usage: tarn workspace info <workspace-id>");
    // The details come from the account's own list, so an id the person does not belong to ends as
    // "not found", with the ids that would work.
    auto rows = co_await list_workspaces(std::move(*creds));
    if (!rows) co_return fail(rows.error());
    auto it = std::ranges::find_if(*rows, [&](const Json& r) { return json_str(r, "workspace_id") == id; });
    if (it == rows->end()) co_return failf("workspace '{}' not found (you belong to: {})", id, ids_of(*rows));
    if (opts_has_json(call.words)) {
        print_json_pretty(*it);
        co_return Result<void>{};
    }
    plat::print_out(fmt::format("Workspace: {}\nName:      {}\nRole:      {}\n", text_or(*it, "workspace_id", id),
                                text_or(*it, "name", "-"), text_or(*it, "role", "-")));
    co_return Result<void>{};
}

// Moves this machine's login to another workspace, unlike select, which writes a local choice.
// Membership is checked first, then whether there is anything to do, and the browser flow starts
// last, so a mistyped id never opens a browser.
asio::awaitable<Result<void>> ws_use(VerbCall call) {
    const ParsedWords& words = call.words;
    const std::string id = workspace_operand(words);
    if (id.empty()) co_return fail("usage: tarn workspace use <workspace-id>");
    auto creds = co_await account_credentials(words);
    if (!creds) co_return fail(creds.error());
    // The credential is passed without a move because its token and server are read again below.
    auto rows = co_await list_workspaces(*creds);
    if (!rows) co_return fail(rows.error());
    if (std::ranges::none_of(*rows, [&](const Json& r) { return json_str(r, "workspace_id") == id; }))
        co_return failf("you do not belong to workspace '{}'.\nYou can reach: {}\nAsk an owner to invite you (`tarn "
                        "workspace members add`), or pick one of those.",
                        id, ids_of(*rows));
    // Already there only when both the credential and `.env` say so: either alone would leave the
    // daemon connecting somewhere else.
    std::optional<std::string> env_ws;
    // A file that cannot be read or does not exist leaves `env_ws` empty, which matches no id, so
    // the move goes ahead instead of being skipped.
    if (auto text = plat::read_private_file(env_file_path()); text && *text)
        env_ws = env_file_value(**text, "VEXIL_WORKSPACE");
    if (jwt_workspace_claim(creds->token) == id && env_ws == id) {
        plat::print_out(fmt::format("already in {} — nothing to do\n", id));
        co_return Result<void>{};
    }
    plat::print_out(fmt::format("Moving this machine to {}. Approve the request in the browser that opens.\n", id));
    LoginFlags flags;
    flags.no_browser = args_has_flag(words.flags, "no-browser");
    flags.no_qr = args_has_flag(words.flags, "no-qr");
    // The device flow is run against the server the present credential names, with the chosen id
    // as its target; a failure is returned as it came, before the closing message.
    auto moved = co_await login_device_flow(auth_base(creds->server), flags, id);
    if (!moved) co_return moved;
    plat::print_out(fmt::format("Done. Restart the daemon to reconnect under {}: tarn machine restart\n", id));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> ws_select(VerbCall call) {
    if (is_help_word(call.after)) co_return print_page(select_help());
    ParsedWords& words = call.words;
    const std::string first = positional_at(words, 1);
    // The words "clear", "unset" and "none" count as a request to clear when given as the operand.
    // A workspace with such a name can still be named through `--workspace`, because just the
    // positional is compared.
    if (args_has_flag(words.flags, "clear") || args_has_flag(words.flags, "unset") ||
        verb_is(first, {"clear", "unset", "none"})) {
        auto removed = workspace_selection_clear();
        if (!removed) co_return fail(removed.error());
        // Having nothing to remove is a success with its own message, so clearing twice does not
        // fail.
        plat::print_out(*removed ? "selection cleared — commands now use this computer's default workspace\n"
                                 : "nothing to clear — no workspace was selected\n");
        // Clearing the file does not settle which workspace applies, since a flag or the
        // environment can still decide it, so the outcome is reported afresh.
        co_await effective_workspace_report(words, "now");
        co_return Result<void>{};
    }
    const std::string ws = workspace_operand(words);
    if (ws.empty()) co_return fail("usage: tarn workspace select <workspace>   (or --clear to go back to the default)");
    // Only what this computer already serves can be selected: the credential is the attachment, so
    // a selection grants nothing.
    auto served = served_workspace_named(ws);
    if (!served) co_return fail(served.error());
    // The attachment has to yield a working credential before it can be selected. The checks all
    // come before the write, so a refused select leaves the earlier selection as it was.
    if (auto usable = co_await remote_credential(std::move(*served)); !usable)
        co_return failf("this computer is attached to '{0}', but its credential could not be used: {1}\nRe-attach it "
                        "with `tarn machine join {0}`.",
                        ws, usable.error().message);
    // The id goes without quotes into the export line below, which the person is told to eval, so
    // a character such as ';' or a space would be read as shell syntax.
    if (!is_usable_workspace_id(ws))
        co_return failf("'{}' is not a usable workspace id (letters, digits, '.', '_' and '-' only)", ws);
    if (auto written = workspace_selection_write(ws); !written) co_return written;

    // Standard output carries the export line alone, because the caller evals it; the explanation
    // goes to standard error. The early return keeps the closing report out of this mode.
    if (args_has_flag(words.flags, "shell") || args_has_flag(words.flags, "export")) {
        plat::print_out(fmt::format("export TARNKIT_WORKSPACE={}\n", ws));
        plat::print_err(fmt::format("# selected {0} (persisted for new shells too).\n"
                                    "# The line above only reaches THIS shell if you eval it:\n"
                                    "#   eval \"$(tarn workspace select {0} --shell)\"\n",
                                    ws));
        co_return Result<void>{};
    }
    // Reached after the selection has been written, so the report that follows can take it into
    // account.
    plat::print_out(fmt::format("selected {}\n", ws));
    // Here `--workspace` named what to select, not a rung that outranks it.
    std::erase_if(words.flags, [](const FlagPair& f) { return f.first == "workspace"; });
    co_await effective_workspace_report(words, "effective");
    co_return Result<void>{};
}

asio::awaitable<Result<void>> ws_current(VerbCall call) {
    if (is_help_word(call.after)) {
        plat::print_out("usage: tarn workspace current [--json] [--shell] [--workspace <ws>]\n"
                        "  The workspace your commands act on, and WHICH rung of the ladder decided it.\n"
                        "  --shell prints an eval-able export line; --workspace shows what that flag would resolve to.\n");
        co_return Result<void>{};
    }
    const ParsedWords& words = call.words;
    // Resolves the workspace in the same call that says which source decided it, so the name and
    // its explanation below cannot disagree.
    auto place = co_await remote_creds_and_ws(workspace_flag_value(words));
    if (!place) co_return fail(place.error());
    const std::string& ws = place->workspace;
    const std::vector<ServedWorkspace> served = served_workspaces(login_workspace());
    // Finds the attachment for the workspace in effect. There may be none, so later uses compare
    // with end(): the text leaves out server and role, and the JSON gives null for them.
    auto a0 = std::ranges::find(served, ws, &ServedWorkspace::name);
    auto primary = std::ranges::find(served, true, &ServedWorkspace::primary);

    // Tested before JSON, so `--shell --json` prints just the export line.
    if (args_has_flag(words.flags, "shell") || args_has_flag(words.flags, "export")) {
        plat::print_out(fmt::format("export TARNKIT_WORKSPACE={}\n", ws));
        co_return Result<void>{};
    }
    // Indexed by the numeric value of WorkspaceSource, so the names must follow its enumerators in
    // order, and a new enumerator needs a name here or the lookup runs past the array.
    static constexpr std::string_view kSourceNames[] = {"flag", "session-env", "selected", "default-attachment"};
    const std::string_view detail = workspace_source_text(place->source);
    const std::optional<std::string> selected = workspace_selection();
    if (opts_has_json(words)) {
        auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
        Json names = Json::array();
        for (const ServedWorkspace& w : served) names.push_back(w.name);
        Json out = Json::object();
        out["workspace"] = ws;
        out["source"] = kSourceNames[static_cast<size_t>(place->source)];
        out["source_detail"] = detail;
        out["selected"] = text_or_null(selected);
        auto env = env_var("TARNKIT_WORKSPACE");
        // A variable that is set but blank is reported as null, the same as one that is not set.
        out["env"] = env && !trim_unicode(*env).empty() ? Json(*env) : Json(nullptr);
        out["attached"] = std::move(names);
        out["default_attachment"] = primary != served.end() ? Json(primary->name) : Json(nullptr);
        out["server"] = a0 != served.end() ? Json(a0->creds.server) : Json(nullptr);
        out["role"] = a0 != served.end() ? Json(role_words(*a0)) : Json(nullptr);
        print_json_pretty(out);
        co_return Result<void>{};
    }
    std::string text = fmt::format("Workspace:  {}\nFrom:       {}\n", ws, detail);
    if (a0 != served.end()) text += fmt::format("Server:     {}\nRole:       {}\n", a0->creds.server, role_words(*a0));
    text += "\nPrecedence: --workspace flag  >  $TARNKIT_WORKSPACE  >  your selection  >  default attachment\n";
    // Explains a selection that was overruled. With ws1 selected and `--workspace ws2`, the note
    // names ws1 and the flag; if the flag also says ws1, nothing is added because the result is
    // the same.
    if (place->source != WorkspaceSource::Selection && selected && *selected != ws)
        text += fmt::format("\nYou have selected {}, but {} wins here.\n", *selected, detail);
    plat::print_out(text);
    co_return Result<void>{};
}

// `archive` and `unarchive`: owner-only, and the server wants a recent login for them.
asio::awaitable<Result<void>> ws_archive_verb(VerbCall call, std::string_view verb) {
    auto creds = co_await account_credentials(call.words);
    if (!creds) co_return fail(creds.error());
    const std::string id = workspace_operand(call.words);
    if (id.empty()) co_return failf("usage: tarn workspace {} <workspace-id>", verb);
    Json body = Json::object();
    body["workspace_id"] = id;
    // `verb` becomes the last part of the request path as well as part of the messages, so it has
    // to be exactly "archive" or "unarchive".
    auto reply = co_await account_request("POST", std::move(*creds), fmt::format("/auth/workspaces/{}", verb),
                                          std::move(body));
    if (!reply) co_return fail(step_up_explained(reply.error(), verb));
    if (opts_has_json(call.words)) {
        print_json_pretty(*reply);
        co_return Result<void>{};
    }
    const bool archive = verb == "archive";
    // Just an explicit false means nothing changed; an answer without `changed` is reported as a
    // completed change.
    if (json_bool(*reply, "changed") == false) {
        plat::print_out(fmt::format("{} was already {}\n", id, archive ? "archived" : "unarchived"));
        co_return Result<void>{};
    }
    if (!archive) {
        plat::print_out(fmt::format("unarchived {} — it can be written to again.\n", id));
        co_return Result<void>{};
    }
    std::string text = fmt::format("archived {} — it is now read-only (sessions and files stay readable).\n", id);
    // The count is optional in the answer: a missing member, one that is not a number, or zero
    // adds no line. It is compared as a double so that whole and fractional JSON numbers both
    // work, and dump() prints it as it was sent.
    if (const Json* closed = reply->is_object() && reply->contains("connections_closed")
                                 ? &(*reply)["connections_closed"]
                                 : nullptr;
        closed && closed->is_number() && closed->get<double>() > 0)
        text += fmt::format("  {} live connection(s) were closed; machines serving it will be refused their writes.\n",
                            closed->dump());
    plat::print_out(text);
    co_return Result<void>{};
}
// The verb table holds plain function pointers that take a VerbCall, so these two wrappers supply
// the word that tells the shared coroutine which way to go.
asio::awaitable<Result<void>> ws_archive(VerbCall call) { co_return co_await ws_archive_verb(std::move(call), "archive"); }
asio::awaitable<Result<void>> ws_unarchive(VerbCall call) {
    co_return co_await ws_archive_verb(std::move(call), "unarchive");
}

asio::awaitable<Result<void>> ws_delete(VerbCall call) {
    const ParsedWords& words = call.words;
    auto creds = co_await account_credentials(words);
    if (!creds) co_return fail(creds.error());
    const std::string id = workspace_operand(words);
    if (id.empty()) co_return fail("usage: tarn workspace delete <workspace-id> --confirm <workspace-id>");
    // An absent `--confirm` becomes an empty text, which cannot equal the id because an empty id
    // was refused above.
    const std::string confirm(trim_unicode(args_value_of(words.flags, "confirm").value_or("")));
    // The id has to be typed twice, as in `delete ws1 --confirm ws1`. A mismatch ends here, before
    // any delete request, and the message spells out the full command.
    if (confirm != id)
        co_return failf("this permanently deletes '{0}' and everything in it — sessions, chats, documents, artifacts "
                        "and files. There is no undo.\nRe-run with:  tarn workspace delete {0} --confirm {0}",
                        id);
    Json body = Json::object();
    body["workspace_id"] = id;
    body["confirm"] = confirm;
    auto reply = co_await account_request("POST", std::move(*creds), "/auth/workspaces/delete", std::move(body));
    if (!reply) co_return fail(step_up_explained(reply.error(), "delete"));
    const bool json = opts_has_json(words);
    if (json) print_json_pretty(*reply);
    // An accepted request is not yet the verdict: the check of the wipe report becomes the
    // command's result. It is told about JSON mode because the answer has already been printed by
    // then.
    co_return wipe_report_check(json_obj(*reply, "report"), json);
}

// `attach` and `detach` are the machine verbs under another name: one implementation.
asio::awaitable<Result<void>> ws_attach(VerbCall call) {
    if (is_help_word(call.after)) co_return print_page(attach_help());
    // Parsed again from the raw words, since the machine verbs take their positionals and flags
    // without the verb in front. The command name goes along because the same implementation
    // serves more than one spelling.
    ParsedArgs args = parse_cli_args(call.after);
    co_return co_await machine_attach(std::move(args.positionals), "tarn workspace attach", std::move(args.flags));
}
asio::awaitable<Result<void>> ws_detach(VerbCall call) {
    if (is_help_word(call.after)) co_return print_page(detach_usage());
    ParsedArgs args = parse_cli_args(call.after);
    co_return co_await machine_detach(std::move(args.positionals), "tarn workspace detach", std::move(args.flags));
}

// Turns {members, add, x} into {add, x}, so the roster finds its own verb at position 0. There is
// always a first element to erase, because the dispatcher matched this verb from it.
asio::awaitable<Result<void>> ws_members(VerbCall call) {
    // The roster counts its words after `members`.
    call.words.positionals.erase(call.words.positionals.begin());
    co_return co_await members_command(std::move(call.words));
}
asio::awaitable<Result<void>> ws_prompt(VerbCall call) {
    // The same shift as for members: the prompt command expects its words without the one that led
    // here.
    call.words.positionals.erase(call.words.positionals.begin());
    co_return co_await prompt_command(std::move(call.words));
}

// One spelling of a verb with its other names and the coroutine to run. Unused alias slots stay
// empty, which the lookup has to keep from matching an empty verb.
struct VerbRow {
    std::string_view name;
    std::array<std::string_view, 2> aliases{};  // "" is no alias
    VerbFn run;
};

// Rows are tried from the top and the first match runs, so a name or alias must not occur in two
// rows. A new verb needs a row here and a mention in the usage text of workspace_command, which is
// written by hand.
constexpr VerbRow kVerbs[] = {
    {"create", {"new"}, ws_create},
    {"list", {"ls"}, ws_list},
    {"info", {"show"}, ws_info},
    {"use", {"switch"}, ws_use},
    {"select", {"sel"}, ws_select},
    {"current", {"which", "where"}, ws_current},
    {"members", {"member"}, ws_members},
    {"prompt", {"system-prompt"}, ws_prompt},
    {"archive", {}, ws_archive},
    {"unarchive", {}, ws_unarchive},
    {"delete", {"destroy"}, ws_delete},
    {"attach", {}, ws_attach},
    {"detach", {}, ws_detach},
};

}  // namespace

std::string_view this_computer_cell(std::string_view id, const std::optional<std::string>& own,
                                    const std::vector<ServedWorkspace>& served) {
    // Tested before the attachments, so a workspace that is both the login's own and served reads
    // "default".
    if (own && *own == id) return "default";
    if (std::ranges::any_of(served, [&](const ServedWorkspace& w) { return w.name == id; })) return "attached";
    return "-";
}

Result<void> workspace_selection_write(std::string_view ws) {
    // The directory is made first because the first selection on a computer may come before it
    // exists.
    auto dir = home_dir_ensure();
    if (!dir) return fail(dir.error());
    // Other shells and the daemon read the file at any moment: it is replaced whole, never rewritten.
    return plat::write_private_file_atomic(workspace_selection_path(), fmt::format("{}\n", ws));
}

Result<bool> workspace_selection_clear() {
    std::error_code ec;
    // With an error code, remove() returns false and sets no error when the file does not exist,
    // so false means there was no selection, while a real failure is caught on the next line.
    const bool removed = std::filesystem::remove(workspace_selection_path(), ec);
    if (ec) return failf("could not remove {}: {}", workspace_selection_path().string(), ec.message());
    return removed;
}

asio::awaitable<Result<void>> workspace_command(std::vector<std::string> rest) {
    ParsedWords words = cli_args_split(rest);
    // A copy, so it can still be compared and printed after `words` has been moved.
    const std::string verb = positional_at(words, 0);
    if (verb_is(verb, {"", "help", "-h"})) co_return print_page(workspace_help());
    for (const VerbRow& row : kVerbs) {
        // The test for an empty verb matters because unused alias slots hold "", which would
        // otherwise match it. Such a verb already got the help page above, so this keeps the
        // lookup correct on its own.
        if (verb != row.name && (verb.empty() || std::ranges::find(row.aliases, verb) == row.aliases.end())) continue;
        // Finds the verb among the raw words to cut off what precedes it: `--json info ws1` leaves
        // {ws1} in `after`, while the parsed words still hold the flag. If the verb is not found
        // as a raw word, `after` is empty.
        auto at = std::ranges::find(rest, verb);
        // A named call, not a temporary: g++ 12 destroys a temporary argument of a co_await twice.
        VerbCall call{std::move(words), std::vector<std::string>(at == rest.end() ? rest.end() : at + 1, rest.end())};
        co_return co_await row.run(std::move(call));
    }
    co_return failf(
        "usage: tarn workspace <create|list|info|select|current|use|attach|detach|members|prompt|archive|unarchive|"
        "delete> (got '{}')",
        verb);
}

}  // namespace tarn::account
