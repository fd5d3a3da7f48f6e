#include "sandbox/guard/reach.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/host/bininstall.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/proctable.hpp"
#include "sandbox/docker.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

bool inside_or_equal(const fs::path& inner, const fs::path& outer) { return plat::path_within(inner, outer); }

size_t components(const fs::path& p) {
    size_t n = 0;
    for (const auto& part : p)
        if (!part.empty()) ++n;
    return n;
}

bool same_path(const fs::path& a, const fs::path& b) { return inside_or_equal(a, b) && components(a) == components(b); }

// The first component of `inner` below `outer` (which holds it).
std::string first_below(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o) {
        if (o->empty()) continue;
        ++i;
    }
    while (i != inner.end() && i->empty()) ++i;
    return i == inner.end() ? std::string() : i->string();
}

bool present(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Every account's name and home in the passwd database (files and whatever else NSS serves). The
// enumeration's cursor is process-wide: one walk at a time.
std::vector<std::pair<std::string, fs::path>> passwd_homes() {
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::vector<std::pair<std::string, fs::path>> out;
    ::setpwent();
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* got = nullptr;
    for (;;) {
        const int rc = ::getpwent_r(&pw, buf.data(), buf.size(), &got);
        // An entry too long for the buffer is read again into a larger one, not taken as the end.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !got) break;
        if (got->pw_dir && got->pw_dir[0] == '/')
            out.emplace_back(got->pw_name ? got->pw_name : "", got->pw_dir);
    }
    ::endpwent();
    return out;
}

std::optional<fs::path> account_home(const std::string& name) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* got = nullptr;
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &got) != 0 || !got || !got->pw_dir) return std::nullopt;
    if (got->pw_dir[0] != '/' || std::string_view(got->pw_dir) == "/") return std::nullopt;
    return fs::path(got->pw_dir);
}

// The accounts the host's tenants file names: each runs a tenant daemon whose home holds its keys.
std::vector<std::string> tenant_accounts() {
    std::vector<std::string> out;
    auto text = plat::read_untrusted_file(home_dir() / "host" / "tenants.json", 16 * 1024 * 1024);
    if (!text || !*text) return out;
    auto j = json_parse(**text);
    if (!j || !j->is_object() || !j->contains("tenants") || !(*j)["tenants"].is_array()) return out;
    for (const Json& row : (*j)["tenants"])
        if (auto user = json_str(row, "osUser"); user && !user->empty()) out.push_back(*user);
    return out;
}

// The folders of the control sockets this host's running daemons are bound to, whose folder still
// holds a tarn home's files.
std::vector<fs::path> live_daemon_homes() {
    std::vector<fs::path> out;
    for (const ControlSocket& sock : sandbox_control_sockets()) {
        const fs::path dir = sock.path.parent_path();
        if (std::find(out.begin(), out.end(), dir) == out.end() && sandbox_tarn_home_mark(dir)) out.push_back(dir);
    }
    return out;
}

// What the daemon starts as an agent, by the variable that overrides its command.
struct AgentCommand {
    const char* agent;
    const char* variable;
    const char* program;
};
constexpr AgentCommand kAgents[] = {
    {"Claude", "TARNKIT_AGENT_COMMAND", "claude"},
    {"Codex", "TARNKIT_CODEX_COMMAND", "codex"},
    {"Pi", "TARNKIT_PI_COMMAND", "pi"},
};

// The folders that decide what a program found at `found` is: the one it was found in, the one
// its links resolve to, and the outermost `node_modules` on that way (a package's neighbours are
// loaded from there).
std::vector<fs::path> program_folders(const fs::path& found) {
    std::vector<fs::path> out{sandbox_path_normalise(found.parent_path())};
    std::error_code ec;
    const fs::path real = fs::canonical(found, ec);
    if (ec) return out;
    out.push_back(real.parent_path());
    fs::path prefix;
    for (const auto& part : real.parent_path()) {
        prefix /= part;
        if (part == "node_modules") {
            out.push_back(prefix);
            break;
        }
    }
    return out;
}

// What keeps secrets in clear at the top of any account's home.
constexpr std::string_view kClearCredentials[] = {
    ".git-credentials", ".netrc", ".docker", ".kube", ".npmrc", ".yarnrc.yml", ".pypirc", ".pgpass", ".my.cnf",
    ".vault-token", ".s3cfg", ".boto", ".azure", ".cargo/credentials", ".cargo/credentials.toml", ".gem/credentials",
    ".terraform.d/credentials.tfrc.json", ".codex", ".pi", ".ssh", ".aws", ".gnupg", ".claude", ".claude.json",
    ".config", ".local/share/keyrings", ".password-store",
};

constexpr std::string_view kSystemTrees[] = {"/usr", "/bin", "/sbin", "/opt", "/boot", "/snap", "/nix"};

void add_objects(GuardFacts& f) {
    auto add = [&f](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) f.objects.push_back({st.st_dev, st.st_ino, p});
    };
    for (const GuardEntry& e : f.entries) add(e.path);
    for (const GuardHome& h : f.homes) add(h.path);
    for (const fs::path& t : f.tarn_homes) add(t);
    auto order = [](const GuardObject& a, const GuardObject& b) {
        return std::pair(a.dev, a.ino) < std::pair(b.dev, b.ino);
    };
    // The first place named for an object wins: the entries come in refusal order.
    std::stable_sort(f.objects.begin(), f.objects.end(), order);
    for (const fs::path& home : f.tarn_homes) {
        auto key = [&f, &home](const fs::path& p) {
            struct stat st {};
            if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) f.key_files.push_back({st.st_dev, st.st_ino, p});
        };
        for (const char* name : {"credentials.json", "device-identity.key", ".env", "env.json", "keplard.token"})
            key(home / name);
        std::error_code ec;
        for (fs::directory_iterator it(home / "sandboxes" / "_proxy", ec), end; !ec && it != end; it.increment(ec))
            key(it->path());
    }
    std::sort(f.key_files.begin(), f.key_files.end(), order);
}

}  // namespace

std::vector<ControlSocket> sandbox_control_sockets() {
    std::vector<ControlSocket> out;
    auto text = plat::read_untrusted_file("/proc/net/unix", 64 * 1024 * 1024);
    if (!text || !*text) return out;
    for (const std::string& line : split(**text, '\n')) {
        // "Num RefCount Protocol Flags Type St Inode Path": the path is what follows the 7th field,
        // blanks and all.
        size_t at = 0, inode_at = 0;
        int field = 0;
        while (field < 7 && at < line.size()) {
            while (at < line.size() && line[at] == ' ') ++at;
            if (field == 6) inode_at = at;
            while (at < line.size() && line[at] != ' ') ++at;
            ++field;
        }
        const size_t inode_end = at;
        while (at < line.size() && line[at] == ' ') ++at;
        if (field < 7 || at >= line.size() || line[at] != '/') continue;
        fs::path sock = line.substr(at);
        if (sock.filename() != "daemon.sock") continue;
        out.push_back({line.substr(inode_at, inode_end - inode_at), std::move(sock)});
    }
    return out;
}

std::string sandbox_tarn_home_what(const std::string& mark) {
    return fmt::format("a tarn home (it holds {}: a daemon's credentials and keys lie there)", mark);
}

std::optional<std::string> sandbox_tarn_home_mark_at(int dirfd) {
    struct stat st {};
    auto is = [&](const char* name, mode_t type) {
        return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & S_IFMT) == type;
    };
    if (is("device-identity.key", S_IFREG)) return "device-identity.key";
    if (is("daemon.sock", S_IFSOCK)) return "daemon.sock";
    if (is("sandboxes/_proxy", S_IFDIR)) return "sandboxes/_proxy";
    if (is("sandboxes/images.json", S_IFREG)) return "sandboxes/images.json";
    if (is("credentials.json", S_IFREG)) {
        auto text = plat::read_untrusted_file_at(dirfd, "credentials.json", 64 * 1024);
        if (text && *text)
            if (auto j = json_parse(**text); j && json_str(*j, "server") && json_str(*j, "token"))
                return "credentials.json";
    }
    return std::nullopt;
}

std::optional<std::string> sandbox_tarn_home_mark(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    auto mark = sandbox_tarn_home_mark_at(fd);
    ::close(fd);
    return mark;
}

const GuardObject* sandbox_guard_object(const std::vector<GuardObject>& sorted, dev_t dev, ino_t ino) {
    auto it = std::lower_bound(sorted.begin(), sorted.end(), std::pair(dev, ino), [](const GuardObject& o, const auto& k) {
        return std::pair(o.dev, o.ino) < k;
    });
    if (it == sorted.end() || it->dev != dev || it->ino != ino) return nullptr;
    return &*it;
}

GuardFacts sandbox_guard_facts(const std::vector<SandboxProtectedPath>& more) {
    GuardFacts f;
    auto& list = f.entries;
    auto tree = [&list](const fs::path& p, std::string what) {
        list.push_back({sandbox_path_normalise(p), false, false, std::move(what), {}});
    };
    auto written = [&list](const fs::path& p, bool exact, std::string what) {
        list.push_back({sandbox_path_normalise(p), exact, true, std::move(what), {}});
    };

    // Refused whichever way a mount is made: what a confined agent must not even read.
    const fs::path state = home_dir();
    tree(state / "daemon.sock", "the daemon's control socket");
    tree(state, "$TARN_HOME (credentials, the daemon socket, every workspace's state)");
    std::optional<fs::path> owner;
    if (const char* h = std::getenv("HOME"); h && *h) owner = h;
    if (owner) {
        const fs::path& home = *owner;
        tree(home / ".claude", "the owner's Claude credentials and history");
        tree(home / ".claude.json", "the owner's Claude credentials");
        tree(home / ".ssh", "the owner's SSH keys");
        tree(home / ".aws", "the owner's AWS credentials");
        tree(home / ".gnupg", "the owner's GPG keys");
        tree(home / ".config", "the owner's application credentials");
        tree(home / "Library" / "Keychains", "the owner's keychain");
        list.push_back({sandbox_path_normalise(home), true, false, "the owner's home directory", {}});
    }
    tree("/var/run/docker.sock", "the Docker socket (equivalent to host root)");
    tree("/run/docker.sock", "the Docker socket (equivalent to host root)");
    tree("/run/podman/podman.sock", "the Podman socket (equivalent to host root)");
    // The socket `docker` is actually pointed at: a rootless runtime's is as powerful for its owner.
    std::optional<std::string> host = docker_host_override();
    if (const char* d = std::getenv("DOCKER_HOST"); d && !trim(d).empty()) host = std::string(trim(d));
    if (host && host->starts_with("unix://")) tree(host->substr(7), "the Docker socket (equivalent to host root)");
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    const bool has_xdg = xdg && !trim(xdg).empty();
    if (has_xdg) {
        tree(fs::path(xdg) / "docker.sock", "the Docker socket (equivalent to host root)");
        tree(fs::path(xdg) / "podman" / "podman.sock", "the Podman socket (equivalent to host root)");
    }
    // The kernel's views of the host, and what the engine keeps: a writable image store or run-time
    // folder is host root as surely as the engine's socket is (a read-write /var holds the store).
    tree("/proc", "the host's processes and kernel settings");
    tree("/sys", "the host's kernel and devices");
    tree("/dev", "the host's devices");
    for (const auto& entry : more)
        if (!entry.write_only) tree(entry.path, entry.what);
    tree("/var/lib/containers", "the container runtime's image store (equivalent to host root)");
    tree("/var/lib/docker", "the Docker image store (equivalent to host root)");
    // The rootless engines keep their stores in the account's own home, which the daemon's account
    // is when it runs as an ordinary user: every image a sidecar runs as root is there.
    if (owner) {
        const fs::path share = *owner / ".local" / "share";
        tree(share / "containers", "podman's rootless store (equivalent to host root for its account)");
        tree(share / "docker", "rootless Docker's store (equivalent to host root for its account)");
    }
    if (has_xdg) tree(fs::path(xdg) / "containers", "podman's rootless run-time state and network configuration");

    // Every account's home, the owner's first; a home of "/" is no account's own.
    if (owner) f.homes.push_back({sandbox_path_normalise(*owner), "the owner"});
    const auto accounts = passwd_homes();
    for (const auto& [name, home] : accounts) {
        const fs::path p = sandbox_path_normalise(home);
        // A home of "/" is no account's own place, but its shell and git read the dot-entries at its top.
        if (!p.has_relative_path()) {
            if (!f.root_home) f.root_home = name;
            continue;
        }
        if (std::none_of(f.homes.begin(), f.homes.end(), [&p](const GuardHome& h) { return same_path(h.path, p); }))
            f.homes.push_back({p, name});
    }
    // Credentials kept in clear at the top of any home, as `.aws` is in the owner's: refused read-only
    // too, where they are (a place not there yet holds nothing to read; writing it is refused below).
    for (const GuardHome& h : f.homes)
        for (std::string_view name : kClearCredentials)
            if (const fs::path p = h.path / std::string(name); present(p))
                tree(p, h.account == "the owner" ? std::string("the owner's credentials, kept there in clear")
                                                 : fmt::format("credentials of account {}, kept there in clear", h.account));

    // Every tarn home known without a walk: this daemon's, each tenant account's whole home (its
    // daemon's keys and its owner's), every account's default one, and the homes of the daemons
    // running now (their control sockets' folders).
    f.tarn_homes.push_back(sandbox_path_normalise(state));
    for (const std::string& tenant : tenant_accounts())
        if (auto home = account_home(tenant); home && present(*home)) {
            tree(*home, fmt::format("the home of tenant account {} (its tarn home and keys)", tenant));
            f.tarn_homes.push_back(list.back().path);
        }
    // Only those that are there: a system account's home (/usr/sbin, /bin) names a tarn home that
    // holds nothing, and would refuse every folder above it.
    for (const auto& [name, home] : accounts)
        if (present(home / ".tarn")) {
            tree(home / ".tarn", fmt::format("the tarn home of account {} (its credentials and keys)", name));
            f.tarn_homes.push_back(list.back().path);
        }
    for (const fs::path& live : live_daemon_homes()) {
        tree(live, "the tarn home of a daemon running now (found by its control socket)");
        f.tarn_homes.push_back(list.back().path);
    }
    tree("/run", "the host's run-time state and the runtime sockets (equivalent to host root)");
    tree("/var/run", "the host's run-time state and the runtime sockets (equivalent to host root)");
    tree("/etc", "the host's system configuration");

    // Refused when writable only: what is run on the host, or read as an account's configuration.
    // Each rule covers a whole class, so the next program found needs no new entry: the system's
    // trees hold what the host runs as root; a program run by name is found on the daemon's PATH;
    // one run by its path is tarn itself, an agent's command or the engine's runtime.
    for (std::string_view t : kSystemTrees) {
        written(fs::path(t), false, fmt::format("the host's system software ({} is run as root)", t));
        f.system_trees.push_back(list.back().path);
    }
    {
        std::error_code ec;
        for (fs::directory_iterator it("/", ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with("lib")) {
                written(it->path(), false, "the host's system libraries (loaded by every program it runs)");
                f.system_trees.push_back(list.back().path);
            }
    }
    list.push_back({sandbox_path_normalise("/var"), false, true,
                    "the host's system state (services' data, spools and caches, run or read as root)",
                    {{sandbox_path_normalise("/var/tmp"), false}, {sandbox_path_normalise("/var/www"), true}}});
    f.system_trees.push_back(list.back().path);
    for (const auto& entry : more)
        if (entry.write_only) written(entry.path, false, entry.what);
    std::vector<fs::path> tarn_programs;
    if (auto self = running_program_path()) tarn_programs.push_back(*self);
    if (auto boot = boot_script_binary(home_dir())) tarn_programs.push_back(*boot);
    for (const fs::path& program : tarn_programs)
        for (const fs::path& folder : program_folders(program))
            written(folder, false, fmt::format("the folder of tarn itself (`{}`, run by the daemon and its supervisor)",
                                               program.string()));
    const std::optional<std::string> path_var = plat::process_path();
    for (const AgentCommand& a : kAgents) {
        std::string command = a.program;
        if (const char* c = std::getenv(a.variable); c && *c) command = c;
        std::optional<fs::path> found;
        // By the name it is started as: the link a package manager put there is part of what runs.
        if (command.find('/') != std::string::npos) found = fs::absolute(command).lexically_normal();
        else found = plat::find_program(command, path_var);
        if (!found) continue;
        for (const fs::path& folder : program_folders(*found))
            written(folder, false, fmt::format("the folder of `{}`, the {} agent's program as it resolves (run by the "
                                               "daemon with its rights)",
                                               found->string(), a.agent));
    }
    // An empty or relative entry is looked up from the daemon's working folder, as a shell would.
    if (path_var) {
        std::error_code ec;
        const fs::path cwd = fs::current_path(ec);
        for (const std::string& dir : split(*path_var, ':')) {
            if (!dir.starts_with('/') && ec) continue;
            written(dir.starts_with('/') ? fs::path(dir) : cwd / dir, true,
                    "a folder on the daemon's PATH (every program it runs by name is looked up there)");
            list.back().programs = true;
        }
    }
    for (const GuardHome& h : f.homes)
        written(h.path, true, h.account == "the owner"
                                  ? std::string("the owner's home (what lies at its top is run or read as its configuration)")
                                  : fmt::format("the home of account {} (what lies at its top is run or read as its "
                                                "configuration)",
                                                h.account));
    list.push_back({"/", true, false, "the whole host filesystem", {}});
    add_objects(f);
    return f;
}

bool sandbox_guard_in_system_tree(const GuardFacts& f, const fs::path& h) {
    for (const GuardEntry& e : f.entries) {
        if (std::none_of(f.system_trees.begin(), f.system_trees.end(), [&e](const fs::path& t) { return t == e.path; }))
            continue;
        if (!inside_or_equal(h, e.path)) continue;
        if (std::none_of(e.except.begin(), e.except.end(), [&h](const GuardEntry::Except& x) {
                return inside_or_equal(h, x.path) && !(x.below_only && same_path(h, x.path));
            }))
            return true;
    }
    return false;
}

std::optional<GuardRefusal> sandbox_guard_path_verdict(const GuardFacts& f, const fs::path& h, bool ro) {
    for (const GuardEntry& e : f.entries) {
        if (ro && e.write_only) continue;
        const fs::path& p = e.path;
        bool refuses = inside_or_equal(p, h) || (!e.exact && inside_or_equal(h, p));
        if (refuses && !inside_or_equal(p, h))
            for (const GuardEntry::Except& x : e.except)
                if (inside_or_equal(h, x.path) && !(x.below_only && same_path(h, x.path))) refuses = false;
        if (refuses) return GuardRefusal{p, e.what};
        // A file at the top of a folder on the PATH is a program the daemon runs by name: written
        // in place through a mount, it is changed for the host. A folder there is run by no name.
        if (e.programs && same_path(h.parent_path(), p)) {
            struct stat st {};
            if (::stat(h.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return GuardRefusal{h, fmt::format("a program in {}, {}", p.string(), e.what)};
        }
    }
    // A dot-entry at the top of a home, there or not yet made: the account's shell, git and tools
    // run or read it with its rights.
    if (!ro)
        for (const GuardHome& home : f.homes)
            if (inside_or_equal(h, home.path) && !same_path(h, home.path))
                if (std::string first = first_below(h, home.path); first.starts_with('.'))
                    return GuardRefusal{home.path / first,
                                        home.account == "the owner"
                                            ? std::string("a dot-entry at the top of the owner's home (run or read as "
                                                          "its configuration)")
                                            : fmt::format("a dot-entry at the top of account {}'s home (run or read as "
                                                          "its configuration with its rights)",
                                                          home.account)};
    if (!ro && f.root_home && components(h) >= 1)
        if (std::string first = first_below(h, "/"); first.starts_with('.'))
            return GuardRefusal{fs::path("/") / first,
                                fmt::format("a dot-entry at the top of account {}'s home, / (run or read as its "
                                            "configuration with its rights)",
                                            *f.root_home)};
    // A tarn home no list knows: the path or one of its folders carries a tarn home's own files.
    for (fs::path at = h;; at = at.parent_path()) {
        if (auto mark = sandbox_tarn_home_mark(at)) return GuardRefusal{at, sandbox_tarn_home_what(*mark)};
        if (!at.has_relative_path()) break;
    }
    return std::nullopt;
}

}  // namespace tarn::hosting
