#include "hosting/service/provision.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "foundation/credentials/jwt.hpp"
#include "foundation/ids/project.hpp"
#include "hosting/helper/client.hpp"
#include "hosting/helper/verbs.hpp"
#include "hosting/tenants/file.hpp"
#include "hosting/tenants/ops.hpp"
#include "session/pi/start.hpp"

namespace tarn::hosting {

namespace {

constexpr std::string_view kProvisionAccountPrefix = "tarnkit-";
constexpr size_t kProvisionWorkspacePartMax = 14;
constexpr size_t kProvisionSlugMax = 64;

bool provision_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string provision_trim_dashes(std::string_view s) {
    while (!s.empty() && s.front() == '-') s.remove_prefix(1);
    while (!s.empty() && s.back() == '-') s.remove_suffix(1);
    return std::string(s);
}

// Drops the ids in `refused` from `ids`, keeping request order.
std::vector<std::string> provision_without(const std::vector<std::string>& ids, const std::vector<std::string>& refused) {
    std::vector<std::string> kept;
    for (const std::string& id : ids)
        if (std::find(refused.begin(), refused.end(), id) == refused.end()) kept.push_back(id);
    return kept;
}

// The first 8 hex digits of the FNV-1a 64 of a person's id: short, and the same at every enrollment.
std::string person_digest(std::string_view person) {
    return fmt::format("{:016x}", fnv1a64(trim(person))).substr(0, 8);
}

std::string provision_join(const std::vector<std::string>& ids) {
    std::string out;
    for (const std::string& id : ids) {
        if (!out.empty()) out += ", ";
        out += id;
    }
    return out;
}

// Provenance for the tenant: which host made it, for whom and from where.
std::string provision_hosted_by(const HostContext& ctx, const HostConfig& config) {
    Json j = Json::object();
    j["hostId"] = ctx.machine_id;
    j["hostWorkspace"] = *ctx.workspace;
    j["enrollService"] = host_enroll_service_id(ctx.machine_id);
    j["label"] = json_or_null(config.label);
    j["provider"] = host_provider_word(config.provider);
    j["server"] = ctx.server;
    j["provisionedAt"] = now_ms();
    return j.dump(2);
}

// An installed helper too old to install agent runtimes and unable to replace itself: the agents
// just recorded would silently never appear, so the person is told who must act.
bool provision_helper_cannot_install_agents() {
    const std::filesystem::path program = host_helper_path().path;
    const std::optional<std::string> version = helper_version(program);
    if (!version || !helper_is_behind(*version)) return false;
    const std::optional<bool> knows = helper_knows_reinstall_self(program);
    return knows.has_value() && !*knows;
}

// The enrollments in progress in this process, by (workspace, enroller), each with what the next
// caller is told to wait for.
struct EnrollmentClaims {
    std::mutex lock;
    std::map<std::pair<std::string, std::string>, std::string> held;
};

EnrollmentClaims& enrollment_claims() {
    static EnrollmentClaims claims;
    return claims;
}

}  // namespace

EnrollmentClaim::~EnrollmentClaim() {
    EnrollmentClaims& claims = enrollment_claims();
    std::lock_guard guard(claims.lock);
    claims.held.erase(key_);
}

Result<std::shared_ptr<const EnrollmentClaim>> claim_enrollment(std::string_view workspace, std::string_view enroller,
                                                                std::string holder) {
    auto key = std::make_pair(std::string(trim(workspace)), std::string(enroller));
    EnrollmentClaims& claims = enrollment_claims();
    std::lock_guard guard(claims.lock);
    if (auto it = claims.held.find(key); it != claims.held.end())
        return failf("a machine for workspace \"{}\" is already being provisioned for you — wait for {} to end; this "
                     "call changed nothing",
                     key.first, it->second);
    claims.held.emplace(key, std::move(holder));
    return std::shared_ptr<const EnrollmentClaim>(new EnrollmentClaim(std::move(key)));
}

std::vector<std::string> capabilities_not_offered(const std::vector<std::string>& ids) {
    return session::pi_extension_packages(ids).unknown;
}

std::vector<std::string> harnesses_not_installable(const std::vector<std::string>& ids) {
    // The agents this build installs in a tenant; others wait for their installer.
    static constexpr std::array<std::string_view, 3> installable = {"claude", "codex", "pi"};
    std::vector<std::string> out;
    for (const std::string& id : ids)
        if (std::find(installable.begin(), installable.end(), id) == installable.end() &&
            std::find(out.begin(), out.end(), id) == out.end())
            out.push_back(id);
    return out;
}

std::vector<std::string> allowed_harnesses(const std::vector<mesh::EgressDecision>& decisions) {
    std::vector<std::string> out;
    for (const mesh::EgressDecision& d : decisions)
        if (d.kind == mesh::EgressDecision::Kind::Allowed) out.push_back(d.harness);
    return out;
}

Result<std::string> derive_account_name(std::string_view workspace, std::string_view identity) {
    std::string part;
    for (char c : trim(workspace)) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        part += provision_ascii_alnum(c) ? c : '-';
    }
    part = provision_trim_dashes(part);
    if (part.empty()) return fail("cannot derive an account name from an empty workspace");
    part = provision_trim_dashes(std::string_view(part).substr(0, kProvisionWorkspacePartMax));
    if (part.empty()) return failf("cannot derive an account name from workspace \"{}\"", workspace);
    const std::string_view id = trim(identity);
    if (id.empty()) return fail("cannot derive an account name without an authenticated mesh identity");
    return fmt::format("{}{}-{}", kProvisionAccountPrefix, part, person_digest(id));
}

std::string machine_id_slug(std::string_view text) {
    std::string out;
    for (char c : text) out += (provision_ascii_alnum(c) || c == '.' || c == '_' || c == '-') ? c : '-';
    out = provision_trim_dashes(out);
    if (out.size() > kProvisionSlugMax) out.resize(kProvisionSlugMax);
    return out;
}

std::optional<std::string> machine_id_taken(const HostContext& ctx, const std::vector<Tenant>& rows,
                                            std::string_view machine_id, const std::optional<std::string>& person,
                                            std::string_view workspace) {
    // Calls to a machine id go to whoever serves it: a tenant named like this host, or like another
    // tenancy, would receive calls meant for its owner. Told apart without letter case, as a person
    // reading the names would.
    const std::string wanted = to_lower_ascii(machine_id);
    bool taken = to_lower_ascii(ctx.machine_id) == wanted;
    for (const Tenant& row : rows)
        if (!tenant_matches(row, person, workspace) && to_lower_ascii(row.machine_id) == wanted) taken = true;
    if (!taken) return std::nullopt;
    return fmt::format("machine id \"{}\" is already used on this host", machine_id);
}

Result<std::string> provision_machine_id(const HostContext& ctx, const std::vector<Tenant>& rows,
                                         const std::optional<std::string>& requested,
                                         const std::optional<std::string>& person, std::string_view workspace) {
    const std::string asked = requested ? machine_id_slug(*requested) : std::string();
    if (!asked.empty()) {
        if (auto taken = machine_id_taken(ctx, rows, asked, person, workspace))
            return failf("{} — choose another, or leave `machineId` out and this host names the machine", *taken);
        return asked;
    }
    // Left out, the caller asked for no change: the tenancy keeps the id it was made with.
    std::string id;
    for (const Tenant& row : rows)
        if (tenant_matches(row, person, workspace)) id = row.machine_id;
    if (id.empty()) {
        id = machine_id_slug(fmt::format("{}-{}", ctx.machine_id, workspace));
        if (id.empty()) id = ctx.machine_id;
        // The plain name is the first person's; a later person's machine is told apart by a digest
        // of who they are, so every enrollment of theirs lands on the same name.
        if (machine_id_taken(ctx, rows, id, person, workspace)) {
            std::string base = id.substr(0, kProvisionSlugMax - 9);
            while (!base.empty() && base.back() == '-') base.pop_back();
            id = fmt::format("{}-{}", base, person_digest(person.value_or("")));
        }
    }
    if (auto taken = machine_id_taken(ctx, rows, id, person, workspace))
        return failf("{} — name the machine yourself with `machineId`", *taken);
    return id;
}

void undo_created_account(TenantHomes& homes, const TenantHome& home, std::string_view context) {
    if (!home.created_by_host) return;
    if (auto gone = homes.destroy_home(home, true); !gone)
        log_line(fmt::format("[host] {}, but the account could not be removed: {}", context, gone.error().message));
}

namespace {

// The row of this provisioning's tenancy in `rows`, or null.
Tenant* provision_own_row(std::vector<Tenant>& rows, const std::optional<std::string>& person,
                          std::string_view workspace) {
    for (Tenant& row : rows)
        if (tenant_matches(row, person, workspace)) return &row;
    return nullptr;
}

}  // namespace

Result<Json> provision_tenant(const HostContext& ctx, const HostConfig& config, const ProvisionRequest& request,
                              const ProvisionCaller& caller, const ProvisionProgress& progress) {
    if (auto refusal = enrollment_admission(config, caller.user, caller.orgs, ctx.owner)) return fail(*refusal);
    const std::string workspace(trim(request.workspace));
    if (workspace.empty()) return fail("createTenant requires {workspace}");
    if (trim(request.token).empty())
        return fail("createTenant requires {token} — the machine token minted by your own session");
    if (!ctx.homes) return fail("this host has no tenant homes");
    TenantHomes& homes = *ctx.homes;

    const std::vector<std::string> not_offered = capabilities_not_offered(request.capabilities);
    const std::vector<std::string> capabilities = provision_without(request.capabilities, not_offered);
    if (!not_offered.empty())
        progress(fmt::format("Ignoring {} this machine does not offer: {}",
                             not_offered.size() == 1 ? "a capability" : "capabilities", provision_join(not_offered)));
    const std::vector<std::string> not_installable = harnesses_not_installable(request.harnesses);
    std::vector<std::string> agents = provision_without(request.harnesses, not_installable);
    if (!not_installable.empty())
        progress(fmt::format("Ignoring {} this host cannot install: {} — its daemon may be older than your app",
                             not_installable.size() == 1 ? "an agent" : "agents", provision_join(not_installable)));

    const HostEgress egress = host_egress_policy(ctx.state_dir);
    if (egress.warning) progress(*egress.warning);
    const std::vector<mesh::EgressDecision> decisions = egress_decisions_for(egress.mode, agents);
    for (const mesh::EgressDecision& d : decisions) {
        if (auto recorded = mesh::egress_record(ctx.state_dir, egress.mode, d, now_ms()); !recorded)
            log_line(fmt::format("[host] {}", recorded.error().message));
        // A policy that does not enforce has nothing to say about each agent.
        if (d.kind != mesh::EgressDecision::Kind::Allowed || d.pinned_by) progress(mesh::egress_decision_line(d));
    }
    if (egress.mode != mesh::EgressPolicy::Open) agents = allowed_harnesses(decisions);

    if (auto claims = jwt_claims(request.token))
        if (auto claimed = json_str(*claims, "workspace"); claimed && *claimed != workspace)
            return failf("the supplied token belongs to workspace \"{}\", not \"{}\" — mint the machine token in the "
                         "workspace you are enrolling",
                         *claimed, workspace);

    const std::vector<Tenant> all_rows = load_tenants(ctx.state_dir);
    std::optional<Tenant> existing;
    for (const Tenant& row : all_rows)
        if (row.workspace == workspace && tenant_user_is(row, caller.user)) {
            existing = row;
            break;
        }
    if (!existing)
        for (const Tenant& row : all_rows)
            if (row.workspace == workspace && !row.created_by)
                return failf("this host already has a machine for workspace \"{}\" (account \"{}\") that predates "
                             "per-person tenancies and cannot be attributed to anyone. An administrator on this "
                             "computer must settle it — `tarn provider remove {}` ends that tenancy, or map an "
                             "account for you explicitly.",
                             workspace, row.os_user, workspace);

    std::string account;
    if (auto mapped = caller.user ? config.mappings.find(*caller.user) : config.mappings.end();
        mapped != config.mappings.end()) {
        account = std::string(trim(mapped->second));
        if (auto valid = validate_account_name(account); !valid) return fail(valid.error());
    } else if (existing) {
        account = existing->os_user;
    } else {
        auto derived = derive_account_name(workspace, caller.user.value_or(""));
        if (!derived) return fail(derived.error());
        account = *derived;
    }
    for (const Tenant& row : all_rows)
        if (row.os_user == account && !tenant_matches(row, caller.user, workspace))
            return failf("account \"{}\" is already bound to a tenancy in workspace \"{}\" — an administrator must "
                         "map this workspace explicitly",
                         account, row.workspace);

    auto chosen = provision_machine_id(ctx, all_rows, request.machine_id, caller.user, workspace);
    if (!chosen) return fail(chosen.error());
    std::string machine_id = *chosen;

    if (auto stop = progress(fmt::format("Preparing an account for {} on {}", workspace, ctx.machine_id)))
        return fail(*stop);
    auto made = homes.ensure_home(TenantKey{workspace, account, machine_id});
    if (!made) return fail(made.error());
    TenantHome home = *made;
    const std::optional<std::string> label =
        request.label && !trim(*request.label).empty() ? std::optional<std::string>(std::string(trim(*request.label)))
                                                       : std::nullopt;

    // Recorded as soon as the account exists, so a provisioning cut short (kill -9) leaves a row
    // that `tarn provider tenants` shows and `remove --destroy` finishes. The checks are made
    // again on the rows as they are now: another call may have taken the id or the account since.
    // The row is marked as this call's for the whole call, a re-enrollment's too: a removal or a
    // suspend made meanwhile takes the mark away, and the steps that start the machine and make
    // the tenancy active look for it. A re-enrollment's row as it was, for the undo.
    bool recorded = false;  // this call wrote a row that is no tenancy yet
    std::optional<Tenant> prior;
    std::string mark_now = "account";
    // Each write of the row is made inside the tenancy's turn (its account's lock): a verb or a
    // pass that read the row before the mark has written it by the time the mark is set, and one
    // that comes later sees the mark, so none writes a state it decided on over the mark.
    auto in_turn = [&](const TenantsDecision& decide) -> Result<void> {
        auto turn = tenant_row_lock(ctx.state_dir, account);
        if (!turn) return fail(turn.error());
        return tenants_decide(ctx.state_dir, decide);
    };
    auto in_turn_update = [&](const TenantsChange& change) -> Result<void> {
        auto turn = tenant_row_lock(ctx.state_dir, account);
        if (!turn) return fail(turn.error());
        return tenants_update(ctx.state_dir, change);
    };
    auto recorded_now = in_turn([&](std::vector<Tenant>& rows) -> Result<void> {
        for (const Tenant& row : rows)
            if (row.os_user == account && !tenant_matches(row, caller.user, workspace))
                return failf("account \"{}\" is already bound to a tenancy in workspace \"{}\" — an administrator "
                             "must map this workspace explicitly",
                             account, row.workspace);
        // Chosen again on the rows as they are now: another person's enrollment may have taken the
        // plain name since.
        auto id = provision_machine_id(ctx, rows, request.machine_id, caller.user, workspace);
        if (!id) return fail(id.error());
        machine_id = *id;
        if (Tenant* own = provision_own_row(rows, caller.user, workspace)) {
            prior = *own;
            // Whether the host made the account is never forgotten by a later enrollment.
            own->account_created_by_host = own->account_created_by_host || home.created_by_host;
            own->provisioning = mark_now;
            // Nothing starts a row being provisioned, not even a build that does not know the mark.
            own->state = TenantState::Suspended;
            return {};
        }
        Tenant row;
        row.workspace = workspace;
        row.os_user = account;
        row.machine_id = machine_id;
        row.state = TenantState::Suspended;
        row.created_at = now_ms();
        row.created_by = caller.user;
        row.label = label;
        row.account_created_by_host = home.created_by_host;
        row.provisioning = mark_now;
        rows.push_back(std::move(row));
        recorded = true;
        return {};
    });
    home.machine_id = machine_id;
    // Why this tenancy is no longer this call's to finish: gone, removed, or its mark taken away
    // (a suspend); nothing while it still is.
    auto ended_in = [&](const Tenant* own) -> std::optional<std::string> {
        if (own && own->provisioning == kSuspendedWhileProvisioning)
            return std::string("the tenancy was suspended while it was being provisioned");
        if (!own || own->state == TenantState::Removed || own->provisioning != mark_now)
            return std::string("the tenancy was ended while it was being provisioned");
        return std::nullopt;
    };
    auto ended_now = [&]() -> std::optional<std::string> {
        TenantsRecord now = tenants_record(ctx.state_dir);
        if (now.status.kind == HostFileStatus::Kind::Unreadable) return std::nullopt;
        return ended_in(provision_own_row(now.tenants, caller.user, workspace));
    };
    // Undoes what this provisioning made: the account when it made it and no other tenancy holds
    // it, then the row that was no tenancy yet.
    // Whether another tenancy holds the account is read under the file's lock while this call's own
    // row still stands, so a call that would adopt the account meets that row and is refused until
    // the account is gone; rows that cannot be read keep the account.
    auto undo = [&](std::string_view context) {
        bool held_elsewhere = true;
        auto looked = in_turn_update([&](std::vector<Tenant>& rows) {
            held_elsewhere = std::ranges::any_of(rows, [&](const Tenant& row) {
                return row.os_user == account &&
                       !(recorded && tenant_matches(row, caller.user, workspace) && row.provisioning == mark_now);
            });
        });
        if (looked && !held_elsewhere) undo_created_account(homes, home, context);
        if (!recorded) {
            // A re-enrollment gives the row back as it was, unless someone else decided on it since.
            if (!prior) return;
            auto restored = in_turn_update([&](std::vector<Tenant>& rows) {
                Tenant* own = provision_own_row(rows, caller.user, workspace);
                if (!own) return;
                if (own->provisioning == mark_now) {
                    own->state = prior->state;
                    own->provisioning = prior->provisioning;
                } else if (own->provisioning == kSuspendedWhileProvisioning) {
                    // Suspended meanwhile: the tenancy it was stays, suspended.
                    own->state = prior->state == TenantState::Active ? TenantState::Suspended : prior->state;
                    own->provisioning = prior->provisioning;
                }
            });
            if (!restored)
                log_line(fmt::format("[host] {}, and its row could not be given back as it was: {}", context,
                                     restored.error().message));
            return;
        }
        auto dropped = in_turn_update([&](std::vector<Tenant>& rows) {
            std::erase_if(rows, [&](const Tenant& row) {
                return tenant_matches(row, caller.user, workspace) && row.os_user == account &&
                       row.provisioning == mark_now;
            });
        });
        if (!dropped)
            log_line(fmt::format("[host] {}, and its unfinished row could not be dropped: {}", context,
                                 dropped.error().message));
    };
    if (!recorded_now) {
        if (home.created_by_host && !recorded) undo_created_account(homes, home, "provision could not be recorded");
        return fail(recorded_now.error());
    }
    auto mark = [&](std::string_view step) {
        auto marked = in_turn_update([&](std::vector<Tenant>& rows) {
            if (Tenant* own = provision_own_row(rows, caller.user, workspace); own && own->provisioning == mark_now) {
                own->provisioning = std::string(step);
                mark_now = std::string(step);
            }
        });
        if (!marked) log_line(fmt::format("[host] could not record a provisioning step of {}: {}", account,
                                          marked.error().message));
    };
    // A stop or failure from here on undoes what this provisioning created, then answers the
    // step's own error.
    auto stop_at = [&](const std::string& line, std::string_view context) -> std::optional<std::string> {
        auto stop = progress(line);
        if (stop) undo(context);
        return stop;
    };
    if (auto stop = stop_at(home.created_by_host ? "Created the account and its home directory"
                                                 : "Reusing the existing account and home directory",
                            "provision stopped after the account was created"))
        return fail(*stop);

    (void)homes.set_running(home, TenantRun::stop, config.idle_timeout_sec);
    if (auto placed = homes.place_credential(home, ctx.server, request.token, machine_id, label); !placed) {
        // A removal with its account explains the failure better than the write it broke.
        const std::optional<std::string> ended = ended_now();
        undo("provision failed while installing the credential");
        return fail(ended ? *ended : placed.error().message);
    }
    mark("credential");
    if (auto stop = stop_at("Installed the machine credential", "provision stopped after the credential was installed"))
        return fail(*stop);

    if (ctx.workspace)
        if (auto written = homes.write_hosted_by(home, provision_hosted_by(ctx, config)); !written)
            log_line(fmt::format("[host] provisioned {} but could not record provenance: {}", account,
                                 written.error().message));

    if (auto written = homes.write_pi_extensions(home, capabilities); !written) {
        log_line(fmt::format("[host] provisioned {} but could not record its capabilities: {}", account,
                             written.error().message));
        progress("Could not record the selected capabilities — the machine will start without them");
    } else if (!capabilities.empty()) {
        progress(fmt::format("Recorded {} selected {}", capabilities.size(),
                             capabilities.size() == 1 ? "capability" : "capabilities"));
    }
    if (auto written = homes.write_harnesses(home, agents); !written) {
        log_line(fmt::format("[host] provisioned {} but could not record its agent harnesses: {}", account,
                             written.error().message));
        progress("Could not record the selected agents — the machine will start with whatever CLIs this computer "
                 "already has");
    } else if (!agents.empty()) {
        const bool one = agents.size() == 1;
        progress(fmt::format("Recorded {} selected {} — the machine installs {} as it starts", agents.size(),
                             one ? "agent" : "agents", one ? "it" : "them"));
        if (provision_helper_cannot_install_agents())
            progress(fmt::format("WARNING: this computer's privileged helper is too old to install agent runtimes, "
                                 "and too old to update itself — the machine will start WITHOUT them. Whoever "
                                 "administers this computer must run, once:  {}",
                                 "sudo tarn provider install-helper"));
    }

    if (auto stop = stop_at("Starting the machine — booting its daemon can take a moment",
                            "provision stopped before the machine was started"))
        return fail(*stop);
    // A tenancy ended meanwhile gets no daemon; one ended while it starts is stopped again below.
    if (auto ended = ended_now()) {
        undo("provision found its tenancy ended before the machine was started");
        return fail(*ended);
    }
    if (auto started = homes.set_running(home, TenantRun::start, config.idle_timeout_sec); !started) {
        const std::optional<std::string> ended = ended_now();
        undo("provision failed while starting the machine");
        return fail(ended ? *ended : started.error().message);
    }
    mark("started");
    if (auto stop = stop_at("Started the machine — it should appear in your workspace shortly",
                            "provision stopped after the machine was started"))
        return fail(*stop);

    Tenant row;
    bool ended = false;
    auto saved = in_turn([&](std::vector<Tenant>& rows) -> Result<void> {
        Tenant* own = provision_own_row(rows, caller.user, workspace);
        if (auto why = ended_in(own)) {
            ended = true;
            return fail(*why);
        }
        row = *own;
        row.os_user = account;
        row.machine_id = machine_id;
        row.state = TenantState::Active;
        row.created_by = caller.user;
        row.label = label ? label : own->label;
        row.account_created_by_host = own->account_created_by_host || home.created_by_host;
        row.provisioning.reset();
        // An active tenancy carries no reason for a suspension: a host suspension this enrollment
        // answered would otherwise be reported, and enforced by ending every process, on a
        // tenancy that runs.
        row.suspended_for.reset();
        *own = row;
        return {};
    });
    if (!saved) {
        // The daemon just started serves a tenancy that is over (or was suspended): it is stopped.
        if (ended) stop_just_started(homes, home);
        undo("provision failed while recording the tenancy");
        return fail(saved.error());
    }
    return tenant_view_json(row);
}

}  // namespace tarn::hosting
