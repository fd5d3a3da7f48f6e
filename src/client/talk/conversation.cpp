/*
 * Runs three session verbs as coroutines, where a failed step ends the verb with that step's
 * error. The query path spawns a session, sends one prompt, waits for the reply to it and then
 * deletes the session. The messages path reads rows from the log, closes the connection, and only
 * then decrypts, trims and prints them. The summarize path asks the session's host again and again
 * until it reports an outcome or the timeout has passed. Results go out through print_out,
 * progress and caveats through note_line.
 */
#include "client/talk/conversation.hpp"

#include <cstdio>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "base/timer.hpp"
#include "client/send.hpp"
#include "foundation/http/url.hpp"
#include "mesh/sockets/docwire.hpp"
#include "mesh/sockets/e2elog.hpp"
#include "mesh/sockets/logwire.hpp"
#include "remote/delivery.hpp"
#include "remote/fanout.hpp"
#include "remote/roster.hpp"
#include "remote/servicecall.hpp"
#include "remote/transcript.hpp"
#include "session/chatlog/sessionkey.hpp"

namespace tarn::client {

namespace asio = boost::asio;
using namespace remote;

namespace {

// Given to log_connect by session_messages; session_query has its own 300-second wait for the
// reply.
constexpr auto kQueryDial = std::chrono::seconds(30);
// Row count passed to both kinds of log read, and the cap on what is shown without --last. With
// --last the user's number decides instead.
constexpr uint32_t kMessagesRows = 200;

}  // namespace

asio::awaitable<Result<void>> session_query(const SessionWords& w) {
    auto cw = co_await creds_and_ws();
    if (!cw) co_return fail(cw.error());
    // The directory sits at index 1 and the prompt at index 2, hence at least three words. Words
    // after the prompt are not read, so a prompt of several words has to be quoted.
    if (w.positionals.size() < 3) co_return fail("usage: tarn session query <dir> <prompt>");
    const std::string directory = w.positionals[1];
    const std::string prompt = w.positionals[2];
    const std::string agent = args_value_of(w.flags, "agent").value_or(std::string("claude"));
    auto roster = co_await discover_machine_services(cw->creds, cw->workspace);
    if (!roster) co_return fail(roster.error());
    auto machine = pick_machine(*roster, flag_or(w.flags, "machine", "m"));
    if (!machine) co_return fail(machine.error());
    Json opts = Json::object();
    opts["directory"] = directory;
    opts["agent"] = agent;
    // The service call takes a list of arguments; spawnSession gets one, the options object.
    Json spawn_args = Json::array();
    spawn_args.push_back(opts);
    auto spawned = co_await call_service(cw->creds, cw->workspace, *machine, "spawnSession", std::move(spawn_args));
    if (!spawned) co_return fail(spawned.error());
    auto sid = json_str(*spawned, "sessionId");
    if (!sid) co_return fail("spawnSession returned no sessionId");
    note_line(fmt::format("[query] spawned {}; sending prompt…", *sid));
    auto sent = co_await send_chat_turn(cw->creds, cw->workspace, *machine, *sid, outbound_content(prompt));
    if (!sent) co_return fail(sent.error());
    // A caveat is only reported: the turn has been sent, so the wait for its reply goes ahead.
    if (auto caveat = delivery_caveat(sent->delivery)) note_line(fmt::format("[query] {}", *caveat));
    // The seq of the turn just sent ties the wait to this prompt. The Result wraps an optional: an
    // error ends the verb here, while an empty optional goes on to the delete and is printed as
    // "(no reply)".
    auto reply = co_await wait_for_reply(cw->creds, cw->workspace, *sid, "query", sent->seq, std::chrono::seconds(300));
    if (!reply) co_return fail(reply.error());
    // A failed delete leaves a session nobody asked to keep, so it is said rather than hidden.
    auto deleted = co_await session_rpc(cw->creds, cw->workspace, *machine, *sid, "deleteSession", Json::object());
    // Either field counts as success. A field that is absent never equals true, so an answer of {}
    // is taken as a failed delete and quoted in the note below.
    const bool ok = deleted && (json_bool(*deleted, "deleted") == true || json_bool(*deleted, "success") == true);
    if (ok) {
        note_line(fmt::format("[query] deleted {}", *sid));
    } else {
        const std::string why = deleted ? fmt::format("the host answered {}", json_compact(*deleted))
                                        : deleted.error().message;
        // Only a note, since the reply is already in hand: it is still printed, and the verb's
        // result depends on that print alone.
        note_line(fmt::format("[query] {} is left on its machine {} — deleting it failed: {}", *sid, *machine, why));
    }
    co_return print_out(reply->value_or(std::string("(no reply)")) + "\n");
}

// The session id is used as typed, without the roster lookup that session_summarize does. Output
// is collected in one string and printed at the end, so an error on a late row leaves no partial
// listing behind.
asio::awaitable<Result<void>> session_messages(const SessionWords& w) {
    auto cw = co_await creds_and_ws();
    if (!cw) co_return fail(cw.error());
    if (w.positionals.size() < 2) co_return fail("usage: tarn session messages <session-id> [--last N] [--json] [--raw]");
    const std::string sid = w.positionals[1];
    std::optional<uint64_t> last;
    if (args_has_flag(w.flags, "last")) {
        const std::string value = args_value_of(w.flags, "last").value_or(std::string(""));
        const std::string_view t = trim_unicode(value);
        // Surrounding blanks are accepted but a plus sign is refused before parsing: " 5 " gives
        // 5, "+5" gives the error, which quotes the text as it was typed.
        last = t.starts_with('+') ? std::nullopt : parse_u64_decimal(t);
        if (!last) co_return failf("--last takes a positive number (got \"{}\")", value);
        if (*last == 0) co_return fail("--last must be at least 1");
    }
    const bool json = args_has_flag(w.flags, "json"), raw = args_has_flag(w.flags, "raw");
    auto log = co_await mesh::log_connect(kQueryDial, http_to_ws_url(cw->creds.server), cw->workspace, "chat-" + sid,
                                          nullptr, cw->creds.token);
    if (!log) co_return fail(log.error());
    auto key = co_await session_reader_key(cw->creds, cw->workspace, sid);
    if (!key) {
        // The connection is already open at this point, so this early return has to close it
        // first.
        co_await mesh::log_close(*log);
        co_return fail(key.error());
    }
    // With --last the newest rows are wanted, so the whole log is read; without it the first page.
    Result<std::vector<mesh::LogEntry>> rows = std::vector<mesh::LogEntry>{};
    if (last) {
        rows = co_await mesh::log_read(*log, 0, kMessagesRows);
    } else {
        Json filter = Json::object();
        filter["afterSeq"] = 0;
        auto page = co_await mesh::log_read_page(*log, std::move(filter), kMessagesRows);
        if (page) rows = std::move(page->entries);
        else rows = fail(page.error());
    }
    // A read error stays in rows until after this close, so both outcomes release the connection
    // before the verb returns.
    co_await mesh::log_close(*log);
    if (!rows) co_return fail(rows.error());
    if (rows->empty()) co_return print_out(json ? "[]\n" : "no messages\n");
    // Keeps the front of the page should it hold more rows than were asked for.
    if (!last && rows->size() > kMessagesRows) rows->resize(kMessagesRows);

    const std::string context = session::chat_log_subject(cw->workspace, sid);
    std::vector<std::pair<uint64_t, Json>> opened;
    for (const mesh::LogEntry& row : *rows) {
        auto value = open_log_row(*key, context, row);
        if (!value) {
            // One row whose plaintext is malformed is skipped and the rest still show. Any other
            // kind of error ends the verb.
            if (value.error().kind == LogOpenErrorKind::MalformedPlaintext) continue;
            co_return failf("cannot read session {}: {}", sid, value.error().message());
        }
        opened.emplace_back(row.seq, std::move(*value));
    }
    // Trimmed after opening, so skipped rows don't use up the count: with --last 3 and ten rows,
    // one of them malformed, nine are opened and the first six erased. The size test is needed
    // because --last 50 on nine rows would otherwise step back past the beginning.
    if (last && opened.size() > *last) opened.erase(opened.begin(), opened.end() - static_cast<ptrdiff_t>(*last));

    std::string out;
    // The two flags combine: --json gives one array and --raw alone one compact object per line,
    // while --json --raw gives an array of whole records. With neither, message_line formats the
    // row.
    if (json) {
        Json arr = Json::array();
        for (auto& [seq, value] : opened) {
            Json o = Json::object();
            o["seq"] = seq;
            if (raw) {
                o["record"] = value;
            } else {
                // A row that is no object, or has no content, goes on as a null record, so it is
                // still listed under its seq.
                const Json record = value.is_object() && value.contains("content") ? value["content"] : Json(nullptr);
                o["role"] = message_role(record);
                o["sender"] = message_sender(record).value_or(Json(nullptr));
                o["text"] = clipped_text(record, std::nullopt);
            }
            arr.push_back(std::move(o));
        }
        out = json_pretty(arr) + "\n";
    } else {
        for (auto& [seq, value] : opened) {
            if (raw) {
                Json o = Json::object();
                o["seq"] = seq;
                o["record"] = value;
                out += json_compact(o);
            } else {
                out += message_line(seq, value);
            }
            out += '\n';
        }
    }
    co_return print_out(out);
}

// The reference and the timeout are settled before credentials are loaded, so a bad command line
// fails without a request being sent.
asio::awaitable<Result<void>> session_summarize(const SessionWords& w) {
    std::optional<std::string> reference;
    if (w.positionals.size() > 1) reference = w.positionals[1];
    if (!reference) reference = own_session_id();
    if (!reference)
        co_return fail("usage: tarn session summarize <session-id> [--timeout S] [--json]\n(the id may be omitted only "
                       "INSIDE a session, where it defaults to your own)");
    uint64_t timeout = 300;
    if (auto v = args_value_of(w.flags, "timeout")) {
        auto n = parse_u64_decimal(*v);
        // Dumping the value as JSON puts quotes around it and escapes control characters in the
        // message.
        if (!n) co_return failf("--timeout takes whole seconds, not {}", Json(*v).dump());
        timeout = *n;
    }
    const bool json = args_has_flag(w.flags, "json");
    auto cw = co_await creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto roster = co_await discover_machine_services(cw->creds, cw->workspace);
    if (!roster) co_return fail(roster.error());
    auto found = co_await resolve_session(cw->creds, cw->workspace, *roster, *reference);
    if (!found) co_return fail(found.error());
    const std::string machine = found->first;
    // The reference need not be the full id, so later calls use the id from the record that was
    // found.
    const std::string sid = json_str(found->second, "sessionId").value_or(*reference);
    std::string state = "unknown";
    if (const Json* md = json_obj(found->second, "metadata")) state = json_str(*md, "lifecycleState").value_or(std::string("unknown"));
    // The state is used for the note alone; a running session is summarized all the same.
    if (state == "running") state = "running — this summary is a snapshot of a session still writing";
    if (!json) note_line(fmt::format("summarizing {} on {} ({})", sid, machine, state));
    // A steady clock, so that a change of the system time can neither stretch nor cut the timeout.
    const auto started = std::chrono::steady_clock::now();
    bool first = true;
    for (;;) {
        Json args = Json::object();
        // True on the first request only. Sent on every round, it would ask the host to start
        // afresh at each poll.
        args["restart"] = first;
        first = false;
        auto answer = co_await session_rpc(cw->creds, cw->workspace, machine, sid, "summarizeSession", std::move(args));
        if (!answer) co_return fail(answer.error());
        if (auto e = json_str(*answer, "error")) co_return failf("summarize {}: {}", sid, *e);
        const auto status = json_str(*answer, "status");
        if (status == "done") {
            // A missing summary becomes an empty object, so the fields below fall back to their
            // defaults, such as "0 of 0 messages".
            const Json summary = json_obj(*answer, "summary") ? (*answer)["summary"] : Json::object();
            if (json) co_return print_out(json_pretty(summary) + "\n");
            if (auto r = print_out(json_str(summary, "text").value_or(std::string("")) + "\n"); !r) co_return r;
            std::string tail = fmt::format(
                "\n--- {} of {} messages · plan: {} · {}{}\n", json_u64(summary, "messagesRead").value_or(0),
                json_u64(summary, "messagesTotal").value_or(0), json_str(summary, "planSource").value_or(std::string("unknown")),
                json_str(summary, "model").value_or(std::string("model unnamed")),
                json_bool(summary, "markerMissing") == true ? " · the agent answered without the agreed marker" : "");
            if (auto topic = json_str(summary, "topic")) tail += fmt::format("topic set to: {}", *topic);
            else tail += fmt::format("topic UNCHANGED — the agent offered none, so {} keeps the title it had", sid);
            note_line(tail);
            co_return Result<void>{};
        }
        // An answer with an error text has already returned above, so no reason is left to quote
        // here.
        if (status == "failed") co_return failf("could not summarize {}: {}", sid, "the summarizer gave no reason");
        if (status == "running") {
            const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
            // Whole seconds are compared and the test comes after the answer, so --timeout 0 still
            // makes one request. With --timeout 5 and quick answers, polls fall at about 0, 2, 4
            // and 6 seconds, and the last one gives up.
            if (static_cast<uint64_t>(waited.count()) < timeout) {
                co_await sleep_for(std::chrono::seconds(2));
                continue;
            }
            co_return failf("summarize {}: still running after {}s — it has NOT been cancelled and is still going on {}; "
                            "re-run to collect it, or pass a longer --timeout",
                            sid, timeout, machine);
        }
        // Also reached when the status is absent, since an empty optional equals none of the
        // strings above.
        co_return failf("summarize {}: the host answered with a status this client does not know ({}) — it is probably "
                        "running an older daemon",
                        sid, status ? Json(*status).dump() : "<none>");
    }
}

}  // namespace tarn::client
