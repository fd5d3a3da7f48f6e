#include "issue/workflows/runs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/jsonfast.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "issue/holder.hpp"
#include "issue/storage/store.hpp"
#include "platform/files.hpp"

namespace tarn::issue {

namespace wfruns {

constexpr uint64_t kJournalLockWaitMs = 2000;
constexpr uint64_t kJournalLockStaleMs = 15000;

std::optional<WorkflowStepResult> step_parse(const Json& v) {
    auto index = json_u64(v, "index");
    auto cmd = json_str(v, "cmd");
    if (!index || !cmd) return std::nullopt;
    WorkflowStepResult s;
    s.index = *index;
    s.cmd = *cmd;
    if (auto code = json_i64(v, "exitCode")) s.exit_code = static_cast<int32_t>(*code);
    s.stdout_text = json_str(v, "stdout").value_or("");
    s.stderr_text = json_str(v, "stderr").value_or("");
    s.duration_ms = json_u64(v, "durationMs").value_or(0);
    s.timed_out = json_bool(v, "timedOut").value_or(false);
    return s;
}

Json step_json(const WorkflowStepResult& s) {
    Json o = Json::object();
    o["index"] = s.index;
    o["cmd"] = s.cmd;
    o["exitCode"] = s.exit_code ? Json(*s.exit_code) : Json(nullptr);
    o["stdout"] = s.stdout_text;
    o["stderr"] = s.stderr_text;
    o["durationMs"] = s.duration_ms;
    o["timedOut"] = s.timed_out;
    return o;
}


std::vector<WorkflowRun> records_of(std::string_view text) {
    std::vector<WorkflowRun> out;
    for (const auto& line : split(text, '\n')) {
        std::string_view t = trim(line);
        if (t.empty()) continue;
        auto v = json_parse_fast(t);
        if (!v) continue;
        if (auto run = workflow_run_parse(*v)) out.push_back(std::move(*run));
    }
    return out;
}

std::string render(const std::vector<WorkflowRun>& runs) {
    std::string text;
    for (const auto& r : runs) {
        text += json_compact_fast(workflow_run_json(r));
        text += '\n';
    }
    return text;
}

std::unique_ptr<IssueStoreLock> journal_lock(const fs::path& journal) {
    return store_lock_acquire(store_lock_path(journal), kJournalLockWaitMs, kJournalLockStaleMs);
}

}  // namespace wfruns

std::string_view workflow_run_status_name(WorkflowRunStatus s) {
    switch (s) {
        case WorkflowRunStatus::running: return "running";
        case WorkflowRunStatus::success: return "success";
        case WorkflowRunStatus::failed: return "failed";
        case WorkflowRunStatus::interrupted: return "interrupted";
    }
    return "running";
}

fs::path workflow_runs_dir(const fs::path& root) { return workflows_dir(root) / ".runs"; }

std::string runstore_stem(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        const Utf8Step step = utf8_step(name.substr(i));
        const char c = name[i];
        const bool ascii_word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        const bool keep = step.len == 1 && (ascii_word || c == '-' || c == '.' || c == '_');
        out += keep ? c : '_';
        i += step.len;
    }
    return out;
}

fs::path runstore_journal_path(const fs::path& root, std::string_view name) {
    return workflow_runs_dir(root) / (runstore_stem(name) + ".jsonl");
}

fs::path workflow_inflight_path(const fs::path& root, std::string_view name) {
    return workflow_runs_dir(root) / ("." + runstore_stem(name) + ".inflight");
}

Json workflow_run_json(const WorkflowRun& r) {
    Json o = Json::object();
    o["id"] = r.id;
    o["workflow"] = r.workflow;
    o["trigger"] = std::string(workflow_trigger_name(r.trigger));
    o["triggerContext"] = json_or_null(r.trigger_context);
    o["actor"] = json_or_null(r.actor);
    o["startedAt"] = r.started_at;
    o["finishedAt"] = json_or_null(r.finished_at);
    o["durationMs"] = r.duration_ms ? Json(*r.duration_ms) : Json(nullptr);
    o["status"] = std::string(workflow_run_status_name(r.status));
    Json steps = Json::array();
    for (const auto& s : r.steps) steps.push_back(wfruns::step_json(s));
    o["steps"] = std::move(steps);
    o["error"] = json_or_null(r.error);
    o["escalatedIssue"] = json_or_null(r.escalated_issue);
    return o;
}

std::optional<WorkflowRun> workflow_run_parse(const Json& v) {
    auto id = json_str(v, "id");
    auto workflow = json_str(v, "workflow");
    if (!id || !workflow) return std::nullopt;
    WorkflowRun r;
    r.id = *id;
    r.workflow = *workflow;
    const auto trigger = json_str(v, "trigger").value_or("");
    for (auto t : {WorkflowTrigger::schedule, WorkflowTrigger::dispatch, WorkflowTrigger::issue,
                   WorkflowTrigger::channel, WorkflowTrigger::idle})
        if (trigger == workflow_trigger_name(t)) r.trigger = t;
    r.trigger_context = json_str(v, "triggerContext");
    r.actor = json_str(v, "actor");
    r.finished_at = json_str(v, "finishedAt");
    r.error = json_str(v, "error");
    r.escalated_issue = json_str(v, "escalatedIssue");
    r.started_at = json_str(v, "startedAt").value_or("");
    r.duration_ms = json_u64(v, "durationMs");
    const auto status = json_str(v, "status").value_or("");
    r.status = status == "success"       ? WorkflowRunStatus::success
               : status == "failed"      ? WorkflowRunStatus::failed
               : status == "interrupted" ? WorkflowRunStatus::interrupted
                                         : WorkflowRunStatus::running;
    if (const Json* steps = json_arr(v, "steps"))
        for (const Json& s : *steps)
            if (auto step = wfruns::step_parse(s)) r.steps.push_back(std::move(*step));
    return r;
}

std::vector<WorkflowRun> runstore_load(const fs::path& root, std::string_view name) {
    auto text = workflow_file_text(runstore_journal_path(root, name));
    if (!text) return {};
    auto runs = wfruns::records_of(*text);
    // The journal is trimmed only past its limit by a margin: the records past the limit are gone.
    const size_t limit = runstore_limit();
    if (runs.size() > limit) runs.erase(runs.begin(), runs.begin() + static_cast<ptrdiff_t>(runs.size() - limit));
    return runs;
}

size_t runstore_limit() {
    const uint64_t v = env_u64_or("TARNKIT_MAX_RUNS_PER_WORKFLOW", 50);
    return static_cast<size_t>(std::min<uint64_t>(v, 5000));
}

namespace wfruns {

// Records a journal may hold past its limit before an append trims it: most appends then only add
// a line, and a trim, which rewrites the whole journal, comes once per so many runs.
size_t trim_margin(size_t limit) { return limit / 4 + 16; }

// The journal opened for reading and writing, a regular file only; -1 when it is not there or is
// anything else.
struct JournalFd {
    int fd = -1;
    explicit JournalFd(const fs::path& path, int flags = 0)
        : fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | flags, 0666)) {
        struct stat st{};
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            fd = -1;
        }
    }
    JournalFd(const JournalFd&) = delete;
    JournalFd& operator=(const JournalFd&) = delete;
    ~JournalFd() {
        if (fd >= 0) ::close(fd);
    }
};

bool pread_all(int fd, char* out, size_t n, off_t at) {
    for (size_t got = 0; got < n;) {
        ssize_t r = ::pread(fd, out + got, n - got, at + off_t(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

bool pwrite_all(int fd, std::string_view text, off_t at) {
    for (size_t put = 0; put < text.size();) {
        ssize_t r = ::pwrite(fd, text.data() + put, text.size() - put, at + off_t(put));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        put += size_t(r);
    }
    return true;
}

// The journal with `run` in place of its newest record when that is the same run — a run's finish
// replacing its start, which a run's own marker keeps the newest — found from the file's end, and
// the number of lines the old record and any blank lines after it took; nothing when the newest
// record is another run's or cannot be read. The caller replaces the file whole: a line written
// over in place could be left half old, half new by a kill in the middle of the write.
std::optional<std::pair<size_t, std::string>> replace_newest(int fd, off_t size, const WorkflowRun& run) {
    if (size == 0) return std::nullopt;
    std::string tail;
    off_t from = size;
    size_t start = std::string::npos;  // of the newest non-blank line within `tail`
    for (size_t block = 65536;; block *= 2) {
        from = size > off_t(block) ? size - off_t(block) : 0;
        tail.resize(size_t(size - from));
        if (!pread_all(fd, tail.data(), tail.size(), from)) return std::nullopt;
        const size_t end = tail.find_last_not_of(" \t\r\n");
        if (end == std::string::npos) {
            if (from == 0) return std::nullopt;
            continue;
        }
        const size_t nl = tail.rfind('\n', end);
        if (nl != std::string::npos) start = nl + 1;
        else if (from == 0) start = 0;
        if (start != std::string::npos) break;
    }
    auto v = json_parse_fast(trim(std::string_view(tail).substr(start)));
    if (!v) return std::nullopt;
    auto newest = workflow_run_parse(*v);
    if (!newest || newest->id != run.id) return std::nullopt;
    const off_t at = from + off_t(start);
    std::string text(size_t(at), '\0');
    if (at > 0 && !pread_all(fd, text.data(), text.size(), 0)) return std::nullopt;
    text += json_compact_fast(workflow_run_json(run));
    text += '\n';
    return std::pair{size_t(std::count(tail.begin() + ptrdiff_t(start), tail.end(), '\n')), std::move(text)};
}

// The journal's state as the ids index names it: a write, a rename or a hand edit changes one of
// these, and the change time cannot be set back.
struct JournalStamp {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const JournalStamp&) const = default;
};

JournalStamp stamp_of(const struct stat& st) {
    return {uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
            int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// What a new run's start needs of the journal: the ids its records carry and its line count. Kept
// beside it as `.<stem>.jsonl.ids`, so that a start neither reads nor scans a long journal. The
// index speaks for one state of the journal only, its stamp: an append that died before the index
// was rewritten, a trim, a repair or a hand edit leaves it stale, and the next start reads the
// journal and writes it afresh. It is a cache: losing or spoiling it costs one read, never a record.
//
// On disk: a first line naming the format, a head line of fixed width (every number 20 digits), then
// one line per id, each the id as its JSON string. The head is of fixed width so that a run adds
// its id at the end and rewrites the head in place, and a finish rewrites the head alone: the
// index is searched as text and never parsed or rewritten whole while it speaks for the journal. The
// head counts the bytes of the id lines, so an id added by a writer that died before its head is
// seen as a stale index. The first format (a head of free width, ids rewritten whole on every
// append) is still read, and replaced by this one at the next write.
struct JournalIds {
    JournalStamp stamp;
    size_t lines = 0;  // the journal's "\n" characters
    bool ends_whole = true;
    // "\n" and then each id as its JSON string, quotes included, and "\n": an id is known when
    // "\n<quoted>\n" occurs.
    std::string ids = "\n";
    // The length of `ids` the file on disk holds after a head of this format; nothing when the file
    // is not in this format (or not there), and is written whole.
    std::optional<size_t> on_disk;

    bool contains(std::string_view quoted) const {
        const std::string needle = fmt::format("\n{}\n", quoted);
        return std::string_view(ids).find(needle) != std::string_view::npos;
    }
    void add(std::string_view quoted) {
        ids += quoted;
        ids += '\n';
    }
};

constexpr std::string_view kIdsHeadV1 = "tarn run ids 1";
constexpr std::string_view kIdsHead = "tarn run ids 2";
constexpr size_t kIdsFields = 8;
constexpr size_t kIdsFieldWidth = 20;
constexpr size_t kIdsHeadOffset = kIdsHead.size() + 1;
// The head line and its "\n": the fields, a space between each two, and the "\n".
constexpr size_t kIdsHeadSize = kIdsFields * kIdsFieldWidth + (kIdsFields - 1) + 1;
// Far past any journal this program keeps; a larger index is ignored and the journal read instead.
constexpr size_t kIdsMax = 16u << 20;

fs::path ids_path(const fs::path& journal) {
    return journal.parent_path() / ("." + journal.filename().string() + ".ids");
}

std::string quoted_id(const std::string& id) { return json_compact_fast(Json(id)); }

// The head's numbers, separated by single spaces; nothing unless exactly `count` of them.
std::optional<std::vector<uint64_t>> head_numbers(std::string_view head, size_t count) {
    std::vector<uint64_t> n(count);
    const char* p = head.data();
    const char* end = head.data() + head.size();
    for (size_t i = 0; i < count; ++i) {
        if (i > 0 && (p == end || *p++ != ' ')) return std::nullopt;
        auto [q, ec] = std::from_chars(p, end, n[i]);
        if (ec != std::errc()) return std::nullopt;
        p = q;
    }
    if (p != end) return std::nullopt;
    return n;
}

// The state the head's numbers give, when it is `now` and the numbers are sound.
std::optional<JournalIds> ids_from_head(const std::vector<uint64_t>& n, const JournalStamp& now) {
    JournalIds ids;
    ids.stamp = {n[0], n[1], n[2], int64_t(n[3]), int64_t(n[4])};
    if (!(ids.stamp == now) || n[6] > 1) return std::nullopt;
    ids.lines = size_t(n[5]);
    ids.ends_whole = n[6] == 1;
    return ids;
}

// The first format: a head of free width and the ids after it, the last giving their count.
std::optional<JournalIds> ids_load_v1(std::string_view rest, const JournalStamp& now) {
    auto next_line = [&]() -> std::optional<std::string_view> {
        const size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;  // a torn last line
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        return line;
    };
    auto head = next_line();
    if (!head) return std::nullopt;
    auto n = head_numbers(*head, kIdsFields);
    if (!n) return std::nullopt;
    auto ids = ids_from_head(*n, now);
    if (!ids) return std::nullopt;
    for (uint64_t i = 0; i < (*n)[7]; ++i) {
        auto q = next_line();
        if (!q || q->size() < 2 || q->front() != '"' || q->back() != '"') return std::nullopt;
        ids->add(*q);
    }
    if (!rest.empty()) return std::nullopt;
    return ids;
}

// The index when it is whole and speaks for the journal in state `now`.
std::optional<JournalIds> ids_load(const fs::path& journal, const JournalStamp& now) {
    auto text = plat::read_untrusted_file(ids_path(journal), kIdsMax);
    if (!text || !*text) return std::nullopt;
    std::string_view all = **text;
    const size_t first = all.find('\n');
    if (first == std::string_view::npos) return std::nullopt;
    if (all.substr(0, first) == kIdsHeadV1) return ids_load_v1(all.substr(first + 1), now);
    if (all.substr(0, first) != kIdsHead || all.size() < kIdsHeadOffset + kIdsHeadSize) return std::nullopt;
    const std::string_view head = all.substr(kIdsHeadOffset, kIdsHeadSize - 1);
    if (all[kIdsHeadOffset + kIdsHeadSize - 1] != '\n') return std::nullopt;
    auto n = head_numbers(head, kIdsFields);
    if (!n) return std::nullopt;
    auto ids = ids_from_head(*n, now);
    // The id lines run to the file's end, exactly as many bytes as the head counts.
    if (!ids || (*n)[7] != all.size() - kIdsHeadOffset - kIdsHeadSize) return std::nullopt;
    ids->ids.assign(all.substr(kIdsHeadOffset + kIdsHeadSize - 1));
    if (ids->ids.back() != '\n') return std::nullopt;
    ids->on_disk = ids->ids.size();
    return ids;
}

std::string ids_head(const JournalIds& ids) {
    const size_t w = kIdsFieldWidth;
    return fmt::format("{:0{}} {:0{}} {:0{}} {:0{}} {:0{}} {:0{}} {:0{}} {:0{}}\n", ids.stamp.dev, w,
                       ids.stamp.ino, w, ids.stamp.size, w, uint64_t(ids.stamp.mtime_ns), w,
                       uint64_t(ids.stamp.ctime_ns), w, ids.lines, w, ids.ends_whole ? 1 : 0, w,
                       ids.ids.size() - 1, w);
}

// The ids added since the index was read, written after the id lines on disk, and then the head
// over the old one; false, having perhaps added lines the old head does not count, when the file
// is not the one read.
bool ids_save_in_place(const fs::path& journal, const JournalIds& ids) {
    const int fd = ::open(ids_path(journal).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    const off_t end = off_t(kIdsHeadOffset + kIdsHeadSize - 1 + *ids.on_disk);
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == end &&
              pwrite_all(fd, std::string_view(ids.ids).substr(*ids.on_disk), end) &&
              pwrite_all(fd, ids_head(ids), off_t(kIdsHeadOffset));
    ::close(fd);
    return ok;
}

// Written in place when the file holds the index as read in this format; else replaced whole through
// a temporary and a rename. Unflushed either way: after a crash the stamp or the byte count tells a
// spoiled index, and the journal is read instead.
void ids_save(const fs::path& journal, const JournalIds& ids) {
    if (ids.on_disk && ids_save_in_place(journal, ids)) return;
    std::string text = fmt::format("{}\n{}", kIdsHead, ids_head(ids));
    text.append(ids.ids, 1);
    static std::atomic<uint64_t> counter{0};
    const fs::path target = ids_path(journal);
    const fs::path tmp = target.string() + fmt::format(".tmp-{}-{}", ::getpid(), ++counter);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return;
    const bool written = pwrite_all(fd, text, 0);
    if (::close(fd) != 0 || !written || ::rename(tmp.c_str(), target.c_str()) != 0) ::unlink(tmp.c_str());
}

// The index of a journal read whole. Our own lines begin with the id, which is taken without a
// parse; any other line is parsed. Lines that are no record may add an id: a surplus id only makes a
// new run take another, while a missing one could let it replace an old record.
JournalIds ids_of_text(std::string_view text, const JournalStamp& stamp) {
    JournalIds ids;
    ids.stamp = stamp;
    ids.lines = size_t(std::count(text.begin(), text.end(), '\n'));
    ids.ends_whole = text.empty() || text.back() == '\n';
    constexpr std::string_view kLead = R"({"id":")";
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view t = trim(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (t.empty()) continue;
        if (t.starts_with(kLead)) {
            const size_t close = t.find('"', kLead.size());
            if (close != std::string_view::npos) {
                const std::string_view q = t.substr(kLead.size() - 1, close - kLead.size() + 2);
                // A backslash may escape the quote that seemed to close it; a second "id" key may
                // be the one a parser keeps.
                if (q.find('\\') == std::string_view::npos && t.find("\"id\"", close) == std::string_view::npos) {
                    ids.add(q);
                    continue;
                }
            }
        }
        auto v = json_parse_fast(t);
        if (!v) continue;
        if (auto id = json_str(*v, "id")) ids.add(quoted_id(*id));
    }
    return ids;
}

// Adds `run` as one line at the journal's end, creating it when missing: the journal's state after
// it and the bytes added; nothing when it could not.
std::optional<std::pair<struct stat, size_t>> append_line(const fs::path& journal, const WorkflowRun& run,
                                                          bool ends_whole) {
    JournalFd f(journal, O_APPEND | O_CREAT);
    if (f.fd < 0) return std::nullopt;
    // A line a crash cut short stays a line of its own (skipped as junk) rather than swallowing this one.
    const std::string line = (ends_whole ? "" : "\n") + json_compact_fast(workflow_run_json(run)) + "\n";
    ssize_t n;
    do n = ::write(f.fd, line.data(), line.size());
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(line.size())) return std::nullopt;
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) return std::nullopt;
    return std::pair{st, line.size()};
}

// The journal read whole from its descriptor; nothing when a read fails.
std::optional<std::string> fd_text(int fd, off_t size) {
    std::string text(size_t(size), '\0');
    if (size > 0 && !pread_all(fd, text.data(), text.size(), 0)) return std::nullopt;
    return text;
}

// Parses the whole journal, replaces the record of the same id or adds it, trims to the limit and
// rewrites the journal through a temporary file: for a run the journal's end does not settle.
void rewrite(const fs::path& journal, WorkflowRun& run, const std::function<std::string()>* next_id,
             const std::optional<std::string>& text) {
    std::vector<WorkflowRun> runs;
    if (text) runs = records_of(*text);
    auto taken = [&] {
        return std::any_of(runs.begin(), runs.end(), [&](const WorkflowRun& r) { return r.id == run.id; });
    };
    // Bounded: at most one new id per record already there.
    for (size_t tries = 0; next_id && tries <= runs.size() && taken(); ++tries) run.id = (*next_id)();
    auto same = std::find_if(runs.begin(), runs.end(), [&](const WorkflowRun& r) { return r.id == run.id; });
    if (same != runs.end()) *same = run;
    else runs.push_back(run);
    const size_t limit = runstore_limit();
    if (runs.size() > limit) runs.erase(runs.begin(), runs.begin() + static_cast<ptrdiff_t>(runs.size() - limit));
    (void)atomic_write_tmp(journal, render(runs));
}

void append(const fs::path& root, WorkflowRun& run, const std::function<std::string()>* next_id) {
    const fs::path journal = runstore_journal_path(root, run.workflow);
    std::error_code ec;
    fs::create_directories(journal.parent_path(), ec);
    auto lock = journal_lock(journal);
    JournalFd f(journal);
    struct stat st{};
    const bool present = f.fd >= 0 && ::fstat(f.fd, &st) == 0;
    std::optional<JournalIds> ids;
    if (present) ids = ids_load(journal, stamp_of(st));
    if (!next_id && present) {
        auto replaced = replace_newest(f.fd, st.st_size, run);
        if (replaced && atomic_write_tmp(journal, replaced->second)) {
            const size_t old_lines = replaced->first;
            // The same ids in one line fewer or more: the index follows the journal's new state.
            struct stat after{};
            if (ids && ::stat(journal.c_str(), &after) == 0) {
                ids->lines = ids->lines + 1 - old_lines;
                ids->ends_whole = true;
                ids->stamp = stamp_of(after);
                ids_save(journal, *ids);
            }
            return;
        }
    }
    std::optional<std::string> text;
    bool text_read = false;
    auto read_text = [&] {
        if (text_read) return;
        text = present ? fd_text(f.fd, st.st_size) : workflow_file_text(journal);
        text_read = true;
    };
    if (!ids) {
        read_text();
        ids = ids_of_text(text.value_or(""), present ? stamp_of(st) : JournalStamp{});
    }
    auto seen = [&] { return ids->contains(quoted_id(run.id)); };
    for (size_t tries = 0; next_id && tries <= ids->lines && seen(); ++tries) run.id = (*next_id)();
    const size_t limit = runstore_limit();
    if (!seen() && ids->lines + 1 <= limit + trim_margin(limit)) {
        if (auto added = append_line(journal, run, ids->ends_whole)) {
            const auto& [after, bytes] = *added;
            // Only when the journal is the one described plus this line: a file put in its place
            // meanwhile is left for the next start to read.
            const bool same = present ? after.st_dev == st.st_dev && after.st_ino == st.st_ino &&
                                            uint64_t(after.st_size) == uint64_t(st.st_size) + bytes
                                      : uint64_t(after.st_size) == bytes;
            if (same) {
                ids->lines += ids->ends_whole ? 1 : 2;
                ids->ends_whole = true;
                ids->add(quoted_id(run.id));
                ids->stamp = stamp_of(after);
                ids_save(journal, *ids);
            }
            return;
        }
    }
    read_text();
    rewrite(journal, run, next_id, text);
}

}  // namespace wfruns

void runstore_append_new(const fs::path& root, WorkflowRun& run, const std::function<std::string()>& next_id) {
    wfruns::append(root, run, &next_id);
}

void runstore_append(const fs::path& root, const WorkflowRun& run) {
    WorkflowRun copy = run;
    wfruns::append(root, copy, nullptr);
}

std::string runstore_clip_output(std::string_view text, size_t max) {
    const size_t n = utf8_length(text);
    if (n <= max) return std::string(text);
    const size_t head = max * 6 / 10;
    const std::string_view first = utf8_prefix(text, head);
    const std::string_view last = text.substr(utf8_prefix(text, n - (max - head)).size());
    return fmt::format("{}\n… [{} chars omitted] …\n{}", first, n - max, last);
}

size_t workflow_runs_reconcile(const fs::path& root) {
    const size_t settled = workflow_inflight_settle_all(root).size();
    const fs::path dir = workflow_runs_dir(root);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    std::vector<fs::path> journals;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() == ".jsonl") journals.push_back(it->path());
    }
    size_t marked_total = 0;
    for (const auto& journal : journals) {
        // The same lock as an append, so a run finishing meanwhile is neither lost nor overwritten.
        auto lock = wfruns::journal_lock(journal);
        auto text = workflow_file_text(journal);
        if (!text) continue;
        auto runs = wfruns::records_of(*text);
        size_t marked = 0;
        for (auto& r : runs) {
            if (r.status != WorkflowRunStatus::running) continue;
            const fs::path marker = workflow_inflight_path(root, r.workflow);
            if (fs::exists(marker, ec)) {
                // A marker whose owner lives is a run in progress, however long it takes.
                if (inflight_owner_read(marker)) continue;
                auto age = path_age_ms(marker);
                if (!age || *age < kInflightStaleMs) continue;
            }
            r.status = WorkflowRunStatus::interrupted;
            if (!r.error) r.error = "interrupted by daemon restart";
            if (!r.finished_at) r.finished_at = r.started_at;
            ++marked;
        }
        if (marked == 0) continue;
        (void)atomic_write_tmp(journal, wfruns::render(runs));
        marked_total += marked;
    }
    return settled + marked_total;
}

namespace wfruns {

// The journal a marker belongs to: `.<stem>.inflight` and `<stem>.jsonl` share the stem.
fs::path journal_of_marker(const fs::path& marker) {
    std::string stem = marker.filename().string();
    stem = stem.substr(1, stem.size() - 1 - std::string_view(".inflight").size());
    return marker.parent_path() / (stem + ".jsonl");
}

// Marks the record `interrupted` when it is still `running`; the record as marked, nothing when it
// had ended (or is not there).
std::optional<WorkflowRun> mark_interrupted(const fs::path& journal, const std::string& id, int32_t pid) {
    auto lock = journal_lock(journal);
    auto text = workflow_file_text(journal);
    if (!text) return std::nullopt;
    auto runs = records_of(*text);
    auto it = std::find_if(runs.begin(), runs.end(), [&](const WorkflowRun& r) { return r.id == id; });
    if (it == runs.end() || it->status != WorkflowRunStatus::running) return std::nullopt;
    it->status = WorkflowRunStatus::interrupted;
    if (!it->error) it->error = fmt::format("interrupted: the process running it (pid {}) ended mid-run", pid);
    if (!it->finished_at) it->finished_at = it->started_at;
    (void)atomic_write_tmp(journal, render(runs));
    return *it;
}

}  // namespace wfruns

std::optional<InflightOwner> inflight_owner_read(const fs::path& marker) {
    auto text = plat::read_untrusted_file(marker / kInflightOwnerFile, 4096);
    if (!text || !*text) return std::nullopt;
    const auto lines = split(**text, '\n');
    if (lines.empty()) return std::nullopt;
    auto holder = holder_parse(lines[0]);
    if (!holder) return std::nullopt;
    InflightOwner owner{*holder, std::nullopt, std::nullopt};
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.starts_with("run ") && line.size() > 4) owner.run = std::string(trim(line.substr(4)));
        else if (line.starts_with("step ")) owner.step = holder_parse(line.substr(5));
    }
    return owner;
}

std::string inflight_owner_text(const InflightOwner& owner) {
    std::string text = holder_text(owner.holder) + "\n";
    if (owner.run) text += "run " + *owner.run + "\n";
    if (owner.step) text += "step " + holder_text(*owner.step) + "\n";
    return text;
}

void inflight_owner_write(const fs::path& marker, const InflightOwner& owner) {
    (void)holder_file_write(marker, kInflightOwnerFile, inflight_owner_text(owner));
}

InflightSettled workflow_inflight_settle(const fs::path& marker) {
    const auto owner = inflight_owner_read(marker);
    if (!owner || !holder_gone(owner->holder)) return {};
    if (owner->step) holder_group_end(*owner->step);
    InflightSettled out;
    if (owner->run) out.run = wfruns::mark_interrupted(wfruns::journal_of_marker(marker), *owner->run, owner->holder.pid);
    // Removed only while it is still the dead owner's: a run that took the name meanwhile keeps it.
    holder_dir_remove_if(marker, [&](const fs::path& moved) {
        const auto now = inflight_owner_read(moved);
        return now && now->holder == owner->holder;
    });
    out.settled = true;
    return out;
}

std::vector<WorkflowRun> workflow_inflight_settle_all(const fs::path& root) {
    std::vector<WorkflowRun> marked;
    std::error_code ec;
    std::vector<fs::path> markers;
    for (fs::directory_iterator it(workflow_runs_dir(root), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 10 && name.starts_with('.') && name.ends_with(".inflight")) markers.push_back(it->path());
    }
    for (const auto& marker : markers)
        if (auto settled = workflow_inflight_settle(marker); settled.run) marked.push_back(std::move(*settled.run));
    return marked;
}

}  // namespace tarn::issue
