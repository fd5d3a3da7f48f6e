/*
 * Judges what a host folder would hand a sandbox through the things below it: mounts, sockets,
 * hard links, folders and tarn homes. Two entry points return a refusal or nothing:
 * `sandbox_guard_mounts_below` works from one reading of the mount table, while
 * `sandbox_guard_walk` reads the folders themselves, up to a bound on entries. Both hand paths and
 * objects they recognise to `sandbox_guard_path_verdict`, with the caller's `GuardFacts` as the
 * list of what is protected. A socket met by the walk is connected to, and the process that
 * answers is judged by its program, its descriptors and the engines in use. What cannot be looked
 * into, though the sandbox might, is refused rather than passed over.
 */
#include "sandbox/guard/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "sandbox/docker.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

// Takes the outer path first, the reverse of `path_within`, so that the calls below read as "outer
// holds inner".
bool holds(const fs::path& outer, const fs::path& inner) { return plat::path_within(inner, outer); }

// mountinfo writes a space, tab, newline or backslash in a path as a backslash and three octal
// digits. A backslash without three octal digits after it is kept as it stands.
std::string unescape(std::string_view s) {
    std::string out;
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) &&
            octal(s[i + 3])) {
            // `\040` gives 0*64 + 4*8 + 0 = 32, a space.
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The kernel's own views: a mount of one inside a source hands the sandbox the host's processes,
// devices or settings whatever the folder is called.
constexpr std::string_view kKernelFilesystems[] = {"proc",     "sysfs",      "devtmpfs", "devpts", "cgroup",
                                                   "cgroup2",  "debugfs",    "tracefs",  "securityfs",
                                                   "bpf",      "configfs",   "efivarfs", "fusectl", "mqueue",
                                                   "binfmt_misc", "pstore", "hugetlbfs"};

// The filesystem type stays beside the record instead of in it, because only the check for kernel
// filesystems needs it.
struct MountLine {
    MountRecord record;
    std::string fstype;
};

// Words 2, 3 and 4 of a line are the device, the root within the filesystem and the mount point.
// `41 28 8:1 /data /srv/my\040dir rw shared:5 - ext4 /dev/sda1 rw` gives device `8:1`, root
// `/data`, point `/srv/my dir` and type `ext4`.
std::vector<MountLine> mountinfo_lines(std::string_view text) {
    std::vector<MountLine> out;
    for (const std::string& line : split(text, '\n')) {
        std::vector<std::string> words;
        for (auto& w : split(line, ' '))
            if (!w.empty()) words.push_back(std::move(w));
        // Skips blank and cut-off lines, such as the empty piece after the last newline; the
        // indexing below relies on five words being there.
        if (words.size() < 5) continue;
        MountLine m{{words[2], unescape(words[3]), unescape(words[4])}, ""};
        // The number of optional fields before the lone `-` varies, so the type is found by that
        // separator and not by position. Without a separator the type stays empty and matches no
        // kernel filesystem.
        for (size_t i = 5; i + 1 < words.size(); ++i)
            if (words[i] == "-") {
                m.fstype = words[i + 1];
                break;
            }
        out.push_back(std::move(m));
    }
    return out;
}

// Gives an empty string when the file cannot be read, which parses to an empty list of mounts.
std::string read_mountinfo() {
    auto text = plat::read_untrusted_file("/proc/self/mountinfo", 64 * 1024 * 1024);
    return text && *text ? **text : std::string();
}

// Opens a folder below `root` without going through a symbolic link, so a component swapped for a
// link during the walk fails instead of leading elsewhere. The caller reads errno after an empty
// result, so nothing that could change it may be put between the failed call and the return.
std::optional<int> openat2_dir(int root, const std::string& rel) {
    // Zeroed as a whole because openat2 rejects flag combinations it does not accept, and the
    // unused `mode` must be zero here.
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    if (fd < 0 && errno == ENOSYS) fd = ::openat(root, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return static_cast<int>(fd);
}

// Tries three sources in falling order of reliability: the exe link, the first argument, then
// `comm`, which the kernel cuts to 15 characters. Empty when none can be read.
std::string program_name_of(pid_t pid) {
    std::error_code ec;
    std::string exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string();
    if (!ec && !exe.empty()) {
        // The kernel adds this 10-character suffix once a running program's file has been unlinked
        // or replaced, as an upgrade does; left on, the name would no longer match the lists
        // below.
        if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
        return fs::path(exe).filename().string();
    }
    // Another account's process: its command line is still there to read.
    if (auto cmd = plat::read_untrusted_file(fmt::format("/proc/{}/cmdline", pid), 64 * 1024); cmd && *cmd) {
        const std::string argv0 = (*cmd)->substr(0, (*cmd)->find('\0'));
        if (!argv0.empty()) return fs::path(argv0).filename().string();
    }
    if (auto comm = plat::read_untrusted_file(fmt::format("/proc/{}/comm", pid), 4096); comm && *comm)
        return std::string(trim(**comm));
    return std::string();
}

// stat follows the exe link to the file that is running, so device and inode identify the program
// even when it was renamed or is reached by another path.
std::optional<std::pair<dev_t, ino_t>> exe_object(pid_t pid) {
    struct stat st {};
    if (::stat(fmt::format("/proc/{}/exe", pid).c_str(), &st) != 0) return std::nullopt;
    return std::pair(st.st_dev, st.st_ino);
}

// The pid that accepted a connect to the socket at `addr`, or why none could be told.
struct Peer {
    // Stays 0 when the kernel reports a process that has no pid in this daemon's pid namespace;
    // `judge_peer` refuses that case.
    pid_t pid = 0;
    std::string unknown;  // not empty: something serves it, but who cannot be told
};
// Three outcomes: nothing when no one serves connections there, a pid when the server is known, or
// a reason in `unknown` when something is there but cannot be identified. Callers must keep the
// last apart from the first, since it leads to a refusal.
std::optional<Peer> peer_of(const sockaddr_un& addr) {
    for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
        // Non-blocking, so that a server with a full backlog answers EAGAIN at once instead of
        // stalling the walk.
        const int s = ::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0) return Peer{0, "no socket could be made to ask it"};
        const int rc = ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        // Saved at once, because the `close` calls below may overwrite errno.
        const int err = errno;
        if (rc == 0) {
            // For a connecting socket these are the credentials recorded when the server called
            // listen, so a socket opened by init and passed to a service names init.
            ucred cred{};
            socklen_t len = sizeof cred;
            const bool got = ::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
            ::close(s);
            if (!got) return Peer{0, "its server did not say who it is"};
            return Peer{cred.pid, ""};
        }
        ::close(s);
        // The socket exists but is of another type, so the next type is tried. A datagram socket
        // fails both and ends in the empty result after the loop.
        if (err == EPROTOTYPE) continue;
        if (err == EAGAIN) return Peer{0, "its server's backlog is full, so who it is cannot be told"};
        if (err == EACCES || err == EPERM) return Peer{0, "this daemon may not connect to it, so its server cannot be told"};
        return std::nullopt;  // refused, gone, or a datagram socket: no one serves a connection there
    }
    return std::nullopt;
}

std::optional<Peer> peer_of_path(const std::string& path) {
    sockaddr_un addr{};
    // The size must stay below that of `sun_path`, 108 bytes on Linux, so the zeroed address keeps
    // its terminating NUL: 107 bytes fit and 108 do not.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return std::nullopt;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return peer_of(addr);
}

// The programs of the engines the daemon is pointed at, as objects: a second socket one of them
// serves is the engine's however its program is called.
std::set<std::pair<dev_t, ino_t>> engine_programs() {
    // Built anew for each call by connecting to every candidate socket, so it follows an engine
    // that was restarted or upgraded. Sockets that do not answer with a visible pid add nothing.
    std::set<std::pair<dev_t, ino_t>> out;
    std::vector<std::string> sockets{"/var/run/docker.sock", "/run/podman/podman.sock"};
    for (const char* var : {"DOCKER_HOST", "CONTAINER_HOST"})
        if (const char* v = std::getenv(var); v && std::string_view(v).starts_with("unix://")) sockets.emplace_back(v + 7);
    if (auto o = docker_host_override(); o && o->starts_with("unix://")) sockets.push_back(o->substr(7));
    for (const std::string& s : sockets)
        if (auto peer = peer_of_path(s); peer && peer->pid > 0)
            if (auto obj = exe_object(peer->pid)) out.insert(*obj);
    return out;
}

// Whether `pid` holds one of the control sockets: the daemon that serves it is a tarn daemon,
// whatever its program is called.
bool serves_control_socket(pid_t pid) {
    // Inode numbers are compared as text, the form in which the descriptor links give them.
    std::set<std::string> inodes;
    for (ControlSocket& sock : sandbox_control_sockets()) inodes.insert(std::move(sock.inode));
    // With no control sockets there is nothing to match, so the descriptors need not be listed.
    if (inodes.empty()) return false;
    std::error_code ec;
    // The error-code forms keep a process that exits midway, or whose descriptors may not be
    // listed, from throwing; the loop then ends and the answer is false.
    for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code lec;
        const std::string target = fs::read_symlink(it->path(), lec).string();
        // `socket:[48213]` is 14 characters long: dropping the first 8 and the closing bracket
        // leaves 14 - 9 = 5, the text `48213`.
        if (!lec && target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) return true;
    }
    return false;
}

// Matched against the whole file name. Names that carry a version, such as
// `containerd-shim-runc-v2`, are caught by the prefix test in `judge_peer`.
constexpr std::string_view kEnginePrograms[] = {"podman", "podman-remote", "dockerd", "docker", "containerd",
                                                "conmon", "crio", "buildkitd", "cri-dockerd", "rootlesskit",
                                                "docker-proxy"};

// Returns the words of the refusal, or nothing when the server is neither a tarn daemon nor an
// engine. The cases without a usable pid must come first, because everything after them looks the
// pid up under `/proc`.
std::optional<std::string> judge_peer(const Peer& peer) {
    if (!peer.unknown.empty()) return fmt::format("a socket something serves ({})", peer.unknown);
    if (peer.pid <= 0) return "a socket served by a process outside this daemon's view, so who it is cannot be told";
    if (peer.pid == 1)
        return "a socket the host's init serves (it starts a service on demand, so what answers cannot be told)";
    // May be empty when nothing about the process can be read; the object and descriptor tests do
    // not depend on it.
    const std::string name = program_name_of(peer.pid);
    const auto obj = exe_object(peer.pid);
    const auto self = exe_object(::getpid());
    if ((obj && self && *obj == *self) || name == "tarn" || serves_control_socket(peer.pid))
        return fmt::format("a socket a tarn daemon serves (`{}`, pid {}): whoever reaches it commands that daemon", name,
                           peer.pid);
    // `engine_programs` stands last because it connects to several sockets; a match by name skips
    // that work.
    const bool engine = std::find(std::begin(kEnginePrograms), std::end(kEnginePrograms), name) !=
                            std::end(kEnginePrograms) ||
                        name.starts_with("containerd-shim") || (obj && engine_programs().contains(*obj));
    if (engine)
        return fmt::format("a socket the container engine serves (`{}`, pid {}): whoever reaches it commands the "
                           "engine (equivalent to host root)",
                           name, peer.pid);
    return std::nullopt;
}

// `type` is the `d_type` of the directory record. It may be DT_UNKNOWN, since some filesystems do
// not fill it in, and the walk then asks with fstatat.
struct DirEntry {
    std::string name;
    unsigned char type;
};

// What one read of a folder's names takes: the walk keeps one of these while it runs. (Not a
// thread's own storage: every thread of the daemon would carry it from its start, walk or not.)
constexpr size_t kNamesBlock = 64 * 1024;

// Reads the names of the open folder through `buf` (kNamesBlock bytes), at most `room` of them (a
// folder of ten million names is not held whole to learn it is too large); false on a read error.
bool read_names(int fd, char* buf, std::vector<DirEntry>& out, size_t room) {
    for (;;) {
        // Called directly so that the block size and the memory are the caller's. One call returns
        // as many whole records as fit, and 0 marks the end of the folder.
        const long n = ::syscall(SYS_getdents64, fd, buf, kNamesBlock);
        if (n < 0) return false;
        if (n == 0) return true;
        for (long at = 0; at < n;) {
            // Mirrors the kernel's `linux_dirent64`, so field order and types must not change: the
            // name starts at offset 8 + 8 + 2 + 1 = 19. `name[1]` only marks where the
            // NUL-terminated name begins.
            struct Dirent64 {
                uint64_t ino;
                int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto* d = reinterpret_cast<const Dirent64*>(buf + at);
            // Records vary in length and are padded, so the step is the record's own length, not
            // the size of the struct.
            at += d->reclen;
            // Skips `.` and `..`, which would send the walk in circles; a name such as `..data` is
            // kept.
            if (d->name[0] == '.' && (d->name[1] == '\0' || (d->name[1] == '.' && d->name[2] == '\0'))) continue;
            out.push_back({d->name, d->type});
            // Stops one past `room` on purpose, so the caller's total exceeds its bound. With a
            // bound of 100 and 98 entries counted, `room` is 2, three names come back, and 101 >
            // 100 refuses.
            if (out.size() > room) return true;
        }
    }
}

// An ACL can grant a search right that the mode bits do not show. Size 0 asks only whether the
// attribute is there, the `l` variant does not follow a link at `name`, and the path through
// `/proc/self/fd` ties the question to the folder already open.
bool has_acl(int dirfd, const std::string& name) {
    const std::string path = fmt::format("/proc/self/fd/{}/{}", dirfd, name);
    return ::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0 ||
           ::lgetxattr(path.c_str(), "system.posix_acl_default", nullptr, 0) >= 0;
}

}  // namespace

std::vector<MountRecord> sandbox_mountinfo_parse(std::string_view text) {
    std::vector<MountRecord> out;
    for (auto& m : mountinfo_lines(text)) out.push_back(std::move(m.record));
    return out;
}

std::vector<MountRecord> sandbox_mountinfo() { return sandbox_mountinfo_parse(read_mountinfo()); }

// Finds the other path under which a bind-mounted folder can be seen. With `/` of device 8:1
// mounted at `/` and `/var/lib/data` of the same device at `/srv/x`, the path `/srv/x/sub` is
// shown as `/var/lib/data/sub`. Nothing is returned when the covering mount shows its filesystem
// from the root, or when no other mount shows the folder.
std::optional<fs::path> sandbox_mount_shown(const std::vector<MountRecord>& mounts, const fs::path& path) {
    const MountRecord* on = nullptr;
    size_t depth = 0;
    for (const MountRecord& m : mounts) {
        // Compared as text, component by component, so `path` must already be absolute and free of
        // links.
        if (!holds(m.point, path)) continue;
        const size_t d = std::distance(m.point.begin(), m.point.end());
        // `>=` and not `>`: mountinfo lists later mounts after earlier ones, and the last mounted
        // on a point hides those under it.
        if (!on || d >= depth) on = &m, depth = d;  // the deepest, and of those the last mounted
    }
    if (!on || on->root == "/") return std::nullopt;
    // Another mount of the same filesystem showing a folder that holds this one's: the nearest to
    // its filesystem's own root.
    const MountRecord* base = nullptr;
    // A mount placed inside the covering one is left out, as naming the folder by it would lead
    // back below the same mount.
    for (const MountRecord& m : mounts)
        if (&m != on && m.dev == on->dev && holds(m.root, on->root) && !holds(on->point, m.point))
            if (!base || std::distance(m.root.begin(), m.root.end()) < std::distance(base->root.begin(), base->root.end()))
                base = &m;
    if (!base) return std::nullopt;
    fs::path shown = base->point / on->root.lexically_relative(base->root);
    const fs::path rest = path.lexically_relative(on->point);
    if (!rest.empty() && rest != ".") shown /= rest;
    shown = shown.lexically_normal();
    // Equal roots make the relative part `.`, and normalising `/a/.` gives `/a/`; the trailing
    // slash is dropped so that comparisons see `/a`.
    if (shown.filename().empty()) shown = shown.parent_path();
    if (shown == path) return std::nullopt;
    return shown;
}

// No user given means the daemon's own effective uid. `1000:1000` gives 1000, while a name such as
// `node` gives nothing, because only the image's passwd file could resolve it;
// `sandbox_folder_searchable` then assumes access.
std::optional<uid_t> sandbox_guard_uid(const std::optional<std::string>& user) {
    if (!user) return ::geteuid();
    const std::string_view u = trim(*user);
    const std::string_view id = u.substr(0, u.find(':'));
    // Nine digits at most, so the largest value, 999999999, fits a 32-bit uid and `stoul` cannot
    // throw.
    if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }) || id.size() > 9)
        return std::nullopt;
    return static_cast<uid_t>(std::stoul(std::string(id)));
}

// Leans towards yes: an ACL or an unknown uid counts as searchable. For the owner only the owner's
// bit decides, as in the kernel's own check, so mode 0077 is closed to its owner and open to
// others.
bool sandbox_folder_searchable(const struct stat& st, std::optional<uid_t> uid, bool acl) {
    if (acl || !uid) return true;
    if (st.st_uid == *uid) return (st.st_mode & S_IXUSR) != 0;
    // The container's groups are the image's to say: a group search bit may be its.
    return (st.st_mode & (S_IXGRP | S_IXOTH)) != 0;
}

// Empty when the entry is gone, when no one serves connections on it, or when its server is one
// `judge_peer` has no objection to.
std::optional<std::string> sandbox_socket_server(int dirfd, const char* name) {
    // O_PATH gives a handle on the socket file without opening it, which a plain open of a socket
    // cannot do. The descriptor must stay open until the connect through it is done.
    const int pfd = ::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pfd < 0) return std::nullopt;
    // Through the descriptor, so a path longer than a socket address holds is asked all the same.
    auto peer = peer_of_path(fmt::format("/proc/self/fd/{}", pfd));
    ::close(pfd);
    if (!peer) return std::nullopt;
    return judge_peer(*peer);
}

// Covers mounts strictly below `h`, without reading a folder. A kernel filesystem is refused
// whatever it shows; another mount is judged by the path it is an alias of.
std::optional<GuardRefusal> sandbox_guard_mounts_below(const GuardFacts& facts, const fs::path& h, bool ro) {
    const std::vector<MountLine> lines = mountinfo_lines(read_mountinfo());
    // The whole table is needed, not just the part below `h`, because the mount that reveals an
    // alias usually lies elsewhere.
    std::vector<MountRecord> mounts;
    for (const MountLine& m : lines) mounts.push_back(m.record);
    for (const MountLine& m : lines) {
        if (!holds(h, m.record.point) || m.record.point == h) continue;
        if (std::find(std::begin(kKernelFilesystems), std::end(kKernelFilesystems), m.fstype) !=
            std::end(kKernelFilesystems))
            return GuardRefusal{m.record.point, fmt::format("a view of the host's kernel ({}) mounted there", m.fstype), {}};
        if (auto shown = sandbox_mount_shown(mounts, m.record.point))
            if (auto refused = sandbox_guard_path_verdict(facts, *shown, ro)) {
                // The refusal keeps the protected path as its subject, and `via` records the mount
                // that leads there.
                refused->via = m.record.point;
                return refused;
            }
    }
    return std::nullopt;
}

// Goes depth first and stops at the first refusal; nothing means that no reason to refuse was met
// within `bound` entries. `count`, when given, is added to and not reset, so its earlier entries
// use up part of the bound.
std::optional<GuardRefusal> sandbox_guard_walk(const GuardFacts& facts, const fs::path& h, bool ro,
                                               std::optional<uid_t> uid, size_t bound, WalkCount* count) {
    WalkCount local;
    WalkCount& n = count ? *count : local;
    const int root = ::open(h.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) {
        if (errno != EACCES && errno != EPERM) return std::nullopt;  // not a folder, or gone: nothing below it
        // The folder exists but is closed to this daemon. That matters only if the container's
        // user could search it, so its mode, owner and ACL are asked through the parent.
        struct stat st {};
        if (::lstat(h.c_str(), &st) != 0) return std::nullopt;
        const int parent = ::open(h.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const bool acl = parent >= 0 && has_acl(parent, h.filename().string());
        if (parent >= 0) ::close(parent);
        if (!sandbox_folder_searchable(st, uid, acl)) return std::nullopt;
        return GuardRefusal{h, fmt::format("a folder this daemon cannot look into while the sandbox could (owner uid {}, "
                                           "mode {:04o}), so what it holds cannot be judged",
                                           st.st_uid, st.st_mode & 07777), {}};
    }
    // Paths relative to `h`, with the empty string for `h` itself. Keeping names instead of open
    // descriptors means a wide tree cannot use up the process's descriptors.
    std::vector<std::string> pending{""};
    std::vector<DirEntry> names;
    const auto block = std::make_unique_for_overwrite<char[]>(kNamesBlock);
    std::optional<GuardRefusal> refused;
    while (!pending.empty() && !refused) {
        const std::string rel = std::move(pending.back());
        pending.pop_back();
        const fs::path here = rel.empty() ? h : h / rel;
        int fd = -1;
        if (rel.empty()) {
            // A duplicate, so that the end of the round can close `fd` in every case while `root`
            // stays open for the later relative opens. It shares its read position with `root`,
            // which does no harm because `h` is read once.
            fd = ::dup(root);
        } else if (auto opened = openat2_dir(root, rel)) {
            fd = *opened;
        } else {
            const int err = errno;
            if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EXDEV) continue;  // gone, or no folder now
            struct stat st {};
            if ((err == EACCES || err == EPERM) && ::fstatat(root, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                // The ACL is asked through the parent folder: `a/b/c` splits into `a/b` and `c`,
                // and a bare `a` into the empty path, meaning `root`, and `a`.
                const size_t slash = rel.rfind('/');
                const std::string parent_rel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
                const std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
                std::optional<int> parent = parent_rel.empty() ? std::optional<int>(::dup(root)) : openat2_dir(root, parent_rel);
                const bool acl = parent && *parent >= 0 && has_acl(*parent, leaf);
                if (parent && *parent >= 0) ::close(*parent);
                // Closed to the sandbox's user too, so nothing below it can be reached and the
                // walk goes on.
                if (!sandbox_folder_searchable(st, uid, acl)) continue;
                refused = GuardRefusal{here, fmt::format("a folder this daemon cannot look into while the sandbox could "
                                                         "(owner uid {}, mode {:04o}), so what it holds cannot be judged",
                                                         st.st_uid, st.st_mode & 07777), {}};
                break;
            }
            // Any other failure, such as running out of descriptors, leaves the folder unseen, so
            // it is refused instead of skipped.
            refused = GuardRefusal{here, fmt::format("a folder that could not be looked through ({})", std::strerror(err)), {}};
            break;
        }
        ++n.folders;
        struct stat st {};
        // Recognises a listed object by device and inode, whatever path leads to it. `h` itself is
        // left out here, and an object whose verdict is empty does not stop the walk.
        if (::fstat(fd, &st) == 0)
            if (const GuardObject* obj = sandbox_guard_object(facts.objects, st.st_dev, st.st_ino); obj && !rel.empty())
                if (auto verdict = sandbox_guard_path_verdict(facts, obj->path, ro)) {
                    verdict->via = here;
                    refused = std::move(verdict);
                    ::close(fd);
                    break;
                }
        names.clear();
        // `bound - n.entries` is what is left of the bound for the whole walk, not a fresh
        // allowance for each folder.
        if (!read_names(fd, block.get(), names, bound - n.entries)) {
            refused = GuardRefusal{here, fmt::format("a folder that could not be read through ({})", std::strerror(errno)), {}};
            ::close(fd);
            break;
        }
        n.entries += names.size();
        if (n.entries > bound) {
            refused = GuardRefusal{h, fmt::format("more than {} entries below it, past what is looked through for a tarn "
                                                  "home, so what it holds was not all judged",
                                                  bound), {}};
            ::close(fd);
            break;
        }
        // A hard link can only be made on the key file's own filesystem: only there is each file's
        // object looked at, so a second name of a key file anywhere below is that key file.
        const bool key_device = std::any_of(facts.key_files.begin(), facts.key_files.end(),
                                            [&st](const GuardObject& k) { return k.dev == st.st_dev; });
        // Set by names that may belong to a tarn home. It only decides whether the closer check by
        // `sandbox_tarn_home_mark_at` is made, so an unrelated `credentials.json` is not refused
        // for its name.
        bool candidate = false;
        for (const DirEntry& e : names) {
            unsigned char type = e.type;
            if (type == DT_UNKNOWN || (key_device && type == DT_REG)) {
                struct stat est {};
                // An entry removed since the names were read is passed over.
                if (::fstatat(fd, e.name.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(est.st_mode) ? DT_DIR : S_ISSOCK(est.st_mode) ? DT_SOCK : S_ISREG(est.st_mode) ? DT_REG : DT_UNKNOWN;
                // A file with a link count of 1 has no second name, so the lookup is spared.
                if (type == DT_REG && est.st_nlink > 1)
                    if (const GuardObject* key = sandbox_guard_object(facts.key_files, est.st_dev, est.st_ino)) {
                        refused = GuardRefusal{key->path, "a tarn home's key file (a second name of it)", here / e.name};
                        break;
                    }
            }
            if (e.name == "device-identity.key" || e.name == "daemon.sock" || e.name == "sandboxes" ||
                e.name == "credentials.json")
                candidate = true;
            // Symbolic links match neither branch and are not followed: inside the container they
            // resolve against its own tree.
            if (type == DT_DIR) {
                pending.push_back(rel.empty() ? e.name : rel + "/" + e.name);
            } else if (type == DT_SOCK) {
                if (auto served = sandbox_socket_server(fd, e.name.c_str())) {
                    refused = GuardRefusal{here / e.name, *served, {}};
                    break;
                }
            }
        }
        if (!refused && candidate)
            if (auto mark = sandbox_tarn_home_mark_at(fd)) refused = GuardRefusal{here, sandbox_tarn_home_what(*mark), {}};
        ::close(fd);
    }
    ::close(root);
    // The refusal that ended the loop, or nothing once `pending` ran empty.
    return refused;
}

}  // namespace tarn::hosting
