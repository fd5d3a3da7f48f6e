// The issue files of one project root: where they live, the store lock that serialises writers
// across processes, listing with duplicate removal, id allocation, loading, updating and
// follow-ups. Every write goes through a temporary sibling and a rename, so readers take no lock
// and never see a half-written file.
// Thread-safe: keeps no state; processes and threads are serialised by the lock directory alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "issue/storage/record.hpp"

namespace tarn::issue {

namespace fs = std::filesystem;

fs::path issues_dir(const fs::path& root);
fs::path issues_archive_dir(const fs::path& root);
fs::path issue_path(const fs::path& root, std::string_view id, bool archived);

// `.<name>.lock` beside the store directory (`.tarnkit/.issues.lock` for the issue store).
fs::path store_lock_path(const fs::path& store_dir);

// A lock directory held while an operation works. It carries an owner line (the holder's pid and
// start time, and a number of the taking): a lock whose holder has ended is taken over at once,
// and releasing removes only a lock that still carries this taking's line. A holder also refreshes
// the directory's time every second, so a lock without a readable owner grows stale only when its
// holder died. Distinct from the flock'ed lock files of the state directory: a directory is what
// every writer of a project's issues agrees on.
class IssueStoreLock {
public:
    IssueStoreLock() = default;
    IssueStoreLock(const IssueStoreLock&) = delete;
    IssueStoreLock& operator=(const IssueStoreLock&) = delete;
    ~IssueStoreLock();

    fs::path path;
    bool held = false;
    bool timed_out = false;
    std::string failure;  // why it could not be created, when neither held nor timed out
    std::string owner;    // the owner line this taking wrote

    void start_refresh();

private:
    std::jthread refresher_;
};

inline constexpr uint64_t kStoreLockWaitMs = 5000;
inline constexpr uint64_t kStoreLockStaleMs = 20000;
inline constexpr uint64_t kStoreLockRefreshMs = 1000;

// Takes the lock: a new directory at `path`; one whose owner has ended, or older than `stale_ms`,
// is taken over; gives up after `wait_ms` (polling every 5 ms).
std::unique_ptr<IssueStoreLock> store_lock_acquire(const fs::path& path, uint64_t wait_ms, uint64_t stale_ms);
// The store lock of a root, or the error that says nothing was written.
Result<std::unique_ptr<IssueStoreLock>> issue_store_lock(const fs::path& root);

struct IssueFilter {
    std::optional<std::string> status, label, scope;
    bool open_only = false;
    bool include_archived = false;
};

struct NewIssue {
    std::string title;
    std::vector<std::string> labels;
    std::optional<std::string> status, scope, session, owner, body, disposition, original;
    std::optional<Json> verify;
    bool triaged = false;
};

// A member that is either a new value or "clear".
template <class T>
using Change = std::optional<std::optional<T>>;

struct IssuePatch {
    std::optional<std::string> title, status, scope, disposition, body;
    std::optional<std::vector<std::string>> labels;
    std::optional<bool> triaged;
    Change<std::string> branch, session, owner, answer, blocked;
    Change<Json> verify, question;
};

// Who an archiving is stamped with; without one, the process's TARNKIT_SESSION_ID ("session"),
// else "human" ("cli").
struct IssueCloser {
    std::string by;
    std::string via;
};

struct ScannedIssue {
    Issue issue;
    uint64_t mtime_ms = 0;
    fs::path path;
};

// Two files that carry one id: the one listed and the one it hid.
struct IssueConflict {
    std::string id;
    fs::path shown, hidden;
};

// Issue files are what workspace members commit: read without following links, regular files
// only, at most this many bytes; anything else is skipped with one warning naming it.
inline constexpr size_t kIssueFileMaxBytes = size_t(1) << 20;

std::vector<ScannedIssue> issue_dir_scan(const fs::path& dir);
// Of several files carrying one id, the issue's own `<id>.md` in the open folder wins, then its own
// name in the archive, then the newest; every file that lost is added to `conflicts` when given.
std::vector<Issue> issue_list(const fs::path& root, const IssueFilter& filter,
                              std::vector<IssueConflict>* conflicts = nullptr);
// Ids are numbered below this. A larger number, which a committed file can carry, is a bad id rather
// than the top of the count: the next id is always one more than a number that leaves room.
inline constexpr uint64_t kIssueIdLimit = 1'000'000'000'000'000'000ULL;

// The id read as a signed decimal ("+"/"-" accepted) below the limit; nothing when it does not read.
std::optional<int64_t> issue_id_number(std::string_view id);

Result<Issue> issue_create(const fs::path& root, const NewIssue& request);
// Nothing for a missing issue, or an id that is not a file-name word.
std::optional<Issue> issue_load(const fs::path& root, std::string_view id);
// Nothing when the issue is missing; the write error when its file cannot be written.
Result<std::optional<Issue>> issue_update(const fs::path& root, std::string_view id, const IssuePatch& patch,
                                          const std::optional<IssueCloser>& closer = std::nullopt);
Result<std::optional<Issue>> issue_update_locked(const fs::path& root, std::string_view id, const IssuePatch& patch,
                                                 const std::optional<IssueCloser>& closer = std::nullopt);
Result<std::optional<Issue>> issue_append_followup(const fs::path& root, std::string_view id, std::string_view text);
Result<std::optional<Issue>> issue_comment(const fs::path& root, std::string_view id, std::string_view text);

// Writes through `<target>.tmp-<pid>-<n>` (flushed), then renames onto the target.
Result<void> atomic_write_tmp(const fs::path& target, std::string_view text);

// The variable as a positive integer; nothing when unset, not a number, or 0.
std::optional<uint64_t> env_positive(const char* name);

}  // namespace tarn::issue
