#include "hosting/provider/tenants.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "hosting/config.hpp"
#include "hosting/helper/homes.hpp"
#include "hosting/tenants/actions.hpp"
#include "hosting/tenants/ops.hpp"
#include "platform/files.hpp"

namespace tarn::hosting {

namespace asio = boost::asio;

namespace {

// A tenant's workspace, account and daemon answers are other people's text: escaped, and kept on
// one line so that a row can never print a forged row or note beneath it.
std::string tnv_safe(std::string_view text) {
    std::string out;
    for (char c : terminal_safe(text)) {
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

std::string tnv_number_text(const Json& obj, std::string_view key) {
    if (auto n = json_i64(obj, key)) return std::to_string(*n);
    if (auto n = json_u64(obj, key)) return std::to_string(*n);
    return "0";
}

const char* const kTnvNotAnswered = "NOT MEASURED — its daemon did not answer";
const char* const kTnvNotReported = "NOT REPORTED by this tenant's build";


}  // namespace

std::string tenant_one_line(std::string_view text) { return tnv_safe(text); }

TenantLiveRow tenant_live_row(TenantHomes& homes, const Tenant& row) {
    TenantLiveRow s;
    s.machine_id = row.machine_id;
    s.workspace = row.workspace;
    s.os_user = row.os_user;
    s.label = row.label;
    // A row whose provisioning never finished is shown as what it is, not as a suspended tenancy.
    s.state = row.provisioning ? std::string("provisioning") : std::string(tenant_state_name(row.state));
    s.created_at = row.created_at;
    s.created_by = row.created_by;
    if (row.state == TenantState::Suspended) s.suspended_for = row.suspended_for;
    if (row.state == TenantState::Removed) {
        s.process.kind = TenantProcess::Kind::Retained;
        s.mesh.why = "this tenancy is over; only the OS account is retained, so there is no daemon to ask";
        return s;
    }
    auto home = tenant_helper_call(homes, row);
    if (!home) {
        s.process.why = home.error().message;
        s.mesh.why = home.error().message;
        return s;
    }
    if (!*home) {
        s.process.why = fmt::format("the account {} is no longer on this computer", row.os_user);
        s.mesh.why = fmt::format("the account {} is no longer on this computer, so its daemon could not be asked",
                                 row.os_user);
        return s;
    }
    auto status = homes.daemon_status(**home);
    if (!status) {
        s.process.why = status.error().message;
    } else if (status->running) {
        s.process.kind = TenantProcess::Kind::Running;
        s.process.pid = status->pid.value_or(0);
        s.process.detail = status->detail;
    } else {
        s.process.kind = TenantProcess::Kind::Stopped;
        s.process.detail = status->detail;
    }
    const MeshProbe probe = homes.probe_mesh_link(**home);
    if (probe.reply) tenant_take_reply(s, *probe.reply);
    s.mesh = tenant_link_view(probe);
    return s;
}

std::vector<TenantLiveRow> provider_tenants_list(const ProviderHostContext& ctx) {
    std::vector<TenantLiveRow> rows;
    for (const Tenant& t : load_tenants(ctx.state_dir)) rows.push_back(tenant_live_row(*ctx.homes, t));
    return rows;
}

Result<std::vector<TenantLiveRow>> select_tenant_rows(const std::vector<TenantLiveRow>& rows,
                                                     const TenantSelection& sel) {
    std::optional<std::string> selector;
    if (!sel.all && sel.selector) selector = std::string(trim(*sel.selector));
    std::vector<TenantLiveRow> out;
    for (const auto& r : rows) {
        if (selector && (selector->empty() || (r.workspace != *selector && r.os_user != *selector &&
                                               r.machine_id != *selector && r.label != *selector)))
            continue;
        if (sel.state && r.state != *sel.state) continue;
        out.push_back(r);
    }
    if (!out.empty() || (!selector && !sel.state)) return out;
    std::string what = "that";
    if (selector && sel.state) what = fmt::format("{} in state {}", *selector, *sel.state);
    else if (selector) what = *selector;
    else what = fmt::format("state {}", *sel.state);
    what = tnv_safe(what);
    if (rows.empty())
        return failf("this computer has NO tenants at all, so nothing can match {}. Share an enrollment link to get "
                     "one: `tarn {} invite`.",
                     what, "provider");
    return failf("no tenant on this computer matches {} — {} tenant(s) are here. A selector is a workspace, an OS "
                 "account, a machine id or a label, matched EXACTLY; `tarn {} tenants` lists them.",
                 what, rows.size(), "provider");
}

std::string tenant_process_text(const TenantProcess& p) {
    switch (p.kind) {
        case TenantProcess::Kind::Running: return fmt::format("running (pid {})", p.pid);
        case TenantProcess::Kind::Stopped: return p.detail ? *p.detail : std::string("stopped");
        case TenantProcess::Kind::Unknown: return fmt::format("unknown ({})", p.why);
        case TenantProcess::Kind::Retained: return "— account retained";
    }
    return "unknown";
}

std::string tenant_mesh_text(const TenantMesh& m) {
    switch (m.kind) {
        case TenantMesh::Kind::Online: return "online";
        case TenantMesh::Kind::Connecting: return "connecting";
        case TenantMesh::Kind::Offline:
            if (m.detail) return fmt::format("OFFLINE ({}: {})", mesh::link_state_word(m.link), *m.detail);
            return fmt::format("OFFLINE ({})", mesh::link_state_word(m.link));
        case TenantMesh::Kind::Unknown: return "UNKNOWN";
    }
    return "UNKNOWN";
}

std::vector<std::string> tenant_notes(const std::vector<TenantLiveRow>& rows) {
    std::vector<std::string> notes;
    for (const auto& r : rows) {
        if (r.process.kind != TenantProcess::Kind::Running || r.mesh.kind != TenantMesh::Kind::Offline) continue;
        notes.push_back(fmt::format("⚠ {} ({}) is RUNNING and NOT ON THE MESH — its own daemon reports {}{}. A pid is "
                                    "not reachability; this row is the one `tarn provider list` showed as healthy.",
                                    r.workspace, r.os_user, mesh::link_state_word(r.mesh.link),
                                    r.mesh.detail ? ": " + *r.mesh.detail : std::string()));
    }
    // Three days: long enough to re-enrol before it breaks.
    constexpr int64_t kNearExpirySecs = 259200;
    for (const auto& r : rows) {
        if (!r.cred_expires_in_s || *r.cred_expires_in_s >= kNearExpirySecs) continue;
        std::string failed;
        if (r.refresh)
            if (auto n = json_u64(*r.refresh, "consecutiveFailures"); n && *n > 0)
                failed = fmt::format(", and its last {} refresh attempt(s) FAILED", *n);
        notes.push_back(fmt::format("⚠ {0} ({1}) — CREDENTIAL {2}{3}. It is knowable before it breaks, which is why it "
                                    "is here: re-enrol it in {0}'s OWN workspace (`tarn provider tenant relogin {0}` "
                                    "prints who can and what they type).",
                                    r.workspace, r.os_user, tenant_expiry_text(r), failed));
    }
    for (const auto& r : rows) {
        if (!r.credential) continue;
        notes.push_back(fmt::format("⚠ {0} ({1}) — its CREDENTIAL is being refused: {2} ({3} failure(s)). {4} Run it "
                                    "in {0}'s OWN workspace, never this computer's.",
                                    r.workspace, r.os_user, json_str(*r.credential, "detail").value_or("refused"),
                                    tnv_number_text(*r.credential, "failures"),
                                    json_str(*r.credential, "remedy").value_or("")));
    }
    for (const auto& r : rows) {
        const std::vector<std::string> others = scope_mismatch(r);
        if (others.empty()) continue;
        std::string joined;
        for (const auto& o : others) joined += (joined.empty() ? "" : ", ") + o;
        notes.push_back(fmt::format(
            "⚠ {0} ({1}) is linked to {2} — NOT its own workspace. Something enrolled this account into another "
            "workspace (#1255 finding 5). This host cannot repair it: minting in a workspace needs a fresh USER "
            "session with membership there, which a host credential is not. Detach it AS the tenant: `tarn provider "
            "tenant restart {0}` after `tarn machine detach <ws>` is run in that account.",
            r.workspace, r.os_user, joined));
    }
    for (const auto& r : rows) {
        if (!r.suspended_for) continue;
        notes.push_back(fmt::format("⚠ {0} ({1}) — suspended: {2}. The host stopped its daemon for taking that id and "
                                    "it took it again, so every process of the account was ended; `tarn {3} resume "
                                    "{0}` starts it again.",
                                    tnv_safe(r.workspace), tnv_safe(r.os_user), tnv_safe(*r.suspended_for),
                                    "provider"));
    }
    for (const auto& r : rows) {
        const std::optional<std::string> other = machine_id_mismatch(r);
        if (!other) continue;
        notes.push_back(fmt::format("⚠ {} ({}) — its daemon answers as {}, NOT as its tenancy's machine id {}: this "
                                    "host did not start it under that id (it was started by hand in the account). "
                                    "The host's supervisor stops it at its next pass and starts the tenant under its "
                                    "own id.",
                                    r.workspace, r.os_user, tenant_id_shown(*other), r.machine_id));
    }
    for (const auto& r : rows) {
        if (r.mesh.kind != TenantMesh::Kind::Unknown) continue;
        notes.push_back(fmt::format("? {} ({}) — MESH reachability NOT MEASURED: {}. This is not a report that it is "
                                    "offline, and it was not inferred from its pid.",
                                    r.workspace, r.os_user, r.mesh.why));
    }
    return notes;
}

std::string tenant_list_text(std::string_view machine_id, std::string_view workspace, bool hosting_enabled,
                             const std::vector<TenantLiveRow>& rows) {
    std::string out = fmt::format("Host {} — workspace {}\n", tnv_safe(machine_id), tnv_safe(workspace));
    if (!hosting_enabled) out += std::string(kHostingOffText) + "\n";
    if (rows.empty())
        return out + fmt::format("\nNo tenants on this computer. Share an enrollment link: `tarn {} invite`\n",
                                 "provider");
    out += fmt::format("\n{} {} {} {} {} MESH\n", fit_column("MACHINE ID", 24), fit_column("WORKSPACE", 22),
                       fit_column("OS USER", 22), fit_column("STATE", 9), fit_column("PROCESS", 20));
    for (const auto& r : rows)
        out += fmt::format("{} {} {} {} {} {}\n", fit_column(tnv_safe(r.machine_id), 24),
                           fit_column(tnv_safe(r.workspace), 22), fit_column(tnv_safe(r.os_user), 22),
                           fit_column(tnv_safe(r.state), 9), fit_column(tnv_safe(tenant_process_text(r.process)), 20),
                           tnv_safe(tenant_mesh_text(r.mesh)));
    const std::vector<std::string> notes = tenant_notes(rows);
    if (!notes.empty()) {
        out += "\n";
        for (const auto& n : notes) out += tnv_safe(n) + "\n";
    }
    out += "\nPROCESS is a pid. MESH is what the tenant's own daemon says about its link. They are different facts;\n"
           "a tenant can be `running` and off the mesh, which is what this table is for.\n";
    return out;
}

Json tenant_list_json(std::string_view machine_id, std::string_view workspace,
                      const std::vector<TenantLiveRow>& rows) {
    Json tenants = Json::array();
    uint64_t running = 0, online = 0, up_offline = 0, unmeasured = 0;
    for (const auto& r : rows) {
        tenants.push_back(tenant_view(r));
        const bool is_running = r.process.kind == TenantProcess::Kind::Running;
        running += is_running;
        online += r.mesh.kind == TenantMesh::Kind::Online;
        up_offline += is_running && r.mesh.kind == TenantMesh::Kind::Offline;
        unmeasured += r.mesh.kind == TenantMesh::Kind::Unknown;
    }
    Json counts = Json::object();
    counts["total"] = rows.size();
    counts["running"] = running;
    counts["meshOnline"] = online;
    counts["upButOffline"] = up_offline;
    counts["meshUnmeasured"] = unmeasured;
    Json out = Json::object();
    out["host"] = machine_id;
    out["hostWorkspace"] = workspace;
    out["tenants"] = std::move(tenants);
    out["counts"] = std::move(counts);
    out["notes"] = tenant_notes(rows);
    return out;
}

std::string tenant_show_text(const TenantLiveRow& r, std::string_view selector) {
    const bool answered = r.answered;
    std::string build;
    if (r.version && r.commit) build = fmt::format("{} ({})", *r.version, *r.commit);
    else build = "NOT MEASURED — its daemon did not answer, so which build is serving is unknown";
    std::string uptime = "NOT MEASURED";
    if (r.uptime_s) uptime = fmt::format("{}h{}m", *r.uptime_s / 3600, *r.uptime_s % 3600 / 60);
    std::string credential;
    if (r.credential)
        credential = fmt::format("REFUSED by the server — {} ({} failure(s)); {}",
                                 json_str(*r.credential, "detail").value_or("no detail"),
                                 tnv_number_text(*r.credential, "failures"),
                                 json_str(*r.credential, "remedy").value_or(""));
    else credential = answered ? "no fault reported by its own daemon" : kTnvNotAnswered;
    std::string links;
    for (const auto& ws : r.link_workspaces) links += (links.empty() ? "" : ", ") + ws;
    if (links.empty()) links = "none reported";
    std::string presenting;
    if (r.cred_workspace && *r.cred_workspace == r.workspace)
        presenting = fmt::format("a credential scoped to {} — correct for this tenancy", *r.cred_workspace);
    else if (r.cred_workspace)
        presenting = fmt::format("a credential scoped to {} — NOT its own workspace ({}). Something enrolled this "
                                 "account elsewhere.",
                                 *r.cred_workspace, r.workspace);
    else presenting = answered ? kTnvNotReported : kTnvNotAnswered;
    std::string refresh;
    if (r.refresh) {
        if (auto n = json_u64(*r.refresh, "consecutiveFailures"); n && *n > 0)
            refresh = fmt::format("{} CONSECUTIVE FAILURE(S) — the KOB tenant reached 46 with nobody told", *n);
        else if (r.refresh->contains("lastSuccessAt")) refresh = "no consecutive failures";
        else refresh = "no consecutive failures; last success UNKNOWN (no stamp)";
    } else {
        refresh = answered ? kTnvNotReported : kTnvNotAnswered;
    }

    std::string out;
    auto line = [&out](std::string_view label, std::string_view value) {
        out += fmt::format("  {:<14}{}\n", label, tnv_safe(value));
    };
    out += fmt::format("Tenant {}\n", tnv_safe(r.workspace));
    line("enrolled as", r.label.value_or("—"));
    line("os user", r.os_user);
    line("machine id", r.machine_id);
    line("tenancy", fmt::format("{} (enrolled by {})", r.state, r.created_by.value_or("—")));
    line("PROCESS", tenant_process_text(r.process));
    line("MESH", tenant_mesh_text(r.mesh));
    line("build", build);
    line("uptime", uptime);
    line("credential", credential);
    line("mesh links", links);
    line("expiry", tenant_expiry_text(r));
    line("presenting", presenting);
    line("refresh", refresh);
    const std::vector<TenantLiveRow> one = {r};
    for (const auto& n : tenant_notes(one)) out += fmt::format("\n{}\n", tnv_safe(n));
    const std::string sel = tnv_safe(selector);
    out += "\nActs on this tenant (every destructive one has a dry run):\n";
    out += fmt::format("  tarn {} tenant restart {}\n", "provider", sel);
    out += fmt::format("  tarn {} tenant upgrade {}\n", "provider", sel);
    out += fmt::format("  tarn {} tenant remove  {} [--destroy]\n", "provider", sel);
    return out;
}

asio::awaitable<Result<void>> provider_tenant_command(ParsedWords parsed) {
    const std::vector<std::string>& pos = parsed.positionals;
    const bool plural = !pos.empty() && pos[0] == "tenants";
    std::string verb = "list";
    std::optional<std::string> selector;
    if (plural) {
        if (pos.size() > 1) selector = pos[1];
    } else if (pos.size() > 1) {
        static constexpr std::array<std::string_view, 4> kViewVerbs = {"list", "ls", "status", "show"};
        if (std::ranges::find(kViewVerbs, pos[1]) != kViewVerbs.end() ||
            is_tenant_action_verb(pos[1])) {
            verb = pos[1];
            if (pos.size() > 2) selector = pos[2];
        } else {
            verb = "show";
            selector = pos[1];
        }
    }
    const bool show = verb == "show";
    if (show && !selector) co_return failf("usage: tarn {} tenant show <workspace|os-user|machine-id>", "provider");

    auto ctx = provider_host_context();
    if (!ctx) co_return fail(ctx.error());
    auto gather = [c = *ctx] { return provider_tenants_list(c); };
    const std::vector<TenantLiveRow> rows = co_await run_blocking(std::move(gather));
    if (is_tenant_action_verb(verb)) {
        auto act = [env = tenant_action_env(*ctx), rows, p = std::move(parsed)] { return tenant_action(env, rows, p); };
        co_return co_await run_blocking(std::move(act));
    }
    const std::span<const FlagPair> flags(parsed.flags);
    TenantSelection selection;
    selection.selector = selector;
    // One tenant is shown, so the selector always decides which: `--all` has no part in it.
    selection.all = !show && args_has_flag(flags, "all");
    selection.state = args_value_of(flags, "state");
    auto selected = select_tenant_rows(rows, selection);
    if (!selected) co_return fail(selected.error());
    const bool json = args_has_flag(flags, "json");

    if (show) {
        if (json) plat::print_out(json_pretty(tenant_view(selected->front())) + "\n");
        else plat::print_out(tenant_show_text(selected->front(), *selector));
        co_return Result<void>{};
    }
    if (json) {
        plat::print_out(json_pretty(tenant_list_json(ctx->machine_id, ctx->workspace, *selected)) + "\n");
        co_return Result<void>{};
    }
    const bool enabled = load_host_config(ctx->state_dir).enabled;
    plat::print_out(tenant_list_text(ctx->machine_id, ctx->workspace, enabled, *selected));
    co_return Result<void>{};
}

}  // namespace tarn::hosting
