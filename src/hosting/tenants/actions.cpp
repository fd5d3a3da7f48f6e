#include "hosting/tenants/actions.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <span>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/credentials/jwt.hpp"
#include "hosting/config.hpp"
#include "hosting/helper/homes.hpp"
#include "hosting/helper/verbs.hpp"
#include "hosting/tenants/ops.hpp"
#include "hosting/provider/tenants.hpp"
#include "hosting/service/methods.hpp"
#include "platform/files.hpp"
#include "update/policy/status.hpp"

namespace tarn::hosting {

namespace {

constexpr std::string_view kTactSelectorWords = "<workspace|os-user|machine-id>";
// A token file is a few kilobytes; anything far larger is not one.
constexpr size_t kTactTokenMaxBytes = 64 * 1024;

std::string tact_q(std::string_view text) { return tenant_one_line(text); }

bool tact_flag(const ParsedWords& parsed, std::string_view name) {
    return args_has_flag(std::span<const FlagPair>(parsed.flags), name);
}

std::optional<std::string> tact_value(const ParsedWords& parsed, std::string_view name) {
    return args_value_of(std::span<const FlagPair>(parsed.flags), name);
}

// The selector of `tenant <verb> <selector>`.
std::optional<std::string> tact_selector(const ParsedWords& parsed) {
    if (parsed.positionals.size() > 2) return parsed.positionals[2];
    return std::nullopt;
}

Result<std::vector<TenantLiveRow>> tact_select(const std::vector<TenantLiveRow>& rows,
                                               const std::optional<std::string>& selector, bool all) {
    TenantSelection sel;
    sel.selector = selector;
    sel.all = all;
    return select_tenant_rows(rows, sel);
}

std::string tact_mesh_of(const MeshProbe& probe) { return tenant_mesh_text(tenant_link_view(probe)); }

// Ends the tenancy (see end_tenancy): the row dropped with the account (destroy), else kept as a
// tombstone, decided on the row as it is after the backend acted.
Result<void> tact_end_tenancy(const TenantActionEnv& env, const Tenant& seen, bool destroy) {
    return end_tenancy(*env.homes, env.state_dir, seen, destroy);
}

// What keeps a tenancy from being started: removed, or never finished.
std::optional<std::string> tact_start_refusal(const Tenant& row) {
    if (row.state == TenantState::Removed) return tenancy_removed_text(tact_q(row.workspace));
    return tenancy_unfinished_refusal(row);
}

// The line a restart or upgrade prints for a tenancy it leaves alone: an ended one, or one its
// owner (or the host) suspended, which only a resume starts again. Nothing for an active one.
std::optional<std::string> tact_skip_line(std::string_view workspace, TenantState state, std::string_view verb) {
    const std::string ws = tact_q(workspace);
    if (state == TenantState::Removed)
        return fmt::format("{}: tenancy is over (account retained) — nothing to {}.\n", ws, verb);
    if (state == TenantState::Suspended)
        return fmt::format("{0}: tenancy is suspended — nothing to {1}; `tarn {2} resume {0}` starts it again.\n", ws,
                           verb, "provider");
    return std::nullopt;
}

// The same for the row as a turn finds it; a row still being provisioned is refused instead.
std::optional<std::string> tact_turn_skip(const Tenant& row, std::string_view verb) {
    if (row.provisioning) return std::nullopt;
    return tact_skip_line(row.workspace, row.state, verb);
}

// All of standard input, bounded like a token file.
Result<std::string> tact_read_stdin() {
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::string(std::strerror(errno)));
        }
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kTactTokenMaxBytes) return failf("more than {} bytes — not a token", kTactTokenMaxBytes);
    }
}

}  // namespace

TenantActionEnv tenant_action_env(const ProviderHostContext& ctx) {
    TenantActionEnv env;
    env.state_dir = ctx.state_dir;
    env.homes = ctx.homes;
    env.server = ctx.server;
    env.helper_program = kHelperProgramPath;
    env.say = [](std::string_view text) { plat::print_out(text); };
    env.read_stdin = tact_read_stdin;
    return env;
}

Result<Tenant> provider_find_tenant(const std::filesystem::path& state_dir, std::string_view workspace,
                                    const std::optional<std::string>& user) {
    std::vector<Tenant> rows = tenants_of_workspace(state_dir, workspace);
    if (user) std::erase_if(rows, [&](const Tenant& t) { return t.created_by != *user; });
    if (rows.empty()) {
        if (user) return failf("no tenant for workspace {} enrolled by {}", tact_q(workspace), tact_q(*user));
        return failf("no tenant for workspace {}", tact_q(workspace));
    }
    if (rows.size() == 1) return rows.front();
    std::string lines;
    for (const Tenant& t : rows) {
        if (!lines.empty()) lines += "\n";
        lines += fmt::format("  --user {:32} {} ({})", tact_q(t.created_by.value_or("<unattributed>")),
                             tact_q(t.os_user), tenant_state_name(t.state));
    }
    return failf("workspace {} has {} machines on this computer — say whose:\n{}", tact_q(workspace), rows.size(),
                 lines);
}

std::optional<std::string> dry_run_gate(bool irreversible, bool dry_run, bool yes) {
    if (dry_run) return std::string("--dry-run: nothing below was done");
    if (irreversible && !yes)
        return std::string("this is IRREVERSIBLE, so it is a dry run unless you add --yes: nothing below was done");
    return std::nullopt;
}

Result<std::optional<Tenant>> reread_tenant_row(const std::filesystem::path& state_dir, const TenantLiveRow& row) {
    TenantsRecord record = tenants_record(state_dir);
    if (record.status.kind == HostFileStatus::Kind::Unreadable) return fail(record.status.message);
    for (Tenant& t : record.tenants)
        if (t.workspace == row.workspace && t.os_user == row.os_user) return std::optional<Tenant>(std::move(t));
    return std::optional<Tenant>();
}

MeshProbe wait_for_tenant_daemon(TenantHomes& homes, const TenantHome& home, std::chrono::milliseconds pause,
                                 int attempts, bool past_connecting) {
    MeshProbe last;
    last.unmeasured = "its daemon was not asked";
    for (int i = 0; i < attempts; ++i) {
        MeshProbe now = homes.probe_mesh_link(home);
        // An answer without a reply never hides an earlier reply.
        if (now.reply || !last.reply) last = std::move(now);
        const bool settled = !past_connecting || tenant_link_view(last).kind != TenantMesh::Kind::Connecting;
        if (last.reply && settled) return last;
        // A daemon just started needs a moment before its control socket answers.
        if (i + 1 < attempts) std::this_thread::sleep_for(pause);
    }
    return last;
}

std::string commit_prefix(std::string_view commit) { return std::string(commit.substr(0, 12)); }

std::optional<HelperBuild> helper_build_parse(std::string_view out) {
    const size_t at = out.find("version:");
    if (at == std::string_view::npos) return std::nullopt;
    const auto words = split_whitespace(out.substr(at + std::string_view("version:").size()));
    if (words.empty()) return std::nullopt;
    const size_t open = out.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    const size_t close = out.find(')', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view commit = trim(out.substr(open + 1, close - open - 1));
    if (commit.size() < 7 || !std::ranges::all_of(commit, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
        return std::nullopt;
    return HelperBuild{words.front(), std::string(commit)};
}

Result<void> tenant_restart_or_upgrade(const TenantActionEnv& env, std::string_view verb,
                                       const std::vector<TenantLiveRow>& all_rows, const ParsedWords& parsed) {
    const bool upgrade = verb == "upgrade";
    const std::optional<std::string> selector = tact_selector(parsed);
    const bool all = tact_flag(parsed, "all");
    if (!selector && !all)
        return failf("usage: tarn {} tenant {} {} | --all [--dry-run]", "provider", verb, kTactSelectorWords);
    auto selected = tact_select(all_rows, selector, all);
    if (!selected) return fail(selected.error());

    std::optional<HelperBuild> helper;
    if (upgrade) {
        if (auto out = helper_version_output(env.helper_program)) helper = helper_build_parse(*out);
        if (!helper)
            return failf("cannot read the installed root helper's build ({}), so there is nothing to upgrade a tenant "
                         "ONTO and no way to prove afterwards which build answered. Install it first: {}",
                         env.helper_program.string(), "sudo tarn provider install-helper");
    }
    const std::optional<std::string> gate = dry_run_gate(false, tact_flag(parsed, "dry-run"), false);
    const uint64_t idle = load_host_config(env.state_dir).idle_timeout_sec;

    size_t done = 0, skipped = 0;
    std::vector<std::string> failures;
    for (const TenantLiveRow& row : *selected) {
        const std::string ws = tact_q(row.workspace);
        const Result<TenantState> listed = parse_tenant_state(row.state);
        if (auto skip = listed ? tact_skip_line(row.workspace, *listed, verb) : std::nullopt) {
            env.say(*skip);
            ++skipped;
            continue;
        }
        if (upgrade && row.commit && update::commits_match(*row.commit, helper->commit)) {
            env.say(fmt::format("{}: already serving {} — nothing to upgrade.\n", ws, tact_q(commit_prefix(*row.commit))));
            ++skipped;
            continue;
        }
        if (upgrade && !row.commit) {
            env.say(fmt::format("{0}: NOT UPGRADED — its daemon did not answer, so which build it is running is UNKNOWN "
                                "and there is nothing to compare. `tarn {1} tenant restart {0}` restarts it "
                                "unconditionally; this verb will not act on an unmeasured premise.\n",
                                ws, "provider"));
            ++skipped;
            continue;
        }
        std::string plan;
        if (upgrade)
            plan = fmt::format("{} {} ({}): {} ({}) → {} ({})", verb, ws, tact_q(row.os_user),
                               tact_q(row.version.value_or("unknown")), tact_q(commit_prefix(row.commit.value_or(""))),
                               tact_q(helper->version), commit_prefix(helper->commit));
        else
            plan = fmt::format("{} {} ({}): stop, then start into its own per-tenant unit", verb, ws,
                               tact_q(row.os_user));
        if (gate) {
            env.say(fmt::format("would {}\n", plan));
            continue;
        }
        env.say(plan + "\n");

        auto fresh = reread_tenant_row(env.state_dir, row);
        if (!fresh) return fail(fresh.error());
        if (!*fresh) {
            failures.push_back(fmt::format("{}: its tenancy row vanished between read and write", ws));
            continue;
        }
        std::optional<TenantHome> restarted;
        {
            // One turn on the row from the decision to the start: a suspend or removal waits for
            // it, and one that came first is what this turn finds.
            auto turn = tenant_turn(env.state_dir, **fresh);
            if (!turn) {
                failures.push_back(fmt::format("{}: {}", ws, tact_q(turn.error().message)));
                continue;
            }
            if (auto skip = tact_turn_skip(turn->row, verb)) {
                env.say(*skip);
                ++skipped;
                continue;
            }
            if (auto refusal = tact_start_refusal(turn->row)) {
                failures.push_back(fmt::format("{}: {}", ws, *refusal));
                continue;
            }
            auto found = tenant_helper_call(*env.homes, turn->row);
            if (!found || !*found) {
                failures.push_back(fmt::format("{}: its OS account is not on this computer", ws));
                continue;
            }
            const TenantHome home = **found;
            // Whatever was serving goes first, so the start below is the process that answers.
            (void)env.homes->set_running(home, TenantRun::stop, idle);
            clear_idle_stop_marker(home.state_dir);
            if (auto started = env.homes->set_running(home, TenantRun::start, idle); !started) {
                failures.push_back(fmt::format("{}: start failed: {}", ws, tact_q(started.error().message)));
                continue;
            }
            restarted = home;
        }
        const TenantHome& home = *restarted;
        const MeshProbe probe = wait_for_tenant_daemon(*env.homes, home, env.daemon_pause);
        if (!probe.reply) {
            failures.push_back(fmt::format("{}: restarted, but nothing answered its control socket afterwards ({}) — so "
                                           "this {} is NOT proven",
                                           ws, tact_q(probe.unmeasured), verb));
            continue;
        }
        const std::optional<std::string> answered = json_str(*probe.reply, "commit");
        if (upgrade && !(answered && update::commits_match(*answered, helper->commit))) {
            failures.push_back(fmt::format("{}: a daemon answered but reports {} — the restart did not displace the "
                                           "process that was already serving this socket",
                                           ws, answered ? tact_q(commit_prefix(*answered)) : "an unreported build"));
            continue;
        }
        ++done;
        env.say(fmt::format("  {} is serving {} — MESH {}\n", ws,
                            answered ? tact_q(commit_prefix(*answered)) : "an unreported build",
                            tact_q(tact_mesh_of(probe))));
    }
    if (gate) {
        env.say(fmt::format("\n{}. Re-run without --dry-run to do it.\n", *gate));
        return {};
    }
    env.say(fmt::format("\n{}: {} done, {} skipped, {} failed\n", verb, done, skipped, failures.size()));
    for (const std::string& f : failures) env.say(fmt::format("  {}\n", f));
    if (!failures.empty())
        return failf("{} of {} tenant(s) could not be {}", failures.size(), selected->size(),
                     upgrade ? "upgraded" : "restarted");
    return {};
}

Result<void> tenant_unit_start_stop(const TenantActionEnv& env, std::string_view verb, std::string_view workspace,
                                    const std::optional<std::string>& user, bool dry_run) {
    const bool resume = verb == "resume";
    auto found = provider_find_tenant(env.state_dir, workspace, user);
    if (!found) return fail(found.error());
    Tenant row = std::move(*found);
    if (row.state == TenantState::Removed) return fail(tenancy_removed_text(tact_q(row.workspace)));
    const std::string ws = tact_q(row.workspace);
    const std::string account = tact_q(row.os_user);
    // The home is opened only to act: opening may create the account, which a dry run must not.
    if (auto gate = dry_run_gate(false, dry_run, false)) {
        env.say(fmt::format("would {} {} ({})\n", verb, ws, account));
        env.say(fmt::format("  its daemon would be {} — this is reversible either way, and `tarn {} tenants` shows what "
                            "it is doing now.\n",
                            resume ? "started, into its own per-tenant unit" : "stopped", "provider"));
        env.say(fmt::format("\n{}. Re-run without --dry-run to do it.\n", *gate));
        return {};
    }
    const uint64_t idle = load_host_config(env.state_dir).idle_timeout_sec;
    const TenantRun run = resume ? TenantRun::start : TenantRun::stop;
    if (auto done = tenant_run_turn(*env.homes, env.state_dir, row, run, idle); !done) return fail(done.error());
    if (resume) env.say(fmt::format("Resumed {} ({}) — its machine is starting.\n", ws, account));
    else
        env.say(fmt::format("Suspended {0} ({1}) — account and home kept; `tarn provider resume {0}` starts it again.\n",
                            ws, account));
    return {};
}

Result<void> tenant_relogin(const TenantActionEnv& env, const std::vector<TenantLiveRow>& rows,
                            const ParsedWords& parsed) {
    const std::optional<std::string> selector = tact_selector(parsed);
    if (!selector)
        return failf("usage: tarn {} tenant relogin {} [--token-file <path>|-]", "provider", kTactSelectorWords);
    auto selected = tact_select(rows, selector, false);
    if (!selected) return fail(selected.error());
    const TenantLiveRow& live = selected->front();
    auto fresh = reread_tenant_row(env.state_dir, live);
    if (!fresh) return fail(fresh.error());
    if (!*fresh) return fail("tenant row vanished between read and write");
    const Tenant row = **fresh;
    if (auto refusal = tact_start_refusal(row)) return fail(*refusal);
    const std::string ws = tact_q(row.workspace);
    const std::string account = tact_q(row.os_user);
    const std::string sel = tact_q(*selector);

    std::string destination = fmt::format("<home of {}>/.tarn", account);
    if (auto found = tenant_helper_call(*env.homes, row); found && *found)
        destination = tact_q((*found)->state_dir.string());

    const std::optional<std::string> source = tact_value(parsed, "token-file");
    if (!source || source->empty())
        return failf(
            "no token given, and this computer CANNOT MINT one for {0} — the reason is authority, not a missing "
            "flag.\n\nMinting a credential for a workspace needs a fresh USER session with owner/admin membership\nIN "
            "THAT WORKSPACE. This host holds an agent token, so every host-side mint is refused before\nmembership is "
            "even checked, and by the provider contract this computer holds no credential of\nits own inside any "
            "tenant. Falling back to this computer's own workspace would enrol {1} into\nthe WRONG workspace while "
            "printing success, which is the defect (#1255 finding 5), not the fix.\n\nWHO CAN, AND WHAT THEY TYPE — "
            "a member of {0} with owner/admin rights, on their own machine:\n    tarn machine key mint --workspace "
            "{0}\n\nTHEN YOU, with no sudo password and no `runuser` incantation:\n    tarn {2} tenant relogin {3} "
            "--token-file ./key.txt\n\nThat places it through the SAME path enrolment uses (owned by {1}, 0600, never "
            "in argv),\nrestarts the tenant — a daemon loads a credential on START, not on write — and PROVES "
            "the\nresult by asking the tenant whether it is on the mesh. The token's workspace claim is checked\nagainst "
            "{0} first, so a key for the wrong workspace is refused rather than installed.",
            ws, account, "provider", sel);

    std::string text;
    if (*source == "-") {
        auto in = env.read_stdin();
        if (!in) return failf("cannot read {}: {}", *source, in.error().message);
        text = std::move(*in);
    } else {
        auto read = plat::read_untrusted_file(*source, kTactTokenMaxBytes);
        if (!read) return failf("cannot read {}: {}", tact_q(*source), tact_q(read.error().message));
        if (!*read) return failf("cannot read {}: no such file", tact_q(*source));
        text = std::move(**read);
    }
    const std::string token(trim(text));
    if (token.empty()) return failf("\"{}\" is empty — refusing to place an empty credential", tact_q(*source));

    std::string reason;
    const std::optional<std::string> claim = jwt_workspace_claim(token);
    if (!claim)
        reason = fmt::format("no workspace claim could be read from it, so there is no way to tell whether it belongs "
                             "to \"{}\"",
                             ws);
    else if (*claim != row.workspace)
        reason = fmt::format("it is scoped to \"{}\", and the tenancy here is \"{}\" — placing it would give this "
                             "account a running machine in somebody else's workspace",
                             tact_q(*claim), ws);
    if (!reason.empty())
        return failf("REFUSING to place this credential: {}.\n\nThis command VERIFIES a workspace and never chooses "
                     "one — enrolling {} into a workspace\nnobody asked for, while printing success, is #1255 finding "
                     "5, the defect rather than the fix.\nAsk for a credential minted with `--workspace {}`.",
                     reason, account, ws);

    env.say(fmt::format("Re-enrol {} ({})\n", ws, account));
    env.say(fmt::format("  token scope   {} — matches this tenancy\n", ws));
    env.say(fmt::format("  would write   {}/credentials.json (owned by {}, 0600)\n", destination, account));
    env.say("  then          restart it, and ask the tenant whether it is on the mesh\n");
    if (auto gate = dry_run_gate(false, tact_flag(parsed, "dry-run"), false)) {
        env.say(fmt::format("\n{}. Re-run without --dry-run to do it.\n", *gate));
        return {};
    }
    const uint64_t idle = load_host_config(env.state_dir).idle_timeout_sec;
    std::optional<TenantHome> placed_in;
    {
        // One turn on the row from the check to the start: a removal or suspend that came first is
        // what this finds, and one that comes later waits until the credential is placed.
        auto turn = tenant_turn(env.state_dir, row);
        if (!turn) return fail(turn.error());
        if (auto refusal = tact_start_refusal(turn->row)) return fail(*refusal);
        if (turn->row.state == TenantState::Suspended)
            return failf("{0} is suspended — nothing was placed; `tarn {1} resume {0}` starts it, then relogin places a "
                         "credential",
                         ws, "provider");
        auto home = tenant_existing_home(*env.homes, turn->row);
        if (!home) return fail(home.error());
        if (auto placed = env.homes->place_credential(*home, env.server, token, turn->row.machine_id, std::nullopt);
            !placed)
            return fail(placed.error());
        env.say("  placed.\n");
        // A daemon reads its credential when it starts, not when the file changes.
        (void)env.homes->set_running(*home, TenantRun::stop, idle);
        clear_idle_stop_marker(home->state_dir);
        if (auto started = env.homes->set_running(*home, TenantRun::start, idle); !started)
            return fail(started.error());
        placed_in = std::move(*home);
    }
    const TenantHome* home = &*placed_in;
    env.say("  restarted.\n");
    // A daemon just started opens its socket before its link is up: an early "connecting" is not the
    // answer this verb is here to prove.
    const MeshProbe probe = wait_for_tenant_daemon(*env.homes, *home, env.daemon_pause, 30, true);
    const TenantMesh mesh = tenant_link_view(probe);
    const std::string mesh_text = tact_q(tenant_mesh_text(mesh));
    env.say(fmt::format("  MESH {}\n", mesh_text));
    if (mesh.kind != TenantMesh::Kind::Online)
        return failf("the credential was placed and the tenant restarted, but it is NOT on the mesh: {}\n`tarn {} "
                     "tenant show {}` has the detail. A `connecting` here may simply be too soon; anything else is not.",
                     mesh_text, "provider", sel);
    return {};
}

Result<void> tenant_remove(const TenantActionEnv& env, const std::vector<TenantLiveRow>& rows,
                           const ParsedWords& parsed) {
    const std::optional<std::string> selector = tact_selector(parsed);
    if (!selector)
        return failf("usage: tarn {} tenant remove {} [--destroy] [--yes] [--dry-run]", "provider",
                     kTactSelectorWords);
    auto selected = tact_select(rows, selector, false);
    if (!selected) return fail(selected.error());
    const TenantLiveRow& live = selected->front();
    const bool destroy = tact_flag(parsed, "destroy");
    const std::optional<std::string> gate = dry_run_gate(destroy, tact_flag(parsed, "dry-run"), tact_flag(parsed, "yes"));
    const std::string ws = tact_q(live.workspace);
    const std::string account = tact_q(live.os_user);
    const std::string sel = tact_q(*selector);

    env.say(fmt::format("Tenant {} ({}) on machine {}\n", ws, account, tact_q(live.machine_id)));
    env.say(fmt::format("  PROCESS {}\n", tact_q(tenant_process_text(live.process))));
    env.say(fmt::format("  MESH    {}\n", tact_q(tenant_mesh_text(live.mesh))));
    if (destroy) {
        env.say("\nWOULD DESTROY:\n");
        env.say(fmt::format("  the OS account {} and its ENTIRE home directory — irreversibly\n", account));
        env.say("  the tenancy row, so this host can never destroy that account again\n");
    } else {
        env.say("\nWOULD END THE TENANCY, reversibly:\n");
        env.say(fmt::format("  stop its daemon; keep the account {} and its home\n", account));
        env.say(fmt::format("  leave a tombstone, so re-enrolling {} reuses them\n", ws));
    }
    if (gate) {
        env.say(fmt::format("\n{}.\n", *gate));
        if (destroy) env.say(fmt::format("To really destroy it:  tarn {} tenant remove {} --destroy --yes\n", "provider", sel));
        else env.say(fmt::format("To really do it:       tarn {} tenant remove {}\n", "provider", sel));
        return {};
    }
    auto fresh = reread_tenant_row(env.state_dir, live);
    if (!fresh) return fail(fresh.error());
    if (!*fresh) return fail("tenant row vanished between read and write");
    if (auto ended = tact_end_tenancy(env, **fresh, destroy); !ended) return ended;
    if (destroy) {
        env.say(fmt::format("\nRemoved tenant {} and destroyed its account.\n", ws));
        return {};
    }
    env.say(fmt::format("\nRemoved tenant {} — account and home retained.\n", ws));
    return {};
}

Result<void> provider_suspend_resume(const TenantActionEnv& env, const ParsedWords& parsed) {
    const std::string verb = parsed.positionals.empty() ? std::string("suspend") : parsed.positionals[0];
    if (parsed.positionals.size() < 2)
        return failf("usage: tarn provider {} <workspace> [--user <mesh user>]", verb);
    return tenant_unit_start_stop(env, verb, parsed.positionals[1], tact_value(parsed, "user"),
                                  tact_flag(parsed, "dry-run"));
}

Result<void> provider_remove(const TenantActionEnv& env, const ParsedWords& parsed) {
    if (parsed.positionals.size() < 2)
        return failf("usage: tarn {} remove <workspace> [--user <mesh user>] [--destroy]", "provider");
    auto found = provider_find_tenant(env.state_dir, parsed.positionals[1], tact_value(parsed, "user"));
    if (!found) return fail(found.error());
    Tenant row = std::move(*found);
    const bool destroy = tact_flag(parsed, "destroy");
    const std::string ws = tact_q(row.workspace);
    const std::string account = tact_q(row.os_user);
    if (auto gate = dry_run_gate(destroy, tact_flag(parsed, "dry-run"), tact_flag(parsed, "yes"))) {
        if (destroy) {
            env.say(fmt::format("would DESTROY tenant {} ({}) — irreversibly:\n", ws, account));
            env.say(fmt::format("  the OS account {} and its ENTIRE home directory\n", account));
            env.say("  the tenancy row, so this host could never destroy that account again\n");
            env.say(fmt::format("\n{}.\n", *gate));
            env.say(fmt::format("To really destroy it:  tarn {} remove {} --destroy --yes\n", "provider", ws));
        } else {
            env.say(fmt::format("would remove tenant {} ({}) — reversibly:\n", ws, account));
            env.say("  stop its daemon; keep the account and home; leave a tombstone\n");
            env.say(fmt::format("\n{}.\n", *gate));
            env.say(fmt::format("To really do it:       tarn {} remove {}\n", "provider", ws));
        }
        return {};
    }
    if (auto ended = tact_end_tenancy(env, row, destroy); !ended) return ended;
    if (destroy) {
        env.say(fmt::format("Removed tenant {} ({}) and destroyed its account.\n", ws, account));
        return {};
    }
    env.say(fmt::format("Removed tenant {} ({}) — account and home retained.\n", ws, account));
    env.say(fmt::format("Re-enrolling {0} reuses them; `tarn provider remove {0} --destroy` deletes the account.\n", ws));
    return {};
}

bool is_tenant_action_verb(std::string_view verb) {
    static constexpr std::array<std::string_view, 9> kVerbs = {"restart", "upgrade", "relogin", "remove", "rm",
                                                               "stop",    "start",   "suspend", "resume"};
    return std::ranges::find(kVerbs, verb) != kVerbs.end();
}

Result<void> tenant_action(const TenantActionEnv& env, const std::vector<TenantLiveRow>& rows,
                           const ParsedWords& parsed) {
    const std::string verb = parsed.positionals.size() > 1 ? parsed.positionals[1] : std::string();
    if (verb == "restart" || verb == "upgrade") return tenant_restart_or_upgrade(env, verb, rows, parsed);
    if (verb == "relogin") return tenant_relogin(env, rows, parsed);
    if (verb == "remove" || verb == "rm") return tenant_remove(env, rows, parsed);
    const std::optional<std::string> selector = tact_selector(parsed);
    if (!selector) return failf("usage: tarn {} tenant {} {} [--dry-run]", "provider", verb, kTactSelectorWords);
    auto selected = tact_select(rows, selector, false);
    if (!selected) return fail(selected.error());
    const TenantLiveRow& first = selected->front();
    // The selected row's enroller picks it among several tenancies of one workspace.
    const std::string_view action = verb == "start" || verb == "resume" ? "resume" : "suspend";
    return tenant_unit_start_stop(env, action, first.workspace, first.created_by, tact_flag(parsed, "dry-run"));
}

}  // namespace tarn::hosting
