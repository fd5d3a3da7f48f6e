/*
 * Builds and prints the report on one session. session_info resolves the reference to a host and a
 * row, then asks the state document, the activity probe and the mailbox, and stores what came
 * back, failures included, in an InfoSources. session_info_report turns the row and those outcomes
 * into one JSON object without sending a request, and session_info_text renders its lines from
 * that object, so both outputs rest on the same facts. A fact that could not be read travels as a
 * state word, a null or a detail sentence, which keeps it apart from a real zero or an idle agent.
 */
#include "client/verbs/info.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/args.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "client/send.hpp"
#include "client/automation/sweep.hpp"
#include "remote/delivery.hpp"
#include "remote/display.hpp"
#include "remote/fanout.hpp"
#include "remote/roster.hpp"
#include "remote/servicecall.hpp"

namespace tarn::client {

namespace asio = boost::asio;
using namespace remote;

namespace {

// Lets a lookup pass through an absent or wrongly typed member without a test at that level. The
// result refers either to the caller's JSON, and is valid as long as that is, or to one shared
// empty object that lives until the program ends.
const Json& object_or_empty(const Json* j) {
    static const Json kEmpty = Json::object();
    return j && j->is_object() ? *j : kEmpty;
}

// Unsigned values are accepted before the signed read, because one above the int64_t maximum would
// turn negative in it. Floating-point numbers fail both tests, so 3 passes while 3.0, -1 and null
// do not.
bool non_negative_integer(const Json& j) {
    return j.is_number_unsigned() || (j.is_number_integer() && j.get<int64_t>() >= 0);
}

// Rounds the time down to its day: 86,399,999 ms gives 1970-01-01 and 86,400,000 ms gives
// 1970-01-02. The day is a UTC day, whatever zone the computer is set to.
std::string utc_date(uint64_t ms) {
    using namespace std::chrono;
    const year_month_day ymd{floor<days>(sys_time<milliseconds>(milliseconds(static_cast<int64_t>(ms))))};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

// Sorts the document's metadata into four states: unreadable when there is none, known with a
// route and a served model, nothing-answered-yet with a route alone, and unreported without a
// route. answering_value tests for the word `known`, so a renamed state has to change there too.
Json answering_of(const std::optional<Json>& doc_metadata) {
    Json out = Json::object();
    if (!doc_metadata) {
        out["state"] = "unreadable";
        out["detail"] = "this session's Doc could not be read, so what is answering it is unknown — this is a fact "
                        "about this command, not about the session";
        return out;
    }
    // Keeps the document's order but drops blank and non-string entries, so [" ", 7, "m1"] becomes
    // ["m1"], and a list of blanks counts as empty in the branches below.
    Json served = Json::array();
    if (const Json* models = json_arr(*doc_metadata, "servedModels"))
        for (const Json& m : *models)
            if (m.is_string() && !trim_unicode(m.get<std::string>()).empty()) served.push_back(m);
    // For metadata that is no object the iterator just holds end(), and has_route repeats the type
    // test before it looks at the value. A route that is present but null counts as no route.
    auto route = doc_metadata->is_object() ? doc_metadata->find("llmRoute") : doc_metadata->end();
    const bool has_route = doc_metadata->is_object() && route != doc_metadata->end() && !route->is_null();
    if (has_route && !served.empty()) {
        out["state"] = "known";
        out["route"] = *route;
        out["servedModels"] = std::move(served);
    } else if (has_route) {
        out["state"] = "nothing-answered-yet";
        out["detail"] = "no turn has answered yet, so which model is serving this session is not known — it is not "
                        "the configured model, which is what gets asked for rather than what replies";
        out["route"] = *route;
    } else {
        out["state"] = "unreported";
        out["detail"] = "this machine has not reported where its inference goes — it was last started by a daemon "
                        "older than this feature, so which account is answering is not recorded for this session";
        // Models recorded without a route are still passed on, but the state stays unreported,
        // since they do not tell which account answered.
        if (!served.empty()) out["servedModels"] = std::move(served);
    }
    return out;
}

// Condenses the answering object to one value. A proxy route is labelled with its account, or its
// provider when it has no account; other kinds of route get no label. With account "team" and
// first model "m1" the result is "team · m1", and "team · not known yet" before a turn has
// answered.
std::string answering_value(const Json& answering) {
    std::string label;
    if (const Json* route = json_obj(answering, "route"); route && json_str(*route, "kind") == "proxy")
        label = json_str(*route, "account").value_or(json_str(*route, "provider").value_or(""));
    std::optional<std::string> first;
    if (const Json* served = json_arr(answering, "servedModels"); served && !served->empty() && (*served)[0].is_string())
        first = (*served)[0].get<std::string>();
    // A model name is shown for the known state alone; an unreported session may carry
    // servedModels as well, and naming one here would present it as what is answering now.
    if (json_str(answering, "state") != "known") first.reset();
    if (!label.empty()) return fmt::format("{} · {}", label, first.value_or("not known yet"));
    return first.value_or("not known yet");
}

}  // namespace

Json session_info_report(const Json& row, const std::string& reference, const InfoSources& sources) {
    const Json& md = object_or_empty(json_obj(row, "metadata"));
    const auto directory = json_str(row, "directory");
    // The fallback is a view into `directory`, so that local has to outlive the two title calls
    // below.
    std::optional<std::string_view> fallback;
    if (directory) fallback = *directory;
    const std::string lifecycle = nonempty_str_field(md, "lifecycleState").value_or("unknown");

    Json r = Json::object();
    r["sessionId"] = json_str(row, "sessionId").value_or(reference);
    r["flavor"] = nonempty_str_field(md, "flavor").value_or("claude");
    r["name"] = session_display_title(md, fallback);
    if (auto at = title_set_time(md, fallback)) r["titleSetAt"] = *at;
    if (auto handle = session_handle(md)) r["handle"] = *handle;
    r["path"] = nonempty_str_field(md, "path").value_or("");
    if (auto exited = non_negative_field(md, "agentExitedAt")) r["agentExitedAt"] = *exited;
    r["host"] = nonempty_str_field(md, "host").value_or("");
    r["lifecycleState"] = lifecycle;
    // The row's own boolean wins even when it is false; the lifecycle word decides when the row
    // carries none.
    r["active"] = json_bool(row, "active").value_or(lifecycle == "running");
    r["thinking"] = lifecycle == "running";
    r["startedBy"] = nonempty_str_field(md, "startedBy").value_or("");
    if (auto s = nonempty_str_field(object_or_empty(json_obj(md, "summary")), "text")) r["summary"] = *s;
    if (const Json* q = json_obj(md, "qiroSummary")) {
        if (auto text = nonempty_str_field(*q, "text")) {
            r["qiroSummary"] = *text;
            r["qiroSummaryProvenance"] = fmt::format(
                "{} of {} messages · plan: {} · {}", non_negative_field(*q, "messagesRead").value_or(0),
                non_negative_field(*q, "messagesTotal").value_or(0),
                json_str(*q, "planSource").value_or("unknown"), json_str(*q, "model").value_or("model unnamed"));
        }
    }
    for (const char* key : {"projectName", "projectDescription", "claudeSessionId", "parentSessionId"})
        if (auto v = nonempty_str_field(md, key)) r[key] = *v;
    if (auto link = nonempty_str_field(object_or_empty(json_obj(md, "sessionLink")), "url")) r["sessionLink"] = *link;
    if (const Json* tags = json_arr(md, "tags"); tags && !tags->empty()) r["tags"] = *tags;
    r["answering"] = answering_of(sources.doc_metadata);

    // The activity answer is an object keyed by session id. This is the same id session_info asks
    // with, the row's own or else the reference, so the two have to be derived alike or the row is
    // not found.
    const std::string sid = r["sessionId"].get<std::string>();
    const Json* activity_row = sources.activity ? json_obj(*sources.activity, sid) : nullptr;
    auto [word, idle] = activity_word_of_row(activity_row);
    Json status = Json::object();
    status["word"] = word;
    if (idle) status["idleMs"] = *idle;
    // The failed call is tested before the word, so its error message becomes the detail whatever
    // word came out above. Words without a branch here, such as `idle`, get no detail.
    if (!sources.activity)
        status["detail"] = fmt::format("this machine's activity probe did not answer, so what its agent is doing is "
                                       "unknown — this is a fact about this command, not about the session ({})",
                                       sources.activity.error().message);
    else if (word == "unknown")
        status["detail"] = "the host answered but could not say what this session's agent is doing — treat it as "
                           "neither working nor finished";
    else if (word == "mid-turn")
        status["detail"] = "a turn is in flight with no agent process visible — it is NOT finished, and NOT safe to reap";
    else if (word == "no-process")
        status["detail"] = "the host holds no agent process for this session and no turn is in flight";
    r["agentStatus"] = std::move(status);

    Json mailbox = Json::object();
    const Json* messages = sources.inbox ? json_arr(*sources.inbox, "messages") : nullptr;
    // The count stays null unless the host returned a message list. An empty list gives 0 without
    // a detail, while a failed call and an answer without a list both give null with a sentence
    // saying why.
    mailbox["queued"] = messages ? Json(messages->size()) : Json(nullptr);
    if (!sources.inbox)
        mailbox["detail"] = fmt::format("this session's mailbox could not be read, so how much mail is waiting is "
                                        "unknown — this is a fact about this command, not about the session ({})",
                                        sources.inbox.error().message);
    else if (!messages)
        mailbox["detail"] = "the host answered without reporting its mailbox, so how much mail is waiting is unknown "
                            "— do not read this as an empty queue";
    r["mailbox"] = std::move(mailbox);
    return r;
}

std::string session_info_text(const Json& report, uint64_t now_ms) {
    std::vector<std::string> lines{"## Session Status"};
    auto str = [&report](std::string_view key) { return json_str(report, key).value_or(""); };
    // Skips the line for an absent member and for an empty string alike, which is why the report
    // can store "" for a path or host it does not know.
    auto add_if = [&lines, &str](std::string_view key, std::string_view label) {
        if (std::string v = str(key); !v.empty()) lines.push_back(fmt::format("- {}: {}", label, v));
    };
    lines.push_back(fmt::format("- Session ID: {}", code_span(str("sessionId"))));
    if (auto h = json_str(report, "handle")) lines.push_back(fmt::format("- Handle: {}", code_span(*h)));
    lines.push_back(fmt::format("- Agent: {}", str("flavor").empty() ? "claude" : str("flavor")));
    if (auto exited = non_negative_field(report, "agentExitedAt"))
        lines.push_back(fmt::format("- Agent EXITED on its own at {} — nobody asked it to stop. It will not answer "
                                    "until a              message arrives; `tarn session send <id> \"…\"` spawns one.",
                                    utc_date(*exited)));
    const std::string name = str("name");
    if (!name.empty()) {
        std::string note;
        if (auto at = non_negative_field(report, "titleSetAt")) {
            // A set-time later than the clock is caught before the subtraction, because the
            // difference is unsigned and would wrap round to an enormous age.
            if (*at > now_ms) {
                note = " · set: UNKNOWN (its recorded time is in the future)";
            } else {
                const uint64_t age = now_ms - *at;
                // The warning starts at exactly two hours: an age of 7,199,999 ms is given plainly
                // and 7,200,000 ms is marked as old. This keeps an old title from being read as a
                // sign of current work.
                note = age < 7'200'000 ? fmt::format(" · set {}", format_age_ago(age))
                                       : fmt::format(" · ⚠ set {} — THIS TITLE IS OLD; it is not the activity clock",
                                                     format_age_ago(age));
            }
        } else {
            note = " · set: UNKNOWN (no set-time is stored for this title)";
        }
        lines.push_back(fmt::format("- Title: {}{}", name, note));
    }
    // A summary with the same text as the title is left out rather than printed twice.
    if (auto summary = json_str(report, "summary"); summary && *summary != name)
        lines.push_back(fmt::format("- Topic: {}", *summary));
    if (auto q = json_str(report, "qiroSummary")) {
        lines.push_back(fmt::format("- Summary: {}", *q));
        if (auto p = json_str(report, "qiroSummaryProvenance")) lines.push_back(fmt::format("  ({})", *p));
    } else {
        lines.push_back("- Summary: none yet — run `tarn session summarize <id>` to write one");
    }
    add_if("projectName", "Project");
    add_if("projectDescription", "Project Description");
    add_if("path", "Path");
    add_if("host", "Host");
    lines.push_back(fmt::format("- Lifecycle: {}", str("lifecycleState")));
    // An absent boolean compares unequal to true, so it prints as "no" here and in the next line.
    lines.push_back(fmt::format("- Active: {}", json_bool(report, "active") == true ? "yes" : "no"));
    lines.push_back(fmt::format("- Thinking: {}", json_bool(report, "thinking") == true ? "yes" : "no"));

    const Json& status = object_or_empty(json_obj(report, "agentStatus"));
    std::string word = json_str(status, "word").value_or("unknown");
    if (auto idle = non_negative_field(status, "idleMs"))
        word = fmt::format("{} · {} since last activity", word, format_age(*idle));
    lines.push_back(fmt::format("- Agent Status: {}", word));
    if (auto d = nonempty_str_field(status, "detail")) lines.push_back(fmt::format("  - {}", *d));

    const Json& mailbox = object_or_empty(json_obj(report, "mailbox"));
    auto queued = mailbox.find("queued");
    // Null fails the integer test and prints as unknown. A count of 0 prints no line at all, and 1
    // gives "has not read it yet" where 2 gives "them".
    if (queued == mailbox.end() || !non_negative_integer(*queued)) {
        lines.push_back("- Queued: unknown");
    } else if (const uint64_t n = queued->get<uint64_t>(); n > 0) {
        lines.push_back(fmt::format("- Queued: {} message(s) waiting — the agent has not read {} yet", n,
                                    n == 1 ? "it" : "them"));
    }
    if (auto d = nonempty_str_field(mailbox, "detail")) lines.push_back(fmt::format("  - {}", *d));

    add_if("startedBy", "Started By");
    add_if("claudeSessionId", "Claude Session");
    add_if("sessionLink", "Link");
    if (const Json* answering = json_obj(report, "answering")) {
        lines.push_back(fmt::format("- Answering: {}", answering_value(*answering)));
        // A single model is already covered by the line above, so the list starts at two. It does
        // not depend on the state: an unreported session with two recorded models lists them under
        // "not known yet".
        if (const Json* served = json_arr(*answering, "servedModels"); served && served->size() >= 2) {
            std::vector<std::string> names;
            for (const Json& m : *served) names.push_back(m.is_string() ? m.get<std::string>() : m.dump());
            lines.push_back(fmt::format("  - {} models have answered, most recent first: {}", names.size(),
                                        fmt::join(names, ", ")));
        }
        if (auto d = nonempty_str_field(*answering, "detail")) lines.push_back(fmt::format("  - {}", *d));
    }
    return fmt::format("{}\n", fmt::join(lines, "\n"));
}

// Failures up to and including the session lookup end the command, because without a host and a
// row there is nothing to report on. Failures of the three later reads are stored and shown in the
// report instead.
asio::awaitable<Result<void>> session_info(const SessionWords& w) {
    auto cw = co_await creds_and_ws();
    if (!cw) co_return fail(cw.error());
    if (w.positionals.size() < 2 || w.positionals[1].empty())
        co_return fail("usage: tarn session info <session-id|handle> [--json]");
    const std::string reference = w.positionals[1];
    auto roster = co_await discover_machine_services(cw->creds, cw->workspace);
    if (!roster) co_return fail(roster.error());
    auto found = co_await resolve_session(cw->creds, cw->workspace, *roster, reference);
    if (!found) co_return fail(found.error());
    const std::string service = found->first;
    const Json row = found->second;
    // The reference may be a handle, whereas the document name, the activity question and the
    // mailbox call are all built with the session id, so the row's id is preferred.
    const std::string sid = json_str(row, "sessionId").value_or(reference);

    // Both results start as errors, so neither could pass for an answer before its call has been
    // made; the calls below overwrite them.
    InfoSources sources{std::nullopt, Result<Json>(fail("not asked")), Result<Json>(fail("not asked"))};
    const std::string doc_name = "session-" + sid;
    // A document that was read but has no metadata object yields an empty object, not nullopt. It
    // is therefore reported as unreported, and unreadable is kept for a read that failed.
    if (auto doc = co_await doc_read_within(cw->creds, cw->workspace, doc_name, doc_name))
        sources.doc_metadata = object_or_empty(json_obj(*doc, "metadata"));
    // The call takes one positional argument that is itself a list of ids, hence the two levels:
    // for session "s1" the arguments are [["s1"]].
    Json ids = Json::array();
    ids.push_back(sid);
    Json args = Json::array();
    args.push_back(std::move(ids));
    sources.activity = co_await call_service(cw->creds, cw->workspace, service, "sessionsActivity", std::move(args));
    sources.inbox = co_await session_rpc(cw->creds, cw->workspace, service, sid, "getInbox", Json::object());

    const Json report = session_info_report(row, reference, sources);
    // The text already ends with a line break, while the JSON needs one added. The clock is read
    // after the requests, so ages are judged at the time of printing.
    const std::string out = w.flags.contains("json") ? json_pretty(report) + "\n" : session_info_text(report, now_ms());
    if (auto printed = print_out(out); !printed) co_return fail(printed.error());
    co_return Result<void>{};
}

}  // namespace tarn::client
