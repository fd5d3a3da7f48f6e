/*
 * Runs the inbox subcommands. session_inbox_command picks a handler from the second positional
 * word. Each handler resolves a session, calls its methods through session_rpc and prints one
 * block of text. The first failed step ends a handler with that error as its Result, apart from a
 * reply that can still go by its second route. Handlers that act on one existing letter fetch the
 * mailbox first and resolve the typed id or prefix there. The row and age helpers turn a letter's
 * JSON into listing text.
 */
#include "client/letters/inbox.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/suggest.hpp"
#include "base/text.hpp"
#include "client/send.hpp"
#include "remote/delivery.hpp"
#include "remote/servicecall.hpp"
#include "session/mail/mailbox.hpp"
#include "session/send/message.hpp"

namespace tarn::client {

namespace asio = boost::asio;
using namespace remote;

namespace {

constexpr std::string_view kInboxHelp =
    "tarn session inbox <subcommand>\n"
    "\n"
    "list [session-id] [--unread] [--limit N] [--json]   List inbox messages\n"
    "send <target> \"<body>\" [--subject S] [--urgency urgent|normal]  Send to a session inbox\n"
    "send <target> --body-file <path>                     Body from a FILE (`-` reads stdin);\n"
    "argv runs backticks and $( ) first\n"
    "reply <message-id> \"<body>\"                          Reply to the original sender's session\n"
    "read [session-id] <message-id>                       Read & mark a message\n"
    "peek [session-id] <message-id>                       Print a message WITHOUT marking it read\n"
    "show [session-id] <message-id>                       Alias of peek (prints, never marks read)\n"
    "clear [session-id] [--all | --message <id>]          Clear read (or all) messages\n";

// Writes by length because a string_view carries no promise of a terminating NUL. It is also
// handed to unknown_subcommand as the help printer.
void inbox_help() {
    std::fwrite(kInboxHelp.data(), 1, kInboxHelp.size(), stdout);
    std::fflush(stdout);
}

// Folds a missing string into an empty one, so callers need a single empty() test for both cases.
// The result can therefore be empty.
std::string nonempty(const Json& o, std::string_view key) {
    auto v = json_str(o, key);
    return v ? *v : std::string();
}

// An answer without a messages array counts as an empty mailbox, not as an error. The array is
// copied out, so it stays valid after the answer is gone.
Json messages_of(const Json& answer) {
    if (const Json* m = json_arr(answer, "messages")) return *m;
    return Json::array();
}

// Sends no opts, unlike inbox_list, so an id lookup is not narrowed by an unread filter or a limit
// that would hide the wanted letter.
asio::awaitable<Result<Json>> inbox_letters(const ReachedSession& s) {
    auto answer = co_await session_rpc(s.creds, s.workspace, s.machine, s.session_id, "getInbox", Json::object());
    if (!answer) co_return fail(answer.error());
    co_return messages_of(*answer);
}

// Without a reference the caller's own session is used, and the call fails when there is none. The
// reference is taken by value so that it lives in the coroutine frame across the co_await.
asio::awaitable<Result<ReachedSession>> reach_or_own(std::optional<std::string> reference) {
    if (!reference) {
        auto own = current_session_id();
        if (!own) co_return fail(own.error());
        reference = *own;
    }
    co_return co_await reach_session(*reference);
}

asio::awaitable<Result<void>> inbox_list(const SessionWords& w) {
    auto s = co_await reach_or_own(inbox_session_arg(w.positionals, 2));
    if (!s) co_return fail(s.error());
    Json opts = Json::object();
    if (args_has_flag(w.flags, "unread")) opts["unread"] = true;
    // The limit is sent only when it parses as an unsigned decimal; otherwise the request carries
    // no limit at all.
    if (auto v = args_value_of(w.flags, "limit"))
        if (auto n = parse_u64_decimal(*v)) opts["limit"] = *n;
    Json args = Json::object();
    args["opts"] = std::move(opts);
    auto answer = co_await session_rpc(s->creds, s->workspace, s->machine, s->session_id, "getInbox", std::move(args));
    if (!answer) co_return fail(answer.error());
    const Json letters = messages_of(*answer);
    // This branch stands before the empty check so that JSON readers get an object with an empty
    // messages array, not the sentence meant for people.
    if (args_has_flag(w.flags, "json")) {
        Json o = Json::object();
        o["messages"] = letters;
        co_return print_out(json_pretty(o) + "\n");
    }
    if (letters.empty()) co_return print_out("Inbox is empty.\n");
    // One context serves the whole listing: all rows measure age from the same instant, and what
    // one row learns about a branch is reused by the next.
    ListingContext ctx;
    ctx.now_ms = now_ms();
    std::string out;
    for (const Json& l : letters) {
        out += inbox_row(l, ctx);
        out += '\n';
    }
    co_return print_out(out);
}

// Serves read, peek and show; apart from the usage text, they differ only in the retire value sent
// to the host. The mailbox is fetched first to turn a prefix into a full id, then a second call
// gets the letter itself.
asio::awaitable<Result<void>> inbox_read(const SessionWords& w, bool retire) {
    const auto& p = w.positionals;
    if (p.size() < 3) co_return failf("Usage: tarn session inbox {} [session-id] <message-id>", retire ? "read" : "peek");
    std::optional<std::string> reference;
    std::string id = p[2];
    // The meaning of the first word depends on whether a second follows. With `read ab12`, ab12 is
    // the message in the caller's own inbox; with `read s1 ab12`, s1 becomes the session and ab12
    // the message.
    if (p.size() > 3) {
        reference = p[2];
        id = p[3];
    }
    auto s = co_await reach_or_own(reference);
    if (!s) co_return fail(s.error());
    auto letters = co_await inbox_letters(*s);
    if (!letters) co_return fail(letters.error());
    auto letter = find_inbox_message(*letters, id);
    if (!letter) co_return fail(letter.error());
    Json args = Json::object();
    // The resolved letter's full id is sent, not the typed word, which may be only a prefix.
    args["messageId"] = nonempty(*letter, "messageId");
    args["retire"] = retire;
    auto answer = co_await session_rpc(s->creds, s->workspace, s->machine, s->session_id, "readInboxMessage",
                                       std::move(args));
    if (!answer) co_return fail(answer.error());
    // Only an explicit false is a refusal. An answer without a success field passes as a success.
    if (json_bool(*answer, "success") == false)
        co_return fail(json_str(*answer, "error").value_or(std::string("the daemon could not read that message")));
    std::string out;
    // The header values come from the read answer first and from the listed letter second. A
    // header that is empty in both is left out, while the body line is printed even when empty.
    for (std::string_view key : {"from", "subject"}) {
        std::string v = nonempty(*answer, key);
        if (v.empty()) v = nonempty(*letter, key);
        if (!v.empty()) out += fmt::format("{}: {}\n", key == "from" ? "From" : "Subject", v);
    }
    out += nonempty(*answer, "body") + "\n";
    co_return print_out(out);
}

// Last step of both send and reply. The target is held by reference, so the caller must keep it
// alive until this finishes; both callers do so by awaiting it directly. The fields are moved into
// this coroutine's own frame.
asio::awaitable<Result<void>> send_letter_to(const ReachedSession& target, LetterFields f) {
    Json args = Json::object();
    args["message"] = inbox_message_json(f);
    auto answer = co_await session_rpc(target.creds, target.workspace, target.machine, target.session_id,
                                       "sendInboxMessage", std::move(args));
    if (!answer) co_return fail(answer.error());
    // Shows the id the host answered with, cut to the same eight characters as in the listing, so
    // it can be matched by eye.
    const std::string id(utf8_prefix(nonempty(*answer, "messageId"), 8));
    co_return print_out(describe_letter_delivery(target.session_id, id, *answer) + "\n");
}

// The sender's own session is resolved before anything else because every letter carries it as its
// origin. The body is also settled before the target is reached, so a missing body costs no remote
// call.
asio::awaitable<Result<void>> inbox_send(const SessionWords& w) {
    auto own = current_session_id();
    if (!own) co_return fail(own.error());
    const auto& p = w.positionals;
    if (p.size() < 3 || p[2].empty())
        co_return fail("Usage: tarn session inbox send <target-session-id> \"<body>\" [--subject \"…\"] [--urgency "
                       "urgent|normal]\n  or:  tarn session inbox send <target-session-id> --body-file <path>   (`-` "
                       "reads stdin)");
    // Stays unset when no fourth word was typed, which lets message_body tell an absent body from
    // an empty one.
    std::optional<std::string> positional;
    if (p.size() > 3) positional = p[3];
    auto body = message_body(w.flags, positional, fmt::format("session inbox send {}", p[2]));
    if (!body) co_return fail(body.error());
    // Two cases are refused: no body given by any route, and a body that turned out empty. Past
    // this point the double dereference below is valid.
    if (!*body || (*body)->empty())
        co_return fail("Message body is required.\n  as text:  tarn session inbox send <target> \"<body>\"\n  as a file: "
                       "tarn session inbox send <target> --body-file <path>   (`-` reads stdin)");
    auto target = co_await reach_session(p[2]);
    if (!target) co_return fail(target.error());
    LetterFields f;
    f.message_id = session::random_id10();
    f.from_session = *own;
    // Uses the id of the session that was actually reached, which may differ from the word that
    // was typed.
    f.to = target->session_id;
    f.body = **body;
    f.subject = args_value_of(w.flags, "subject").value_or(std::string());
    f.urgency = args_value_of(w.flags, "urgency").value_or(std::string("normal"));
    f.timestamp = now_ms();
    co_return co_await send_letter_to(*target, std::move(f));
}

// A letter can be answered by two routes: to its channel, when it carries both a channel and a
// correlation id, and to the sending session, when it names one. The channel goes first, so its
// failure can be reported before the letter is delivered. With neither route the command refuses
// and says why.
asio::awaitable<Result<void>> inbox_reply(const SessionWords& w) {
    auto own = current_session_id();
    if (!own) co_return fail(own.error());
    const auto& p = w.positionals;
    if (p.size() < 3 || p[2].empty()) co_return fail("Usage: tarn session inbox reply <message-id> \"<body>\"");
    if (p.size() < 4 || p[3].empty()) co_return fail("Message body is required.");
    const std::string body = p[3];
    // The message id is looked up in the caller's own mailbox, so only a letter this session
    // received can be answered.
    auto me = co_await reach_session(*own);
    if (!me) co_return fail(me.error());
    auto letters = co_await inbox_letters(*me);
    if (!letters) co_return fail(letters.error());
    auto found = find_inbox_message(*letters, p[2]);
    if (!found) co_return fail(found.error());
    const Json& l = *found;
    const std::string channel = nonempty(l, "channelId"), correlation = nonempty(l, "correlationId");
    const std::string sender = nonempty(l, "fromSession");
    bool channel_went_out = false;
    // Both values are needed. A channel without a correlation id is a notice that no one awaits an
    // answer to, and it gets its own refusal further down unless a sending session is named.
    if (!channel.empty() && !correlation.empty()) {
        Json params = Json::object();
        params["channel"] = channel;
        params["correlationId"] = correlation;
        params["to"] = nonempty(l, "from");
        params["body"] = body;
        Json args = Json::object();
        args["params"] = std::move(params);
        auto answer = co_await session_rpc(me->creds, me->workspace, me->machine, me->session_id, "channelReply",
                                           std::move(args));
        // A failed call ends the reply here. An error inside a successful answer is milder and
        // leaves the sending session as a fallback.
        if (!answer) co_return fail(answer.error());
        if (auto e = json_str(*answer, "error")) {
            // Without a sending session there is no second route, so the channel's error becomes
            // the result of the command.
            if (sender.empty()) co_return failf("Channel reply failed: {}", *e);
            note_line(fmt::format("Channel reply did not go out ({}): {}\n  Delivering to the sending session only; the "
                                  "channel caller has not received it.",
                                  json_str(*answer, "status").value_or(std::string("failed")), *e));
        } else {
            // Consulted only when no sending session is named. With one, the delivery line of the
            // letter is what gets printed.
            channel_went_out = true;
        }
    }
    if (!sender.empty()) {
        auto target = co_await reach_session(sender);
        if (!target) co_return fail(target.error());
        LetterFields f;
        f.message_id = session::random_id10();
        f.from_session = me->session_id;
        f.to = target->session_id;
        f.body = body;
        const std::string subject(trim_unicode(nonempty(l, "subject")));
        // A subject of " plan " becomes "Re: plan". One that is blank after trimming would leave a
        // bare "Re: ", so a subject is made from the body instead.
        f.subject = subject.empty() ? subject_from_body(body) : "Re: " + subject;
        f.urgency = "normal";
        f.reply_to = nonempty(l, "messageId");
        const std::string thread = nonempty(l, "threadId");
        // A letter outside a thread starts one under its own id. If letter A has no thread, the
        // reply to it gets thread A, and a reply to that reply copies A again.
        f.thread_id = thread.empty() ? nonempty(l, "messageId") : thread;
        f.timestamp = now_ms();
        co_return co_await send_letter_to(*target, std::move(f));
    }
    if (channel_went_out) co_return print_out(fmt::format("Reply queued to channel {} (correlation {}).\n", channel, correlation));
    if (!channel.empty() && !correlation.empty())
        co_return failf("Cannot reply: the reply to {} (correlation {}) did not go out and this message has no sending "
                        "session to fall back to.",
                        channel, correlation);
    // Reached only when the letter names no sending session and has no correlation id, so the text
    // points to the channel decision commands instead.
    if (!channel.empty())
        co_return failf("Cannot reply: {0} sent this as a NOTICE, not a call. It carries no correlationId, so there is "
                        "no outbox anyone is polling for an answer, and a reply queued where nobody reads it would be "
                        "worse than this refusal.\n  If it is a request waiting on YOUR decision, the answer is a "
                        "decision, not a reply:\n    tarn channel requests {0}\n    tarn channel approve {0} "
                        "<request-id>\n    tarn channel deny {0} <request-id>",
                        channel);
    co_return fail("Cannot reply: this message names no channel and no sending session, so there is nothing to reply to.");
}

// With neither flag the request carries empty arguments, which asks for a clear of read messages
// only. The flags add to that request, and the answer's counts decide whether a hint is printed.
asio::awaitable<Result<void>> inbox_clear(const SessionWords& w) {
    const auto typed = inbox_session_arg(w.positionals, 2);
    Json args = Json::object();
    if (args_has_flag(w.flags, "all")) args["all"] = true;
    // A --message flag without a value still sends the key, with an empty id, so the request does
    // not turn into a bare clear of all read messages.
    if (args_has_flag(w.flags, "message")) args["messageId"] = args_value_of(w.flags, "message").value_or(std::string());
    auto s = co_await reach_or_own(typed);
    // The diagnosis runs only for a typed word and only after reaching it as a session has failed,
    // so a valid session reference costs no extra calls.
    if (!s) {
        // A message id typed where the session belongs is the likelier mistake; say so when it is one.
        if (typed)
            if (auto own = own_session_id())
                if (auto me = co_await reach_session(*own))
                    if (auto letters = co_await inbox_letters(*me))
                        if (auto letter = find_inbox_message(*letters, *typed))
                            co_return failf("`{0}` is a MESSAGE id, not a session id — it names a message sitting in "
                                            "this inbox ({1}). The positional argument to `tarn session inbox clear` "
                                            "is the SESSION whose mailbox to clear. To clear this message: `tarn "
                                            "session inbox clear --message {0}`.",
                                            *typed, nonempty(*letter, "messageId"));
        // Any step of the diagnosis that fails falls through to here, so the user sees the first
        // error and not one from the diagnosis itself.
        co_return fail(s.error());
    }
    auto answer = co_await session_rpc(s->creds, s->workspace, s->machine, s->session_id, "clearInbox", std::move(args));
    if (!answer) co_return fail(answer.error());
    // As in inbox_read, only an explicit false counts as a refusal.
    if (json_bool(*answer, "success") == false)
        co_return fail(json_str(*answer, "error").value_or(std::string("the clear was refused and the daemon gave no reason")));
    const uint64_t removed = json_u64(*answer, "removed").value_or(0), remaining = json_u64(*answer, "remaining").value_or(0);
    std::string hint;
    // With 0 removed and 3 remaining the hint explains why nothing happened. With 0 and 0, or 2
    // and 3, the counts speak for themselves. Counts missing from the answer are read as 0.
    if (removed == 0 && remaining != 0)
        hint = fmt::format(" Nothing was removed: a bare `clear` removes only messages already marked READ, and being "
                           "announced does not mark one read. To remove them all: `{}`. To clear just the one you "
                           "handled: `{}`, then clear.",
                           "tarn session inbox clear --all", "tarn session inbox read <id>");
    co_return print_out(fmt::format("Cleared {} message(s); {} remaining.{}\n", removed, remaining, hint));
}

}  // namespace

std::string_view inbox_help_text() { return kInboxHelp; }

std::optional<std::string> inbox_session_arg(const std::vector<std::string>& p, size_t index) {
    if (index >= p.size() || p[index].empty() || p[index].starts_with("--")) return std::nullopt;
    return p[index];
}

Result<Json> find_inbox_message(const Json& letters, std::string_view id) {
    return session::inbox_message_resolve(letters, id);
}

std::string letter_age(std::optional<uint64_t> ts, uint64_t now) {
    if (!ts) return "?";
    // A timestamp ahead of the local clock gives 0 instead of wrapping the unsigned subtraction
    // round to a huge age.
    const uint64_t d = now > *ts ? now - *ts : 0;
    // Division drops the remainder: 59,999 ms gives "59s", 90,000 ms gives "1m" and 5,400,000 ms
    // gives "1h".
    if (d < 60'000) return fmt::format("{}s", d / 1000);
    if (d < 3'600'000) return fmt::format("{}m", d / 60'000);
    if (d < 86'400'000) return fmt::format("{}h", d / 3'600'000);
    return fmt::format("{}d", d / 86'400'000);
}

std::string inbox_row(const Json& l, ListingContext& ctx) {
    // Only an explicit true hides the dot, so a letter with no read field shows as unread.
    const std::string marker = json_bool(l, "read") == true ? " " : "●";
    const std::string id(utf8_prefix(nonempty(l, "messageId"), 8));
    const std::string urgent = json_str(l, "urgency") == "urgent" ? " [URGENT]" : "";
    const std::string from = nonempty(l, "from"), subject = nonempty(l, "subject");
    std::string notes;
    for (const std::string& n : letter_notes(l, ctx)) notes += fmt::format(" [{}]", n);
    const std::string body = nonempty(l, "body");
    // A body of 100 characters is shown whole. One of 101 is cut to 97 plus three dots, which
    // keeps the preview within 100.
    const std::string preview = utf8_length(body) <= 100 ? body : std::string(utf8_prefix(body, 97)) + "...";
    // The age is right-aligned to four columns, so "5s" and "120d" end at the same place and the
    // text after them lines up.
    return fmt::format("{} {} {:>4}{}{}{}:{} {}", marker, id, letter_age(json_u64(l, "timestamp"), ctx.now_ms), urgent,
                       from.empty() ? "" : " from " + from, subject.empty() ? "" : " — " + subject, notes, preview);
}

// The help test comes before any handler, so `clear --help` prints the help and clears nothing.
asio::awaitable<Result<void>> session_inbox_command(const SessionWords& w) {
    // Index 1 holds the subcommand, which is why the handlers look for their own words from index
    // 2 on.
    const std::string sub = w.positionals.size() > 1 ? w.positionals[1] : "";
    if (sub.empty() || sub == "--help" || sub == "-h" || args_has_flag(w.flags, "help")) {
        inbox_help();
        co_return Result<void>{};
    }
    if (sub == "list" || sub == "ls") co_return co_await inbox_list(w);
    if (sub == "send") co_return co_await inbox_send(w);
    if (sub == "reply") co_return co_await inbox_reply(w);
    if (sub == "read") co_return co_await inbox_read(w, true);
    if (sub == "peek" || sub == "show") co_return co_await inbox_read(w, false);
    if (sub == "clear") co_return co_await inbox_clear(w);
    co_return fail(unknown_subcommand("session inbox", sub, kInboxHelp, inbox_help));
}

}  // namespace tarn::client
