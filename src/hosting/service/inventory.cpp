/*
 * Lists the host's tenant accounts, says what binds each one, and destroys an account that nothing
 * binds. host_accounts reads the tenant rows and the configuration, takes names from `getent
 * passwd` or the container tenant directories, and passes each name to classify_host_account.
 * reclaim_orphan works from that finished inventory and does not class the account again, so a
 * caller should take the inventory just before the reclaim. Its refusals by kind come first, then
 * the check that the bindings were readable, then the daemon's stop, and last the destruction.
 */
#include "hosting/service/inventory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/debugfmt.hpp"
#include "base/text.hpp"
#include "hosting/helper/verbs.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

std::string_view host_account_kind_word(HostAccountKind kind) {
    switch (kind) {
        case HostAccountKind::Live: return "live";
        case HostAccountKind::Tombstone: return "tombstone";
        case HostAccountKind::Mapped: return "mapped";
        case HostAccountKind::Orphan: return "orphan";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new kind is left out.
    return "orphan";
}

HostAccountRow classify_host_account(std::string_view account, const std::vector<Tenant>& tenants,
                                     const HostConfig& config) {
    HostAccountRow row{HostAccountKind::Orphan, std::nullopt, std::string(account)};
    auto first = std::find_if(tenants.begin(), tenants.end(), [&](const Tenant& t) { return t.os_user == account; });
    // A tenant row decides before any mapping is looked at, even a removed row. With a removed row
    // for `tarnkit-a` in workspace `w1` and a mapping from `u1` to `tarnkit-a`, the result is
    // Tombstone with detail `w1`, not Mapped with `u1`. A live row leaves the detail empty.
    if (first != tenants.end()) {
        if (first->state != TenantState::Removed) {
            row.kind = HostAccountKind::Live;
        } else {
            row.kind = HostAccountKind::Tombstone;
            row.detail = first->workspace;
        }
        return row;
    }
    for (const auto& [user, mapped] : config.mappings) {
        if (mapped != account) continue;
        row.kind = HostAccountKind::Mapped;
        row.detail = user;
        break;
    }
    return row;
}

HostAccounts host_accounts_from(std::string_view passwd, const std::vector<Tenant>& tenants,
                                const HostConfig& config) {
    HostAccounts out;
    for (const auto& line : split(passwd, '\n')) {
        const auto fields = split(line, ':');
        // A usual passwd line splits into seven fields; an empty or cut-off line has fewer than
        // six and is passed over.
        if (fields.size() < 6) continue;
        // Set by any well-formed line, before the prefix test, so a host with no tenant accounts
        // still counts as read and its empty list can be believed.
        out.readable = true;
        if (fields[0].starts_with(kTenantAccountPrefix))
            out.rows.push_back(classify_host_account(fields[0], tenants, config));
    }
    // The removal of duplicates below compares neighbours only, so it needs this order. Which of
    // two equal names survives does not matter: the class depends on the name, the rows and the
    // configuration, so both are the same.
    std::sort(out.rows.begin(), out.rows.end(),
              [](const HostAccountRow& a, const HostAccountRow& b) { return a.account < b.account; });
    // An account the name service lists twice (a local file and a directory, say) is one account.
    auto same = std::ranges::unique(out.rows, {}, &HostAccountRow::account);
    out.rows.erase(same.begin(), same.end());
    return out;
}

std::vector<std::string> container_tenant_dirs(const fs::path& state_dir) {
    std::vector<std::string> names;
    const fs::path root = state_dir / "tenants";
    // O_NOFOLLOW refuses a `tenants` entry that is itself a link, so the listing cannot be led to
    // another directory.
    plat::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return names;
    // closedir closes the descriptor its stream was made from. The stream therefore gets a
    // duplicate, and `dir` keeps its own for the fstatat calls, which resolve each name relative
    // to the opened directory.
    DIR* listing = ::fdopendir(::dup(dir.get()));
    if (!listing) return names;
    while (const dirent* e = ::readdir(listing)) {
        const std::string name = e->d_name;
        // This also drops the `.` and `..` entries that readdir returns.
        if (name.empty() || name.starts_with('.')) continue;
        struct stat st{};
        // Judged without following: a link in the directory is no tenant's data.
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            names.push_back(name);
    }
    ::closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

HostAccounts host_accounts(const fs::path& state_dir) {
    const TenantsRecord tenants = tenants_record(state_dir);
    const HostConfigRecord config = host_config_record(state_dir);
    HostAccounts out;
    if (config.config.provider == HostProvider::Container) {
        // A container tenant is its directory under `tenants`: one a provisioning cut short left
        // behind (with the enroller's token in it) has no row and is an orphan like an account.
        out.readable = true;
        for (const std::string& name : container_tenant_dirs(state_dir))
            out.rows.push_back(classify_host_account(name, tenants.tenants, config.config));
    } else {
        plat::SpawnOptions o;
        o.argv = {"getent", "passwd"};
        o.in = plat::Stdio::null;
        auto ran = plat::run_capture(std::move(o));
        // With no rows, reclaim_orphan finds no name to act on, so the binding flag has no effect
        // in this result.
        if (!ran || !ran->status.success()) return HostAccounts{{}, false, true};
        // Fields such as the comment field may hold bytes that are not UTF-8; they are replaced
        // before the text is split.
        out = host_accounts_from(utf8_lossy(ran->out), tenants.tenants, config.config);
    }
    out.bindings_known = tenants.status.kind != HostFileStatus::Kind::Unreadable &&
                         config.status.kind != HostFileStatus::Kind::Unreadable;
    return out;
}

Result<void> reclaim_orphan(TenantHomes& homes, const HostAccounts& inventory, std::string_view name) {
    const std::string q = debug_quoted(name);
    auto row = std::find_if(inventory.rows.begin(), inventory.rows.end(),
                            [&](const HostAccountRow& r) { return r.account == name; });
    if (row == inventory.rows.end())
        return failf("no {}* account named {} on this host (run `tarn provider orphans` for the list)",
                     kTenantAccountPrefix, q);
    const std::string detail = row->detail.value_or("");
    switch (row->kind) {
        case HostAccountKind::Live:
            return failf("{} belongs to a live tenancy, not an orphan — end it with `tarn provider remove <workspace>`",
                         q);
        case HostAccountKind::Tombstone:
            return failf("{} is a retained tombstone for workspace {}, not an orphan. Its account is held "
                         "deliberately; end it with `tarn provider remove {} --destroy`, which drops the account and "
                         "the row together",
                         q, debug_quoted(detail), detail);
        case HostAccountKind::Mapped:
            return failf("{} is bound to {} by an administrator's mapping, not an orphan — it has no tenant row only "
                         "because that user has not enrolled yet. Remove the mapping first with `tarn provider map {}` "
                         "if that is really what you want",
                         q, debug_quoted(detail), detail);
        case HostAccountKind::Orphan: break;
    }
    // Unread rows or mappings make every bound account look like an orphan.
    if (!inventory.bindings_known)
        return failf("refusing to reclaim {}: this host's tenants file or configuration could not be read, so "
                     "whether a tenancy or a mapping still holds the account cannot be told",
                     q);
    // An orphan has no tenant row to fill a whole key from, so the home is looked up by its
    // account name. The result has two levels: an error ends the reclaim here, while a successful
    // lookup may still find no home.
    auto home = homes.find_home(TenantKey{"", std::string(name), ""});
    if (!home) return fail(home.error());
    if (*home) {
        // No tenancy holds it, so its daemon serves nobody: stopped first, so that it ends the way a
        // daemon is meant to end (the removal then ends whatever else of the account still runs).
        auto status = homes.daemon_status(**home);
        if (status && status->running) {
            if (auto stopped = homes.set_running(**home, TenantRun::stop, 0); !stopped)
                return failf("{} has a RUNNING daemon that could not be stopped ({}) — stop it with `sudo {} "
                             "__host_helper stop-daemon {} {}` and retry",
                             q, stopped.error().message, kHelperProgramPath, name, (*home)->state_dir.string());
            (void)plat::write_standard_output(fmt::format("Stopped the daemon of orphaned account {}.\n", q));
        }
    }
    // This runs whether or not a home was found, so an account left without one is removed too. It
    // comes after the stop, because a daemon that is known to be running and cannot be stopped
    // must leave the account in place.
    if (auto destroyed = homes.destroy_by_name(name); !destroyed) return destroyed;
    (void)plat::write_standard_output(fmt::format("Destroyed orphaned account {} and its home directory.\n", q));
    return {};
}

}  // namespace tarn::hosting
