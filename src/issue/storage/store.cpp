#include "issue/storage/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "issue/holder.hpp"
#include "platform/files.hpp"

namespace tarn::issue {

namespace {

uint64_t stat_mtime_ms(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return uint64_t(st.st_mtim.tv_sec) * 1000 + uint64_t(st.st_mtim.tv_nsec) / 1000000;
}

std::optional<uint64_t> mtime_ms_of(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return stat_mtime_ms(st);
}

std::string account_name() {
    for (const char* name : {"USERNAME", "USER"})
        if (auto v = env_var(name); v && !v->empty()) return *v;
    return "this account";
}

Error write_error(const fs::path& target, int err) {
    if (err == EACCES || err == EPERM)
        return Error(fmt::format(
            "cannot write `{}`: the account this session runs as ({}) cannot write there. Your messages and this "
            "conversation are NOT affected — only this session's `.tarnkit/` state, which holds its issues, "
            "workflows, loop state and channels. Start a session in a directory that account owns (its home is "
            "always safe), or have this directory's owner grant it write access.",
            target.string(), account_name()),
            err);
    return Error(fmt::format("cannot write {}: {}", target.string(), std::strerror(err)), err);
}

// The text flushed to a temporary beside `target`, named per process and per write so that
// threads of one daemon never share one.
Result<fs::path> write_temp_beside(const fs::path& target, std::string_view text) {
    static std::atomic<uint64_t> counter{0};
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(write_error(target, ec.value()));
    const fs::path tmp = target.string() + fmt::format(".tmp-{}-{}", ::getpid(), ++counter);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fail(write_error(target, errno));
    size_t done = 0;
    int err = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += size_t(n);
    }
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return fail(write_error(target, err));
    }
    return tmp;
}

// Each refused file is named once per process: a listing reads the store several times per command
// (and the daemon every turn), and one line says all there is to say about a planted file.
void warn_once(const std::string& line) {
    static std::mutex mu;
    static std::set<std::string> said;
    {
        std::lock_guard lock(mu);
        if (!said.insert(line).second) return;
    }
    log_line(terminal_safe(line));
}

// An issue file as committed text: never through a link, never a FIFO or a device, never more than
// the bound. A refused file is skipped with one warning naming it; nothing when it is gone.
std::optional<std::string> read_issue_file(const fs::path& p) {
    plat::UntrustedRefusal refusal{};
    auto read = plat::read_untrusted_file(p, kIssueFileMaxBytes, false, &refusal);
    if (!read) {
        switch (refusal) {
            case plat::UntrustedRefusal::too_large: {
                struct stat st{};
                const uint64_t size = ::lstat(p.c_str(), &st) == 0 ? uint64_t(st.st_size) : kIssueFileMaxBytes + 1;
                warn_once(fmt::format("[tarn:issue] issue file too large: {} ({} bytes) — SKIPPED", p.string(), size));
                break;
            }
            case plat::UntrustedRefusal::link:
            case plat::UntrustedRefusal::not_regular:
                warn_once(fmt::format("[tarn:issue] {} — SKIPPED", read.error().message));
                break;
            default:
                warn_once(fmt::format("[tarn:issue] cannot read {}: {} — SKIPPED", p.string(), read.error().message));
        }
        return std::nullopt;
    }
    if (!*read) return std::nullopt;
    if (!is_valid_utf8(**read)) {
        warn_once(fmt::format("[tarn:issue] cannot read {}: stream did not contain valid UTF-8 — SKIPPED", p.string()));
        return std::nullopt;
    }
    return std::move(**read);
}

// Something is at the path, the path itself (a link is there even when its target is not).
bool entry_exists(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

// Where a loaded issue was found.
struct Located {
    Issue issue;
    bool archived = false;
};

std::optional<Located> load_located(const fs::path& root, std::string_view id) {
    auto word = issue_id_word(id);
    if (!word) return std::nullopt;
    for (bool archived : {false, true}) {
        const fs::path p = issue_path(root, *word, archived);
        if (!entry_exists(p)) continue;
        auto text = read_issue_file(p);
        if (!text) return std::nullopt;
        auto issue = issue_parse(*text);
        if (!issue) return std::nullopt;
        return Located{std::move(*issue), archived};
    }
    return std::nullopt;
}

void sort_by_number(std::vector<Issue>& v) {
    std::stable_sort(v.begin(), v.end(), [](const Issue& a, const Issue& b) {
        return issue_id_number(a.id).value_or(0) < issue_id_number(b.id).value_or(0);
    });
}

}  // namespace

namespace storelock {

constexpr std::string_view kOwnerFile = "owner";

// The owner line of one taking: the holder, then a number of this taking, so threads of one
// process never read each other's lock as their own.
std::string owner_line() {
    static std::atomic<uint64_t> takings{0};
    return fmt::format("{} {}\n", holder_self(), ++takings);
}

std::optional<std::string> owner_of(const fs::path& lock) {
    auto text = plat::read_untrusted_file(lock / kOwnerFile, 256);
    if (!text || !*text) return std::nullopt;
    return std::move(**text);
}

// Releasing removes the lock only while it still carries this taking's owner line: a holder that
// was stopped past the stale age and taken over never removes the next holder's lock.
void release(const fs::path& path, const std::string& owner) {
    std::error_code ec;
    // A taking whose line could not be written has only the stale age to protect it.
    if (owner.empty()) fs::remove_all(path, ec);
    if (owner.empty() || owner_of(path) != owner) return;
    holder_dir_remove_if(path, [&](const fs::path& moved) { return owner_of(moved) == owner; });
}

// True when the lock's owner line names a process that has ended. A lock without one (a program
// that writes none, or a holder killed between creating the lock and writing the line) goes by
// its stale age alone.
bool holder_dead(const std::optional<std::string>& owner) {
    if (!owner) return false;
    auto who = holder_parse(*owner);
    return who && holder_gone(*who);
}

}  // namespace storelock

fs::path issues_dir(const fs::path& root) { return root / ".tarnkit" / "issues"; }
fs::path issues_archive_dir(const fs::path& root) { return issues_dir(root) / "archive"; }
fs::path issue_path(const fs::path& root, std::string_view id, bool archived) {
    return (archived ? issues_archive_dir(root) : issues_dir(root)) / fmt::format("{}.md", id);
}

fs::path store_lock_path(const fs::path& store_dir) {
    const fs::path name = store_dir.filename();
    const std::string base = name.empty() ? "store" : utf8_lossy(name.string());
    const std::string lock = fmt::format(".{}.lock", base);
    if (!store_dir.has_parent_path()) return lock;
    return store_dir.parent_path() / lock;
}

IssueStoreLock::~IssueStoreLock() {
    if (refresher_.joinable()) {
        refresher_.request_stop();
        refresher_.join();
    }
    if (held) storelock::release(path, owner);
}

void IssueStoreLock::start_refresh() {
    refresher_ = std::jthread([p = path](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        while (true) {
            cv.wait_for(lock, stop, std::chrono::milliseconds(kStoreLockRefreshMs), [] { return false; });
            if (stop.stop_requested()) return;
            ::utimensat(AT_FDCWD, p.c_str(), nullptr, 0);
        }
    });
}

std::unique_ptr<IssueStoreLock> store_lock_acquire(const fs::path& path, uint64_t wait_ms, uint64_t stale_ms) {
    auto guard = std::make_unique<IssueStoreLock>();
    guard->path = path;
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
    }
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        const std::string owner_line = storelock::owner_line();
        int err = holder_dir_create(path, storelock::kOwnerFile, owner_line);
        if (err == EINVAL || err == ENOSYS || err == EIO) {
            // A file system without an exclusive rename, or an owner line that would not write: the
            // lock is a bare directory, protected by its stale age alone.
            err = ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
            if (err == 0 && holder_file_write(path, storelock::kOwnerFile, owner_line)) guard->owner = owner_line;
        } else if (err == 0) {
            guard->owner = owner_line;
        }
        if (err == 0) {
            guard->held = true;
            guard->start_refresh();
            holder_litter_sweep(path, storelock::kOwnerFile);
            return guard;
        }
        if (err != EEXIST) {
            guard->failure = std::strerror(err);
            return guard;
        }
        struct stat seen{};
        if (::stat(path.c_str(), &seen) == 0) {
            const uint64_t now = now_ms(), mtime = stat_mtime_ms(seen);
            // A holder killed outright is taken over at once: its owner line names a process
            // that has ended.
            const auto owner = storelock::owner_of(path);
            if (storelock::holder_dead(owner)) {
                holder_dir_remove_if(path, [&](const fs::path& moved) { return storelock::owner_of(moved) == owner; });
                // Gone: taken again at once. However long this waiter was kept off the processor,
                // a dead holder's lock never makes it give up as busy.
                struct stat after{};
                if (::lstat(path.c_str(), &after) != 0 && errno == ENOENT) continue;
            } else if (mtime <= now && now - mtime >= stale_ms) {
                // Checked again once moved aside: a live holder's fresh lock that slipped in between
                // is put back rather than removed.
                holder_dir_remove_if(path, [&](const fs::path& moved) {
                    struct stat st{};
                    return ::stat(moved.c_str(), &st) == 0 && st.st_ino == seen.st_ino && stat_mtime_ms(st) == mtime;
                });
                continue;
            }
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= std::chrono::milliseconds(wait_ms)) {
            guard->timed_out = true;
            return guard;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Result<std::unique_ptr<IssueStoreLock>> issue_store_lock(const fs::path& root) {
    auto guard = store_lock_acquire(store_lock_path(issues_dir(root)), kStoreLockWaitMs, kStoreLockStaleMs);
    if (guard->held) return guard;
    if (guard->timed_out)
        return fail("the issue store is busy (.tarnkit/.issues.lock held for 5s) — nothing was written");
    return fail(fmt::format("cannot take the issue store lock {}: {} — nothing was written", guard->path.string(),
                            guard->failure));
}

std::vector<ScannedIssue> issue_dir_scan(const fs::path& dir) {
    std::vector<ScannedIssue> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory)
            log_line(fmt::format("[tarn:issue] cannot read {}: {} — treating it as EMPTY, which it may not be",
                                 dir.string(), ec.message()));
        return out;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        if (p.extension() != ".md") continue;
        const uint64_t mtime = mtime_ms_of(p).value_or(0);
        auto text = read_issue_file(p);
        if (!text) continue;
        auto issue = issue_parse(*text);
        if (!issue) {
            warn_once(fmt::format("[tarn:issue] {} did not parse as an issue — SKIPPED", p.string()));
            continue;
        }
        out.push_back({std::move(*issue), mtime, p});
    }
    return out;
}

std::optional<int64_t> issue_id_number(std::string_view id) {
    std::string_view s = id;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    auto n = parse_u64_decimal(s);
    if (!n || s.empty() || *n >= kIssueIdLimit) return std::nullopt;
    return neg ? -int64_t(*n) : int64_t(*n);
}

namespace {

// How strongly a file speaks for the id it carries: the store's own `<id>.md` in the open folder,
// then its own name in the archive, then any file under another name. A file of another name can
// never hide the issue's own file, whatever its time.
int claim_rank(const ScannedIssue& s, bool archived) {
    const auto word = issue_id_word(s.issue.id);
    const bool own = word && s.path.filename() == *word + ".md";
    if (!own) return 0;
    return archived ? 1 : 2;
}

struct Ranked {
    ScannedIssue s;
    int rank = 0;
};

}  // namespace

std::vector<Issue> issue_list(const fs::path& root, const IssueFilter& f, std::vector<IssueConflict>* conflicts) {
    auto conflict = [&](const std::string& id, const fs::path& shown, const fs::path& hidden) {
        if (conflicts) conflicts->push_back({id, shown, hidden});
    };
    std::vector<Ranked> all;
    for (auto& s : issue_dir_scan(issues_dir(root))) {
        const int rank = claim_rank(s, false);
        all.push_back({std::move(s), rank});
    }
    if (f.include_archived) {
        for (auto& s : issue_dir_scan(issues_archive_dir(root))) {
            const int rank = claim_rank(s, true);
            all.push_back({std::move(s), rank});
        }
    } else {
        // Only the names: an archived issue's own file takes its id out of the open list, unless
        // the open one is the issue's own file too.
        std::unordered_map<std::string, fs::path> archived;
        std::error_code ec;
        for (fs::directory_iterator it(issues_archive_dir(root), ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            if (it->path().extension() == ".md") archived[it->path().stem().string()] = it->path();
        std::erase_if(all, [&](const Ranked& r) {
            const auto word = issue_id_word(r.s.issue.id);
            auto a = word ? archived.find(*word) : archived.end();
            if (a == archived.end()) return false;
            if (r.rank == 2) {
                conflict(r.s.issue.id, r.s.path, a->second);
                return false;
            }
            conflict(r.s.issue.id, a->second, r.s.path);
            return true;
        });
    }
    std::vector<Ranked> kept;
    std::unordered_map<std::string, size_t> at;
    for (auto& r : all) {
        auto it = at.find(r.s.issue.id);
        if (it == at.end()) {
            at.emplace(r.s.issue.id, kept.size());
            kept.push_back(std::move(r));
            continue;
        }
        Ranked& k = kept[it->second];
        const bool better = r.rank > k.rank || (r.rank == k.rank && r.s.mtime_ms >= k.s.mtime_ms);
        if (better) {
            conflict(r.s.issue.id, r.s.path, k.s.path);
            k = std::move(r);
        } else {
            conflict(r.s.issue.id, k.s.path, r.s.path);
        }
    }
    std::vector<Issue> out;
    for (auto& r : kept) {
        const Issue& i = r.s.issue;
        if (f.open_only && !issue_is_open(i.status)) continue;
        if (f.status && i.status != *f.status) continue;
        if (f.label && std::find(i.labels.begin(), i.labels.end(), *f.label) == i.labels.end()) continue;
        if (f.scope && i.scope != *f.scope) continue;
        out.push_back(std::move(r.s.issue));
    }
    sort_by_number(out);
    return out;
}

Result<void> atomic_write_tmp(const fs::path& target, std::string_view text) {
    auto tmp = write_temp_beside(target, text);
    if (!tmp) return fail(tmp.error());
    if (::rename(tmp->c_str(), target.c_str()) != 0) return fail(write_error(target, errno));
    // Tests end this process outright right after its Nth write, inside whatever lock it holds.
    static const uint64_t kill_after = env_u64_or("TARN_TEST_KILL_AFTER_WRITES", 0);
    static std::atomic<uint64_t> writes{0};
    if (kill_after != 0 && ++writes == kill_after) ::raise(SIGKILL);
    return {};
}

Result<Issue> issue_create(const fs::path& root, const NewIssue& r) {
    auto lock = issue_store_lock(root);
    if (!lock) return fail(lock.error());
    IssueFilter all;
    all.include_archived = true;
    int64_t top = 0;
    for (const Issue& i : issue_list(root, all))
        if (auto n = issue_id_number(i.id)) top = std::max(top, *n);
    Issue i;
    i.title = std::string(trim(r.title));
    i.status = r.status.value_or("ready");
    i.scope = r.scope.value_or("session");
    i.labels = r.labels;
    i.session = r.session;
    i.owner = r.owner;
    i.body = r.body;
    i.verify = r.verify;
    i.triaged = r.triaged;
    i.disposition = r.disposition.value_or("inline");
    i.created = now_iso();
    for (const auto* t : {&r.original, &r.body}) {
        if (*t && !trim(**t).empty()) {
            i.original = std::string(trim(**t));
            break;
        }
    }
    if (!i.original && !trim(r.title).empty()) i.original = std::string(trim(r.title));
    // The file is created exclusively: a writer that went on without the lock (or an older
    // program) cannot be overwritten; its id is skipped instead.
    for (int64_t next = top + 1;; ++next) {
        if (uint64_t(next) >= kIssueIdLimit)
            return failf("no issue id is left below {} — nothing was written", kIssueIdLimit);
        i.id = fmt::format("{:04}", next);
        const fs::path target = issue_path(root, i.id, false);
        auto tmp = write_temp_beside(target, issue_render(i));
        if (!tmp) return fail(tmp.error());
        const int rc = ::link(tmp->c_str(), target.c_str());
        const int err = errno;
        ::unlink(tmp->c_str());
        if (rc == 0) return i;
        if (err != EEXIST) return fail(write_error(target, err));
    }
}

std::optional<Issue> issue_load(const fs::path& root, std::string_view id) {
    auto found = load_located(root, id);
    if (!found) return std::nullopt;
    return std::move(found->issue);
}

Result<std::optional<Issue>> issue_update(const fs::path& root, std::string_view id, const IssuePatch& p,
                                          const std::optional<IssueCloser>& closer) {
    auto found = load_located(root, id);
    if (!found) return std::optional<Issue>();
    Issue& i = found->issue;
    const std::string word = *issue_id_word(id);
    if (p.title) i.title = *p.title;
    if (p.status) i.status = issue_status_normalize(*p.status);
    if (p.scope) i.scope = *p.scope;
    if (p.labels) i.labels = *p.labels;
    if (p.verify && i.verify) {
        auto kind_of = [](const std::optional<Json>& v) {
            return v && v->is_object() ? json_str(*v, "type").value_or("agent") : std::string("agent");
        };
        auto text_of = [](const std::optional<Json>& v) {
            return v && v->is_object() ? json_str(*v, "text").value_or("") : std::string();
        };
        const std::string old_kind = kind_of(i.verify), old_text(trim(text_of(i.verify)));
        bool keep = !p.verify->has_value();
        if (!keep) {
            const std::string new_kind = kind_of(*p.verify);
            keep = new_kind != old_kind || (!old_text.empty() && text_of(*p.verify).find(old_text) == std::string::npos);
        }
        if (keep) {
            Json r = Json::object();
            r["at"] = now_iso();
            r["criterion"] = old_text;
            r["kind"] = old_kind;
            i.revisions.push_back(std::move(r));
        }
    }
    if (p.verify) i.verify = *p.verify;
    if (p.disposition) i.disposition = *p.disposition;
    if (p.triaged) i.triaged = *p.triaged;
    if (p.branch) i.branch = *p.branch;
    if (p.session) i.session = *p.session;
    if (p.owner) i.owner = *p.owner;
    if (p.answer) i.answer = *p.answer;
    if (p.body) {
        if (i.body && !trim(*i.body).empty() && p.body->find(trim(*i.body)) == std::string::npos) {
            Json r = Json::object();
            r["at"] = now_iso();
            r["body"] = std::string(trim(*i.body));
            i.revisions.push_back(std::move(r));
        }
        i.body = *p.body;
    }
    if (p.blocked) i.blocked = *p.blocked;
    if (p.question) i.question = *p.question;
    const bool archived = i.status == "archived";
    if (archived) {
        if (!i.closed) {
            i.closed = now_iso();
            if (closer) {
                i.closed_by = closer->by;
                i.closed_via = closer->via;
            } else if (auto sid = env_var("TARNKIT_SESSION_ID"); sid && !trim(*sid).empty()) {
                i.closed_by = std::string(trim(*sid));
                i.closed_via = "session";
            } else {
                i.closed_by = "human";
                i.closed_via = "cli";
            }
        }
    } else {
        i.closed.reset();
        i.closed_by.reset();
        i.closed_via.reset();
    }
    if (auto w = atomic_write_tmp(issue_path(root, word, archived), issue_render(i)); !w) return fail(w.error());
    if (archived != found->archived) {
        std::error_code ec;
        fs::remove(issue_path(root, word, found->archived), ec);
    }
    return std::optional<Issue>(std::move(i));
}

Result<std::optional<Issue>> issue_update_locked(const fs::path& root, std::string_view id, const IssuePatch& patch,
                                                 const std::optional<IssueCloser>& closer) {
    auto lock = issue_store_lock(root);
    if (!lock) return fail(lock.error());
    return issue_update(root, id, patch, closer);
}

Result<std::optional<Issue>> issue_append_followup(const fs::path& root, std::string_view id, std::string_view text) {
    auto issue = issue_load(root, id);
    if (!issue) return std::optional<Issue>();
    if (trim(text).empty()) return issue;
    IssuePatch p;
    p.body = followup_body(issue->body, text, now_iso());
    return issue_update(root, id, p);
}

Result<std::optional<Issue>> issue_comment(const fs::path& root, std::string_view id, std::string_view text) {
    auto lock = issue_store_lock(root);
    if (!lock) return fail(lock.error());
    return issue_append_followup(root, id, text);
}

std::optional<uint64_t> env_positive(const char* name) {
    const uint64_t v = env_u64_or(name, 0);
    if (v == 0) return std::nullopt;
    return v;
}

}  // namespace tarn::issue
