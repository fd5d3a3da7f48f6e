#include "remote/roster.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/http/client.hpp"
#include "foundation/http/error.hpp"
#include "foundation/credentials/remotews.hpp"
#include "remote/servicecall.hpp"

namespace tarn::remote {

namespace asio = boost::asio;

asio::awaitable<Result<CredsAndWs>> creds_and_ws() {
    auto chosen = co_await remote_creds_and_ws(workspace_flag());
    if (!chosen) co_return fail(chosen.error());
    co_return CredsAndWs{std::move(chosen->creds), std::move(chosen->workspace)};
}

std::optional<MachineRow> machine_row_of(const Json& registration) {
    if (!registration.is_object()) return std::nullopt;
    const Json* config = json_obj(registration, "config");
    auto id = json_str(registration, "id");
    if (!config || !id || json_str(*config, "type") != "tarnkit-machine") return std::nullopt;
    MachineRegistration reg;
    reg.service_id = *id;
    reg.kind = json_str(*config, "impl") == "keplard" ? "keplard" : "connector";
    reg.presence = json_str(registration, "presence").value_or("");
    if (const Json* planes = json_arr(*config, "planes")) {
        for (const Json& p : *planes)
            if (p.is_string()) reg.planes.push_back(p.get<std::string>());
    } else {
        reg.planes = {"exec", "agent", "files", "serve"};
    }
    MachineRow row;
    row.wake_failed_at = non_negative_field(registration, "wake_failed_at");
    row.presence_since = non_negative_field(registration, "presence_since");
    row.service_id = *id;
    row.presence = reg.presence;
    std::string declared = json_str(*config, "machineId").value_or("");
    row.machine_id = declared.empty() ? machine_short_name(*id) : declared;
    row.config = *config;
    auto attached = registration.find("attached");
    row.attached = attached != registration.end() && attached->is_boolean() && attached->get<bool>();
    row.registrations.push_back(std::move(reg));
    return row;
}

std::vector<MachineRow> machine_rows_of(const Json& reply) {
    std::vector<std::vector<MachineRow>> groups;
    if (!reply.is_array()) return {};
    for (const Json& registration : reply) {
        auto row = machine_row_of(registration);
        if (!row) continue;
        auto group = std::ranges::find_if(groups, [&](const auto& g) { return g.front().machine_id == row->machine_id; });
        if (group == groups.end()) groups.push_back({std::move(*row)});
        else group->push_back(std::move(*row));
    }
    std::vector<MachineRow> rows;
    for (auto& group : groups) {
        std::ranges::stable_sort(group, [](const MachineRow& a, const MachineRow& b) {
            const bool ar = a.registrations.front().kind == "keplard", br = b.registrations.front().kind == "keplard";
            if (ar != br) return !ar;
            return a.service_id < b.service_id;
        });
        std::vector<MachineRegistration> regs;
        bool attached = false;
        for (auto& r : group) {
            attached = attached || r.attached;
            regs.push_back(std::move(r.registrations.front()));
        }
        MachineRow out = std::move(group.front());
        out.presence.clear();
        for (const auto& r : regs) {
            if (r.kind == "connector") {
                out.presence = r.presence;
                break;
            }
        }
        out.registrations = std::move(regs);
        out.attached = attached;
        rows.push_back(std::move(out));
    }
    return rows;
}

asio::awaitable<Result<std::vector<MachineRow>>> discover_machine_rows(Credentials creds, std::string workspace) {
    std::string server = creds.server;
    while (server.ends_with('/')) server.pop_back();
    const std::string url = service_url(server, workspace) + "/services";
    JsonResult reply = co_await json_request("GET", url, creds.token, std::nullopt);
    if (!reply) co_return fail(Error(reply.error()));
    co_return machine_rows_of(*reply);
}

asio::awaitable<Result<std::vector<RosterEntry>>> discover_machine_services(Credentials creds, std::string workspace) {
    auto rows = co_await discover_machine_rows(std::move(creds), std::move(workspace));
    if (!rows) co_return fail(rows.error());
    std::vector<RosterEntry> out;
    for (auto& r : *rows) out.emplace_back(std::move(r.service_id), std::move(r.presence));
    co_return out;
}

Result<std::string> pick_machine(const std::vector<RosterEntry>& services, std::optional<std::string> name) {
    if (name && !name->empty()) {
        for (const auto& [id, _] : services)
            if (id == *name) return id;
        std::vector<std::string> hits;
        for (const auto& [id, _] : services)
            if (id.find(*name) != std::string::npos) hits.push_back(id);
        if (hits.size() == 1) return hits.front();
        if (hits.empty()) return failf("no machine matching '{}'", *name);
        return failf("'{}' matches {} machines: {} — name one exactly", *name, hits.size(), fmt::join(hits, ", "));
    }
    if (services.size() == 1) return services.front().first;
    if (services.empty()) return fail("no machines online (is the daemon running + logged in?)");
    return fail("multiple machines — specify -m <machine>");
}

}  // namespace tarn::remote
