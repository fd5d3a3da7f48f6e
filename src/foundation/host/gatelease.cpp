/*
 * Finds the gate slots held by live processes and prints ages in compact form.
 * gate_lease_queue_read lists the slot directory, drops entries that are no directory of this
 * user, parses each remaining `pid` file and asks whether that process lives, and only then reads
 * the descriptive files. The path and descriptor variants of the helpers apply the same checks.
 * Failures end as an empty text or a skipped slot, so callers get no error to handle.
 */
#include "foundation/host/gatelease.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/proctable.hpp"

namespace tarn {

namespace fs = std::filesystem;

bool own_lease_entry(const fs::path& path) { return own_lease_entry_at(AT_FDCWD, path.c_str()); }

// `st` holds meaningful data only when fstatat succeeded; the ownership test then uses that same
// status, so a caller can reuse it without a second look at the entry.
bool own_lease_entry_at(int dirfd, const char* name, struct stat* st) {
    struct stat own {};
    struct stat& s = st ? *st : own;
    return ::fstatat(dirfd, name, &s, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(s.st_mode) &&
           s.st_uid == plat::effective_uid();
}

namespace {

// A failed read and an absent file both become the empty string.
std::string lease_text(const Result<std::optional<std::string>>& text) {
    return text && *text ? std::string(trim(**text)) : std::string();
}

}  // namespace

std::string lease_file_text(const fs::path& dir, const char* name) {
    return lease_text(plat::read_untrusted_file(dir / name, kLeaseFileMax, /*own_only=*/true));
}

std::string lease_file_text_at(int dirfd, std::string_view entry, const char* name) {
    std::string rel;
    rel.reserve(entry.size() + 1 + std::strlen(name));
    rel.append(entry).append(1, '/').append(name);
    return lease_text(plat::read_untrusted_file_at(dirfd, rel, kLeaseFileMax, /*own_only=*/true));
}

fs::path gate_slots_dir() {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path base = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
    return base / "cargo-test-gate.slots";
}

std::vector<LeaseHolder> gate_lease_queue_read(const fs::path& dir, const PidAlive& alive,
                                               const std::function<bool(int32_t)>& detail) {
    std::vector<LeaseHolder> out;
    // Listed and read through the directory's descriptor: each entry's status and files are asked
    // for by their names in it, not by the whole path again.
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    // The descriptor belongs to `d`: closedir releases it, so it must not be closed separately.
    const int dfd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        // The prefix is ASCII, so the name reads "slot-…" exactly when its bytes begin so.
        const std::string_view raw = e->d_name;
        struct stat st {};
        if (!raw.starts_with("slot-") || !own_lease_entry_at(dfd, e->d_name, &st)) continue;
        const std::string pid_text = lease_file_text_at(dfd, raw, "pid");
        int32_t pid = 0;
        auto [p, err] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
        // The number must fill the whole text: "412" passes, while "412 x", an empty file or a
        // value beyond 32 bits skips the slot.
        if (err != std::errc() || p != pid_text.data() + pid_text.size() || pid_text.empty()) continue;
        if (!(alive ? alive(pid) : plat::process_alive(pid))) continue;
        LeaseHolder h{utf8_lossy(raw), {}, {}, pid};
        if (!detail || detail(pid)) {
            h.session = lease_file_text_at(dfd, raw, "session");
            h.worktree = lease_file_text_at(dfd, raw, "worktree");
        }
        if (h.name == raw) h.takenAt = int64_t(st.st_mtim.tv_sec);
        out.push_back(std::move(h));
    }
    ::closedir(d);
    // readdir promises no order, so sorting keeps the listing stable between calls.
    std::ranges::sort(out, [](const LeaseHolder& a, const LeaseHolder& b) { return a.name < b.name; });
    return out;
}

// The cuts leave small counts in the finer unit: 89 gives "89s", 90 gives "1m", 5400 gives "1h",
// 172799 gives "47h" and 172800 gives "2d".
std::string age_compact(uint64_t secs) {
    if (secs < 90) return fmt::format("{}s", secs);
    if (secs <= 5399) return fmt::format("{}m", secs / 60);
    if (secs <= 172'799) return fmt::format("{}h", secs / 3600);
    return fmt::format("{}d", secs / 86'400);
}

}  // namespace tarn
