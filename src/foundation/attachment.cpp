#include "foundation/attachment.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "foundation/config.hpp"
#include "platform/files.hpp"

namespace tarn {

namespace fs = std::filesystem;

bool is_usable_workspace_id(std::string_view ws) {
    if (ws.empty() || ws.size() > 128 || ws == "." || ws == "..") return false;
    return std::all_of(ws.begin(), ws.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

Result<fs::path> attached_workspace_path(const fs::path& state_dir, std::string_view ws) {
    if (!is_usable_workspace_id(ws))
        return failf("'{}' is not a usable workspace id (letters, digits, '.', '_' and '-' only)", ws);
    return state_dir / "workspaces" / fmt::format("{}.json", ws);
}

std::optional<WorkspaceAttachment> workspace_attachment_parse(std::string_view text) {
    auto creds = credentials_parse(text);
    if (!creds) return std::nullopt;
    Json j = *json_parse(text);
    WorkspaceAttachment a{*creds, json_bool(j, "agents").value_or(true), std::nullopt};
    if (const Json* at = json_obj(j, "attached")) {
        if (auto when = json_str(*at, "at")) {
            a.attached = AttachmentProvenance{*when, json_str(*at, "via").value_or("unrecorded command"),
                                              json_str(*at, "os_user"), json_str(*at, "session"),
                                              json_str(*at, "from_device")};
        }
    }
    return a;
}

std::string workspace_attachment_to_json(const WorkspaceAttachment& a) {
    Json j = credentials_json(a.creds);
    if (!a.agents) j["agents"] = false;
    if (a.attached) {
        Json p = Json::object();
        p["at"] = a.attached->at;
        p["via"] = a.attached->via;
        p["os_user"] = json_or_null(a.attached->os_user);
        p["session"] = json_or_null(a.attached->session);
        p["from_device"] = json_or_null(a.attached->from_device);
        j["attached"] = std::move(p);
    }
    return json_compact(j);
}

std::vector<ServedWorkspace> served_workspaces_at(const fs::path& state_dir, std::optional<std::string_view> hint) {
    std::vector<ServedWorkspace> out;
    if (hint) {
        if (auto c = attached_credentials_load(state_dir))
            out.push_back(ServedWorkspace{std::string(*hint), *c, primary_agents_enabled(), std::nullopt, true});
    }
    std::vector<ServedWorkspace> attached;
    std::error_code ec;
    for (fs::directory_iterator it(state_dir / "workspaces", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".json") continue;
        std::string name = p.stem().string();
        if (!is_usable_workspace_id(name)) continue;
        if (std::any_of(out.begin(), out.end(), [&](const ServedWorkspace& s) { return s.name == name; })) continue;
        auto a = credential_file_value<WorkspaceAttachment, &workspace_attachment_parse>(p);
        if (!a) continue;
        attached.push_back(ServedWorkspace{name, a->creds, a->agents, a->attached, false});
    }
    std::sort(attached.begin(), attached.end(),
              [](const ServedWorkspace& a, const ServedWorkspace& b) { return a.name < b.name; });
    for (auto& s : attached) out.push_back(std::move(s));
    return out;
}

std::vector<ServedWorkspace> served_workspaces(std::optional<std::string_view> hint) {
    return served_workspaces_at(home_dir(), hint);
}

namespace {

// Replaces a workspace's record under its lock with what `record` makes of the current one. The
// state directory and `workspaces` are created owner-only first.
Result<fs::path> attachment_update(const fs::path& state_dir, std::string_view ws,
                                   const std::function<std::string(std::optional<WorkspaceAttachment>)>& record) {
    auto path = attached_workspace_path(state_dir, ws);
    if (!path) return fail(path.error());
    if (auto made = plat::create_private_dir_all(state_dir, "the state directory"); !made) return fail(made.error());
    if (auto made = plat::create_private_dir_all(path->parent_path()); !made) return fail(made.error());
    auto written = plat::shared_file_update(*path, [&](const std::optional<std::string>& current) {
        std::optional<WorkspaceAttachment> old;
        if (current) old = workspace_attachment_parse(*current);
        return std::optional<std::string>(record(std::move(old)));
    });
    if (!written) return fail(written.error());
    return *path;
}

}  // namespace

Result<fs::path> attachment_record_write(const fs::path& state_dir, std::string_view ws, const Credentials& creds,
                                         bool agents, const std::optional<AttachmentProvenance>& attached) {
    return attachment_update(state_dir, ws, [&](std::optional<WorkspaceAttachment>) {
        return workspace_attachment_to_json({creds, agents, attached});
    });
}

Result<fs::path> attachment_rewrite(const fs::path& state_dir, std::string_view ws, const Credentials& creds) {
    // Read under the record's lock, so an attach that lands meanwhile keeps its flag and provenance.
    return attachment_update(state_dir, ws, [&](std::optional<WorkspaceAttachment> old) {
        WorkspaceAttachment next{creds, true, std::nullopt};
        if (old) {
            next.agents = old->agents;
            next.attached = std::move(old->attached);
        }
        return workspace_attachment_to_json(next);
    });
}

Result<bool> attachment_remove(const std::filesystem::path& state_dir, std::string_view ws) {
    auto path = attached_workspace_path(state_dir, ws);
    if (!path) return fail(path.error());
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) return false;
    // Under the record's own lock, so a rewrite of the record in flight finishes first.
    auto lock = plat::shared_file_lock(*path);
    if (!lock) return fail(lock.error());
    const bool removed = std::filesystem::remove(*path, ec);
    if (ec) return fail(Error(fmt::format("cannot remove {}: {}", path->string(), ec.message()), ec.value()));
    return removed;
}

}  // namespace tarn
