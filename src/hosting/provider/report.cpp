/*
 * Builds the text of the two provider reports and the login context that the tenant verbs start
 * from. provider_status goes through provider_host_context and so needs a stored login;
 * provider_doctor reads the state directory itself and shows a missing login as one more line.
 * Each report gathers its output in one string, prints it once and returns early where the
 * configuration leaves nothing more to show. Tenant queries and program checks are packed into
 * lambdas for run_blocking, so the event loop stays free. For container access, host_os_accounts
 * collects facts from the system and container_access_report only formats them.
 */
#include "hosting/provider/report.hpp"

#include <sys/stat.h>

#include <set>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/shellquote.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/credentials/jwt.hpp"
#include "foundation/ids/machine.hpp"
#include "hosting/config.hpp"
#include "sandbox/docker.hpp"
#include "hosting/helper/homes.hpp"
#include "hosting/helper/verbs.hpp"
#include "hosting/tenants/ops.hpp"
#include "sandbox/guard/settings.hpp"
#include "hosting/tenants/file.hpp"
#include "mesh/egress.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// /etc/passwd and /etc/group are root's, but a huge or odd file must not stall a report.
constexpr size_t kProvrepAccountFileMax = 4u << 20;

// Folds a read error and an absent file into an empty string, so callers need no error path. The
// parsers then match nothing: a group shows as UNKNOWN, an account counts as unable to reach the
// runtime, and the report still finishes.
std::string provrep_read_account_file(const char* path) {
    auto text = plat::read_untrusted_file(path, kProvrepAccountFileMax);
    return text && *text ? std::move(**text) : std::string();
}

// The socket `docker` talks to: the one DOCKER_HOST names, a rootless runtime's, or a system one.
std::optional<std::string> provrep_runtime_socket() {
    std::optional<std::string> host = env_var("DOCKER_HOST");
    // A DOCKER_HOST that is unset or holds only blanks falls through to the override, so an empty
    // export does not hide a runtime configured another way.
    if (!host || trim(*host).empty()) host = docker_host_override();
    if (host) {
        const std::string_view h = trim(*host);
        if (h.starts_with("unix://")) return std::string(h.substr(7));
        return std::nullopt;
    }
    // The first path that exists wins. The error_code overload of exists does not throw on a
    // directory that cannot be searched; that path just counts as not there.
    for (const char* sock : {"/var/run/docker.sock", "/run/docker.sock", "/run/podman/podman.sock"}) {
        std::error_code ec;
        if (fs::exists(sock, ec)) return std::string(sock);
    }
    return std::nullopt;
}

std::string provrep_join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
}

// The order of the tests carries meaning. A query that failed is `unknown`, never `stopped`, since
// nothing was learned about the daemon. The detail is shown only for a daemon that is not running,
// and pid 0 means it runs but gave no pid.
std::string provrep_daemon_column(const Result<DaemonStatus>& status) {
    if (!status) return fmt::format("unknown ({})", terminal_safe(status.error().message));
    if (status->running) return fmt::format("running (pid {})", status->pid.value_or(0));
    if (status->detail) return terminal_safe(*status->detail);
    return "stopped";
}

// One line per tenant home that other accounts can enter or read: a stranger's home must be
// closed to every other tenant. Nothing when every home is closed or none can be looked at.
std::string provrep_open_homes(const fs::path& state) {
    std::string text;
    std::set<std::string> seen;
    for (const Tenant& row : load_tenants(state)) {
        // insert reports false for an account already handled, so an account named by several rows
        // gets one line. Rows are not filtered by state, because a removed tenant keeps its home
        // as well.
        if (!seen.insert(row.os_user).second) continue;
        const std::optional<AccountEntry> entry = lookup_account(row.os_user);
        struct stat st{};
        // lstat looks at the entry itself, so a home that is a symbolic link fails the directory
        // test and is skipped, not judged by its target. The mask 077 picks the group and other
        // bits: 0700 gives 0 and is closed, while 0750 gives 050 and 0711 gives 011, and both are
        // reported.
        if (!entry || ::lstat(entry->home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) == 0)
            continue;
        text += fmt::format("tenant home:    OPEN — {} of {} is mode {:o}; other accounts can read it\n"
                            "                fix:  sudo chmod 700 {}\n",
                            terminal_safe(entry->home), terminal_safe(row.os_user), st.st_mode & 0777,
                            shell_single_quote(entry->home));
    }
    return text;
}

// One line per active tenant whose daemon answers under another id than its row's: a daemon
// started by hand in the account, under the host's id or another tenancy's.
std::string provrep_foreign_ids(const fs::path& state) {
    std::string text;
    HelperHomes homes(std::make_shared<const HostHelper>(host_helper_path()));
    for (const Tenant& row : load_tenants(state)) {
        // Rows still being provisioned or not active are left out, so only a finished, active
        // tenancy can be reported as a mismatch.
        if (row.state != TenantState::Active || row.provisioning) continue;
        auto home = tenant_helper_call(homes, row);
        // A home that cannot be obtained, a daemon that does not reply and a matching id all end
        // in no line. Silence here means that no foreign id was seen, not that the daemon is up;
        // the daemon column of `list` covers that.
        if (!home || !*home) continue;
        const MeshProbe probe = homes.probe_mesh_link(**home);
        const std::optional<std::string> other = probe.reply ? tenant_answers_as_other(row, *probe.reply) : std::nullopt;
        if (!other) continue;
        text += fmt::format("tenant id:      MISMATCH — {} ({}) answers as {}, not as its own {}\n"
                            "                the supervisor stops it and starts it under its own id at its next pass\n",
                            terminal_safe_line(row.os_user), terminal_safe_line(row.workspace), tenant_id_shown(*other),
                            terminal_safe_line(row.machine_id));
    }
    return text;
}

}  // namespace

// The token's workspace is mandatory and its `sub` is not: a token without a string `sub` leaves
// owner empty and the context is still returned. Callers that use owner must handle that case.
Result<ProviderHostContext> provider_host_context() {
    auto creds = credentials_load();
    if (!creds) return fail("not logged in — run `tarn login` on this computer first");
    auto workspace = jwt_workspace_claim(creds->token);
    if (!workspace) return fail("could not determine the workspace from the stored token");
    ProviderHostContext ctx;
    ctx.server = creds->server;
    ctx.workspace = *workspace;
    if (auto claims = jwt_claims(creds->token); claims && claims->is_object()) {
        auto sub = claims->find("sub");
        if (sub != claims->end() && sub->is_string()) ctx.owner = sub->get<std::string>();
    }
    ctx.state_dir = home_dir();
    ctx.helper = host_helper_path();
    ctx.machine_id = machine_id();
    const HostConfig config = load_host_config(ctx.state_dir);
    // Takes the helper, state directory and machine id out of ctx, so those fields have to be
    // filled in first. The configured provider picks the backend here, which lets the verbs work
    // through TenantHomes without asking which kind it is.
    ctx.homes = tenant_backend_for(config.provider, std::make_shared<const HostHelper>(ctx.helper), ctx.state_dir,
                                   ctx.machine_id);
    return ctx;
}

// Splits lines of the form name:password:gid:members. With gid 998, `docker:x:998:alice` gives
// `docker`. The gid is compared as text, the first match wins, and short lines or lines with an
// empty name are passed over.
std::optional<std::string> group_name_of(uint32_t gid, std::string_view group_text) {
    for (const std::string& line : split(group_text, '\n')) {
        const auto f = split(line, ':');
        if (f.size() >= 3 && f[2] == std::to_string(gid) && !f[0].empty()) return f[0];
    }
    return std::nullopt;
}

// Both texts are needed because an account's primary group is recorded in its passwd line and
// usually not repeated in the group's member list. For gid 998, `alice:x:1001:998:...` matches in
// the first loop, and `docker:x:998:bob,carol` matches bob and carol in the second.
bool account_in_group(std::string_view account, uint32_t gid, std::string_view passwd_text,
                      std::string_view group_text) {
    const std::string id = std::to_string(gid);
    for (const std::string& line : split(passwd_text, '\n')) {
        const auto f = split(line, ':');
        if (f.size() >= 4 && f[0] == account && f[3] == id) return true;
    }
    for (const std::string& line : split(group_text, '\n')) {
        const auto f = split(line, ':');
        // Goes on to later lines after a group without the account, so several group names sharing
        // one gid are all searched. Matching is by number, which is what the kernel checks, and
        // not by group name.
        if (f.size() < 4 || f[2] != id) continue;
        for (const std::string& member : split(f[3], ','))
            if (trim(member) == account) return true;
    }
    return false;
}

ContainerAccessFacts host_os_accounts(const fs::path& state_dir, bool containers) {
    ContainerAccessFacts facts;
    facts.containers = containers;
    facts.sandbox_image = sandbox_default_image();
    facts.socket = provrep_runtime_socket();
    std::optional<uint32_t> gid;
    if (facts.socket) {
        struct stat st{};
        // stat follows links, so the gid is that of the real socket. If it fails, the socket is
        // dropped from the facts and the report says there is no runtime, instead of naming a path
        // nobody could examine.
        if (::stat(facts.socket->c_str(), &st) == 0) gid = st.st_gid;
        else facts.socket.reset();
    }
    const std::string group_text = provrep_read_account_file("/etc/group");
    // Without a gid there is nothing to compare accounts with, so passwd is not read and every
    // active tenant below is recorded as not reaching the runtime.
    const std::string passwd_text = gid ? provrep_read_account_file("/etc/passwd") : std::string();
    if (gid) facts.group = group_name_of(*gid, group_text);
    for (const auto& t : load_tenants(state_dir)) {
        if (t.state != TenantState::Active) continue;
        // Membership in the socket's group is the whole test. It is worked out from the account
        // files, so nothing is run as the tenant and no connection to the socket is made.
        const bool reaches = gid && account_in_group(t.os_user, *gid, passwd_text, group_text);
        facts.accounts.push_back({t.os_user, reaches});
    }
    return facts;
}

// Pure formatting, with no system access, so it can be exercised with made-up facts. The first
// line shows the configured setting, while the account lines show what group membership allows;
// the two can disagree, for example when the grant is recorded but the group was never changed.
std::vector<std::string> container_access_report(const ContainerAccessFacts& facts) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("containers:     {}", facts.containers ? "granted to machines hosted here"
                                                                        : "NOT granted — this is the default"));
    if (!facts.socket) {
        std::string hint;
        switch (facts.platform) {
            case HostPlatform::Linux:
                hint = "install Docker or Podman from your distribution — neither needs root to RUN once rootless "
                       "mode is set up";
                break;
            case HostPlatform::MacOS:
                hint = "install Docker Desktop for Mac: https://docs.docker.com/desktop/setup/install/mac-install/";
                break;
            case HostPlatform::Windows:
                hint = "install Docker Desktop for Windows: "
                       "https://docs.docker.com/desktop/setup/install/windows-install/";
                break;
        }
        lines.push_back(fmt::format(
            "                no container runtime on this computer — nothing here can run a sandbox\n                  {}",
            hint));
    } else {
        // A socket whose gid has no name in /etc/group is still reported. Only the name is
        // unknown; access was already decided by number.
        lines.push_back(fmt::format("                socket {}, group {}", terminal_safe(*facts.socket),
                                    facts.group ? terminal_safe(*facts.group)
                                                : std::string("UNKNOWN (not named in /etc/group)")));
    }
    std::vector<std::string> cannot, can;
    // Each account lands in exactly one list. Names are made terminal-safe here, before joining,
    // so the lists can be printed as they are.
    for (const auto& a : facts.accounts) (a.reaches_runtime ? can : cannot).push_back(terminal_safe(a.account));
    if (!cannot.empty()) {
        lines.push_back(fmt::format("                ⚠ CANNOT run a sandboxed session: {}", provrep_join(cannot)));
        lines.push_back("                  every channel on those machines refuses EVERY caller until this is fixed");
        lines.push_back("                  grant it:  tarn provider containers --grant   (⚠ root-equivalent on this "
                        "computer)");
    }
    if (!can.empty()) lines.push_back(fmt::format("                can run a sandboxed session: {}", provrep_join(can)));
    if (facts.accounts.empty()) lines.push_back("                no machines hosted here yet");
    if (facts.sandbox_image)
        lines.push_back(fmt::format("                sandbox image handed down: {}", terminal_safe(*facts.sandbox_image)));
    else
        lines.push_back("                ⚠ no sandbox image on this computer — tenants inherit none, and their "
                        "contained sessions refuse\n                  set one:  tarn sandbox image <ref>");
    return lines;
}

asio::awaitable<Result<void>> provider_status() {
    auto ctx = provider_host_context();
    if (!ctx) co_return fail(ctx.error());
    // The record carries the configuration together with its load status, so a problem with the
    // file appears as a line in the report while the rest goes on with the values in the record.
    const HostConfigRecord record = host_config_record(ctx->state_dir);
    const HostConfig& config = record.config;
    const std::vector<Tenant> tenants = load_tenants(ctx->state_dir);

    std::string out = fmt::format("Host {} — workspace {}\n", ctx->machine_id, terminal_safe(ctx->workspace));
    if (auto line = config_status_line(record.status)) out += terminal_safe(*line) + "\n";
    out += fmt::format("Enrollment: tarnkit-host-{}-enroll\n", ctx->machine_id);
    // Hosting off, an external provider and an empty tenant list each print what has been gathered
    // and return success. None of them is an error, and stopping here avoids asking a backend
    // about tenants when there is nothing to ask.
    if (!config.enabled) {
        out += std::string(kHostingOffText) + "\n";
        plat::print_out(out);
        co_return Result<void>{};
    }
    if (config.provider == HostProvider::External) {
        out += "\nProvider:   external — this daemon advertises hosting but provisions nothing.\n"
               "            The service id above must be registered by your own provisioner.\n";
        plat::print_out(out);
        co_return Result<void>{};
    }
    out += fmt::format("Policy:  {}\n", terminal_safe(sharing_line(config)));
    if (tenants.empty()) {
        out += "\nNo tenants yet. Share an enrollment link: `tarn provider invite`\n";
        plat::print_out(out);
        co_return Result<void>{};
    }
    // The daemon of each tenant is asked through its backend, which runs programs: off the loop.
    std::shared_ptr<TenantHomes> homes = ctx->homes;
    // Holds its own copies of the tenant list and the shared pointer, so the blocking pool works
    // on data the coroutine does not share. Both branches push exactly one column per tenant; the
    // table below relies on that when it pairs columns[i] with tenants[i].
    auto ask = [homes, tenants] {
        std::vector<std::string> columns;
        for (const auto& t : tenants) {
            // A removed tenant is not queried: its account remains, but no daemon is expected, and
            // `stopped` would read like a fault.
            if (t.state == TenantState::Removed) columns.emplace_back("— account retained");
            else columns.push_back(provrep_daemon_column(tenant_daemon_status(*homes, t)));
        }
        return columns;
    };
    const std::vector<std::string> columns = co_await run_blocking(std::move(ask));
    out += fmt::format("\n{:20} {:24} {:22} {:10} DAEMON\n", "ENROLLED AS", "WORKSPACE", "OS USER", "STATE");
    size_t removed = 0;
    for (size_t i = 0; i < tenants.size(); ++i) {
        const Tenant& t = tenants[i];
        if (t.state == TenantState::Removed) ++removed;
        out += fmt::format("{:20} {:24} {:22} {:10} {}\n", terminal_safe(t.label.value_or("—")),
                           terminal_safe(t.workspace), terminal_safe(t.os_user), tenant_state_name(t.state),
                           columns[i]);
    }
    if (removed > 0)
        out += fmt::format("\n{} removed tenant(s) keep their OS account and home. Re-enrolling the workspace\n"
                           "reuses them; `tarn provider remove <workspace> --destroy` deletes the account for good.\n",
                           removed);
    plat::print_out(out);
    co_return Result<void>{};
}

// Runs the checks common to all providers first, then takes one of three paths: external ends with
// a pointer to the other service, container checks docker and the image, and the remaining case
// checks accounts, helper and tools. A failed check becomes text, so the verb still returns
// success.
asio::awaitable<Result<void>> provider_doctor() {
    const fs::path state = home_dir();
    const HostConfigRecord record = host_config_record(state);
    const HostConfig& config = record.config;
    std::string out = fmt::format("host id:        {}\n", short_host_name());
    if (auto line = config_status_line(record.status)) out += fmt::format("config:         {}\n", terminal_safe(*line));
    out += fmt::format("hosting:        {}\n", config.enabled ? "enabled" : "disabled");
    out += fmt::format("provider:       {}\n", host_provider_word(config.provider));
    const HostEgress egress = host_egress_policy(state);
    out += fmt::format("model egress:   {}\n", mesh::egress_policy_word(egress.mode));
    if (egress.warning) out += fmt::format("                {}\n", terminal_safe(*egress.warning));
    // Under an open policy the refusal list is skipped. Otherwise the policy is evaluated for
    // three agents, and the line says `nothing` when none is refused, so an empty result is not
    // mistaken for a missing check.
    if (egress.mode != mesh::EgressPolicy::Open) {
        std::vector<std::string> refused;
        for (const auto& d : egress_decisions_for(egress.mode, {"claude", "codex", "pi"}))
            if (d.kind == mesh::EgressDecision::Kind::Refused) refused.push_back(d.harness);
        out += fmt::format("                refuses: {}\n", refused.empty() ? "nothing" : provrep_join(refused));
    }
    if (config.provider == HostProvider::External) {
        out += fmt::format("\nThis computer advertises hosting but does not provision it. Enrollment is answered\n"
                           "by whatever service holds `tarnkit-host-{}-enroll`\n"
                           "in this workspace — check it with `vexil services` / the Tarnkit machine list.\n",
                           machine_id());
        plat::print_out(out);
        co_return Result<void>{};
    }
    out += fmt::format("enrollment:     {}\n", terminal_safe(sharing_line(config)));
    if (host_is_unshared(config))
        out += "                admits nobody — this is the default, not a fault\n"
               "                share it:  tarn provider org <org-slug>\n";
    else
        out += "                membership is attested by the mesh, not recorded here —\n"
               "                an org with no members, or a mistyped slug, admits nobody\n";
    out += "\n";

    if (config.provider == HostProvider::Container) {
        // Asked only for the container provider. The error may span several lines, so it is split
        // and each line indented to keep the label column readable.
        auto version = co_await docker_server_version();
        out += "substrate:      CONTAINERS — no OS accounts, no privileged helper\n";
        if (version) {
            out += fmt::format("docker:         OK — server {}\n", terminal_safe(*version));
        } else {
            out += "docker:         NOT READY — tenants cannot be provisioned\n";
            for (const std::string& line : split(version.error().message, '\n'))
                out += fmt::format("                {}\n", line);
        }
        if (auto image = sandbox_default_image())
            out += fmt::format("tenant image:   {}\n", terminal_safe(*image));
        else
            out += fmt::format("tenant image:   NONE — every enrollment will be REFUSED\n"
                               "                set one:  tarn sandbox image {}\n",
                               published_tenant_image());
        out += fmt::format("tenant data:    {}\n", (state / "tenants").string());
        plat::print_out(out);
        co_return Result<void>{};
    }

    // The os-user checks run programs (the helper, sudo, sh): off the loop.
    auto checks = [state, containers = config.containers] {
        std::string text;
        // The report's entries carry no final newline, so one is added to each. The home and id
        // checks return whole lines already and are appended as they are; when they find nothing
        // they add nothing.
        for (const auto& line : container_access_report(host_os_accounts(state, containers))) text += line + "\n";
        text += provrep_open_homes(state);
        text += provrep_foreign_ids(state);
        text += "\n";
        const HelperProgram helper = host_helper_path();
        text += fmt::format("helper path:    {}\n", helper.path);
        if (auto problem = host_privileged_path_ready(helper.path, process_is_elevated()))
            text += fmt::format("privileged path: NOT READY — {}\n", *problem);
        else
            text += "privileged path: OK\n";
        if (auto version = helper_version(helper.path)) {
            // Leaves the line open on purpose: the branches below finish it, either with the
            // BEHIND note or with a bare newline.
            text += fmt::format("helper version: {}", terminal_safe(*version));
            if (helper_is_behind(*version)) {
                text += fmt::format(" — BEHIND this binary ({}); tenants run the helper's build, not this one\n",
                                    kHelperMinimumVersion);
                // Three answers, not two. Empty means the helper could not be asked, true means
                // the reconcile can update it, and false means that only an administrator can.
                // Folding empty into false would tell people to run a root command on no evidence.
                const std::optional<bool> knows = helper_knows_reinstall_self(helper.path);
                if (!knows)
                    text += "                cannot tell whether it can replace itself\n";
                else if (*knows)
                    text += "                it can replace itself; the reconcile does this within a minute\n";
                else
                    text += "                STUCK — it predates `reinstall-self`, so it cannot replace\n"
                            "                itself and will never catch up on its own. Tenants created\n"
                            "                here do NOT get the agent runtime they were created with.\n"
                            "                fix (needs root, once):  sudo tarn provider install-helper\n";
            } else {
                text += "\n";
            }
        } else {
            text += "helper version: UNKNOWN — it did not answer `--version`\n";
        }
        if (auto creds = credentials_load()) {
            text += fmt::format("logged in:      yes ({})\n", terminal_safe(creds->server));
            if (auto ws = jwt_workspace_claim(creds->token))
                text += fmt::format("admin workspace: {}\n", terminal_safe(*ws));
            else
                text += "admin workspace: UNKNOWN — the stored token carries no workspace claim\n";
        } else {
            text += "logged in:      no — run `tarn login`\n";
        }
        for (std::string_view tool : {"getent", "useradd", "userdel", "runuser"}) {
            plat::SpawnOptions opts;
            // `command -v` is a shell builtin, so it needs `sh -c` and cannot be spawned directly.
            // The tool names come from the fixed list above, so nothing has to be quoted. If sh
            // itself cannot be run, every tool shows as MISSING.
            opts.argv = {"sh", "-c", fmt::format("command -v {}", tool)};
            opts.in = plat::Stdio::null;
            auto run = plat::run_capture(opts);
            // Width 16 matches the label column used throughout the report; `helper path:` plus
            // four spaces is also 16.
            text += fmt::format("{:16}{}\n", tool, run && run->status.success() ? "found" : "MISSING");
        }
        return text;
    };
    out += co_await run_blocking(std::move(checks));
    plat::print_out(out);
    co_return Result<void>{};
}

}  // namespace tarn::hosting
