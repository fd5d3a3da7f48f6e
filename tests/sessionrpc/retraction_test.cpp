// The pieces of an edit that need no daemon: reading Log rows, which ids a retraction names and
// how many it may, and the shortened copy of a Claude conversation file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>
#include <fmt/format.h>

#include "sessionrpc/retraction.hpp"

namespace tarn::sessionrpc {
namespace retraction_tests {

namespace fs = std::filesystem;

// Eight rows go in and six come out. The row whose id is the number 7 and the row with no content
// give no entry, so the indexes below follow u1, a1, u2, r1, n1, bad.
TEST(Retraction, RowsIdsAndTheLimit) {
    std::vector<TranscriptEntry> entries;
    for (const char* row : {
             R"({"id":"u1","content":{"role":"user","content":"hi"}})",
             R"({"id":"a1","content":{"role":"agent","content":{}}})",
             R"({"id":"u2","content":{"role":"user","content":{"type":"text","text":"again"}}})",
             R"({"id":"r1","content":{"role":"event","content":{"type":"retraction","op":"retract","ids":["u2"],
                 "transcript":{"from":"c0","to":"c1"}}}})",
             R"({"id":"n1","content":{"role":"event","content":{"type":"message","message":"status"}}})",
             R"({"id":"bad","content":{"role":"event","content":{"type":"retraction","op":"retract","ids":["x",1]}}})",
             R"({"id":7,"content":{"role":"user","content":"no id"}})",
             R"({"id":"nc"})"})
        if (auto e = transcript_entry_from_row(Json::parse(row))) entries.push_back(std::move(*e));
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0].text, "hi");
    EXPECT_FALSE(entries[1].text);
    EXPECT_EQ(entries[2].text, "again");
    ASSERT_TRUE(entries[3].retraction);
    EXPECT_EQ(entries[3].retraction->second, std::vector<std::string>{"u2"});
    EXPECT_EQ(entries[3].transcript["to"], "c1");
    // A retraction with a non-string id is no retraction: it is retracted like any other event.
    EXPECT_FALSE(entries[5].retraction);
    // The 2 is an index into the entries, so the walk starts at u2 itself and runs to the end. r1
    // is left out because it is a retraction, while u2 is still named although r1 already
    // retracted it.
    EXPECT_EQ(retract_ids_from(entries, 2), (std::vector<std::string>{"u2", "n1", "bad"}));

    EXPECT_EQ(retract_ids_refusal({}), "there is nothing to retract here");
    // The limit is inclusive: 500 ids pass and 501 are refused. Equal ids count one by one here,
    // and an empty list has a refusal of its own.
    EXPECT_FALSE(retract_ids_refusal(std::vector<std::string>(500, "x")));
    auto too_many = retract_ids_refusal(std::vector<std::string>(501, "x"));
    ASSERT_TRUE(too_many);
    EXPECT_TRUE(too_many->starts_with("that edit would retract 501 entries, past the 500-entry limit")) << *too_many;
}

TEST(Retraction, RewindCopiesTheKeptTurnsUnderTheNewIdAndLeavesTheOriginal) {
    // The process id keeps two test processes running at once out of each other's directory, and
    // the removal below clears what an earlier process with the same id left.
    const fs::path dir = fs::temp_directory_path() / fmt::format("retraction-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path original = dir / "c0.jsonl";
    // Two user turns count here, "first turn" and "second". The sidechain line also has type user
    // but is no turn, and the line that is not JSON must come through unchanged.
    const std::string body =
        "{\"type\":\"user\",\"sessionId\":\"c0\",\"message\":{\"content\":\"first turn\"}}\n"
        "not json\n"
        "{\"type\":\"assistant\",\"sessionId\":\"c0\",\"message\":{\"content\":\"ok\"}}\n"
        "{\"type\":\"user\",\"isSidechain\":true,\"message\":{\"content\":\"side\"}}\n"
        "{\"type\":\"user\",\"sessionId\":\"c0\",\"message\":{\"content\":\"second\"}}\n"
        "{\"type\":\"assistant\",\"sessionId\":\"c0\",\"message\":{\"content\":\"ok2\"}}\n";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(original) << body;
    auto read = [](const fs::path& p) {
        std::stringstream s;
        s << std::ifstream(p).rdbuf();
        return s.str();
    };

    // Keeping one turn cuts the copy just before the second user turn. The text "first" is only
    // part of "first turn", so the match does not ask for equality.
    auto done = transcript_rewind_file("s", original, "c0", 1, "first", "c1");
    ASSERT_TRUE(std::holds_alternative<Realigned>(done));
    EXPECT_EQ(std::get<Realigned>(done).to, "c1");
    EXPECT_EQ(std::get<Realigned>(done).from, "c0");
    // Each kept line that carries sessionId c0 now carries c1, and the sidechain line, which had
    // none, gains none.
    EXPECT_EQ(read(dir / "c1.jsonl"),
              "{\"type\":\"user\",\"sessionId\":\"c1\",\"message\":{\"content\":\"first turn\"}}\n"
              "not json\n"
              "{\"type\":\"assistant\",\"sessionId\":\"c1\",\"message\":{\"content\":\"ok\"}}\n"
              "{\"type\":\"user\",\"isSidechain\":true,\"message\":{\"content\":\"side\"}}\n");
    EXPECT_EQ(read(original), body);

    // Nothing before the first turn to line up with; a turn that does not match; a Log ahead of
    // the file; a file that is not there.
    struct Case {
        size_t keep;
        std::string text;
        fs::path file;
    };
    // The text is held against the last kept turn: keeping 2 with "first" fails because turn 2 is
    // "second", and keeping 3 fails because the file has two turns. An empty text is refused too,
    // instead of matching everything.
    for (const Case& c : {Case{0, "first", original}, Case{1, "", original}, Case{2, "first", original},
                          Case{3, "second", original}, Case{1, "first", dir / "none.jsonl"}})
        EXPECT_TRUE(std::holds_alternative<NotRealigned>(transcript_rewind_file("s", c.file, "c0", c.keep, c.text, "c2")))
            << c.keep << " " << c.text;
    // Every refused case was given the same new id c2, so this one check covers them all: a
    // refusal leaves no partial copy.
    EXPECT_FALSE(fs::exists(dir / "c2.jsonl"));
    fs::remove_all(dir);
}

}  // namespace retraction_tests
}  // namespace tarn::sessionrpc
