// An agent process's standard streams as lines: the bounded line reader of its output and stderr,
// the tail of stderr kept for the user, the stderr loggers and the writer of a line channel to its
// stdin. Thread-safe where each piece says; a reader is used from its stream's executor.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/runtime.hpp"

namespace tarn::session {

// The last 20 non-blank stderr lines of an agent, each cut to 400 characters and "…".
class StderrTail {
public:
    static constexpr size_t kLines = 20;
    static constexpr size_t kLineChars = 400;
    void push(std::string_view line);
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mu_;
    std::deque<std::string> lines_;
};

// The longest line kept of an agent's stdout and of its stderr; the rest of a longer line is
// skipped up to its end.
inline constexpr size_t kAgentStdoutLineMax = size_t(64) << 20;
inline constexpr size_t kAgentStderrLineMax = size_t(64) << 10;

// Reads an agent's output stream line by line, never holding more than one bounded line: a line
// longer than the bound is delivered cut (once) and its rest is skipped up to its end, so it is
// never read as a line of its own. `end` lets a reader whose writer is known to be gone stop
// waiting for an end of stream that a leftover holder of the pipe may never send: what is in the
// pipe already is still read. Used from the stream's executor, which `end` posts to; held by
// shared pointer.
class AgentLineReader : public std::enable_shared_from_this<AgentLineReader> {
public:
    AgentLineReader(asio::posix::stream_descriptor stream, size_t max_line);

    struct Line {
        std::string text;  // without its line end (and a '\r' before it)
        bool cut = false;  // the line was longer than the bound; this is its head
    };
    // The next line; nothing at the end of the stream (or once ended and drained).
    asio::awaitable<std::optional<Line>> next();
    // Reads what the pipe holds now without waiting for more, then reports the end.
    void end();
    size_t max_line() const { return max_; }

private:
    std::optional<Line> take_line();
    // One read of what the pipe holds, without waiting; false when nothing more is to be had.
    bool read_now();

    asio::posix::stream_descriptor stream_;
    const size_t max_;
    std::vector<char> chunk_;  // one read's worth, reused: the reader allocates nothing per read
    std::string buf_;
    size_t scanned_ = 0;     // no line end in buf_ before this
    bool skipping_ = false;  // inside the rest of a cut line
    bool ending_ = false;
    bool eof_ = false;
    size_t drained_ = 0;  // read since the end was asked for
};

// Reads the stream line by line, logging each non-blank line and keeping it in the tail; a line
// over the stderr bound is logged cut, with one line saying so.
asio::awaitable<void> stderr_reader(std::string session_id, asio::posix::stream_descriptor stream,
                                    std::shared_ptr<StderrTail> tail);
asio::awaitable<void> stderr_reader(std::string session_id, std::shared_ptr<AgentLineReader> reader,
                                    std::shared_ptr<StderrTail> tail);

// Frames on their way to an agent's stdin, one line each (without its line end).
using AgentFrameChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// An agent's terminal output as plain text: its escape sequences removed (CSI such as colours and
// cursor moves, OSC such as titles up to BEL or ST, and ESC sequences with intermediate bytes),
// then made terminal_safe, so what remains of a control character shows as text.
std::string terminal_escapes_strip(std::string_view s);

// For an agent driven through a line channel: writes each line and "\n" until the channel
// closes or a write fails ("[tarnkit:<tag>] write to backend stdin failed: …"), then closes both;
// logs each stderr line that is not blank once its terminal escapes are gone as
// "[tarnkit:<tag>:stderr] <session id>: …" and keeps it in `tail` when given.
asio::awaitable<void> agent_stdin_lines(std::string tag, std::shared_ptr<AgentFrameChannel> lines,
                                        asio::posix::stream_descriptor in);
asio::awaitable<void> agent_stderr_lines(std::string tag, std::string session_id, std::shared_ptr<AgentLineReader> err,
                                         std::shared_ptr<StderrTail> tail = nullptr);

}  // namespace tarn::session
