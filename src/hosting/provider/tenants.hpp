// `tarn provider tenants` and `tarn provider tenant list|show`: every machine hosted here with its
// tenancy, whether its daemon process runs (a pid) and what that daemon itself says about its mesh
// links, side by side, since a tenant can run and still be off the mesh. How the `tenant` and
// `tenants` words are read, the live row gathered per tenant, the selector, the list and show views
// in text and JSON, and the warnings printed under them.
//
// Only the host context and the selector can fail a view: whatever could not be measured about one
// tenant becomes its row's UNKNOWN / NOT MEASURED text, never a pass and never a guess from the pid.
// Gathering runs helper programs and blocks; the verb runs it on the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/result.hpp"
#include "hosting/provider/report.hpp"
#include "hosting/tenants/file.hpp"
#include "hosting/tenants/view.hpp"

namespace tarn::hosting {

// The live row of one tenancy row: removed tenancies ask nothing; an account that is gone or a
// failed lookup gives its text; else the helper's process check, then its daemon's status reply.
TenantLiveRow tenant_live_row(TenantHomes& homes, const Tenant& row);

// The live rows of every tenancy of the context's state directory, in file order. Blocking.
std::vector<TenantLiveRow> provider_tenants_list(const ProviderHostContext& ctx);

struct TenantSelection {
    std::optional<std::string> selector;  // as typed
    bool all = false;                     // every row, whatever the selector
    std::optional<std::string> state;     // only rows in this tenancy state
};

// The rows the selection names, in file order (a selector matches a workspace, account, machine id
// or label exactly), or the refusal saying what was asked and how many tenants are here.
Result<std::vector<TenantLiveRow>> select_tenant_rows(const std::vector<TenantLiveRow>& rows,
                                                     const TenantSelection& selection);

// Another party's text (a workspace, an account, a daemon's answer) escaped and kept on one line.
std::string tenant_one_line(std::string_view text);

// "running (pid 12)", "stopped", "unknown (…)", "— account retained".
std::string tenant_process_text(const TenantProcess& process);
// "online", "connecting", "OFFLINE (REJECTED: key revoked)", "UNKNOWN".
std::string tenant_mesh_text(const TenantMesh& mesh);

// The warnings for these rows: by kind (running off the mesh, credential near expiry, credential
// refused, links into another workspace, reachability not measured), rows in order within a kind.
std::vector<std::string> tenant_notes(const std::vector<TenantLiveRow>& rows);

// The list view's text and JSON, and the show view's text.
std::string tenant_list_text(std::string_view machine_id, std::string_view workspace, bool hosting_enabled,
                             const std::vector<TenantLiveRow>& rows);
Json tenant_list_json(std::string_view machine_id, std::string_view workspace,
                      const std::vector<TenantLiveRow>& rows);
std::string tenant_show_text(const TenantLiveRow& row, std::string_view selector);

// Runs `tarn provider tenant …` / `tarn provider tenants …` (the first positional is that word).
boost::asio::awaitable<Result<void>> provider_tenant_command(ParsedWords parsed);

}  // namespace tarn::hosting
