// The root-run side of hosting: `tarn __host_helper <verb> <arguments...>`, the one way the host's
// unprivileged daemon gets tenant accounts created, adopted and removed, files placed in their
// homes, their daemons started, stopped and inspected, their mesh link asked about, and the helper
// program itself replaced. One process per operation, one line of compact JSON on standard output
// per reply; a refusal is "error: <message>" on standard error and exit status 1.
//
// Root here is reachable by the admin account (and every process it runs, its agents included)
// through one password-less sudoers line, so each verb is narrow on purpose:
// - only `tarnkit-*` accounts and the names root listed in /etc/tarn/hostd-accounts are acted on,
//   and never one with a uid below 1000;
// - everything that touches a tenant's home (creating directories, writing, setting modes, reading
//   its daemon's files) runs in a child that has become the account, so a link or a race inside a
//   home the tenant controls can only reach what the tenant could reach itself;
// - the helper program is only ever replaced by a `tarn` file that root installed.
//
// The request and reply shapes below are what the host's caller side builds and reads. Functions
// here are thread-safe; the verbs block their caller (one short operation per process).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/process.hpp"
#include "hosting/helper/tenanthomes.hpp"

namespace tarn::hosting {

// ---- Fixed places -----------------------------------------------------------------------------

// Where `tarn provider install-helper` puts the helper and `reinstall-self` replaces it.
inline constexpr std::string_view kHelperProgramPath = "/usr/local/lib/tarn/tarn-hostd";
// The tenant program when the helper's own file is gone.
inline constexpr std::string_view kTenantProgramPath = "/usr/local/bin/tarn";
// Accounts of other names that root allows the helper to use, one per line.
inline constexpr std::string_view kHelperAccountsList = "/etc/tarn/hostd-accounts";
// Where root's tools are looked up, and the PATH every tool and tenant command the helper starts
// gets: never the caller's, which would choose the program root runs.
inline constexpr std::string_view kSystemToolPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// The prefix of accounts the host creates (and alone may destroy).
inline constexpr std::string_view kTenantAccountPrefix = "tarnkit-";

// ---- Records ----------------------------------------------------------------------------------

// `ensure-user`'s reply: members in this order, all four required when read.
struct UserInfo {
    std::string name;
    uint32_t uid = 0;
    std::string home;
    bool created = false;  // this call made the account
};
Json user_info_json(const UserInfo& u);
Result<UserInfo> user_info_from_json(const Json& j);

// `daemon-status`'s reply. `pid` and `detail` are left out when absent; `idleStopped` is always
// written by this build, `harnesses` only when the tenant's harness list could be read.
// (DaemonStatus is the tenant-home record, in tenanthomes.hpp; the host's views of a status, with
// only `running`, `pid` and `detail`, are `daemon_status_json` of hostops.hpp.)
Json daemon_status_reply_json(const DaemonStatus& s);
// A reply that is not an object with a boolean `running` is an error (callers read it as stopped).
Result<DaemonStatus> daemon_status_from_json(const Json& j);

// ---- Account names and look-up ----------------------------------------------------------------

// 1 to 31 bytes, starting with a-z or "_", then a-z, 0-9, "-" and "_", and none of the reserved
// system names; the refusal names the rule broken.
Result<void> validate_account_name(std::string_view name);

// One `getent passwd` line.
struct AccountEntry {
    std::string name;
    uint32_t uid = 0;
    std::optional<uint32_t> gid;  // nothing when the line's group field does not parse
    std::string home;
};
// Parses the fields of a passwd line; nothing with fewer than six fields or a uid that does not parse.
std::optional<AccountEntry> parse_passwd_line(std::string_view line);
// `getent passwd <name>`, run as whoever calls; nothing when it fails or the line does not parse.
std::optional<AccountEntry> lookup_account(std::string_view name);

// Whether the helper may use an account of this (valid) name: the host's own prefix, or listed in
// `list_path` (a regular file that root alone can write, in directories root alone can write;
// any other file is read as an empty list). Lines are trimmed; blank ones and `#` comments skipped.
bool helper_account_allowed(std::string_view name,
                            const std::filesystem::path& list_path = std::filesystem::path(kHelperAccountsList));

// ---- Paths ------------------------------------------------------------------------------------

// The checks that need no file system: absolute, and no ".." component.
Result<void> path_shape_check(const std::filesystem::path& path);

// Whether `path` lies inside `home`, compared component by component after both are resolved
// through links (the path through its nearest existing ancestor): absolute, no "..", inside. The
// refusal is the text the verbs print.
Result<void> path_inside_home(const std::filesystem::path& path, const std::filesystem::path& home);

// Removes the home an account has, before the account itself goes, so that a removal cut short
// leaves an account whose home is what is left to prove and remove, never a home no account names.
// Only what is proved the account's: its passwd home, absolute and not "/", a directory (a link
// there is refused, never followed) owned by the account's uid and on its parent's file system;
// inside it links are removed, not followed, and nothing on another file system is touched. A home
// that is not there is done.
Result<void> remove_account_home(const AccountEntry& account);

// Proves that `path` is something root alone controls: every directory from "/" down and the
// entry itself are no links, owned by root, and writable by nobody but root (a group-writable
// entry passes only for group root). The refusal says which entry and why.
Result<void> root_only_path(const std::filesystem::path& path);

// A system tool (getent, useradd, userdel, runuser, visudo) with standard input empty and an
// environment of PATH (`kSystemToolPath`) and LANG only.
plat::SpawnOptions system_tool(std::vector<std::string> argv);

// geteuid() == 0: this platform's elevation.
bool process_is_elevated();

// The program a tenant's daemon runs: this program's file, else /usr/local/bin/tarn, else the
// name "tarn" for the search path. Tenants run the helper's build.
std::string tenant_program_path();

// ---- The helper's entry -----------------------------------------------------------------------

// `tarn __host_helper` with the words after it, as they came (no flag parsing). The reply line is
// written to standard output; a refusal is the error.
boost::asio::awaitable<Result<void>> host_helper_command(std::vector<std::string> words);

// The same verbs with their fixed places moved, for tests: the allow list and the helper target.
struct HelperPlaces {
    std::filesystem::path accounts_list{kHelperAccountsList};
    std::filesystem::path helper_target{kHelperProgramPath};
};
// Runs one verb and gives its reply (Json null for the help page), without printing it. `input` is
// what `write-file` writes; nothing reads standard input (only that verb, only once its first
// checks passed).
boost::asio::awaitable<Result<Json>> host_helper_run(std::vector<std::string> words, HelperPlaces places,
                                                     std::optional<std::string> input);

}  // namespace tarn::hosting
