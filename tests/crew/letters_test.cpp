// Crew letters: the brevity clamp and its spill, and the letter as it reaches the recipient's
// machine through sessionRPC (a fake machine on the stand-in's mesh).
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "crew/letters.hpp"
#include "remote/mesh_fixture.hpp"
#include "support/testing.hpp"

namespace tarn::crew {
namespace {

using test::run;
namespace fs = std::filesystem;

// No newline follows the last line, so numbered(n) has exactly n lines, which the line counts
// below rely on.
std::string numbered(int n, std::string_view prefix = "line") {
    std::string out;
    for (int i = 1; i <= n; ++i) out += fmt::format("{}{}{}", i > 1 ? "\n" : "", prefix, i);
    return out;
}

TEST(CrewClamp, LimitsHeadTrailerAndSpill) {
    test::TempDir dir;
    // At the limits a letter passes whole, and nothing is spilled.
    std::string at_limit = numbered(19) + "\n" + std::string(1800 - numbered(19).size() - 1, 'x');
    // Both limits are met at once, 20 lines and 1800 characters: numbered(19) is 123 characters,
    // the newline makes 124, and 1676 x's fill the rest. A shorter letter would pass without
    // testing the character limit.
    ASSERT_EQ(at_limit.size(), 1800u);
    EXPECT_EQ(brevity::clamp(at_limit, dir.path(), Reach::ToLead), at_limit);
    EXPECT_FALSE(fs::exists(dir.path() / ".claude"));
    // A letter to a child is never clamped.
    EXPECT_EQ(brevity::clamp(numbered(40), dir.path(), Reach::ToChild), numbered(40));

    const fs::path crew = dir.path() / ".claude" / "crew";
    // One line over the limit cuts the letter back to its first 12 lines, leaving 9 unsent. The
    // character count is 137 - 74 = 63, which includes the newline after line12.
    std::string out = brevity::clamp(numbered(21), dir.path(), Reach::ToLead);
    EXPECT_EQ(out, numbered(12) + "\n⚠ CLAMPED BY THE CREW REPORT PIPE (#1291): 9 more line(s), " +
                       std::to_string(numbered(21).size() - numbered(12).size()) +
                       " more character(s) were NOT sent. A lead's context is one budget shared by every child, so a "
                       "long report is paid once per child. FULL TEXT: " + (crew / "sent-1.md").string());
    // The spill holds the whole letter, not just the dropped part. The `*` pattern keeps
    // everything in the folder, the .gitignore included, out of git's untracked files.
    EXPECT_EQ(test::read_file(crew / "sent-1.md"), numbered(21));
    EXPECT_EQ(test::read_file(crew / ".gitignore"), "*\n");

    // One long line of multi-byte characters: cut between characters, 0 more lines.
    std::string wide;
    // Each `é` is two bytes in UTF-8. The 2600 bytes kept are therefore 1300 characters, and 3000
    // - 1300 gives the 1700 reported.
    for (int i = 0; i < 3000; ++i) wide += "é";
    out = brevity::clamp(wide, dir.path(), Reach::ToLead);
    EXPECT_TRUE(out.starts_with(wide.substr(0, 2600) + "\n⚠ CLAMPED BY THE CREW REPORT PIPE (#1291): 0 more line(s), "
                                                      "1700 more character(s)"));
    EXPECT_TRUE(out.ends_with("sent-2.md"));

    // A closing tag on the last line survives as the letter's last line.
    out = brevity::clamp("<report>\n" + numbered(30) + "\n</report>", dir.path(), Reach::ToLead);
    EXPECT_TRUE(out.starts_with("<report>\nline1\n"));
    EXPECT_TRUE(out.ends_with("sent-3.md\n</report>"));
    // Of 32 lines, the head keeps 12 (the opening tag and line1 to line11) and the closing tag is
    // carried over, so 32 - 12 - 1 = 19 are dropped.
    EXPECT_NE(out.find(": 19 more line(s)"), std::string::npos) << out;

    // A taken number moves the spill on, never over it.
    test::write_file(crew / "sent-4.md", "someone else's");
    EXPECT_TRUE(brevity::clamp(numbered(25), dir.path(), Reach::ToLead).ends_with("sent-5.md"));
    EXPECT_EQ(test::read_file(crew / "sent-4.md"), "someone else's");
}

TEST(CrewClamp, UnwritableSpillIsSaidInTheLetter) {
    test::TempDir dir;
    // A plain file at this path makes creating the folder fail whatever the user's permissions.
    // The letter is still shortened, and the reason takes the place of the spill's path.
    test::write_file(dir.path() / ".claude", "a file where the folder should be");
    std::string out = brevity::clamp(numbered(30), dir.path(), Reach::ToLead);
    EXPECT_NE(out.find("⚠ THE DROPPED TEXT IS GONE — it could not be written down (could not create "), std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with("so there is nothing to pull. Ask the child to re-send it to the issue."));
    EXPECT_EQ(brevity::spill("", "x").where, "the sender's directory is not recorded");
}

using remote::testing_mesh::MeshFixture;

// The letters the fake machine was handed, as (session id, message).
std::vector<std::pair<std::string, Json>> letters(MeshFixture& f) {
    std::vector<std::pair<std::string, Json>> out;
    for (const Json& p : f.posts()) {
        // With exceptions off, malformed text becomes a discarded value, which is neither object
        // nor array and so is skipped below. A post without text parses as null and is skipped
        // too.
        Json body = Json::parse(p.value("text", "null"), nullptr, false);
        Json args = body.is_object() && body.contains("_args") ? body["_args"] : body;
        if (args.is_array() && args.size() == 3 && args[1] == "sendInboxMessage")
            out.emplace_back(args[0].get<std::string>(), args[2].value("message", Json()));
    }
    return out;
}

TEST(CrewLetters, SendInboxClampsToLeadAndNotToChild) {
    test::TempDir home, cwd;
    test::ScopedEnv h("TARN_HOME", home.path().string());
    MeshFixture f;
    // Replies are used up per method in call order: two successes and a refusal for the three
    // sends, then metadata and an error for the two lookups. Adding or reordering calls shifts
    // which reply each one gets.
    auto b = f.fake({"b"}, R"({"sessionRPC:sendInboxMessage":[{"result":{"success":true}},{"result":{"success":true}},)"
                           R"({"error":"sendInboxMessage: no session nobody"}],)"
                           R"("sessionRPC:getMetadata":[{"result":{"crew":{"branch":"x"}}},{"error":"gone"}]})");
    const fs::path before = fs::current_path();
    // send_inbox is passed no folder for the spill, which lands under the process's working
    // directory.
    fs::current_path(cwd.path());
    auto up = run(send_inbox(f.creds, "ws-1", "tarnkit-machine-b", "child", "L", numbered(40), "feature progress",
                             CONTROL_NORMAL, Reach::ToLead));
    // This is well over the 1800 limit, so its arriving unchanged shows that letters to a child
    // skip the clamp.
    std::string whole(3000, 'y');
    auto down = run(send_inbox(f.creds, "ws-1", "tarnkit-machine-b", "L", "child", whole, "crew: freeze for merge",
                               CONTROL_URGENT, Reach::ToChild));
    auto refused = run(send_inbox(f.creds, "ws-1", "tarnkit-machine-b", "L", "nobody", "hi", "feature progress",
                                  CONTROL_NORMAL, Reach::ToLead));
    // Restored before the first ASSERT, since a failing one returns at once and would leave later
    // tests in a temporary directory.
    fs::current_path(before);
    ASSERT_TRUE(up) << up.error().message;
    ASSERT_TRUE(down) << down.error().message;
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("no session nobody"), std::string::npos) << refused.error().message;

    auto sent = letters(f);
    ASSERT_EQ(sent.size(), 3u);  // the refusal was not retried
    const auto& [to_lead, report] = sent[0];
    EXPECT_EQ(to_lead, "L");
    EXPECT_EQ(report["from"], "agent:child");
    EXPECT_EQ(report["fromSession"], "child");
    EXPECT_EQ(report["urgency"], "normal");
    EXPECT_EQ(report["subject"], "feature progress");
    EXPECT_EQ(report["messageId"].get<std::string>().size(), 10u);
    const std::string body = report["body"];
    EXPECT_TRUE(body.starts_with(numbered(12) + "\n⚠ CLAMPED BY THE CREW REPORT PIPE (#1291): 28 more line(s)"));
    // The process may see its working directory with symbolic links resolved, so either spelling
    // of the path is accepted.
    EXPECT_TRUE(body.ends_with("FULL TEXT: " + (fs::canonical(cwd.path()) / ".claude/crew/sent-1.md").string()) ||
                body.ends_with("FULL TEXT: " + (cwd.path() / ".claude/crew/sent-1.md").string()))
        << body;
    EXPECT_EQ(test::read_file(cwd.path() / ".claude/crew/sent-1.md"), numbered(40));
    EXPECT_EQ(sent[1].second["body"], whole);
    EXPECT_EQ(sent[1].second["urgency"], "urgent");

    EXPECT_EQ(run(get_meta(f.creds, "ws-1", "tarnkit-machine-b", "c1")), test::J(R"({"crew":{"branch":"x"}})"));
    // This lookup receives the queued error, which get_meta turns into an empty object.
    EXPECT_EQ(run(get_meta(f.creds, "ws-1", "tarnkit-machine-b", "c1")), Json::object());
}

}  // namespace
}  // namespace tarn::crew
