#include "session/send/fedkeys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>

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
    // A part line a killed writer left is fenced off: the next mark is never read glued to it.
    const auto size = plat::append_lines_at(path, line, plat::TornTail::fence);
    if (!size) {
        forgotten(fmt::format("cannot append to {}: {}", path.string(), size.error().message));
        return;
    }
    const bool large = *size > uint64_t(kFedKeysFileMost);
    if (large) fed_keys_shorten(path);
}

FeedMark feed_mark_of(const SessionManager& m, const std::string& session_id, uint64_t seq) {
    auto read = marks_read(fed_keys_path(m, session_id));
    // Marks that cannot be read show nothing either way: the message may be on its way.
    if (!read) return FeedMark::writing;
    if (!*read) return FeedMark::none;
    FeedMark found = FeedMark::none;
    uint64_t cut = (*read)->cut;
    for (std::string_view rest = (*read)->text; !rest.empty();) {
        const size_t end = rest.find('\n');
        if (end == std::string_view::npos) break;  // a line cut short by a kill is no mark
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        if (mark_seq(line, kWritten) == seq) return FeedMark::written;
        if (mark_seq(line, kWriting) == seq) found = FeedMark::writing;
        if (auto dropped = mark_seq(line, kCut)) cut = std::max(cut, *dropped);
    }
    // Its marks may have gone with a cut of the file: nothing here says whether it was fed.
    if (found == FeedMark::none && seq <= cut) return FeedMark::writing;
    return found;
}

std::function<void(uint64_t, bool)> feed_marks_writer(const ManagerHandle& m, std::string session_id) {
    return [weak = std::weak_ptr<SessionManager>(m), sid = std::move(session_id)](uint64_t seq, bool written) {
        if (auto held = weak.lock()) feed_mark_persist(*held, sid, seq, written ? FeedMark::written : FeedMark::writing);
    };
}

}  // namespace tarn::session
