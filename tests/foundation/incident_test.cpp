/*
 * Follows an incident from its text to the ledger on disk: secrets are blanked out, each recording
 * is merged into the entry of its cause, and the result is read back through incidents_load or as
 * raw JSON. Tests that touch the ledger first build a LedgerHome, which points TARN_HOME at a
 * temporary folder, so they share no entries. Recording also writes the text to stderr, which is
 * why it is captured. The last test has four processes record into one ledger together.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json.hpp"
#include "foundation/incident.hpp"
#include "support/forked.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

// The order of the members matters: home is built from dir's path, so dir must come first.
// Destruction runs the other way, so the variable's guard goes before the folder it names.
struct LedgerHome {
    test::TempDir dir;
    test::ScopedEnv home{"TARN_HOME", dir.path().string()};
    std::filesystem::path file() const { return dir.path() / "incidents.json"; }
};

TEST(IncidentRedact, Cases) {
    // 30 characters mixing letters and digits, which is redacted without any marker before it. The
    // 30 letters below have no digit and stay, so length alone does not make a secret.
    const std::string mixed30 = "abc123def456ghi789jkl012mno345";
    const std::string letters30(30, 'q');
    // 40 characters without a digit, so the rule for mixed letters and digits cannot be what
    // redacts it.
    const std::string jwt = "eyJ" + std::string(37, 'a');
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Authorization: Bearer abc.def.ghi more", "Authorization: Bearer <redacted> more"},
        {"GET /x?user=a&password=hunter2&next=1", "GET /x?user=a&password=<redacted>&next=1"},
        {"token= space stays", "token= space stays"},
        {"Bearer ", "Bearer "},
        // Every marked value goes, in whatever order the markers stand in the text.
        {"password=p1 key=k1", "password=<redacted> key=<redacted>"},
        {"(secret='s' token=\"t\")", "(secret='s' token=\"t\")"},
        {"(secret=s) x", "(secret=<redacted>) x"},
        {"word " + letters30 + " end", "word " + letters30 + " end"},
        {"id " + mixed30 + ", x", "id <redacted>, x"},
        {jwt, "<redacted>"},
        {"src/some/very/long/relative/path/file9.cpp", "src/some/very/long/relative/path/file9.cpp"},
        {"alpha1-bravo2charlie-delta3echo", "alpha1-bravo2charlie-delta3echo"},
        {"two-parts1234567890abcdefgh", "<redacted>"},
        {"", ""},
        // Secret-named JSON members, at any depth and in any case, also ending a longer name.
        {R"(body {"token":"s1","password" : "s2","user":"u"})",
         R"(body {"token":"<redacted>","password" : "<redacted>","user":"u"})"},
        {R"({"a":{"b":[{"apiKey":"k"}]},"Authorization":"x y","client_secret":"c","empty":""})",
         R"({"a":{"b":[{"apiKey":"<redacted>"}]},"Authorization":"<redacted>","client_secret":"<redacted>",)"
         R"("empty":""})"},
        {R"({"secret":"a\"b","next":"keep"})", R"({"secret":"<redacted>","next":"keep"})"},
        // JSON quoted inside a JSON string, as a server's error body sits in a log line.
        {R"({"error":"{\"token\":\"s3\"}"})", R"({"error":"{\"token\":\"<redacted>\"}"})"},
        // Only member values: the word as a value, a non-string value and a cut-off text stay.
        {R"(["token","x"] {"token":42} {"note":"token"} {"token":"unterminated)",
         R"(["token","x"] {"token":42} {"note":"token"} {"token":"unterminated)"},
        {R"({"tokens":3,"max_tokens":"9"})", R"({"tokens":3,"max_tokens":"9"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(incident_redact(c.in), c.out) << c.in;
}

TEST(IncidentRecord, CountsRaisesSeverityAndRedacts) {
    LedgerHome h;
    incident_record("mesh.connect.failed", IncidentSeverity::Warn, "one");
    incident_record("mesh.connect.failed", IncidentSeverity::Broken, "two");
    testing::internal::CaptureStderr();
    incident_record("mesh.connect.failed", IncidentSeverity::Warn, "refused: Bearer abc.def.ghi");
    const std::string logged = testing::internal::GetCapturedStderr();
    // The log line is redacted like the stored text, so a secret does not reach stderr either.
    EXPECT_EQ(logged, "refused: Bearer <redacted>\n");
    auto entries = incidents_load();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].count, 3u);
    // The entry keeps the worst severity seen: the third recording was only Warn and does not
    // lower it, though its text replaces the last one.
    EXPECT_EQ(entries[0].severity, IncidentSeverity::Broken);
    EXPECT_EQ(entries[0].last_text, "refused: Bearer <redacted>");
    EXPECT_LE(entries[0].first_ms, entries[0].last_ms);
    incident_record("mesh.connect.failed", IncidentSeverity::Unknown, "x");
    // Unknown ranks above Broken, so it raises the entry once more.
    EXPECT_EQ(incidents_load()[0].severity, IncidentSeverity::Unknown);
    auto doc = json_parse(test::read_file(h.file()));
    ASSERT_TRUE(doc);
    // Pins the member names on disk and their order, which a reader of the JSON depends on.
    EXPECT_EQ(test::keys_of((*doc)["incidents"][0]),
              (std::vector<std::string>{"cause", "severity", "count", "firstMs", "lastMs", "lastText"}));
}

TEST(IncidentRecord, KeepsNewestFiftyCausesAndClipsText) {
    LedgerHome h;
    testing::internal::CaptureStderr();
    // Fills the ledger to its limit of fifty, so that each new cause from here on pushes one out.
    for (int i = 0; i < 50; ++i) incident_record("cause." + std::to_string(i), IncidentSeverity::Warn, "t");
    incident_record("cause.0", IncidentSeverity::Warn, "again");  // updated, but still the oldest
    incident_record("cause.50", IncidentSeverity::Warn, std::string(300, 'x'));
    // Byte 240 falls inside the two-byte "é" that starts at byte 239.
    incident_record("cause.51", IncidentSeverity::Warn, std::string(239, 'y') + "é tail");
    testing::internal::GetCapturedStderr();
    auto entries = incidents_load();
    ASSERT_EQ(entries.size(), 50u);
    // Age goes by when a cause was first recorded, not last updated. cause.50 pushes out cause.0
    // in spite of its update, and cause.51 pushes out cause.1, which leaves cause.2 in front.
    EXPECT_EQ(entries.front().cause, "cause.2");
    EXPECT_EQ(entries[48].last_text, std::string(240, 'x') + "…");
    // Cutting at byte 240 would keep half of the "é", so the cut steps back to byte 239 before the
    // "…" is added.
    EXPECT_EQ(entries[49].last_text, std::string(239, 'y') + "…");
}

TEST(IncidentLoad, ReadingRules) {
    LedgerHome h;
    // No file has been written yet: a missing ledger reads as empty, as does the malformed one
    // below.
    EXPECT_TRUE(incidents_load().empty());
    test::write_file(h.file(), "not json");
    EXPECT_TRUE(incidents_load().empty());
    test::write_file(h.file(), R"({"incidents":[{"count":3},{"cause":"a","lastMs":7,"severity":"bad"}]})");
    auto entries = incidents_load();
    // The entry without a cause is skipped. The other one stays with defaults: a missing firstMs
    // takes the 7 of lastMs, a missing count is 0, and a severity word that is not known reads as
    // Unknown.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first_ms, 7u);
    EXPECT_EQ(entries[0].count, 0u);
    EXPECT_EQ(entries[0].severity, IncidentSeverity::Unknown);
    // A damaged ledger is replaced by a valid one at the next recording.
    test::write_file(h.file(), "{\"incidents\": [");
    testing::internal::CaptureStderr();
    incident_record("a", IncidentSeverity::Ok, "x");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(incidents_load().size(), 1u);
}

// A recording reads the ledger, changes it and writes it back. If two processes overlapped in
// that, one would overwrite the other's change and a count would come out short.
TEST(IncidentRecord, ProcessesRecordingAtOnceLoseNothing) {
    LedgerHome h;
    constexpr int kEach = 25;
    auto out = test::run_forked_together(4, [](int i) {
        for (int n = 0; n < kEach; ++n) {
            incident_record("shared", IncidentSeverity::Warn, "p" + std::to_string(i));
            incident_record("own." + std::to_string(i), IncidentSeverity::Warn, "x");
        }
        return std::string("ok");
    });
    for (const auto& o : out) EXPECT_EQ(o, "ok");
    auto doc = json_parse(test::read_file(h.file()));
    ASSERT_TRUE(doc) << "the ledger is not valid JSON";
    auto entries = incidents_load();
    // One shared cause and one for each of the four processes, far below the limit of fifty, so no
    // entry is dropped for age.
    ASSERT_EQ(entries.size(), 5u);
    // "shared" gets 4 * 25 = 100 recordings, and each "own." cause gets 25.
    for (const auto& e : entries) EXPECT_EQ(e.count, e.cause == "shared" ? 4u * kEach : uint32_t(kEach)) << e.cause;
}

}  // namespace
}  // namespace tarn
