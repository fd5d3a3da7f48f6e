#include "client/verbs/promptparent.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "client/send.hpp"
#include "remote/delivery.hpp"
#include "remote/display.hpp"
#include "remote/fanout.hpp"
#include "remote/roster.hpp"
#include "remote/servicecall.hpp"
#include "session/agent/prompt.hpp"

namespace tarn::client {

namespace asio = boost::asio;
using namespace remote;

namespace {

struct Layer {
    std::string_view label, member, how;
};
constexpr Layer kLayers[] = {
    {"built-in ", "builtin", "the daemon's runtime preamble — not editable"},
    {"workspace", "workspace", "tarn workspace prompt set \"…\"   (owner/admin)"},
    {"account  ", "account", "the app: Settings -> Sessions -> custom system prompt"},
    {"session  ", "session", "tarn session prompt set <id> \"…\""},
};

// The session a show form names: positional 2 for get/show, positional 1 for any other word.
std::optional<std::string> shown_session(const std::vector<std::string>& p) {
    if (p.size() < 2) return own_session_id();
    if (p[1] == "get" || p[1] == "show") return p.size() > 2 ? std::optional(p[2]) : own_session_id();
    return p[1];
}

std::optional<std::string> parent_of(const Json& row) {
    const Json* md = json_obj(row, "metadata");
    if (!md) return std::nullopt;
    auto p = json_str(*md, "parentSessionId");
    if (!p) return std::nullopt;
    std::string t(trim_unicode(*p));
    if (t.empty()) return std::nullopt;
    return t;
}

struct Tree {
    CredsAndWs cw;
    HostedSessions hosted;
};
asio::awaitable<Result<Tree>> whole_tree() {
    auto cw = co_await creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto roster = co_await discover_machine_services(cw->creds, cw->workspace);
    if (!roster) co_return fail(roster.error());
    auto hosted = co_await sessions_with_hosts(cw->creds, cw->workspace, std::move(*roster));
    co_return Tree{std::move(*cw), std::move(hosted)};
}

bool is_self_word(std::string_view w) {
    const std::string l = to_lower_ascii(w);
    return l == "self" || l == "me";
}

asio::awaitable<Result<void>> prompt_set(const std::string& sid, std::optional<std::string> text, bool yes) {
    if (auto own = own_session_id(); own && *own == sid && !yes)
        co_return failf("refusing: {} is the session you are RUNNING IN. Applying a prompt restarts its agent, which "
                        "ends this turn and kills this command mid-flight — nothing was written.\n  add --yes if that is "
                        "what you want\n  or target another session by id",
                        sid);
    auto at = co_await locate_host(sid);
    if (!at) co_return fail(at.error());
    Json args = Json::object();
    args["prompt"] = text.value_or(std::string());
    auto answer = co_await session_rpc(at->creds, at->workspace, at->machine, sid, "applySystemPrompt",
                                       std::move(args));
    if (!answer) co_return fail(answer.error());
    if (auto e = json_str(*answer, "error")) co_return failf("session prompt: {}", *e);
    if (json_bool(*answer, "success") == true) {
        if (text)
            co_return print_out(fmt::format("session system prompt set for {} ({} chars) — its agent was restarted and "
                                            "is now running it.\n",
                                            sid, utf8_length(*text)));
        co_return print_out(fmt::format("session system prompt cleared for {} — its agent was restarted.\n", sid));
    }
    co_return failf("{0}: the prompt was STORED but the agent did not restart, so it is still running the prompt it "
                    "started with. `tarn session restart {0}` applies it.",
                    sid);
}

asio::awaitable<Result<void>> parent_set(std::string target_ref, std::optional<std::string> parent_ref, bool json) {
    auto tree = co_await whole_tree();
    if (!tree) co_return fail(tree.error());
    auto& [cw, hosted] = *tree;
    auto target = co_await resolve_session_in_rows(cw.creds, cw.workspace, hosted.pairs, target_ref, hosted.unreachable);
    if (!target) co_return fail(target.error());
    const std::string machine = target->first;
    const std::string tid = json_str(target->second, "sessionId").value_or(target_ref);
    std::optional<std::string> parent;
    if (parent_ref) {
        std::string ref = *parent_ref;
        if (is_self_word(ref)) {
            auto own = current_session_id();
            if (!own) co_return fail(own.error());
            ref = *own;
        }
        auto found = co_await resolve_session_in_rows(cw.creds, cw.workspace, hosted.pairs, ref, hosted.unreachable);
        if (!found) co_return failf("cannot use `{}` as a parent: {}\nNothing was written.", ref, found.error().message);
        parent = json_str(found->second, "sessionId").value_or(ref);
        if (*parent == tid)
            co_return failf("refusing: a session cannot be its own parent ({0}). Nothing was written.\n  tarn session "
                            "parent clear {0}    to make it top-level instead",
                            tid);
        std::vector<std::pair<std::string, Json>> rows;
        for (auto& [m, row] : hosted.pairs) rows.emplace_back(json_str(row, "sessionId").value_or(""), row);
        if (auto chain = parent_loop(rows, tid, *parent)) {
            std::vector<std::string> reversed(chain->rbegin(), chain->rend());
            co_return failf("refusing: {0} is already above {1} ({2}), so this would make a loop nothing can render. "
                            "Nothing was written.\n  tarn session parent clear {1}    detach it first, then re-parent",
                            tid, *parent, fmt::join(reversed, " > "));
        }
    }
    Json md = Json::object();
    md["parentSessionId"] = parent ? Json(*parent) : Json(nullptr);
    Json args = Json::object();
    args["newMetadata"] = std::move(md);
    auto answer = co_await session_rpc(cw.creds, cw.workspace, machine, tid, "updateMetadata", std::move(args));
    if (!answer) co_return fail(answer.error());
    if (json_bool(*answer, "success") != true)
        co_return failf("the session Doc for {} was written by someone else at the same moment, so the parent was NOT "
                        "changed. Re-run the command.",
                        tid);
    if (json) {
        Json o = Json::object();
        o["sessionId"] = tid;
        o["machine"] = machine;
        o["parentSessionId"] = parent ? Json(*parent) : Json(nullptr);
        co_return print_out(json_pretty(o) + "\n");
    }
    std::string out = parent ? fmt::format("{} now sits under {}\n", tid, *parent)
                             : fmt::format("{} is now a top-level session\n", tid);
    out += fmt::format("  the session list and the app are correct now; a RUNNING agent keeps the TARN_CREW_PARENT it "
                       "was started with until `tarn session restart {}`\n",
                       tid);
    co_return print_out(out);
}

asio::awaitable<Result<void>> parent_show(std::string reference, bool json) {
    auto tree = co_await whole_tree();
    if (!tree) co_return fail(tree.error());
    auto& [cw, hosted] = *tree;
    auto found = co_await resolve_session_in_rows(cw.creds, cw.workspace, hosted.pairs, reference, hosted.unreachable);
    if (!found) co_return fail(found.error());
    const std::string machine = found->first;
    const Json& row = found->second;
    const std::string sid = json_str(row, "sessionId").value_or(reference);
    const auto parent = parent_of(row);
    const Json* parent_row = nullptr;
    std::vector<const Json*> children;
    for (auto& [m, r] : hosted.pairs) {
        if (parent && json_str(r, "sessionId") == *parent && !parent_row) parent_row = &r;
        if (parent_of(r) == sid) children.push_back(&r);
    }
    if (json) {
        Json o = Json::object();
        o["sessionId"] = sid;
        o["machine"] = machine;
        if (parent) {
            Json p = Json::object();
            p["sessionId"] = *parent;
            p["known"] = parent_row != nullptr;
            o["parent"] = std::move(p);
        } else {
            o["parent"] = nullptr;
        }
        Json kids = Json::array();
        for (const Json* c : children) {
            Json k = Json::object();
            k["sessionId"] = json_str(*c, "sessionId").value_or("");
            kids.push_back(std::move(k));
        }
        o["children"] = std::move(kids);
        Json unreachable = Json::array();
        for (auto& [svc, presence] : hosted.unreachable) unreachable.push_back(svc);
        o["unreachableMachines"] = std::move(unreachable);
        co_return print_out(json_pretty(o) + "\n");
    }
    auto title = [](const Json& r) {
        static const Json kEmpty = Json::object();
        const Json* md = json_obj(r, "metadata");
        auto dir = json_str(r, "directory");
        std::optional<std::string_view> fallback;
        if (dir) fallback = *dir;
        return session_display_title(md ? *md : kEmpty, fallback);
    };
    std::string out = fmt::format("{} — {}   (machine {})\n", sid, title(row), machine);
    if (!parent) out += "  parent:   none — this is a top-level session\n";
    else if (parent_row) out += fmt::format("  parent:   {} — {}\n", *parent, title(*parent_row));
    else
        out += fmt::format("  parent:   {} — NOT FOUND in this workspace's sessions (deleted, or on a machine that did "
                           "not answer)\n",
                           *parent);
    if (children.empty()) {
        out += "  children: none\n";
    } else {
        out += fmt::format("  children: {}\n", children.size());
        const uint64_t now = now_ms();
        for (const Json* c : children) out += fmt::format("    {}\n", session_row_line(*c, now));
    }
    if (auto r = print_out(out); !r) co_return r;
    if (!hosted.unreachable.empty()) {
        std::vector<std::string> names;
        for (auto& [svc, presence] : hosted.unreachable) names.push_back(fmt::format("{} ({})", svc, presence));
        note_line(fmt::format("⚠ {} machine(s) did not answer: {} — any children on them are MISSING above.",
                              names.size(), fmt::join(names, ", ")));
    }
    co_return print_out(fmt::format("  re-parent: tarn session parent set {0} <parent-id>\n  detach:    tarn session "
                                    "parent clear {0}\n",
                                    sid));
}

}  // namespace

std::string prompt_layer_report(std::string_view sid, std::string_view machine, const Json& answer) {
    std::string out = fmt::format("# composed system prompt for {} (on {})\n", sid, machine);
    const Json* layers = json_obj(answer, "layers");
    for (const Layer& l : kLayers) {
        std::optional<std::string> text;
        if (layers) text = json_str(*layers, l.member);
        if (text) out += fmt::format("#   {}  {:>6} chars   {}\n", l.label, utf8_length(*text), l.how);
        else out += fmt::format("#   {}       — not set   {}\n", l.label, l.how);
    }
    const Json revision = answer.is_object() && answer.contains("workspaceRevision") ? answer["workspaceRevision"] : Json(0);
    out += fmt::format("# workspace prompt revision: {}\n", json_compact(revision));
    if (json_bool(answer, "stale") == true) {
        const Json spawned =
            answer.is_object() && answer.contains("spawnedUnderRevision") ? answer["spawnedUnderRevision"] : Json(nullptr);
        out += fmt::format("# ⚠ STALE — this session's agent process is RUNNING an older workspace revision ({}). The "
                           "text below is what its NEXT spawn gets; `tarn session restart {}` applies it now.\n",
                           json_compact(spawned), sid);
    }
    return out;
}

std::optional<std::vector<std::string>> parent_loop(const std::vector<std::pair<std::string, Json>>& rows,
                                                    std::string_view target, std::string_view parent) {
    std::vector<std::string> chain{std::string(parent)};
    for (size_t i = 0; i < rows.size(); ++i) {
        auto it = std::ranges::find_if(rows, [&](const auto& r) { return r.first == chain.back(); });
        if (it == rows.end()) return std::nullopt;
        auto up = parent_of(it->second);
        if (!up) return std::nullopt;
        chain.push_back(*up);
        if (*up == target) return chain;
    }
    return std::nullopt;
}

asio::awaitable<Result<void>> session_prompt(const SessionWords& w) {
    const auto& p = w.positionals;
    const std::string sub = p.size() > 1 ? p[1] : "";
    if (sub == "set" || sub == "clear") {
        if (p.size() < 3) {
            if (sub == "clear") co_return fail("usage: tarn session prompt clear <session-id>");
            co_return fail("usage: tarn session prompt set <session-id> \"<text>\"\n  or:  tarn session prompt set "
                           "<session-id> --body-file <path>   (`-` reads stdin)\nThe id is REQUIRED here even though "
                           "the read defaults to this session: this write RESTARTS the target's agent, and a default "
                           "that restarts something is not a default anyone should discover by accident.");
        }
        const std::string sid = p[2];
        if (sub == "clear") co_return co_await prompt_set(sid, std::nullopt, args_has_flag(w.flags, "yes"));
        std::optional<std::string> words;
        if (p.size() > 3) words = fmt::format("{}", fmt::join(p.begin() + 3, p.end(), " "));
        std::optional<std::string> file;
        if (args_has_flag(w.flags, "body-file")) file = args_value_of(w.flags, "body-file").value_or(std::string());
        auto text = prompt_text(words, file, "the text argument", "--body-file",
                                "Nothing was written and no agent was restarted.");
        if (!text) co_return fail(text.error());
        if (!*text)
            co_return fail("refusing: no prompt text. Nothing was written.\n  tarn session prompt set <id> \"<the "
                           "standing instruction>\"\n  tarn session prompt clear <id>      to REMOVE it");
        co_return co_await prompt_set(sid, std::move(*text), args_has_flag(w.flags, "yes"));
    }
    auto sid = shown_session(p);
    if (!sid) {
        note_line("note: not running inside a session and no <session-id> given, so `<session-id>` below is a "
                  "placeholder and this is the BUILT-IN layer ONLY — the workspace, account and session layers are "
                  "per-session and are not shown. Name a session (`tarn session prompt <id>`) to see the composed "
                  "prompt its agent is given.");
        co_return print_out(session::base_system_prompt("<session-id>") + "\n");
    }
    auto at = co_await locate_host(*sid);
    if (!at) co_return fail(at.error());
    auto answer = co_await session_rpc(at->creds, at->workspace, at->machine, *sid, "getSystemPrompt",
                                       Json::object());
    if (!answer) co_return fail(answer.error());
    if (auto e = json_str(*answer, "error"))
        co_return failf("could not read {}'s composed system prompt: {}\nIf that reads as an unknown method, the daemon "
                        "on `{}` predates this command. Roll it (`tarn update`) — this deliberately does NOT fall back "
                        "to printing the built-in layer alone, because that looks exactly like a complete answer and is "
                        "the under-reporting this command exists to end.",
                        *sid, *e, at->machine);
    if (json_bool(*answer, "success") != true)
        co_return failf("could not read {}'s composed system prompt: {}", *sid,
                        json_str(*answer, "message").value_or(std::string("no reason given")));
    if (args_has_flag(w.flags, "json")) co_return print_out(json_pretty(*answer) + "\n");
    std::string report = prompt_layer_report(*sid, at->machine, *answer);
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    co_return print_out(json_str(*answer, "prompt").value_or(std::string()) + "\n");
}

asio::awaitable<Result<void>> session_parent(const SessionWords& w) {
    const auto& p = w.positionals;
    const std::string sub = p.size() > 1 ? p[1] : "";
    const bool json = args_has_flag(w.flags, "json");
    if (sub == "set" || sub == "move") {
        if (p.size() < 3)
            co_return fail("usage: tarn session parent set <session-id> <parent-id|self>\n  and:  tarn session parent "
                           "clear <session-id>     to make it top-level");
        const std::string parent = p.size() > 3 ? std::string(trim_unicode(p[3])) : "";
        if (parent.empty())
            co_return fail("refusing: no parent named. Nothing was written.\n  tarn session parent set <session-id> "
                           "<parent-id>   nest it under that session\n  tarn session parent set <session-id> self      "
                           "    nest it under THIS session\n  tarn session parent clear <session-id>             make "
                           "it top-level");
        co_return co_await parent_set(p[2], parent, json);
    }
    if (sub == "clear") {
        if (p.size() < 3) co_return fail("usage: tarn session parent clear <session-id>");
        co_return co_await parent_set(p[2], std::nullopt, json);
    }
    auto sid = shown_session(p);
    if (!sid) {
        auto own = current_session_id();
        if (!own) co_return fail(own.error());
        sid = *own;
    }
    co_return co_await parent_show(*sid, json);
}

}  // namespace tarn::client
