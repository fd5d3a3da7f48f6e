/*
 * Answers the calls through which mesh users and the host's administrator enroll, inspect,
 * suspend, resume and end tenancies. enrollment_call turns a mesh call into a caller, proves the
 * token of a createTenant, and hands the work to the blocking pool, where host_rpc_dispatch loads
 * the configuration and picks a handler from one table. Handlers that act on one tenancy get its
 * row from find_caller_tenant, which also decides whether the caller may see it. Changes to that
 * row are made within a tenant_turn, and the row the turn returns replaces the one read earlier.
 * Tenancies and settings are read from the state directory on each call, not cached here.
 */
#include "hosting/service/methods.hpp"

#include <algorithm>
#include <exception>
#include <functional>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/credentials/jwt.hpp"
#include "hosting/service/enroll.hpp"
#include "hosting/helper/client.hpp"
#include "hosting/helper/homes.hpp"
#include "hosting/tenants/ops.hpp"
#include "hosting/service/inventory.hpp"
#include "platform/process.hpp"

namespace tarn::hosting {

namespace {

// One method's inputs: the context, the caller, the arguments object and the configuration loaded
// once for the whole call.
struct HostMethodCall {
    // All four members are borrowed from host_rpc_dispatch's frame and parameters, so a handler
    // must not keep them, or hand them to work that outlives the call.
    const HostContext& ctx;
    const HostCaller& caller;
    const Json& args;
    const HostConfig& config;
};

using HostMethodFn = std::function<Result<Json>(const HostMethodCall&)>;

struct HostMethodRow {
    std::string_view name;
    HostMethodFn run;
};

bool service_is_enrollment_method(std::string_view method) {
    return std::find(kEnrollmentMethods.begin(), kEnrollmentMethods.end(), method) != kEnrollmentMethods.end();
}

size_t service_existing_tenants(const std::vector<Tenant>& rows) {
    // Removed rows stay in the file as tombstones, so the number of rows alone would count ended
    // tenancies too.
    return size_t(std::count_if(rows.begin(), rows.end(),
                                [](const Tenant& t) { return t.state != TenantState::Removed; }));
}

Result<Json> service_host_info(const HostMethodCall& c) {
    // The admission check is run for this very caller, so `mayEnroll` and `refusal` answer the
    // person asking and can differ between two callers of the same host. An empty result means
    // admitted, and the reply then carries no `refusal` key.
    const std::optional<std::string> refusal =
        enrollment_admission(c.config, c.caller.user, c.caller.orgs, c.ctx.owner);
    Json methods = Json::array();
    for (std::string_view m : kEnrollmentMethods) methods.push_back(m);
    Json r = Json::object();
    r["hostId"] = c.ctx.machine_id;
    r["label"] = json_or_null(c.config.label);
    r["platform"] = host_platform_word();
    r["arch"] = host_arch_word();
    r["org"] = json_or_null(host_org(c.config));
    r["mayEnroll"] = !refusal.has_value();
    r["capabilities"] = Json::array({"machine"});
    r["runtime"] = "daemon";
    r["tenantCount"] = service_existing_tenants(load_tenants(c.ctx.state_dir));
    r["provider"] = host_provider_word(c.config.provider);
    r["methods"] = std::move(methods);
    r["ts"] = now_ms();
    if (refusal) r["refusal"] = *refusal;
    return r;
}

Result<Json> service_set_host_org(const HostMethodCall& c) {
    // Checked before the argument is read or the file is locked, so a refused caller changes
    // nothing.
    if (!caller_is_host_admin(c.ctx, c.caller.user))
        return fail("only this host's administrator may change who this computer is shared with");
    // A missing `org`, or one that is not text, is treated like empty text, not refused.
    const std::optional<std::string> org = normalize_org_slug(json_arg_string(c.args, "org").value_or(""));
    // Only `org` changes, under the file's lock, so a setting changed since this call read the
    // file is not written back over.
    HostConfig written = c.config;
    auto changed = host_config_update(c.ctx.state_dir, [&](HostConfig& cfg) -> Result<void> {
        cfg.org = org;
        // Copies out the configuration as it stands under the lock. The reply is built from this
        // copy, because c.config was loaded before the lock and may hold older settings.
        written = cfg;
        return {};
    });
    if (!changed) return fail(changed.error());
    Json r = Json::object();
    r["org"] = json_or_null(host_org(written));
    r["admitsNobody"] = host_is_unshared(written);
    r["existingTenants"] = service_existing_tenants(load_tenants(c.ctx.state_dir));
    r["appliesTo"] = "machines created from now on; existing ones keep running";
    return r;
}

Result<Json> service_list_tenants(const HostMethodCall& c) {
    const bool admin = caller_is_host_admin(c.ctx, c.caller.user);
    Json views = Json::array();
    for (const Tenant& row : load_tenants(c.ctx.state_dir)) {
        // Rows the caller may not see are left out without a word; the reply does not say how many
        // there were.
        if (!tenant_visible_to_caller(c.ctx, c.caller, row)) continue;
        Json view = tenant_json(row, admin);
        // A status that cannot be read leaves the row without one; the listing still answers.
        if (row.state != TenantState::Removed && c.ctx.homes)
            if (auto status = tenant_daemon_status(*c.ctx.homes, row)) view["daemon"] = daemon_status_json(*status);
        views.push_back(std::move(view));
    }
    Json r = Json::object();
    r["tenants"] = std::move(views);
    r["admin"] = admin;
    return r;
}

// The pointer is borrowed from the context, so it is good only while the caller holds that
// context.
Result<TenantHomes*> service_homes(const HostContext& ctx) {
    if (!ctx.homes) return fail("this host has no tenant homes");
    return ctx.homes.get();
}

Result<Json> service_tenant_status(const HostMethodCall& c) {
    auto workspace = json_arg_string(c.args, "workspace");
    if (!workspace) return fail("tenantStatus requires {workspace}");
    auto row = find_caller_tenant(c.ctx, c.caller, *workspace, json_arg_string(c.args, "user"));
    if (!row) return fail(row.error());
    const bool admin = caller_is_host_admin(c.ctx, c.caller.user);
    // An ended tenancy is answered from its row alone. Returning before the backend is asked for
    // means this works even on a host without tenant homes.
    if (row->state == TenantState::Removed) return tenant_json(*row, admin);
    auto homes = service_homes(c.ctx);
    if (!homes) return fail(homes.error());
    auto status = tenant_daemon_status(**homes, *row);
    // Unlike in the listing, an unreadable daemon status fails the whole call, because that status
    // is what was asked for.
    if (!status) return fail(status.error());
    Json view = tenant_json(*row, admin);
    view["daemon"] = daemon_status_json(*status);
    return view;
}

Result<Json> service_set_state(const HostMethodCall& c, TenantRun run) {
    auto workspace = json_arg_string(c.args, "workspace");
    if (!workspace) return fail("requires {workspace}");
    auto row = find_caller_tenant(c.ctx, c.caller, *workspace, json_arg_string(c.args, "user"));
    if (!row) return fail(row.error());
    // An early answer from a row read without a turn. tenant_run_turn tests the state again on the
    // row it holds, since the tenancy may end between the two.
    if (row->state == TenantState::Removed) return fail(tenancy_removed_text(*workspace));
    auto homes = service_homes(c.ctx);
    if (!homes) return fail(homes.error());
    auto done = tenant_run_turn(**homes, c.ctx.state_dir, *row, run, c.config.idle_timeout_sec);
    if (!done) return fail(done.error());
    return tenant_json(*done, caller_is_host_admin(c.ctx, c.caller.user));
}

Result<Json> service_remove_tenant(const HostMethodCall& c) {
    auto workspace = json_arg_string(c.args, "workspace");
    if (!workspace) return fail("removeTenant requires {workspace}");
    auto row = find_caller_tenant(c.ctx, c.caller, *workspace, json_arg_string(c.args, "user"));
    if (!row) return fail(row.error());
    const bool destroy = json_arg_flag(c.args, "destroy");
    // Seeing a tenancy is enough to end it, but not to destroy its account. A user who created the
    // row, but is neither administrator nor calling from the tenancy's own workspace, can remove
    // with `destroy` false and is refused with it true. The test uses the row's workspace and
    // precedes any backend work.
    if (destroy && !caller_is_host_admin(c.ctx, c.caller.user) && !caller_workspace_is(c.caller, row->workspace))
        return fail("only the host administrator, or the machine's own workspace, may destroy an account and its "
                    "home directory");
    auto homes = service_homes(c.ctx);
    if (!homes) return fail(homes.error());
    if (auto ended = end_tenancy(**homes, c.ctx.state_dir, *row, destroy); !ended) return fail(ended.error());
    Json r = Json::object();
    r["removed"] = *workspace;
    r["destroyed"] = destroy;
    return r;
}

// The wire words differ from host_account_kind_word in one place: a tombstone is called `retained`
// here. Clients see these words, so the two functions cannot be swapped for each other.
std::string_view service_account_kind(HostAccountKind kind) {
    switch (kind) {
        case HostAccountKind::Live: return "live";
        case HostAccountKind::Tombstone: return "retained";
        case HostAccountKind::Mapped: return "mapped";
        case HostAccountKind::Orphan: break;
    }
    return "orphan";
}

Result<Json> service_list_host_accounts(const HostMethodCall& c) {
    if (!caller_is_host_admin(c.ctx, c.caller.user)) return fail("only this host's administrator may list its accounts");
    const HostAccounts inventory = host_accounts(c.ctx.state_dir);
    Json rows = Json::array();
    for (const HostAccountRow& a : inventory.rows) {
        Json row = Json::object();
        row["osUser"] = a.account;
        row["kind"] = service_account_kind(a.kind);
        if (a.kind == HostAccountKind::Tombstone) row["workspace"] = json_or_null(a.detail);
        if (a.kind == HostAccountKind::Mapped) row["meshUser"] = json_or_null(a.detail);
        rows.push_back(std::move(row));
    }
    Json r = Json::object();
    r["accounts"] = std::move(rows);
    // Lets a client tell a host without tenant accounts from one whose list could not be read:
    // both give an empty `accounts`, but the second has `enumerated` false.
    r["enumerated"] = inventory.readable;
    return r;
}

Result<Json> service_destroy_host_account(const HostMethodCall& c) {
    if (!caller_is_host_admin(c.ctx, c.caller.user)) return fail("only this host's administrator may destroy an account");
    auto account = json_arg_string(c.args, "osUser");
    if (!account) return fail("destroyHostAccount requires {osUser}");
    auto homes = service_homes(c.ctx);
    if (!homes) return fail(homes.error());
    // Taken afresh for this call, so the orphan decision rests on the present rows and mappings,
    // not on a listing the administrator saw earlier.
    const HostAccounts inventory = host_accounts(c.ctx.state_dir);
    if (auto reclaimed = reclaim_orphan(**homes, inventory, *account); !reclaimed) return fail(reclaimed.error());
    Json r = Json::object();
    r["destroyed"] = *account;
    return r;
}

// The twelve host methods, matched by exact name.
const std::vector<HostMethodRow>& service_method_table() {
    // Built once, on first use, with thread-safe initialisation, and constant afterwards, so
    // dispatches on several pool threads can read it without a lock. The names are views of string
    // literals, which live as long as the program.
    static const std::vector<HostMethodRow> table = {
        {"hostInfo", service_host_info},
        {"createTenant", [](const HostMethodCall& c) { return create_tenant_now(c.ctx, c.caller, c.args, c.config); }},
        {"provisionTail", [](const HostMethodCall& c) { return provision_tail(c.ctx, c.caller, c.args); }},
        {"provisionCancel", [](const HostMethodCall& c) { return provision_cancel(c.ctx, c.caller, c.args); }},
        {"tenantStatus", service_tenant_status},
        {"suspendTenant", [](const HostMethodCall& c) { return service_set_state(c, TenantRun::stop); }},
        {"resumeTenant", [](const HostMethodCall& c) { return service_set_state(c, TenantRun::start); }},
        {"removeTenant", service_remove_tenant},
        {"setHostOrg", service_set_host_org},
        {"listTenants", service_list_tenants},
        {"listHostAccounts", service_list_host_accounts},
        {"destroyHostAccount", service_destroy_host_account},
    };
    return table;
}

}  // namespace

// The descriptor publishes this id and host_rpc_dispatch compares incoming calls with it, so both
// must go through this function. For machine `m1` it is `tarnkit-host-m1-enroll`.
std::string host_enroll_service_id(std::string_view machine_id) {
    return fmt::format("tarnkit-host-{}-enroll", machine_id);
}

std::string_view host_platform_word() { return "linux"; }

// Chosen when the program is built, not by asking the running machine; a build for any target
// other than aarch64 gives `x86_64`.
std::string_view host_arch_word() {
#if defined(__aarch64__)
    return "aarch64";
#else
    return "x86_64";
#endif
}

Json host_enroll_descriptor(std::string_view machine_id, const std::optional<std::string>& label) {
    Json config = Json::object();
    config["type"] = "tarnkit-host";
    config["surface"] = "enroll";
    config["hostId"] = machine_id;
    config["label"] = json_or_null(label);
    config["platform"] = host_platform_word();
    config["arch"] = host_arch_word();
    config["wakeable"] = true;
    config["visibility"] = "public";
    Json schema = Json::array();
    // The same list decides in host_rpc_dispatch what this surface accepts, so the advertised
    // methods and the permitted ones change together.
    for (std::string_view m : kEnrollmentMethods) schema.push_back(m);
    Json d = Json::object();
    d["id"] = host_enroll_service_id(machine_id);
    d["name"] = fmt::format("Tarnkit Host enrollment ({})", machine_id);
    d["config"] = std::move(config);
    d["schema"] = std::move(schema);
    return d;
}

std::shared_ptr<const HostContext> host_context(std::string_view machine_id,
                                                const std::optional<std::string>& sharing_owner,
                                                const std::filesystem::path& state_dir) {
    const HostConfig config = load_host_config(state_dir);
    // A null context means there is nothing to serve enrollment with. A disabled host and one that
    // leaves hosting to an external provisioner end here, before the stored login is read.
    if (!config.enabled || config.provider == HostProvider::External) return nullptr;
    auto creds = attached_credentials_load(state_dir);
    if (!creds) {
        log_line("[host] hosting is enabled but this machine is not logged in; enrollment unavailable");
        return nullptr;
    }
    auto ctx = std::make_shared<HostContext>();
    ctx->machine_id = std::string(machine_id);
    ctx->server = creds->server;
    ctx->state_dir = state_dir;
    ctx->workspace = jwt_workspace_claim(creds->token);
    ctx->owner = sharing_owner;
    // Without a sharing owner, the `sub` of the machine's own login becomes the owner. If the
    // token's claims cannot be read either, the owner stays empty, and caller_is_host_admin is
    // then false for everybody.
    if (!ctx->owner)
        if (auto claims = jwt_claims(creds->token)) ctx->owner = json_str(*claims, "sub");
    const HelperProgram program = host_helper_path();
    if (auto why = host_privileged_path_ready(program.path, process_is_elevated())) {
        log_line(fmt::format("[host] hosting is enabled but NOT usable: {}", *why));
        log_line("[host] enrollment will be refused until this is fixed; the machine itself is unaffected.");
    }
    ctx->homes = tenant_backend_for(config.provider, std::make_shared<const HostHelper>(program), state_dir,
                                    std::string(machine_id));
    return ctx;
}

// Reads the configuration and the login again instead of being told a reason by host_context, so
// the text describes the files as they are when it is asked. The first matching reason is
// returned.
std::string host_context_refusal(std::string_view machine_id, const std::filesystem::path& state_dir) {
    const HostConfig config = load_host_config(state_dir);
    if (!config.enabled || config.provider == HostProvider::Container)
        return "this computer is not offering hosting (`tarn provider enable` to turn it on)";
    if (config.provider == HostProvider::External)
        return fmt::format("this computer delegates hosting to an external provisioner — manage machines through the "
                           "service that holds `{}`, not through this daemon",
                           host_enroll_service_id(machine_id));
    if (!attached_credentials_load(state_dir))
        return "hosting is enabled but this computer is not logged in — run `tarn login`";
    return "hosting is enabled but not usable on this computer — run `tarn provider doctor`";
}

Json host_args_object(const Json& args) {
    // The arguments arrive as a list whose first element is the named-argument object; later
    // elements are ignored. A bare object, an empty list or another first element gives an empty
    // object, so each handler then reports its own missing argument.
    if (args.is_array() && !args.empty() && args[0].is_object()) return args[0];
    return Json::object();
}

std::optional<std::string> json_arg_string(const Json& args, std::string_view key) {
    return json_str(args, key);
}

std::vector<std::string> json_arg_strings(const Json& args, std::string_view key) {
    std::vector<std::string> out;
    if (!args.is_object()) return out;
    auto it = args.find(key);
    // An absent key and a value that is not a list both give an empty result; elements that are
    // not text are skipped one by one.
    if (it == args.end() || !it->is_array()) return out;
    for (const Json& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

bool json_arg_flag(const Json& args, std::string_view key) {
    if (!args.is_object()) return false;
    auto it = args.find(key);
    // Only a JSON true counts. The text "true" or the number 1 reads as false, so `destroy` is not
    // switched on by a loosely typed value.
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> json_arg_job(const Json& args) {
    // `job` wins when both spellings are present.
    if (auto job = json_arg_string(args, "job")) return job;
    return json_arg_string(args, "jobId");
}

uint64_t json_arg_since(const Json& args) {
    if (!args.is_object()) return 0;
    auto it = args.find("since");
    if (it == args.end()) return 0;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    // The sign is tested before the cast, because a negative number would turn into a huge cursor
    // that hides every line. Negative, fractional and non-numeric values fall through to 0, which
    // is below the first line's seq of 1 and so asks for all the kept lines.
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return uint64_t(it->get<int64_t>());
    return 0;
}

bool caller_is_host_admin(const HostContext& ctx, const std::optional<std::string>& user) {
    // Both sides must be present, so an absent user never equals an absent owner.
    return user && ctx.owner && *user == *ctx.owner;
}

bool caller_workspace_is(const HostCaller& caller, std::string_view workspace) {
    // The test for empty text keeps a caller without a workspace from matching a row whose
    // workspace is empty.
    return caller.ws && !caller.ws->empty() && *caller.ws == workspace;
}

Result<std::string> caller_identity_check(const HostCaller& caller) {
    // The caller must have a name before the token is compared with it. The order sets which
    // refusal is seen: no identity first, then a token without a verified subject, then a token of
    // somebody else. User `u1` with a token whose subject is `u2` gets the last one, naming both.
    if (!caller.user || caller.user->empty() || *caller.user == "anonymous")
        return fail("enrollment requires an authenticated mesh identity");
    if (!caller.token_subject) return fail("the supplied machine token could not be verified");
    if (*caller.token_subject != *caller.user)
        return failf("the supplied machine token belongs to {}, but you are signed in as {}", *caller.token_subject,
                     *caller.user);
    return *caller.user;
}

bool tenant_user_is(const Tenant& row, const std::optional<std::string>& user) {
    // A row without a recorded creator belongs to no user, even when the caller has no user
    // either.
    return row.created_by && user && *row.created_by == *user;
}

bool tenant_visible_to_caller(const HostContext& ctx, const HostCaller& caller, const Tenant& row) {
    // Any one of three ties is enough: being the host's administrator, having created the row, or
    // calling from the tenancy's workspace.
    return caller_is_host_admin(ctx, caller.user) || tenant_user_is(row, caller.user) ||
           caller_workspace_is(caller, row.workspace);
}

Result<Tenant> find_caller_tenant(const HostContext& ctx, const HostCaller& caller, std::string_view workspace,
                                  const std::optional<std::string>& user) {
    std::vector<Tenant> rows = tenants_of_workspace(ctx.state_dir, workspace);
    // A named user narrows the rows to that user's. Without one, the caller's own row wins at
    // once. Say a workspace has rows by `u1` and `u2`: `u1` naming nobody gets the `u1` row, while
    // an administrator who created neither is asked to say whose, and gets the second row by
    // naming `u2`.
    if (user) {
        std::erase_if(rows, [&](const Tenant& t) { return !tenant_user_is(t, user); });
    } else {
        for (const Tenant& t : rows)
            if (tenant_user_is(t, caller.user)) return t;
    }
    // Applied after the narrowing, so naming another user opens no row the caller could not see
    // anyway.
    std::erase_if(rows, [&](const Tenant& t) { return !tenant_visible_to_caller(ctx, caller, t); });
    if (rows.empty()) {
        // Only callers with a claim on the workspace learn that it has no matching tenant. Others
        // get the same words whether rows exist or not, so they cannot probe for tenancies.
        if (caller_is_host_admin(ctx, caller.user) || caller_workspace_is(caller, workspace))
            return failf("no tenant for workspace {}", workspace);
        return fail("not your tenant");
    }
    if (rows.size() == 1) return rows.front();
    return failf("workspace {} has several machines on this host — say whose with {{user: \"<mesh user>\"}} "
                 "(listTenants shows them)",
                 workspace);
}

Json tenant_json(const Tenant& row, bool admin) {
    Json view = tenant_view_json(row);
    if (admin) view["accountCreatedByHost"] = row.account_created_by_host;
    return view;
}

std::string tenancy_removed_text(std::string_view workspace) {
    return fmt::format("the tenancy for {} was removed — its account and home are retained, but it must be "
                       "re-enrolled (resuming it would restore a tenancy that never re-passed this host's "
                       "enrollment policy)",
                       workspace);
}

Result<Tenant> tenant_run_turn(TenantHomes& homes, const std::filesystem::path& state_dir, const Tenant& seen,
                               TenantRun run, uint64_t idle_timeout_secs) {
    auto turn = tenant_turn(state_dir, seen);
    if (!turn) return fail(turn.error());
    // From here on the turn's row counts, not `seen`, which was read before the turn was held and
    // may be out of date.
    const Tenant& now = turn->row;
    if (now.state == TenantState::Removed) return fail(tenancy_removed_text(now.workspace));
    if (run == TenantRun::start)
        if (auto unfinished = tenancy_unfinished_refusal(now)) return fail(*unfinished);
    Tenant done;
    // Only a stop gets this far with the mark set, as a start was refused just above. That is why
    // `run` can be passed on unchanged, with no idle timeout.
    if (now.provisioning) {
        // Suspended while it is provisioned: whatever the provisioning started is stopped, and the
        // mark changes hands, so the provisioning finishes nothing and the row stays an unfinished
        // one that only a new enrollment completes.
        if (auto found = tenant_helper_call(homes, now); found && *found) (void)homes.set_running(**found, run, 0);
        // Written even when the stop above found no home or failed, so the row is suspended in
        // either case. The callback's false keeps the row in the file, and `done` is copied inside
        // it so that the caller gets the row as changed.
        auto marked = tenant_row_update(state_dir, now, [&](Tenant& row) -> Result<bool> {
            row.state = TenantState::Suspended;
            row.provisioning = std::string(kSuspendedWhileProvisioning);
            done = row;
            return false;
        });
        if (!marked) return fail(marked.error());
        return done;
    }
    auto home = tenant_existing_home(homes, now);
    if (!home) return fail(home.error());
    // A tenant that stopped itself for idleness would otherwise stay stopped after the host's next
    // restart, although it was just resumed.
    if (run == TenantRun::start) clear_idle_stop_marker(home->state_dir);
    // The daemon is switched before the row is written, so a failed switch returns here and the
    // row keeps the state it had.
    if (auto set = homes.set_running(*home, run, idle_timeout_secs); !set) return fail(set.error());
    auto recorded = tenant_row_update(state_dir, now, [&](Tenant& row) -> Result<bool> {
        row.state = run == TenantRun::start ? TenantState::Active : TenantState::Suspended;
        // The owner's resume is the answer to the host's own suspension: its count starts afresh.
        if (run == TenantRun::start) {
            row.suspended_for.reset();
            row.id_taken_at.reset();
        }
        done = row;
        return false;
    });
    if (!recorded) return fail(recorded.error());
    return done;
}

namespace {

// The returned flag tells tenant_row_update whether to delete the row: false leaves a tombstone,
// true drops it. Clearing the provisioning mark matters for the tombstone, which would otherwise
// still read as an unfinished enrollment.
Result<bool> tenancy_ended_on_row(Tenant& now, bool drop) {
    now.state = TenantState::Removed;
    now.provisioning.reset();
    return drop;
}

}  // namespace

Result<void> end_tenancy(TenantHomes& homes, const std::filesystem::path& state_dir, const Tenant& seen, bool destroy) {
    // One turn on the row: no verb or pass decides on it until the tenancy has ended.
    auto turn = tenant_turn(state_dir, seen);
    if (!turn) return fail(turn.error());
    // Decisions use the row held by the turn; `seen` only served to find it.
    const Tenant& now = turn->row;
    // Ending a tenancy never creates the account it ends; an account already gone has nothing to stop.
    auto home = tenant_helper_call(homes, now);
    // An error means the home could not be determined and ends the call before the row is touched.
    // A successful lookup without a home goes on, and the steps on the account are skipped.
    if (!home) return fail(home.error());
    // An account the host did not create is stopped and then refused by the backend, with the row
    // left as it was.
    if (*home && destroy && !(*home)->created_by_host) return homes.destroy_home(**home, destroy);
    // The tombstone first: should this be cut short, what is left is an ended tenancy whose daemon
    // every pass stops.
    if (auto out = tenant_row_update(state_dir, now, [](Tenant& row) { return tenancy_ended_on_row(row, false); });
        !out)
        return out;
    if (*home)
        if (auto gone = homes.destroy_home(**home, destroy); !gone) {
            // The row is already a tombstone by now. A plain removal passes on the backend's
            // message alone; a destroy also says that the tenancy has ended and how to finish,
            // since a later `--destroy` can still find the row.
            if (!destroy) return fail(gone.error());
            return failf("{}\nThe tenancy for {} is ended and nothing starts it again; `tarn provider remove {} "
                         "--destroy --yes` finishes destroying its account.",
                         gone.error().message, terminal_safe(now.workspace), terminal_safe(now.workspace));
        }
    // The second write is what drops the row, and only for a destroy, after the account is gone.
    // Dropping it earlier would leave an account that no row names, which the inventory would list
    // as an orphan. Without `destroy` this writes the same tombstone again.
    return tenant_row_update(state_dir, now, [&](Tenant& row) { return tenancy_ended_on_row(row, destroy); });
}

std::optional<std::string> tenancy_unfinished_refusal(const Tenant& row) {
    // The mark is the text of the last step, and its mere presence means unfinished. A tenancy
    // suspended during provisioning keeps a mark too, so resuming it is refused here until it is
    // enrolled again.
    if (!row.provisioning) return std::nullopt;
    return fmt::format("the tenancy for {0} was never finished — its provisioning stopped part-way (last step: {1}); "
                       "enroll it again, or end it with `tarn provider remove {0} --destroy`",
                       row.workspace, *row.provisioning);
}

Result<Json> host_rpc_dispatch(const HostContext& ctx, const HostCall& call, const HostCaller& caller) {
    // Loaded once, so the admission, provider and timeout settings a handler sees all come from
    // one reading of the file.
    const HostConfig config = load_host_config(ctx.state_dir);
    const Json args = host_args_object(call.args);
    // The restriction applies only to calls addressed to the enrollment service. A call with
    // another service id, or with none, may reach every method in the table, and the handlers' own
    // checks on the caller then decide.
    if (call.service_id && *call.service_id == host_enroll_service_id(ctx.machine_id) &&
        !service_is_enrollment_method(call.method))
        return failf("'{}' is not available on the enrollment surface", call.method);
    for (const HostMethodRow& row : service_method_table())
        if (row.name == call.method) return row.run(HostMethodCall{ctx, caller, args, config});
    return failf("unknown host method '{}'", call.method);
}

std::string host_call_panicked_text(std::string_view what) { return fmt::format("host call panicked: {}", what); }

boost::asio::awaitable<Result<Json>> host_rpc_dispatch_blocking(std::shared_ptr<const HostContext> ctx,
                                                                HostCall call, HostCaller caller) {
    // Capturing by reference works because the parameters are taken by value and live in the
    // coroutine's frame, which stays alive until the awaited work ends. Exceptions are caught
    // inside the job, so a throwing handler becomes an ordinary error reply.
    auto run = [&ctx, &call, &caller]() -> Result<Json> {
        try {
            return host_rpc_dispatch(*ctx, call, caller);
        } catch (const std::exception& e) {
            return fail(host_call_panicked_text(e.what()));
        } catch (...) {
            return fail(host_call_panicked_text("an unknown exception"));
        }
    };
    co_return co_await run_blocking(run);
}

HostCaller enrollment_caller(const mesh::MeshIncomingCall& call) {
    // token_subject stays unset, because the call's own word for it proves nothing;
    // enrollment_call fills it in after the token was verified. An empty workspace is stored as
    // absent.
    HostCaller caller;
    caller.user = call.user;
    if (call.ws && !call.ws->empty()) caller.ws = call.ws;
    caller.orgs = call.orgs;
    return caller;
}

boost::asio::awaitable<Result<Json>> enrollment_call(mesh::MeshIncomingCall call,
                                                     std::shared_ptr<const HostContext> ctx) {
    HostCaller caller = enrollment_caller(call);
    const std::string method = call.method.value_or("");
    // The arguments are copied, not moved, as the createTenant branch still reads call.args.
    HostCall host_call{method, call.service_id, call.args};
    if (method == "createTenant") {
        // The supplied machine token is proven against the server before anything else runs; a
        // caller without one is refused by the identity check for want of a verified subject.
        const Json args = host_args_object(call.args);
        std::string workspace = json_arg_string(args, "workspace").value_or("");
        std::string token = json_arg_string(args, "token").value_or("");
        if (!workspace.empty() && !token.empty()) {
            auto subject = co_await verify_machine_token(ctx, std::move(workspace), std::move(token));
            if (!subject) co_return fail(subject.error());
            caller.token_subject = *subject;
        }
        // The job path answers here, so it skips both the dispatcher and the enrollment record
        // below.
        if (json_arg_flag(args, "async")) co_return co_await create_tenant_job(ctx, caller, call.args);
    }
    // Kept aside because `caller` is moved into the dispatch before the record needs the name.
    const std::optional<std::string> enroller = caller.user;
    Result<Json> reply = co_await host_rpc_dispatch_blocking(ctx, std::move(host_call), std::move(caller));
    if (method == "createTenant" && reply && reply->is_object())
        if (auto machine_id = json_str(*reply, "machineId")) co_await enrollment_record(ctx, *machine_id, enroller);
    // The reply was settled before the record was sent, so telling the server cannot change what
    // the caller gets; it only delays it.
    co_return reply;
}

}  // namespace tarn::hosting
