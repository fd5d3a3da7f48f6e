// Reading one session folder of a bundle or legacy store into its record: the fallbacks of each
// member, the inbox in either form, and the refusals that name the file and line at fault.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "skills/bundles/legacy.hpp"
#include "support/testing.hpp"

namespace tarn::skills {
namespace {

using test::J;
using test::TempDir;

// Creates missing parents too, so a name may be a nested path, such as a session inside a store.
// The folder's last name matters: the reader takes it as the session's id.
std::filesystem::path session_folder(const TempDir& dir, const std::string& name, std::string_view session_json) {
    const auto folder = dir / name;
    std::filesystem::create_directories(folder);
    test::write_file(folder / "session.json", session_json);
    return folder;
}

TEST(LegacySessionRead, MembersFallBackByTheirRules) {
    TempDir dir;
    auto folder = session_folder(dir, "s1", R"({"createdAt":-5,"directory":"/w","machineId":7,"claudeResumeId":"  ",
        "metadata":{"claudeSessionId":"c-1","path":"/w"},"lastActivityAt":12,"omitted":null})");
    auto r = legacy_session_read(folder);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->session_id, "s1");
    // A negative time becomes 0 and a machine id that is a number becomes empty: a member of the
    // wrong kind falls back and does not fail the whole session.
    EXPECT_EQ(r->created_at, 0u);
    EXPECT_EQ(r->directory, "/w");
    EXPECT_EQ(r->machine_id, "");
    EXPECT_FALSE(r->claude_resume_id);  // blanks mean none, even with the metadata's id
    EXPECT_EQ(r->last_activity_at, 12u);
    // A null "omitted" counts as none, and so does a config.json that is not there.
    EXPECT_FALSE(r->omitted || r->config);
    EXPECT_TRUE(r->inbox_events.empty());
    // The path is filled in although no transcript was written, so a caller must not take it as
    // proof that the file exists.
    EXPECT_EQ(r->messages_path, folder / "messages.jsonl");

    // Here claudeResumeId is absent, not blank, so the metadata's id is used, with its blanks
    // trimmed. A createdAt of 1.5 is not a whole number and becomes 0.
    folder = session_folder(dir, "s2", R"({"sessionId":"s2","createdAt":1.5,"metadata":{"claudeSessionId":" c-2 "},
        "omitted":{"deliberate":true,"bytes":9}})");
    // The config may be any valid JSON value, not only an object.
    test::write_file(folder / "config.json", "[1]");
    // Both inbox forms: only the lines are read. A bare message given as a line stays as it is.
    test::write_file(folder / "inbox.jsonl", "{\"body\":\"hi\"}\n\n{\"kind\":\"read\",\"message\":1}\n");
    // This text would fail to parse, so a successful read proves that the array form is ignored
    // once the line form exists.
    test::write_file(folder / "inbox.json", "not even json");
    r = legacy_session_read(folder);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->created_at, 0u);
    EXPECT_EQ(r->claude_resume_id, "c-2");
    EXPECT_EQ(r->config, J("[1]"));
    EXPECT_EQ(r->omitted, J(R"({"deliberate":true,"bytes":9})"));
    EXPECT_EQ(r->inbox_events, (std::vector<Json>{J(R"({"body":"hi"})"), J(R"({"kind":"read","message":1})")}));

    folder = session_folder(dir, "s3", "{}");
    // In the array form a bare message is wrapped in an "add" event, while one that already is
    // such an event stays as it is. A "kind" of 3 is not a string, so the third entry counts as a
    // bare message and is wrapped whole.
    test::write_file(folder / "inbox.json", R"([{"body":"bare"},{"kind":"add","message":{"body":"m"}},{"kind":3,"message":1}])");
    r = legacy_session_read(folder);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->inbox_events, (std::vector<Json>{J(R"({"kind":"add","message":{"body":"bare"}})"),
                                                  J(R"({"kind":"add","message":{"body":"m"}})"),
                                                  J(R"({"kind":"add","message":{"kind":3,"message":1}})")}));
}

TEST(LegacySessionRead, RefusalsNameWhatIsWrong) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* session_json;
        const char* file;  // another file of the folder, with its text
        const char* text;
        std::string expected;  // after "<folder>"
    } cases[] = {
        {"X", R"({"sessionId":"Y"})", nullptr, nullptr,
         R"(: sessionId is "Y" but the directory is named "X" — refusing rather than guessing which is the real id)"},
        {"arr", "[1]", nullptr, nullptr, "/session.json: expected a JSON object"},
        {"lines", "{}", "inbox.jsonl", "{}\n  \n{broken\n", "/inbox.jsonl:3: "},
        {"obj", "{}", "inbox.json", "{}", "/inbox.json: expected a JSON array of inbox messages, found an object"},
        {"cfg", "{}", "config.json", "{", "/config.json: "},
    };
    for (const Case& c : cases) {
        auto folder = session_folder(dir, c.name, c.session_json);
        if (c.file) test::write_file(folder / c.file, c.text);
        auto r = legacy_session_read(folder);
        ASSERT_FALSE(r) << c.name;
        // Only the start is compared, since the parser's own words follow the file name.
        EXPECT_TRUE(r.error().message.starts_with(folder.string() + c.expected)) << r.error().message;
    }
    auto missing = legacy_session_read(dir / "none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with((dir / "none" / "session.json").string() + ": "));

    // A session.json planted as a link to a file elsewhere is not read through.
    std::filesystem::create_directories(dir / "linked");
    // The target is a valid session, so the link alone can be the reason for the refusal.
    test::write_file(dir / "elsewhere.json", "{}");
    std::filesystem::create_symlink(dir / "elsewhere.json", dir / "linked" / "session.json");
    EXPECT_FALSE(legacy_session_read(dir / "linked"));
}

TEST(LegacyScan, SummaryCountsSessionsAndTheirTranscripts) {
    TempDir dir;
    const auto store = dir / "proj" / ".quarn";
    session_folder(dir, "proj/.quarn/s1", "{}");
    // Five bytes of transcript, and the total below is exactly 5: the size of session.json is not
    // counted.
    test::write_file(store / "s1" / "messages.jsonl", "12345");
    session_folder(dir, "proj/.quarn/s2", "{}");
    // A folder without a session.json is no session, so it adds nothing to the count and is left
    // out of the list of folders.
    std::filesystem::create_directories(store / "empty");
    test::write_file(store / "MIGRATED-TO-TARNKIT.json", R"({"workspace":"ws-1","sessions":[{"sid":"s1"}]})");
    // The second root lies inside the first, so both lead to the same store; it must be counted
    // once. The marker file makes that store count as migrated, with the one session it lists.
    const Json j = legacy_scan_json(legacy_scan_summary({dir.path().string(), (dir / "proj").string()}));
    EXPECT_EQ(json_compact(j),
              fmt::format(R"({{"installed":true,"stores":1,"sessions":2,"bytes":5,"migratedStores":1,)"
                          R"("migratedSessions":1,"storePaths":["{}"]}})",
                          std::filesystem::canonical(store).string()));
    auto dirs = legacy_session_dirs(store);
    ASSERT_TRUE(dirs);
    EXPECT_EQ(*dirs, (std::vector<std::filesystem::path>{store / "s1", store / "s2"}));
}

}  // namespace
}  // namespace tarn::skills
