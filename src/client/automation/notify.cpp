/*
 * Builds a `tarnkit:session-notify` or `tarnkit:session-broadcast` event for the caller's own
 * session and publishes it on the mesh. Both commands check their words and find the session id
 * first, then hand the event to one shared gate, which asks the machines whether they list that
 * session. A definite no refuses the event, while doubt lets it through with a warning. The
 * success line is printed after the publish, so a failed write to standard output is returned as
 * an error although the event has gone out.
 */
#include "client/automation/notify.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "client/send.hpp"
#include "mesh/mesh.hpp"
#include "remote/delivery.hpp"
#include "remote/fanout.hpp"
#include "remote/roster.hpp"
#include "remote/servicecall.hpp"

namespace tarn::client {

namespace asio = boost::asio;
using namespace remote;

namespace {

constexpr std::string_view kNoSession = "TARNKIT_SESSION_ID not set — this command must run inside a Tarnkit session";

// `refusal` is a format string read at run time: its `{}` takes the session id, and a literal
// brace in it must be doubled. The callers pass literals, so the view stays valid while this
// coroutine is suspended.
asio::awaitable<Result<void>> check_and_publish(const std::string& sid, Json event, std::string_view refusal) {
    Visibility v = co_await session_visible_in_mesh(sid);
    // Doubt is kept apart from a no: when the lookup could not finish, for instance without
    // credentials, the event still goes out and the warning carries the reason.
    if (v.kind == Visibility::cannot_tell)
        note_line(fmt::format("warning: could not confirm '{}' is reachable ({}) — sending anyway; if nothing arrives "
                              "this is why",
                              sid, v.reason));
    if (v.kind == Visibility::not_visible) co_return fail(fmt::format(fmt::runtime(refusal), sid));
    co_return co_await mesh::mesh_publish("event:broadcast", std::move(event));
}

}  // namespace

std::string canvas_label(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return "View";
    std::string_view host = url.substr(scheme + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    host = host.substr(0, host.find(':'));
    if (host.empty()) return "View";
    return std::string(host);
}

asio::awaitable<Visibility> session_visible_in_mesh(std::string sid) {
    auto cw = co_await creds_and_ws();
    if (!cw) co_return Visibility{Visibility::cannot_tell, fmt::format("no credentials: {}", cw.error().message)};
    auto roster = co_await discover_machine_services(cw->creds, cw->workspace);
    if (!roster)
        co_return Visibility{Visibility::cannot_tell, fmt::format("machine discovery failed: {}", roster.error().message)};
    if (roster->empty()) co_return Visibility{Visibility::cannot_tell, "no machines are registered in this workspace"};
    auto answers = co_await list_sessions_fanout(cw->creds, cw->workspace, *roster);
    std::vector<RosterEntry> unreachable;
    // One listing is enough, so a match returns at once even if an earlier machine failed.
    // Failures are just collected here, since they matter when no answer holds the session.
    for (const FanoutAnswer& a : answers) {
        if (!a.result) {
            unreachable.emplace_back(a.service_id, a.presence);
            continue;
        }
        for (const Json& row : *a.result)
            if (session_matches(row, sid)) co_return Visibility{Visibility::visible, {}};
    }
    // A silent machine casts doubt if it is reported present, since it might host the session.
    // With two machines answering without the session and a third silent, the result is
    // `cannot_tell` if the third is present, otherwise `not_visible`.
    auto present = co_await unreachable_present(cw->creds, cw->workspace, std::move(unreachable));
    if (!present.empty())
        co_return Visibility{Visibility::cannot_tell,
                             fmt::format("{} machine(s) did not answer: {}", present.size(), fmt::join(present, ", "))};
    co_return Visibility{Visibility::not_visible, {}};
}

asio::awaitable<Result<void>> session_notify(const SessionWords& w) {
    if (w.positionals.size() < 2) co_return fail("usage: tarn session notify <message> [--level info|warning|error]");
    const std::string message = w.positionals[1];
    // Without the flag the level is `info`; with the flag but no value it is an empty string.
    const std::string level = args_has_flag(w.flags, "level") ? args_value_of(w.flags, "level").value_or(std::string())
                                                                : std::string("info");
    auto sid = own_session_id();
    if (!sid) co_return fail(std::string(kNoSession));
    Json data = Json::object();
    data["sessionId"] = *sid;
    data["message"] = message;
    data["level"] = level;
    data["timestamp"] = now_ms();
    Json event = Json::object();
    event["type"] = "tarnkit:session-notify";
    event["data"] = std::move(data);
    auto published = co_await check_and_publish(
        *sid, std::move(event),
        "session '{}' is not visible in the mesh, so nothing can receive this notification.\nThe app renders "
        "notifications for the sessions it can list; a session it cannot list has no receiver. Refusing rather than "
        "reporting a delivery that cannot happen (#1111).\nThis is the expected result inside a legacy (tarnkit node "
        "daemon) session; see #0266 for which plane owns these sessions.");
    if (!published) co_return published;
    co_return print_out(fmt::format("Notification sent [{}]: {}\n", level, message));
}

asio::awaitable<Result<void>> session_broadcast(const SessionWords& w) {
    const auto& p = w.positionals;
    if (p.size() < 2)
        co_return fail("usage: tarn session broadcast <action> [args...]\nActions: open-canvas <url> [label], "
                       "close-canvas, toast <message>");
    // The session is looked up before the action is examined, so outside a session an unknown
    // action is reported as a missing session id.
    auto sid = own_session_id();
    if (!sid) co_return fail(std::string(kNoSession));
    const std::string action = p[1];
    Json data = Json::object();
    data["sessionId"] = *sid;
    if (action == "open-canvas") {
        if (p.size() < 3) co_return fail("usage: tarn session broadcast open-canvas <url> [label]");
        data["action"] = action;
        data["url"] = p[2];
        data["label"] = p.size() > 3 ? p[3] : canvas_label(p[2]);
    } else if (action == "close-canvas") {
        data["action"] = action;
    } else if (action == "toast") {
        if (p.size() < 3) co_return fail("usage: tarn session broadcast toast <message>");
        data["action"] = action;
        data["message"] = p[2];
    } else {
        co_return failf("unknown broadcast action: {}\nAvailable actions: open-canvas, close-canvas, toast", action);
    }
    Json event = Json::object();
    event["type"] = "tarnkit:session-broadcast";
    event["data"] = std::move(data);
    auto published = co_await check_and_publish(
        *sid, std::move(event),
        "session '{}' is not visible in the mesh, so nothing can receive this broadcast.\nThe app dispatches broadcasts "
        "to the session view it has open, and a session it cannot list has no receiver. Refusing rather than "
        "reporting a delivery that cannot happen (#0266).\nThis is the expected result inside a legacy (tarnkit node "
        "daemon) session; see #0266 for which plane owns these sessions.");
    if (!published) co_return published;
    co_return print_out(fmt::format("Broadcast sent: {}\n", action));
}

}  // namespace tarn::client
