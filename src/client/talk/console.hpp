// The interactive console: `tarn start [--new|--attach <ref>|--resume <id>]`, bare `tarn`, and
// `tarn session attach <ref>`. It chooses a session (attached anywhere in the workspace, resumed on
// a machine, picked from a menu, or newly spawned), then reads the user's lines, sends each one as
// a turn and prints the agent's answer as it arrives in the session's chat log. Leaving it never
// stops the session.
//
// On a terminal each line is read in raw mode with a small line editor (keys from bytes and escape
// sequences, pasted text by bracketed paste); the terminal's mode is restored when the line is
// finished, and also when SIGTERM or SIGHUP ends the process meanwhile. Otherwise lines are read
// plainly from standard input. One console runs per process; the pieces below are pure and
// thread-safe except where said.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::client {

// One thing the terminal said: a key (with the Control modifier as a flag) or pasted text.
struct ConsoleKey {
    enum Kind {
        character, enter, backspace, del, left, right, home, end, up, down, other, paste
    } kind = other;
    char32_t ch = 0;
    bool control = false;
    std::u32string text;  // paste
    bool operator==(const ConsoleKey&) const = default;
};

// Turns the bytes a terminal sends into keys. Bytes may arrive in any split; an escape sequence or
// a UTF-8 character cut between two reads is held until the rest comes. A lone ESC at the end of
// a read is the Escape key.
class ConsoleKeyReader {
public:
    std::vector<ConsoleKey> feed(std::string_view bytes);

private:
    bool take_escape(std::vector<ConsoleKey>& out, size_t& i);
    std::string pending_;
    bool in_paste_ = false;
    std::string paste_;
};

// The line being typed, the cursor and the walk through the history of this run.
class ConsoleLineEditor {
public:
    explicit ConsoleLineEditor(const std::vector<std::string>& history);
    enum class Step { more, finished, end_of_input };
    Step apply(const ConsoleKey& key);
    std::string line() const;
    size_t cursor() const { return cursor_; }
    const std::u32string& chars() const { return line_; }

private:
    void load(const std::u32string& text);
    const std::vector<std::string>& history_;
    std::u32string line_;
    size_t cursor_ = 0;
    size_t index_;
    std::u32string stash_;
};

// "\r\x1b[K<prompt><line>" and the cursor placed after the prompt and `cursor` characters.
std::string console_redraw_text(std::string_view prompt, const std::u32string& chars, size_t cursor);

// What one chat-log row shows (printed text, possibly empty) and the reply text it carries.
struct RenderedRow {
    std::string shown;
    std::optional<std::string> reply;
};
RenderedRow render_log_message(const Json& row);

// The answer to the resume menu: the chosen index (from 0), or nothing for a new session.
std::optional<size_t> console_menu_choice(std::string_view answer, size_t rows);

// The verb's body; `words` are the command line's words after `start` (or `--attach <ref>`).
boost::asio::awaitable<Result<void>> session_start_or_attach(std::vector<std::string> words);

}  // namespace tarn::client
