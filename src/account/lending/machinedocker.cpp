#include "account/lending/machinedocker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "account/machine/machinenames.hpp"
#include "account/machine/verbs.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "sandbox/docker.hpp"
#include "sandbox/run/runline.hpp"
#include "sandbox/guard/settings.hpp"
#include "platform/files.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"

namespace tarn::account {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDockerHomeInside = "/home/tarn";
constexpr const char* kDockerCandidates[] = {"docker", "podman", "nerdctl"};
constexpr const char* kDockerPassed[] = {"TARN_KEY", "TARN_WORKSPACE", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL",
                                         "OPENAI_API_KEY"};

std::string docker_runtime_missing_text() {
    return "no container runtime found (looked for docker, podman, nerdctl).\n\n"
           "Install one (any is fine):\n"
           "  Podman Desktop   https://podman-desktop.io\n"
           "  Rancher Desktop  https://rancherdesktop.io\n"
           "  ⚠ If you cannot install one, ask the workspace owner for a cloud machine instead — you lose nothing.\n\n"
           "Nothing was started. This refuses rather than running on your computer unconfined — that is the whole "
           "point of `--docker`.";
}

bool docker_all_letters(std::string_view s) {
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

// One directory below `parent_fd`, made owner-only or taken as it is when it already exists — but
// only a real directory: the home is the container's to change, and a link it planted at one of
// these names must not be followed by the chmod of a later run.
Result<int> docker_dir_at(int parent_fd, const std::string& name) {
    if (::mkdirat(parent_fd, name.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::from_errno());
    const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP || err == ENOTDIR) return fail("it is not a directory of its own (a link or a file)");
        return fail(Error::from_errno(err));
    }
    // The umask may have narrowed the mode only; owner-only is set whatever it was.
    if (::fchmod(fd, 0700) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(Error::from_errno(err));
    }
    return fd;
}

// The signals that reach this process while the runtime runs. SIGINT from the terminal reaches the
// runtime by itself (it shares the terminal's process group) and is absorbed here, so the
// container's own end is what this command reports. Without a terminal the runtime starts in a
// session of its own, so the signal is passed on; SIGTERM and SIGHUP are always passed on, since
// ending here alone would leave the container running with nobody holding it.
std::atomic<pid_t> g_docker_child{0};
std::atomic<bool> g_docker_child_apart{false};
std::atomic<int> g_docker_pending{0};

extern "C" void docker_on_signal(int sig) {
    const pid_t child = g_docker_child.load();
    if (child <= 0) {
        g_docker_pending.store(sig);
        return;
    }
    if (sig != SIGINT || g_docker_child_apart.load()) ::kill(child, sig);
}

// In place before the runtime starts: a signal taken between its start and the handler would end
// this program alone. A caught signal is set back to its default in the child at exec, so the
// runtime still answers Ctrl-C itself.
struct DockerSignalHold {
    struct sigaction old_int {}, old_term {}, old_hup {};
    DockerSignalHold() {
        g_docker_child.store(0);
        g_docker_pending.store(0);
        struct sigaction sa {};
        sa.sa_handler = docker_on_signal;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGINT, &sa, &old_int);
        ::sigaction(SIGTERM, &sa, &old_term);
        ::sigaction(SIGHUP, &sa, &old_hup);
    }
    void started(pid_t child, bool apart) {
        g_docker_child_apart.store(apart);
        g_docker_child.store(child);
        if (const int sig = g_docker_pending.exchange(0)) docker_on_signal(sig);
    }
    ~DockerSignalHold() {
        ::sigaction(SIGINT, &old_int, nullptr);
        ::sigaction(SIGTERM, &old_term, nullptr);
        ::sigaction(SIGHUP, &old_hup, nullptr);
        g_docker_child.store(0);
    }
};

}  // namespace

std::vector<std::string> docker_mount_requests(const std::vector<std::string>& raw) {
    std::vector<std::string> out;
    for (size_t i = 0; i < raw.size(); ++i) {
        const std::string& word = raw[i];
        if (word.starts_with("--mount=")) {
            out.push_back(word.substr(8));
        } else if (word == "--mount" && i + 1 < raw.size()) {
            out.push_back(raw[++i]);
        }
    }
    return out;
}

std::string docker_container_mount_path(std::string_view host) {
    // A trailing "/" ends no component: `./src/` is shared as `src`.
    while (host.size() > 1 && host.ends_with('/')) host.remove_suffix(1);
    const size_t slash = host.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? host : host.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return "/work/shared";
    return fmt::format("/work/{}", last);
}

std::string docker_container_name(std::string_view machine_name) {
    std::string s;
    for (char c : machine_name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        s += keep ? c : '-';
    }
    const size_t first = s.find_first_not_of('-');
    s = first == std::string::npos ? std::string() : s.substr(first, s.find_last_not_of('-') - first + 1);
    s = to_lower_ascii(s);
    return "tarnkit-machine-" + (s.empty() ? std::string("machine") : s);
}

std::optional<DockerRuntime> docker_runtime_find(const std::optional<std::string>& path_var) {
    if (!path_var) return std::nullopt;
    const std::vector<std::string> entries = split(*path_var, ':');
    for (const char* name : kDockerCandidates) {
        for (const std::string& entry : entries) {
            if (entry.empty()) continue;
            const fs::path candidate = fs::path(entry) / name;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0)
                return DockerRuntime{name, candidate};
        }
    }
    return std::nullopt;
}

Result<DockerMount> docker_mount_parse(std::string_view raw_request) {
    const std::string request(trim(raw_request));
    if (request.empty()) return fail("--mount needs a path");
    DockerMount m;
    std::string host = request;
    if (const size_t colon = request.find(':'); colon != std::string::npos) {
        const std::string_view after = std::string_view(request).substr(colon + 1);
        if (after == "ro" || after == "rw") {
            host = request.substr(0, colon);
            m.ro = after == "ro";
        } else if (!after.empty() && docker_all_letters(after)) {
            return failf("--mount {}: {} is not a mode — use `:ro` for read-only or `:rw` for read-write",
                         terminal_safe(request), terminal_safe(after));
        }
    }
    host = std::string(trim(host));
    if (host.empty()) return failf("--mount {} has no path", terminal_safe(request));
    const auto colon_refusal = [&] {
        return failf("--mount {}: a path holding `:` cannot be shared", terminal_safe(request));
    };
    if (host.find(':') != std::string::npos) return colon_refusal();
    // The runtime mounts exactly the path the guard judged: resolved once, here, rather than the
    // typed one, which a link or the working directory could make another by the time it is used.
    m.host = hosting::sandbox_path_normalise(host);
    if (auto refused = hosting::sandbox_mount_guard(m.host, {}, {m.ro, true, std::nullopt}))
        return failf("--mount {}: {}", terminal_safe(request), hosting::sandbox_error_text(*refused));
    if (m.host.string().find(':') != std::string::npos) return colon_refusal();
    m.typed = host;
    m.container = docker_container_mount_path(host);
    return m;
}

std::vector<std::string> docker_user_args(std::string_view runtime, uid_t uid, gid_t gid) {
    if (uid == 0) return {};
    if (runtime == "podman") return {"--userns=keep-id"};
    return {"--user", fmt::format("{}:{}", uid, gid)};
}

std::vector<std::string> docker_passed_variables() {
    std::vector<std::string> out;
    for (const char* name : kDockerPassed)
        if (env_var_present(name)) out.emplace_back(name);
    return out;
}

std::vector<std::string> docker_run_args(const DockerRunPlan& plan) {
    std::vector<std::string> a{"run", "--rm", "--init", "-i", "--name", plan.container, "--pids-limit", "512",
                               "--memory", "4g", "--cpus", "2"};
    a.insert(a.end(), plan.user.begin(), plan.user.end());
    for (const char* s : {"--cap-drop", "ALL", "--security-opt", "no-new-privileges:true", "--read-only", "--tmpfs",
                          "/tmp:exec,mode=1777,size=512m", "-v"})
        a.emplace_back(s);
    a.push_back(fmt::format("{}:{}", plan.home.string(), kDockerHomeInside));
    for (const DockerMount& m : plan.mounts) {
        a.emplace_back("-v");
        a.push_back(fmt::format("{}:{}{}", m.host.string(), m.container, m.ro ? ":ro" : ""));
    }
    const std::string envs[] = {fmt::format("HOME={}", kDockerHomeInside),
                                fmt::format("TARN_HOME={}/.tarn", kDockerHomeInside),
                                fmt::format("TARN_AGENTS={}", plan.agents ? 1 : 0), "TARN_SUBSTRATE=container"};
    for (const std::string& e : envs) {
        a.emplace_back("-e");
        a.push_back(e);
    }
    for (const std::string& name : plan.passed) {
        a.emplace_back("-e");
        a.push_back(name);
    }
    a.insert(a.end(), plan.labels.begin(), plan.labels.end());
    a.push_back(plan.image);
    return a;
}

std::string docker_banner(const DockerRunPlan& plan) {
    std::string out = fmt::format("lending this computer's compute as \"{}\", in a container\n", plan.container);
    out += fmt::format("  runtime  {}\n  image    {}\n", plan.runtime, terminal_safe(plan.image));
    for (const DockerMount& m : plan.mounts)
        out += fmt::format("  shared   {} → {} ({})\n", terminal_safe(m.typed), terminal_safe(m.container),
                           m.ro ? "READ-ONLY" : "read-write");
    if (plan.mounts.empty()) out += "  shared   NOTHING of this computer — no file of yours is in the namespace\n";
    out += fmt::format("  agents   {}\n", plan.agents ? "commands + agent sessions" : "commands only");
    if (!plan.passed.empty()) out += fmt::format("  passing  {} (by name)\n", fmt::join(plan.passed, ", "));
    if (std::find(plan.passed.begin(), plan.passed.end(), "TARN_KEY") == plan.passed.end())
        out += "  ⚠ TARN_KEY is not set, so this will join nothing. Ask the workspace owner for a contribution key "
               "(`tarn machine key mint`).\n";
    out += "  Ctrl-C ends it. Nothing is installed on this computer.\n\n";
    return out;
}

Result<fs::path> docker_home_make(const fs::path& state_dir, std::string_view container) {
    const fs::path home = state_dir / "docker-machines" / std::string(container) / "home";
    const auto creating = [&](Error e) { return fail(e.context(fmt::format("creating {}", home.string()))); };
    int fd = ::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return creating(Error::from_errno());
    for (const std::string& name : {std::string("docker-machines"), std::string(container), std::string("home")}) {
        auto next = docker_dir_at(fd, name);
        ::close(fd);
        if (!next) return creating(next.error());
        fd = *next;
    }
    auto tarn_dir = docker_dir_at(fd, ".tarn");
    if (!tarn_dir) {
        ::close(fd);
        return creating(tarn_dir.error());
    }
    ::close(*tarn_dir);
    auto work = docker_dir_at(fd, "work");
    ::close(fd);
    if (!work) return fail(work.error().context(fmt::format("creating {}/work", home.string())));
    ::close(*work);
    return home;
}

asio::awaitable<Result<void>> run_contributed_container(std::vector<std::string> raw, FlagMap flags) {
    const std::vector<std::string> requests = docker_mount_requests(raw);
    if (args_has_flag(flags, "mount") && requests.empty())
        co_return fail("--mount was given but no value reached the mount parser — this is a bug in tarn's argument "
                       "scan, not in your command. Nothing was started, because the alternative is a machine that "
                       "silently shares nothing.");

    const std::optional<std::string> image = hosting::sandbox_default_image();
    std::string machine_name(trim(args_value_of(flags, "name").value_or("")));
    if (machine_name.empty()) machine_name = plat::computer_dns_name().value_or("machine");

    const std::optional<DockerRuntime> runtime = docker_runtime_find(env_var("PATH"));
    if (!runtime) co_return fail(docker_runtime_missing_text());
    if (!image || trim(*image).empty())
        co_return fail("no container image is configured, so there is nothing to start.\n"
                       "  Set one:  tarn sandbox image velmar/tarnkit-box:latest\n"
                       "  (or TARN_SANDBOX_IMAGE=<ref> for one run)");

    DockerRunPlan plan;
    plan.runtime = runtime->name;
    plan.container = docker_container_name(machine_name);
    plan.image = std::string(trim(*image));
    auto state_dir = home_dir_ensure();
    if (!state_dir) co_return fail(state_dir.error());
    auto home = docker_home_make(*state_dir, plan.container);
    if (!home) co_return fail(home.error());
    plan.home = *home;
    for (const std::string& request : requests) {
        auto mount = docker_mount_parse(request);
        if (!mount) co_return fail(mount.error());
        plan.mounts.push_back(std::move(*mount));
    }
    plan.agents = !no_agents_requested(flags);
    plan.passed = docker_passed_variables();
    plan.user = docker_user_args(plan.runtime, ::geteuid(), ::getegid());
    plan.labels = hosting::sandbox_container_labels("contributed-machine", std::nullopt);
    plat::print_out(docker_banner(plan));

    plat::SpawnOptions opts;
    // The file the search found runs, not whatever the name finds again on a PATH whose empty
    // entries would stand for the working directory.
    opts.argv = {runtime->path.string()};
    for (std::string& arg : docker_run_args(plan)) opts.argv.push_back(std::move(arg));
    if (plan.runtime == "docker")
        if (auto host = hosting::docker_host_override()) opts.env["DOCKER_HOST"] = *host;

    plat::ExitStatus status;
    {
        DockerSignalHold hold;
        auto child = plat::spawn(opts);
        if (!child) co_return failf("could not start {}: {}", plan.runtime, child.error().message);
        hold.started(child->pid, child->leads_group);
        auto waited = co_await plat::async_wait(*child);
        if (!waited) co_return failf("could not start {}: {}", plan.runtime, waited.error().message);
        status = *waited;
    }
    const int code = status.signal != 0 ? 128 + status.signal : status.code;
    if (code == 64) co_return fail("the container refused to start — see its message above");
    if (code != 0) co_return failf("the container exited {}", code);
    plat::print_out("\nleft the workspace — nothing is left on this computer\n");
    co_return Result<void>{};
}

}  // namespace tarn::account
