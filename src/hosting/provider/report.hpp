// The two read-only reports of `tarn provider`: `list` (also `ls`, `status`: the host, its
// enrollment service and every tenant with its daemon) and `doctor` (everything hosting depends
// on, one labelled line a fact, with what to run where something is missing); the context the
// verbs that talk to tenants build first; and the container-access report, which says whether the
// accounts hosted here can reach the container runtime.
//
// Neither report changes anything. An unreadable setting prints its warning and the report goes
// on with defaults; only `list` can fail as a whole, when this computer is not logged in. The
// tenant calls block; the reports run them on the blocking pool. Runs once per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "hosting/helper/client.hpp"
#include "hosting/provider/command.hpp"
#include "hosting/helper/tenanthomes.hpp"

namespace tarn::hosting {

// What the provider verbs that talk to tenants need: who is logged in here, where things are and
// the tenant homes of the configured provider.
struct ProviderHostContext {
    std::string server;
    std::string workspace;
    std::optional<std::string> owner;  // the token's `sub`
    std::filesystem::path state_dir;
    HelperProgram helper;
    std::string machine_id;
    std::shared_ptr<TenantHomes> homes;
};

// Fails with "not logged in — …" without a stored credential, or when its token names no workspace.
Result<ProviderHostContext> provider_host_context();

// ---- Container access of hosted accounts ------------------------------------------------------

struct AccountAccess {
    std::string account;
    bool reaches_runtime = false;
};

struct ContainerAccessFacts {
    std::vector<AccountAccess> accounts;  // the active tenants', in file order
    std::optional<std::string> socket;
    std::optional<std::string> group;
    std::optional<std::string> sandbox_image;
    bool containers = false;
    HostPlatform platform = HostPlatform::Linux;
};

// The name of group `gid` in an /etc/group text.
std::optional<std::string> group_name_of(uint32_t gid, std::string_view group_text);
// Whether `account` belongs to group `gid`: as its primary group in an /etc/passwd text, or as a
// listed member in an /etc/group text.
bool account_in_group(std::string_view account, uint32_t gid, std::string_view passwd_text,
                      std::string_view group_text);

// The facts of this computer for the tenants of `state_dir`.
ContainerAccessFacts host_os_accounts(const std::filesystem::path& state_dir, bool containers);

// The report's lines, without newlines (some hold one inside).
std::vector<std::string> container_access_report(const ContainerAccessFacts& facts);

// What the verbs print when hosting is off, without the final newline.
inline constexpr std::string_view kHostingOffText =
    "\nHosting is OFF on this computer (`tarn provider enable` to turn it on).\nUntil then the enrollment service "
    "above is NOT registered: an invite link reaches the page and\nthe page cannot reach this host, so everyone who "
    "opens it is refused.";

// ---- The verbs --------------------------------------------------------------------------------

boost::asio::awaitable<Result<void>> provider_status();
boost::asio::awaitable<Result<void>> provider_doctor();

}  // namespace tarn::hosting
