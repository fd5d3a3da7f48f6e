#include "client/send.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "remote/delivery.hpp"
#include "session/send/message.hpp"

namespace tarn::client {

namespace asio = boost::asio;
using namespace remote;

namespace {

Result<std::string> read_stdin() {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) return fail("standard input could not be read");
    return text;
}

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(Error::from_errno());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(Error::from_errno());
    return text;
}

std::optional<std::string> flag_or(const FlagMap& flags, std::string_view a, std::string_view b) {
    if (auto v = args_value_of(flags, a)) return v;
    return args_value_of(flags, b);
}

Result<void> print_out(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        return fail("could not write to standard output");
    return {};
}

Result<std::optional<std::string>> message_body(const FlagMap& flags, std::optional<std::string> positional,
                                                std::string_view context) {
    if (!args_has_flag(flags, "body-file")) return positional;
    const std::string path = args_value_of(flags, "body-file").value_or(std::string(""));
    if (path.empty())
        return failf("refusing: --body-file was given with no path after it. Nothing was sent.\n  tarn {} --body-file "
                     "<path>      (`-` reads stdin)",
                     context);
    if (positional)
        return failf("refusing: the body was given TWICE — once as an argument and once with --body-file. Nothing was "
                     "sent.\n  the file:  tarn {0} --body-file <path>\n  the text:  tarn {0} \"<the message>\"",
                     context);
    Result<std::string> text = path == "-" ? read_stdin() : read_whole_file(path);
    if (!text) {
        if (path == "-")
            return failf("refusing: --body-file - could not read stdin: {}. Nothing was sent.", text.error().message);
        return failf("refusing: --body-file {} could not be read: {}. Nothing was sent.", path, text.error().message);
    }
    if (trim_unicode(*text).empty())
        return failf("refusing: --body-file {} is empty (or only whitespace). Nothing was sent — an empty turn still "
                     "wakes the session and costs it part of its context window.",
                     path);
    return std::optional<std::string>(std::move(*text));
}

Result<std::optional<std::string>> prompt_text(std::optional<std::string> inline_text, std::optional<std::string> file,
                                               std::string_view inline_flag, std::string_view file_flag,
                                               std::string_view note) {
    if (inline_text && file)
        return failf("refusing: the prompt was given TWICE — once with {} and once with {}. {}", inline_flag, file_flag,
                     note);
    std::string text;
    if (inline_text) {
        if (inline_text->empty())
            return failf("refusing: {0} was given with no text after it. {1}\n  {0} \"<the standing instruction>\"\n  "
                         "{2} <path>      (`-` reads stdin; use this for anything multi-line)",
                         inline_flag, note, file_flag);
        text = std::move(*inline_text);
    } else if (file) {
        if (file->empty())
            return failf("refusing: {0} was given with no path after it. {1}\n  {0} <path>      (`-` reads stdin)",
                         file_flag, note);
        Result<std::string> read = *file == "-" ? read_stdin() : read_whole_file(*file);
        if (!read) {
            if (*file == "-") return failf("refusing: {} - could not read stdin: {}. {}", file_flag, read.error().message, note);
            return failf("refusing: {} {} could not be read: {}. {}", file_flag, *file, read.error().message, note);
        }
        text = std::move(*read);
    } else {
        return std::optional<std::string>();
    }
    std::string_view trimmed = trim_unicode(text);
    if (trimmed.empty())
        return failf("refusing: the prompt is empty (or only whitespace). {} To REMOVE a session's prompt layer, use "
                     "`tarn session prompt clear <id>` — clearing is its own verb so that an empty file cannot "
                     "silently erase a standing instruction.",
                     note);
    return std::optional<std::string>(std::string(trimmed));
}

namespace {

constexpr std::string_view kSendUsage =
    "usage: tarn session send <session-id> <message>\n"
    "  or:  tarn session send <session-id> --body-file <path>   (`-` reads stdin)\n"
    "  and: tarn session send <session-id> --subject \"<one line>\" <message>\n"
    "  argv goes through a SHELL first, so prefer --body-file for anything multi-line or containing backticks or $( ).\n"
    "  --subject is the ONE line the recipient's bell shows — it is what they decide to break off for. Omitted, it is "
    "derived from the body's first line that carries prose.";

}  // namespace

asio::awaitable<Result<void>> session_send(const SessionWords& w) {
    const auto& p = w.positionals;
    if (p.size() < 2) co_return fail(std::string(kSendUsage));
    const std::string target = p[1];
    std::optional<std::string> positional;
    if (p.size() > 2) positional = p[2];
    if (!positional && !args_has_flag(w.flags, "body-file")) co_return fail(std::string(kSendUsage));
    auto body = message_body(w.flags, positional, fmt::format("session send {}", target));
    if (!body) co_return fail(body.error());
    if (!*body) co_return fail(std::string(kSendUsage));
    if (trim_unicode(**body).empty())
        co_return fail("tarn session send: the message is empty. Nothing was sent — an empty turn still wakes the "
                       "session and costs it part of its context window.");
    const auto caller = own_session_id();
    const bool as_issue = args_has_flag(w.flags, "as-issue");
    if (args_has_flag(w.flags, "subject")) {
        if (as_issue)
            co_return fail("`--subject` labels a LETTER; `--as-issue` files an ISSUE, whose heading is `--issue-title`. "
                           "Nothing here would have read the subject.");
        if (!caller)
            co_return fail("`--subject` has nothing to label here. Outside a session this message is delivered as a "
                           "TURN — it lands in the recipient's context directly and has no subject field to show. To "
                           "send something a subject can be read off, use:\n  tarn session inbox send <id> \"<body>\" "
                           "--subject \"<one line>\"");
    }
    auto cw = co_await locate_host(target);
    if (!cw) co_return fail(cw.error());

    if (caller) {
        LetterFields f;
        f.message_id = session::random_id10();
        f.from_session = *caller;
        f.to = target;
        f.body = **body;
        f.subject = args_value_of(w.flags, "subject").value_or(std::string(""));
        f.urgency = "normal";
        f.timestamp = now_ms();
        Json args = Json::object();
        args["message"] = inbox_message_json(f);
        auto reply = co_await session_rpc(cw->creds, cw->workspace, cw->machine, target, "sendInboxMessage", std::move(args));
        if (!reply) co_return fail(reply.error());
        co_return print_out(fmt::format(
            "filed to {0}'s inbox as a letter ({1} chars, {2}) — NOT injected as a turn, so it does not interrupt the "
            "work in progress. They are notified with one line and read the body from the file when they next go "
            "idle.\n  To make it INTERRUPT, mark it urgent: `tarn session inbox send {0} \"…\" --urgency urgent` — that "
            "rings immediately. The body is a file either way.\n",
            target, utf8_length(**body), json_str(*reply, "delivery").value_or(std::string("stored"))));
    }
    if (as_issue) {
        Json args = Json::object();
        args["op"] = "add";
        args["body"] = **body;
        args["session"] = target;
        args["rekick"] = true;
        if (auto title = args_value_of(w.flags, "issue-title"); title && !title->empty()) args["title"] = *title;
        auto reply = co_await session_rpc(cw->creds, cw->workspace, cw->machine, target, "issue", std::move(args));
        if (!reply) co_return fail(reply.error());
        if (auto e = json_str(*reply, "error")) co_return failf("session send --as-issue: {}", *e);
        std::string id = reply->contains("id") && (*reply)["id"].is_string() ? (*reply)["id"].get<std::string>()
                         : reply->contains("id") && (*reply)["id"].is_number() ? (*reply)["id"].dump()
                                                                                : "?";
        co_return print_out(fmt::format("created issue #{}: {}\n", id, json_str(*reply, "title").value_or(std::string(""))));
    }
    DeliveryOutcome o = co_await deliver_turn_or_letter(cw->creds, cw->workspace, cw->machine, target, **body);
    std::string line = describe_delivery(o, target);
    if (o.kind == DeliveryOutcome::unreachable || o.kind == DeliveryOutcome::lost ||
        (o.kind == DeliveryOutcome::queued && !o.at_next_idle))
        co_return fail(std::move(line));
    co_return print_out(line + "\n");
}

}  // namespace tarn::client
