// One machine hosted here, as the provider commands show it: who it is, whether its daemon process
// runs and, as a separate fact, what that daemon itself says about its mesh links, which build it
// runs and when its credential expires. The record (`TenantLiveRow`), its JSON form, the human texts
// derived from it and the reading of a daemon status reply's `mesh_links` into the tenant's mesh
// state. Gathering the facts (tenants file, helper, daemon) belongs to the provider commands.
//
// Anything that could not be measured stays "unknown" with the reason: nothing here turns a
// missing answer into a pass. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "hosting/helper/tenanthomes.hpp"
#include "mesh/link/link.hpp"

namespace tarn::hosting {

// One entry of a status reply's `mesh_links`: the link state the daemon reports for a workspace.
using MeshLinkState = mesh::LinkState;

// The reply's link table, ordered by workspace (the last entry of a workspace wins); nothing when
// `mesh_links` is absent or not an array.
std::optional<mesh::LinkStates> parse_mesh_links(const Json& reply);

// What the tenant's daemon process is doing, as the host measured it.
struct TenantProcess {
    enum class Kind : uint8_t { Running, Stopped, Unknown, Retained };
    Kind kind = Kind::Unknown;
    uint32_t pid = 0;                   // Running
    std::optional<std::string> detail;  // Running, Stopped
    std::string why;                    // Unknown: why it was not measured
};

// What the tenant's own daemon says about its mesh links.
struct TenantMesh {
    enum class Kind : uint8_t { Online, Connecting, Offline, Unknown };
    Kind kind = Kind::Unknown;
    mesh::LinkKind link = mesh::LinkKind::Rejected;  // Offline: REJECTED, unreachable or ABANDONED
    std::string link_workspace;                      // Offline
    std::optional<std::string> detail;               // Offline
    std::string why;                                 // Unknown: why it was not measured
};

// One tenancy row with what was measured about its machine just now.
struct TenantLiveRow {
    std::string machine_id;
    std::string workspace;
    std::string os_user;
    std::optional<std::string> label;
    std::string state;  // the tenancy's state text
    uint64_t created_at = 0;
    std::optional<std::string> created_by;
    TenantProcess process;
    TenantMesh mesh;
    // Its daemon answered the status request. Distinct from the mesh state: a daemon too old to
    // report its links answers, yet leaves the mesh unknown.
    bool answered = false;
    std::optional<std::string> commit;
    std::optional<std::string> version;
    std::optional<uint64_t> uptime_s;
    std::optional<Json> credential;  // an object: detail, failures, remedy
    std::optional<int64_t> cred_expires_in_s;
    std::optional<bool> cred_rotates;
    std::optional<std::string> cred_workspace;
    std::optional<Json> refresh;  // an object: consecutiveFailures, lastSuccessAt
    std::vector<std::string> link_workspaces;
    // The id its daemon says it answers under, when reported.
    std::optional<std::string> answers_as;
    // Why the host suspended the tenancy by itself, while it is suspended for it.
    std::optional<std::string> suspended_for;
};

// The mesh state from the outcome of the status request: a reply, or why there is none.
TenantMesh tenant_link_view(const MeshProbe& probe);

// The status facts of a reply (build, uptime, credential, refresh, link workspaces) copied into
// `status`; members of the wrong type count as not reported.
void tenant_take_reply(TenantLiveRow& status, const Json& reply);

// The JSON record: 22 members in a fixed order, every unknown one null.
Json tenant_view(const TenantLiveRow& status);

// "expires in 1d", "EXPIRED 2h ago", or why no expiry is known.
std::string tenant_expiry_text(const TenantLiveRow& status);

// The id its daemon answers under when that is not the row's (a daemon started by hand under a
// taken id), else nothing.
std::optional<std::string> machine_id_mismatch(const TenantLiveRow& status);

// The link workspaces that are not the tenant's own, in order.
std::vector<std::string> scope_mismatch(const TenantLiveRow& status);

// "3d", "2h", "5m" or "42s": the largest unit that fits, remainder dropped.
std::string short_duration(uint64_t seconds);

// `text` fitted to exactly `width` characters (not bytes): cut to width − 1 and "…" when longer,
// padded with blanks when shorter.
std::string fit_column(std::string_view text, size_t width);

}  // namespace tarn::hosting
