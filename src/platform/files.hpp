// Owner-only files and directories. On this platform "owner-only" is mode 0600 for files and
// 0700 for directories, set explicitly whatever the umask, and files are opened with O_NOFOLLOW so
// a planted link cannot redirect a private read or write. Files that several processes write
// (the daemon, its supervisor, every command) are changed under an advisory lock beside them and
// replaced atomically, so a reader never sees one half-written and no update is lost.
// Thread-safe: the lock is per open file, so threads of one process exclude each other too.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarn::plat {

// Creates the file, or truncates it when it exists, readable and writable by the owner only.
// Returns the open descriptor (close-on-exec), which the caller closes.
Result<int> create_private_file(const std::filesystem::path& path);

// Narrows an existing file (0600) or, with `inherit`, a directory (0700) to its owner.
Result<void> set_private_acl(const std::filesystem::path& path, bool inherit);

// The writer of every private file: create or truncate owner-only, write all bytes, then narrow
// the mode again so a file that existed with a broad mode ends owner-only. Written in place.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// The same, but replacing the file atomically: the bytes go to `.<name>.tmp-<pid>-<start>-<random>`
// in the same directory (the writer's process id and start time), are flushed to disk and renamed
// over the path, so a crash leaves either the old or the new contents, never a torn file.
// Temporaries of this file left by processes that are gone (killed mid-write) are removed; those of
// live processes are never touched.
Result<void> write_private_file_atomic(const std::filesystem::path& path, std::string_view bytes);
// Whether a replacement or publication is also forced to disk. Unforced, a reader or a kill still
// sees the old or the new bytes whole; only a power loss may lose the change. For records written
// on every request whose loss costs no user data.
enum class Flush { to_disk, no };
// Whether a write first looks through the file's directory for the temporaries a killed writer of
// this file left (remove_dead_temporaries). A store that writes one small record per request and
// holds thousands of them leaves that to its own periodic sweep (dead_temporary), so that a write
// costs the same however many records the directory holds.
enum class Leftovers { swept, left_to_sweep };
Result<void> write_private_file_atomic(const std::filesystem::path& path, std::string_view bytes, Flush flush,
                                       Leftovers leftovers = Leftovers::swept);
// Removes the temporaries of `path` (as write_private_file_atomic names them) whose writer no
// longer runs. Only this file's own temporaries are looked at; one whose writer lives, or whose
// name names no writer, is left alone.
void remove_dead_temporaries(const std::filesystem::path& path);
// Whether `name`, an entry of a directory, is a temporary as the writers above name them whose
// writer no longer runs: what a sweep of the directory may remove.
bool dead_temporary(std::string_view name);

// The whole file, read without following a link at its name (a link reads as an error) and without
// blocking: anything but a regular file there (a FIFO, a device, a directory) is refused with
// "<path> is not a regular file (a FIFO)". Nothing when it does not exist. Its size is not bounded:
// a file that others can plant is read with read_untrusted_file below.
Result<std::optional<std::string>> read_private_file(const std::filesystem::path& path);
// The same for `path` taken relative to the open directory `dirfd` (as openat(2) does; AT_FDCWD
// or an absolute path reads as above), so a reader of many files in one directory does not walk
// the directory's own path again for each. With `regular` the caller has seen a regular file at
// the name (its directory listing says so): a read that stops short is then taken as the end, and
// the read that would only say so is not made.
Result<std::optional<std::string>> read_private_file_at(int dirfd, const std::string& path, bool regular = false);

// The end of a file read as read_private_file reads it: at most its last `max_bytes`, from one
// open. `whole` when that is all of it.
struct FileTail {
    std::string text;
    bool whole = true;
};
Result<std::optional<FileTail>> read_private_file_tail(const std::filesystem::path& path, size_t max_bytes);

// Why a file that others can write was not read.
enum class UntrustedRefusal { none, link, not_regular, too_large, foreign_owner };

// The reader of every file another user or a workspace member can plant (shared temporary folders,
// committed files, records a stranger's request wrote). It opens without following a link and
// without blocking (a FIFO or a device neither hangs nor feeds it), requires a regular file, and
// reads at most `max_bytes`: a larger file is refused by its size, unread. With `own_only` a file
// owned by another user is refused too. Nothing when it does not exist. A refusal is an error whose
// message names the path and the reason ("<path> is not a regular file (a FIFO)", "<path> is too
// large (<n> bytes, at most <max>)"); `refusal`, when given, says which kind it was.
Result<std::optional<std::string>> read_untrusted_file(const std::filesystem::path& path,
                                                      size_t max_bytes, bool own_only = false,
                                                      UntrustedRefusal* refusal = nullptr);
// The same, but a file larger than `max_bytes` is read only in its first `max_bytes`, for a
// reader that looks at the start of a file of any size.
Result<std::optional<std::string>> read_untrusted_file_head(const std::filesystem::path& path, size_t max_bytes,
                                                           UntrustedRefusal* refusal = nullptr);
// The same as read_untrusted_file for `path` taken relative to the open directory `dirfd` (as
// openat(2) does); the refusals name `path` as given.
Result<std::optional<std::string>> read_untrusted_file_at(int dirfd, const std::string& path,
                                                         size_t max_bytes, bool own_only = false,
                                                         UntrustedRefusal* refusal = nullptr);

// Hands the names in the open directory `dirfd` to `fn` in the kernel's order, "." and ".." left
// out, reading them a few at a time (the C library's reader asks for 32 KiB of them at once, most of
// a large folder, where a caller may need one): true once `fn` returns true, false when the names
// end first, or the error of the read.
Result<bool> each_dir_name(int dirfd, const std::function<bool(std::string_view name)>& fn);

// This process's effective user id, asked of the kernel once and remembered: a reader that checks
// the owner of many files does not ask again for each. Nothing in this program changes its own ids
// except a child that then uses raw system calls only (hosting's as-account steps).
uid_t effective_uid();

// Creates the file with `bytes` only when nothing is at its name yet: a flushed private temporary
// is link()ed into place, so of several processes exactly one wins and no reader ever sees the
// file empty or half-written. True when this call created it, false when something was there.
Result<bool> publish_private_file(const std::filesystem::path& path, std::string_view bytes,
                                  Flush flush = Flush::to_disk, Leftovers leftovers = Leftovers::swept);

// An exclusive advisory lock (flock) on `.<name>.writelock` beside a shared file, held until the
// guard is destroyed. The lock file is kept: deleting it would let a waiter lock a file that no
// longer has the name. The kernel releases the lock when its holder dies.
class SharedFileLock {
public:
    SharedFileLock() = default;
    explicit SharedFileLock(int fd) : fd_(fd) {}
    SharedFileLock(SharedFileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    SharedFileLock& operator=(SharedFileLock&& o) noexcept;
    SharedFileLock(const SharedFileLock&) = delete;
    int fd() const { return fd_; }
    SharedFileLock& operator=(const SharedFileLock&) = delete;
    ~SharedFileLock();

private:
    int fd_ = -1;
};

// `<parent>/.<name>.writelock`.
std::filesystem::path shared_file_lock_path(const std::filesystem::path& path);

// Takes the lock of a shared file, waiting while another holder keeps it (at most 10 s: holders
// only read and write local files, so a longer wait means one of them is stuck).
Result<SharedFileLock> shared_file_lock(const std::filesystem::path& path);

// An exclusive flock on `lock_path` itself (created owner-only when missing), for a group of files
// that one lock guards together. The wait is in the kernel, for as long as the holder keeps it, so
// waiters are woken in turn: a poller can lose every race to a holder that takes the lock again at
// once. For locks whose every holder only does bounded local file work.
Result<SharedFileLock> lock_file_at(const std::filesystem::path& lock_path);
// As lock_file_at without waiting: nothing when another holder has it now. For a caller that waits
// on its own terms (a coroutine, which must not hold its thread in the kernel).
Result<std::optional<SharedFileLock>> try_lock_file_at(const std::filesystem::path& lock_path);

// A lock file that its holders may remove, so that one file a name does not outlive its use:
// taken shared by holders that may be many at once, or exclusive by one that decides alone. Taken
// without waiting (nothing when another holder's kind is in the way), and kept only when, once
// locked, the name still names the file locked: a holder that removed the file under an exclusive
// lock leaves a file that a late opener must not count on, so the file now at the name is tried.
enum class LockKind { shared, exclusive };
Result<std::optional<SharedFileLock>> try_lock_removable_file(const std::filesystem::path& lock_path, LockKind kind);
// Removes the lock file that `lock`, taken exclusive by try_lock_removable_file, holds at
// `lock_path`, when the name still names it. The lock itself is kept until `lock` goes.
void remove_locked_file(const SharedFileLock& lock, const std::filesystem::path& lock_path);
// Turns a shared lock of try_lock_removable_file into an exclusive one when no other holder has it
// now, and then removes its file as remove_locked_file does; the lock is given up either way.
void release_removing_if_last(SharedFileLock lock, const std::filesystem::path& lock_path);

// One read-modify-write of a shared file under its lock: `change` gets the current text (nothing
// when the file is absent or cannot be read) and returns the new text, or nothing to leave the file
// as it is. A text equal to the current one is not written either.
using SharedFileChange = std::function<std::optional<std::string>(const std::optional<std::string>& current)>;
Result<void> shared_file_update(const std::filesystem::path& path, const SharedFileChange& change);

// Removes the directory `name` of the open directory `dirfd` with everything in it, walking from
// opened directories only: a link is unlinked, never followed, and a directory on another file
// system than the tree's top (something mounted inside) is refused and left with what leads to it,
// so the removal reaches nothing outside the tree it was given. `shown` names the top in messages.
// An absent name is done; a name that is no directory is refused.
Result<void> remove_tree_at(int dirfd, const std::string& name, const std::filesystem::path& shown);

// Whether `path` is `root` or lies below it, comparing whole components ("/r/ab" is not below
// "/r/a"); a trailing separator of `root` is ignored. Lexical: no link is resolved, nothing is read.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Creates the directories of `path` that are missing, each 0700 whatever the umask; existing ones
// are left as they are. True when the final directory was made by this call.
Result<bool> create_missing_dirs(const std::filesystem::path& path);

// Creates a directory owner-only: every missing component is made 0700 whatever the umask. An
// existing final directory is used only when it belongs to this user and is not a shared one (the
// sticky bit, as on /tmp), and is then narrowed to 0700; any other is refused, never narrowed under
// everyone else. `what` names the directory in the refusal ("the state directory").
Result<void> create_private_dir_all(const std::filesystem::path& path, std::string_view what = "the directory");

// Writes all of `text` to standard output and flushes it. An error when it cannot be written (a
// full disk, a closed pipe), so a page that never arrived is not reported as shown.
// A reader that closed the pipe early (`| head -1`) is that error with the text kStdoutReaderGone and
// the code EPIPE, which `stdout_reader_gone` tells from every other failure, whatever context it
// gathered on the way up.
Result<void> write_standard_output(std::string_view text);
inline constexpr std::string_view kStdoutReaderGone = "standard output was closed by its reader";
bool stdout_reader_gone(const Error& e);
// The status a command ends with when its reader went away: the one a shell sees for a writer that
// SIGPIPE ended, said without a message, as a pipeline expects.
inline constexpr uint32_t kStdoutReaderGoneStatus = 141;

// A command's own output (its progress lines, its report) written as write_standard_output does,
// a failure said for the person who ran it: "could not write the output to standard output (<why>)"
// and then `after`, what the command did all the same (" — the copy itself is done"), so a command
// whose output was lost never ends as though it had shown it. A reader that went away keeps its
// own error (stdout_reader_gone), which ends the command quietly with kStdoutReaderGoneStatus.
Result<void> write_command_output(std::string_view text, std::string_view after = {});
// The output of a command that goes on when its output is lost (an install finishes what it began):
// each text written as write_command_output does until one fails; what comes after that is not
// tried. Used by one thread.
class CommandOutput {
public:
    void write(std::string_view text);
    bool lost() const { return failed_.has_value(); }
    // The first failure, said as write_command_output says it with `after`; fine when all went.
    Result<void> result(std::string_view after = {}) const;
    // The command's own failure, which is what its user needs first, with the lost output said
    // after it on a line of its own (a reader that went away is no news beside it).
    Error beside(Error failed) const;

private:
    std::optional<Error> failed_;
};

// Progress and report lines whose loss changes nothing the caller does: standard output as above,
// a failure ignored; standard error at once, after whatever standard output still holds.
void print_out(std::string_view text);
void print_err(std::string_view text);

// Opens `rel` with openat2 relative to the folder `dirfd`. With `confined` the walk may not leave
// that folder (RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS: no "..", absolute link or /proc magic link
// leads out, and a link swapped in while it walks cannot either); the kernel's EXDEV says it
// tried. Retried when a rename elsewhere raced the walk. The descriptor (close-on-exec), or minus
// the errno.
int open_beneath_once(int dirfd, const std::string& rel, int flags, bool confined);

}  // namespace tarn::plat
