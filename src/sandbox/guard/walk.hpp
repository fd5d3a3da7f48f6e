// The mount guard's look below and behind a mount source: what a mount point shows (a bind mount of
// a protected place is that place, whatever its name), the walk through everything below a source
// (every folder compared as an object with the protected ones, every tarn home found by its own
// files however deep, every socket asked who serves it), and the judgement of a folder the daemon
// cannot open. Blocking: it reads the file system and /proc; call it off the runtime's threads.
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/guard/reach.hpp"

namespace tarn::hosting {

// One line of /proc/self/mountinfo: the filesystem (major:minor), the folder of it that is mounted
// and where.
struct MountRecord {
    std::string dev;
    std::filesystem::path root;
    std::filesystem::path point;
};
// The lines of a mountinfo text, in its order (later mounts stack on earlier ones), with the
// kernel's octal escapes (\040 for a blank) undone.
std::vector<MountRecord> sandbox_mountinfo_parse(std::string_view text);
std::vector<MountRecord> sandbox_mountinfo();

// What `path` shows when it lies on a mount of a folder of its filesystem other than the one that
// filesystem shows at its own place (a bind mount): that other place as this host names it. Nothing
// when the path shows itself or the place cannot be told (no other mount of the filesystem).
std::optional<std::filesystem::path> sandbox_mount_shown(const std::vector<MountRecord>& mounts,
                                                         const std::filesystem::path& path);

// Who the sandbox would be on the host: the container's numeric user (the sandbox settings' `user` when it is
// a number, with an optional group; the daemon's own ids when it names none). Nothing when they
// name a user by name, which the image's passwd resolves.
std::optional<uid_t> sandbox_guard_uid(const std::optional<std::string>& user);

// Whether a process with uid `uid` (and groups the image chooses) could search the folder `st`
// describes, as the kernel would decide by its owner, group and mode bits, or an access list.
bool sandbox_folder_searchable(const struct stat& st, std::optional<uid_t> uid, bool has_acl);

// What serves the unix socket `name` in the open folder `dirfd`: a container engine or a tarn
// daemon, found by SO_PEERCRED on a connect that sends nothing, named; nothing when no one serves
// it or another program does.
std::optional<std::string> sandbox_socket_server(int dirfd, const char* name);

// At least a real project with its dependencies: past it the source is refused, not judged.
inline constexpr size_t kSandboxWalkBound = 2'000'000;

struct WalkCount {
    size_t entries = 0;
    size_t folders = 0;
};

// Refuses `h` (normalised) when a mount below it shows a place a mount of it would be refused for,
// or is one of the kernel's own views (proc, sysfs, devtmpfs, …). Reads only the mount table.
std::optional<GuardRefusal> sandbox_guard_mounts_below(const GuardFacts& facts, const std::filesystem::path& h,
                                                       bool ro);

// Looks through everything below the folder `h` (normalised) and refuses it when it holds a
// protected object, a tarn home, a served socket, a folder the daemon cannot open that the sandbox
// could, or more than `bound` entries. `count`, when given, says
// how much was looked at.
std::optional<GuardRefusal> sandbox_guard_walk(const GuardFacts& facts, const std::filesystem::path& h, bool ro,
                                               std::optional<uid_t> uid, size_t bound = kSandboxWalkBound,
                                               WalkCount* count = nullptr);

}  // namespace tarn::hosting
