/*
 * Reads, checks and writes the tenancy rows, and guards changes to them with two kinds of lock.
 * Text becomes rows through parse_tenants_file and row_from, and goes back through
 * tenants_file_json. The functions that change rows all end in tenants_decide, which rereads the
 * file under its write lock, lets a callback edit the vector and then replaces the file whole. The
 * per-account locks are files of their own in the same directory and span slower work, so they are
 * taken before the write lock. Reads go through tenants_record, where a broken file becomes no
 * rows plus a status.
 */
#include "hosting/tenants/file.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/store/write.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

// Indexed by the numeric value of TenantState in both directions, so the order must follow the
// enum: Suspended is 1 and so is "suspended". A new state needs its name at the same position, or
// tenant_state_name reads past the end.
constexpr std::array<std::string_view, 3> kStateNames = {"active", "suspended", "removed"};
constexpr std::array<std::string_view, 2> kFileMembers = {"version", "tenants"};
// A new member belongs here, in row_from and in tenant_row_json alike. Each change writes the file
// anew from Tenant records, so a member that is read but not written disappears at the next change
// of any row.
constexpr std::array<std::string_view, 11> kRowMembers = {
    "workspace", "osUser", "machineId", "state", "createdAt", "createdBy", "label", "accountCreatedByHost",
    "provisioning", "suspendedFor", "idTakenAt"};

// The outer result tells whether the field could be read, the inner optional whether it was there.
// Only absence is turned into an error here; an empty text counts as present and passes.
Result<std::string> required_text(const HostFields& f, std::string_view name) {
    auto v = host_field_text(f, name);
    if (!v) return fail(v.error());
    if (!*v) return failf("missing field `{}`", name);
    return std::move(**v);
}

// Stops at the first field that fails, and that error is the one reported. Nothing of a half-read
// row gets out.
Result<Tenant> row_from(const Json& value) {
    auto f = HostFields::of(value, kRowMembers);
    if (!f) return fail(f.error());
    Tenant t;
    auto workspace = required_text(*f, "workspace");
    if (!workspace) return fail(workspace.error());
    t.workspace = std::move(*workspace);
    auto os_user = required_text(*f, "osUser");
    if (!os_user) return fail(os_user.error());
    t.os_user = std::move(*os_user);
    auto machine = required_text(*f, "machineId");
    if (!machine) return fail(machine.error());
    t.machine_id = std::move(*machine);
    auto state = host_field_text(*f, "state");
    if (!state) return fail(state.error());
    // A row without a state keeps the default, Active, and is written back with "active" spelled
    // out at the next change.
    if (*state) {
        auto s = parse_tenant_state(**state);
        if (!s) return fail(s.error().context("state"));
        t.state = *s;
    }
    auto created_at = host_field_u64(*f, "createdAt");
    if (!created_at) return fail(created_at.error());
    // Tests presence, not value: a `createdAt` of 0 is accepted.
    if (!*created_at) return fail("missing field `createdAt`");
    t.created_at = **created_at;
    auto created_by = host_field_optional_text(*f, "createdBy");
    if (!created_by) return fail(created_by.error());
    t.created_by = std::move(*created_by);
    auto label = host_field_optional_text(*f, "label");
    if (!label) return fail(label.error());
    t.label = std::move(*label);
    auto by_host = host_field_bool(*f, "accountCreatedByHost");
    if (!by_host) return fail(by_host.error());
    // Absence reads as false, the cautious side: the host claims to have made an account only
    // where the row says so.
    t.account_created_by_host = by_host->value_or(false);
    auto provisioning = host_field_optional_text(*f, "provisioning");
    if (!provisioning) return fail(provisioning.error());
    t.provisioning = std::move(*provisioning);
    auto suspended_for = host_field_optional_text(*f, "suspendedFor");
    if (!suspended_for) return fail(suspended_for.error());
    t.suspended_for = std::move(*suspended_for);
    auto taken = host_field_u64(*f, "idTakenAt");
    if (!taken) return fail(taken.error());
    t.id_taken_at = *taken;
    return t;
}

// The five members the written row and the view begin with.
Json tenant_identity_json(const Tenant& t) {
    Json j = Json::object();
    j["workspace"] = t.workspace;
    j["osUser"] = t.os_user;
    j["machineId"] = t.machine_id;
    j["state"] = tenant_state_name(t.state);
    j["createdAt"] = t.created_at;
    return j;
}

// Leaves the key out instead of writing null, unlike tenant_view_json, whose readers get a null
// for an absent value.
void write_or_absent(Json& j, const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
}

}  // namespace

// ---- Records ----------------------------------------------------------------------------------

std::string_view tenant_state_name(TenantState state) { return kStateNames[size_t(state)]; }

Result<TenantState> parse_tenant_state(std::string_view text) {
    for (size_t i = 0; i < kStateNames.size(); ++i)
        if (kStateNames[i] == text) return TenantState(i);
    // The text comes from a file that may hold anything, so it is clipped and escaped before it
    // reaches a terminal or a log.
    return failf("unknown tenant state \"{}\", expected \"active\", \"suspended\" or \"removed\"",
                 terminal_safe(utf8_clip(text, 80)));
}

Result<TenantsFile> parse_tenants_file(std::string_view text) {
    auto doc = host_json_parse(text);
    if (!doc) return fail(doc.error());
    auto f = HostFields::of(*doc, kFileMembers);
    if (!f) return fail(f.error());
    TenantsFile file;
    auto version = host_field_u64(*f, "version");
    if (!version) return fail(version.error());
    if (!*version) return fail("missing field `version`");
    file.version = **version;
    // A missing `tenants` member means no rows and is no error; a member of another type is.
    if (const Json* rows = f->at("tenants")) {
        if (!rows->is_array()) return fail("tenants: expected an array");
        for (size_t i = 0; i < rows->size(); ++i) {
            auto row = row_from((*rows)[i]);
            // One bad row fails the whole file, because a partial list would lose the rest at the
            // next write. The context counts from zero: a fault in the third row is reported under
            // "tenants[2]".
            if (!row) return fail(row.error().context(fmt::format("tenants[{}]", i)));
            file.tenants.push_back(std::move(*row));
        }
    }
    return file;
}

Json tenant_row_json(const Tenant& t) {
    Json j = tenant_identity_json(t);
    write_or_absent(j, "createdBy", t.created_by);
    write_or_absent(j, "label", t.label);
    j["accountCreatedByHost"] = t.account_created_by_host;
    write_or_absent(j, "provisioning", t.provisioning);
    write_or_absent(j, "suspendedFor", t.suspended_for);
    if (t.id_taken_at) j["idTakenAt"] = *t.id_taken_at;
    return j;
}

Json tenants_file_json(const std::vector<Tenant>& tenants) {
    Json rows = Json::array();
    for (const auto& t : tenants) rows.push_back(tenant_row_json(t));
    Json j = Json::object();
    j["version"] = 1;
    j["tenants"] = std::move(rows);
    return j;
}

Json tenant_view_json(const Tenant& t) {
    Json j = tenant_identity_json(t);
    j["createdBy"] = json_or_null(t.created_by);
    j["label"] = json_or_null(t.label);
    return j;
}

bool tenant_matches(const Tenant& tenant, const std::optional<std::string>& person, std::string_view workspace) {
    return tenant.workspace == workspace && tenant.created_by == person;
}

// ---- The file ---------------------------------------------------------------------------------

fs::path tenants_path(const fs::path& state_dir) { return host_dir(state_dir) / "tenants.json"; }

TenantsRecord tenants_record(const fs::path& state_dir) {
    const fs::path path = tenants_path(state_dir);
    TenantsRecord r;
    auto text = host_file_read(path, r.status);
    // No text covers both a missing and an unreadable file; host_file_read has left in r.status
    // which of them it was.
    if (!text) return r;
    auto parsed = parse_tenants_file(*text);
    if (!parsed) {
        const std::string& why = parsed.error().message;
        // Text that does not parse gets the same kind as a file that cannot be read, which is what
        // makes tenants_decide refuse to replace it. The message carries the path, the last member
        // the bare reason.
        r.status = {HostFileStatus::Kind::Unreadable, fmt::format("{}: {}", path.string(), why), why};
        return r;
    }
    r.tenants = std::move(parsed->tenants);
    return r;
}

std::vector<Tenant> load_tenants(const fs::path& state_dir) { return tenants_record(state_dir).tenants; }

bool tenants_file_exists(const fs::path& state_dir) {
    std::error_code ec;
    // Looks at the name itself, so a dangling link counts as present. When the look fails for want
    // of permission the type is `none`, not `not_found`, and the answer is true.
    const auto st = fs::symlink_status(tenants_path(state_dir), ec);
    // A name that cannot be looked at (no permission on `host`, say) may well hold rows.
    return st.type() != fs::file_type::not_found;
}

Result<void> tenants_decide(const fs::path& state_dir, const TenantsDecision& decide) {
    const fs::path path = tenants_path(state_dir);
    // Taken before the read: a row added by another process between an unlocked read and the write
    // would be lost.
    auto lock = store_write_lock(path);
    if (!lock) return fail(lock.error());
    TenantsRecord r = tenants_record(state_dir);
    // The rows are empty in this case, so going on would replace the file with just what `decide`
    // adds. A missing file is not refused, which lets the first tenancy create it.
    if (r.status.kind == HostFileStatus::Kind::Unreadable) return fail(host_file_overwrite_refusal(path, r.status));
    // `decide` edits a copy in memory, so returning its failure here drops whatever it had already
    // changed.
    if (auto decided = decide(r.tenants); !decided) return decided;
    return host_file_replace(path, json_pretty(tenants_file_json(r.tenants)) + "\n");
}

Result<void> tenants_update(const fs::path& state_dir, const TenantsChange& change) {
    return tenants_decide(state_dir, [&](std::vector<Tenant>& rows) -> Result<void> {
        change(rows);
        return {};
    });
}

namespace {

// The account is compared on top of tenant_matches. If a person's tenancy of the same workspace
// moved from account a to account b, a caller still holding the row with a finds nothing and
// cannot act on its successor.
std::vector<Tenant>::iterator tenant_row_of(std::vector<Tenant>& rows, const Tenant& seen) {
    return std::find_if(rows.begin(), rows.end(), [&](const Tenant& row) {
        return tenant_matches(row, seen.created_by, seen.workspace) && row.os_user == seen.os_user;
    });
}

}  // namespace

std::string tenancy_gone_text(const Tenant& seen) {
    return fmt::format("the tenancy for {} ({}) was removed — it is no longer on this host",
                       terminal_safe_line(seen.workspace), terminal_safe_line(seen.os_user));
}

// Takes no lock, so the answer stays current only while the caller holds tenant_row_lock for the
// account.
std::optional<Tenant> tenant_row_now(const fs::path& state_dir, const Tenant& seen) {
    std::vector<Tenant> rows = load_tenants(state_dir);
    auto it = tenant_row_of(rows, seen);
    if (it == rows.end()) return std::nullopt;
    return *it;
}

namespace {

// `host/.tenant-<16 hex digits>.lock`: a digest of the account, so that no name in the file (which
// a hand edit could make anything) becomes a path.
Result<fs::path> tenant_row_lock_path(const fs::path& state_dir, std::string_view os_user) {
    // The digest must come out the same in each process, or two of them would lock different files
    // for one account; that is why it is computed here and not with std::hash. Unsigned
    // multiplication wraps by definition. An empty name leaves the start value, giving
    // `.tenant-cbf29ce484222325.lock`. Two accounts with equal digests would merely wait for each
    // other.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : os_user) h = (h ^ c) * 0x100000001b3ULL;
    const fs::path path = tenants_path(state_dir).parent_path() / fmt::format(".tenant-{:016x}.lock", h);
    // A turn may be taken before anything was stored, when the `host` directory does not exist
    // yet.
    if (auto made = plat::create_missing_dirs(path.parent_path()); !made) return fail(made.error());
    return path;
}

}  // namespace

Result<plat::SharedFileLock> tenant_row_lock(const fs::path& state_dir, std::string_view os_user) {
    auto path = tenant_row_lock_path(state_dir, os_user);
    if (!path) return fail(path.error());
    return plat::lock_file_at(*path);
}

Result<std::optional<plat::SharedFileLock>> tenant_row_try_lock(const fs::path& state_dir, std::string_view os_user) {
    auto path = tenant_row_lock_path(state_dir, os_user);
    if (!path) return fail(path.error());
    return plat::try_lock_file_at(*path);
}

Result<void> tenant_row_update(const fs::path& state_dir, const Tenant& seen, const TenantRowAct& act) {
    return tenants_decide(state_dir, [&](std::vector<Tenant>& rows) -> Result<void> {
        auto it = tenant_row_of(rows, seen);
        if (it == rows.end())
            return fail(tenancy_gone_text(seen));
        auto drop = act(*it);
        if (!drop) return fail(drop.error());
        // Erased only after `act` has returned, since it works on a reference into this vector.
        // Edits made by an `act` that answers true go with the row.
        if (*drop) rows.erase(it);
        return {};
    });
}

// The rows on file are read for the refusal only and then discarded, so `tenants` must be the
// complete list.
Result<void> save_tenants(const fs::path& state_dir, const std::vector<Tenant>& tenants) {
    return tenants_update(state_dir, [&](std::vector<Tenant>& rows) { rows = tenants; });
}

Result<void> upsert_tenant(const fs::path& state_dir, const Tenant& tenant) {
    return tenants_update(state_dir, [&](std::vector<Tenant>& rows) {
        for (auto& row : rows)
            if (tenant_matches(row, tenant.created_by, tenant.workspace)) {
                // The new row replaces the old one whole, its account and suspension reason
                // included; a caller that wants to keep a field must copy it into `tenant` first.
                row = tenant;
                return;
            }
        rows.push_back(tenant);
    });
}

// Finding no row to drop is a success, so a repeated removal does no harm.
Result<void> remove_tenant_rows(const fs::path& state_dir, std::string_view workspace,
                                const std::optional<std::string>& created_by) {
    return tenants_update(state_dir, [&](std::vector<Tenant>& rows) {
        std::erase_if(rows, [&](const Tenant& row) { return tenant_matches(row, created_by, workspace); });
    });
}

std::vector<Tenant> tenants_of_workspace(const fs::path& state_dir, std::string_view workspace) {
    std::vector<Tenant> rows = load_tenants(state_dir);
    std::erase_if(rows, [&](const Tenant& row) { return row.workspace != workspace; });
    return rows;
}

std::optional<std::set<std::string>> claimed_accounts(const std::vector<Tenant>& tenants, bool file_exists) {
    // A readable file with an empty list gives nothing too, as the two arguments cannot tell it
    // from a broken one. Only a file that does not exist yields an empty set.
    if (tenants.empty() && file_exists) return std::nullopt;
    std::set<std::string> accounts;
    // Rows in the state Removed count as well: their accounts are kept, so the names are still
    // taken.
    for (const auto& t : tenants) accounts.insert(t.os_user);
    return accounts;
}

// ---- Model egress of hosted machines ----------------------------------------------------------

HostEgress host_egress_policy(const fs::path& state_dir) {
    const HostConfigRecord r = host_config_record(state_dir);
    // Only an unreadable config falls through to local-only; with any other status the mode in the
    // record stands, without a warning.
    if (r.status.kind != HostFileStatus::Kind::Unreadable) return {r.config.egress, std::nullopt};
    return {mesh::EgressPolicy::LocalOnly,
            fmt::format("this host's config could not be read ({}), so its egress policy is being enforced as "
                        "'local-only'. An unreadable policy must not resolve to the permissive one — fix the file "
                        "to restore the setting you chose.",
                        r.status.message)};
}

std::vector<mesh::EgressDecision> egress_decisions_for(mesh::EgressPolicy mode, const std::vector<std::string>& agents,
                                                       const std::optional<std::string>& anthropic_base_url,
                                                       const std::optional<std::string>& openai_base_url) {
    std::vector<mesh::EgressDecision> out;
    out.reserve(agents.size());
    for (const auto& agent : agents)
        out.push_back(mesh::model_egress_remedy(mode, agent, anthropic_base_url, openai_base_url));
    return out;
}

}  // namespace tarn::hosting
