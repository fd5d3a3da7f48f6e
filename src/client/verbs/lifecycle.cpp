/*
 * Carries out the verbs that change, stop or wait for one session. Each verb finds the machine
 * that hosts the session, sends it a request and sorts the reply into a success line or a failure;
 * a reply's `error` text is looked at before its success flags. Archive, resume, restart and
 * hibernate share session_lifecycle_call, while abort, unlock and delete read replies of their own
 * shape. Waiting repeats the activity question with growing pauses, and delete can remove a
 * registry entry itself when no machine hosts the session. Nothing is remembered between commands.
 */
#include "client/verbs/lifecycle.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/args.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "client/send.hpp"
#include "client/automation/sweep.hpp"
#include "foundation/http/url.hpp"
#include "mesh/sockets/docwire.hpp"
#include "remote/delivery.hpp"
#include "remote/fanout.hpp"
#include "remote/roster.hpp"
#include "remote/servicecall.hpp"

namespace tarn::client {

namespace asio = boost::asio;
using namespace remote;
using Clock = std::chrono::steady_clock;

namespace {

// Fifteen minutes, in seconds; session_wait uses it when --timeout is absent or does not parse as
// a number.
constexpr uint64_t kDefaultWaitS = 900;
constexpr auto kRegistryDial = std::chrono::seconds(30);

// The session id is the second positional word. An absent one reads as "", which session_delete
// tests for directly; the other verbs check the number of words first.
std::string session_arg(const SessionWords& w) { return w.positionals.size() > 1 ? w.positionals[1] : ""; }

// A member of the answer when it is a boolean; any other type counts as absent.
std::optional<bool> bool_member(const Json& answer, std::string_view key) {
    if (!answer.is_object()) return std::nullopt;
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// The first of `keys` the answer carries as a boolean.
std::optional<bool> first_bool(const Json& answer, std::initializer_list<std::string_view> keys) {
    // The first key present as a boolean decides, even when it is false: with keys success and
    // archived, {"success": false, "archived": true} gives false. The order of the keys at each
    // call therefore matters.
    for (std::string_view k : keys)
        if (auto v = bool_member(answer, k)) return v;
    return std::nullopt;
}

// The host of the session with that full id; `facts` gets the reason when there is none.
asio::awaitable<Result<std::string>> host_of(const CredsAndWs& cw, const std::string& session_id,
                                             LocationFacts* facts = nullptr) {
    // When the roster cannot be read this returns before the lookup, and `facts` is left as the
    // caller passed it. The arguments are references held across the waits, so the caller has to
    // keep them alive until the result is in.
    auto roster = co_await discover_machine_services(cw.creds, cw.workspace);
    if (!roster) co_return fail(roster.error());
    co_return co_await locate_session_machine(cw.creds, cw.workspace, std::move(*roster), session_id, {}, facts);
}

// Sends one request about a session to its host. The identifiers are references and must outlive
// the wait, which holds for callers that await the call at once; method and params are owned here
// and moved on.
asio::awaitable<Result<Json>> ask(const CredsAndWs& cw, const std::string& machine, const std::string& session_id,
                                  std::string method, Json params = Json::object()) {
    co_return co_await session_rpc(cw.creds, cw.workspace, machine, session_id, std::move(method), std::move(params));
}

// The last text serves any verb not matched above it, so a new verb sent through
// session_lifecycle_call would be announced as restarted until it has a branch of its own.
std::string done_line(std::string_view verb, std::string_view id) {
    if (verb == "archive")
        return fmt::format("archived {0} — its agent is stopped; `tarn session resume {0}` brings the conversation back\n",
                           id);
    if (verb == "resume")
        return fmt::format("resumed {} — the agent re-spawns on the next message, in the same conversation\n", id);
    if (verb == "hibernate")
        return fmt::format("hibernated {} — its agent process is gone and its memory reclaimed; the next message wakes "
                           "it in the same conversation\n",
                           id);
    return fmt::format("restarted {} — a fresh agent process starts on the next message\n", id);
}

// Used in wait_until_idle both as the starting word and for a row without an activity word, so the
// two cases read the same to the caller.
std::string unknown_word() { return "unknown"; }

// The one positional argument of `sessionsActivity`: the list of the ids asked about.
Json activity_args(const std::string& session_id) {
    Json ids = Json::array();
    ids.push_back(session_id);
    Json args = Json::array();
    args.push_back(std::move(ids));
    return args;
}

bool stdin_is_terminal() { return ::isatty(0) == 1; }

// One line of standard input without its line break; an error when the read itself fails.
Result<std::string> read_stdin_line() {
    std::string line;
    char buf[512];
    // A call to fgets takes at most 511 characters here, so a longer line arrives in pieces that
    // are joined until the line break turns up. Input that ends early returns what was read so
    // far, possibly nothing.
    while (std::fgets(buf, sizeof buf, stdin)) {
        line += buf;
        if (!line.empty() && line.back() == '\n') break;
    }
    // fgets returns null both at the end of input and on an error; ferror tells them apart, so
    // that a broken read is not taken for an empty answer.
    if (std::ferror(stdin)) return fail(fmt::format("could not read the confirmation: {}", std::strerror(errno)));
    return line;
}

// The confirmation `delete` asks for when --yes is not given.
Result<void> confirm_delete(const std::string& id) {
    // Without a terminal there is nobody to type the id, so a script is turned away with the --yes
    // form instead of having its piped input read as consent.
    if (!stdin_is_terminal())
        return failf("refusing to delete {0} without confirmation — this is permanent, and `tarn session archive {0}` "
                     "stops the agent while keeping the conversation.\nIf you meant it: tarn session delete {0} --yes",
                     id);
    std::string prompt = fmt::format("delete {0}: this is permanent — the session is unlisted and cannot be resumed.\n"
                                     "To stop the agent but KEEP the conversation, use `tarn session archive {0}`.\n"
                                     "Type the session id to confirm: ",
                                     id);
    // The prompt goes to standard error, which leaves standard output to the command's result when
    // that is redirected.
    std::fwrite(prompt.data(), 1, prompt.size(), stderr);
    std::fflush(stderr);
    auto line = read_stdin_line();
    if (!line) return fail(line.error());
    // The comparison needs the trim, because the line read still ends in its line break. The whole
    // id has to match, so an empty line or "y" cancels.
    if (trim(*line) != id) return fail("delete cancelled (the id did not match)");
    return {};
}

// The machine a registry entry names, empty when none.
std::string entry_host(const Json& entry) {
    // The machine id sits one level down: {"s": {"machineId": "m1"}} gives "m1". An entry lacking
    // either level gives "", which compares equal to an empty `named` in unlist_from_registry.
    const Json* s = entry.is_object() ? json_obj(entry, "s") : nullptr;
    return s ? json_str(*s, "machineId").value_or(std::string()) : std::string();
}

// Removes the entry of a session that no machine hosts from the workspace's registry. `named` is the
// host the entry named when the machines were asked; an entry that names another one now was claimed
// in between, and is left alone.
asio::awaitable<Result<void>> unlist_from_registry(const CredsAndWs& cw, const std::string& id,
                                                   const std::string& named) {
    // Once connected, each way out of this function closes the document first. The close has to be
    // awaited and so is written out by hand; a new early return needs it too.
    auto doc = co_await mesh::doc_connect(kRegistryDial, http_to_ws_url(cw.creds.server), cw.workspace,
                                          "tarnkit-sessions", nullptr, cw.creds.token);
    if (!doc) co_return fail(doc.error());
    auto value = co_await mesh::doc_get(*doc);
    if (!value) {
        co_await mesh::doc_close(*doc);
        co_return fail(value.error());
    }
    if (!value->first.is_object() || !value->first.contains(id)) {
        co_await mesh::doc_close(*doc);
        co_return failf("no session '{}' — no machine hosts it and the workspace registry does not list it", id);
    }
    // If the machines were asked while the entry named "m1" and it now names "m2", the earlier
    // finding that nobody hosts the session no longer covers it. The same holds when `named` was
    // empty and a machine has since been entered.
    if (entry_host(value->first[id]) != named) {
        co_await mesh::doc_close(*doc);
        co_return failf("session '{}' changed hands while it was being looked for — its registry entry now names "
                        "machine '{}'; nothing was unlisted, run the command again",
                        id, entry_host(value->first[id]));
    }
    // A null value marks the member for removal, and the patch names this id alone, so other
    // sessions' entries are not part of what is sent.
    Json patch = Json::object();
    patch[id] = nullptr;
    auto patched = co_await mesh::doc_patch(*doc, std::nullopt, std::move(patch));
    // Closed before the outcome is examined, so that a failed patch does not leave the connection
    // open.
    co_await mesh::doc_close(*doc);
    if (!patched) co_return fail(patched.error());
    co_return print_out(fmt::format("unlisted {} — no machine hosted it (an imported session), so it has been removed "
                                    "from \nthis workspace's session list. Its transcript Logs remain on the "
                                    "append-only plane; \nre-importing the same bundle restores it.\n",
                                    id));
}

}  // namespace

// Returns "idle" as soon as the host says so, or the last other word once the limit is reached;
// the caller has to compare the word, since running out of time is not an error here. A failed
// call or an unseen session is one. The parameters are taken by value, so the coroutine keeps its
// own copies across the pauses.
asio::awaitable<Result<std::string>> wait_until_idle(Credentials creds, std::string workspace, std::string machine,
                                                     std::string session_id, uint64_t limit_s, IdlePoll poll) {
    const auto start = Clock::now();
    auto delay = poll.first;
    std::string last = unknown_word();
    for (;;) {
        auto answer = co_await call_service(creds, workspace, machine, "sessionsActivity", activity_args(session_id));
        if (!answer) co_return fail(answer.error());
        const Json* row = answer->is_object() ? json_obj(*answer, session_id) : nullptr;
        // Both an absent row and a `found` that is not true end the wait at once, because a
        // session the host cannot see would otherwise use up the whole limit.
        if (!row || bool_member(*row, "found") != true)
            co_return failf("session {}: not visible on {} — check the id with `tarn session list`", session_id,
                            machine);
        std::string word = json_str(*row, "activity").value_or(unknown_word());
        // Any other word, unknown included, keeps the loop going: a state that could not be read
        // is no proof that the agent has finished.
        if (word == "idle") co_return word;
        last = std::move(word);
        const auto elapsed_s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
        // The limit is tested after an answer, so a limit of 0 still asks once. Elapsed time is
        // cut to whole seconds, so 9.9 s counts as 9 against a limit of 10, and the pause that
        // follows is not shortened to fit; the wait can run past its limit.
        if (uint64_t(elapsed_s) >= limit_s) co_return last;
        co_await sleep_for(delay);
        // Pauses double up to the cap: a first pause of 1 s and a cap of 5 s would give 1, 2, 4,
        // 5, 5. Short waits are noticed quickly and long ones ask less often.
        delay = std::min(delay * 2, poll.cap);
    }
}

// The common path of four verbs: `verb` picks the wording and `method` is the name called on the
// host. Both are views that must stay valid until the coroutine ends, which the string literals
// passed below do.
asio::awaitable<Result<void>> session_lifecycle_call(const SessionWords& w, std::string_view verb,
                                                     std::string_view method) {
    auto cw = co_await creds_and_ws();
    if (!cw) co_return fail(cw.error());
    if (w.positionals.size() < 2) co_return failf("usage: tarn session {} <session-id>", verb);
    const std::string id = session_arg(w);
    auto machine = co_await host_of(*cw, id);
    if (!machine) co_return fail(machine.error());
    auto reply = co_await ask(*cw, *machine, id, std::string(method));
    if (!reply) co_return fail(reply.error());
    // Tested first, so a reply carrying both an error text and a success flag is a failure.
    if (auto error = json_str(*reply, "error")) co_return failf("session {}: {}", id, *error);
    if (first_bool(*reply, {"success", "archived", "hibernated"}) == true) {
        // The success line is written before the warning, and if it cannot be written the command
        // fails there and the warning is not shown.
        if (auto printed = print_out(done_line(verb, id)); !printed) co_return printed;
        if (auto warning = json_str(*reply, "warning")) note_line(fmt::format("\nwarning: {}", *warning));
        co_return Result<void>{};
    }
    // For hibernate a reply without success is an ordinary outcome, so it is printed and the
    // command succeeds. The other three verbs fail below with the machine's message.
    if (verb == "hibernate")
        co_return print_out(fmt::format(
            "{} was not hibernated — either no agent process was resident, or it is mid-turn\n", id));
    co_return failf("session {} {}: {}", verb, id,
                    json_str(*reply, "message").value_or(std::string("the machine reported no success")));
}

asio::awaitable<Result<void>> session_archive_verb(const SessionWords& w) {
    // With either flag the command concerns more than one named session, so the words go unchanged
    // to session_archive and no session id is asked for here.
    if (args_has_flag(w.flags, "all") || args_has_flag(w.flags, "orphaned")) co_return co_await session_archive(w);
    co_return co_await session_lifecycle_call(w, "archive", "archiveSession");
}

asio::awaitable<Result<void>> session_resume(const SessionWords& w) {
    co_return co_await session_lifecycle_call(w, "resume", "resumeSession");
}

asio::awaitable<Result<void>> session_restart(const SessionWords& w) {
    co_return co_await session_lifecycle_call(w, "restart", "restartSession");
}

// The method has the same plain name as the verb, unlike archiveSession, resumeSession and
// restartSession.
asio::awaitable<Result<void>> session_hibernate(const SessionWords& w) {
    co_return co_await session_lifecycle_call(w, "hibernate", "hibernate");
}

asio::awaitable<Result<void>> session_abort(const SessionWords& w) {
    auto cw = co_await creds_and_ws();
    if (!cw) co_return fail(cw.error());
    if (w.positionals.size() < 2) co_return fail("usage: tarn session abort <session-id> [--reason \"...\"]");
    const std::string id = session_arg(w);
    Json params = Json::object();
    // An empty reason is left out of the request, and `lock` is sent when asked for and otherwise
    // omitted, so a plain abort sends an empty object.
    if (auto reason = args_value_of(w.flags, "reason"); reason && !reason->empty()) params["reason"] = *reason;
    if (args_has_flag(w.flags, "lock")) params["lock"] = true;
    auto machine = co_await host_of(*cw, id);
    if (!machine) co_return fail(machine.error());
    auto reply = co_await ask(*cw, *machine, id, "abort", std::move(params));
    if (!reply) co_return fail(reply.error());
    if (auto error = json_str(*reply, "error")) co_return failf("session abort: {}", *error);
    const std::string detail = json_str(*reply, "detail").value_or(std::string(""));
    // Three outcomes are told apart: stopped is a success, settled means there was no turn to stop
    // and is a success too, and a reply with neither set to true is a failure, so a script does
    // not take a running turn for a stopped one.
    if (bool_member(*reply, "stopped") == true)
        co_return print_out(fmt::format(
            "stopped the turn on {} (via {}) — the agent is idle and the conversation is intact\n", id,
            json_str(*reply, "via").value_or(std::string("unknown"))));
    if (bool_member(*reply, "settled") == true) co_return print_out(fmt::format("nothing to stop on {}: {}\n", id, detail));
    co_return failf("session abort {}: the turn was NOT stopped — {}", id, detail);
}

asio::awaitable<Result<void>> session_unlock(const SessionWords& w) {
    auto cw = co_await creds_and_ws();
    if (!cw) co_return fail(cw.error());
    if (w.positionals.size() < 2) co_return fail("usage: tarn session unlock <session-id>");
    const std::string id = session_arg(w);
    auto machine = co_await host_of(*cw, id);
    if (!machine) co_return fail(machine.error());
    auto reply = co_await ask(*cw, *machine, id, "unlock");
    if (!reply) co_return fail(reply.error());
    if (auto error = json_str(*reply, "error")) co_return failf("session unlock: {}", *error);
    // Having nothing to release is a success as well, so the command can be repeated. The reason
    // line is added when the reply carries a text that is not empty.
    if (bool_member(*reply, "released") == true) {
        std::string out = fmt::format("{}: EMERGENCY STOP RELEASED — the session can run again\n", id);
        if (auto reason = json_str(*reply, "reason"); reason && !reason->empty())
            out += fmt::format("  it had been latched with: {}\n", *reason);
        co_return print_out(out);
    }
    co_return print_out(fmt::format("{}: no emergency stop was latched — nothing to release, and nothing changed.\n"
                                    "  (a plain `tarn session abort` does NOT latch; `abort --lock` is the one that "
                                    "does)\n",
                                    id));
}

asio::awaitable<Result<void>> session_wait(const SessionWords& w) {
    if (w.positionals.size() < 2) co_return fail("usage: tarn session wait <session-id> [--timeout <seconds>]");
    const std::string id = session_arg(w);
    uint64_t limit = kDefaultWaitS;
    // Text that is no decimal number falls back to the default instead of failing, so `--timeout
    // abc` waits up to 900 s.
    if (auto given = args_value_of(w.flags, "timeout"))
        limit = parse_u64_decimal(*given).value_or(kDefaultWaitS);
    const bool json = args_has_flag(w.flags, "json");
    auto cw = co_await creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto machine = co_await host_of(*cw, id);
    if (!machine) co_return fail(machine.error());
    // Started after the host was found, so the reported time covers the wait but not the lookup.
    const auto start = Clock::now();
    auto word = co_await wait_until_idle(cw->creds, cw->workspace, *machine, id, limit);
    if (!word) co_return fail(word.error());
    if (*word == "idle") {
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        // The text gives seconds with one decimal and the JSON gives milliseconds: a wait of 1,500
        // ms prints as 1.5s or as 1500.
        if (!json) co_return print_out(fmt::format("{} is idle (waited {:.1f}s)\n", id, double(waited) / 1000.0));
        Json report = Json::object();
        report["sessionId"] = id;
        report["activity"] = "idle";
        report["waitedMs"] = uint64_t(waited);
        co_return print_out(json_compact(report) + "\n");
    }
    // On a timeout the JSON report is printed and the command still fails below, so a caller can
    // read the last activity and also sees that the session did not become idle.
    if (json) {
        Json report = Json::object();
        report["sessionId"] = id;
        report["activity"] = *word;
        report["timedOut"] = true;
        report["timeoutS"] = limit;
        if (auto printed = print_out(json_compact(report) + "\n"); !printed) co_return printed;
    }
    co_return failf("session wait {}: still `{}` after {}s — {}", id, *word, limit,
                    *word == "unknown" ? "an authority could not be read (the agent's pid, or the session Doc)"
                                       : "the agent is still working");
}

asio::awaitable<Result<void>> session_delete(const SessionWords& w) {
    const std::string id = session_arg(w);
    if (id.empty()) co_return fail("usage: tarn session delete <session-id> --yes");
    // The id and the confirmation are settled before credentials are read or a machine is asked,
    // so a cancelled delete has sent nothing.
    if (!args_has_flag(w.flags, "yes"))
        if (auto confirmed = confirm_delete(id); !confirmed) co_return confirmed;
    auto cw = co_await creds_and_ws();
    if (!cw) co_return fail(cw.error());
    LocationFacts facts;
    auto machine = co_await host_of(*cw, id, &facts);
    if (!machine) {
        // Only an answer from every PRESENT machine makes "nobody hosts it" a fact; a session whose
        // machine is silent, or whose registry could not be read, keeps its entry.
        const bool nobody_hosts = facts.code >= 1 && facts.code <= 3 && facts.silent_present.empty();
        if (!nobody_hosts) co_return fail(machine.error());
        // The host named during the lookup goes along, so that unlist_from_registry can tell
        // whether the entry was claimed in the meantime.
        co_return co_await unlist_from_registry(*cw, id, facts.named);
    }
    auto reply = co_await ask(*cw, *machine, id, "deleteSession");
    if (!reply) co_return fail(reply.error());
    if (auto error = json_str(*reply, "error")) co_return failf("session delete {}: {}", id, *error);
    // `deleted` is looked at before `success`, so {"deleted": false, "success": true} counts as
    // not deleted and ends in the failure below.
    if (first_bool(*reply, {"deleted", "success"}) == true)
        co_return print_out(fmt::format("deleted {} — its agent is stopped and nothing lists it any more\n", id));
    co_return failf("session delete {}: the machine reports no such session", id);
}

}  // namespace tarn::client
