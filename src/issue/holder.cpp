/*
 * Records which process holds a lock or marker directory and clears up after processes that have
 * ended. A holder is written as text, parsed back by a later reader and checked against the
 * running processes. Directories are built, and judged for removal, under a name beside the real
 * one, and renames move them between the two. The sweep finds leftovers by the `.new-` and
 * `.stale-` parts of those names, so the three functions must agree on them.
 */
#include "issue/holder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <vector>
#include <cerrno>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/files.hpp"

namespace tarn::issue {

std::string holder_text(const plat::ProcessIdentity& who) { return fmt::format("{} {}", who.pid, who.start_ticks); }

std::string holder_self() {
    const auto self = plat::process_identity(::getpid());
    return holder_text(self ? *self : plat::ProcessIdentity{int32_t(::getpid()), 0});
}

std::optional<plat::ProcessIdentity> holder_parse(std::string_view text) {
    const auto words = split_whitespace(text);
    if (words.size() < 2) return std::nullopt;
    const auto pid = parse_u64_decimal(words[0]);
    const auto ticks = parse_u64_decimal(words[1]);
    // The range is checked before the cast to int32_t, which could otherwise turn a huge number
    // into some other pid.
    if (!pid || !ticks || *pid < 1 || *pid > uint64_t(INT32_MAX)) return std::nullopt;
    return plat::ProcessIdentity{int32_t(*pid), *ticks};
}

bool holder_gone(const plat::ProcessIdentity& who) {
    if (who.start_ticks == 0) return !plat::process_alive(who.pid);
    return !plat::process_identity_alive(who);
}

void holder_group_end(const plat::ProcessIdentity& leader) {
    // A negated pid 1 would make kill signal every process it may reach, and 0 would mean the
    // caller's own group. The other two tests keep the caller from killing itself.
    if (leader.pid < 2 || leader.pid == ::getpid() || leader.pid == ::getpgrp()) return;
    // With ticks 0 the leader cannot be confirmed, so a living one is left alone.
    const bool same = leader.start_ticks != 0 && plat::process_identity_alive(leader);
    const bool orphans = !plat::process_alive(leader.pid) && plat::pgroup_alive(leader.pid);
    if (same || orphans) ::kill(-leader.pid, SIGKILL);
}

bool holder_file_write(const std::filesystem::path& dir, std::string_view name, std::string_view text) {
    const std::filesystem::path tmp = dir / fmt::format(".{}.tmp-{}", name, ::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    // A short write counts as a failure, so a cut-off text is not renamed into place.
    const bool whole = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    if (whole && ::rename(tmp.c_str(), (dir / name).c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

int holder_dir_create(const std::filesystem::path& path, std::string_view name, std::string_view text) {
    static std::atomic<uint64_t> builds{0};
    const std::filesystem::path tmp = path.string() + fmt::format(".new-{}-{}", ::getpid(), ++builds);
    if (::mkdir(tmp.c_str(), 0777) != 0) return errno;
    std::error_code ec;
    if (!holder_file_write(tmp, name, text)) {
        std::filesystem::remove_all(tmp, ec);
        return EIO;
    }
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Saved at once, because remove_all may overwrite errno.
    const int err = errno;
    std::filesystem::remove_all(tmp, ec);
    return err == ENOTEMPTY ? EEXIST : err;
}

void holder_litter_sweep(const std::filesystem::path& path, std::string_view name) {
    const std::string base = path.filename().string();
    std::error_code ec;
    std::vector<std::filesystem::path> gone;
    for (std::filesystem::directory_iterator it(path.parent_path(), ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (!entry.starts_with(base + ".new-") && !entry.starts_with(base + ".stale-")) continue;
        auto text = plat::read_untrusted_file(it->path() / name, 4096);
        // An entry whose holder cannot be read stays, as nothing shows that its creator has ended.
        const auto who = text && *text ? holder_parse(**text) : std::nullopt;
        if (who && holder_gone(*who)) gone.push_back(it->path());
    }
    // Removal waits until the walk is over, so the directory does not change under the iterator.
    for (const auto& p : gone) std::filesystem::remove_all(p, ec);
}

void holder_dir_remove_if(const std::filesystem::path& path,
                          const std::function<bool(const std::filesystem::path& moved)>& judged) {
    static std::atomic<uint64_t> moves{0};
    const std::filesystem::path aside = path.string() + fmt::format(".stale-{}-{}", ::getpid(), ++moves);
    // When the rename fails, `judged` is not called at all.
    if (::rename(path.c_str(), aside.c_str()) != 0) return;
    std::error_code ec;
    if (judged(aside)) std::filesystem::remove_all(aside, ec);
    else if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
        std::filesystem::remove_all(aside, ec);
}

}  // namespace tarn::issue
