#include "hosting/tenants/view.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarn::hosting {

namespace {

// Lower is worse: the view reports the worst link, so one bad workspace is never hidden by good ones.
int tview_link_rank(mesh::LinkKind kind) {
    switch (kind) {
        case mesh::LinkKind::Rejected: return 0;
        case mesh::LinkKind::Abandoned: return 1;
        case mesh::LinkKind::Unreachable: return 2;
        case mesh::LinkKind::Connecting: return 3;
        case mesh::LinkKind::Connected: return 4;
    }
    return 3;
}

Json tview_process_json(const TenantProcess& p) {
    Json out = Json::object();
    switch (p.kind) {
        case TenantProcess::Kind::Running:
            out["state"] = "running";
            out["pid"] = p.pid;
            out["detail"] = json_or_null(p.detail);
            break;
        case TenantProcess::Kind::Stopped:
            out["state"] = "stopped";
            out["detail"] = json_or_null(p.detail);
            break;
        case TenantProcess::Kind::Unknown:
            out["state"] = "unknown";
            out["measured"] = false;
            out["why"] = p.why;
            break;
        case TenantProcess::Kind::Retained: out["state"] = "retained"; break;
    }
    return out;
}

Json tview_mesh_json(const TenantMesh& m) {
    Json out = Json::object();
    switch (m.kind) {
        case TenantMesh::Kind::Online: out["state"] = "online"; break;
        case TenantMesh::Kind::Connecting: out["state"] = "connecting"; break;
        case TenantMesh::Kind::Offline:
            out["state"] = "offline";
            out["link"] = mesh::link_state_word(m.link);
            out["linkWorkspace"] = m.link_workspace;
            out["detail"] = json_or_null(m.detail);
            break;
        case TenantMesh::Kind::Unknown:
            out["state"] = "unknown";
            out["measured"] = false;
            out["why"] = m.why;
            break;
    }
    return out;
}

}  // namespace

std::optional<mesh::LinkStates> parse_mesh_links(const Json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find("mesh_links");
    if (it == reply.end()) return std::nullopt;
    return mesh::link_states_from_json(*it);
}

TenantMesh tenant_link_view(const MeshProbe& probe) {
    TenantMesh out;
    if (!probe.reply) {
        out.why = probe.unmeasured;
        return out;
    }
    const std::optional<mesh::LinkStates> links = parse_mesh_links(*probe.reply);
    if (!links) {
        out.why = "its daemon answered but reports no mesh_links — too old a build to report reachability; restart "
                  "it onto this one (`tarn provider tenant restart <sel>`)";
        return out;
    }
    if (links->empty()) {
        out.kind = TenantMesh::Kind::Connecting;
        return out;
    }
    const std::pair<const std::string, mesh::LinkState>* worst = nullptr;
    for (const auto& entry : *links)
        if (!worst || tview_link_rank(entry.second.kind) < tview_link_rank(worst->second.kind)) worst = &entry;
    switch (worst->second.kind) {
        case mesh::LinkKind::Connected: out.kind = TenantMesh::Kind::Online; break;
        case mesh::LinkKind::Connecting: out.kind = TenantMesh::Kind::Connecting; break;
        default:
            out.kind = TenantMesh::Kind::Offline;
            out.link = worst->second.kind;
            out.link_workspace = worst->first;
            if (!worst->second.detail.empty()) out.detail = worst->second.detail;
            break;
    }
    return out;
}

void tenant_take_reply(TenantLiveRow& status, const Json& reply) {
    status.answered = true;
    status.commit = json_str(reply, "commit");
    status.version = json_str(reply, "version");
    status.uptime_s = json_u64(reply, "uptime_s");
    if (const Json* c = json_obj(reply, "credential")) status.credential = *c;
    status.cred_expires_in_s = json_i64(reply, "cred_expires_in_s");
    status.cred_rotates = json_bool(reply, "cred_rotates");
    status.cred_workspace = json_str(reply, "cred_workspace");
    if (const Json* r = json_obj(reply, "refresh")) status.refresh = *r;
    status.answers_as = json_str(reply, "machine_id");
    status.link_workspaces.clear();
    if (auto links = parse_mesh_links(reply))
        for (const auto& entry : *links) status.link_workspaces.push_back(entry.first);
}

Json tenant_view(const TenantLiveRow& s) {
    Json out = Json::object();
    out["machineId"] = s.machine_id;
    out["workspace"] = s.workspace;
    out["osUser"] = s.os_user;
    out["label"] = json_or_null(s.label);
    out["state"] = s.state;
    out["createdAt"] = s.created_at;
    out["createdBy"] = json_or_null(s.created_by);
    out["process"] = tview_process_json(s.process);
    out["mesh"] = tview_mesh_json(s.mesh);
    out["commit"] = json_or_null(s.commit);
    out["version"] = json_or_null(s.version);
    out["uptimeSec"] = json_or_null(s.uptime_s);
    out["credential"] = s.credential.value_or(Json(nullptr));
    out["credExpiresInSec"] = json_or_null(s.cred_expires_in_s);
    out["credRotates"] = json_or_null(s.cred_rotates);
    out["credWorkspace"] = json_or_null(s.cred_workspace);
    out["credExpiry"] = tenant_expiry_text(s);
    out["refresh"] = s.refresh.value_or(Json(nullptr));
    out["linkWorkspaces"] = s.link_workspaces;
    out["scopeMismatch"] = scope_mismatch(s);
    out["upButOffline"] =
        s.process.kind == TenantProcess::Kind::Running && s.mesh.kind == TenantMesh::Kind::Offline;
    out["answersAs"] = json_or_null(s.answers_as);
    return out;
}

std::optional<std::string> machine_id_mismatch(const TenantLiveRow& s) {
    if (!s.answers_as || *s.answers_as == s.machine_id) return std::nullopt;
    return s.answers_as;
}

std::string tenant_expiry_text(const TenantLiveRow& s) {
    if (s.cred_expires_in_s) {
        const int64_t e = *s.cred_expires_in_s;
        if (e >= 1) return fmt::format("expires in {}", short_duration(uint64_t(e)));
        // Negated through unsigned so that the most negative value has a magnitude too.
        return fmt::format("EXPIRED {} ago", short_duration(0 - uint64_t(e)));
    }
    // Only an answer tells anything about the credential; "the daemon did not answer" must be true.
    if (!s.answered) return "NOT REPORTED — its daemon did not answer";
    if (!s.cred_rotates || *s.cred_rotates) return "NOT REPORTED — this tenant's build does not report credential expiry";
    return "no expiry — a static credential, which never rotates";
}

std::vector<std::string> scope_mismatch(const TenantLiveRow& s) {
    std::vector<std::string> out;
    for (const auto& ws : s.link_workspaces)
        if (ws != s.workspace) out.push_back(ws);
    return out;
}

std::string short_duration(uint64_t s) {
    if (s >= 86400) return fmt::format("{}d", s / 86400);
    if (s >= 3600) return fmt::format("{}h", s / 3600);
    if (s < 60) return fmt::format("{}s", s);
    return fmt::format("{}m", s / 60);
}

std::string fit_column(std::string_view text, size_t width) {
    if (width == 0) return {};
    std::string out = utf8_clip(text, width);
    const size_t chars = utf8_length(out);
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

}  // namespace tarn::hosting
