// Reading a Claude conversation file back as turns: which lines count, their texts, and the
// lookup that refuses a conversation id naming a path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>
#include <fmt/format.h>

#include "session/claude/transcript.hpp"

namespace tarn::session {
namespace transcriptread_tests {

namespace fs = std::filesystem;

// Feeds in one line per rule and expects two turns. Blank lines, text that is not JSON, a JSON
// array, a side chain, a bare tool result, a system line and whitespace-only text are all dropped
// without ending the read.
TEST(TranscriptRead, TurnsKeepOnlyTextOfThePersonAndTheAgent) {
    const std::string text =
        "{\"type\":\"user\",\"message\":{\"content\":\"  hi \"},\"timestamp\":\"t1\"}\n"
        "\n  not json\n[1]\n"
        "{\"type\":\"assistant\",\"isSidechain\":true,\"message\":{\"content\":\"side\"}}\n"
        "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"content\":\"x\"}]}}\n"
        "{\"type\":\"system\",\"message\":{\"content\":\"sys\"}}\n"
        "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"a\"},"
        "{\"type\":\"text\",\"text\":\"  \"},{\"type\":\"text\",\"text\":\"b\"}]},\"timestamp\":5}\n"
        "{\"type\":\"user\",\"message\":{\"content\":\"   \"}}";
    const Json got = claude_transcript_turns(text);
    // The person's text keeps its outer spaces. The agent's text blocks are joined by a newline
    // with the blank one left out, and a timestamp that is not a string, here 5, becomes null.
    EXPECT_EQ(got["turns"], Json::parse(R"([{"role":"user","text":"  hi ","at":"t1"},
                                            {"role":"agent","text":"a\nb","at":null}])"));
    EXPECT_EQ(got["summary"], Json::parse(R"({"turns":2,"userTurns":1,"agentTurns":1,"startsWithUser":true})"));
    // With no turns at all, the flag is false instead of missing.
    EXPECT_EQ(claude_transcript_turns("")["summary"]["startsWithUser"], false);

    EXPECT_TRUE(claude_line_is_user_turn(Json::parse(R"({"type":"user","message":{"content":"x"}})")));
    for (const char* line : {R"({"type":"user","isSidechain":true,"message":{"content":"x"}})",
                             R"({"type":"assistant","message":{"content":"x"}})",
                             R"({"type":"user","message":{"content":[{"type":"tool_result"}]}})"})
        EXPECT_FALSE(claude_line_is_user_turn(Json::parse(line))) << line;
}

TEST(TranscriptRead, HistoryFindsOnlyAPlainConversationFileUnderTheProjects) {
    // The process id keeps parallel runs apart, and the removal below clears what an earlier run
    // with the same id may have left.
    const fs::path root = fs::temp_directory_path() / fmt::format("transcriptread-{}", ::getpid());
    fs::remove_all(root);
    const fs::path projects = root / "projects";
    // The folder name is the working directory with slashes and dots turned into dashes, so
    // /home/me/my.app must be found here.
    fs::create_directories(projects / "-home-me-my-app");
    // The temporary stream closes at the end of the statement, so the line is on disk before the
    // lookup reads it.
    std::ofstream(projects / "-home-me-my-app" / "c1.jsonl") << "{\"type\":\"user\",\"message\":{\"content\":\"q\"}}\n";
    // A file outside the projects folder that a crafted id would reach.
    std::ofstream(root / "x.jsonl") << "{\"type\":\"user\",\"message\":{\"content\":\"secret\"}}\n";

    const Json found = claude_transcript_history(projects, "/home/me/my.app", "c1");
    EXPECT_EQ(found["ok"], true);
    EXPECT_EQ(found["turns"][0]["text"], "q");

    const std::string under = projects.string();
    struct Case {
        // Held as JSON because the id may be of any type: the number 7 is treated like an empty
        // id, not converted to text.
        Json id;
        std::string error;
    };
    for (const Case& c : {Case{"../x", fmt::format("no transcript file for ../x under {}", under)},
                          Case{" ", fmt::format("no transcript file for   under {}", under)},
                          Case{"", "this session has no claudeResumeId \u2014 nothing identifies its transcript"},
                          Case{7, "this session has no claudeResumeId \u2014 nothing identifies its transcript"}})
        EXPECT_EQ(claude_transcript_history(projects, "/home/me/my.app", c.id),
                  (Json{{"ok", false}, {"error", c.error}}))
            << c.id;
    // The id is a valid one here, so the error can come only from the absent root.
    EXPECT_EQ(claude_transcript_history(std::nullopt, "/x", "c1")["error"], "no Claude projects root on this machine");
    fs::remove_all(root);
}

}  // namespace transcriptread_tests
}  // namespace tarn::session
