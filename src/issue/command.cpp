/*
 * Turns the words after `tarn issue` into one handler call. issue_command fills an IssueContext
 * step by step, stops with a printed refusal at the first check that fails, and then looks the
 * verb up in kHandlers. The table holds plain functions lifted into coroutines by sync_verb, next
 * to verb_ coroutines that adapt entry points with other signatures. The edit and triage handlers
 * collect their flags in an IssuePatch and write it with one locked update, so a refusal raised
 * while reading flags comes before that write. Session names are looked up on remote machines
 * first, and a lookup that could not be made refuses just as a failed one does.
 */
#include "issue/command.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "foundation/git.hpp"
#include "issue/add.hpp"
#include "issue/tracking/claiming.hpp"
#include "issue/closing/close.hpp"
#include "issue/storage/criterion.hpp"
#include "issue/closing/followup.hpp"
#include "issue/help.hpp"
#include "issue/storage/listing.hpp"
#include "issue/tracking/orphaned.hpp"
#include "issue/tracking/pendingtext.hpp"
#include "issue/storage/store.hpp"
#include "issue/verbs.hpp"
#include "platform/files.hpp"
#include "remote/fanout.hpp"
#include "remote/roster.hpp"

namespace tarn::issue {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The newline is added here, so callers pass `text` without one. With `json` set, `text` is
// dropped and the issue itself is the whole output.
void emit_issue(bool json, const Issue& issue, std::string_view text) {
    print_out(fmt::format("{}\n", json ? json_compact(issue_to_json(issue, true)) : std::string(text)));
}

namespace {

using Words = std::span<const std::string>;

// Gives back status 1 so that a handler can print and leave in one statement, `return
// refuse(...)`. The texts passed in carry no newline at their end, since one is added here.
uint32_t refuse(std::string_view text) {
    print_err(fmt::format("{}\n", text));
    return 1;
}

// Unset, empty and invalid UTF-8 all come back as nullopt, so callers have one case for "not
// given". A value of blanks only does pass, which is why the parent session is trimmed again in
// issue_command.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// Taking the function as a template argument gives each verb its own plain function of type
// IssueVerbFn, which a capturing lambda could not convert to. `Fn` runs to its end without
// suspending. The coroutine keeps only a reference to `ctx`, which holds because issue_command
// awaits it while the context lives in its own frame.
template <uint32_t (*Fn)(const IssueContext&)>
asio::awaitable<Result<uint32_t>> sync_verb(const IssueContext& ctx) {
    co_return Fn(ctx);
}

// The sense is inverted: a value from issue_add is the refusal text and gives 1, while nothing
// means success. The text is printed as it comes, without the newline that refuse would add.
asio::awaitable<Result<uint32_t>> verb_add(const IssueContext& ctx) {
    auto refusal = issue_add(ctx.root, ctx.rest, ctx.current_session, ctx.parent_session, ctx.json);
    if (!refusal) co_return 0u;
    print_err(*refusal);
    co_return 1u;
}

// Needs its own adapter because the verb takes a deliverer as a second argument, which the table's
// signature has no room for; retract does the same.
asio::awaitable<Result<uint32_t>> verb_comment(const IssueContext& ctx) {
    co_return co_await issue_comment_verb(ctx, workspace_deliverer());
}

asio::awaitable<Result<uint32_t>> verb_retract(const IssueContext& ctx) {
    co_return co_await issue_retract_verb(ctx, workspace_deliverer());
}

asio::awaitable<Result<uint32_t>> verb_assign(const IssueContext& ctx) { co_return co_await issue_assign_verb(ctx); }

asio::awaitable<Result<uint32_t>> verb_orphaned(const IssueContext& ctx) {
    co_return co_await issue_orphaned_verb(ctx);
}

// One handler serves seven rows of the table; `ctx.verb`, copied into the request, is what tells
// issue_close which change to make. As with add, a value coming back is a refusal and turns into
// status 1.
asio::awaitable<Result<uint32_t>> verb_lifecycle(const IssueContext& ctx) {
    CloseRequest request{ctx.root, ctx.verb, ctx.rest, ctx.json, true};
    // The close's crew-child hooks wait on service calls, which the runtime's workers carry.
    auto close = [&request] { return issue_close(request); };
    // The closure holds `request` by reference. That works because `request` sits in this
    // coroutine's frame, which stays alive until the awaited call has finished.
    const auto refusal = co_await run_blocking(close);
    co_return refusal ? 1u : 0u;
}

// Names are matched exactly and are unique, so the order of the rows has no effect. `ls` has a row
// of its own rather than being rewritten to `list`, so a handler sees in `ctx.verb` the word the
// user typed. The array has static storage, so pointers and spans into it stay valid for the whole
// run.
constexpr IssueHandlerRow kHandlers[] = {
    {"add", verb_add},
    {"edit", sync_verb<&issue_edit>},
    {"triage", sync_verb<&issue_triage>},
    {"guide", sync_verb<&issue_guide>},
    {"comment", verb_comment},
    {"retract", verb_retract},
    {"pause", sync_verb<&issue_pause_verb>},
    {"resume", sync_verb<&issue_resume_verb>},
    {"pending", sync_verb<&issue_pending>},
    {"list", sync_verb<&issue_list_verb>},
    {"ls", sync_verb<&issue_list_verb>},
    {"show", sync_verb<&issue_show_verb>},
    {"search", sync_verb<&issue_search_verb>},
    {"work", sync_verb<&issue_work_verb>},
    {"assign", verb_assign},
    {"orphaned", verb_orphaned},
    {"ready", verb_lifecycle},
    {"start", verb_lifecycle},
    {"reopen", verb_lifecycle},
    {"backlog", verb_lifecycle},
    {"close", verb_lifecycle},
    {"done", verb_lifecycle},
    {"archive", verb_lifecycle},
};

// nullptr is no error in itself: help words and listed verbs without a row end here too, and the
// caller tells them apart.
const IssueHandlerRow* handler_of(std::string_view verb) {
    for (const auto& row : kHandlers)
        if (row.verb == verb) return &row;
    return nullptr;
}

// Asks the family's word list and not kHandlers, so a verb that is listed but has no row still
// passes step 1 and is answered at the end of issue_command, after the shared checks.
bool is_listed_verb(std::string_view verb) {
    for (auto v : issue_verb_words())
        if (v == verb) return true;
    return false;
}

// What to say in place of a session that was not found: how to leave the issue unowned.
std::string unowned_suggestion(std::string_view verb) {
    // The sentence around `s` is printed whether or not a branch matched, so a new verb that names
    // sessions needs a branch of its own here.
    std::string_view s;
    if (verb == "add") s = "`--scope project` files it shared, with no owner, for any session to claim";
    else if (verb == "edit") s = "`--unclaim` returns it to the shared buffer";
    else if (verb == "assign") s = "`--unassign` (or `--shared`) returns it to the shared buffer";
    else if (verb == "work") s = "`tarn issue work <id>` with no `--session` claims it for THIS session";
    return fmt::format("\n  Did you mean to leave it unowned? {}.", s);
}

// Shared by the paths on which the lookup gave no usable answer: no credential, an unreadable or
// empty roster, an error other than "unknown session", and a row without an id. Keeping them apart
// from "there is no session" matters because the user's next step differs: restore access, or pick
// another session.
std::string uncheckable(std::string_view value, std::string_view detail, std::string_view verb) {
    return fmt::format(
        "NOT FILED: could not check whether session '{}' exists.\n  {}\n  This is NOT 'the session is fine' and NOT "
        "'the session is gone' — it is 'I could not look', and it refuses for exactly that reason. An unreadable "
        "registry treated as valid is how work comes to be filed against a ghost (#0832), and it is the shape of "
        "#0797/#0829/#0830: an unreadable X flattened to clean.\n  Nothing was written. Restore reachability and "
        "re-run.{}",
        value, detail, unowned_suggestion(verb));
}

// The refusal for one named session, or nothing when it exists under exactly that id.
asio::awaitable<std::optional<std::string>> session_ref_refusal(std::string verb, std::string flag,
                                                                std::string value) {
    // The three strings are parameters by value because a coroutine keeps those in its frame,
    // where they outlive every suspension below. Of all the exits, one returns nullopt: a session
    // was found and its full id equals `value`.
    auto cw = co_await remote::creds_and_ws();
    if (!cw)
        co_return uncheckable(value,
                              fmt::format("there is no workspace credential to ask with, so the session registry was "
                                          "never reached: {}",
                                          cw.error().message),
                              verb);
    auto machines = co_await remote::discover_machine_services(cw->creds, cw->workspace);
    if (!machines)
        co_return uncheckable(value,
                              fmt::format("workspace {}'s machine roster could not be read: {}", cw->workspace,
                                          machines.error().message),
                              verb);
    // An empty roster is a successful read, so the error branch above does not catch it. It has to
    // be stopped here, or a lookup that asked nobody could pass for "no such session".
    if (machines->empty())
        co_return uncheckable(value,
                              fmt::format("workspace {}'s roster lists no machine, so there was nowhere to ask — an "
                                          "empty roster is not an answer about a session",
                                          cw->workspace),
                              verb);
    auto found = co_await remote::resolve_session(cw->creds, cw->workspace, *machines, value);
    if (!found) {
        const std::string& detail = found.error().message;
        // Both kinds of failure arrive through the same error, and the message text is what
        // separates them. A message not recognised as "session unknown" counts as "could not
        // look", so a new kind of remote error lands on the cautious side by default.
        if (!error_is_session_unknown(detail)) co_return uncheckable(value, detail, verb);
        co_return fmt::format(
            "NOT FILED: there is no session '{0}'.\n  {1}\n  That is the refusal `tarn session send {0} \"…\"` already "
            "gives, and it cannot tell you WHICH of the two it is: the session was deleted, or it was never "
            "registered. Those are the same bytes here.\n  Nothing was written, and this refuses rather than filing "
            "it, because an issue owned by a session that does not exist is not unassigned — it is READY, owned, "
            "polled by nobody, and counted by the backlog as covered work (#0832).\n  The sessions that DO exist: "
            "`tarn session list`.{2}",
            value, detail, unowned_suggestion(verb));
    }
    // A missing id is folded into the empty string, so that an absent and an empty `sessionId`
    // take the same branch.
    const std::string full = json_str(found->second, "sessionId").value_or("");
    if (full.empty())
        co_return uncheckable(value,
                              "a machine answered with a session row carrying no `sessionId`, so nothing in the "
                              "answer says which session was found",
                              verb);
    // Finding a session is not enough; the name must be the whole id. If `--to ab12` finds
    // `ab12cd34`, the strings differ, and the refusal ends with a command to re-run that carries
    // `--to ab12cd34`.
    if (full == value) co_return std::nullopt;
    co_return fmt::format(
        "NOT FILED: `{0} {1}` resolves to session {2}, but `{1}` is a PREFIX or a handle and not that session's id.\n"
        "The owner field is matched by EXACT STRING wherever it is read — `issue list --session`, `issue pending "
        "--session`, the crew close gate — so an abbreviation that resolves here would match nothing there, and the "
        "issue would be owned by a name none of them finds.\nNothing was written. It is not canonicalised for you "
        "either, because a prefix of the WRONG session resolves just as well; re-run it with the full id:\n  tarn "
        "issue {3} {0} {2}",
        flag, value, full, verb);
}

// `--crew` wins over `--inline`.
std::optional<std::string> disposition_of(Words words) {
    if (args_have_flag(words, "--crew")) return "crew";
    if (args_have_flag(words, "--inline")) return "inline";
    // With neither flag, the callers leave `patch.disposition` unset, so the patch asks for no
    // change to it.
    return std::nullopt;
}

}  // namespace

std::span<const IssueHandlerRow> issue_handler_rows() { return kHandlers; }

fs::path resolve_project_root(const fs::path& start) { return project_root_of(start); }

// Fills a patch from the flags and applies it with a single issue_update_locked call; each check
// returns before that call. A field whose flag is absent stays unset in the patch. For session,
// owner and verify there are three states: unset means no change, a Change holding a value sets
// it, and a Change holding an empty optional clears it.
uint32_t issue_edit(const IssueContext& ctx) {
    const Words words = ctx.rest;
    const auto positionals = issue_positionals(words);
    if (positionals.empty())
        return refuse("usage: tarn issue edit <id> [--title …] [--label x] [--verify-cmd …] [--scope …] [--body \"…\" "
                      "| --body-file <path>]");
    const std::string& id = positionals.front();
    IssuePatch patch;
    if (auto title = args_next_after(words, "--title")) patch.title = *title;
    if (auto labels = flag_values(words, "--label"); !labels.empty()) patch.labels = std::move(labels);
    if (auto refusal = verify_cmd_check(words, ctx.root)) return refuse(*refusal);
    // `--no-verify` is tested first, so it beats a clause given beside it. It stores an empty
    // optional, which clears the clause, whereas giving neither leaves `patch.verify` unset.
    if (args_have_flag(words, "--no-verify")) patch.verify = Change<Json>(std::optional<Json>{});
    else if (auto clause = verify_clause_from_flags(words)) patch.verify = Change<Json>(std::optional<Json>(*clause));

    const auto scope = args_next_after(words, "--scope");
    if (auto refusal = issue_scope_check(scope)) return refuse(*refusal);
    if (scope) patch.scope = *scope;
    // The result has two layers: an error refuses the edit, while an empty optional means no
    // session was named and the choice below falls through to `--scope`.
    auto named = session_flag_value(words, "edit", ctx.current_session);
    if (!named) return refuse(named.error().message);
    const std::optional<std::string> session = *named;
    // The order decides: `--unclaim` beats a named session, and a named session beats the clearing
    // that `--scope project` does on its own. So `--scope project --session S` gives a project
    // issue still owned by S. Session and owner are set or cleared together in each branch; with
    // none of the three, both stay as stored.
    if (args_have_flag(words, "--unclaim")) {
        patch.session = Change<std::string>(std::optional<std::string>{});
        patch.owner = Change<std::string>(std::optional<std::string>{});
    } else if (session) {
        patch.session = Change<std::string>(session);
        patch.owner = Change<std::string>(session);
    } else if (scope == "project") {
        patch.session = Change<std::string>(std::optional<std::string>{});
        patch.owner = Change<std::string>(std::optional<std::string>{});
    }

    // Judges the issue as it would stand after the patch, taking the patched value where there is
    // one and the stored value otherwise. A project issue without a session is refused for
    // `--scope session` alone, but passes when `--session S` comes with it. `--unclaim` on a
    // session-scoped issue is refused as well, unless the scope changes too. An issue that does
    // not load skips this test and is left to the update below.
    if (auto current = issue_load(ctx.root, id)) {
        const std::string new_scope = patch.scope.value_or(current->scope);
        const std::optional<std::string> holder = patch.session ? *patch.session : current->session;
        if (new_scope == "session" && !holder)
            return refuse(fmt::format(
                "refusing: --scope session needs a session to scope it TO, and this issue has none. Nothing was "
                "written.\n  `scope: session` with a null session is visible to NOBODY — not to you, not to the shared "
                "backlog — because there is no session for a reader to match.\n  to give it to a session:   tarn "
                "issue assign {0} --to <session-id|me>\n  to put it in the shared backlog: tarn issue assign {0} "
                "--unassign",
                id));
    }

    // Three outcomes: an error, no body flag, or a body. `**body` takes off first the result and
    // then the optional.
    auto body = issue_body_from_flags(words, "edit");
    if (!body) return refuse(body.error().message);
    if (*body) patch.body = **body;

    if (auto word = args_next_after(words, "--status")) {
        // The patch gets the value issue_status_word returns, not the word as typed; a word it
        // does not know refuses the whole edit, so none of the other flags is applied either.
        auto status = issue_status_word(*word);
        if (!status)
            return refuse(fmt::format(
                "issue edit --status '{}' is not a status. Use: ready, in_progress, paused, archived.", *word));
        patch.status = *status;
    }
    if (auto d = disposition_of(words)) patch.disposition = *d;
    if (args_have_flag(words, "--triaged")) patch.triaged = true;

    // An error means the update failed, while success with an empty optional means there is no
    // issue with this id. The reply is built from the issue handed back, not from the patch, so it
    // also shows fields this edit did not touch.
    auto updated = issue_update_locked(ctx.root, id, patch);
    if (!updated) return refuse(updated.error().message);
    if (!*updated) return refuse(fmt::format("Issue not found: {}", id));
    emit_issue(ctx.json, **updated, fmt::format("Updated #{}: {}", (*updated)->id, (*updated)->title));
    return 0;
}

// Works like issue_edit, with two differences: status and the triaged mark are set whatever the
// flags say, and an optional note is added by a second write after the update.
uint32_t issue_triage(const IssueContext& ctx) {
    const Words words = ctx.rest;
    const auto positionals = issue_positionals(words);
    if (positionals.empty())
        return refuse("usage: tarn issue triage <id> [--title \"…\"] [--label x …] [--crew|--inline] [--verify-cmd "
                      "\"cmd\" | --verify \"criterion\" | --manual] [--body \"rewritten\" | --body-file <path>] "
                      "[--note \"<why this is ready / the trap / what NOT to do>\"]");
    const std::string& id = positionals.front();
    const auto note = args_next_after(words, "--note");
    // Tested before anything is written, because the note is stored last and a late refusal would
    // leave a triaged issue behind. A flag with no word after it and a note of blanks both trim to
    // empty and are refused.
    if (args_have_flag(words, "--note") && trim(note.value_or("")).empty())
        return refuse("tarn issue triage --note: the note is empty. Nothing was written — re-run with the note's "
                      "text, or drop the flag.");

    IssuePatch patch;
    patch.status = "ready";
    patch.triaged = true;
    if (auto title = args_next_after(words, "--title")) patch.title = *title;
    if (auto labels = flag_values(words, "--label"); !labels.empty()) patch.labels = std::move(labels);
    if (auto d = disposition_of(words)) patch.disposition = *d;
    if (auto refusal = verify_cmd_check(words, ctx.root)) return refuse(*refusal);
    // Without a clause in the flags `patch.verify` stays unset, so triage keeps the clause the
    // issue already has.
    if (auto clause = verify_clause_from_flags(words)) patch.verify = Change<Json>(std::optional<Json>(*clause));
    auto body = issue_body_from_flags(words, "triage");
    if (!body) return refuse(body.error().message);
    if (*body) patch.body = **body;

    auto updated = issue_update_locked(ctx.root, id, patch);
    if (!updated) return refuse(updated.error().message);
    if (!*updated) return refuse(fmt::format("Issue not found: {}", id));
    Issue issue = **updated;
    if (note) {
        // By now the triage is stored and is not rolled back, so a failure here has to say that
        // one half succeeded and still return 1. On success `issue` is replaced by the returned
        // copy, so that the output includes the new comment.
        auto commented = issue_comment(ctx.root, issue.id, *note);
        if (!commented || !*commented)
            return refuse(fmt::format("#{0} was triaged, but the note could NOT be appended — the issue could not be "
                                      "re-read. The note is NOT recorded; re-run it as: tarn issue comment {0} \"…\"",
                                      issue.id));
        issue = **commented;
    }
    // Stays empty unless the issue has a clause with a string `type`. Disposition `crew` with type
    // `manual` prints as `[crew, verify:manual]`, and without a clause as `[crew]`.
    std::string verify;
    if (issue.verify)
        if (auto type = json_str(*issue.verify, "type")) verify = fmt::format(", verify:{}", *type);
    emit_issue(ctx.json, issue,
               fmt::format("Triaged #{}: {} [{}{}] → {}{}", issue.id, issue.title, issue.disposition, verify,
                           issue.status, note ? ", note appended" : ""));
    return 0;
}

// No topic and a topic with no text both end in the usage line, and the status is 0 in either
// case.
uint32_t issue_guide(const IssueContext& ctx) {
    const auto positionals = issue_positionals(ctx.rest);
    const std::string_view text = positionals.empty() ? std::string_view() : issue_guide_text(positionals.front());
    print_out(text.empty() ? std::string_view("usage: tarn issue guide <triage|work>\n") : text);
    return 0;
}

// `words` is taken by value and `ctx` is a local, so both live in this coroutine's frame for as
// long as the handler it awaits may read them.
asio::awaitable<Result<uint32_t>> issue_command(std::vector<std::string> words) {
    // 1. The verb must exist; flags before it do not hide it.
    for (const std::string& w : words) {
        // Only the first word without a leading dash is judged, and the `break` keeps later words
        // such as ids from being taken for verbs. `--json bogus` is therefore refused because of
        // `bogus`.
        if (w.starts_with("-")) continue;
        if (!issue_help_word(w) && !is_listed_verb(w)) co_return refuse(issue_verb_dispatch(w));
        break;
    }
    // The flag counts wherever it stands, so `close 12 --help` prints the help for `close` and
    // closes nothing.
    const bool help_flag = args_have_flag(words, "--help") || args_have_flag(words, "-h");
    const std::string first = words.empty() ? std::string() : words.front();

    // 2. A verb's own help, before anything is looked up.
    if (help_flag && !first.empty() && first != "help" && !first.starts_with("-")) {
        print_out(issue_verb_help(first));
        co_return 0u;
    }

    // 3. The flags of the verb.
    IssueContext ctx;
    // A help flag that gets past step 2 came with `help` or with a leading dash. Replacing the
    // verb by `--help` lets these forms reach step 9 as one word.
    ctx.verb = help_flag ? "--help" : first;
    // The guard is needed: `begin() + 1` on an empty vector is undefined behaviour.
    if (!words.empty()) ctx.rest.assign(words.begin() + 1, words.end());
    if (auto rules = issue_flag_rules(ctx.verb))
        if (auto checked = flag_rules_check(*rules, ctx.rest); !checked) co_return refuse(checked.error().message);

    // 4-6. The root, --json, and a backlog to read.
    std::error_code ec;
    // The overload with an error code does not throw when the current directory cannot be read,
    // for example because it was deleted; the search for the root then starts from `.`.
    fs::path here = fs::current_path(ec);
    if (ec) here = ".";
    ctx.root = resolve_project_root(here);
    ctx.json = args_have_flag(words, "--json");
    // Stands before the general test below so that `pending` gets its own text; both return 2,
    // which a script can tell from the 1 of a refusal. Verbs outside issue_backlog_verb go on
    // without a usable directory.
    if (ctx.verb == "pending" && !backlog_dir_usable(ctx.root)) {
        print_err(pending_no_backlog_text(ctx.root));
        co_return 2u;
    }
    if (issue_backlog_verb(ctx.verb) && !backlog_dir_usable(ctx.root)) {
        print_err(fmt::format(
            "NO BACKLOG HERE: {} has no usable `.tarnkit/`.\nThis is NOT 'no issues' — it is 'I cannot tell', and it "
            "is why this exits {} rather than 0.\nResolved by walking up from the current directory. Run `tarn issue "
            "{}` from the project\ncheckout that holds the backlog.\n",
            ctx.root.string(), 2, ctx.verb));
        co_return 2u;
    }

    // 7. Named sessions must exist, one after another.
    if (issue_session_ref_verb(ctx.verb)) {
        // This step asks remote machines, so it follows the local checks: a wrong flag or a
        // missing backlog costs no lookup. The first refusal ends the loop, and the names after it
        // are not looked up.
        for (auto& [flag, value] : session_ref_values(ctx.rest)) {
            if (auto refusal = co_await session_ref_refusal(ctx.verb, flag, value)) co_return refuse(*refusal);
        }
    }

    // 8. Who is asking.
    ctx.current_session = env_text("TARNKIT_SESSION_ID");
    // A parent of blanks only counts as absent, and `  p1  ` is stored as `p1`.
    if (ctx.verb == "add")
        if (auto parent = env_text("TARNKIT_PARENT_SESSION_ID"); parent && !trim(*parent).empty())
            ctx.parent_session = std::string(trim(*parent));

    // 9. The verb.
    if (const IssueHandlerRow* row = handler_of(ctx.verb)) co_return co_await row->run(ctx);
    // Reached when the verb has no row. Help words get the family help and status 0; any other
    // word ends in the text of issue_verb_dispatch, the same function step 1 uses for unknown
    // words.
    if (issue_help_word(ctx.verb)) {
        print_out(issue_family_help());
        co_return 0u;
    }
    co_return refuse(issue_verb_dispatch(ctx.verb));
}

}  // namespace tarn::issue
