#include "crew/gates/indexfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/encoding.hpp"
#include "foundation/git.hpp"
#include "platform/process.hpp"

namespace tarn::crew::indexfile {
namespace fs = std::filesystem;

namespace {

constexpr size_t kHashSize = 20;  // SHA-1; a SHA-256 repository's index fails the check and is asked of git
constexpr size_t kLargest = size_t(512) << 20;  // far past any index git writes for a tree one can walk
constexpr uint16_t kAssumeValid = 0x8000, kExtended = 0x4000, kStage = 0x3000, kNameMask = 0x0fff;
constexpr uint16_t kSkipWorktree = 0x4000, kIntentToAdd = 0x2000;  // of the extended flags

// Git's offset varint of format 4: seven bits a byte, each continuation adding one.
std::optional<uint64_t> varint(const unsigned char*& p, const unsigned char* end) {
    if (p >= end) return std::nullopt;
    unsigned char c = *p++;
    uint64_t v = c & 127;
    while (c & 128) {
        if (p >= end || v > (UINT64_MAX >> 8)) return std::nullopt;
        c = *p++;
        v = ((v + 1) << 7) | (c & 127);
    }
    return v;
}

bool git_env_points_elsewhere() {
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR"})
        if (const char* v = std::getenv(name); v && *v) return true;
    return false;
}

// GIT_OPTIONAL_LOCKS turned off keeps `git status` from writing what it refreshed.
bool optional_locks_on() {
    const char* v = std::getenv("GIT_OPTIONAL_LOCKS");
    if (!v) return true;
    std::string s(v);
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s == "1" || s == "true" || s == "yes" || s == "on";
}

}  // namespace

std::optional<fs::path> locate(const fs::path& worktree) {
    if (git_env_points_elsewhere()) return std::nullopt;
    auto gitdir = git_dir_of(worktree);
    if (!gitdir) return std::nullopt;
    return *gitdir / "index";
}

std::optional<Snapshot> parse(std::string_view bytes) {
    if (bytes.size() < 12 + kHashSize) return std::nullopt;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t body = bytes.size() - kHashSize;
    if (std::memcmp(data, "DIRC", 4) != 0) return std::nullopt;
    const uint32_t version = read_be32(data + 4), count = read_be32(data + 8);
    if (version < 2 || version > 4) return std::nullopt;
    // The trailing hash covers everything before it; an index written with skipHash leaves it zero.
    static const unsigned char zero[kHashSize] = {};
    if (std::memcmp(data + body, zero, kHashSize) != 0) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (EVP_Digest(data, body, digest, &n, EVP_sha1(), nullptr) != 1 || n != kHashSize ||
            std::memcmp(digest, data + body, kHashSize) != 0)
            return std::nullopt;
    }
    if (count > body / 40) return std::nullopt;  // every entry takes more than 40 bytes

    Snapshot s;
    s.entries.reserve(count);
    const unsigned char* p = data + 12;
    const unsigned char* const end = data + body;
    constexpr size_t kFixed = 62;  // stat data, mode, ids, size, hash and flags
    size_t previous_at = 0, previous_size = 0;  // the name before, in `names`
    s.names.reserve(body / 2);
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char* const start = p;
        if (size_t(end - p) < kFixed) return std::nullopt;
        Entry e;
        e.mtime_sec = read_be32(p + 8);
        e.mtime_nsec = read_be32(p + 12);
        e.mode = read_be32(p + 24);
        const uint16_t flags = read_be16(p + 60);
        p += kFixed;
        uint16_t extended = 0;
        if (flags & kExtended) {
            if (version < 3 || end - p < 2) return std::nullopt;
            extended = read_be16(p);
            p += 2;
        }
        e.marked = (flags & (kAssumeValid | kStage)) != 0 || (extended & (kSkipWorktree | kIntentToAdd)) != 0;
        // Names are written straight into the listing; a format 4 name is the one before it, cut
        // by `strip` bytes, followed by its own suffix.
        const size_t at = s.names.size();
        if (version == 4) {
            auto strip = varint(p, end);
            if (!strip || *strip > previous_size) return std::nullopt;
            const auto* nul = static_cast<const unsigned char*>(std::memchr(p, 0, size_t(end - p)));
            if (!nul) return std::nullopt;
            const size_t kept = previous_size - size_t(*strip);
            s.names.append(s.names, previous_at, kept);
            s.names.append(reinterpret_cast<const char*>(p), size_t(nul - p));
            p = nul + 1;
        } else {
            const auto* nul = static_cast<const unsigned char*>(std::memchr(p, 0, size_t(end - p)));
            if (!nul) return std::nullopt;
            const size_t len = size_t(nul - p);
            if ((flags & kNameMask) != kNameMask && len != (flags & kNameMask)) return std::nullopt;
            s.names.append(reinterpret_cast<const char*>(p), len);
            // Padded with one to eight NULs to a multiple of eight from the entry's start.
            const size_t whole = (size_t(p - start) + len + 8) & ~size_t(7);
            if (size_t(end - start) < whole) return std::nullopt;
            p = start + whole;
        }
        e.name_at = at;
        e.name_size = s.names.size() - at;
        // A folder entry belongs to a sparse index, whose listing git expands; not read here.
        if (e.name_size == 0 || (e.mode & 0170000) == 0040000) return std::nullopt;
        s.names.push_back('\0');
        s.entries.push_back(e);
        previous_at = at;
        previous_size = e.name_size;
    }
    // Extensions: an optional one (capital first letter) is skipped; a split index's, a sparse
    // one's, a file-system monitor's or any required one git knows and this does not means the
    // entries above are not the whole story or their stat data is not git's own check.
    while (p < end) {
        if (end - p < 8) return std::nullopt;
        const std::string_view sig(reinterpret_cast<const char*>(p), 4);
        const uint32_t size = read_be32(p + 4);
        p += 8;
        if (size > size_t(end - p)) return std::nullopt;
        if (sig == "FSMN" || !(sig[0] >= 'A' && sig[0] <= 'Z')) return std::nullopt;
        p += size;
    }
    return s;
}

namespace {

// Whether git could rewrite the index at `path` now: no one holds its lock, its folder is writable
// and optional locks are on.
bool refreshable_now(const fs::path& path) {
    const fs::path folder = path.parent_path();
    fs::path lock = path;
    lock += ".lock";
    struct stat lst {};
    const bool locked = ::lstat(lock.c_str(), &lst) == 0 || errno != ENOENT;
    return !locked && optional_locks_on() && ::access(folder.c_str(), W_OK) == 0;
}

std::optional<Pinned> read_file(const fs::path& path) {
    // Git replaces its index by renaming a new file over it: an open descriptor sees one whole version.
    plat::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || size_t(st.st_size) > kLargest)
        return std::nullopt;
    std::string bytes(size_t(st.st_size), '\0');
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::read(fd.get(), bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;  // shorter than it said: not the file fstat described
        at += size_t(n);
    }
    auto s = parse(bytes);
    if (!s) return std::nullopt;
    s->written_sec = st.st_mtim.tv_sec;
    s->written_nsec = uint32_t(st.st_mtim.tv_nsec);
    return Pinned{std::move(*s), std::move(fd), st.st_ctim.tv_sec, uint32_t(st.st_ctim.tv_nsec)};
}

}  // namespace

std::optional<Snapshot> read(const fs::path& path) {
    auto p = read_file(path);
    if (!p) return std::nullopt;
    p->snapshot.refreshable = refreshable_now(path);
    return std::move(p->snapshot);
}

std::optional<Pinned> read_pinned(const fs::path& path) { return read_file(path); }

std::optional<Snapshot> read_again(Pinned pinned, const fs::path& path) {
    struct stat now {}, held {};
    // The held file's own times say whether anything wrote to it since; its identity, whether the
    // path still leads to it. Anything else is read again.
    const bool same = pinned.file && ::lstat(path.c_str(), &now) == 0 && ::fstat(pinned.file.get(), &held) == 0 &&
                      S_ISREG(now.st_mode) && now.st_dev == held.st_dev && now.st_ino == held.st_ino &&
                      held.st_ctim.tv_sec == pinned.ctime_sec && uint32_t(held.st_ctim.tv_nsec) == pinned.ctime_nsec &&
                      held.st_mtim.tv_sec == pinned.snapshot.written_sec &&
                      uint32_t(held.st_mtim.tv_nsec) == pinned.snapshot.written_nsec;
    if (!same) return read(path);
    pinned.snapshot.refreshable = refreshable_now(path);
    return std::move(pinned.snapshot);
}

}  // namespace tarn::crew::indexfile
