// The console's pure parts: bytes and escape sequences read as keys (split anywhere), the line
// editor's keys and history, the redraw text, what a chat-log row shows and the resume menu.
#include <gtest/gtest.h>

#include "client/talk/console.hpp"
#include "support/testing.hpp"

namespace tarn::client {
namespace {

using test::J;
using K = ConsoleKey;

K ch(char32_t c, bool control = false) { return K{K::character, c, control, {}}; }
K k(K::Kind kind) { return K{kind, 0, false, {}}; }

// The text a sequence of keys leaves, and how the editor ended.
std::pair<std::string, ConsoleLineEditor::Step> type(const std::vector<K>& keys,
                                                    const std::vector<std::string>& history = {}) {
    ConsoleLineEditor e(history);
    auto step = ConsoleLineEditor::Step::more;
    for (const K& key : keys) {
        step = e.apply(key);
        if (step != ConsoleLineEditor::Step::more) break;
    }
    return {e.line(), step};
}

TEST(ConsoleKeys, BytesAndSequencesSplitAnywhere) {
    const std::string bytes = "a\xc3\xa9\x1b[D\x1b[3~\x01\x7f\x1bOH\x1b[1;5C\x1b[200~x\ny\x1b[201~\r\x1b[Z";
    const std::vector<K> want = {ch('a'), ch(U'é'), k(K::left), k(K::del), ch('a', true), k(K::backspace),
                                 k(K::home), k(K::right), K{K::paste, 0, false, U"x\ny"}, k(K::enter), k(K::other)};
    // Whole, and cut at every byte: a sequence or character cut in two waits for its rest. A read
    // that ends in a lone ESC is the Escape key, except inside a paste.
    const size_t paste_end = bytes.find("\x1b[201~");
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
        if (cut > 0 && bytes[cut - 1] == '\x1b' && cut - 1 != paste_end) continue;
        ConsoleKeyReader r;
        auto got = r.feed(bytes.substr(0, cut));
        for (auto& key : r.feed(bytes.substr(cut))) got.push_back(key);
        EXPECT_EQ(got, want) << "cut at " << cut;
    }
    ConsoleKeyReader r;
    EXPECT_EQ(r.feed("\x1b"), std::vector<K>{k(K::other)});  // Escape alone
    EXPECT_EQ(r.feed("\x04"), std::vector<K>{ch('d', true)});
}

TEST(ConsoleEditor, KeysEditTheLine) {
    using S = ConsoleLineEditor::Step;
    struct Case {
        std::vector<K> keys;
        std::string line;
        S step;
    } cases[] = {
        {{ch('a'), ch('b'), k(K::left), ch('x'), k(K::enter)}, "axb", S::finished},
        {{ch('a'), ch('b'), k(K::home), k(K::del), k(K::end), k(K::backspace), k(K::backspace)}, "", S::more},
        {{k(K::backspace), k(K::left), k(K::del), ch('q')}, "q", S::more},
        {{ch('a'), ch('b'), ch('c'), k(K::left), ch('u', true)}, "c", S::more},
        {{ch('a'), ch('b'), ch('a', true), ch('z'), ch('e', true), ch('!')}, "zab!", S::more},
        // Ctrl-D deletes under the cursor on a non-empty line, ends the input on an empty one.
        {{ch('a'), ch('b'), k(K::left), ch('d', true)}, "a", S::more},
        {{ch('a'), k(K::backspace), ch('d', true)}, "", S::end_of_input},
        {{ch('a'), ch('c', true)}, "a", S::end_of_input},
        {{ch('b', true), k(K::other)}, "b", S::more},
        {{ch('a'), K{K::paste, 0, false, U"x\ny\tz\u0085\u00e9"}, ch('!')}, "axyzé!", S::more},
    };
    for (const auto& c : cases) {
        auto [line, step] = type(c.keys);
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(step, c.step) << c.line;
    }
}

TEST(ConsoleEditor, HistoryWalksAndKeepsTheTypedLine) {
    const std::vector<std::string> h = {"one", "two"};
    EXPECT_EQ(type({k(K::up)}, h).first, "two");
    EXPECT_EQ(type({k(K::up), k(K::up), k(K::up)}, h).first, "one");
    EXPECT_EQ(type({ch('x'), k(K::up), k(K::up), k(K::down)}, h).first, "two");
    EXPECT_EQ(type({ch('x'), k(K::up), k(K::down), k(K::down)}, h).first, "x");
    EXPECT_EQ(type({k(K::down)}, h).first, "");
    ConsoleLineEditor e(h);
    e.apply(k(K::up));
    EXPECT_EQ(e.cursor(), 3u);
}

TEST(ConsoleEditor, RedrawPlacesTheCursor) {
    EXPECT_EQ(console_redraw_text("> ", U"héllo", 1), "\r\x1b[K> héllo\r\x1b[3C");
    EXPECT_EQ(console_redraw_text("", U"", 0), "\r\x1b[K\r");
}

TEST(ConsoleRender, RowsShowTheirAssistantText) {
    struct Case {
        const char* row;
        std::string shown;
        std::optional<std::string> reply;
    } cases[] = {
        {R"({"content":{"role":"agent","content":{"type":"output","data":{"message":{"role":"assistant",
            "content":[{"type":"text","text":"hi "},{"type":"tool_use","name":"Bash"},{"type":"text","text":"there"}]}}}}})",
         "hi \n\x1b[90m⚙ Bash\x1b[0mthere", "hi there"},
        {R"({"content":{"message":{"role":"assistant","content":[{"type":"tool_use"}]}}})", "\n\x1b[90m⚙ tool\x1b[0m",
         std::nullopt},
        {R"({"content":{"role":"assistant","text":"plain"}})", "plain", "plain"},
        {R"({"content":{"role":"user","content":{"type":"text","text":"hello"}}})", "", std::nullopt},
        {R"({"id":"x"})", "", std::nullopt},
    };
    for (const auto& c : cases) {
        RenderedRow r = render_log_message(J(c.row));
        EXPECT_EQ(r.shown, c.shown) << c.row;
        EXPECT_EQ(r.reply, c.reply) << c.row;
    }
}

TEST(ConsoleMenu, AnswersPickARowOrANewSession) {
    for (const char* a : {"", "  ", "n", "N", "New", "0", "99", "x", "-1"}) EXPECT_EQ(console_menu_choice(a, 3), std::nullopt) << a;
    EXPECT_EQ(console_menu_choice("+2", 3), 1u);
    EXPECT_EQ(console_menu_choice(" 3 ", 3), 2u);
}

}  // namespace
}  // namespace tarn::client
