// `tarn provider sweep` and `tarn provider orphans`: what hosting leaves behind on this computer.
// A sweep removes backend objects (containers and their networks) that no tenancy row claims; the
// orphan report lists the `tarnkit-*` accounts and which of them nothing claims, and reclaims one.
//
// Both decide by absence from the tenants file, so neither acts on a store it could not read or an
// account list it could not enumerate: a report path removes nothing. Blocking; thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/result.hpp"
#include "hosting/service/inventory.hpp"
#include "hosting/helper/tenanthomes.hpp"

namespace tarn::hosting {

// Sweeps what the state directory's tenants do not claim. `backend` is built only when something
// is really removed, so a dry run touches no backend.
Result<void> provider_sweep(const std::filesystem::path& state_dir, bool dry_run,
                            const std::function<std::shared_ptr<TenantHomes>()>& backend,
                            const std::function<void(std::string_view)>& say);

// The account report of an inventory: the namespace count, the caveat when the account list could
// not be enumerated, then orphans, mapped and retained accounts.
std::string orphan_report_text(const HostAccounts& inventory);

// The account `orphans --destroy` names: the flag's own value, else the word after the verb.
std::optional<std::string> orphan_destroy_target(const ParsedWords& parsed);

// Runs `tarn provider sweep` and `tarn provider orphans` (the first positional is the verb).
boost::asio::awaitable<Result<void>> provider_sweep_command(ParsedWords parsed);
boost::asio::awaitable<Result<void>> provider_orphans_command(ParsedWords parsed);

}  // namespace tarn::hosting
