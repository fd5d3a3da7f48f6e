// The host's tenancy rows, `host/tenants.json` in the state directory: one row per machine hosted
// here for someone else. The records and their JSON forms, the reading that everything in hosting
// relies on (an unreadable file loads as no rows, never as an error), the writers (replace or
// append a row, drop a tenancy's rows), and the host's model egress mode, which fails closed when
// the settings cannot be read.
//
// Every change of the file is one read-change-write under the file's write lock, replaced
// atomically, so writers in several processes (host calls, provisioning jobs, the supervisor,
// `tarn provider`) never lose each other's rows and a crash never leaves a torn file. A file that
// is there but cannot be read is never written over: the change is refused and the rows it still
// holds stay for someone to repair. Readers take no lock. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "hosting/config.hpp"
#include "mesh/egress.hpp"
#include "platform/files.hpp"

namespace tarn::hosting {

// ---- Records ----------------------------------------------------------------------------------

// Removed marks a tombstone: the tenancy is over, its row and account are kept.
enum class TenantState : uint8_t { Active, Suspended, Removed };

// "active", "suspended" or "removed".
std::string_view tenant_state_name(TenantState state);
// The state named exactly (case-sensitive) by one of the three names; else an error quoting the
// text and listing the names.
Result<TenantState> parse_tenant_state(std::string_view text);

struct Tenant {
    std::string workspace;   // the workspace the tenant machine serves
    std::string os_user;     // the account that runs it
    std::string machine_id;  // the name its daemon joins the workspace under
    TenantState state = TenantState::Active;
    uint64_t created_at = 0;                // Unix milliseconds
    std::optional<std::string> created_by;  // the person's mesh user id; absent on older rows
    std::optional<std::string> label;
    bool account_created_by_host = false;  // the host made the account, so may destroy it
    // Set while provisioning has made the account but not finished: the last step it reached. Such
    // a row is no tenancy yet (written with the state "suspended", so a build that does not know
    // this member never starts it either); it is there so that a provisioning cut short leaves
    // something to see and remove.
    std::optional<std::string> provisioning;
    // Why the host suspended the tenancy by itself (its daemon took another machine's id again
    // after being stopped for it); cleared when the owner resumes it.
    std::optional<std::string> suspended_for;
    // When the host last stopped its daemon for answering under the host's or another tenancy's
    // id (Unix milliseconds): a second time within the window suspends the tenancy.
    std::optional<uint64_t> id_taken_at;

    bool operator==(const Tenant&) const = default;
};

struct TenantsFile {
    uint64_t version = 1;
    std::vector<Tenant> tenants;  // file order: replaced rows keep their place, new ones append

    bool operator==(const TenantsFile&) const = default;
};

// The whole file from its text, object or array form, strictly: a member given twice, a required
// member missing, an unknown state or a `createdAt` that is not a non-negative integer makes it
// unreadable. `createdBy` and `label` given as null read as absent.
Result<TenantsFile> parse_tenants_file(std::string_view text);
// The written form of a row: eight members, `createdBy` and `label` left out when absent, then
// `provisioning`, `suspendedFor` and `idTakenAt` when set.
Json tenant_row_json(const Tenant& tenant);
// The written form of the file, `version` 1.
Json tenants_file_json(const std::vector<Tenant>& tenants);

// The row as callers see it: seven members, `createdBy` and `label` null when absent, without
// `accountCreatedByHost`.
Json tenant_view_json(const Tenant& tenant);

// The row belongs to this tenancy: its workspace equals `workspace` exactly and its `createdBy`
// equals `person`, an absent one only an absent person.
bool tenant_matches(const Tenant& tenant, const std::optional<std::string>& person, std::string_view workspace);

// ---- The file ---------------------------------------------------------------------------------

// `<state_dir>/host/tenants.json`.
std::filesystem::path tenants_path(const std::filesystem::path& state_dir);

struct TenantsRecord {
    std::vector<Tenant> tenants;  // empty unless Loaded
    HostFileStatus status;
};

// The rows with how the read went, for callers that must tell an empty store from a broken one.
TenantsRecord tenants_record(const std::filesystem::path& state_dir);
// The rows in file order; a missing or unreadable file is no rows. Never fails.
std::vector<Tenant> load_tenants(const std::filesystem::path& state_dir);
// Whether something is at the file's name (anything that cannot be checked counts as there).
bool tenants_file_exists(const std::filesystem::path& state_dir);

// One change of the rows, under the file's write lock from the read to the write. Refused, with
// nothing written, when the file is there but cannot be read.
using TenantsChange = std::function<void(std::vector<Tenant>&)>;
Result<void> tenants_update(const std::filesystem::path& state_dir, const TenantsChange& change);
// One change that may refuse: its failure is the result, and then nothing is written.
using TenantsDecision = std::function<Result<void>(std::vector<Tenant>&)>;
Result<void> tenants_decide(const std::filesystem::path& state_dir, const TenantsDecision& decide);
// What a turn answers when the tenancy's row is gone: "the tenancy for <workspace> (<account>) was
// removed — it is no longer on this host", both escaped.
std::string tenancy_gone_text(const Tenant& seen);
// Runs `act` on the row of one tenancy (its workspace, createdBy and osUser) as it is now, under
// the file's write lock, so what it decides cannot be undone by a writer that read the row
// earlier. `act` may change the row; answering true drops it. Refused with nothing run when the
// row is gone; an error of `act` writes nothing. Other writers wait for the lock only so long:
// `act` decides and changes, it runs no helper and no program.
using TenantRowAct = std::function<Result<bool>(Tenant&)>;
Result<void> tenant_row_update(const std::filesystem::path& state_dir, const Tenant& seen, const TenantRowAct& act);
// The row of the tenancy `seen` names (its workspace, createdBy and osUser) as the file holds it
// now; nothing when it is gone.
std::optional<Tenant> tenant_row_now(const std::filesystem::path& state_dir, const Tenant& seen);
// The lock of one tenancy's turn, keyed by its account: every verb and every supervisor turn on
// the row holds it from reading the row to writing it, the helper calls in between included, so
// what it decided on is what the row still says when it writes. One lock per account, so a slow
// helper call on one tenancy never holds up another. Taken before the file's write lock, never
// while holding it; released when the holder ends, however it ends.
Result<plat::SharedFileLock> tenant_row_lock(const std::filesystem::path& state_dir, std::string_view os_user);
// As tenant_row_lock without waiting: nothing when another turn holds it now.
Result<std::optional<plat::SharedFileLock>> tenant_row_try_lock(const std::filesystem::path& state_dir,
                                                                std::string_view os_user);
// Writes exactly these rows (the same lock and refusal).
Result<void> save_tenants(const std::filesystem::path& state_dir, const std::vector<Tenant>& tenants);
// Replaces the row of the same tenancy (tenant_matches on its workspace and createdBy) where it
// stands, else appends it.
Result<void> upsert_tenant(const std::filesystem::path& state_dir, const Tenant& tenant);
// Drops every row of the tenancy, keeping the others in order.
Result<void> remove_tenant_rows(const std::filesystem::path& state_dir, std::string_view workspace,
                                const std::optional<std::string>& created_by);

// The rows of one workspace, in file order.
std::vector<Tenant> tenants_of_workspace(const std::filesystem::path& state_dir, std::string_view workspace);
// The accounts the rows hold, sorted; nothing when there are no rows but the file exists, so an
// unreadable store never reads as one that claims no account.
std::optional<std::set<std::string>> claimed_accounts(const std::vector<Tenant>& tenants, bool file_exists);

// ---- Model egress of hosted machines ----------------------------------------------------------

struct HostEgress {
    mesh::EgressPolicy mode = mesh::EgressPolicy::Open;
    std::optional<std::string> warning;
};

// The configured egress mode; the strictest, local-only, with a warning when the settings cannot be
// read, since an unreadable policy must not resolve to the permissive default. Touches no file.
HostEgress host_egress_policy(const std::filesystem::path& state_dir);

// The decision for each agent under `mode`, in the given order, with the base URLs passed to each.
std::vector<mesh::EgressDecision> egress_decisions_for(mesh::EgressPolicy mode, const std::vector<std::string>& agents,
                                                       const std::optional<std::string>& anthropic_base_url = {},
                                                       const std::optional<std::string>& openai_base_url = {});

}  // namespace tarn::hosting
