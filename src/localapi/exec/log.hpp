// The exec engine's files: each exec's append-only output log (`log.jsonl`, one compact JSON line
// per entry, with `index.bin` holding the byte offset of every line so a read from any cursor costs
// one seek), and the two small record stores beside it: idempotency records, which make a repeated
// start answer with the first exec, and owner records, which tie an exec to the capability that
// started it. Everything here blocks on the disk; callers run it off the event loop.
//
// A log has one writer at a time (its exec's process task); readers open their own handles and rely
// on a line being complete in `log.jsonl` before its offset is in `index.bin`. The writer keeps
// `log.jsonl` locked (`flock`) while it is open; a reader repairs a missing index only when it can
// take that lock, never under a live writer. Files are 0600 in
// 0700 directories. The stores are safe to use from several threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/process.hpp"

namespace tarn::localapi {

struct ExecLogStore {
    std::filesystem::path base;              // `execs` in the state directory
    std::atomic<uint64_t> last_sweep_ms{0};  // 0: never swept
    std::atomic<uint64_t> last_append_ms{0}; // duration of the latest successful append, any log
};

// A tail page: lines as they stand in the log (compact JSON, no newline), the cursor after them
// and whether more are logged. The lines are joined by commas after the first `head` bytes of
// `text`, where a reply written around them may begin, so that the page is read straight into
// the reply.
struct ExecTailLines {
    // Room a page's text is given past its lines for what a reply adds after them (its cursor,
    // `more` and the closing of its envelope), so that closing it never moves the page.
    static constexpr size_t kCloseRoom = 96;
    std::string text;
    size_t head = 0;
    std::vector<size_t> ends;  // where each line ends in `text`
    uint64_t cursor = 0;
    bool more = false;

    size_t size() const { return ends.size(); }
    std::string_view line(size_t i) const {
        const size_t from = i == 0 ? head : ends[i - 1] + 1;
        return std::string_view(text).substr(from, ends[i] - from);
    }
    std::vector<std::string> lines() const;
    // A line written in place: start() gives where it begins, end() takes it as a line, drop()
    // leaves it out again.
    size_t start() {
        if (!ends.empty()) text += ',';
        return text.size();
    }
    void end() { ends.push_back(text.size()); }
    void drop() { text.resize(ends.empty() ? head : ends.back()); }
    void add(std::string_view line) {
        start();
        text += line;
        end();
    }
    // Only the first `n` lines stay.
    void keep(size_t n);
};

// The newest lines of a live run's log, held as its writer wrote them within a fixed budget, so
// that a tail asking for what was just written is answered without reading the file back. The file
// stays the record: a page reaching back past the oldest line held is read from it. Lines are held
// only while a reader keeps up: copying those of a busy run that nobody reads that soon would cost
// more than reading the few that are read back from the file. A line that carries its bytes as
// base64 is held only in the form a base64 reader is sent; a page for a reader of whole lines that
// would hold one is read from the file, where the line's text is made. Shared by the writer and the readers; locked inside.
class ExecRecent {
public:
    explicit ExecRecent(size_t budget, uint64_t logged = 0) : budget_(budget), first_(logged + 1), last_(logged) {}
    // A line the log now holds whole and indexed, with `seq` one past the last; `whole` false for
    // a line held in its lean form.
    void add(uint64_t seq, std::initializer_list<std::string_view> pieces, bool whole);
    // The page after `since` as a tail of the file gives it (`limit` its byte limit, `room` what
    // its lines may take, see exec_log_tail_into), appended to `out`, when every line it takes is
    // held in the form this reader is sent; else false, and `out` is untouched.
    bool page(uint64_t since, bool lean, uint64_t limit, size_t room, ExecTailLines& out) const;
    uint64_t logged() const { return last_.load(); }
    // Whether the run's reader keeps up (its last page reached the end), so that lines are held.
    void want(bool keeping_up) { wanted_.store(keeping_up); }
    // The run has written its last line; the lines are kept a moment for its last reader.
    void end(uint64_t at_ms) { ended_ms_.store(at_ms); }
    uint64_t ended_ms() const { return ended_ms_.load(); }
    // Calls `wake` once, on the writer's thread and outside the lock, when a line after `seen` is
    // added; 0 (and no call) when there is one already. The number given back takes the call back
    // (unwake), which a waiter that stops waiting must do: nothing else removes it until a line comes.
    uint64_t wake_after(uint64_t seen, std::function<void()> wake);
    void unwake(uint64_t token);

private:
    struct Line {
        uint64_t seq;
        std::string text;
        bool whole;
    };
    void hold(uint64_t seq, std::initializer_list<std::string_view> pieces, bool whole);
    mutable std::mutex mu_;
    std::vector<std::pair<uint64_t, std::function<void()>>> wakes_;
    uint64_t next_wake_ = 0;
    std::deque<Line> lines_;
    size_t held_ = 0;
    const size_t budget_;
    uint64_t first_;  // the oldest seq held (last_ + 1 when none)
    std::atomic<uint64_t> last_;
    std::atomic<uint64_t> ended_ms_{0};
    std::atomic<bool> wanted_{false};
};

// An open log; owned by its one writer.
struct ExecLog {
    std::filesystem::path dir;
    plat::UniqueFd log;    // log.jsonl, appending
    plat::UniqueFd index;  // index.bin, appending
    uint64_t last_seq = 0;
    uint64_t length = 0;   // bytes of log.jsonl
    // Where the disk space set aside ahead of a busy log ends (past `length`; 0: none set aside), and
    // whether the file system refused to set any aside.
    uint64_t reserved = 0;
    bool no_reserve = false;
    std::atomic<uint64_t>* last_append_ms = nullptr;
    // Where each line goes as well once it is written, when the run's readers are served from memory.
    std::shared_ptr<ExecRecent> recent;
};

struct ExecTail {
    Json entries = Json::array();
    uint64_t cursor = 0;
    bool more = false;
};

inline constexpr uint64_t kExecTailMaxBytesDefault = 1'048'576;
// The tail byte limit in force (TARN_EXEC_TAIL_MAX_BYTES).
uint64_t exec_tail_limit();


std::filesystem::path exec_log_dir(const ExecLogStore& store, std::string_view log_name);
Result<ExecLog> exec_log_open(ExecLogStore& store, std::string_view log_name);
// Appends {seq, ts, from "exec", body}; the new seq.
Result<uint64_t> exec_log_append(ExecLog& log, const Json& body, uint64_t ts);
// The same for an output entry, body {stream, data}, its data given already escaped for the inside
// of a JSON string (json_escape_utf8): the line is written straight from it, with one writev. Output
// that was not UTF-8 (or would escape to more than twice its size) is given as its own bytes, base64,
// instead: the entry is then {stream, base64}, and a reader that does not take base64 is sent the
// `data` it would have held (U+FFFD in place of what is not UTF-8) before it, made as it reads.
Result<uint64_t> exec_log_append_output(ExecLog& log, std::string_view stream, std::string_view escaped_data,
                                        uint64_t ts, std::string_view base64 = {});
// Marks the log's last use (`touched`) and releases its files.
void exec_log_close(ExecLog& log);
Result<void> exec_log_rebuild_index(const std::filesystem::path& log_path, const std::filesystem::path& index_path);
// The lines after `since`, up to the tail byte limit (at least one line when one is there).
ExecTail exec_log_tail(const ExecLogStore& store, std::string_view log_name, uint64_t since);
// The same page with its lines as they stand in the log (compact JSON, no newline), for a reply
// written around them: each is checked to be JSON, never read into a value. `lean`, for a reader
// that takes an output entry's bytes from `base64`: an entry carrying them is sent without `data`
// (a log written before entries held their bytes once has both); any other reader is sent `data`
// beside `base64`. The byte limit counts the lines as sent. `room` bounds what the page's lines take
// (each with one byte for its comma), the first line whatever its size: a page stopped by it has
// more. The lines go after what `out` holds.
void exec_log_tail_into(const ExecLogStore& store, std::string_view log_name, uint64_t since, bool lean,
                        size_t room, ExecTailLines& out);
ExecTailLines exec_log_tail_lines(const ExecLogStore& store, std::string_view log_name, uint64_t since,
                                  bool lean = false);
// A page's lines read into values (a line that does not parse is left out).
ExecTail exec_tail_values(const ExecTailLines& page);
// The `seq` of a log line that is JSON (read from its head when the line begins with it, as the
// writer writes it), or nothing.
std::optional<uint64_t> exec_log_line_seq(std::string_view line);
// The exit record when it is the last line, and the number of indexed lines.
std::pair<std::optional<Json>, uint64_t> exec_log_last_exit(const ExecLogStore& store, std::string_view log_name);
// The number of indexed lines alone: one look at the index's size.
uint64_t exec_log_indexed(const ExecLogStore& store, std::string_view log_name);
bool exec_log_exists(const ExecLogStore& store, std::string_view log_name);
// Removes logs unused for longer than the TTL, then the oldest while the rest exceed the disk
// budget; the logs named in `live` are never removed, since their exec is still writing them.
uint64_t exec_log_gc(const ExecLogStore& store, uint64_t now_ms, const std::set<std::string>& live);

struct ExecIdemStore {
    std::filesystem::path dir;  // `execidem`
    uint64_t max_records = 0;
    std::atomic<uint64_t> last_sweep_ms{0};
    // The number of records, kept beside the store so that a count (the probe, the health report)
    // does not list it: taken from the directory once (exec_idem_recount, at start), then moved by
    // each record made and each one the sweep removes. Unknown until then. The lock is held through
    // that listing, so a record made meanwhile is neither missed nor counted twice.
    mutable std::mutex count_mu;
    mutable std::optional<uint64_t> count;
};

struct ExecOwnerStore {
    std::filesystem::path dir;  // `execowner`
    std::atomic<uint64_t> last_sweep_ms{0};
};

enum class IdemCreate { created, exists, failed };

// The file-name form of a caller's key or id: safe characters only, at most 200 of them.
std::string exec_record_name(std::string_view key);
std::filesystem::path exec_idem_path(const ExecIdemStore& store, std::string_view scoped_key);
// Publishes the record only when none is there, always complete: a reader never finds it empty.
IdemCreate exec_idem_create(const ExecIdemStore& store, std::string_view scoped_key, const Json& record);
std::optional<Json> exec_idem_read(const ExecIdemStore& store, std::string_view scoped_key);
// Marks the record done with its exit code and logged bytes, replacing it whole.
void exec_idem_finish(const ExecIdemStore& store, std::string_view scoped_key, int64_t exit_code, uint64_t bytes);
uint64_t exec_idem_gc(const ExecIdemStore& store, uint64_t now_ms);
struct IdemCount {
    uint64_t records = 0;
    uint64_t ttl_ms = 0;
    uint64_t cap = 0;
};
// The kept count (listing the store first when it is not known yet), the TTL now and the cap.
IdemCount exec_idem_count(const ExecIdemStore& store);
// Counts the store's records from its directory and keeps the number beside it.
void exec_idem_recount(const ExecIdemStore& store);

std::filesystem::path exec_owner_path(const ExecOwnerStore& store, std::string_view exec_id);
void exec_owner_write(const ExecOwnerStore& store, std::string_view exec_id, uint64_t start_ms, std::string_view owner);
bool exec_owner_allows(const ExecOwnerStore& store, std::string_view exec_id, const std::optional<std::string>& caller);
void exec_owner_gc(const ExecOwnerStore& store, uint64_t now_ms);

inline constexpr uint64_t kExecLogTtlSecsDefault = 86'400;
inline constexpr uint64_t kExecLogDiskBudgetDefault = 2'147'483'648ull;
inline constexpr uint64_t kExecIdemTtlSecsDefault = 2'592'000;

}  // namespace tarn::localapi
