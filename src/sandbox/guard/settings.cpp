#include "sandbox/guard/settings.hpp"

#include <pwd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/config.hpp"
#include "sandbox/docker.hpp"
#include "platform/files.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotStarted =
    "The session was NOT started: a session configured to run sandboxed is never started unsandboxed.";

SandboxError config_error(std::string message) { return SandboxError{SandboxError::Kind::config, std::move(message), {}, {}}; }

// Whether `inner` lies in or at `outer`, component by component.
bool inside_or_equal(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

size_t components(const fs::path& p) {
    size_t n = 0;
    for (const auto& part : p)
        if (!part.empty()) ++n;
    return n;
}

bool same_path(const fs::path& a, const fs::path& b) { return inside_or_equal(a, b) && components(a) == components(b); }

struct Protected {
    fs::path path;
    bool exact_only;
    std::string what;
};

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
        if (got->pw_dir && got->pw_dir[0] == '/' && std::string_view(got->pw_dir) != "/")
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

std::vector<Protected> protected_list(const std::vector<SandboxProtectedPath>& more) {
    const fs::path state = home_dir();
    std::vector<Protected> list = {
        {state / "daemon.sock", false, "the daemon's control socket"},
        {state, false, "$TARN_HOME (credentials, the daemon socket, every workspace's state)"},
    };
    if (const char* h = std::getenv("HOME"); h && *h) {
        const fs::path home = h;
        list.push_back({home / ".claude", false, "the owner's Claude credentials and history"});
        list.push_back({home / ".claude.json", false, "the owner's Claude credentials"});
        list.push_back({home / ".ssh", false, "the owner's SSH keys"});
        list.push_back({home / ".aws", false, "the owner's AWS credentials"});
        list.push_back({home / ".gnupg", false, "the owner's GPG keys"});
        list.push_back({home / ".config", false, "the owner's application credentials"});
        list.push_back({home / "Library" / "Keychains", false, "the owner's keychain"});
        list.push_back({home, true, "the owner's home directory"});
    }
    list.push_back({"/var/run/docker.sock", false, "the Docker socket (equivalent to host root)"});
    list.push_back({"/run/docker.sock", false, "the Docker socket (equivalent to host root)"});
    list.push_back({"/run/podman/podman.sock", false, "the Podman socket (equivalent to host root)"});
    // The socket `docker` is actually pointed at: a rootless runtime's is as powerful for its owner.
    std::optional<std::string> host = docker_host_override();
    if (const char* d = std::getenv("DOCKER_HOST"); d && !trim(d).empty()) host = std::string(trim(d));
    if (host && host->starts_with("unix://"))
        list.push_back({host->substr(7), false, "the Docker socket (equivalent to host root)"});
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && !trim(x).empty()) {
        list.push_back({fs::path(x) / "docker.sock", false, "the Docker socket (equivalent to host root)"});
        list.push_back({fs::path(x) / "podman" / "podman.sock", false, "the Podman socket (equivalent to host root)"});
    }
    // The kernel's views of the host, and what the engine keeps: a writable image store or run-time
    // folder is host root as surely as the engine's socket is (a read-write /var holds the store).
    list.push_back({"/proc", false, "the host's processes and kernel settings"});
    list.push_back({"/sys", false, "the host's kernel and devices"});
    list.push_back({"/dev", false, "the host's devices"});
    for (const auto& entry : more) list.push_back({entry.path, false, entry.what});
    list.push_back({"/var/lib/containers", false, "the container runtime's image store (equivalent to host root)"});
    list.push_back({"/var/lib/docker", false, "the Docker image store (equivalent to host root)"});
    // The rootless engines keep their stores in the account's own home, which the daemon's account
    // is when it runs as an ordinary user: every image a sidecar runs as root is there.
    if (const char* h = std::getenv("HOME"); h && *h) {
        const fs::path share = fs::path(h) / ".local" / "share";
        list.push_back({share / "containers", false, "podman's rootless store (equivalent to host root for its account)"});
        list.push_back({share / "docker", false, "rootless Docker's store (equivalent to host root for its account)"});
    }
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && !trim(x).empty())
        list.push_back({fs::path(x) / "containers", false, "podman's rootless run-time state and network configuration"});
    // Every other tarn home on this host: a tenant's whole home (its daemon's keys and its owner's),
    // and the default tarn home of every account.
    // Only those that are there: a system account's home (/usr/sbin, /bin) names a tarn home that
    // holds nothing, and would refuse every folder above it.
    auto present = [](const fs::path& p) {
        std::error_code ec;
        return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
    };
    for (const std::string& tenant : tenant_accounts())
        if (auto home = account_home(tenant); home && present(*home))
            list.push_back({*home, false, fmt::format("the home of tenant account {} (its tarn home and keys)", tenant)});
    for (const auto& [name, home] : passwd_homes())
        if (present(home / ".tarn"))
            list.push_back({home / ".tarn", false, fmt::format("the tarn home of account {} (its credentials and keys)", name)});
    list.push_back({"/run", false, "the host's run-time state and the runtime sockets (equivalent to host root)"});
    list.push_back({"/var/run", false, "the host's run-time state and the runtime sockets (equivalent to host root)"});
    list.push_back({"/etc", false, "the host's system configuration"});
    list.push_back({"/", true, "the whole host filesystem"});
    return list;
}

}  // namespace

std::string sandbox_network_name(const SandboxNetwork& network) {
    switch (network.kind) {
        case SandboxNetwork::Kind::none: return "none";
        case SandboxNetwork::Kind::proxy: return "proxy";
        case SandboxNetwork::Kind::open: return "open";
        case SandboxNetwork::Kind::named: return network.name;
    }
    return "proxy";
}

std::string sandbox_error_text(const SandboxError& e) {
    using K = SandboxError::Kind;
    switch (e.kind) {
        case K::config: return fmt::format("sandbox config: {}", e.message);
        case K::mount_refused:
            return fmt::format("refusing to mount `{}` into a sandbox: it exposes `{}`. A sandboxed agent that can reach "
                               "the daemon socket, $TARN_HOME, the owner's credentials or the container runtime's own "
                               "socket is not sandboxed at all. If the session needs a platform verb, proxy it from the "
                               "daemon over the existing stdio channel instead.",
                               e.path, e.exposes);
        case K::runtime_not_installed:
            return fmt::format("sandbox unavailable: `docker` is not installed on this machine ({}). {}", e.message, kNotStarted);
        case K::runtime_not_responding:
            return fmt::format("sandbox unavailable: `docker` is installed but not responding ({}). {}", e.message, kNotStarted);
        case K::image_missing:
            return fmt::format("sandbox unavailable: image `{}` is not present and could not be pulled ({}). Build or pull "
                               "it first (`docker pull {}`, or see docs/SANDBOX-IMAGE.md). {}",
                               e.path, e.exposes, e.path, kNotStarted);
        case K::attestation_failed:
            return fmt::format("sandbox attestation FAILED: {}. The session was NOT started: a container that does not "
                               "match its plan is not the sandbox the owner was shown, and running it anyway is how a "
                               "badge comes to lie.",
                               e.message);
        case K::network_unavailable: return fmt::format("sandbox network unavailable: {} {}", e.message, kNotStarted);
    }
    return e.message;
}

std::optional<std::string> sandbox_limit_text(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_integer()) return v->dump();
    if (v->is_number_float()) {
        const double d = v->get<double>();
        if (d == static_cast<double>(static_cast<int64_t>(d))) return fmt::format("{}", static_cast<int64_t>(d));
        return fmt::format("{}", d);
    }
    if (v->is_string()) {
        const std::string t(trim(v->get<std::string>()));
        if (t.empty()) return std::nullopt;
        return t;
    }
    return std::nullopt;
}

SandboxParse sandbox_spec_parse(const std::optional<Json>& value) {
    if (!value || value->is_null() || (value->is_boolean() && !value->get<bool>())) return std::monostate{};
    const Json& v = *value;
    if (!v.is_object()) return config_error(fmt::format("expected an object, got {}", v.dump()));

    if (const Json* m = v.contains("method") ? &v["method"] : nullptr; m && m->is_string()) {
        const std::string raw = m->get<std::string>();
        if (to_lower_ascii(trim(raw)) != "docker")
            return config_error(fmt::format(
                "isolation method `{}` is not supported — `docker` is the only one this daemon implements (tessaly, "
                "2026-10-05). `storageTypes.ts` names podman/bwrap/srt as possible values of the field, but no code in "
                "this repository provides them. Refusing rather than running this session unsandboxed.",
                raw));
    }

    SandboxSpec spec;
    const auto image = json_str(v, "image");
    if (!image || trim(*image).empty())
        return config_error("no `image`: a sandboxed session needs an image that carries the agent CLI. See "
                            "docs/SANDBOX-IMAGE.md for the recipe.");
    spec.image = std::string(trim(*image));
    // The image stands among the run line's options: "--privileged" there would be one of them.
    if (spec.image.starts_with('-'))
        return config_error(fmt::format(
            "image `{}` begins with `-`, which the container runtime would read as one of its own options", spec.image));

    if (v.contains("network") && !v["network"].is_null()) {
        const Json& n = v["network"];
        if (!n.is_string())
            return config_error(fmt::format("`network` must be a string (\"none\", \"open\", or a named network), got {}", n.dump()));
        const std::string word(trim(n.get<std::string>()));
        if (word.empty() || word == "none") spec.network.kind = SandboxNetwork::Kind::none;
        else if (word == "proxy") spec.network.kind = SandboxNetwork::Kind::proxy;
        else if (word == "open" || word == "bridge" || word == "host") spec.network.kind = SandboxNetwork::Kind::open;
        else spec.network = SandboxNetwork{SandboxNetwork::Kind::named, word};
    }

    if (v.contains("mounts") && !v["mounts"].is_null()) {
        const Json& mounts = v["mounts"];
        if (!mounts.is_array()) return config_error(fmt::format("`mounts` must be an array, got {}", mounts.dump()));
        for (const Json& m : mounts) {
            if (!m.is_object()) return config_error(fmt::format("a mount must be an object, got {}", m.dump()));
            const auto host = json_str(m, "host");
            if (!host || trim(*host).empty()) return config_error("a mount needs a `host` path");
            std::string container = "/app/input/data";
            if (auto c = json_str(m, "container"); c && !trim(*c).empty()) container = std::string(trim(*c));
            if (!container.starts_with("/"))
                return config_error(fmt::format("mount target `{}` must be an absolute path inside the container", container));
            const bool ro = json_bool(m, "ro").value_or(true);
            SandboxMount mount{std::string(trim(*host)), container, ro};
            if (auto refused = sandbox_mount_guard(mount.host)) return *refused;
            spec.mounts.push_back(std::move(mount));
        }
    }
    for (size_t i = 0; i < spec.mounts.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (spec.mounts[i].container == spec.mounts[j].container)
                return config_error(fmt::format("two mounts both land on `{}` — the later one would silently shadow the earlier",
                                                spec.mounts[i].container));
    for (std::string_view reserved : {"/app/workspace", "/app/home"})
        for (const SandboxMount& m : spec.mounts)
            if (m.container == reserved)
                return config_error(fmt::format(
                    "`{}` is provided by the daemon (the session's own writable area) and cannot be set by config", reserved));

    spec.cpus = sandbox_limit_text(v.contains("cpus") ? &v["cpus"] : nullptr);
    if (auto mem = sandbox_limit_text(v.contains("memory") ? &v["memory"] : nullptr)) spec.memory = *mem;
    if (v.contains("pidsLimit")) {
        const Json& p = v["pidsLimit"];
        if (p.is_number_unsigned()) spec.pidsLimit = p.get<uint64_t>();
        else if (p.is_number_integer() && p.get<int64_t>() >= 0) spec.pidsLimit = static_cast<uint64_t>(p.get<int64_t>());
    }
    if (v.contains("user")) {
        const Json& u = v["user"];
        if (u.is_null())
            return config_error("`user: null` would run the container as root, and the agent CLI refuses to start as root "
                                "(`--dangerously-skip-permissions cannot be used with root/sudo privileges`). Omit `user` "
                                "to run as this daemon's own uid:gid.");
        if (u.is_string())
            if (std::string t(trim(u.get<std::string>())); !t.empty()) spec.user = t;
    }
    spec.allowPrivateUpstream = json_bool(v, "allowPrivateUpstream").value_or(false);
    return spec;
}

SandboxParse sandbox_spec_with_default(const std::optional<Json>& value) {
    if (!value || !value->is_object() || value->contains("image")) return sandbox_spec_parse(value);
    Json copy = *value;
    if (auto image = sandbox_default_image()) copy["image"] = *image;
    return sandbox_spec_parse(copy);
}

std::optional<std::string> sandbox_default_image() {
    if (const char* env = std::getenv("TARN_SANDBOX_IMAGE"); env && is_valid_utf8(env) && !trim(env).empty())
        return std::string(trim(env));
    auto text = plat::read_private_file(home_dir() / "sandbox.json");
    if (!text || !*text) return std::nullopt;
    auto j = json_parse(**text);
    if (!j) return std::nullopt;
    auto image = json_str(*j, "image");
    if (!image || trim(*image).empty()) return std::nullopt;
    return std::string(trim(*image));
}

std::string sandbox_image_file_text(std::string_view image) {
    Json j = Json::object();
    j["image"] = std::string(trim(image));
    return j.dump(2);
}

fs::path sandbox_path_normalise(const fs::path& path) {
    std::error_code ec;
    if (fs::path c = fs::canonical(path, ec); !ec) return c;
    fs::path abs = fs::absolute(path, ec);
    if (ec) abs = path;
    fs::path lexical;
    for (const auto& part : abs) {
        if (part == "." || part.empty()) continue;
        if (part == "..") {
            if (lexical.has_relative_path()) lexical = lexical.parent_path();
            continue;
        }
        lexical /= part;
    }
    std::vector<fs::path> tail;
    fs::path cur = lexical;
    while (true) {
        if (fs::is_directory(cur, ec)) break;
        if (!cur.has_relative_path() || cur.filename().empty()) return lexical;
        tail.push_back(cur.filename());
        cur = cur.parent_path();
    }
    fs::path base = fs::canonical(cur, ec);
    if (ec) base = cur;
    for (auto it = tail.rbegin(); it != tail.rend(); ++it) base /= *it;
    return base;
}

bool sandbox_tarn_home_marked(const fs::path& dir) {
    std::error_code ec;
    return fs::symlink_status(dir / "sandboxes" / "_proxy", ec).type() == fs::file_type::directory;
}

std::optional<SandboxError> sandbox_mount_guard(const fs::path& host, const std::vector<SandboxProtectedPath>& more) {
    // No carve-out for `sandboxes`: it holds every session's folders and the sidecars' configuration
    // with the credentials in clear. The daemon's own mounts of a session's folders never pass here.
    const fs::path h = sandbox_path_normalise(host);
    auto refusal = [&h](const fs::path& p, std::string_view what) {
        return SandboxError{SandboxError::Kind::mount_refused, {}, h.string(), fmt::format("{} — {}", p.string(), what)};
    };
    for (const Protected& entry : protected_list(more)) {
        const fs::path p = sandbox_path_normalise(entry.path);
        const bool refuses = entry.exact_only ? (same_path(h, p) || inside_or_equal(p, h))
                                              : (inside_or_equal(h, p) || inside_or_equal(p, h));
        if (refuses) return refusal(p, entry.what);
    }
    // A tarn home no list knows (another daemon's TARN_HOME): the path or one of its folders carries
    // the mark, or a folder up to two levels below it does (`/home` holding `bob/tarn`).
    constexpr std::string_view kMarked = "a tarn home (it holds sandboxes/_proxy: a daemon's model keys in clear)";
    for (fs::path at = h;; at = at.parent_path()) {
        if (sandbox_tarn_home_marked(at)) return refusal(at, kMarked);
        if (!at.has_relative_path()) break;
    }
    // A folder of a million entries is not walked to the end: the known homes above still hold.
    size_t looked = 0;
    std::vector<fs::path> level{h};
    for (int depth = 0; depth < 2 && looked <= 100000; ++depth) {
        std::vector<fs::path> next;
        for (const fs::path& dir : level) {
            std::error_code ec;
            for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
                 !ec && it != end && ++looked <= 100000; it.increment(ec)) {
                std::error_code type_ec;
                if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
                if (sandbox_tarn_home_marked(it->path())) return refusal(it->path(), kMarked);
                next.push_back(it->path());
            }
        }
        level = std::move(next);
    }
    return std::nullopt;
}

std::optional<SandboxError> sandbox_mount_source_missing(const SandboxSpec& sandbox) {
    for (const SandboxMount& m : sandbox.mounts) {
        const fs::path h = sandbox_path_normalise(m.host);
        std::error_code ec;
        if (fs::symlink_status(h, ec).type() != fs::file_type::not_found && !ec) continue;
        return config_error(fmt::format(
            "the mount source `{}` does not exist on this machine. Refusing rather than letting the container "
            "runtime create it (owned by root) in its place",
            h.string()));
    }
    return std::nullopt;
}

}  // namespace tarn::hosting
