// The forked question's pieces that need no daemon: reading the labelled lines of an answer, the
// one-line preview, and the run itself, whose time-out kills and reaps the fork.
#include <gtest/gtest.h>

#include <fstream>

#include <signal.h>

#include "sessionrpc/btw.hpp"
#include "support/testing.hpp"

namespace tarn::sessionrpc {
namespace btw_tests {

namespace fs = std::filesystem;

// Whether the process exists and has not ended (a zombie has ended).
bool running(pid_t pid) {
    // A process that is gone has no stat file, so the string stays empty, `rfind` returns npos and
    // the answer is false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may itself hold spaces or a `)`, so the last one is
    // taken. In `12 (sh) S` it is at index 6 and the state letter at 8.
    const size_t close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z' && all[close + 2] != 'X';
}

TEST(SideQuestion, LabelledLinesAndPreviews) {
    struct Case {
        const char* text;
        std::optional<std::string> value;
    };
    // A label with no colon or a blank value doesn't end the search: the next line still gets its
    // chance.
    const Case cases[] = {
        {"TOPIC: fixing the build\nPROJECT: a compiler", "fixing the build"},
        {"  topic :  lower case  ", "lower case"},
        {"SUBTOPIC: inside a word", "inside a word"},
        {"TOPIC fixing, no colon\nTOPIC: the next line", "the next line"},
        {"TOPIC:   \nTOPIC: second", "second"},
        {"no label here", std::nullopt},
        {"TOPIC then TOPIC: only the first place counts", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(labelled_line_value(c.text, "TOPIC"), c.value) << c.text;

    EXPECT_EQ(one_line_preview("  **\"a \n\t b\"**  ", 140), "a b");
    EXPECT_EQ(one_line_preview(" `' \" ", 140), std::nullopt);
    const std::string long_text(150, 'x');
    // The ellipsis counts toward the limit: 150 characters become 139 plus one, exactly 140.
    EXPECT_EQ(one_line_preview(long_text, 140), std::string(139, 'x') + "\u2026");
    EXPECT_EQ(one_line_preview(std::string(140, 'x'), 140), std::string(140, 'x'));
    // Length is counted in characters, not bytes: each é takes two bytes, yet one still fits
    // beside the ellipsis in a limit of 2.
    EXPECT_EQ(one_line_preview("\u00e9\u00e9\u00e9", 2), "\u00e9\u2026");
}

TEST(SideQuestion, RunAnswersFailsAndKillsAForkThatOutlivesItsLimit) {
    test::TempDir dir;
    const std::string script = (dir / "fork.sh").string();
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is run.
    std::ofstream(script) << "#!/bin/sh\n"
                             "case \"$1\" in\n"
                             "  ok) echo \"  answer ${CLAUDECODE:-none} $X \" ;;\n"
                             "  fail) echo \"what went wrong\" >&2; exit 4 ;;\n"
                             "  sleep) echo $$ > \"$2\"; sleep 30 & echo $! >> \"$2\"; wait ;;\n"
                             "esac\n";
    fs::permissions(script, fs::perms::owner_all);
    // Set here so that `none` in the answer shows the fork doesn't inherit it, while `y` shows
    // that `env` reaches it.
    test::ScopedEnv claudecode("CLAUDECODE", "1");

    session::AgentEnv env{{"X", "y"}};
    auto ok = test::run(side_question_run({script, "ok"}, dir.path(), env, std::chrono::seconds(10)));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(*ok, "answer none y");

    auto failed = test::run(side_question_run({script, "fail"}, dir.path(), {}, std::chrono::seconds(10)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "The agent exited 4 without answering: what went wrong");

    auto missing = test::run(side_question_run({(dir / "none").string()}, dir.path(), {}, std::chrono::seconds(10)));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("Could not run the agent: ")) << missing.error().message;

    const std::string pids = (dir / "pids").string();
    // The script notes its own pid and its child's before it waits, so both are on disk when the
    // limit strikes.
    auto slow = test::run(side_question_run({script, "sleep", pids}, dir.path(), {}, std::chrono::seconds(1)));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().message,
              "The agent did not answer within 1s \u2014 the conversation may be too long to re-read.");
    // The fork and what it started are gone, the fork itself reaped (no zombie left behind).
    std::ifstream in(pids);
    pid_t shell = 0, child = 0;
    in >> shell >> child;
    // Both start at 0, so a missing or short file stops here; `kill(0, 0)` would address the
    // test's own process group.
    ASSERT_GT(shell, 0);
    ASSERT_GT(child, 0);
    // Signal 0 only probes, and it still succeeds on a zombie, so failure means the fork was
    // reaped.
    EXPECT_NE(::kill(shell, 0), 0);
    // The grandchild isn't ours to reap and may linger as a zombie, hence `running` and polling
    // rather than a single `kill`.
    EXPECT_TRUE(test::wait_until([&] { return !running(child); }, std::chrono::seconds(30)));
}

}  // namespace btw_tests
}  // namespace tarn::sessionrpc
