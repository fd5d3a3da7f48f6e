#include "hosting/helper/containerhomes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/debugfmt.hpp"
#include "base/text.hpp"
#include "foundation/control.hpp"
#include "platform/listener.hpp"
#include "platform/localsock.hpp"
#include "sandbox/docker.hpp"
#include "sandbox/guard/settings.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTenantKindLabel = "io.vexil.tarn.sandbox";
constexpr std::string_view kTenantMachineLabel = "io.vexil.tarn.machine";
constexpr std::string_view kTenantIccOption = "com.docker.network.bridge.enable_icc";
// `.env` is the tenant's to write; a larger one is not a settings file.
constexpr size_t kTenantEnvMaxBytes = 1 << 20;
constexpr std::string_view kTenantAgentKeys[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN",
                                                 "OPENAI_API_KEY"};

std::string tenanthome_container(std::string_view name) { return fmt::format("{}{}", kTenantContainerPrefix, name); }
std::string tenanthome_network(std::string_view name) { return fmt::format("{}{}", kTenantNetworkPrefix, name); }

std::string tenanthome_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// The entries one a line, without a final line feed.
std::string tenanthome_lines(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) {
        if (&id != &ids.front()) out += '\n';
        out += id;
    }
    return out;
}

// A call whose outcome changes nothing the caller does next (removing what may already be gone).
void tenanthome_try(std::vector<std::string> args) { (void)tenant_docker(args, kDockerTimeoutSecs); }

Error tenanthome_errno(std::string_view what, const fs::path& shown) {
    return Error::from_errno().context(fmt::format("{} {}", what, shown.string()));
}

// Opens the folder `name` in `dir` without following a link, making it (0700) when `create` and
// it is missing. The error names why, not where: callers say which directory they were making.
Result<plat::UniqueFd> tenanthome_open_dir(int dir, const std::string& name, bool create, const fs::path& shown) {
    if (create && ::mkdirat(dir, name.c_str(), 0700) == 0) {
        plat::UniqueFd made(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // mkdirat's mode is masked by the umask.
        if (made.get() < 0 || ::fchmod(made.get(), 0700) != 0) return fail(Error::from_errno());
        return made;
    }
    if (create && errno != EEXIST) return fail(Error::from_errno());
    plat::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            return failf("{} is not a directory (a link or a file stands there, and it is not followed)", shown.string());
        return fail(Error::from_errno());
    }
    return fd;
}

// The components of `path` below `root`, each a plain name; an error when `path` leaves `root`.
Result<std::vector<std::string>> tenanthome_below(const fs::path& root, const fs::path& path) {
    const fs::path rel = path.lexically_normal().lexically_relative(root.lexically_normal());
    std::vector<std::string> parts;
    for (const auto& p : rel) {
        const std::string s = p.string();
        if (s.empty() || s == "." || s == "..") return failf("{} is not inside {}", path.string(), root.string());
        parts.push_back(s);
    }
    if (parts.empty()) return failf("{} is not inside {}", path.string(), root.string());
    return parts;
}

// Opens `root` and then each of `parts` below it without following a link.
Result<plat::UniqueFd> tenanthome_open_path(const fs::path& root, const std::vector<std::string>& parts, bool create) {
    if (create) {
        auto made = plat::create_missing_dirs(root);
        if (!made) return fail(made.error());
    }
    plat::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return fail(Error::from_errno());
    fs::path shown = root;
    for (const auto& part : parts) {
        shown /= part;
        auto next = tenanthome_open_dir(dir.get(), part, create, shown);
        if (!next) return fail(next.error());
        dir = std::move(*next);
    }
    return dir;
}

Result<void> tenanthome_write_all(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(Error::from_errno(n < 0 ? errno : EIO));
        done += size_t(n);
    }
    return {};
}

// TARN_AGENTS for the tenant's container: 1 when the tenant has an agent login or a model key in
// its `.env`, so the image starts agents only where they can work.
std::string tenanthome_agents_flag(const TenantHome& home) {
    std::error_code ec;
    if (fs::symlink_status(home.home / ".claude" / ".credentials.json", ec).type() == fs::file_type::regular)
        return "TARN_AGENTS=1";
    auto env = plat::read_untrusted_file(home.state_dir / ".env", kTenantEnvMaxBytes);
    if (!env || !*env) return "TARN_AGENTS=0";
    for (const auto& raw : split(**env, '\n')) {
        const std::string_view line = trim(raw);
        if (line.starts_with('#')) continue;
        for (auto key : kTenantAgentKeys)
            if (line.starts_with(key) && line.substr(key.size()).starts_with('=') &&
                !trim(line.substr(key.size() + 1)).empty())
                return "TARN_AGENTS=1";
    }
    return "TARN_AGENTS=0";
}

// Whether the network's options read back with inter-container traffic off. Anything else
// (another answer, an unreadable one, a failed read) counts as on.
Result<bool> tenanthome_icc_off(std::string_view network) {
    auto read = tenant_docker({"network", "inspect", "--format", "{{json .Options}}", std::string(network)},
                              kDockerTimeoutSecs);
    if (!read) return fail(read.error());
    if (!read->ok) return false;
    const Json options = Json::parse(read->text, nullptr, false);
    if (!options.is_object()) return false;
    auto it = options.find(std::string(kTenantIccOption));
    return it != options.end() && it->is_string() && it->get<std::string>() == "false";
}

}  // namespace

Result<TenantRunOutput> tenant_docker(const std::vector<std::string>& args, uint32_t timeout_secs) {
    const std::string first = args.empty() ? std::string() : args.front();
    plat::SpawnOptions opts;
    opts.argv.push_back("docker");
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    if (auto host = docker_host_override()) opts.env["DOCKER_HOST"] = *host;
    plat::CaptureOptions copts;  // no input: standard input is /dev/null
    copts.timeout = std::chrono::seconds(timeout_secs);
    copts.grace = std::chrono::seconds(1);
    auto run = plat::run_capture(std::move(opts), copts);
    if (!run) return failf("docker {}: {}", first, run.error().message);
    if (run->timed_out) {
        std::string shown = "docker";
        for (const auto& a : args) shown += " " + a;
        return failf("docker {}: `{}` did not answer within {}s (daemon wedged?)", first, shown, timeout_secs);
    }
    const bool ok = run->status.success();
    return TenantRunOutput{ok, std::string(trim(utf8_lossy(ok ? run->out : run->err)))};
}

Result<std::optional<std::string>> tenant_inspect_format(std::string_view format, std::string_view object) {
    auto run = tenant_docker({"inspect", "--format", std::string(format), std::string(object)}, kDockerTimeoutSecs);
    if (!run) return fail(run.error());
    if (run->ok) return std::optional<std::string>(run->text);
    if (run->text.find("No such object") != std::string::npos || run->text.find("no such object") != std::string::npos)
        return std::optional<std::string>();
    return failf("docker inspect {}: {}", object, run->text);
}

Result<void> tenant_write_file(const fs::path& root, const fs::path& path, std::string_view bytes, uint32_t mode) {
    const fs::path parent = path.parent_path();
    auto parts = tenanthome_below(root, path);
    if (!parts) return fail(parts.error().context(fmt::format("writing {}", path.string())));
    const std::string name = parts->back();
    parts->pop_back();
    auto dir = tenanthome_open_path(root, *parts, true);
    if (!dir) return fail(dir.error().context(fmt::format("creating {}", parent.string())));
    // A temporary renamed over the name: a link planted there is replaced, never written through.
    static std::atomic<uint64_t> serial{0};
    const std::string tmp = fmt::format(".{}.tarn-tmp-{}-{}", name, ::getpid(), serial.fetch_add(1));
    const int d = dir->get();
    ::unlinkat(d, tmp.c_str(), 0);
    plat::UniqueFd fd(::openat(d, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(tenanthome_errno("writing", path));
    auto written = tenanthome_write_all(fd.get(), bytes);
    if (written && ::fchmod(fd.get(), mode_t(mode)) != 0) written = fail(Error::from_errno());
    if (written && ::renameat(d, tmp.c_str(), d, name.c_str()) != 0) written = fail(Error::from_errno());
    if (!written) {
        ::unlinkat(d, tmp.c_str(), 0);
        return fail(written.error().context(fmt::format("writing {}", path.string())));
    }
    return {};
}

Result<void> tenant_remove_dir(const fs::path& path) {
    std::string text = path.string();
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    if (text.empty()) return fail("refusing to remove an empty path");
    const fs::path target(text);
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fail(tenanthome_errno("removing", target));
    }
    if (S_ISLNK(st.st_mode))
        return failf("refusing to remove {} — it is a symlink, and removing through one destroys its target", text);
    fs::path parent = target.parent_path();
    if (parent.empty()) parent = ".";
    const std::string name = target.filename().string();
    plat::UniqueFd up(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (up.get() < 0) return fail(tenanthome_errno("removing", target));
    // Opened without following, so a link swapped in after the check above is refused too.
    if (S_ISDIR(st.st_mode)) return plat::remove_tree_at(up.get(), name, target);
    if (::unlinkat(up.get(), name.c_str(), 0) != 0 && errno != ENOENT)
        return fail(tenanthome_errno("removing", target));
    return {};
}

Result<void> tenant_name_check(std::string_view name) {
    if (name.empty() || name.size() > 64) return failf("tenant name {} must be 1-64 characters", debug_quoted(name));
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(name.front())) return failf("tenant name {} must start with a letter or digit", debug_quoted(name));
    for (char c : name)
        if (!alnum(c) && c != '_' && c != '.' && c != '-')
            return failf("tenant name {} may contain only [A-Za-z0-9_.-]", debug_quoted(name));
    if (name == "." || name == ".." || name.find("..") != std::string_view::npos)
        return failf("tenant name {} is not a usable path component", debug_quoted(name));
    return {};
}

std::vector<std::string> tenant_container_labels(std::string_view kind, const std::optional<std::string>& machine_id) {
    std::vector<std::string> out{"--label", fmt::format("{}={}", kTenantKindLabel, kind)};
    if (machine_id) {
        out.emplace_back("--label");
        out.push_back(fmt::format("{}={}", kTenantMachineLabel, *machine_id));
    }
    return out;
}

ContainerTenantHomes::ContainerTenantHomes(std::string image, fs::path tenants_root,
                                           std::optional<std::string> machine_id)
    : image_(std::move(image)), root_(fs::absolute(tenants_root).lexically_normal()),
      machine_id_(std::move(machine_id)) {
    if (machine_id_ && trim(*machine_id_).empty()) machine_id_.reset();
}

ContainerTenantHomes container_tenant_homes(const fs::path& state_dir, std::optional<std::string> machine_id) {
    return ContainerTenantHomes(sandbox_default_image().value_or(""), state_dir / "tenants", std::move(machine_id));
}

Result<TenantHome> ContainerTenantHomes::ensure_home(const TenantKey& key) {
    if (auto ok = tenant_name_check(key.account); !ok) return fail(ok.error());
    const fs::path home = root_ / key.account / "home";
    std::error_code ec;
    const auto kind = fs::symlink_status(root_ / key.account, ec).type();
    auto dir = tenanthome_open_path(root_, {key.account, "home"}, true);
    if (!dir) return fail(dir.error().context(fmt::format("creating {}", home.string())));
    auto work = tenanthome_open_dir(dir->get(), "work", true, home / "work");
    if (!work) return fail(work.error().context(fmt::format("creating {}/work", home.string())));
    return TenantHome{key.account, home, home / ".tarn", 0, kind == fs::file_type::not_found, key.machine_id};
}

Result<std::optional<TenantHome>> ContainerTenantHomes::find_home(const TenantKey& key) {
    if (auto ok = tenant_name_check(key.account); !ok) return fail(ok.error());
    std::error_code ec;
    if (fs::symlink_status(root_ / key.account, ec).type() == fs::file_type::not_found)
        return std::optional<TenantHome>();
    const fs::path home = root_ / key.account / "home";
    return std::optional<TenantHome>(TenantHome{key.account, home, home / ".tarn", 0, false, key.machine_id});
}

Result<void> ContainerTenantHomes::write_state_file(const TenantHome& home, std::string_view file,
                                                    std::string_view bytes, uint32_t mode) {
    return tenant_write_file(root_, home.state_dir / file, bytes, mode);
}

Result<void> ContainerTenantHomes::place_credential(const TenantHome& home, std::string_view server,
                                                    std::string_view token, std::string_view machine_id,
                                                    const std::optional<std::string>& display_name) {
    if (trim(token).empty()) return fail("refusing to place an empty credential");
    Json credential = Json::object();
    credential["server"] = std::string(server);
    credential["token"] = std::string(token);
    // The token is a secret: owner-only, as every private file.
    if (auto w = write_state_file(home, "credentials.json", credential.dump(), 0600); !w) return w;
    if (!trim(machine_id).empty())
        if (auto w = write_state_file(home, "machine-id", trim(machine_id), 0644); !w) return w;
    if (display_name && !trim(*display_name).empty())
        if (auto w = write_state_file(home, "display-name", trim(*display_name), 0644); !w) return w;
    return {};
}

Result<std::string> ContainerTenantHomes::network_for(const std::string& name) {
    // Made when missing; another host process making it at the same moment is fine.
    auto ensure = [this](const std::string& net) -> Result<void> {
        auto found = tenant_docker({"network", "inspect", "--format", "{{.Name}}", net}, kDockerTimeoutSecs);
        if (!found) return fail(found.error());
        if (found->ok) return {};
        std::vector<std::string> create{"network", "create"};
        if (net == kTenantNetwork) {
            create.push_back("-o");
            create.push_back(fmt::format("{}=false", kTenantIccOption));
        }
        create.push_back(net);
        for (auto& l : tenant_container_labels("tenant-net", machine_id_)) create.push_back(std::move(l));
        auto made = tenant_docker(create, kDockerTimeoutSecs);
        if (!made) return fail(made.error());
        if (made->ok) return {};
        auto again = tenant_docker({"network", "inspect", "--format", "{{.Name}}", net}, kDockerTimeoutSecs);
        if (!again) return fail(again.error());
        if (again->ok) return {};
        if (net == kTenantNetwork) {
            // Some runtimes' command lines refuse the option (podman's docker command). Isolation
            // does not rest on it, since the options are read back before each start, so the
            // network is made without it.
            std::vector<std::string> plain{"network", "create", net};
            for (auto& l : tenant_container_labels("tenant-net", machine_id_)) plain.push_back(std::move(l));
            auto retried = tenant_docker(plain, kDockerTimeoutSecs);
            if (!retried) return fail(retried.error());
            if (retried->ok) return {};
        }
        return failf("creating tenant network {}: {}", net, made->text);
    };
    const std::string shared(kTenantNetwork);
    if (auto ok = ensure(shared); !ok) return fail(ok.error());
    auto off = tenanthome_icc_off(shared);
    if (!off) return fail(off.error());
    if (*off) return shared;
    // The runtime lets containers on one bridge talk to each other: this tenant gets a bridge
    // of its own (still with a way out, which a tenant's daemon needs to reach its server).
    const std::string own = tenanthome_network(name);
    if (auto ok = ensure(own); !ok) return fail(ok.error());
    return own;
}

Result<void> ContainerTenantHomes::start(const TenantHome& home, uint64_t idle_timeout_secs) {
    const std::string c = tenanthome_container(home.account);
    // `-v` splits its value at ':', so a home path holding one would mount something else.
    if (home.home.string().find(':') != std::string::npos)
        return failf("starting tenant container {}: its home {} holds a ':' and cannot be mounted", c,
                     home.home.string());
    auto running = tenant_inspect_format("{{.State.Running}}", c);
    if (!running) return fail(running.error());
    if (*running && **running == "true") return {};
    if (image_.empty())
        return failf("starting tenant container {}: this machine names no default sandbox image to start it from", c);
    tenanthome_try({"rm", "-f", c});
    auto network = network_for(home.account);
    if (!network) return fail(network.error());
    const std::string agents = tenanthome_agents_flag(home);
    std::vector<std::string> args{"run", "-d", "--name", c, "--init", "--pids-limit", "512", "--memory", "4g",
                                  "--cpus", "2", "--cap-drop", "ALL", "--security-opt", "no-new-privileges:true",
                                  "--network", *network, "--read-only", "--tmpfs", "/tmp:exec,mode=1777,size=512m",
                                  "-v", fmt::format("{}:{}", home.home.string(), kTenantMount),
                                  "-e", fmt::format("HOME={}", kTenantMount),
                                  "-e", fmt::format("TARN_HOME={}/.tarn", kTenantMount),
                                  "-e", fmt::format("TARN_IDLE_STOP_SEC={}", idle_timeout_secs),
                                  "-e", agents, "--restart", "no"};
    // Given, it wins over what the tenant keeps in its `machine-id` file and `.env`.
    if (!home.machine_id.empty()) {
        args.push_back("-e");
        args.push_back(fmt::format("TARNKIT_MACHINE_ID={}", home.machine_id));
    }
    for (auto& l : tenant_container_labels("tenant", machine_id_)) args.push_back(std::move(l));
    args.push_back(image_);
    auto run = tenant_docker(args, kTenantRunTimeoutSecs);
    if (!run) return fail(run.error());
    if (!run->ok) return failf("starting tenant container {}: {}", c, run->text);
    return {};
}

Result<void> ContainerTenantHomes::stop(const TenantHome& home) {
    const std::string c = tenanthome_container(home.account);
    auto stopped = tenant_docker({"stop", "--time", "15", c}, kTenantRunTimeoutSecs);
    if (!stopped) return fail(stopped.error());
    // Runtimes word a missing container differently ("No such container", podman's "no such
    // container"): either way there is nothing left to stop.
    if (!stopped->ok && tenanthome_lower(stopped->text).find("no such container") == std::string::npos)
        return failf("stopping {}: {}", c, stopped->text);
    tenanthome_try({"rm", "-f", c});
    tenanthome_try({"network", "rm", tenanthome_network(home.account)});
    return {};
}

Result<void> ContainerTenantHomes::set_running(const TenantHome& home, TenantRun run, uint64_t idle_timeout_secs) {
    if (auto ok = tenant_name_check(home.account); !ok) return fail(ok.error());
    return run == TenantRun::start ? start(home, idle_timeout_secs) : stop(home);
}

Result<DaemonStatus> ContainerTenantHomes::daemon_status(const TenantHome& home) {
    if (auto ok = tenant_name_check(home.account); !ok) return fail(ok.error());
    const std::string c = tenanthome_container(home.account);
    auto state = tenant_inspect_format("{{.State.Running}} {{.State.Pid}} {{.State.Status}}", c);
    if (!state) return fail(state.error());
    if (!*state) return DaemonStatus{false, std::nullopt, "no container"};
    std::vector<std::string> words;
    for (const auto& w : split(**state, ' '))
        if (!trim(w).empty()) words.emplace_back(trim(w));
    DaemonStatus status;
    status.running = !words.empty() && words[0] == "true";
    if (words.size() > 1) {
        uint32_t pid = 0;
        const auto& w = words[1];
        const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), pid);
        if (ec == std::errc() && end == w.data() + w.size() && pid != 0) status.pid = pid;
    }
    status.detail = fmt::format("container {} ({})", c, words.size() > 2 ? words[2] : "unknown");
    return status;
}

namespace {

// Whether two processes share a pid namespace: the one answering a tenant's socket must be inside
// that tenant's container, since the home (socket and all) is the tenant's to arrange.
bool tenanthome_same_pid_ns(pid_t a, pid_t b) {
    char la[64] = {}, lb[64] = {};
    const ssize_t na = ::readlink(fmt::format("/proc/{}/ns/pid", a).c_str(), la, sizeof la - 1);
    const ssize_t nb = ::readlink(fmt::format("/proc/{}/ns/pid", b).c_str(), lb, sizeof lb - 1);
    return na > 0 && na == nb && std::string_view(la, size_t(na)) == std::string_view(lb, size_t(nb));
}

// One status exchange with the daemon listening in the tenant's state directory (`state`, opened
// without following a link): the peer must be a process of the container whose first process is
// `init`; the reply is read bounded and within the tenant deadline.
Result<Json> tenanthome_ask_status(int state, pid_t init) {
    auto addr = plat::unix_address(fmt::format("/proc/self/fd/{}/{}", state, kControlSocketName));
    if (!addr) return fail(addr.error());
    auto fd = plat::unix_connect(*addr);
    if (!fd) return fail(fd.error());
    auto peer = plat::peer_pid(fd->get());
    if (!peer) return fail(peer.error());
    if (!tenanthome_same_pid_ns(*peer, init))
        return fail("what listens on its control socket is not a process of its container — not asked");
    const auto deadline = std::chrono::steady_clock::now() + kTenantDeadline;
    auto wait_for = [&](short events) -> Result<void> {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return failf("its daemon did not answer within {}s", kTenantDeadline.count() / 1000);
            pollfd p{fd->get(), events, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n > 0) return {};
            if (n < 0 && errno != EINTR) return fail(Error::from_errno());
        }
    };
    const std::string line = "{\"cmd\":\"status\"}\n";
    for (size_t done = 0; done < line.size();) {
        if (auto ready = wait_for(POLLOUT); !ready) return fail(ready.error());
        const ssize_t n = ::send(fd->get(), line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) return fail(Error::from_errno());
        done += size_t(n);
    }
    std::string got;
    char buf[65536];
    while (got.find('\n') == std::string::npos) {
        if (got.size() > kTenantReplyMax) return failf("its daemon's reply is longer than {} bytes — refused", kTenantReplyMax);
        if (auto ready = wait_for(POLLIN); !ready) return fail(ready.error());
        const ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) return fail(Error::from_errno());
        if (n == 0) break;
        got.append(buf, size_t(n));
    }
    const size_t end = got.find('\n');
    if (end != std::string::npos && end > kTenantReplyMax)
        return failf("its daemon's reply is longer than {} bytes — refused", kTenantReplyMax);
    const Json reply = Json::parse(got.substr(0, end), nullptr, false);
    if (!reply.is_object()) return fail("its daemon's reply is not a JSON object");
    if (json_bool(reply, "ok") != true)
        return failf("its daemon refused the status request: {}",
                     terminal_safe_line(json_str(reply, "error").value_or("no `ok` in the reply")));
    return reply;
}

}  // namespace

MeshProbe ContainerTenantHomes::probe_mesh_link(const TenantHome& home) {
    if (auto ok = tenant_name_check(home.account); !ok) return MeshProbe{std::nullopt, ok.error().message};
    // The home, socket and all, is mounted from here; only what runs in the tenant's container may answer.
    const std::string c = tenanthome_container(home.account);
    auto state = tenant_inspect_format("{{.State.Running}} {{.State.Pid}} {{.State.Status}}", c);
    if (!state) return MeshProbe{std::nullopt, state.error().message};
    const std::vector<std::string> words = split_whitespace(state->value_or(""));
    uint32_t init = 0;
    if (words.size() >= 2 && words[0] == "true") {
        const auto [end, ec] = std::from_chars(words[1].data(), words[1].data() + words[1].size(), init);
        if (ec != std::errc() || end != words[1].data() + words[1].size()) init = 0;
    }
    if (init == 0) return MeshProbe{std::nullopt, fmt::format("its container {} is not running", c)};
    auto dir = tenanthome_open_path(root_, {home.account, "home", ".tarn"}, false);
    if (!dir) return MeshProbe{std::nullopt, fmt::format("its state directory cannot be opened: {}", dir.error().message)};
    auto reply = tenanthome_ask_status(dir->get(), static_cast<pid_t>(init));
    if (!reply) return MeshProbe{std::nullopt, fmt::format("its control socket did not answer: {}", reply.error().message)};
    return MeshProbe{std::move(*reply), {}};
}

Result<void> ContainerTenantHomes::destroy_home(const TenantHome& home, bool remove_files) {
    if (auto stopped = set_running(home, TenantRun::stop, 0); !stopped) return stopped;
    if (!remove_files) return {};
    if (!home.created_by_host)
        return fail("refusing to destroy a tenant directory this host did not create — stop it instead");
    if (auto ok = tenant_name_check(home.account); !ok) return fail(ok.error());
    return tenant_remove_dir(root_ / home.account);
}

Result<std::vector<std::string>> ContainerTenantHomes::sweep_orphans(const std::optional<std::set<std::string>>& known) {
    if (!known) {
        plat::print_err("[host] orphan sweep SKIPPED: the tenant store could not be read, and a sweep that cannot tell "
                        "which tenants exist would remove all of them\n");
        return std::vector<std::string>();
    }
    if (!machine_id_) {
        plat::print_err("[host] orphan sweep SKIPPED: this provider has no machine id to scope the sweep by\n");
        return std::vector<std::string>();
    }
    const std::string kind_filter = fmt::format("label={}=tenant", kTenantKindLabel);
    auto names_of = [](const TenantRunOutput& out) {
        std::vector<std::string> names;
        for (const auto& line : split(out.text, '\n'))
            if (!trim(line).empty()) names.emplace_back(trim(line));
        return names;
    };
    auto labelled = tenant_docker({"ps", "-a", "--filter", kind_filter, "--filter",
                                   fmt::format("label={}={}", kTenantMachineLabel, *machine_id_), "--format",
                                   "{{.Names}}"},
                                  kDockerTimeoutSecs);
    if (!labelled) return fail(labelled.error());
    const std::vector<std::string> ours = names_of(*labelled);
    if (auto all = tenant_docker({"ps", "-a", "--filter", kind_filter, "--format", "{{.Names}}"}, kDockerTimeoutSecs)) {
        const auto every = names_of(*all);
        if (every.size() > ours.size())
            plat::print_err(fmt::format(
                "[host] orphan sweep: {} tenant container(s) carry no machine label and were NOT considered — they "
                "were started before this daemon had an identity. Remove them by hand (`docker rm -f <name>`) or "
                "restart them so they are labelled.\n",
                every.size() - ours.size()));
    }
    std::vector<std::string> orphans;
    for (const auto& name : ours) {
        if (!name.starts_with(kTenantContainerPrefix)) continue;
        const std::string rest = name.substr(kTenantContainerPrefix.size());
        if (rest.empty() || rest.starts_with("net-") || known->contains(rest)) continue;
        orphans.push_back(name);
    }
    for (const auto& name : orphans) {
        plat::print_err(fmt::format("[host] orphan sweep: removing {} — no tenant row refers to it\n",
                                    terminal_safe(name)));
        tenanthome_try({"rm", "-f", name});
        tenanthome_try({"network", "rm", tenanthome_network(name.substr(kTenantContainerPrefix.size()))});
    }
    return orphans;
}

Result<void> ContainerTenantHomes::destroy_by_name(std::string_view name) {
    if (auto ok = tenant_name_check(name); !ok) return fail(ok.error());
    tenanthome_try({"rm", "-f", tenanthome_container(name)});
    tenanthome_try({"network", "rm", tenanthome_network(name)});
    return tenant_remove_dir(root_ / std::string(name));
}

Result<void> ContainerTenantHomes::write_hosted_by(const TenantHome& home, std::string_view bytes) {
    return write_state_file(home, "hosted-by.json", bytes, 0644);
}

Result<void> ContainerTenantHomes::write_pi_extensions(const TenantHome& home, const std::vector<std::string>& ids) {
    if (ids.empty()) return {};
    return write_state_file(home, "pi-extensions", tenanthome_lines(ids), 0644);
}

Result<void> ContainerTenantHomes::write_harnesses(const TenantHome& home, const std::vector<std::string>& ids) {
    if (ids.empty()) return {};
    return write_state_file(home, "harnesses", tenanthome_lines(ids), 0644);
}

Result<void> ContainerTenantHomes::give_sandbox_image(const TenantHome&, std::string_view) {
    // The container is itself started from the image.
    return {};
}

}  // namespace tarn::hosting
