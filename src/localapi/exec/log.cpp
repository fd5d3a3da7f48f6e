#include "localapi/exec/log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/jsonfast.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"
#include "platform/lineappend.hpp"
#include "session/livetable.hpp"

namespace tarn::localapi {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadBlock = 8192;
// A log that has grown past kReserveFrom gets its disk space set aside kReserveStep at a time, its
// size unchanged: appending into blocks already the file's costs the file system far less per page
// than finding room for each page as it is written. The part never written is given back at close.
constexpr uint64_t kReserveFrom = 256 * 1024;
constexpr uint64_t kReserveStep = 8 << 20;
// Longer than any exit record can be (a handful of numbers and flags).
constexpr size_t kExitLineMax = 4096;

std::string errno_text(int err) { return Error::from_errno(err).message; }

// Opens a private file for appending (created 0600 when missing), never through a link; readable
// too, so the writer can find and cut a torn end.
Result<plat::UniqueFd> open_append(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error::from_errno());
    (void)::fchmod(fd, 0600);
    return plat::UniqueFd(fd);
}

Result<plat::UniqueFd> open_read(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno());
    return plat::UniqueFd(fd);
}

uint64_t file_length(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return uint64_t(st.st_size);
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n < 0 ? Error::from_errno() : Error("short write"));
        bytes.remove_prefix(size_t(n));
    }
    return {};
}

// Writes the pieces in order, as one write when the system takes them whole.
Result<void> writev_all(int fd, iovec* iov, int count) {
    while (count > 0) {
        ssize_t n = ::writev(fd, iov, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n < 0 ? Error::from_errno() : Error("short write"));
        size_t left = size_t(n);
        for (; count > 0 && left >= iov->iov_len; ++iov, --count) left -= iov->iov_len;
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return {};
}

std::string le64(uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = char((v >> (8 * i)) & 0xff);
    return out;
}

// Reads whole lines from an open file, through an 8 KiB buffer. A last piece without its newline
// is a line still being written and is never given out.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next complete line without its newline; nothing at its end or on a read error.
    std::optional<std::string> next() {
        for (;;) {
            if (const size_t nl = buf_.find('\n', scanned_); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                scanned_ = 0;
                return line;
            }
            scanned_ = buf_.size();
            char block[kReadBlock];
            ssize_t n = ::read(fd_, block, sizeof block);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buf_.append(block, size_t(n));
        }
    }

private:
    int fd_;
    std::string buf_;
    size_t scanned_ = 0;
};

struct OpenIndex {
    plat::UniqueFd fd;
    uint64_t length = 0;
};

Result<OpenIndex> open_index(const fs::path& dir) {
    const fs::path log_path = dir / "log.jsonl", index_path = dir / "index.bin";
    if (file_length(index_path) == 0 && file_length(log_path) > 0) {
        // Only a log without a writer is repaired: a live writer's first line stands in the log a
        // moment before its index entry, and an index replaced then would leave the writer
        // appending to the old, unlinked one for the rest of the run.
        auto log = open_read(log_path);
        if (log && ::flock(log->get(), LOCK_EX | LOCK_NB) == 0) {
            if (auto r = exec_log_rebuild_index(log_path, index_path); !r) return fail(r.error());
        }
    }
    auto fd = open_read(index_path);
    if (!fd) return fail(fmt::format("exec log: no index: {}", fd.error().message));
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0) return fail(fmt::format("exec log: no index: {}", errno_text(errno)));
    return OpenIndex{std::move(*fd), uint64_t(st.st_size)};
}

std::optional<uint64_t> index_entry(const OpenIndex& idx, uint64_t n) {
    if (n >= idx.length / 8) return std::nullopt;
    unsigned char raw[8];
    size_t got = 0;
    while (got < 8) {
        ssize_t r = ::pread(idx.fd.get(), raw + got, 8 - got, off_t(n * 8 + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        got += size_t(r);
    }
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | raw[i];
    return v;
}

// Latest modification time in ms of the directory and what is directly inside it, and its size.
std::pair<uint64_t, uint64_t> dir_usage(const fs::path& dir) {
    auto mtime_ms = [](const struct stat& st) -> uint64_t {
        if (st.st_mtim.tv_sec < 0) return 0;
        return uint64_t(st.st_mtim.tv_sec) * 1000 + uint64_t(st.st_mtim.tv_nsec) / 1'000'000;
    };
    uint64_t newest = 0, size = 0;
    struct stat st{};
    if (::lstat(dir.c_str(), &st) == 0) newest = mtime_ms(st);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        size += uint64_t(st.st_size);
        newest = std::max(newest, mtime_ms(st));
    }
    return {newest, size};
}

}  // namespace

fs::path exec_log_dir(const ExecLogStore& store, std::string_view log_name) {
    return store.base / session::safe_name(log_name);
}

Result<ExecLog> exec_log_open(ExecLogStore& store, std::string_view log_name) {
    const fs::path dir = exec_log_dir(store, log_name);
    if (auto made = plat::create_missing_dirs(dir); !made)
        return fail(fmt::format("exec log: cannot create {}: {}", dir.string(), made.error().message));
    const fs::path log_path = dir / "log.jsonl", index_path = dir / "index.bin";
    ExecLog log;
    log.dir = dir;
    // The writer holds the log locked while it is open, so no reader repairs the index under it;
    // it takes the lock before its own repair, which a reader's could otherwise replace.
    for (auto [path, slot] : {std::pair{&log_path, &log.log}, std::pair{&index_path, &log.index}}) {
        if (slot == &log.index && file_length(log_path) > 0 && file_length(index_path) < 8) {
            if (auto r = exec_log_rebuild_index(log_path, index_path); !r) return fail(r.error());
        }
        auto fd = open_append(*path);
        if (!fd) return fail(fmt::format("exec log: cannot open {}: {}", path->string(), fd.error().message));
        if (slot == &log.log) {
            int r;
            do r = ::flock(fd->get(), LOCK_EX);
            while (r != 0 && errno == EINTR);
        }
        *slot = std::move(*fd);
    }
    // A writer killed part-way left a line without its end or an index entry short of 8 bytes:
    // both are cut away, so the next line starts its own and every entry stays in step.
    auto whole = plat::cut_torn_tail(log.log.get());
    if (!whole) return fail(fmt::format("exec log: cannot open {}: {}", log_path.string(), whole.error().message));
    log.length = *whole;
    struct stat st{};
    if (::fstat(log.index.get(), &st) != 0)
        return fail(fmt::format("exec log: cannot open {}: {}", index_path.string(), errno_text(errno)));
    log.last_seq = uint64_t(st.st_size) / 8;
    if (uint64_t(st.st_size) % 8 != 0 && ::ftruncate(log.index.get(), off_t(log.last_seq * 8)) != 0)
        return fail(fmt::format("exec log: cannot open {}: {}", index_path.string(), errno_text(errno)));
    log.last_append_ms = &store.last_append_ms;
    return log;
}

namespace {

// Writes one whole line (its pieces in order, the newline included), then its offset to the index:
// a line is always complete in log.jsonl before its offset is in index.bin.
Result<uint64_t> append_line(ExecLog& log, iovec* pieces, int count, std::chrono::steady_clock::time_point began) {
    size_t bytes = 0;
    for (int i = 0; i < count; ++i) bytes += pieces[i].iov_len;
    if (log.length >= kReserveFrom && log.length + bytes > log.reserved && !log.no_reserve) {
        const uint64_t want = std::max<uint64_t>(kReserveStep, bytes);
        if (::fallocate(log.log.get(), FALLOC_FL_KEEP_SIZE, off_t(log.length), off_t(want)) == 0) {
            log.reserved = log.length + want;
        } else if (errno == EOPNOTSUPP || errno == ENOSYS) {
            log.no_reserve = true;
        }
        // Out of space or another refusal: the write below says so, or finds room by itself.
    }
    // A write that fails part-way is taken back (the writer is the log's only one), so the next
    // line neither continues a part of this one nor lands at an offset the index does not hold.
    if (auto w = writev_all(log.log.get(), pieces, count); !w) {
        (void)::ftruncate(log.log.get(), off_t(log.length));
        return fail(fmt::format("exec log: write failed: {}", w.error().message));
    }
    if (auto w = write_all(log.index.get(), le64(log.length)); !w) {
        (void)::ftruncate(log.index.get(), off_t(log.last_seq * 8));
        (void)::ftruncate(log.log.get(), off_t(log.length));
        return fail(fmt::format("exec log: index write failed: {}", w.error().message));
    }
    log.length += bytes;
    log.last_seq += 1;
    if (log.last_append_ms) {
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        log.last_append_ms->store(uint64_t(took.count()));
    }
    return log.last_seq;
}

}  // namespace

void ExecRecent::add(uint64_t seq, std::initializer_list<std::string_view> pieces, bool whole) {
    std::vector<std::pair<uint64_t, std::function<void()>>> due;
    {
        std::lock_guard lock(mu_);
        hold(seq, pieces, whole);
        due.swap(wakes_);
    }
    for (auto& [token, wake] : due) wake();
}

uint64_t ExecRecent::wake_after(uint64_t seen, std::function<void()> wake) {
    std::lock_guard lock(mu_);
    if (last_.load() > seen) return 0;
    wakes_.emplace_back(++next_wake_, std::move(wake));
    return next_wake_;
}

void ExecRecent::unwake(uint64_t token) {
    std::function<void()> gone;  // destroyed after the lock is let go
    std::lock_guard lock(mu_);
    for (auto it = wakes_.begin(); it != wakes_.end(); ++it) {
        if (it->first != token) continue;
        gone = std::move(it->second);
        wakes_.erase(it);
        return;
    }
}

// Called with the lock held.
void ExecRecent::hold(uint64_t seq, std::initializer_list<std::string_view> pieces, bool whole) {
    size_t size = 0;
    for (std::string_view p : pieces) size += p.size();
    // Lines come one after the other; after a gap nothing older is held, so that no page is ever
    // taken across what is missing. A line larger than the whole budget, or one nobody keeping up
    // will ask for, is not held either.
    if (seq != last_.load() + 1 || size > budget_ || !wanted_.load()) {
        lines_.clear();
        held_ = 0;
        first_ = seq + 1;
    }
    if (size > budget_ || !wanted_.load()) {
        last_.store(seq);
        return;
    }
    std::string text;
    while (!lines_.empty() && held_ + size > budget_) {
        held_ -= lines_.front().text.size();
        text = std::move(lines_.front().text);  // its room serves the new line
        lines_.pop_front();
    }
    text.clear();
    text.reserve(size);
    for (std::string_view p : pieces) text += p;
    lines_.push_back(Line{seq, std::move(text), whole});
    held_ += size;
    first_ = lines_.front().seq;
    last_.store(seq);
}

bool ExecRecent::page(uint64_t since, bool lean, uint64_t limit, size_t room, ExecTailLines& out) const {
    std::lock_guard lock(mu_);
    const uint64_t last = last_.load();
    if (since >= last) {
        out.cursor = since;
        out.more = false;
        return true;
    }
    if (since + 1 < first_) return false;
    // The lines a tail of the file takes: up to the byte limit, counted as sent, at least one;
    // and no more than the room holds.
    const size_t from = size_t(since + 1 - first_);
    size_t to = from, used = 0;
    for (uint64_t total = 0; to < lines_.size() && total < limit; ++to) {
        const size_t size = lines_[to].text.size() + 1;
        if (to > from && used + size > room) break;
        if (!lean && !lines_[to].whole) return false;
        total += size;
        used += size;
    }
    out.text.reserve(out.text.size() + used + ExecTailLines::kCloseRoom);
    for (size_t i = from; i < to; ++i) out.add(lines_[i].text);
    out.cursor = lines_[to - 1].seq;
    out.more = out.cursor < last;
    return true;
}

void ExecTailLines::keep(size_t n) {
    if (n >= ends.size()) return;
    ends.resize(n);
    drop();
}

std::vector<std::string> ExecTailLines::lines() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < size(); ++i) out.emplace_back(line(i));
    return out;
}

uint64_t exec_tail_limit() { return env_u64_or("TARN_EXEC_TAIL_MAX_BYTES", kExecTailMaxBytesDefault); }

Result<uint64_t> exec_log_append(ExecLog& log, const Json& body, uint64_t ts) {
    const auto began = std::chrono::steady_clock::now();
    Json line = Json::object();
    line["seq"] = log.last_seq + 1;
    line["ts"] = ts;
    line["from"] = "exec";
    line["body"] = body;
    auto text = json_compact_strict(line);
    if (!text) return fail(fmt::format("exec log: cannot encode entry: {}", text.error().message));
    *text += '\n';
    iovec piece{text->data(), text->size()};
    auto seq = append_line(log, &piece, 1, began);
    if (seq && log.recent) log.recent->add(*seq, {std::string_view(*text).substr(0, text->size() - 1)}, true);
    return seq;
}

Result<uint64_t> exec_log_append_output(ExecLog& log, std::string_view stream, std::string_view escaped_data,
                                        uint64_t ts, std::string_view base64) {
    const auto began = std::chrono::steady_clock::now();
    // The bytes exec_log_append writes for the same entry: members in order, compact. An entry of
    // bytes holds them once, base64, in place of their text.
    const bool bytes = !base64.empty();
    char head[128];
    const auto head_end = fmt::format_to_n(head, sizeof head, R"({{"seq":{},"ts":{},"from":"exec","body":{{"stream":"{}","{}":")",
                                           log.last_seq + 1, ts, stream, bytes ? "base64" : "data");
    if (head_end.size > sizeof head) return fail("exec log: cannot encode entry: stream name too long");
    static constexpr char kTail[] = "\"}}\n";
    const std::string_view value = bytes ? base64 : escaped_data;
    iovec pieces[3] = {{head, head_end.size}, {const_cast<char*>(value.data()), value.size()},
                       {const_cast<char*>(kTail), sizeof kTail - 1}};
    auto seq = append_line(log, pieces, 3, began);
    // A line of bytes is held as a base64 reader is sent it; a reader of `data` reads it from the
    // file, where its text is made.
    if (seq && log.recent)
        log.recent->add(*seq, {std::string_view(head, head_end.size), value, std::string_view(kTail, sizeof kTail - 2)}, !bytes);
    return seq;
}

void exec_log_close(ExecLog& log) {
    if (log.log && log.reserved > log.length) {
        // Cutting the file at its own size gives back the blocks set aside past it.
        struct stat st{};
        if (::fstat(log.log.get(), &st) == 0) (void)::ftruncate(log.log.get(), st.st_size);
    }
    if (!log.dir.empty()) (void)plat::write_private_file(log.dir / "touched", "");
    log.log.reset();
    log.index.reset();
}

Result<void> exec_log_rebuild_index(const fs::path& log_path, const fs::path& index_path) {
    auto fd = open_read(log_path);
    if (!fd) return fail(fmt::format("exec log: cannot read {}: {}", log_path.string(), fd.error().message));
    std::string offsets;
    uint64_t at = 0;
    LineReader lines(fd->get());
    while (auto line = lines.next()) {
        offsets += le64(at);
        at += line->size() + 1;
    }
    fs::path tmp = index_path;
    tmp += ".rebuilding";
    if (auto w = plat::write_private_file(tmp, offsets); !w)
        return fail(fmt::format("exec log: cannot write index: {}", w.error().message));
    std::error_code ec;
    fs::rename(tmp, index_path, ec);
    if (ec) return fail(fmt::format("exec log: cannot install index: {}", ec.message()));
    return {};
}

std::optional<uint64_t> exec_log_line_seq(std::string_view line) {
    constexpr std::string_view kHead = "{\"seq\":";
    if (line.starts_with(kHead)) {
        const std::string_view rest = line.substr(kHead.size());
        const size_t end = rest.find_first_not_of("0123456789");
        if (end != std::string_view::npos && end > 0 && end <= 19 && (rest[end] == ',' || rest[end] == '}') &&
            (rest[0] != '0' || end == 1)) {
            if (!json_valid(line)) return std::nullopt;
            return parse_u64_decimal(rest.substr(0, end));
        }
    }
    // Another writer's order of members: read as a value.
    auto parsed = json_parse_fast(line);
    if (!parsed) return std::nullopt;
    return json_u64(*parsed, "seq").value_or(0);
}

namespace {

constexpr std::string_view kDataHead = R"(,"data":")", kBytesHead = R"(","base64":")";
// An output line whose bytes go along as base64 ends with them: `","base64":"` B `"}}`. B holds no
// quote, and the text before it none unescaped, so the last quote before the closing one ends that
// separator exactly when the line carries its bytes (a quote escaped in the text comes after a
// backslash, never after `:`). Where the separator begins, or npos.
size_t bytes_member_at(std::string_view line) {
    if (!line.ends_with("\"}}") || line.size() < 3 + kBytesHead.size()) return std::string_view::npos;
    const void* q = ::memrchr(line.data(), '"', line.size() - 3);
    if (!q) return std::string_view::npos;
    const size_t at = size_t(static_cast<const char*>(q) - line.data());
    if (at + 1 < kBytesHead.size()) return std::string_view::npos;
    const size_t begin = at + 1 - kBytesHead.size();
    return line.substr(begin, kBytesHead.size()) == kBytesHead ? begin : std::string_view::npos;
}

// An output line as earlier writers wrote it, {…"body":{"stream":S,"data":D,"base64":B}}, without
// its `data`: the line is what `text` holds from `from` on. Any other line stays as it is.
void drop_data_beside_bytes(std::string& text, size_t from) {
    const std::string_view line = std::string_view(text).substr(from);
    const size_t bytes = bytes_member_at(line);
    if (bytes == std::string::npos) return;
    const size_t data = line.find(kDataHead);
    if (data == std::string::npos || data > bytes) return;
    text.erase(from + data, bytes + 1 - data);
}

// An output line that holds its bytes alone, {…"body":{"stream":S,"base64":B}}, with the `data` a
// reader that does not take base64 is sent: the text of the bytes, each sequence that is not UTF-8
// as U+FFFD, before B, as the line stood when both were written. Any other line stays as it is.
void add_data_beside_bytes(std::string& text, size_t from) {
    const std::string_view line = std::string_view(text).substr(from);
    const size_t bytes = bytes_member_at(line);
    if (bytes == std::string::npos) return;
    const size_t data = line.find(kDataHead);
    if (data != std::string::npos && data < bytes) return;
    const size_t b64 = bytes + kBytesHead.size();
    Bytes raw;
    if (!base64_decode_into(line.substr(b64, line.size() - 3 - b64), raw)) return;
    std::string add = "\"";
    add += kDataHead;
    json_escape_utf8(add, std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), BadUtf8::replace);
    text.insert(from + bytes, add);
}

// Appends `len` bytes of the file from `at` to `out`; false when fewer were there.
bool pread_append(int fd, uint64_t at, size_t len, std::string& out) {
    const size_t start = out.size();
    size_t got = 0;
    out.resize_and_overwrite(start + len, [&](char* buf, size_t) {
        while (got < len) {
            const ssize_t r = ::pread(fd, buf + start + got, len - got, off_t(at + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += size_t(r);
        }
        return start + got;
    });
    return got == len;
}

// Index entries [first, first + n) in one read; fewer when the index ends sooner.
std::vector<uint64_t> index_entries(const OpenIndex& idx, uint64_t first, uint64_t n) {
    std::vector<uint64_t> out;
    const uint64_t have = idx.length / 8;
    if (first >= have) return out;
    n = std::min(n, have - first);
    std::string raw;
    raw.reserve(size_t(n) * 8);
    pread_append(idx.fd.get(), first * 8, size_t(n) * 8, raw);
    out.reserve(raw.size() / 8);
    for (size_t k = 0; k + 8 <= raw.size(); k += 8) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(raw[k + size_t(i)]);
        out.push_back(v);
    }
    return out;
}

// The bytes a lean reader is sent from an output line carrying base64, read as the head of the line
// (up to its `data`) and its end (the base64), never through the text between: a line of control
// bytes holds six times as much text as bytes. Nothing when the line is not of that form.
constexpr size_t kHeadPeek = 256;
constexpr size_t kEndPeek = 96 * 1024;  // more than the base64 of the largest entry the writer makes
// Appends the line to `out`; false, with `out` as it was, when the line is not of that form.
bool lean_line_from_ends(int fd, uint64_t at, uint64_t len, std::string& out) {
    if (len <= kEndPeek + kHeadPeek) return false;
    const size_t from = out.size();
    if (!pread_append(fd, at, kHeadPeek, out)) {
        out.resize(from);
        return false;
    }
    const std::string_view head = std::string_view(out).substr(from);
    const size_t data = head.find(kDataHead);
    if (data == std::string::npos || head.find('\n') != std::string_view::npos) {
        out.resize(from);
        return false;
    }
    out.resize(from + data);
    const size_t end = out.size();
    if (!pread_append(fd, at + len - kEndPeek, kEndPeek, out) || out.back() != '\n') {
        out.resize(from);
        return false;
    }
    out.pop_back();
    const size_t bytes = bytes_member_at(std::string_view(out).substr(end));
    if (bytes == std::string::npos) {
        out.resize(from);
        return false;
    }
    out.erase(end, bytes + 1);
    return true;
}

// Appends the line that starts at `at`, without its newline, to `out`. `next`, where the next line
// starts when the index says so, bounds it; the last indexed line is read until its newline. False,
// with `out` as it was, at the end of the file or on a read error.
bool line_at(int fd, uint64_t at, std::optional<uint64_t> next, bool lean, std::string& out) {
    // An index entry that is not where a line of this writer could end (a torn or foreign index)
    // is not trusted with the size of a read: the line is then read on to its newline.
    constexpr uint64_t kKnownLineMost = 16 << 20;
    const size_t from = out.size();
    if (next && *next > at && *next - at <= kKnownLineMost) {
        const uint64_t len = *next - at;
        if (lean && lean_line_from_ends(fd, at, len, out)) return true;
        if (!pread_append(fd, at, size_t(len), out)) {
            out.resize(from);
            return false;
        }
    } else {
        for (size_t chunk = 64 * 1024;; chunk = std::min<size_t>(chunk * 2, 4 << 20)) {
            const size_t seen = out.size();
            const bool whole = pread_append(fd, at + (seen - from), chunk, out);
            if (std::memchr(out.data() + seen, '\n', out.size() - seen)) break;
            // A last piece without its newline is still being written; and no line of this writer
            // is that long: what is there is no line to send.
            if (!whole || out.size() - from > kKnownLineMost) {
                out.resize(from);
                return false;
            }
        }
    }
    // A write the disk cut short leaves its piece before the next indexed line: only what comes
    // before the first newline is this line.
    if (const void* nl = std::memchr(out.data() + from, '\n', out.size() - from))
        out.resize(size_t(static_cast<const char*>(nl) - out.data()));
    if (lean) drop_data_beside_bytes(out, from);
    else add_data_beside_bytes(out, from);
    return true;
}

}  // namespace

void exec_log_tail_into(const ExecLogStore& store, std::string_view log_name, uint64_t since, bool lean,
                        size_t room, ExecTailLines& out) {
    out.cursor = since;
    out.more = false;
    const fs::path dir = exec_log_dir(store, log_name);
    auto idx = open_index(dir);
    if (!idx) return;
    const uint64_t count = idx->length / 8;
    if (since >= count) return;
    auto fd = open_read(dir / "log.jsonl");
    if (!fd) return;
    struct stat st{};
    const uint64_t size = ::fstat(fd->get(), &st) == 0 ? uint64_t(st.st_size) : 0;
    const uint64_t limit = exec_tail_limit();
    uint64_t total = 0;
    size_t used = 0;
    // Only indexed lines: one written but not yet indexed (or cut off by a crash between the two
    // writes) is read once its index entry exists, so the cursor never passes the status's count.
    // Each line is read from where the index puts it, in one read where its end is known, straight
    // into the page.
    constexpr uint64_t kIndexBatch = 256;
    for (uint64_t n = since; n < count && total < limit;) {
        const std::vector<uint64_t> offsets = index_entries(*idx, n, std::min(kIndexBatch, count - n) + 1);
        if (offsets.empty()) break;
        // The page grows to what these lines hold (no more than its room, its limit or the file), in
        // one step instead of doubling its way there, copying what it read at each step.
        if (offsets.size() > 1 && offsets.back() > offsets.front() && offsets.front() < size) {
            const uint64_t span = std::min({offsets.back() - offsets.front(), size - offsets.front(), uint64_t(room), limit + 1});
            out.text.reserve(out.text.size() + size_t(span) + 1 + ExecTailLines::kCloseRoom);
        }
        const uint64_t lines = std::min<uint64_t>(offsets.size(), count - n);
        bool stop = false;
        for (uint64_t k = 0; k < lines && !stop; ++k, ++n) {
            const std::optional<uint64_t> next = k + 1 < offsets.size() ? std::optional(offsets[k + 1]) : std::nullopt;
            const size_t at = out.start();
            if (!line_at(fd->get(), offsets[k], next, lean, out.text)) {
                out.drop();
                stop = true;
                break;
            }
            // A line that is not JSON (a write the disk cut short) is passed over; a line without a
            // number for `seq` is kept and moves no cursor. What is checked is the line as it is
            // sent: a lean one is not read through the text it leaves out.
            const std::string_view line = std::string_view(out.text).substr(at);
            if (out.size() > 0 && used + line.size() + 1 > room) {
                out.drop();
                out.more = true;
                return;
            }
            total += line.size() + 1;
            if (auto seq = exec_log_line_seq(line)) {
                if (*seq > out.cursor) out.cursor = *seq;
                used += line.size() + 1;
                out.end();
            } else {
                out.drop();
            }
            if (total >= limit) stop = true;
        }
        if (stop) break;
    }
    out.more = out.cursor < count;
}

ExecTailLines exec_log_tail_lines(const ExecLogStore& store, std::string_view log_name, uint64_t since, bool lean) {
    ExecTailLines out;
    exec_log_tail_into(store, log_name, since, lean, SIZE_MAX, out);
    return out;
}

ExecTail exec_log_tail(const ExecLogStore& store, std::string_view log_name, uint64_t since) {
    return exec_tail_values(exec_log_tail_lines(store, log_name, since));
}

ExecTail exec_tail_values(const ExecTailLines& page) {
    ExecTail out;
    out.cursor = page.cursor;
    out.more = page.more;
    for (size_t i = 0; i < page.size(); ++i)
        if (auto parsed = json_parse_fast(page.line(i))) out.entries.push_back(std::move(*parsed));
    return out;
}

std::pair<std::optional<Json>, uint64_t> exec_log_last_exit(const ExecLogStore& store, std::string_view log_name) {
    const fs::path dir = exec_log_dir(store, log_name);
    std::optional<Json> exit;
    uint64_t count = 0;
    if (auto idx = open_index(dir)) {
        count = idx->length / 8;
        if (count > 0) {
            // An exit record is a short line: a last line that runs past kExitLineMax is output,
            // and is neither read whole nor parsed (a status poll of a busy exec stays cheap).
            auto offset = index_entry(*idx, count - 1);
            auto fd = open_read(dir / "log.jsonl");
            char head[kExitLineMax];
            ssize_t got = -1;
            if (offset && fd) {
                do got = ::pread(fd->get(), head, sizeof head, off_t(*offset));
                while (got < 0 && errno == EINTR);
            }
            const std::string_view text(head, got > 0 ? size_t(got) : 0);
            if (const size_t nl = text.find('\n'); nl != std::string_view::npos) {
                if (auto parsed = json_parse(text.substr(0, nl)); parsed && parsed->is_object()) {
                    const Json* body = json_obj(*parsed, "body");
                    if (body && json_bool(*body, "exit") == true) exit = *body;
                }
            }
        }
    }
    return {std::move(exit), count};
}

uint64_t exec_log_indexed(const ExecLogStore& store, std::string_view log_name) {
    return file_length(exec_log_dir(store, log_name) / "index.bin") / 8;
}

bool exec_log_exists(const ExecLogStore& store, std::string_view log_name) {
    std::error_code ec;
    return fs::is_directory(exec_log_dir(store, log_name), ec);
}

uint64_t exec_log_gc(const ExecLogStore& store, uint64_t now_ms, const std::set<std::string>& live) {
    struct Dir {
        fs::path path;
        uint64_t newest, size;
    };
    std::vector<Dir> dirs;
    std::error_code ec;
    for (fs::directory_iterator it(store.base, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
        if (live.contains(it->path().filename().string())) continue;
        auto [newest, size] = dir_usage(it->path());
        dirs.push_back({it->path(), newest, size});
    }
    if (ec) return 0;
    uint64_t removed = 0;
    const uint64_t ttl = env_u64_or("TARN_EXEC_LOG_TTL_SECS", kExecLogTtlSecsDefault) * 1000;
    std::vector<Dir> kept;
    for (auto& d : dirs) {
        const uint64_t age = now_ms > d.newest ? now_ms - d.newest : 0;
        std::error_code rec;
        if (age > ttl && fs::remove_all(d.path, rec) != static_cast<std::uintmax_t>(-1) && !rec) {
            ++removed;
            continue;
        }
        kept.push_back(std::move(d));
    }
    const uint64_t budget = env_u64_or("TARN_EXEC_LOG_DISK_BUDGET", kExecLogDiskBudgetDefault);
    uint64_t sum = 0;
    for (const auto& d : kept) sum += d.size;
    if (sum > budget) {
        std::stable_sort(kept.begin(), kept.end(), [](const Dir& a, const Dir& b) { return a.newest < b.newest; });
        for (const auto& d : kept) {
            if (sum <= budget) break;
            std::error_code rec;
            fs::remove_all(d.path, rec);
            if (rec) continue;
            ++removed;
            sum -= d.size;
        }
    }
    return removed;
}

std::string exec_record_name(std::string_view key) {
    std::string name = session::safe_name(key);
    if (name.size() > 200) name.resize(200);
    return name;
}

namespace {

// The record stores' writes leave what a killed writer left to their sweeps, which list the store
// anyway.
void remove_if_dead_temporary(const fs::path& path) {
    if (plat::dead_temporary(path.filename().native())) ::unlink(path.c_str());
}

}  // namespace

fs::path exec_idem_path(const ExecIdemStore& store, std::string_view scoped_key) {
    return store.dir / (exec_record_name(scoped_key) + ".json");
}

IdemCreate exec_idem_create(const ExecIdemStore& store, std::string_view scoped_key, const Json& record) {
    (void)plat::create_missing_dirs(store.dir);
    // Published whole, so of two runs with one key exactly one starts and the other reads the
    // winner's record, never a half-written one. Not forced to disk: every run makes one, and only
    // a power loss (which ends the run too) could lose it. What a killed writer leaves is the
    // sweep's: a run looks at its own record only, however many the store holds.
    // The count's lock is held from before the record appears until it is counted: a listing of
    // the store (the first count, a sweep's) then sees it and finds it counted, or does neither.
    std::lock_guard lock(store.count_mu);
    auto made = plat::publish_private_file(exec_idem_path(store, scoped_key), json_compact(record), plat::Flush::no,
                                           plat::Leftovers::left_to_sweep);
    if (!made) return IdemCreate::failed;
    if (!*made) return IdemCreate::exists;
    if (store.count) ++*store.count;
    return IdemCreate::created;
}

std::optional<Json> exec_idem_read(const ExecIdemStore& store, std::string_view scoped_key) {
    auto text = plat::read_private_file(exec_idem_path(store, scoped_key));
    if (!text || !*text) return std::nullopt;
    auto parsed = json_parse(**text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

void exec_idem_finish(const ExecIdemStore& store, std::string_view scoped_key, int64_t exit_code, uint64_t bytes) {
    auto rec = exec_idem_read(store, scoped_key);
    if (!rec || !rec->is_object()) return;
    (*rec)["done"] = true;
    (*rec)["exitCode"] = exit_code;
    (*rec)["bytes"] = bytes;
    // Replaced whole: a repeat reading it meanwhile sees the record before or after, never a torn one.
    (void)plat::write_private_file_atomic(exec_idem_path(store, scoped_key), json_compact(*rec), plat::Flush::no,
                                          plat::Leftovers::left_to_sweep);
}

uint64_t exec_idem_gc(const ExecIdemStore& store, uint64_t now_ms) {
    struct Rec {
        fs::path path;
        uint64_t start;
    };
    std::vector<Rec> recs;
    std::error_code ec;
    for (fs::directory_iterator it(store.dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".json") {
            remove_if_dead_temporary(it->path());
            continue;
        }
        uint64_t start = 0;
        if (auto text = plat::read_private_file(it->path()); text && *text) {
            if (auto parsed = json_parse(**text); parsed && parsed->is_object())
                start = json_u64(*parsed, "startedMs").value_or(0);
        }
        recs.push_back({it->path(), start});
    }
    if (ec) return 0;
    const uint64_t ttl = env_u64_or("TARN_EXEC_IDEM_TTL_SECS", kExecIdemTtlSecsDefault) * 1000;
    uint64_t removed = 0;
    // Each removal lowers the kept count as it happens, so a count taken meanwhile is never above
    // what the directory holds by more than the one being removed.
    auto remove = [&](const fs::path& path) {
        std::error_code rec;
        std::lock_guard lock(store.count_mu);
        if (!fs::remove(path, rec)) return false;
        if (store.count && *store.count > 0) --*store.count;
        ++removed;
        return true;
    };
    std::vector<Rec> kept;
    for (auto& r : recs) {
        const uint64_t age = now_ms > r.start ? now_ms - r.start : 0;
        if (r.start != 0 && age > ttl && remove(r.path)) continue;
        kept.push_back(std::move(r));
    }
    if (kept.size() > store.max_records) {
        std::stable_sort(kept.begin(), kept.end(), [](const Rec& a, const Rec& b) { return a.start < b.start; });
        const size_t excess = kept.size() - store.max_records;
        for (size_t i = 0; i < excess; ++i) remove(kept[i].path);
    }
    // What the count cannot follow — a record removed or put there by hand, or a run's last write
    // of a record the sweep had just removed — is set right here, from the directory itself.
    exec_idem_recount(store);
    return removed;
}

namespace {

// The records in the directory now, with the count's lock held: none when it cannot be listed (a
// store not made yet holds none).
std::optional<uint64_t> listed_records(const ExecIdemStore& store) {
    uint64_t n = 0;
    std::error_code ec;
    fs::directory_iterator it(store.dir, ec);
    if (ec) return ec == std::errc::no_such_file_or_directory ? std::optional<uint64_t>(0) : std::nullopt;
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".json") ++n;
    if (ec) return std::nullopt;
    return n;
}

}  // namespace

void exec_idem_recount(const ExecIdemStore& store) {
    std::lock_guard lock(store.count_mu);
    store.count = listed_records(store);
}

IdemCount exec_idem_count(const ExecIdemStore& store) {
    IdemCount out;
    {
        std::lock_guard lock(store.count_mu);
        if (!store.count) store.count = listed_records(store);
        out.records = store.count.value_or(0);
    }
    out.ttl_ms = env_u64_or("TARN_EXEC_IDEM_TTL_SECS", kExecIdemTtlSecsDefault) * 1000;
    out.cap = store.max_records;
    return out;
}

fs::path exec_owner_path(const ExecOwnerStore& store, std::string_view exec_id) {
    return store.dir / (exec_record_name(exec_id) + ".owner");
}

void exec_owner_write(const ExecOwnerStore& store, std::string_view exec_id, uint64_t start_ms, std::string_view owner) {
    (void)plat::create_missing_dirs(store.dir);
    (void)plat::publish_private_file(exec_owner_path(store, exec_id), fmt::format("{} {}", start_ms, owner),
                                     plat::Flush::to_disk, plat::Leftovers::left_to_sweep);
}

bool exec_owner_allows(const ExecOwnerStore& store, std::string_view exec_id, const std::optional<std::string>& caller) {
    if (!caller) return true;
    auto text = plat::read_private_file(exec_owner_path(store, exec_id));
    if (!text || !*text) return false;
    const size_t space = (*text)->find(' ');
    if (space == std::string::npos) return false;
    const std::string_view owner = trim(std::string_view(**text).substr(space + 1));
    return !owner.empty() && owner == *caller;
}

void exec_owner_gc(const ExecOwnerStore& store, uint64_t now_ms) {
    constexpr uint64_t kOwnerTtl = 172'800'000;
    const uint64_t cutoff = now_ms > kOwnerTtl ? now_ms - kOwnerTtl : 0;
    std::error_code ec;
    for (fs::directory_iterator it(store.dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".owner") {
            remove_if_dead_temporary(it->path());
            continue;
        }
        auto text = plat::read_private_file(it->path());
        if (!text || !*text) continue;
        auto start = parse_u64_decimal(std::string_view(**text).substr(0, (*text)->find(' ')));
        std::error_code rec;
        if (start && *start < cutoff) fs::remove(it->path(), rec);
    }
}

}  // namespace tarn::localapi
