// The host service: the methods through which callers on the mesh ask about this host, enroll
// machines on it and manage the machines it hosts for them. It is reached two ways: the public
// enrollment service `tarnkit-host-<machine id>-enroll` (anyone in any workspace may call it; the
// caller is whoever placed the call) and eight admin methods of the machine service (the caller
// acts as the host's owner). Both end in `host_rpc_dispatch`, which checks the surface, reads the
// arguments and runs one method.
//
// Every method reads the host configuration and the tenants file afresh and reaches tenant homes
// through the context's backend, so the dispatcher blocks: callers on the event loop run it on the
// blocking pool (`enrollment_call` does). It keeps no state; a method that changes a tenancy does
// it in one turn on the row (its lock, `tenant_turn`), and the tenants file's own lock keeps
// concurrent writers from losing rows. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "hosting/config.hpp"
#include "hosting/helper/tenanthomes.hpp"
#include "hosting/tenants/file.hpp"
#include "mesh/mesh.hpp"

namespace tarn::hosting {

// What every host call runs against; built from the host configuration and the stored login, and
// shared read-only by the calls that use it.
struct HostContext {
    std::string machine_id;
    std::string server;  // of the stored login
    std::filesystem::path state_dir;
    std::optional<std::string> workspace;  // the stored token's `workspace` claim
    // The host's owner: the machine's `sharing.owner`, else the stored token's `sub`. Unknown, no
    // caller administers the host.
    std::optional<std::string> owner;
    std::shared_ptr<TenantHomes> homes;
};

// Whom a host call acts for. On the machine surface `user` is the owner and `ws` is absent.
struct HostCaller {
    std::optional<std::string> user;
    std::optional<std::string> ws;  // never empty
    std::optional<std::string> token_subject;  // set only once a supplied machine token was verified
    std::optional<std::vector<std::string>> orgs;  // absent when the call carried no attestation
};

// One call: its method, the service it was addressed to (absent when none) and its positional
// arguments.
struct HostCall {
    std::string method;
    std::optional<std::string> service_id;
    Json args = Json::array();
};

// The enrollment service's methods, in the order it advertises them and `hostInfo` lists them.
inline constexpr std::array<std::string_view, 8> kEnrollmentMethods = {
    "hostInfo", "createTenant", "provisionTail", "provisionCancel",
    "tenantStatus", "suspendTenant", "resumeTenant", "removeTenant"};
// The host methods the machine service offers at the admin level, in its table's order.
inline constexpr std::array<std::string_view, 8> kHostMachineMethods = {
    "listTenants", "tenantStatus", "suspendTenant", "resumeTenant",
    "removeTenant", "setHostOrg", "listHostAccounts", "destroyHostAccount"};

// "tarnkit-host-<machine id>-enroll".
std::string host_enroll_service_id(std::string_view machine_id);
// The operating system and processor this program was built for: "linux"; "x86_64" or "aarch64".
std::string_view host_platform_word();
std::string_view host_arch_word();

// The enrollment service's registration record: id, name, config (public, wakeable) and the method
// list as its schema. `label` is the host configuration's.
Json host_enroll_descriptor(std::string_view machine_id, const std::optional<std::string>& label);

// ---- The context ------------------------------------------------------------------------------

// The context of this host when it offers hosting (enabled, not the external provider, a login
// stored), else nothing. `sharing_owner` is the machine's `sharing.owner`; without it the stored
// token's `sub` is the owner. A helper that is not usable is reported on standard error and the
// context is still given, since calls that need no helper can be answered. Blocks.
std::shared_ptr<const HostContext> host_context(std::string_view machine_id,
                                                const std::optional<std::string>& sharing_owner,
                                                const std::filesystem::path& state_dir);

// Why there is no context, from the configuration read again: hosting off (or the container
// provider), the external provider (naming the enrollment service), no login, or not usable.
std::string host_context_refusal(std::string_view machine_id, const std::filesystem::path& state_dir);

// ---- Arguments --------------------------------------------------------------------------------

// The first positional argument when it is an object, else an empty object.
Json host_args_object(const Json& args);
// The member's text only when it is a JSON string.
std::optional<std::string> json_arg_string(const Json& args, std::string_view key);
// The string elements of the member when it is an array, others skipped; else empty.
std::vector<std::string> json_arg_strings(const Json& args, std::string_view key);
// A flag counts only when the member is JSON true.
bool json_arg_flag(const Json& args, std::string_view key);
// `job`, else `jobId`, each only as a string.
std::optional<std::string> json_arg_job(const Json& args);
// A JSON non-negative integer, else 0.
uint64_t json_arg_since(const Json& args);

// ---- Callers and tenancy rows -----------------------------------------------------------------

// Both the caller's id and the owner are known and equal, byte for byte.
bool caller_is_host_admin(const HostContext& ctx, const std::optional<std::string>& user);
// The caller calls from that workspace (present, not empty, equal).
bool caller_workspace_is(const HostCaller& caller, std::string_view workspace);
// The enroller's id, or the refusal: no authenticated identity, no verified token, or a token of
// someone else.
Result<std::string> caller_identity_check(const HostCaller& caller);
// The row's `createdBy` and the id are both present and equal.
bool tenant_user_is(const Tenant& row, const std::optional<std::string>& user);
// The administrator sees every row; others the rows they created and those of their workspace.
bool tenant_visible_to_caller(const HostContext& ctx, const HostCaller& caller, const Tenant& row);
// The one row a call about `workspace` (and, when given, whose machine it is) means, or the refusal
// ("no tenant for workspace …", "not your tenant", or the request to say whose).
Result<Tenant> find_caller_tenant(const HostContext& ctx, const HostCaller& caller, std::string_view workspace,
                                  const std::optional<std::string>& user);
// The row's view, with `accountCreatedByHost` for the administrator only.
Json tenant_json(const Tenant& row, bool admin);
// Why a removed tenancy cannot be resumed (or suspended).
std::string tenancy_removed_text(std::string_view workspace);
// Why a row whose provisioning never finished may not be started or resumed; nothing for a tenancy.
std::optional<std::string> tenancy_unfinished_refusal(const Tenant& row);
// The mark a suspend leaves on a row that was being provisioned.
inline constexpr std::string_view kSuspendedWhileProvisioning = "suspended while provisioning";
// Suspends (stop) or resumes (start) a tenancy in one turn on its row: under the row's lock it
// reads the row, refuses a removed tenancy (and a resume of an unfinished one), opens the existing
// home (creating nothing: a gone account is the refusal), stops or starts the daemon and writes the
// state, before another verb or pass may decide on the row. A suspend of a row being provisioned
// hands its mark over instead. A resume clears the host's own suspension. The row as written.
Result<Tenant> tenant_run_turn(TenantHomes& homes, const std::filesystem::path& state_dir, const Tenant& seen,
                               TenantRun run, uint64_t idle_timeout_secs);
// Ends a tenancy in one turn on its row: the tombstone, then the backend (stopping its daemon; with
// `destroy`, removing the account the host made), then, with `destroy`, the row dropped. The home
// is only looked up, never created. Nothing is recorded when the backend refused an adopted
// account's removal; a row that is gone is the answer that the tenancy was removed.
Result<void> end_tenancy(TenantHomes& homes, const std::filesystem::path& state_dir, const Tenant& seen, bool destroy);

// ---- Dispatch ---------------------------------------------------------------------------------

// Runs one host call: the surface check, the method by its exact name, and the method's reply or
// its one-line refusal. Blocks; an exception of a backend escapes to the caller, which reports it.
Result<Json> host_rpc_dispatch(const HostContext& ctx, const HostCall& call, const HostCaller& caller);

// "host call panicked: <what>": the answer when the dispatcher threw.
std::string host_call_panicked_text(std::string_view what);

// The dispatcher on the blocking pool, an escaping exception turned into the panicked text.
boost::asio::awaitable<Result<Json>> host_rpc_dispatch_blocking(std::shared_ptr<const HostContext> ctx,
                                                                HostCall call, HostCaller caller);

// The caller of an enrollment call: the frame's user, its workspace when not empty, its orgs.
HostCaller enrollment_caller(const mesh::MeshIncomingCall& call);

// One call to the enrollment service, answered with the dispatcher's reply.
boost::asio::awaitable<Result<Json>> enrollment_call(mesh::MeshIncomingCall call,
                                                     std::shared_ptr<const HostContext> ctx);

}  // namespace tarn::hosting
