#include "machine/methods/attachments.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/args.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "collection/publish/sequence.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/credentials/jwt.hpp"
#include "machine/daemonstate.hpp"
#include "machine/dispatch.hpp"

namespace tarn::machine {

namespace {

using boost::asio::awaitable;

// The computer's own login: its workspace claim and its owner (the `sub` claim).
struct PrimaryLogin {
    std::optional<std::string> workspace;
    std::optional<std::string> owner;
};

PrimaryLogin attach_primary_login() {
    PrimaryLogin p;
    auto creds = credentials_load();
    if (!creds) return p;
    p.workspace = jwt_workspace_claim(creds->token);
    if (auto claims = jwt_claims(creds->token)) p.owner = json_str(*claims, "sub");
    return p;
}

bool attach_caller_is_owner(const mesh::MeshIncomingCall& call, const PrimaryLogin& login) {
    if (!call.user || !login.owner) return false;
    std::string_view who = trim(*call.user);
    if (who.empty() || who == "anonymous") return false;
    return who == *login.owner;
}

}  // namespace

std::string attachment_provenance_line(const ServedWorkspace& w) {
    if (!w.attached) {
        if (w.primary) return "attached by `tarn login` — this is the machine's own workspace";
        return "⚠ provenance unknown — nothing recorded who attached this machine to this workspace, or when. It "
               "predates attachment auditing, so it cannot be accounted for from this machine; detach it if you do "
               "not recognise it.";
    }
    const AttachmentProvenance& a = *w.attached;
    std::string actors;
    auto add = [&actors](std::string part) { actors += (actors.empty() ? "" : " · ") + part; };
    if (a.session) add(fmt::format("agent session {}", *a.session));
    if (a.os_user) add(fmt::format("os user {}", *a.os_user));
    if (a.from_device) add(fmt::format("credential {}", *a.from_device));
    if (actors.empty()) actors = "actor not recorded";
    return fmt::format("attached {} by `{}` · {}", a.at, a.via, actors);
}

Json attachment_row(const ServedWorkspace& w) {
    Json row = Json::object();
    row["workspace"] = w.name;
    row["default"] = w.primary;
    row["agents"] = w.agents;
    row["grant"] = w.agents ? "agent sessions + commands" : "commands only";
    row["grantMeans"] =
        w.agents ? "This workspace can run agent sessions on this computer AND run shell commands on it."
                 : "This workspace cannot host agent sessions here, but it CAN run shell commands and open a terminal "
                   "on this computer, browse its files, and manage what it serves. 'Commands only' is not read-only.";
    if (w.attached) {
        row["provenance"] = {{"at", w.attached->at},
                             {"via", w.attached->via},
                             {"osUser", json_or_null(w.attached->os_user)},
                             {"session", json_or_null(w.attached->session)},
                             {"fromDevice", json_or_null(w.attached->from_device)}};
    } else {
        row["provenance"] = nullptr;
    }
    row["provenanceLine"] = attachment_provenance_line(w);
    row["detachable"] = !w.primary;
    row["detachCommand"] = w.primary ? Json(nullptr) : Json(fmt::format("tarn machine detach {}", w.name));
    return row;
}

awaitable<MachineReply> list_attachments_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    const auto this_ws = connection_place(ctx).workspace;
    const PrimaryLogin login = attach_primary_login();
    std::optional<std::string_view> hint;
    if (login.workspace) hint = *login.workspace;
    const std::vector<ServedWorkspace> served = served_workspaces(hint);
    const bool owner = attach_caller_is_owner(call, login);
    Json rows = Json::array();
    for (const ServedWorkspace& w : served)
        if (owner || (this_ws && w.name == *this_ws)) rows.push_back(attachment_row(w));
    Json out = Json::object();
    const size_t shown = rows.size();
    out["attachments"] = std::move(rows);
    out["hiddenCount"] = served.size() > shown ? served.size() - shown : 0;
    out["viewerIsOwner"] = owner;
    out["thisWorkspace"] = json_or_null(this_ws);
    co_return out;
}

awaitable<MachineReply> detach_workspace_method(const mesh::MeshIncomingCall& call, const MachineCallContext& ctx) {
    const auto this_ws = connection_place(ctx).workspace;
    std::string ws;
    const Json* first = call_first_arg(call);
    if (first && first->is_object() && json_str(*first, "workspace")) ws = *json_str(*first, "workspace");
    else if (first && first->is_string()) ws = first->get<std::string>();
    else if (this_ws) ws = *this_ws;
    if (ws.empty()) co_return plain_failure("detachWorkspace: name a workspace");
    const PrimaryLogin login = attach_primary_login();
    if (login.workspace && ws == *login.workspace)
        co_return plain_failure(fmt::format(
            "{} is this computer's own workspace, not an attachment — it cannot be detached. Signing the computer "
            "out of it is `tarn logout`.",
            ws));
    if (!attach_caller_is_owner(call, login) && ws != this_ws.value_or(""))
        co_return plain_failure(
            "Access denied: only this computer's owner can detach a workspace it is not being asked from");
    const auto removed = co_await run_blocking([&] { return attachment_remove(home_dir(), ws); });
    if (!removed) co_return plain_failure(fmt::format("detachWorkspace: {}", removed.error().message));
    if (!*removed) co_return plain_failure(fmt::format("this computer does not serve {}", ws));
    const bool closed = ctx.daemon && ctx.daemon->detach_workspace && ctx.daemon->detach_workspace(ws);
    std::string who = call.user ? std::string(trim(*call.user)) : std::string();
    log_line(fmt::format("[tarnkit:machine] detached {} (requested by {}) — connection {}", ws,
                         who.empty() ? "unattributed" : who, closed ? "closed" : "was not running"));
    Json out = Json::object();
    out["workspace"] = ws;
    out["detached"] = true;
    out["connectionClosed"] = closed;
    out["note"] = closed ? "Detached. This computer has left that workspace and no longer appears in it."
                         : "Detached. The record is removed; no live connection was running for it.";
    co_return out;
}

ParsedWords feed_publish_words(const Json& kwargs) {
    auto text = [&kwargs](std::string_view key) -> std::optional<std::string> {
        auto value = json_str(kwargs, key);
        if (!value || value->empty()) return std::nullopt;
        return value;
    };
    auto either = [&text](std::string_view first, std::string_view second) {
        auto value = text(first);
        return value ? value : text(second);
    };
    // The words are built already split: a value that reads like a flag ("--verify-cmd=…") stays
    // the value of its own flag and can never set another.
    ParsedWords words;
    words.positionals = {"publish"};
    if (auto target = either("target", "url")) words.positionals.push_back(*target);
    auto add = [&words](std::string_view flag, const std::optional<std::string>& value) {
        if (value) words.flags.emplace_back(std::string(flag), *value);
    };
    add("title", text("title"));
    add("summary", text("summary"));
    add("to", either("collection", "to"));
    add("kind", text("kind"));
    add("dir", text("dir"));
    add("thread", text("thread"));
    std::optional<std::string> tags = text("tags");
    if (const Json* list = json_arr(kwargs, "tags")) {
        std::vector<std::string> kept;
        for (const Json& tag : *list)
            if (tag.is_string()) kept.push_back(tag.get<std::string>());
        tags = fmt::format("{}", fmt::join(kept, ","));
    }
    add("tags", tags);
    return words;
}

awaitable<MachineReply> feed_publish_method(const mesh::MeshIncomingCall& call, const MachineCallContext&) {
    // Named arguments travel as the call's keyword object; a caller that sends them as its first
    // positional argument is read the same way.
    const Json* first = call_first_arg(call);
    const Json kwargs = call.kwargs && call.kwargs->is_object() ? *call.kwargs
                        : first && first->is_object()          ? *first
                                                               : Json::object();
    ParsedWords words = feed_publish_words(kwargs);
    if (words.positionals.size() < 2) co_return plain_failure("feedPublish: 'target' is required");
    collection::PublishOptions options;
    options.serialise_collections = true;
    auto published = co_await collection::collection_publish(std::move(words), options);
    if (!published) co_return plain_failure(published.error().message);
    co_return collection::publish_result_json(*published);
}

}  // namespace tarn::machine
