/*
 * Finds and reclaims what this host created but no tenant record claims any more. provider_sweep
 * hands the set of claimed accounts to the backend, which removes the rest, while the orphans verb
 * lists accounts by kind and destroys only the one that is named. Both depend on the tenant list
 * being readable, since a thing counts as orphaned by its absence from that list. The two command
 * coroutines only parse flags and build the context or backend; the real work runs on the blocking
 * pool.
 */
#include "hosting/provider/sweep.hpp"

#include <span>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/ids/machine.hpp"
#include "hosting/config.hpp"
#include "hosting/helper/client.hpp"
#include "hosting/helper/homes.hpp"
#include "hosting/helper/verbs.hpp"
#include "hosting/provider/report.hpp"
#include "hosting/provider/tenants.hpp"
#include "hosting/tenants/file.hpp"
#include "platform/files.hpp"

namespace tarn::hosting {

namespace asio = boost::asio;

// The backend comes as a factory and the output as a callback, so the caller decides when a
// backend is built and where text goes. The refusal, the dry run and the sweep are tried in that
// order, so a dry run also reveals an unreadable tenant file.
Result<void> provider_sweep(const std::filesystem::path& state_dir, bool dry_run,
                            const std::function<std::shared_ptr<TenantHomes>()>& backend,
                            const std::function<void(std::string_view)>& say) {
    const std::optional<std::set<std::string>> claimed =
        claimed_accounts(load_tenants(state_dir), tenants_file_exists(state_dir));
    if (!claimed)
        return failf("refusing to sweep: {} exists but no tenant could be read from it. A sweep decides what    "
                     "          to remove by ABSENCE from that list, so an unreadable store would remove every tenant "
                     "             on this computer.",
                     tenant_one_line(tenants_path(state_dir).string()));
    say(fmt::format("tenants this host claims: {}\n", claimed->size()));
    // Returns before backend() is called, so a dry run builds no backend and shows only the number
    // of claimed tenants, not the objects a real run would remove.
    if (dry_run) {
        say("--dry-run: nothing was removed. Re-run without it to reclaim.\n");
        return {};
    }
    // claimed is known to hold a set at this point. The backend keeps what is in it, so narrowing
    // the set, for instance by leaving out removed tenants, would put their retained accounts up
    // for removal.
    auto reclaimed = backend()->sweep_orphans(claimed);
    if (!reclaimed) return fail(reclaimed.error());
    if (reclaimed->empty()) {
        say("nothing to reclaim — every object this host owns is claimed by a tenant.\n");
        return {};
    }
    say(fmt::format("reclaimed {} object(s):\n", reclaimed->size()));
    for (const std::string& name : *reclaimed) say(fmt::format("  {}\n", tenant_one_line(name)));
    return {};
}

// Sorts the rows into three lists and prints a section only for a list that has entries, apart
// from the orphan verdict. The heading counts every row, including live ones that are not listed:
// two live, one orphan and one mapped give a heading of 4 and two sections of 1.
std::string orphan_report_text(const HostAccounts& inv) {
    std::vector<std::string> orphans, mapped, retained;
    for (const HostAccountRow& r : inv.rows) {
        const std::string account = tenant_one_line(r.account);
        const std::string detail = tenant_one_line(r.detail.value_or(""));
        switch (r.kind) {
            case HostAccountKind::Orphan: orphans.push_back(fmt::format("  {}\n", account)); break;
            case HostAccountKind::Mapped: mapped.push_back(fmt::format("  {}  (mapped to {})\n", account, detail)); break;
            case HostAccountKind::Tombstone:
                retained.push_back(fmt::format("  {}  (workspace {})\n", account, detail));
                break;
            case HostAccountKind::Live: break;
        }
    }
    std::string out = fmt::format("Accounts in the {}* namespace on this host: {}\n", kTenantAccountPrefix,
                                  inv.rows.size());
    // An inventory that could not be enumerated must not read as a clean result. The text
    // `Orphans: none` is therefore reserved for the readable case, and orphans that were found
    // anyway are still listed below.
    if (!inv.readable) {
        out += "  (getent did not enumerate the passwd database on this host — on macOS it never\n"
               "   does, and on LDAP/SSSD it may filter or page. This is NOT 'there are none':\n"
               "   accounts may exist that this report cannot see.)\n";
        if (orphans.empty())
            out += "\nOrphans: cannot say — the account list above is empty because this host did not\n"
                   "  enumerate, not because nothing is here. Nothing can be reclaimed without a list.\n";
    } else if (orphans.empty()) {
        out += "\nOrphans: none. Every account here is claimed by a tenancy or a tombstone.\n";
    }
    if (!orphans.empty()) {
        out += fmt::format("\nOrphans — no tenancy claims these ({}):\n", orphans.size());
        for (const auto& line : orphans) out += line;
        out += "\n  An orphan is an account this host created and then lost the record of, so it is\n"
               "  also UN-DESTROYABLE by the normal path: with no row saying we created it, a new\n"
               "  enrollment adopts it and refuses to destroy it thereafter.\n"
               "  Reclaim one with:  tarn provider orphans --destroy <account>\n"
               "\n"
               "  DO THIS BEFORE anyone re-runs the create that failed. A retry ADOPTS the leftover\n"
               "  account and writes a row, and with no row to inherit from it records as adopted —\n"
               "  so the account stops being reclaimable AND drops off this report at the same\n"
               "  moment. The window closes on whoever moves first, and it is usually the user.\n";
    }
    if (!mapped.empty()) {
        out += fmt::format("\nMapped — an administrator bound these, and their user has not enrolled yet ({}):\n",
                           mapped.size());
        for (const auto& line : mapped) out += line;
        out += "\n  NOT orphans. They have no tenant row only because nobody has enrolled against\n"
               "  them yet, and destroying one would delete an account an administrator set up.\n";
    }
    if (!retained.empty()) {
        out += fmt::format("\nRetained — tombstones holding an account on purpose ({}):\n", retained.size());
        for (const auto& line : retained) out += line;
        out += "\n  These are NOT orphans and are not reclaimable here. The account is held so the\n"
               "  departed tenant's files are not handed to somebody else. End one deliberately:\n"
               "    tarn provider remove <workspace> --destroy\n";
    }
    return out;
}

// Three results drive the caller: nothing means print the report, a name means destroy that
// account, and an empty string means --destroy came without one. The name may be attached to the
// flag or follow as the second positional, since the first is the verb. A bare `orphans --destroy`
// gives the empty string.
std::optional<std::string> orphan_destroy_target(const ParsedWords& parsed) {
    const std::span<const FlagPair> flags(parsed.flags);
    if (!args_has_flag(flags, "destroy")) return std::nullopt;
    if (auto value = args_value_of(flags, "destroy"); value && !value->empty()) return value;
    if (parsed.positionals.size() > 1) return parsed.positionals[1];
    return std::string();
}

asio::awaitable<Result<void>> provider_sweep_command(ParsedWords parsed) {
    const bool dry_run = args_has_flag(std::span<const FlagPair>(parsed.flags), "dry-run");
    auto work = [dry_run]() -> Result<void> {
        const std::filesystem::path state_dir = home_dir();
        // Captures state_dir by reference, which holds because provider_sweep calls it before this
        // worker returns. The configuration is read only when the factory runs, so a refused sweep
        // or a dry run never loads it.
        auto backend = [&state_dir] {
            const HostConfig config = load_host_config(state_dir);
            return tenant_backend_for(config.provider, std::make_shared<const HostHelper>(host_helper_path()),
                                      state_dir, machine_id());
        };
        auto say = [](std::string_view text) { plat::print_out(text); };
        return provider_sweep(state_dir, dry_run, backend, say);
    };
    co_return co_await run_blocking(std::move(work));
}

asio::awaitable<Result<void>> provider_orphans_command(ParsedWords parsed) {
    // Needs a stored login even for the plain report, unlike the sweep, which builds its backend
    // from local state.
    auto ctx = provider_host_context();
    if (!ctx) co_return fail(ctx.error());
    std::optional<std::string> target = orphan_destroy_target(parsed);
    // Copies the context into the worker; the copy shares ownership of the tenant homes, so they
    // live until the work is done.
    auto work = [c = *ctx, target]() -> Result<void> {
        const HostAccounts inventory = host_accounts(c.state_dir);
        if (target) {
            if (target->empty()) return fail("usage: tarn provider orphans [--destroy <account>]");
            // The account is judged against the inventory taken just above, so kinds such as
            // mapped or retained are available when deciding whether it may be reclaimed.
            return reclaim_orphan(*c.homes, inventory, *target);
        }
        plat::print_out(orphan_report_text(inventory));
        return {};
    };
    co_return co_await run_blocking(std::move(work));
}

}  // namespace tarn::hosting
