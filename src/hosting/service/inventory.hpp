// The host's `tarnkit-*` accounts, each classed against the tenancy rows and the administrator's
// mappings, and the reclaim of one that is truly an orphan. An account can outlive its tenancy (a
// tenancy removed without its account, an interrupted provisioning, a hand-edited tenants file);
// reclaiming removes it, but only after every check that it is bound to nothing and idle passed.
//
// Blocking (it runs `getent` and the tenant backend); thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "hosting/config.hpp"
#include "hosting/helper/tenanthomes.hpp"
#include "hosting/tenants/file.hpp"

namespace tarn::hosting {

// live: a row names it and is not removed; tombstone: the first row naming it is removed; mapped:
// no row, but a mapping's value; orphan: none of these.
enum class HostAccountKind : uint8_t { Live, Tombstone, Mapped, Orphan };

// "live", "tombstone", "mapped", "orphan".
std::string_view host_account_kind_word(HostAccountKind kind);

struct HostAccountRow {
    HostAccountKind kind = HostAccountKind::Orphan;
    // The tombstone's workspace, or the mesh user id a mapping binds to the account.
    std::optional<std::string> detail;
    std::string account;

    bool operator==(const HostAccountRow&) const = default;
};

struct HostAccounts {
    std::vector<HostAccountRow> rows;  // sorted by account name, byte by byte
    // The account list was read: without it an empty `rows` says nothing.
    bool readable = false;
    // The tenants file and the configuration were read (or are absent). When not, a bound account
    // may be listed as an orphan, so none is reclaimed.
    bool bindings_known = true;
};

// How one account is bound, first match wins.
HostAccountRow classify_host_account(std::string_view account, const std::vector<Tenant>& tenants,
                                     const HostConfig& config);

// The accounts of `getent passwd` output (lines of six or more fields), `tarnkit-*` only, classed.
HostAccounts host_accounts_from(std::string_view passwd, const std::vector<Tenant>& tenants,
                                const HostConfig& config);

// Runs `getent passwd` and classes the accounts against the state directory's tenants and
// configuration; with the container provider the tenant directories take the accounts' place.
// Never fails: an account list that cannot be listed gives no rows, not readable.
HostAccounts host_accounts(const std::filesystem::path& state_dir);
// The directories (not links, not dot names) of `<state_dir>/tenants`, sorted: the container
// tenants on this host, whether or not a row names them. Nothing when it cannot be listed.
std::vector<std::string> container_tenant_dirs(const std::filesystem::path& state_dir);

// Destroys the account `name` when the inventory says it is an orphan whose daemon is not running,
// then prints "Destroyed orphaned account …" on standard output. Every refusal comes before
// anything is removed.
Result<void> reclaim_orphan(TenantHomes& homes, const HostAccounts& inventory, std::string_view name);

}  // namespace tarn::hosting
