/*
 * Carries out `tarn provider`: provider_command parses the words, refuses under sudo the verbs
 * prov_sudo_allowed does not list, and passes the rest to functions here or to handlers from
 * neighbouring headers. Enabling has three roads, external, container and OS user; each runs its
 * checks first and saves the host config through prov_save last, so a refused check leaves that
 * config as it was. The OS-user road also gathers kernel and package facts, turns them into
 * problems and fix lines with host_substrate_check, and may run those lines as root. Settings live
 * in files under home_dir() and are loaded again where they are needed.
 */
#include "hosting/provider/command.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <span>

#include <fmt/format.h>

#include "base/args.hpp"
#include "base/runtime.hpp"
#include "base/suggest.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/ids/machine.hpp"
#include "hosting/config.hpp"
#include "sandbox/docker.hpp"
#include "hosting/helper/client.hpp"
#include "hosting/helper/verbs.hpp"
#include "hosting/provider/installhelper.hpp"
#include "hosting/provider/policy.hpp"
#include "hosting/provider/report.hpp"
#include "hosting/provider/sweep.hpp"
#include "hosting/provider/tenants.hpp"
#include "sandbox/guard/settings.hpp"
#include "sandbox/command.hpp"
#include "hosting/tenants/actions.hpp"
#include "hosting/tenants/file.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 5> kProvBooleans = {"machine", "destroy", "grant", "none", "revoke"};

// Three users share this text: prov_help prints it, provider_help_text returns it, and
// provider_command hands it to unknown_subcommand. An edit here shows in all of them.
constexpr std::string_view kProvHelp = R"(tarn provider — let other people create their OWN machines on this computer

A computer offers exactly one thing: a `machine`. Once hosting is on, every member of the
organization it is shared with can create an own machine here — an own container or OS account,
invisible to the other tenants and to you. It sells no inference; that is an organization's business.

Setup (once, on a computer that already has a machine):
  tarn provider enable                    containers when a container runtime answers: no root, no accounts
  tarn provider enable --image <ref>      the same, with this tenant image
  sudo tarn provider enable --os-user     OS accounts instead (root and Linux only: it runs `useradd`)
  tarn provider enable --external         advertise hosting and let your own provisioner answer enrollment
  tarn provider doctor                    everything hosting depends on, and what to run where it is missing
  tarn provider containers                whether machines hosted here may use the container runtime
  tarn provider containers --grant | --none   (⚠ --grant is root-equivalent; it prints the root commands)
  tarn provider sweep [--dry-run]         reclaim containers and networks no tenant claims
  tarn provider label "<text>"            the name people see for this computer
  tarn provider egress                    the model egress policy of machines hosted here
  tarn provider egress set <open|gated|local-only>   change it, and re-apply it to the machines here
  tarn provider egress log [-n N]         the latest egress decisions
  then: tarn machine restart              start offering enrollment
  tarn provider disable                   stop offering; existing machines keep running

Letting people in — ONE way
(an organization is the one container for hosts, inference and people):
  tarn provider org <org-slug>            share with that organization's members
  tarn provider org                       show who it is shared with
  tarn provider org --none                share with nobody
  tarn provider invite                    print the enrollment link
  tarn provider map <vexil-user-id> <unix-account>   bind an account to a person (admits nobody)
Membership is attested by the mesh on every request: this computer records a slug and holds no
roster, and a slug that names no organization admits nobody (`tarn provider doctor` says so).

Running it — START HERE when something is wrong:
  tarn provider tenants [<sel>] [--json]  process and mesh reachability side by side
  tarn provider tenant show <sel>         one machine in full
  tarn provider tenant stop|start <sel>   (`suspend`/`resume` are the same verbs under older names)
  tarn provider tenant restart <sel>|--all
  tarn provider tenant upgrade <sel>|--all
  tarn provider tenant relogin <sel> --token-file <path>|-
  tarn provider tenant relogin <sel>      without a token: who must mint it
  tarn provider tenant remove <sel> [--destroy]
PROCESS is a pid; MESH is what the tenant's own daemon says about its link. A reachability that
could not be measured reads UNKNOWN, never offline. <sel> is a workspace, an OS account, a machine
id or a label, matched exactly. Every destructive verb takes --dry-run, and --destroy is a dry run
unless --yes is added.

  tarn provider list                      this computer's hosting state and its tenants
  tarn provider idle-timeout <min>|off    stop idle machines (default off)
  tarn provider suspend <workspace>
  tarn provider resume <workspace>
  tarn provider orphans [--destroy <account>]   report only without --destroy
  tarn provider remove <workspace> [--destroy]  keeps the home unless --destroy, which needs --yes

Each hosted machine talks to the mesh directly as its own OS user. This computer only provisions
and supervises them: it never proxies their traffic and places no credential of its own in them.)";

// Printed by prov_enable_external as the methods the owner's own provisioner has to register, so
// it must stay in step with what enrollment calls.
constexpr std::string_view kProvHostMethods =
    "hostInfo, createTenant, provisionTail, provisionCancel, tenantStatus, suspendTenant, resumeTenant, removeTenant";

Result<void> prov_help() {
    plat::print_out(std::string(kProvHelp) + "\n");
    return {};
}

// The verbs that may run although SUDO_USER names an ordinary user. `enable` and `install-helper`
// are here because placing the helper needs root; the help forms and the empty verb only print
// text. Any other word, an unknown verb included, is turned away by provider_command before it is
// dispatched.
bool prov_sudo_allowed(std::string_view verb) {
    return verb == "enable" || verb == "install-helper" || verb.empty() || verb == "help" || verb == "--help" ||
           verb == "-h";
}

// Automatic means that no flag named a provider, which leaves the choice to prov_enable.
enum class ProvRoad : uint8_t { Automatic, External, Container, OsUser };

// The order of the tests settles conflicting flags: external wins over containers, and containers
// over OS accounts, so `--docker --os-user` gives Container.
ProvRoad prov_road(const ParsedWords& parsed) {
    auto has = [&](std::string_view name) { return args_has_flag(std::span<const FlagPair>(parsed.flags), name); };
    if (has("external")) return ProvRoad::External;
    if (has("docker") || has("container")) return ProvRoad::Container;
    if (has("os-user") || has("accounts")) return ProvRoad::OsUser;
    return ProvRoad::Automatic;
}

// Only one provider can supervise the tenants that exist; switching would orphan them.
Result<void> provider_mode_guard(const HostConfig& config, size_t tenants, HostProvider wanted) {
    // With no tenant on record nothing can be orphaned, so any switch is allowed.
    if (tenants == 0) return {};
    if (wanted == HostProvider::External) {
        if (config.provider != HostProvider::OsUser) return {};
        return failf("this computer is currently hosting {0} machine(s) itself — remove them first (`tarn {1} list`, "
                     "then `tarn {1} remove <workspace>`), or they stop being supervised",
                     tenants, "provider");
    }
    // Asking for the provider already in use passes, which lets `enable` be repeated while tenants
    // exist, for example after hosting was disabled.
    if (config.provider == wanted) return {};
    return failf("this computer is currently hosting {0} machine(s) as {1} — remove them first (`tarn {2} list`, then "
                 "`tarn {2} remove <workspace>`), or they stop being supervised",
                 tenants, host_provider_word(config.provider), "provider");
}

// Sets `enabled` and the provider and nothing else, so a setting changed meanwhile is kept.
Result<void> prov_save(const fs::path& state, HostProvider provider) {
    HostConfigChange change = [provider](HostConfig& c) -> Result<void> {
        c.enabled = true;
        c.provider = provider;
        return {};
    };
    // The change runs as a callback on the config that host_config_update supplies, not on a copy
    // the caller loaded earlier; that is what keeps other settings from being overwritten with old
    // values.
    return host_config_update(state, change);
}

// The caller supplies the text for the unshared case because it differs by provider: the container
// road says the owner can already use hosting, the OS-user road says nobody can yet.
std::string prov_sharing_lines(const HostConfig& config, std::string_view unshared) {
    if (auto org = host_org(config))
        return fmt::format("Shared with the {} organization — its members may create machines here.\n", *org);
    return std::string(unshared);
}

// Needs neither root nor Docker, since this computer creates nothing on this road. The guard comes
// before prov_save so that a refusal leaves the provider unchanged. The printed service id
// contains machine_id(), so it is particular to this computer.
Result<void> prov_enable_external(const fs::path& state) {
    const HostConfig config = load_host_config(state);
    const size_t tenants = load_tenants(state).size();
    if (auto guard = provider_mode_guard(config, tenants, HostProvider::External); !guard) return guard;
    if (auto saved = prov_save(state, HostProvider::External); !saved) return saved;
    plat::print_out(fmt::format(
        "Hosting is ON for this computer, provided EXTERNALLY.\n\n"
        "This daemon now advertises hosting but provisions nothing. Register your own\n"
        "provisioner in this workspace under exactly this service id:\n\n"
        "  tarnkit-host-{}-enroll\n\n"
        "  visibility: public   (so people in other workspaces can enroll)\n"
        "  methods:    {}\n\n"
        "The contract is in `connector/skill/provisioner.md`. Restart the daemon so it stops\n"
        "claiming that id: tarn machine restart\n",
        machine_id(), kProvHostMethods));
    return {};
}

asio::awaitable<Result<void>> prov_enable_container(fs::path state, std::string image_flag) {
    {
        // This snapshot ends with the block. Docker is awaited next, and the config may change in
        // that time, so the sharing text further down loads it again.
        const HostConfig config = load_host_config(state);
        const size_t tenants = load_tenants(state).size();
        if (auto guard = provider_mode_guard(config, tenants, HostProvider::Container); !guard) co_return guard;
    }
    auto version = co_await docker_server_version();
    if (!version) co_return fail(version.error());
    plat::print_out(fmt::format("docker: server {}\n", *version));

    const std::optional<std::string> configured = sandbox_default_image();
    std::string image = std::string(trim(image_flag));
    bool store = false;
    bool fell_back = false;
    if (!image.empty()) {
        // The flag wins over the configured image and is stored only when it differs. With "a:1"
        // configured, `--image a:1` writes nothing and `--image b:2` rewrites the file; with
        // nothing configured the comparison is true, so the flag is stored.
        store = configured != image;
    } else if (configured) {
        image = *configured;
    } else {
        // The published image is stored too, so later runs find it as the configured one.
        // fell_back only adds the notice that tells the owner which image was picked.
        image = std::string(published_tenant_image());
        store = true;
        fell_back = true;
    }
    if (store) {
        // Written before hosting is enabled, so the config never says Container on the strength of
        // an image choice that could not be stored.
        if (auto written = write_sandbox_json(image); !written)
            co_return failf("{}: {}", (state / "sandbox.json").string(), written.error().message);
    }
    if (auto saved = prov_save(state, HostProvider::Container); !saved) co_return saved;

    std::string out;
    if (fell_back)
        out += fmt::format("No tenant image was configured, so this machine now uses the published one:\n  {}\n"
                           "  change it any time:  tarn sandbox image <ref>\n\n",
                           image);
    out += fmt::format("Hosting is ON for this computer, as CONTAINERS.\n"
                       "  no OS accounts are created, and no root was needed\n"
                       "  each machine gets {}/<tenant>/ and one container\n"
                       "  tenant image: {}\n\n"
                       "  ⚠ Containers isolate tenants from each other and from your files. They do NOT make\n"
                       "    Docker access harmless: anyone who can run `docker` on this computer can reach\n"
                       "    everything on it. Offer this to people you would trust with that.\n\n",
                       (state / "tenants").string(), terminal_safe(image));
    out += prov_sharing_lines(load_host_config(state),
                              "Who can use it: just you, for now — an org-less provider admits its owner.\n"
                              "  tarn provider org <org-slug>     (let that org's members build machines here)\n");
    out += "\nRestart this computer's daemon so it starts serving them:\n  tarn machine restart\n";
    plat::print_out(out);
    co_return Result<void>{};
}

// Asks on the terminal and reads one answer; "y" or "yes" agrees. No terminal on standard input
// (a script, a pipe) never agrees.
bool prov_confirm(std::string_view question) {
    // Without this test a script's piped input could be taken for consent.
    if (::isatty(STDIN_FILENO) != 1) return false;
    plat::print_out(question);
    std::string answer;
    char c = 0;
    // One byte at a time, so nothing after the newline is taken from standard input. At most 16
    // bytes are kept; end of input or a read error ends the answer, and what was read so far is
    // judged. " Yes " becomes "yes" and agrees, while "yep" and an empty line do not.
    while (answer.size() < 16) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        answer += c;
    }
    const std::string word = to_lower_ascii(trim(answer));
    return word == "y" || word == "yes";
}

// Runs one fix line as root through `sh -c`; its output goes to the owner's terminal.
void prov_run_fix(const std::string& command) {
    plat::print_out(fmt::format("  running: {}\n", command));
    // A fix is one string of shell words, hence `sh -c`. The null standard input means a command
    // that prompts gets end of input instead of waiting for the owner. Root comes from this
    // process: the only caller has already checked that it is elevated.
    plat::SpawnOptions opts;
    opts.argv = {"sh", "-c", command};
    opts.in = plat::Stdio::null;
    auto child = plat::spawn(opts);
    if (!child) {
        plat::print_out(fmt::format("    ⚠ could not run it: {}\n", child.error().message));
        return;
    }
    auto status = plat::wait(*child);
    if (!status) {
        // Failures are printed and not returned. The caller goes on with the remaining fixes and
        // reads the facts again at the end, and that second reading decides.
        plat::print_out(fmt::format("    ⚠ could not run it: {}\n", status.error().message));
    } else if (!status->success()) {
        // A negative code is not an exit status, so describe words the ending instead.
        plat::print_out(fmt::format("    ⚠ exited {} — see above\n",
                                    status->code >= 0 ? std::to_string(status->code) : plat::describe(*status)));
    }
}

// Passes four gates in order: the privileged helper, the provider guard, the computer's ability to
// run sandboxed sessions, and the save. An unprivileged caller can get through all of them when
// the helper is already in place and nothing needs fixing; root is needed only to install the
// helper or to run fixes.
Result<void> prov_enable_os_user(const fs::path& state, const ParsedWords& parsed) {
    const bool elevated = process_is_elevated();
    const HelperProgram helper = host_helper_path();
    // A value here means the helper is not ready. Root installs it and carries on; anyone else
    // gets the sudo line to run. On later runs the helper is normally ready and this block is
    // skipped.
    if (auto problem = host_privileged_path_ready(helper.path, elevated)) {
        if (!elevated)
            return failf("offering machines needs a one-time privileged setup (creating accounts requires root):\n\n"
                         "    sudo tarn {} enable\n\n"
                         "That installs {} and a single sudoers line for it, and nothing else.",
                         "provider", helper.path);
        if (auto installed = helper_install(flag_or_default(parsed, "path", ""), flag_or_default(parsed, "admin", ""));
            !installed)
            return installed;
    }
    {
        const HostConfig config = load_host_config(state);
        const size_t tenants = load_tenants(state).size();
        if (auto guard = provider_mode_guard(config, tenants, HostProvider::OsUser); !guard) return guard;
    }
    // Not const, because it is replaced by a second reading once the fixes have run.
    SubstrateCheck check = host_substrate_check(host_substrate_facts());
    // Tested before clean() and the fixes because an unsupported platform comes with no fixes:
    // there is nothing to run or to suggest except the external road.
    if (check.unsupported)
        return failf("this computer cannot host other people's machines: {}\n  Nothing was changed. `tarn provider "
                     "enable --external` advertises machines that YOUR OWN provisioner answers, if that is what you "
                     "want here.",
                     *check.unsupported);
    if (!check.clean()) {
        plat::print_out(
            fmt::format("Machines hosted here could not run a sandboxed session: {}\n", check.problem_text()));
        // Fix lines starting with '#' are advice for a person. If no known package manager was
        // found, the only fix may be "# install the shadow-utils package…", and then there is
        // nothing to run.
        const bool any_command =
            std::ranges::any_of(check.fixes, [](const std::string& f) { return !f.starts_with('#'); });
        // Builds the refusal from all fix lines, advice included, so the owner can work through
        // them by hand. It is used both when nothing may be run and when the owner declines.
        auto not_enabled = [&] {
            std::string lines;
            for (const auto& f : check.fixes) lines += "\n    " + f;
            return failf("hosting was NOT enabled, because machines here could not run a sandboxed session and every "
                         "channel on them would refuse every caller.\n  Run these as root, then re-run this command:{}"
                         "\n  Nothing was changed.",
                         lines);
        };
        if (!elevated || !any_command) return not_enabled();
        // Lowering a host-wide hardening weakens it for every account here, not only the tenants':
        // asked first, and without a terminal to ask on, only printed.
        const bool weakens = std::ranges::any_of(check.fixes, [](const std::string& f) {
            // The "# make it persist" line names the same setting but is only printed, so it is
            // left out of the test: the question concerns what is about to be run.
            return !f.starts_with('#') && f.find("apparmor_restrict_unprivileged_userns") != std::string::npos;
        });
        // Asked before the first fix, so a "no" leaves every command unrun, the package
        // installation included.
        if (weakens && !prov_confirm("  This lowers kernel.apparmor_restrict_unprivileged_userns for EVERY account on "
                                     "this computer, not only the machines hosted here. Lower it now? [y/N] "))
            return not_enabled();
        // Commands run in the order host_substrate_check pushed them, the package before the
        // kernel setting. The advice lines follow in a second pass so that they are not lost in
        // the commands' output.
        for (const auto& f : check.fixes)
            if (!f.starts_with('#')) prov_run_fix(f);
        for (const auto& f : check.fixes)
            if (f.starts_with('#')) plat::print_out(fmt::format("  {}\n", f));
        // The fixes' exit codes are not trusted: the facts are read again.
        check = host_substrate_check(host_substrate_facts());
        if (!check.clean())
            return failf("hosting was NOT enabled: after running the fixes, machines here still could not contain a "
                         "session ({}). Nothing was changed.",
                         check.unsupported ? *check.unsupported : check.problem_text());
        plat::print_out("  ✓ machines hosted here can now run sandboxed sessions\n");
    }
    // Reached only with a clean check, whether it was clean from the start or became so after the
    // fixes.
    if (auto saved = prov_save(state, HostProvider::OsUser); !saved) return saved;

    std::string out = fmt::format("This computer is a provider. It offers: machine\n\n  config: {}\n\n",
                                  host_config_path(state).string());
    out += prov_sharing_lines(load_host_config(state),
                              "Nobody can create a machine here yet. Sharing happens through an organization:\n"
                              "  tarn provider org <org-slug>     (its members may build their own machine here)\n");
    out += "\n";
    if (elevated) {
        // Only the wording depends on SUDO_USER here. Under sudo the daemon to restart belongs to
        // the user who called sudo, so the text names them; for root without sudo it says "your
        // own".
        const std::string sudo_user = env_var("SUDO_USER").value_or("");
        const std::string whose = sudo_user.empty() ? std::string("your own") : fmt::format("{}'s", sudo_user);
        out += fmt::format("Now restart {} daemon so it starts serving them — NOT as root:\n  tarn machine restart\n",
                           whose);
    } else {
        out += "Restart this computer's daemon so it starts serving them:\n  tarn machine restart\n";
    }
    plat::print_out(out);
    return {};
}

// Accounts need root, so they are never chosen on their own: the refusal says how to ask for them.
constexpr std::string_view kProvAccountsReason =
    "available — `sudo tarn provider enable --os-user` creates an account per machine through the privileged helper";

// An explicit flag decides at once. Without one, a computer that already has OS accounts keeps
// them, and any other goes to containers if Docker answers. OS accounts are never picked for a
// computer without tenants; the refusal only explains how to ask for them.
asio::awaitable<Result<void>> prov_enable(ParsedWords parsed) {
    auto state_dir = home_dir();
    const ProvRoad road = prov_road(parsed);
    if (road == ProvRoad::External) co_return prov_enable_external(state_dir);
    const std::string image_flag = flag_or_default(parsed, "image", "");
    if (road == ProvRoad::Container) co_return co_await prov_enable_container(state_dir, image_flag);
    if (road == ProvRoad::OsUser) co_return prov_enable_os_user(state_dir, parsed);

    const HostConfig config = load_host_config(state_dir);
    const size_t tenants = load_tenants(state_dir).size();
    // Going on to containers here would make a plain `enable` fail in provider_mode_guard for an
    // owner who already hosts OS accounts. With 2 tenants under OsUser it goes back to that road,
    // where the guard passes.
    if (tenants > 0 && config.provider == HostProvider::OsUser) co_return prov_enable_os_user(state_dir, parsed);
    // This probe exists for its message, which covers both roads at once. With container tenants
    // present it is skipped, since OS accounts are then no alternative, and prov_enable_container
    // does its own probe and reports Docker's error alone.
    if (!(tenants > 0 && config.provider == HostProvider::Container)) {
        auto version = co_await docker_server_version();
        if (!version)
            co_return failf("this computer cannot provision machines either way yet:\n  containers — docker is not "
                            "installed or not answering (`tarn sandbox doctor`)\n  OS accounts — {}\n\nInstall Docker "
                            "(or Podman with a docker-compatible CLI); it needs no root and is the easier of the two.",
                            kProvAccountsReason);
    }
    plat::print_out("Provisioning with CONTAINERS (no root needed). `--os-user` for OS accounts.\n\n");
    co_return co_await prov_enable_container(state_dir, image_flag);
}

// Clears only `enabled`. The provider stays recorded, so a later `enable` still knows which one
// the existing tenants belong to, and no tenant is stopped.
Result<void> prov_disable() {
    const fs::path state = home_dir();
    HostConfigChange change = [](HostConfig& c) -> Result<void> {
        c.enabled = false;
        return {};
    };
    if (auto saved = host_config_update(state, change); !saved) return saved;
    size_t live = 0;
    // A removed tenant can still have a record in the list, so the state is tested instead of
    // taking the list's size.
    for (const auto& t : load_tenants(state))
        if (t.state != TenantState::Removed) ++live;
    std::string out = "Hosting is OFF for this computer. No new machines can be created here.\n";
    if (live > 0)
        out += fmt::format("{} existing machine(s) keep running — remove them with `tarn provider remove <workspace>` "
                           "if that is what you meant.\n",
                           live);
    plat::print_out(out);
    return {};
}

// Gives nothing both when the read fails and when it yields no text, so userns_usable_from can
// tell a setting this kernel lacks from one that is "0". Trimming drops the newline that ends a
// /proc value.
std::optional<std::string> prov_read_setting(const char* path) {
    auto text = plat::read_untrusted_file(path, 4096);
    if (!text || !*text) return std::nullopt;
    return std::string(trim(**text));
}

}  // namespace

std::string_view provider_help_text() { return kProvHelp; }

std::string_view host_platform_name(HostPlatform platform) {
    switch (platform) {
        case HostPlatform::Linux: return "Linux";
        case HostPlatform::MacOS: return "macOS";
        case HostPlatform::Windows: return "Windows";
    }
    // Reached only for a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new platform is not handled.
    return "Linux";
}

// Asks for the server's version because that needs the Docker daemon to answer; a client on its
// own would not prove that containers can be started. There are two failures: the command gave no
// result, or it ran and reported failure, in which case its error output is shown after
// terminal_safe.
asio::awaitable<Result<std::string>> docker_server_version() {
    std::vector<std::string> args = {"version", "--format", "{{.Server.Version}}"};
    auto run = co_await docker_output_within(std::move(args), kDockerTimeoutSecs);
    if (!run)
        co_return failf("`{}` is not usable here, so there is nothing to provision containers with: {}\nInstall Docker "
                        "(or Podman with a docker-compatible CLI) and run this again.",
                        "docker", run.error().message);
    if (!run->success)
        co_return failf("`{} version` failed, so this computer cannot provision containers yet:\n  {}", "docker",
                        terminal_safe(trim(run->err)));
    co_return std::string(trim(run->out));
}

// Three answers: nothing when neither setting could be read, false when either one blocks, true
// otherwise. "1\n" for the first gives false, "0" for the first alone gives true, and "0" for the
// second gives false whatever the first says. Other values do not count as blocking.
std::optional<bool> userns_usable_from(const std::optional<std::string>& apparmor_restrict,
                                       const std::optional<std::string>& userns_clone) {
    if (!apparmor_restrict && !userns_clone) return std::nullopt;
    const bool restricted = apparmor_restrict && trim(*apparmor_restrict) == "1";
    const bool no_clone = userns_clone && trim(*userns_clone) == "0";
    return !restricted && !no_clone;
}

// Only gathers and judges nothing, so host_substrate_check can be run on facts made up by hand. It
// is called twice when fixes are run, and must therefore read the system each time and keep no
// result.
SubstrateFacts host_substrate_facts() {
    SubstrateFacts f;
    f.platform = HostPlatform::Linux;
    f.newuidmap = plat::find_program("newuidmap", plat::process_path()).has_value();
    f.userns_usable = userns_usable_from(prov_read_setting("/proc/sys/kernel/apparmor_restrict_unprivileged_userns"),
                                         prov_read_setting("/proc/sys/kernel/unprivileged_userns_clone"));
    // The first one found wins, so apt-get is preferred where several exist. The error_code
    // overload makes a failed look-up count as absent instead of throwing.
    for (std::string_view manager : {"apt-get", "dnf", "pacman"}) {
        std::error_code ec;
        if (fs::exists(fs::path("/usr/bin") / manager, ec)) {
            f.package_manager = std::string(manager);
            break;
        }
    }
    f.elevated = process_is_elevated();
    return f;
}

// Joins the problems as "a; b". It is empty for an unsupported platform, so callers look at
// `unsupported` first.
std::string SubstrateCheck::problem_text() const {
    std::string out;
    for (const auto& p : problems) out += (out.empty() ? "" : "; ") + p;
    return out;
}

// Works from the facts alone. Problems and fixes are not paired: a missing newuidmap adds one of
// each, blocked namespaces add one problem and two fixes. A leading '#' marks a fix as text to
// read, and prov_enable_os_user relies on that mark when it decides what to run as root.
SubstrateCheck host_substrate_check(const SubstrateFacts& facts) {
    SubstrateCheck check;
    if (facts.platform != HostPlatform::Linux) {
        check.unsupported = fmt::format(
            "hosting other people's machines needs OS accounts and kernel namespaces, which {} does not have — its "
            "container runtimes are per-user Linux VMs. Single-user sandboxed sessions on this computer are "
            "unaffected.",
            host_platform_name(facts.platform));
        return check;
    }
    if (!facts.newuidmap) {
        check.problems.push_back("`newuidmap` is missing, so no tenant can map a user namespace");
        if (facts.package_manager == "apt-get") check.fixes.push_back("apt-get install -y uidmap");
        else if (facts.package_manager == "dnf") check.fixes.push_back("dnf install -y shadow-utils");
        else if (facts.package_manager == "pacman") check.fixes.push_back("pacman -S --noconfirm shadow");
        else check.fixes.push_back("# install the shadow-utils package providing newuidmap/newgidmap");
    }
    // Compares with false on purpose: an unknown answer is not equal to false and raises no
    // problem, whereas `!facts.userns_usable` would be true exactly when the answer is unknown.
    if (facts.userns_usable == false) {
        check.problems.push_back("unprivileged user namespaces are blocked (Ubuntu 24.04+ ships this on), so a "
                                 "rootless runtime cannot start even with every package installed");
        // `sysctl -w` changes the running kernel only and is lost at reboot. The line that makes
        // it permanent starts with '#', so it is shown to the owner and not run.
        check.fixes.push_back("sysctl -w kernel.apparmor_restrict_unprivileged_userns=0");
        check.fixes.push_back("# make it persist:  echo 'kernel.apparmor_restrict_unprivileged_userns=0' > "
                              "/etc/sysctl.d/99-tarn-userns.conf");
    }
    return check;
}

// Maps one verb to one handler. Handlers get the whole parsed input, verb included, which is how
// one handler can serve several verbs. The sudo test stands before the dispatch, so a refused verb
// has not touched any provider state.
asio::awaitable<Result<void>> provider_command(std::vector<std::string> words) {
    const ParsedWords parsed = cli_args_parse(words, kProvBooleans);
    std::string verb;
    // A help flag replaces the verb, so `tarn provider remove ws --help` prints the help and
    // removes nothing.
    if (args_have_help_flag(words)) verb = "--help";
    else if (!parsed.positionals.empty()) verb = parsed.positionals.front();

    if (!prov_sudo_allowed(verb)) {
        const std::string user = env_var("SUDO_USER").value_or("");
        // An empty SUDO_USER (a direct root login) and "root" both pass, because then there is no
        // other user whose config would be missed.
        if (!user.empty() && user != "root")
            co_return failf("`tarn {0} {1}` must not run under sudo — it would read and write root's provider "
                            "config (/root/.tarn), not {2}'s, and this computer's daemon only ever looks at {2}'s.\n\n"
                            "    tarn {0} {1}\n\nOnly `tarn {0} install-helper` needs root; `tarn {0} "
                            "enable` runs it for you the first time.",
                            "provider", terminal_safe(verb), terminal_safe(user));
    }
    if (verb.empty() || verb == "help" || verb == "--help" || verb == "-h") co_return prov_help();
    if (verb == "enable") co_return co_await prov_enable(parsed);
    if (verb == "disable") co_return prov_disable();
    if (verb == "list" || verb == "ls" || verb == "status") co_return co_await provider_status();
    if (verb == "install-helper")
        co_return helper_install(flag_or_default(parsed, "path", ""), flag_or_default(parsed, "admin", ""));
    if (verb == "doctor") co_return co_await provider_doctor();
    if (verb == "tenant" || verb == "tenants") co_return co_await provider_tenant_command(parsed);
    // Sharing and policy settings.
    if (verb == "org") co_return provider_org(parsed);
    if (verb == "map") co_return provider_map(parsed);
    if (verb == "label") co_return provider_label(parsed);
    if (verb == "containers") co_return provider_containers(parsed);
    if (verb == "egress") co_return co_await provider_egress(parsed);
    if (verb == "idle-timeout") co_return provider_idle_timeout(parsed);
    if (verb == "invite") co_return provider_invite(parsed);
    // Hosting's leftovers, and the tenancy verbs that name a workspace.
    if (verb == "sweep") co_return co_await provider_sweep_command(parsed);
    if (verb == "orphans") co_return co_await provider_orphans_command(parsed);
    // These verbs act on a tenant with blocking calls, so they run through run_blocking instead of
    // holding up the coroutine's thread.
    if (verb == "suspend" || verb == "resume" || verb == "remove" || verb == "rm") {
        auto ctx = provider_host_context();
        if (!ctx) co_return fail(ctx.error());
        const bool remove = verb == "remove" || verb == "rm";
        // The job owns its copies of the environment and the parsed words, so it does not depend
        // on this frame's variables. provider_suspend_resume gets no separate verb and has only
        // the parsed words to tell the two apart.
        auto act = [env = tenant_action_env(*ctx), p = parsed, remove] {
            return remove ? provider_remove(env, p) : provider_suspend_resume(env, p);
        };
        co_return co_await run_blocking(std::move(act));
    }
    // The typed word goes through terminal_safe because it is echoed back, and control characters
    // in it could otherwise reach the terminal.
    co_return fail(unknown_subcommand("provider", terminal_safe(verb), kProvHelp, [] { (void)prov_help(); }));
}

}  // namespace tarn::hosting
