/*
 * Runs one issue operation on the blocking pool and then does what its reply asks for on the
 * session side. The project comes from the session's own directory, which replaces any `cwd` in
 * the request. Depending on the operation, a successful reply can re-arm the loop of the session
 * that got the issue or archive the finished crew child. Last, a turn named in the reply's
 * `notify` is sent, and the delivery result takes its place, so the caller sees what happened and
 * not what was planned.
 */
#include "sessionrpc/issuemethod.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/git.hpp"
#include "issue/closing/crewchild.hpp"
#include "issue/rpc.hpp"
#include "loop/control.hpp"
#include "loop/tick.hpp"
#include "session/chatlog/notices.hpp"
#include "session/livetable.hpp"
#include "session/send/path.hpp"

namespace tarn::sessionrpc {

namespace {

// Treats an empty string like a missing one, so that `loop_wake` falls back from an empty
// `session` to `owner`.
std::optional<std::string> nonempty_str(const Json& j, std::string_view key) {
    auto v = json_str(j, key);
    if (v && v->empty()) return std::nullopt;
    return v;
}

// Takes its arguments by value because it is spawned detached: it may still run after `loop_wake`
// and the whole method have returned.
asio::awaitable<void> loop_notice_task(session::ManagerHandle m, std::string target, std::string reason) {
    co_await session::session_notice(m, target, fmt::format("⟳ Loop resumed — {}", reason), "info");
}

asio::awaitable<void> goal_feed_task(session::ManagerHandle m, std::string target, std::string dir,
                                     std::string command) {
    co_await loop::loop_command_feed(std::move(m), std::move(target), std::move(dir), std::move(command),
                                     "goal.running");
}

// Re-arms the loop of the session an issue was handed to, when it lives here.
asio::awaitable<void> loop_wake(session::ManagerHandle m, const std::string& op, const Json& reply) {
    // The reply's `session` is preferred and `owner` is the fallback; a reply naming neither wakes
    // nobody.
    auto target = nonempty_str(reply, "session");
    if (!target) target = nonempty_str(reply, "owner");
    if (!target) co_return;
    const std::string reason = op == "resume"   ? "an issue was answered"
                               : op == "assign" ? "an issue was assigned to this session"
                                                : "a new issue was filed";
    auto row = session::session_registry_get(*m->live, *target);
    // No row means that the session does not live here, so its loop is not touched from this
    // machine.
    if (!row) co_return;
    const std::string dir = row->directory;
    const std::string sid = *target;
    auto rearm = [&dir, &sid] { return loop::loop_rearm(dir, sid); };
    auto armed = co_await run_blocking(rearm);
    // Three outcomes are told apart: an empty value means there is nothing to do, an error is
    // logged only, and a value is the command to feed. None of them changes the reply of the issue
    // operation, which has already taken effect.
    if (!armed) co_return;
    if (!*armed) {
        log_line(fmt::format("[tarnkit:loop] rekick {}: {}", sid, armed->error().message));
        co_return;
    }
    const auto ex = runtime().io().get_executor();
    // The notice and the feed are not awaited, so the caller's reply does not wait for the other
    // session. The tasks own copies of the id, the directory and the command, since the locals
    // here end first.
    asio::co_spawn(ex, loop_notice_task(m, sid, reason), asio::detached);
    asio::co_spawn(ex, goal_feed_task(m, sid, dir, **armed), asio::detached);
}

// Archives the finished crew child of an issue this call archived, the way the close does: the
// child is looked up over the workspace, so a child hosted on another machine is found there.
asio::awaitable<void> crew_step(const Json& reply, std::string owner, std::string caller, std::string cwd) {
    const std::string id = json_str(reply, "id").value_or("?");
    // An empty `cwd` becomes the daemon's current directory. The lookup is moved into the
    // archiving step, so it must not be used afterwards.
    auto lookup = co_await issue::closearchive_child("crew", owner, json_str(reply, "branch"), caller);
    // The backlog that may still hold the child's issues is the one this call wrote to.
    const std::filesystem::path root = project_root_of(cwd.empty() ? "." : cwd);
    auto outcome = co_await issue::closearchive_archive_session(std::move(lookup), root);
    const std::string note = issue::crew_child_message(id, outcome);
    if (!note.empty()) log_line(fmt::format("[tarnkit:crew] {}", note));
}

}  // namespace

Json issue_request_build(const Json& params, const std::string& directory) {
    // One level of wrapping is removed. With directory `/work/a`, `{"params": {"op": "add", "cwd":
    // "/x"}}` becomes `{"op": "add", "cwd": "/work/a"}`, and the same object without the wrapper
    // gives the same result. A request that is not an object passes through unchanged.
    Json request = params.is_object() && params.contains("params") ? params["params"] : params;
    if (request.is_object() && !directory.empty()) request["cwd"] = directory;
    return request;
}

asio::awaitable<Result<Json>> session_issue(session::ManagerHandle m, std::string session_id, Json params) {
    auto row = session::session_registry_get(*m->live, session_id);
    if (!row || row->directory.empty()) {
        Json r = Json::object();
        r["error"] = fmt::format("session {} has no project directory on this machine", session_id);
        co_return r;
    }
    // The check above guarantees a non-empty directory, so in an object request `cwd` is now the
    // session's own, whatever the caller sent.
    const Json request = issue_request_build(params, row->directory);
    issue::IssueRpcContext ctx;
    // Archiving through the method is the session's act, whatever the daemon's own environment says.
    ctx.closer = issue::IssueCloser{session_id, "session"};
    auto run = [&request, &ctx] { return issue::issue_rpc(request, ctx); };
    Json reply = co_await run_blocking(run);
    const std::string op = json_str(request, "op").value_or("");
    const bool failed = reply.is_object() && reply.contains("error");

    // Runs only after the operation has succeeded, so a refused request wakes no loop.
    if (!failed && (op == "resume" || op == "add" || op == "assign")) co_await loop_wake(m, op, reply);

    if (!failed && op == "status" && json_str(reply, "status") == "archived" &&
        json_str(reply, "disposition") == "crew") {
        const std::string owner(trim(json_str(reply, "owner").value_or("")));
        // The child is archived only when the reply itself reports an archived issue with
        // disposition `crew`; asking for that status is not enough. An owner of blanks only is
        // trimmed to nothing and skipped.
        if (!owner.empty()) co_await crew_step(reply, owner, session_id, json_str(request, "cwd").value_or("."));
    }

    const Json* notify = json_obj(reply, "notify");
    if (notify && json_str(*notify, "session") && json_str(*notify, "turn")) {
        // Copied out, because `notify` points into `reply`, and that member is overwritten at the
        // end of this block.
        const std::string target = *json_str(*notify, "session");
        Json send = Json::object();
        send["content"] = *json_str(*notify, "turn");
        auto answer = co_await session::session_send_params(m, target, std::move(send));
        Json report = Json::object();
        report["session"] = target;
        // Only an answer with `delivered` true counts. An error and an answer that says false or
        // nothing both take the branch below, each with its own reason.
        if (answer && json_bool(*answer, "delivered") == true) {
            report["delivered"] = true;
            auto mid = json_bool(*answer, "midTurn");
            report["midTurn"] = mid ? Json(*mid) : Json();
        } else {
            const std::string why = answer ? json_str(*answer, "reason").value_or("the daemon did not say why")
                                           : answer.error().message;
            const std::string id = json_str(reply, "id").value_or("?");
            auto record = [&request, &id, &target, &why] { issue::issue_notify_failed(request, id, target, why); return 0; };
            // The failed delivery is also recorded through the issue code, since the reply reaches
            // only this caller. It goes through the blocking pool, as the operation itself did.
            co_await run_blocking(record);
            report["delivered"] = false;
            report["reason"] = why;
        }
        reply["notify"] = std::move(report);
    }
    co_return reply;
}

}  // namespace tarn::sessionrpc
