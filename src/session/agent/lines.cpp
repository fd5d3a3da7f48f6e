/*
 * Turns the byte streams of an agent process into bounded lines and writes queued frames to its
 * input. AgentLineReader::next loops: it takes a line out of buf_ if one is there and reads
 * another chunk only if not, and both stderr loggers call it until it returns nothing. The
 * reader's state has no lock, so next must run on the stream's executor, where end posts its work,
 * and one next must finish before another starts. StderrTail guards its deque with a mutex
 * instead.
 */
#include "session/agent/lines.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"

namespace tarn::session {

namespace {

// At most this much is read from a pipe once its reader has been ended: a holder that escaped the
// agent's group must not keep the reader going.
constexpr size_t kDrainLimit = size_t(4) << 20;
constexpr size_t kReadChunk = size_t(64) << 10;

}  // namespace

void StderrTail::push(std::string_view line) {
    // Clipped before the lock is taken, so the mutex covers only the deque.
    std::string kept = utf8_clip(line, kLineChars + 1);
    std::lock_guard lk(mu_);
    if (lines_.size() == kLines) lines_.pop_front();
    lines_.push_back(std::move(kept));
}

std::vector<std::string> StderrTail::lines() const {
    std::lock_guard lk(mu_);
    return {lines_.begin(), lines_.end()};
}

AgentLineReader::AgentLineReader(asio::posix::stream_descriptor stream, size_t max_line)
    : stream_(std::move(stream)), max_(max_line), chunk_(kReadChunk) {}

// Returns nothing while buf_ holds no deliverable line. With max_ 4, "abcdef" without a line end
// gives the head "abcd" marked cut and drops "ef"; a later "gh\nij\n" then loses everything up to
// its first line end and gives "ij".
std::optional<AgentLineReader::Line> AgentLineReader::take_line() {
    for (;;) {
        const size_t pos = buf_.find('\n', scanned_);
        if (pos == std::string::npos) {
            if (skipping_) {
                buf_.clear();
                scanned_ = 0;
                return std::nullopt;
            }
            // The next search starts here, so a long line arriving in many chunks is not searched
            // again from its beginning.
            scanned_ = buf_.size();
            // Exactly max_ bytes may still prove to be a whole line, so cutting waits for one byte
            // more.
            if (buf_.size() <= max_) return std::nullopt;
        } else if (skipping_) {
            buf_.erase(0, pos + 1);
            scanned_ = 0;
            skipping_ = false;
            continue;
        } else if (pos <= max_) {
            Line line{buf_.substr(0, pos), false};
            buf_.erase(0, pos + 1);
            scanned_ = 0;
            if (line.text.ends_with('\r')) line.text.pop_back();
            return line;
        }
        // Longer than the bound: its head, cut where no UTF-8 character is split.
        size_t cut = max_;
        // buf_[max_] exists here, as the buffered line is longer than max_. A UTF-8 character has
        // at most three continuation bytes, so three steps back reach its first byte, which is
        // then left out too.
        for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(buf_[cut]) & 0xC0) == 0x80; ++back)
            --cut;
        Line line{buf_.substr(0, cut), true};
        if (pos == std::string::npos) {
            buf_.clear();
            skipping_ = true;
        } else {
            buf_.erase(0, pos + 1);
        }
        scanned_ = 0;
        return line;
    }
}

void AgentLineReader::end() {
    // On the stream's executor, so the flag and the cancel cannot fall between the reader's look
    // at the flag and its next read.
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
        self->ending_ = true;
        boost::system::error_code ignored;
        self->stream_.cancel(ignored);
    });
}

// Non-blocking, so an empty pipe gives an error rather than a wait. The limit is checked before
// the read, so the total can pass 4 MiB by less than one 64 KiB chunk.
bool AgentLineReader::read_now() {
    if (drained_ >= kDrainLimit) return false;
    boost::system::error_code ec;
    stream_.non_blocking(true, ec);
    if (ec) return false;
    const size_t n = stream_.read_some(asio::buffer(chunk_), ec);
    buf_.append(chunk_.data(), n);
    drained_ += n;
    return !ec && n > 0;
}

asio::awaitable<std::optional<AgentLineReader::Line>> AgentLineReader::next() {
    for (;;) {
        if (auto line = take_line()) co_return line;
        if (eof_) {
            if (buf_.empty() || skipping_) {
                buf_.clear();
                co_return std::nullopt;
            }
            // The stream ended without a final line end. The leftover is at most max_ bytes, since
            // take_line would have cut a longer one, and goes out as a normal line; later calls
            // return nothing.
            Line last{std::move(buf_), false};
            buf_.clear();
            scanned_ = 0;
            if (last.text.ends_with('\r')) last.text.pop_back();
            co_return last;
        }
        if (ending_) {
            if (!read_now()) eof_ = true;
            continue;
        }
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk_), tarn::as_tuple);
        buf_.append(chunk_.data(), n);
        // A read aborted by end is not the end of the stream: the next round sees ending_ and
        // drains what the pipe still holds.
        if (ec && !(ec == asio::error::operation_aborted && ending_)) eof_ = true;
    }
}

asio::awaitable<void> stderr_reader(std::string session_id, asio::posix::stream_descriptor stream,
                                    std::shared_ptr<StderrTail> tail) {
    auto reader = std::make_shared<AgentLineReader>(std::move(stream), kAgentStderrLineMax);
    co_await stderr_reader(std::move(session_id), std::move(reader), std::move(tail));
}

asio::awaitable<void> stderr_reader(std::string session_id, std::shared_ptr<AgentLineReader> reader,
                                    std::shared_ptr<StderrTail> tail) {
    while (auto line = co_await reader->next()) {
        if (trim(line->text).empty()) continue;
        if (line->cut) {
            fmt::print(stderr, "[tarnkit:agent:{}] stderr line longer than {} bytes cut; its rest is skipped\n",
                       session_id, reader->max_line());
            line->text += "…";
        }
        fmt::print(stderr, "[tarnkit:agent:{}] stderr: {}\n", session_id, line->text);
        tail->push(line->text);
    }
}

asio::awaitable<void> agent_stdin_lines(std::string tag, std::shared_ptr<AgentFrameChannel> lines,
                                        asio::posix::stream_descriptor in) {
    for (;;) {
        auto [ec, line] = co_await lines->async_receive(tarn::as_tuple);
        if (ec) break;
        // Line and line end go out in one write; the string lives in the coroutine's frame, so the
        // buffer stays valid until the write is done.
        line += '\n';
        auto [wec, n] = co_await asio::async_write(in, asio::buffer(line), tarn::as_tuple);
        if (wec) {
            log_line(fmt::format("[tarnkit:{}] write to backend stdin failed: {}", tag, wec.message()));
            break;
        }
    }
    // Reached on both ways out of the loop: after a failed write, closing the channel makes later
    // sends fail instead of queueing frames that nobody takes.
    lines->close();
    boost::system::error_code ignored;
    in.close(ignored);
}

// "ESC[31mred" becomes "red": "3" and "1" lie below 0x40 and are passed over, and "m" is the final
// byte. An ESC followed by a byte that opens none of the handled forms is dropped with that one
// byte.
std::string terminal_escapes_strip(std::string_view s) {
    std::string plain;
    plain.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '\x1b') {
            plain += s[i++];
            continue;
        }
        if (++i >= s.size()) break;
        const char kind = s[i++];
        if (kind == '[') {
            // Parameter and intermediate bytes, then one final byte.
            while (i < s.size() && !(uint8_t(s[i]) >= 0x40 && uint8_t(s[i]) <= 0x7e)) ++i;
            if (i < s.size()) ++i;
        } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {
            // A string up to BEL or ESC backslash.
            while (i < s.size() && s[i] != '\x07' && !(s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\')) ++i;
            // BEL is one byte, ESC backslash two; a string without either end swallows the rest of
            // the input.
            if (i < s.size()) i += s[i] == '\x07' ? 1 : 2;
        } else if (uint8_t(kind) >= 0x20 && uint8_t(kind) <= 0x2f) {
            // Intermediate bytes (a character set's designation), then one final byte.
            while (i < s.size() && uint8_t(s[i]) >= 0x20 && uint8_t(s[i]) <= 0x2f) ++i;
            if (i < s.size()) ++i;
        }
    }
    return terminal_safe(plain);
}

asio::awaitable<void> agent_stderr_lines(std::string tag, std::string session_id, std::shared_ptr<AgentLineReader> err,
                                         std::shared_ptr<StderrTail> tail) {
    while (auto line = co_await err->next()) {
        // Stripped before the blank test, so a line of nothing but colour codes is neither logged
        // nor kept. The trimmed view points into this string, which must outlive it.
        const std::string plain = terminal_escapes_strip(line->text);
        const std::string_view t = trim(plain);
        if (t.empty()) continue;
        log_line(fmt::format("[tarnkit:{}:stderr] {}: {}", tag, session_id, t));
        if (tail) tail->push(t);
    }
}

}  // namespace tarn::session
