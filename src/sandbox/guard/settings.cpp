/*
 * Turns a session's sandbox config into a checked spec, puts sandbox errors into words, and
 * decides whether a host path may be mounted. Parsing runs field by field, stops at the first
 * error, and passes each mount source through the mount guard with the deep walk switched off; a
 * caller that wants the tree below a source examined asks the guard again with the walk on. The
 * guard resolves the path first, gathers one set of facts about the host, and holds every later
 * check against those two. The default image comes from the environment or from a file in the home
 * folder, and is merged in before parsing.
 */
#include "sandbox/guard/settings.hpp"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/config.hpp"
#include "sandbox/docker.hpp"
#include "platform/files.hpp"
#include "sandbox/guard/reach.hpp"
#include "sandbox/guard/walk.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotStarted =
    "The session was NOT started: a session configured to run sandboxed is never started unsandboxed.";

// Fills the message only; the path and exposed-thing fields stay empty, and the text for this kind
// does not read them.
SandboxError config_error(std::string message) { return SandboxError{SandboxError::Kind::config, std::move(message), {}, {}}; }

}  // namespace

// The reverse of the words the parser accepts, though not letter for letter: a config that said
// `bridge` or `host` was folded into the open kind and comes back as `open`.
std::string sandbox_network_name(const SandboxNetwork& network) {
    switch (network.kind) {
        case SandboxNetwork::Kind::none: return "none";
        case SandboxNetwork::Kind::proxy: return "proxy";
        case SandboxNetwork::Kind::open: return "open";
        case SandboxNetwork::Kind::named: return network.name;
    }
    // Reached only by a value outside the enumerators, since each named kind returns above.
    return "proxy";
}

// Which fields carry meaning depends on the kind: a refused mount uses the path and what it
// exposes, most others the message alone. Whoever builds an error must fill the fields its kind
// prints here.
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
        // This kind borrows the mount fields: `path` holds the image's name, printed twice, and
        // `exposes` the reason the pull failed.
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

// A null pointer stands for an absent key. Numbers and non-blank strings become text; a blank
// string, a boolean, null, an array or an object gives nothing, so the caller treats the limit as
// not set instead of failing.
std::optional<std::string> sandbox_limit_text(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_integer()) return v->dump();
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // A float with no fraction is printed as a whole number: 1e3 in the config becomes "1000",
        // while 1.5 fails the comparison and stays "1.5".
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

// Gives one of three results: monostate for no sandbox, an error, or the spec. Because mounts are
// judged against the host as it is now, the same config can parse at one moment and be refused at
// another.
SandboxParse sandbox_spec_parse(const std::optional<Json>& value) {
    // Absent, null and `false` all mean that no sandbox was asked for. `true` does not pass here
    // and fails the object check below, since it names no image.
    if (!value || value->is_null() || (value->is_boolean() && !value->get<bool>())) return std::monostate{};
    const Json& v = *value;
    if (!v.is_object()) return config_error(fmt::format("expected an object, got {}", v.dump()));

    if (const Json* m = v.contains("method") ? &v["method"] : nullptr; m && m->is_string()) {
        const std::string raw = m->get<std::string>();
        // Case and surrounding blanks do not count, so " Docker " is accepted; the error quotes
        // the text as it was written.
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
    // Trimmed before the dash test below, so leading blanks cannot hide an option: "
    // --privileged" is stored as "--privileged" and then refused.
    spec.image = std::string(trim(*image));
    // The image stands among the run line's options: "--privileged" there would be one of them.
    if (spec.image.starts_with('-'))
        return config_error(fmt::format(
            "image `{}` begins with `-`, which the container runtime would read as one of its own options", spec.image));

    // An absent or null network leaves the kind that a fresh spec starts with.
    if (v.contains("network") && !v["network"].is_null()) {
        const Json& n = v["network"];
        if (!n.is_string())
            return config_error(fmt::format("`network` must be a string (\"none\", \"open\", or a named network), got {}", n.dump()));
        const std::string word(trim(n.get<std::string>()));
        // A blank string counts as `none`, the closed choice. Any word not listed here is taken as
        // the name of a network and is not looked up at this point.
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
            // Mounts that name no target share this one, so two of them in one config collide and
            // are refused by the duplicate check below.
            std::string container = "/app/input/data";
            if (auto c = json_str(m, "container"); c && !trim(*c).empty()) container = std::string(trim(*c));
            if (!container.starts_with("/"))
                return config_error(fmt::format("mount target `{}` must be an absolute path inside the container", container));
            // Read-only unless the config says otherwise. The guard is given the same flag,
            // because some places are refused only to a writable mount.
            const bool ro = json_bool(m, "ro").value_or(true);
            SandboxMount mount{std::string(trim(*host)), container, ro};
            // Judged by what the path reaches now; the walk below it waits for the session's start.
            if (auto refused = sandbox_mount_guard(mount.host, {}, {ro, false, std::nullopt})) return *refused;
            spec.mounts.push_back(std::move(mount));
        }
    }
    // Each mount is compared with those before it: with targets /a, /b, /a the clash is found at i
    // = 2, j = 0. This needs the full list, so it waits until all mounts are read.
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
    // Assigned only when there is a usable value, so the spec's own memory setting survives a
    // missing or blank one; `cpus` above is optional and simply becomes empty.
    if (auto mem = sandbox_limit_text(v.contains("memory") ? &v["memory"] : nullptr)) spec.memory = *mem;
    if (v.contains("pidsLimit")) {
        const Json& p = v["pidsLimit"];
        // The JSON library keeps signed and unsigned integers apart, so a non-negative value held
        // as signed is taken by the second branch. A negative number, a float or a string leaves
        // the spec's own limit in place.
        if (p.is_number_unsigned()) spec.pidsLimit = p.get<uint64_t>();
        else if (p.is_number_integer() && p.get<int64_t>() >= 0) spec.pidsLimit = static_cast<uint64_t>(p.get<int64_t>());
    }
    // Absent and null differ here: leaving `user` out, or giving a blank string, keeps the spec's
    // own setting, while an explicit null is an error.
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

// The default fills in only for an object with no `image` key at all. An image that is present but
// blank or null is left alone and gets the parser's error, as does a missing one when no default
// is configured. The caller's value is not changed, as the image goes into a copy.
SandboxParse sandbox_spec_with_default(const std::optional<Json>& value) {
    if (!value || !value->is_object() || value->contains("image")) return sandbox_spec_parse(value);
    Json copy = *value;
    if (auto image = sandbox_default_image()) copy["image"] = *image;
    return sandbox_spec_parse(copy);
}

// The environment wins over the file; a blank or badly encoded variable is passed over and the
// file is tried. Both are read at each call, so a changed file takes effect without a restart.
std::optional<std::string> sandbox_default_image() {
    if (const char* env = std::getenv("TARN_SANDBOX_IMAGE"); env && is_valid_utf8(env) && !trim(env).empty())
        return std::string(trim(env));
    auto text = plat::read_private_file(home_dir() / "sandbox.json");
    // The read result has two layers, and a missing value in either means no default, not an
    // error. Text that does not parse as JSON is treated the same way below.
    if (!text || !*text) return std::nullopt;
    auto j = json_parse(**text);
    if (!j) return std::nullopt;
    auto image = json_str(*j, "image");
    if (!image || trim(*image).empty()) return std::nullopt;
    return std::string(trim(*image));
}

// Builds the text in the shape `sandbox_default_image` reads back, an object with an `image`
// string. Writing it to disk is left to the caller.
std::string sandbox_image_file_text(std::string_view image) {
    Json j = Json::object();
    j["image"] = std::string(trim(image));
    return j.dump(2);
}

// Also works for a path that does not exist yet: the deepest existing folder is resolved and the
// rest is put back on. If /srv/link points to /data and `new` is absent, /srv/link/new/x splits
// into /srv/link and the tail x, new, and the result is /data/new/x. Without this the guard would
// judge /srv/link/new/x and miss a rule on /data.
fs::path sandbox_path_normalise(const fs::path& path) {
    std::error_code ec;
    if (fs::path c = fs::canonical(path, ec); !ec) return c;
    fs::path abs = fs::absolute(path, ec);
    if (ec) abs = path;
    fs::path lexical;
    for (const auto& part : abs) {
        // A trailing slash yields an empty last part; dropping it makes /a/b/ and /a/b the same
        // path, which the path comparisons rely on.
        if (part == "." || part.empty()) continue;
        if (part == "..") {
            // At the root there is nothing to remove, so /../a becomes /a.
            if (lexical.has_relative_path()) lexical = lexical.parent_path();
            continue;
        }
        lexical /= part;
    }
    std::vector<fs::path> tail;
    fs::path cur = lexical;
    while (true) {
        if (fs::is_directory(cur, ec)) break;
        // Ends the climb when no part of the path is a folder, as with a relative path that could
        // not be made absolute.
        if (!cur.has_relative_path() || cur.filename().empty()) return lexical;
        tail.push_back(cur.filename());
        cur = cur.parent_path();
    }
    fs::path base = fs::canonical(cur, ec);
    if (ec) base = cur;
    // The tail was collected from the last name upwards, so it is walked backwards to restore the
    // order.
    for (auto it = tail.rbegin(); it != tail.rend(); ++it) base /= *it;
    return base;
}

bool sandbox_tarn_home_marked(const fs::path& dir) { return sandbox_tarn_home_mark(dir).has_value(); }

// An empty result means the mount is allowed. The checks go from the path's name, to what a bind
// mount shows there, to the objects on the way up, to key files and mounts below, and only then to
// the costly walk, which needs `ask.walk`. The first refusal wins, so the order also decides which
// reason the owner reads.
std::optional<SandboxError> sandbox_mount_guard(const fs::path& host, const std::vector<SandboxProtectedPath>& more,
                                                const SandboxGuardAsk& ask) {
    // No carve-out for `sandboxes`: it holds every session's folders and the sidecars' configuration
    // with the credentials in clear. The daemon's own mounts of a session's folders never pass here.
    // Every call would see the path cut at the byte while its text names more: what is judged and
    // what is mounted would be told apart by nothing.
    if (host.native().find('\0') != std::string::npos)
        return config_error(fmt::format("the mount source `{}` holds a NUL byte", terminal_safe(host.native())));
    const fs::path h = sandbox_path_normalise(host);
    // What a refusal shows is other people's text: a folder below the source may be named with a
    // line feed or a terminal's escape by whoever wrote the tree, and the program serving a socket
    // by another account's command line. Each piece is escaped onto its line.
    auto refusal = [&h](const GuardRefusal& r) {
        const std::string path = terminal_safe_line(r.path.native()), what = terminal_safe_line(r.what);
        // The alias is shown only when it adds something: a rule on /srv/x met directly reads
        // "/srv/x — …", and through /mnt/y it reads "/srv/x (reached as /mnt/y) — …".
        std::string exposes = r.via.empty() || r.via == r.path
                                  ? fmt::format("{} — {}", path, what)
                                  : fmt::format("{} (reached as {}) — {}", path, terminal_safe_line(r.via.native()),
                                                what);
        return SandboxError{SandboxError::Kind::mount_refused, {}, terminal_safe_line(h.native()), std::move(exposes)};
    };
    const GuardFacts facts = sandbox_guard_facts(more);
    if (auto r = sandbox_guard_path_verdict(facts, h, ask.ro)) return refusal(*r);
    // A path on a bind mount is what the mount shows.
    if (auto shown = sandbox_mount_shown(sandbox_mountinfo(), h))
        if (auto r = sandbox_guard_path_verdict(facts, *shown, ask.ro)) {
            // The verdict was reached on the shown path, so the requested one is recorded as the
            // alias; otherwise the message would name a place the owner never wrote.
            r->via = h;
            return refusal(*r);
        }
    // The source and each folder above it as objects: a second name of a protected place is it.
    fs::path below;
    // Climbs from the source to the root, keeping in `below` what has been stepped over. With the
    // source /mnt/b/sub, where /mnt/b is the same object as /home/u, the second step matches with
    // `below` = sub, and /home/u/sub is judged. A level that cannot be examined, such as one not
    // created yet, is passed over and the climb goes on.
    for (fs::path at = h;; at = at.parent_path()) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) == 0)
            if (const GuardObject* obj = sandbox_guard_object(facts.objects, st.st_dev, st.st_ino)) {
                // Joining an empty path would add a trailing slash, and the result would no longer
                // compare equal to `h` or to a rule's path; hence the separate case here and at
                // the foot of the loop.
                const fs::path as = below.empty() ? obj->path : obj->path / below;
                // Equal to `h` means the object was met under its own name, which the first
                // verdict has already judged.
                if (as != h)
                    if (auto r = sandbox_guard_path_verdict(facts, as, ask.ro)) {
                        r->via = h;
                        return refusal(*r);
                    }
            }
        // Tested after the lookup, so the root folder itself is still checked before the loop
        // ends.
        if (!at.has_relative_path()) break;
        below = below.empty() ? at.filename() : at.filename() / below;
    }
    struct stat st {};
    // A source that is not there is no refusal here: the key file check and the walk are skipped
    // for it, and `sandbox_mount_source_missing` is what reports it.
    const bool exists = ::lstat(h.c_str(), &st) == 0;
    // A hard link to a tarn home's key file is that file (links inside a folder are not looked for).
    if (exists && S_ISREG(st.st_mode) && st.st_nlink > 1)
        if (const GuardObject* key = sandbox_guard_object(facts.key_files, st.st_dev, st.st_ino))
            return refusal(GuardRefusal{key->path, "a tarn home's key file (a second name of it)", h});
    // Runs even when no walk was asked for, so parsing a config includes this check.
    if (auto r = sandbox_guard_mounts_below(facts, h, ask.ro)) return refusal(*r);
    if (!ask.walk || !exists) return std::nullopt;
    // A socket has no tree to walk; it is judged by the program serving it. The parent is opened
    // as a bare handle, which needs no read permission on that folder, and the socket is then
    // looked up by name within it.
    if (S_ISSOCK(st.st_mode)) {
        const int parent = ::open(h.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0) return std::nullopt;
        auto served = sandbox_socket_server(parent, h.filename().c_str());
        ::close(parent);
        if (served) return refusal(GuardRefusal{h, *served, {}});
        return std::nullopt;
    }
    // The system's own trees are not walked for a read-only mount: the tarn homes in them are known
    // from passwd, the tenants file and the running daemons' sockets.
    if (ask.ro && sandbox_guard_in_system_tree(facts, h)) return std::nullopt;
    if (auto r = sandbox_guard_walk(facts, h, ask.ro, sandbox_guard_uid(ask.user))) return refusal(*r);
    return std::nullopt;
}

// Reports the first missing source in config order. The path is normalised as in the guard, so the
// message shows the resolved place and not always the text in the config.
std::optional<SandboxError> sandbox_mount_source_missing(const SandboxSpec& sandbox) {
    for (const SandboxMount& m : sandbox.mounts) {
        const fs::path h = sandbox_path_normalise(m.host);
        std::error_code ec;
        // The source passes only if it was found and the lookup raised no error, so one that
        // cannot be examined, for instance below a folder this process may not enter, is reported
        // as missing too.
        if (fs::symlink_status(h, ec).type() != fs::file_type::not_found && !ec) continue;
        return config_error(fmt::format(
            "the mount source `{}` does not exist on this machine. Refusing rather than letting the container "
            "runtime create it (owned by root) in its place",
            terminal_safe_line(h.native())));
    }
    return std::nullopt;
}

}  // namespace tarn::hosting
