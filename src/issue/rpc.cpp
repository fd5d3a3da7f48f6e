/*
 * Answers JSON requests about issues and gives the loop its lists of closed and paused ones. The
 * dispatcher finds the project root, checks the `op` and then the id, and passes the request to
 * the code for that operation, which calls the store and replies with issue data or with an object
 * holding an `error` key. Replies to comments and retractions can also carry a notice for a worker
 * session: its text is composed here, but delivery is left to the receiver of the reply. A failed
 * delivery is reported through a separate call, which records it on the issue.
 */
#include "issue/rpc.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/git.hpp"
#include "issue/storage/ops.hpp"
#include "issue/storage/title.hpp"

namespace tarn::issue {

namespace {

Json error_reply(std::string message) {
    Json r = Json::object();
    r["error"] = std::move(message);
    return r;
}

// Takes a string or a number, so an id sent as 12 becomes "12". A number cannot carry leading
// zeros, so an id like "0593" has to come as a string. Any other shape gives an empty text.
std::string id_text(const Json& req) {
    if (!req.is_object()) return "";
    auto it = req.find("id");
    if (it == req.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return "";
}

// Treats an empty string like an absent key, so `"session": ""` does not count as naming a
// session.
std::optional<std::string> nonempty(const Json& req, std::string_view key) {
    auto v = json_str(req, key);
    if (v && v->empty()) return std::nullopt;
    return v;
}

// Sorts three outcomes: the call failed, it succeeded but found no issue, or it returned one. The
// failure test comes first because `*r` may be read only on success.
Json issue_reply(const Result<std::optional<Issue>>& r, const std::string& id) {
    if (!r) return error_reply(r.error().message);
    if (!*r) return error_reply(fmt::format("Issue not found: {}", id));
    return issue_to_json(**r, true);
}

Json op_list(const fs::path& root, const Json& req) {
    auto word = nonempty(req, "status");
    auto f = list_filter_word(word);
    if (!f) return error_reply(f.error().message);
    IssueFilter filter;
    // Set for every kind of filter. `open` then narrows by open_only and a status word by
    // filter.status, while any other kind adds no condition.
    filter.include_archived = true;
    if (f->kind == ListFilter::Kind::open) filter.open_only = true;
    if (f->kind == ListFilter::Kind::status) filter.status = f->status;
    return issue_list_json_row(issue_list(root, filter));
}

Json op_search(const fs::path& root, const Json& req) {
    const std::string query = json_str(req, "query").value_or("");
    if (auto refusal = search_terms_refusal(query)) return error_reply(*refusal);
    return issue_list_json_row(issue_search_run(root, query).matches);
}

Json op_add(const fs::path& root, const Json& req) {
    const std::string text(trim(json_str(req, "body").value_or("")));
    if (text.empty()) return error_reply("issue add: empty body");
    const std::string given = json_str(req, "title").value_or("");
    // A blank title counts as none and is derived from the body. Otherwise title_refusal yields
    // either the title to store or the error to report.
    auto title = trim(given).empty() ? derive_title(text) : title_refusal(given);
    if (!title) return error_reply(title.error().message);
    NewIssue n;
    // The session is looked at before the scope: a request with session `s1` is filed under `s1`
    // and owned by it, whatever `scope` says. Without a session, the shared backlog must be asked
    // for by name.
    if (auto s = nonempty(req, "session")) {
        n.scope = "session";
        n.session = *s;
        n.owner = *s;
    } else if (json_str(req, "scope") == "project") {
        n.scope = "project";
    } else {
        return error_reply(
            "issue add: no session to own this issue. Send `session` for a session-scoped issue, or "
            "scope:\"project\" for a shared one.");
    }
    n.title = *title;
    n.status = "ready";
    // The request's `ready` sets the triaged mark, not the status: with `"ready": false` the issue
    // still has status ready but counts as untriaged.
    n.triaged = json_bool(req, "ready").value_or(true);
    n.original = text;
    auto created = issue_create(root, n);
    if (!created) return error_reply(created.error().message);
    return issue_to_json(*created, true);
}

Json op_status(const fs::path& root, const Json& req, const std::string& id, const IssueRpcContext& ctx) {
    auto word = json_str(req, "status");
    if (!word) return error_reply("issue status: 'status' is required");
    auto status = issue_status_word(*word);
    if (!status)
        return error_reply(fmt::format(
            "issue status: '{}' is not a status. Use one of: ready, in_progress, paused, archived.", *word));
    IssuePatch p;
    p.status = *status;
    // The closer from the context goes along with a status change. op_edit sets no status and
    // passes none.
    return issue_reply(issue_update_locked(root, id, p, ctx.closer), id);
}

// Adds `notify` (or `withheld`) for the worker a comment or retraction must reach.
void add_notice(Json& reply, const Issue& issue, const Json& req, std::string_view text, bool retraction) {
    const auto by = nonempty(req, "by");
    const NotifyTarget t = issue_notify_target(issue, by, text);
    if (t.kind != NotifyTarget::Kind::worker) return;
    Json n = Json::object();
    n["session"] = t.session;
    // With `record` true, a comment's reply names the session under `withheld` and carries no turn
    // text. A retraction ignores `record` and still produces a `notify`.
    if (!retraction && json_bool(req, "record").value_or(false)) {
        reply["withheld"] = std::move(n);
        return;
    }
    n["turn"] = retraction ? retraction_wake_text(issue.id, issue.title, by, text)
                           : comment_wake_text(issue.id, issue.title, by, text);
    reply["notify"] = std::move(n);
}

Json op_comment(const fs::path& root, const Json& req, const std::string& id) {
    const std::string text = json_str(req, "text").value_or("");
    auto r = issue_comment(root, id, text);
    Json reply = issue_reply(r, id);
    // The notice is made only after the comment was stored, so no worker is told of text that was
    // not written.
    if (r && *r) add_notice(reply, **r, req, text, false);
    return reply;
}

Json op_retract(const fs::path& root, const Json& req, const std::string& id) {
    const std::string text = json_str(req, "text").value_or("");
    if (trim(text).empty()) return error_reply("the retraction is empty. Nothing was written — send what is no longer true.");
    auto r = issue_retract(root, id, text, json_str(req, "supersedes"));
    Json reply = issue_reply(r, id);
    if (r && *r) add_notice(reply, **r, req, text, true);
    return reply;
}

Json op_edit(const fs::path& root, const Json& req, const std::string& id) {
    IssuePatch p;
    p.title = json_str(req, "title");
    p.body = json_str(req, "body");
    p.scope = json_str(req, "scope");
    p.disposition = json_str(req, "disposition");
    if (const Json* labels = json_arr(req, "labels")) {
        // Elements that are not strings are dropped. An empty array still sets the patch to an
        // empty list, whereas an absent key leaves the field unset.
        std::vector<std::string> l;
        for (const Json& e : *labels)
            if (e.is_string()) l.push_back(e.get<std::string>());
        p.labels = std::move(l);
    }
    // The first match wins: noVerify, then verifyCmd, then verify. The empty inner optional asks
    // for the criterion to be cleared, which differs from leaving p.verify unset.
    if (json_bool(req, "noVerify") == true) {
        p.verify = std::optional<Json>();
    } else if (auto cmd = json_str(req, "verifyCmd")) {
        p.verify = std::optional<Json>(Json{{"type", "command"}, {"text", *cmd}});
    } else if (auto agent = json_str(req, "verify")) {
        p.verify = std::optional<Json>(Json{{"type", "agent"}, {"text", *agent}});
    }
    // Moving an issue to the project clears its session and owner, even when the same request
    // names a session.
    if (p.scope == "project") {
        p.session = std::optional<std::string>();
        p.owner = std::optional<std::string>();
    } else if (auto s = json_str(req, "session")) {
        p.session = std::optional<std::string>(*s);
        p.owner = std::optional<std::string>(*s);
    }
    return issue_reply(issue_update_locked(root, id, p), id);
}

Json op_assign(const fs::path& root, const Json& req, const std::string& id) {
    const auto to = nonempty(req, "to");
    IssuePatch p;
    if (to) {
        p = assign_to_session_patch(*to);
        // Set after the helper's patch is taken, because that assignment replaces the whole patch.
        p.scope = "session";
    } else {
        p.scope = "project";
        // Returning an issue to the shared backlog drops its branch along with its session and
        // owner.
        p.branch = std::optional<std::string>();
        p.session = std::optional<std::string>();
        p.owner = std::optional<std::string>();
    }
    auto r = issue_update_locked(root, id, p);
    if (!r || !*r) return issue_reply(r, id);
    auto noted = issue_comment(root, id,
                               to ? fmt::format("Assigned to `{}`.", *to)
                                  : std::string("Returned to the shared backlog — unassigned and unclaimed."));
    // The note is a second write after the assignment. If it fails, the assignment stands, and the
    // reply shows the issue as it was before the note.
    if (noted && *noted) return issue_to_json(**noted, true);
    return issue_to_json(**r, true);
}

}  // namespace

Json issue_rpc(const Json& req, const IssueRpcContext& ctx) {
    const fs::path root = project_root_of(json_str(req, "cwd").value_or("."));
    const std::string op = json_str(req, "op").value_or("");
    if (op == "list") return op_list(root, req);
    if (op == "search") return op_search(root, req);
    if (op == "add") return op_add(root, req);
    const bool on_id = op == "show" || op == "status" || op == "comment" || op == "retract" || op == "resume" ||
                       op == "edit" || op == "assign";
    // An unknown op is reported before the id is looked at, so a misspelt op is not mistaken for a
    // missing issue.
    if (!on_id) return error_reply(fmt::format("unknown issue op '{}'", op));
    const std::string id = id_text(req);
    // An id that is not one file-name word names no issue: nothing is looked at or locked for it.
    if (!issue_id_word(id)) {
        // Keeps the answers in the same order as for a well-formed id: an empty retraction or a
        // wrong status word is reported ahead of the unknown id. op_status is entered here only
        // with a word it refuses, so it returns before any update.
        if (op == "retract" && trim(json_str(req, "text").value_or("")).empty())
            return error_reply("the retraction is empty. Nothing was written — send what is no longer true.");
        if (op == "status" && !issue_status_word(json_str(req, "status").value_or(""))) return op_status(root, req, id, ctx);
        return error_reply(fmt::format("Issue not found: {}", id));
    }
    if (op == "show") {
        auto i = issue_load(root, id);
        if (!i) return error_reply(fmt::format("Issue not found: {}", id));
        return issue_to_json(*i, true);
    }
    if (op == "status") return op_status(root, req, id, ctx);
    if (op == "comment") return op_comment(root, req, id);
    if (op == "retract") return op_retract(root, req, id);
    if (op == "resume") return issue_reply(issue_resume(root, id, json_str(req, "answer")), id);
    if (op == "edit") return op_edit(root, req, id);
    return op_assign(root, req, id);
}

void issue_notify_failed(const Json& request, std::string_view issue_id, std::string_view target,
                         std::string_view reason) {
    // Logged before the store is tried, so a trace remains even if the note cannot be saved.
    log_line(fmt::format("[tarnkit:issue] #{} comment NOT delivered to {}: {}", issue_id, target, reason));
    const fs::path root = project_root_of(json_str(request, "cwd").value_or("."));
    // Goes straight to issue_comment and not through op_comment, so add_notice does not run and
    // the failure note asks for no further delivery.
    auto stored = issue_comment(root, issue_id, issue_delivery_failed_note(target, reason));
    if (!stored || !*stored)
        log_line(fmt::format("[tarnkit:issue] #{}: could NOT record that failure on the issue either — the only "
                             "remaining record of it is this log line",
                             issue_id));
}

// Sorts archived issues into `closed` and paused ones into `paused`, and skips every other status.
// `scope` narrows only the paused list, and `since_ms` only the closed one.
LoopIssueLists loop_issue_lists(const fs::path& root, const std::optional<std::string>& scope, uint64_t since_ms) {
    IssueFilter all;
    all.include_archived = true;
    LoopIssueLists out;
    for (Issue& i : issue_list(root, all)) {
        if (i.status == "archived") {
            // A since_ms of 0 means no limit. With 1000, an issue closed at 999 is skipped and one
            // closed at 1000 is kept. An issue whose closing time is absent or cannot be parsed is
            // kept as well.
            if (since_ms != 0 && i.closed)
                if (auto at = iso_to_ms(*i.closed); at && *at < since_ms) continue;
            out.closed.push_back(std::move(i));
        } else if (i.status == "paused") {
            // With a scope given, a paused issue must be visible to that session and not held by
            // another.
            if (scope && (!issue_visible_to(i, *scope) || issue_held_by_other(i, *scope))) continue;
            out.paused.push_back(std::move(i));
        }
    }
    return out;
}

}  // namespace tarn::issue
