#include "client/talk/console.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>

#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/args.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "client/send.hpp"
#include "client/verbs/spawn.hpp"
#include "foundation/http/url.hpp"
#include "mesh/sockets/docwire.hpp"
#include "mesh/sockets/e2elog.hpp"
#include "mesh/sockets/logwire.hpp"
#include "remote/delivery.hpp"
#include "remote/display.hpp"
#include "remote/fanout.hpp"
#include "remote/roster.hpp"
#include "remote/sealedkey.hpp"
#include "remote/servicecall.hpp"
#include "remote/transcript.hpp"
#include "session/chatlog/sessionkey.hpp"

namespace tarn::client {

namespace asio = boost::asio;
using namespace remote;

// Named rather than anonymous: in a unity batch an anonymous namespace is shared with the batch's
// other files.
namespace console_impl {

constexpr auto kConsoleDial = std::chrono::seconds(30);
constexpr auto kTurnLimit = std::chrono::seconds(300);
constexpr auto kWindow = std::chrono::milliseconds(300);
constexpr auto kDrainWindow = std::chrono::milliseconds(150);
constexpr auto kStatePoll = std::chrono::milliseconds(700);
// The newest sequence a log can hold (2^53 - 1): a read "before" it is a read of the newest rows.
constexpr uint64_t kAfterNewest = 9007199254740991ull;
constexpr std::string_view kPrompt = "> ";
constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xc0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out.push_back(char(0xe0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(char(0x80 | (c & 0x3f)));
    } else {
        out.push_back(char(0xf0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3f)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(char(0x80 | (c & 0x3f)));
    }
}

std::string utf8_of(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

// The length of the UTF-8 sequence a lead byte starts; 0 for a byte that starts none.
size_t utf8_sequence_length(unsigned char b) {
    if (b < 0x80) return 1;
    if ((b & 0xe0) == 0xc0) return 2;
    if ((b & 0xf0) == 0xe0) return 3;
    if ((b & 0xf8) == 0xf0) return 4;
    return 0;
}

char32_t utf8_decode_one(std::string_view s) {
    const auto b = static_cast<unsigned char>(s[0]);
    char32_t c = s.size() == 1 ? b : s.size() == 2 ? (b & 0x1f) : s.size() == 3 ? (b & 0x0f) : (b & 0x07);
    for (size_t i = 1; i < s.size(); ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
    return c;
}

// Invalid bytes are left out: a paste is text, and a stray byte is nothing anyone typed.
std::u32string utf8_decode(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_sequence_length(static_cast<unsigned char>(s[i]));
        if (n == 0 || i + n > s.size()) {
            ++i;
            continue;
        }
        out.push_back(utf8_decode_one(s.substr(i, n)));
        i += n;
    }
    return out;
}

ConsoleKey key(ConsoleKey::Kind kind) { return ConsoleKey{kind, 0, false, {}}; }

// The terminal's mode before raw mode, for the signal handler to put back. Written only while raw
// mode is off, read by the handler only while it is on.
termios g_saved_mode{};
std::atomic<bool> g_raw_on{false};

extern "C" void console_fatal_signal(int sig) {
    if (g_raw_on.load()) {
        [[maybe_unused]] auto n = ::write(STDOUT_FILENO, kPasteOff.data(), kPasteOff.size());
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// While a console reads from a terminal, SIGTERM and SIGHUP put the terminal's mode back before
// they end the process; the earlier handlers come back when the console ends.
class FatalSignalGuard {
public:
    FatalSignalGuard() {
        struct sigaction sa {};
        sa.sa_handler = console_fatal_signal;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGTERM, &sa, &old_term_);
        ::sigaction(SIGHUP, &sa, &old_hup_);
    }
    ~FatalSignalGuard() {
        ::sigaction(SIGTERM, &old_term_, nullptr);
        ::sigaction(SIGHUP, &old_hup_, nullptr);
    }
    FatalSignalGuard(const FatalSignalGuard&) = delete;
    FatalSignalGuard& operator=(const FatalSignalGuard&) = delete;

private:
    struct sigaction old_term_ {};
    struct sigaction old_hup_ {};
};

Result<void> raw_mode_enter() {
    termios mode{};
    if (::tcgetattr(STDIN_FILENO, &mode) != 0)
        return failf("cannot read the terminal's mode: {}", std::strerror(errno));
    g_saved_mode = mode;
    mode.c_iflag &= ~tcflag_t(BRKINT | ICRNL | INPCK | ISTRIP | IXON | INLCR | IGNCR);
    mode.c_cflag |= CS8;
    mode.c_lflag &= ~tcflag_t(ECHO | ICANON | IEXTEN | ISIG);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    g_raw_on.store(true);
    if (::tcsetattr(STDIN_FILENO, TCSADRAIN, &mode) != 0) {
        const int e = errno;
        g_raw_on.store(false);
        return failf("cannot switch the terminal to raw mode: {}", std::strerror(e));
    }
    if (auto w = print_out(kPasteOn); !w) return w;
    return {};
}

Result<void> raw_mode_leave() {
    if (!g_raw_on.load()) return {};
    auto w = print_out(kPasteOff);
    const int rc = ::tcsetattr(STDIN_FILENO, TCSADRAIN, &g_saved_mode);
    const int e = errno;
    g_raw_on.store(false);
    if (rc != 0) return failf("cannot restore the terminal's mode: {}", std::strerror(e));
    return w;
}

// Raw mode for as long as it lives, left on every way out.
struct RawModeScope {
    ~RawModeScope() { (void)raw_mode_leave(); }
};

// One line of standard input without its trailing "\r" and "\n"; nothing at end of input.
asio::awaitable<Result<std::optional<std::string>>> read_plain_line() {
    co_return co_await run_blocking([]() -> Result<std::optional<std::string>> {
        char* buf = nullptr;
        size_t cap = 0;
        errno = 0;
        const ssize_t n = ::getline(&buf, &cap, stdin);
        const int e = errno;
        std::string line = n > 0 ? std::string(buf, size_t(n)) : std::string();
        std::free(buf);
        if (n < 0) {
            if (std::ferror(stdin) && e != 0) return failf("cannot read standard input: {}", std::strerror(e));
            return std::optional<std::string>{};
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return std::optional<std::string>(std::move(line));
    });
}

// Whatever bytes the terminal has ready (waiting for at least one); empty at end of input.
asio::awaitable<Result<std::string>> read_terminal_bytes() {
    co_return co_await run_blocking([]() -> Result<std::string> {
        char buf[512];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n >= 0) return std::string(buf, size_t(n));
            if (errno != EINTR) return failf("cannot read the terminal: {}", std::strerror(errno));
        }
    });
}

struct ConsoleRun {
    Credentials creds;
    std::string workspace;
    std::string machine;
    std::string session_id;
    std::vector<std::string> history;
    std::deque<ConsoleKey> leftover;  // keys typed after the Enter that finished the last line
    bool terminal = false;
};

// A line from the terminal through the line editor; nothing at end of input.
asio::awaitable<Result<std::optional<std::string>>> read_edited_line(ConsoleRun& run) {
    if (auto raw = raw_mode_enter(); !raw) co_return fail(raw.error());
    RawModeScope scope;
    ConsoleLineEditor editor(run.history);
    ConsoleKeyReader reader;
    auto redraw = [&] { return print_out(console_redraw_text(kPrompt, editor.chars(), editor.cursor())); };
    if (auto r = redraw(); !r) co_return fail(r.error());
    ConsoleLineEditor::Step step = ConsoleLineEditor::Step::more;
    while (step == ConsoleLineEditor::Step::more) {
        if (run.leftover.empty()) {
            auto bytes = co_await read_terminal_bytes();
            if (!bytes) co_return fail(bytes.error());
            if (bytes->empty()) {
                step = ConsoleLineEditor::Step::end_of_input;
                break;
            }
            for (ConsoleKey& k : reader.feed(*bytes)) run.leftover.push_back(std::move(k));
        }
        while (!run.leftover.empty() && step == ConsoleLineEditor::Step::more) {
            step = editor.apply(run.leftover.front());
            run.leftover.pop_front();
            if (auto r = redraw(); !r) co_return fail(r.error());
        }
    }
    if (auto left = raw_mode_leave(); !left) co_return fail(left.error());
    if (auto r = print_out("\r\n"); !r) co_return fail(r.error());
    if (step == ConsoleLineEditor::Step::end_of_input) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(editor.line());
}

asio::awaitable<Result<std::optional<std::string>>> read_console_line(ConsoleRun& run) {
    if (run.terminal) co_return co_await read_edited_line(run);
    if (auto r = print_out(kPrompt); !r) co_return fail(r.error());
    co_return co_await read_plain_line();
}

// The sequence number of the log's newest row; 0 when it has none or cannot be read.
asio::awaitable<uint64_t> newest_sequence(mesh::LogHandle log) {
    Json filter = Json::object();
    filter["beforeSeq"] = kAfterNewest;
    auto page = co_await mesh::log_read_page(std::move(log), std::move(filter), 1);
    if (!page || page->entries.empty()) co_return 0;
    co_return page->entries.back().seq;
}

struct Conversation {
    mesh::DocHandle doc;
    mesh::LogHandle log;
    HeldKey key;
    std::string context;
    uint64_t baseline = 0;
};

// One line sent as a turn and the agent's answer printed as its rows arrive.
asio::awaitable<Result<void>> run_turn(ConsoleRun& run, Conversation& c, const std::string& line) {
    using Clock = std::chrono::steady_clock;
    if (!c.log->open()) co_return fail("log connection closed");
    auto sub = co_await mesh::log_subscribe(c.log, c.baseline, std::nullopt);
    if (!sub) co_return fail("log connection closed");
    mesh::LogStream& stream = *sub;

    auto sent = co_await send_chat_turn(run.creds, run.workspace, run.machine, run.session_id, outbound_content(line));
    if (!sent) co_return fail(sent.error());
    if (auto caveat = delivery_caveat(sent->delivery)) note_line(fmt::format("[query] {}", *caveat));

    const auto deadline = Clock::now() + kTurnLimit;
    uint64_t highest = c.baseline;
    std::optional<std::string> reply;
    bool seen_running = false;
    auto last_poll = Clock::now();

    // Handles one item: true when it was a row, an error when the subscription failed.
    auto handle = [&](const mesh::LogStreamItem& item) -> Result<bool> {
        if (const auto* e = std::get_if<mesh::LogError>(&item)) return fail(e->message);
        const auto* row = std::get_if<mesh::LogEntry>(&item);
        if (!row) return false;
        if (row->seq <= c.baseline) return true;
        highest = std::max(highest, row->seq);
        auto value = open_log_row(c.key, c.context, *row);
        if (!value) return true;
        RenderedRow shown = render_log_message(*value);
        if (!shown.shown.empty())
            if (auto w = print_out(shown.shown); !w) return fail(w.error());
        if (shown.reply) reply = std::move(shown.reply);
        return true;
    };

    // A window that brings nothing: nothing, or the end of a closed stream (waited out, so a closed
    // subscription is not read in a tight loop).
    auto receive = [&](std::chrono::milliseconds window) -> asio::awaitable<Result<bool>> {
        const auto until = Clock::now() + window;
        for (;;) {
            if (Clock::now() >= until) co_return false;
            bool timed_out = false;
            auto item = co_await stream.next_for(until - Clock::now(), timed_out);
            if (timed_out) co_return false;
            if (!item) {
                if (Clock::now() < until) co_await sleep_for(until - Clock::now());
                co_return false;
            }
            auto got = handle(*item);
            if (!got) co_return fail(got.error());
            if (*got) co_return true;
        }
    };

    bool drain = false;
    for (;;) {
        auto got = co_await receive(kWindow);
        if (!got) co_return fail(got.error());
        if (*got) continue;
        if (Clock::now() - last_poll >= kStatePoll) {
            std::string state = "idle";
            if (auto doc = co_await mesh::doc_get(c.doc))
                state = json_str(doc->first, "lifecycleState").value_or(std::string("idle"));
            last_poll = Clock::now();
            if (state == "running") seen_running = true;
            if (state == "idle" && (seen_running || reply)) {
                drain = true;
                break;
            }
        }
        if (Clock::now() >= deadline) break;
    }
    while (drain) {
        auto got = co_await receive(kDrainWindow);
        if (!got || !*got) break;
    }
    c.baseline = highest;
    co_return print_out(reply ? "\n" : "(no reply — turn timed out or produced no text)\n");
}

// The resume menu of the machine's sessions; the chosen session's id, or nothing for a new one.
asio::awaitable<Result<std::optional<std::string>>> resume_menu(const ConsoleRun& run, const SessionRows& rows) {
    std::string menu = fmt::format("Existing sessions on {}:\n", run.machine);
    const uint64_t now = now_ms();
    for (size_t i = 0; i < rows.size(); ++i) menu += fmt::format("  {}) {}\n", i + 1, session_row_line(rows[i], now));
    menu += "  n) start a new session\nResume which? [n]: ";
    if (auto w = print_out(menu); !w) co_return fail(w.error());
    auto answer = co_await read_plain_line();
    if (!answer) co_return fail(answer.error());
    auto choice = console_menu_choice(answer->value_or(std::string()), rows.size());
    if (!choice) co_return std::optional<std::string>{};
    co_return json_str(rows[*choice], "sessionId");
}

asio::awaitable<Result<void>> converse(ConsoleRun& run) {
    if (auto w = print_out("Type a message and press Enter; Ctrl-D to exit (session stays resumable).\n"); !w)
        co_return fail(w.error());
    const std::string ws_url = http_to_ws_url(run.creds.server);
    Conversation c;
    auto doc = co_await mesh::doc_connect(kConsoleDial, ws_url, run.workspace, "session-" + run.session_id, nullptr,
                                          run.creds.token);
    if (!doc) co_return fail(doc.error());
    c.doc = *doc;
    auto log = co_await mesh::log_connect(kConsoleDial, ws_url, run.workspace, "chat-" + run.session_id, nullptr,
                                          run.creds.token);
    if (!log) {
        co_await mesh::doc_close(c.doc);
        co_return fail(log.error());
    }
    c.log = *log;
    // A sealed session's rows are opened with its key; without it the rows that cannot be opened
    // are passed over, and the user is told why the answers may not show.
    auto key = co_await session_sealed_key(run.creds.server, ws_url, run.creds.token, run.workspace, run.session_id,
                                           false);
    if (key) c.key = *key;
    else note_line(fmt::format("warning: cannot open the sealed transcript of {}: {}", run.session_id, key.error().message));
    c.context = session::chat_log_subject(run.workspace, run.session_id);
    c.baseline = co_await newest_sequence(c.log);

    Result<void> outcome;
    for (;;) {
        if (auto w = print_out("\n"); !w) {
            outcome = w;
            break;
        }
        auto line = co_await read_console_line(run);
        if (!line) {
            outcome = fail(line.error());
            break;
        }
        if (!*line) {
            outcome = print_out(fmt::format("\nexiting — session {0} left running (resume: `tarn session send {0} <msg>`).\n",
                                            run.session_id));
            break;
        }
        const std::string text(trim_unicode(**line));
        if (text.empty()) continue;
        if (run.history.empty() || run.history.back() != text) run.history.push_back(text);
        if (auto turn = co_await run_turn(run, c, text); !turn) {
            outcome = turn;
            break;
        }
    }
    co_await mesh::log_close(c.log);
    co_await mesh::doc_close(c.doc);
    co_return outcome;
}

}  // namespace console_impl

using namespace console_impl;

std::vector<ConsoleKey> ConsoleKeyReader::feed(std::string_view bytes) {
    std::vector<ConsoleKey> out;
    pending_.append(bytes);
    size_t i = 0;
    while (i < pending_.size()) {
        if (in_paste_) {
            const size_t end = pending_.find("\x1b[201~", i);
            if (end == std::string::npos) {
                // Keep a tail that may be the start of the end marker.
                const size_t keep = std::min<size_t>(5, pending_.size() - i);
                paste_.append(pending_, i, pending_.size() - i - keep);
                i = pending_.size() - keep;
                break;
            }
            paste_.append(pending_, i, end - i);
            i = end + 6;
            in_paste_ = false;
            out.push_back(ConsoleKey{ConsoleKey::paste, 0, false, utf8_decode(paste_)});
            paste_.clear();
            continue;
        }
        const auto b = static_cast<unsigned char>(pending_[i]);
        if (b == 0x1b) {
            if (!take_escape(out, i)) break;
            continue;
        }
        if (b == '\r' || b == '\n') {
            out.push_back(key(ConsoleKey::enter));
        } else if (b == 0x7f || b == 0x08) {
            out.push_back(key(ConsoleKey::backspace));
        } else if (b == '\t') {
            out.push_back(key(ConsoleKey::other));
        } else if (b >= 1 && b <= 26) {
            out.push_back(ConsoleKey{ConsoleKey::character, char32_t('a' + b - 1), true, {}});
        } else if (b < 0x20) {
            out.push_back(key(ConsoleKey::other));
        } else {
            const size_t n = utf8_sequence_length(b);
            if (n == 0) {
                ++i;
                continue;
            }
            if (i + n > pending_.size()) break;
            out.push_back(ConsoleKey{ConsoleKey::character, utf8_decode_one(std::string_view(pending_).substr(i, n)),
                                     false, {}});
            i += n;
            continue;
        }
        ++i;
    }
    pending_.erase(0, i);
    // An ESC with nothing after it in the same read was the Escape key itself.
    if (!in_paste_ && pending_ == "\x1b") {
        out.push_back(key(ConsoleKey::other));
        pending_.clear();
    }
    return out;
}

// An escape sequence at `i`: the key it stands for, `i` moved past it; false when it is not whole
// yet.
bool ConsoleKeyReader::take_escape(std::vector<ConsoleKey>& out, size_t& i) {
    const std::string_view s = std::string_view(pending_).substr(i);
    if (s.size() < 2) return false;
    auto letter = [](char f) -> std::optional<ConsoleKey::Kind> {
        switch (f) {
        case 'A': return ConsoleKey::up;
        case 'B': return ConsoleKey::down;
        case 'C': return ConsoleKey::right;
        case 'D': return ConsoleKey::left;
        case 'H': return ConsoleKey::home;
        case 'F': return ConsoleKey::end;
        default: return std::nullopt;
        }
    };
    if (s[1] == 'O') {
        if (s.size() < 3) return false;
        out.push_back(key(letter(s[2]).value_or(ConsoleKey::other)));
        i += 3;
        return true;
    }
    if (s[1] != '[') {
        // ESC before another key is that key with Alt held; the key itself is read next.
        out.push_back(key(ConsoleKey::other));
        i += 1;
        return true;
    }
    size_t j = 2;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x3f) ++j;
    if (j >= s.size()) return false;
    const char final_byte = s[j];
    const std::string_view params = s.substr(2, j - 2);
    i += j + 1;
    if (final_byte == '~') {
        const std::string_view first = params.substr(0, params.find(';'));
        if (first == "200") {
            in_paste_ = true;
            paste_.clear();
        } else if (first == "1" || first == "7") {
            out.push_back(key(ConsoleKey::home));
        } else if (first == "4" || first == "8") {
            out.push_back(key(ConsoleKey::end));
        } else if (first == "3") {
            out.push_back(key(ConsoleKey::del));
        } else if (first != "201") {
            out.push_back(key(ConsoleKey::other));
        }
        return true;
    }
    out.push_back(key(letter(final_byte).value_or(ConsoleKey::other)));
    return true;
}

ConsoleLineEditor::ConsoleLineEditor(const std::vector<std::string>& history)
    : history_(history), index_(history.size()) {}

void ConsoleLineEditor::load(const std::u32string& text) {
    line_ = text;
    cursor_ = line_.size();
}

std::string ConsoleLineEditor::line() const { return utf8_of(line_); }

ConsoleLineEditor::Step ConsoleLineEditor::apply(const ConsoleKey& k) {
    switch (k.kind) {
    case ConsoleKey::enter: return Step::finished;
    case ConsoleKey::backspace:
        if (cursor_ > 0) line_.erase(--cursor_, 1);
        break;
    case ConsoleKey::del:
        if (cursor_ < line_.size()) line_.erase(cursor_, 1);
        break;
    case ConsoleKey::left:
        if (cursor_ > 0) --cursor_;
        break;
    case ConsoleKey::right:
        if (cursor_ < line_.size()) ++cursor_;
        break;
    case ConsoleKey::home: cursor_ = 0; break;
    case ConsoleKey::end: cursor_ = line_.size(); break;
    case ConsoleKey::up:
        if (index_ > 0) {
            if (index_ == history_.size()) stash_ = line_;
            --index_;
            load(utf8_decode(history_[index_]));
        }
        break;
    case ConsoleKey::down:
        if (index_ < history_.size()) {
            ++index_;
            load(index_ == history_.size() ? stash_ : utf8_decode(history_[index_]));
        }
        break;
    case ConsoleKey::paste:
        for (char32_t c : k.text) {
            if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) continue;
            line_.insert(cursor_++, 1, c);
        }
        break;
    case ConsoleKey::character:
        if (k.control) {
            if (k.ch == 'a') {
                cursor_ = 0;
                break;
            }
            if (k.ch == 'e') {
                cursor_ = line_.size();
                break;
            }
            if (k.ch == 'u') {
                line_.erase(0, cursor_);
                cursor_ = 0;
                break;
            }
            if (k.ch == 'c') return Step::end_of_input;
            if (k.ch == 'd') {
                if (line_.empty()) return Step::end_of_input;
                if (cursor_ < line_.size()) line_.erase(cursor_, 1);
                break;
            }
        }
        line_.insert(cursor_++, 1, k.ch);
        break;
    case ConsoleKey::other: break;
    }
    return Step::more;
}

std::string console_redraw_text(std::string_view prompt, const std::u32string& chars, size_t cursor) {
    std::string out = fmt::format("\r\x1b[K{}{}", prompt, utf8_of(chars));
    const size_t n = utf8_length(prompt) + cursor;
    out += n > 0 ? fmt::format("\r\x1b[{}C", n) : std::string("\r");
    return out;
}

RenderedRow render_log_message(const Json& row) {
    RenderedRow r;
    Json u = row.is_object() && row.contains("content") ? row["content"] : Json(nullptr);
    // The agent's rows wrap the model's message: {role: "agent", content: {type: "output", data}}.
    if (json_str(u, "role") && json_obj(u, "content")) u = Json(u["content"]);
    if (json_str(u, "type") == "output" && json_obj(u, "data")) u = Json(u["data"]);
    std::optional<std::string> role;
    const Json* message = json_obj(u, "message");
    if (message) role = json_str(*message, "role");
    if (!role) role = json_str(u, "role");
    if (role != "assistant") return r;
    if (const Json* items = message ? json_arr(*message, "content") : nullptr) {
        std::string text;
        for (const Json& item : *items) {
            const auto type = json_str(item, "type");
            if (type == "text") {
                const std::string t = json_str(item, "text").value_or(std::string());
                r.shown += t;
                text += t;
            } else if (type == "tool_use") {
                r.shown += fmt::format("\n\x1b[90m⚙ {}\x1b[0m", json_str(item, "name").value_or(std::string("tool")));
            }
        }
        if (!text.empty()) r.reply = std::move(text);
        return r;
    }
    std::string text = message_text(u);
    if (!text.empty()) {
        r.shown = text;
        r.reply = std::move(text);
    }
    return r;
}

std::optional<size_t> console_menu_choice(std::string_view answer, size_t rows) {
    const std::string_view a = trim_unicode(answer);
    const std::string lower = to_lower_ascii(a);
    if (a.empty() || lower == "n" || lower == "new") return std::nullopt;
    auto k = parse_u64_decimal(a);
    if (!k || *k == 0 || *k > rows) return std::nullopt;
    return size_t(*k - 1);
}

asio::awaitable<Result<void>> session_start_or_attach(std::vector<std::string> words) {
    for (std::string& w : words) {
        if (w == "-d") w = "--directory";
        else if (w == "-m") w = "--machine";
        else if (w == "-a") w = "--attach";
        else if (w == "-r") w = "--resume";
        else if (w == "-n") w = "--new";
    }
    const ParsedArgs parsed = parse_cli_args(words);
    const FlagMap& flags = parsed.flags;
    auto cw = co_await creds_and_ws();
    if (!cw) co_return fail(cw.error());
    ConsoleRun run;
    run.creds = cw->creds;
    run.workspace = cw->workspace;
    run.terminal = ::isatty(STDIN_FILENO) == 1;

    std::optional<std::string> directory = args_value_of(flags, "directory");
    if (!directory) directory = args_value_of(flags, "dir");
    if (!directory) directory = args_value_of(flags, "d");
    const std::string agent = args_value_of(flags, "agent").value_or(std::string("claude"));
    const auto attach = args_value_of(flags, "attach");

    auto roster = co_await discover_machine_services(run.creds, run.workspace);
    if (!roster) co_return fail(roster.error());
    std::optional<std::string> resume;
    if (attach) {
        // Where the session lives decides the machine; none is picked first.
        auto found = co_await resolve_session(run.creds, run.workspace, *roster, *attach);
        if (!found) co_return fail(found.error());
        auto sid = json_str(found->second, "sessionId");
        if (!sid) co_return fail("resolved session has no sessionId");
        run.machine = found->first;
        if (auto w = print_out(fmt::format("attaching to {} on {}\n", *sid, run.machine)); !w) co_return w;
        resume = *sid;
    } else {
        auto machine = pick_machine(*roster, args_value_of(flags, "machine"));
        if (!machine) co_return fail(machine.error());
        run.machine = *machine;
        resume = args_value_of(flags, "resume");
        if (!resume && !args_has_flag(flags, "new")) {
            auto rows = co_await list_sessions_paged(run.creds, run.workspace, run.machine);
            if (rows && !rows->empty()) {
                auto chosen = co_await resume_menu(run, *rows);
                if (!chosen) co_return fail(chosen.error());
                resume = *chosen;
            }
        }
    }

    if (resume) {
        run.session_id = *resume;
        if (auto w = print_out(fmt::format("resuming session {}\n", run.session_id)); !w) co_return w;
    } else {
        const auto sent_dir = resolve_spawn_directory(directory, run.machine);
        Json opts = Json::object();
        opts["agent"] = agent;
        if (sent_dir) opts["directory"] = *sent_dir;
        Json args = Json::array();
        args.push_back(std::move(opts));
        auto spawned = co_await call_service(run.creds, run.workspace, run.machine, "spawnSession", std::move(args));
        if (!spawned) co_return fail(spawned.error());
        auto sid = json_str(*spawned, "sessionId");
        if (!sid) co_return fail("spawnSession returned no sessionId");
        run.session_id = *sid;
        const std::string where =
            sent_dir ? *sent_dir : fmt::format("{}'s home directory", run.machine);
        if (auto w = print_out(fmt::format("tarn interactive — session {} ({}) in {}\n", run.session_id, agent, where)); !w)
            co_return w;
    }

    std::optional<FatalSignalGuard> guard;
    if (run.terminal) guard.emplace();
    co_return co_await converse(run);
}

}  // namespace tarn::client
