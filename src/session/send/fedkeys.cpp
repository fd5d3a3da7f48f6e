#include "session/send/fedkeys.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/lineappend.hpp"
#include "session/life/holds.hpp"

namespace tarn::session {

namespace {

// Past this size the file is cut to its newer half; a key is at most a few dozen bytes.
constexpr off_t kFedKeysFileMost = 16 * 1024;
// What is read of the file: its newest marks, at most this much of its end. An append keeps it near
// the size above; a larger one (a cut that failed, a file written by something else) is read in
// its end only, and what lay before counts as a cut (below).
constexpr size_t kFedKeysReadMost = 64 * 1024;

// A mark is "writing <seq>;" or "written <seq>;". The closing ";" tells a whole line from what a
// killed writer left of one ("written 16" of "written 1600;"), which the next append fences off
// onto a line of its own. A cut of the file leaves "cut <seq>;" first: the highest seq a mark it
// dropped named, so that a message whose marks went is not taken for one that never left.
constexpr std::string_view kWriting = "writing ", kWritten = "written ", kCut = "cut ";

// The seq of a whole line `head` + "<seq>;".
std::optional<uint64_t> mark_seq(std::string_view line, std::string_view head) {
    if (!line.starts_with(head) || !line.ends_with(';')) return std::nullopt;
    line = line.substr(head.size(), line.size() - head.size() - 1);
    uint64_t seq = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), seq);
    if (ec != std::errc{} || end != line.data() + line.size() || line.empty()) return std::nullopt;
    return seq;
}

// The highest seq any whole line of `text` names.
uint64_t marks_highest(std::string_view text) {
    uint64_t most = 0;
    for (std::string_view rest = text; !rest.empty();) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        for (auto head : {kWriting, kWritten, kCut})
            if (auto seq = mark_seq(line, head)) most = std::max(most, *seq);
    }
    return most;
}

// The newest whole lines of the file, and the highest seq a line before them may have named: the
// file's end is read, and when that is not all of it, the part line it starts in is dropped and
// every seq up to the highest the rest names counts as cut (marks are added in the order messages
// go in, so older ones went with the unread start). Nothing when the file is missing.
struct MarksRead {
    std::string text;
    uint64_t cut = 0;
};

Result<std::optional<MarksRead>> marks_read(const std::filesystem::path& path) {
    auto tail = plat::read_private_file_tail(path, kFedKeysReadMost);
    if (!tail) return fail(tail.error());
    if (!*tail) return std::optional<MarksRead>();
    MarksRead out{std::move((*tail)->text), 0};
    if (!(*tail)->whole) {
        const size_t first = out.text.find('\n');
        out.text.erase(0, first == std::string::npos ? out.text.size() : first + 1);
        out.cut = marks_highest(out.text);
    }
    return std::optional<MarksRead>(std::move(out));
}

// The one lock of a session's marks, held by every append, every cut and every read: a cut reads the
// file and renames a shorter copy over it, and an append that landed between the two would be lost,
// its message then read as never fed. A lock file beside the marks (the marks' own inode changes at
// each cut), locked with flock: the kernel drops it when its holder is killed. Without a lock file
// the marks are still read and written, unguarded, and the failure is logged.
class MarksLock {
public:
    explicit MarksLock(const std::filesystem::path& marks) {
        const auto path = marks.parent_path() / "fed-keys.lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd_ < 0) {
            if (errno != ENOENT)
                log_line(fmt::format("[tarnkit:send] cannot open {}: {}", path.string(), Error::from_errno().message));
            return;
        }
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            log_line(fmt::format("[tarnkit:send] {} is not a regular file: the marks beside it are unguarded",
                                 path.string()));
            release();
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR) {
                log_line(fmt::format("[tarnkit:send] cannot lock {}: {}", path.string(), Error::from_errno().message));
                release();
                return;
            }
    }
    ~MarksLock() { release(); }
    MarksLock(const MarksLock&) = delete;
    MarksLock& operator=(const MarksLock&) = delete;

private:
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// Keeps the newer half of the lines, so the file stays small and the newest marks stay in it; the
// highest seq the dropped half named is kept in a first line of its own.
void fed_keys_shorten(const std::filesystem::path& path) {
    auto read = marks_read(path);
    if (!read || !*read || (*read)->text.empty()) return;
    const std::string& all = (*read)->text;
    size_t from = all.size() / 2;
    from = all.find('\n', from);
    const size_t kept_at = from == std::string::npos ? all.size() : from + 1;
    const uint64_t cut = std::max((*read)->cut, marks_highest(std::string_view(all.data(), kept_at)));
    const std::string kept = fmt::format("{}{};\n", kCut, cut) + all.substr(kept_at);
    if (auto r = plat::write_private_file_atomic(path, kept, plat::Flush::no); !r)
        log_line(fmt::format("[tarnkit:send] could not shorten {}: {}", path.string(), r.error().message));
}

}  // namespace

std::filesystem::path fed_keys_path(const SessionManager& m, const std::string& session_id) {
    return session_mail_dir(m, session_id).parent_path() / "fed-keys";
}

void feed_mark_persist(const SessionManager& m, const std::string& session_id, uint64_t seq, FeedMark mark) {
    if (mark == FeedMark::none) return;
    const auto path = fed_keys_path(m, session_id);
    const std::string line = fmt::format("{}{};\n", mark == FeedMark::writing ? kWriting : kWritten, seq);
    auto forgotten = [&](const std::string& why) {
        log_line(fmt::format("[tarnkit:send] {}: the message at seq {} is marked {} only until this daemon stops: {}",
                             session_id, seq, mark == FeedMark::writing ? "on its way" : "fed", why));
    };
    if (auto made = plat::create_private_dir_all(path.parent_path(), "the session folder"); !made) {
        forgotten(made.error().message);
        return;
    }
    const MarksLock held(path);
    // A part line a killed writer left is fenced off: the next mark is never read glued to it.
    const auto size = plat::append_lines_at(path, line, plat::TornTail::fence);
    if (!size) {
        forgotten(fmt::format("cannot append to {}: {}", path.string(), size.error().message));
        return;
    }
    // Cut under the same lock, from what the file holds now.
    const bool large = *size > uint64_t(kFedKeysFileMost);
    if (large) fed_keys_shorten(path);
}

std::vector<FeedMark> feed_marks_of(const SessionManager& m, const std::string& session_id,
                                    std::span<const uint64_t> seqs) {
    const auto path = fed_keys_path(m, session_id);
    Result<std::optional<MarksRead>> read = fail("unread");
    {
        const MarksLock held(path);
        read = marks_read(path);
    }
    // Marks that cannot be read show nothing either way: the message may be on its way.
    if (!read) return std::vector<FeedMark>(seqs.size(), FeedMark::writing);
    if (!*read) return std::vector<FeedMark>(seqs.size(), FeedMark::none);
    std::unordered_map<uint64_t, FeedMark> marks;
    uint64_t cut = (*read)->cut;
    for (std::string_view rest = (*read)->text; !rest.empty();) {
        const size_t end = rest.find('\n');
        if (end == std::string_view::npos) break;  // a line cut short by a kill is no mark
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        if (auto seq = mark_seq(line, kWritten)) marks[*seq] = FeedMark::written;
        if (auto seq = mark_seq(line, kWriting)) marks.try_emplace(*seq, FeedMark::writing);
        if (auto dropped = mark_seq(line, kCut)) cut = std::max(cut, *dropped);
    }
    std::vector<FeedMark> out;
    out.reserve(seqs.size());
    for (uint64_t seq : seqs) {
        auto it = marks.find(seq);
        // Its marks may have gone with a cut of the file: nothing here says whether it was fed.
        if (it == marks.end()) out.push_back(seq <= cut ? FeedMark::writing : FeedMark::none);
        else out.push_back(it->second);
    }
    return out;
}

FeedMark feed_mark_of(const SessionManager& m, const std::string& session_id, uint64_t seq) {
    return feed_marks_of(m, session_id, std::span<const uint64_t>(&seq, 1)).front();
}

std::function<void(uint64_t, bool)> feed_marks_writer(const ManagerHandle& m, std::string session_id) {
    return [weak = std::weak_ptr<SessionManager>(m), sid = std::move(session_id)](uint64_t seq, bool written) {
        if (auto held = weak.lock()) feed_mark_persist(*held, sid, seq, written ? FeedMark::written : FeedMark::writing);
    };
}

}  // namespace tarn::session
