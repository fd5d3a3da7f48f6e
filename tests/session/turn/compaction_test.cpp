// Compaction notices: the notice each system line makes, the metadata it reads, and which notices a
// sequence of lines shows, in order.
#include <gtest/gtest.h>

#include "session/turn/compaction.hpp"
#include "support/testing.hpp"

namespace tarn::session {
namespace {

using test::J;

// The status text alone makes this a notice; on the tracker it also re-arms, so the next compacted
// notice can show again.
const char* const kCmpCompactingLine = R"({"type":"system","subtype":"status","status":"compacting"})";
// Both token counts and a trigger are present, so the notice carries figures and is posted at once
// instead of being held.
const char* const kCmpBoundaryFigures =
    R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"trigger":"auto","pre_tokens":180000,"post_tokens":20000}})";
// Without metadata the notice is the plain compacted text. The tracker holds it, since a richer
// one may follow.
const char* const kCmpBoundaryBare = R"({"type":"system","subtype":"compact_boundary"})";
// Makes the compacted text with the result as its details but no figures, so the tracker treats it
// as bare: it is dropped while another is held or after one was shown.
const char* const kCmpResultDone = R"({"type":"system","subtype":"status","compact_result":"success"})";
// The error text becomes the notice's details, and the level is error rather than info, which
// exempts it from the dropping that info notices get.
const char* const kCmpResultFailed =
    R"({"type":"system","subtype":"status","compact_result":"failed","compact_error":"prompt too long"})";
// Stands for any line that is not a system line: it makes no notice itself but releases a held
// one.
const char* const kCmpAssistant = R"({"type":"assistant","message":{"id":"m"}})";

const std::string kCmpFiguresMessage =
    std::string(kCompactedText) + " Trigger: auto. Context was 180000 tokens, now 20000.";

// Feeds the lines in order, then the end of output; one entry per posted notice, "@<n>" marking
// the line (1-based, "@end" for the end) before whose own work it was posted.
std::vector<std::string> compaction_posts(const std::vector<const char*>& lines) {
    // One tracker must live through the whole sequence, because whether a notice is held, dropped
    // or shown depends on the lines before it.
    CompactionTracker tracker;
    std::vector<std::string> posts;
    // A line can release a held notice and post its own, giving two entries with one number: a
    // bare boundary followed by Compacting yields "@2" twice, the compacted text first.
    for (size_t i = 0; i < lines.size(); ++i)
        for (auto& n : compaction_notices_for_line(tracker, J(lines[i])))
            posts.push_back(fmt::format("@{} {}", i + 1, n.message));
    // A notice still held after the last line comes out only here; without this call a sequence
    // ending in a bare boundary would show nothing.
    for (auto& n : compaction_notices_at_end(tracker)) posts.push_back("@end " + n.message);
    return posts;
}

// Must build the same "@<n> <message>" form as compaction_posts, since the two are compared as
// plain strings.
std::string compaction_at(int line, std::string_view message) { return fmt::format("@{} {}", line, message); }

// Checks each line by itself, with no tracker, so nothing here depends on order or on what was
// shown before.
TEST(Compaction, NoticeOfEachLine) {
    struct Case {
        const char* line;
        std::optional<CompactionNotice> notice;
    };
    const std::string compacted(kCompactedText);
    // The context sentence follows from the counts that are usable: both give "was 180000 tokens,
    // now 20000", only the earlier gives "was 5 tokens", only the later gives "is now 7 tokens". A
    // negative count such as -1 and a blank trigger count as absent, and a trigger is trimmed. A
    // compact_result that is not a string is passed over, so the status beside it still decides.
    const Case cases[] = {
        {kCmpCompactingLine, CompactionNotice{std::string(kCompactingText), "info", {}}},
        {kCmpBoundaryFigures, CompactionNotice{kCmpFiguresMessage, "info", {}}},
        {kCmpBoundaryBare, CompactionNotice{compacted, "info", {}}},
        {R"({"type":"system","subtype":"compact_boundary","compactMetadata":{"preTokens":5,"cumulativeDroppedTokens":9,"durationMs":40}})",
         CompactionNotice{compacted + " Context was 5 tokens.", "info",
                          "dropped from context since this session started: 9 tokens\nthis compaction took: 40 ms"}},
        {R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"trigger":"  ","post_tokens":7,"pre_tokens":-1}})",
         CompactionNotice{compacted + " Context is now 7 tokens.", "info", {}}},
        // The snake-case object wins over the camel-case one; a figure of the wrong type is absent.
        {R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"trigger":" manual ","pre_tokens":"9"},"compactMetadata":{"preTokens":1}})",
         CompactionNotice{compacted + " Trigger: manual.", "info", {}}},
        {kCmpResultDone, CompactionNotice{compacted, "info", "compact_result: success"}},
        {kCmpResultFailed, CompactionNotice{std::string(kCompactionFailedText), "error", "prompt too long"}},
        {R"({"type":"system","subtype":"status","compact_result":"failed"})",
         CompactionNotice{std::string(kCompactionFailedText), "error", {}}},
        {R"({"type":"system","subtype":"status","status":"idle"})", std::nullopt},
        {R"({"type":"system","subtype":"status","compact_result":3,"status":"compacting"})",
         CompactionNotice{std::string(kCompactingText), "info", {}}},
        {R"({"type":"system","subtype":"init"})", std::nullopt},
        {R"({"type":"system"})", std::nullopt},
        {R"({"type":"assistant","subtype":"compact_boundary"})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(compaction_notice(J(c.line)), c.notice) << c.line;
}

TEST(Compaction, CompactingThenFiguresShowsTwoNotices) {
    CompactionTracker tracker;
    std::vector<CompactionNotice> posted;
    // Three lines give two notices: the boundary's figures have already been shown when the
    // success result arrives, so that one is dropped.
    for (const char* line : {kCmpCompactingLine, kCmpBoundaryFigures, kCmpResultDone})
        for (auto& n : compaction_notices_for_line(tracker, J(line))) posted.push_back(n);
    for (auto& n : compaction_notices_at_end(tracker)) posted.push_back(n);
    // Stops the test on a wrong count, because the checks below index both entries.
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].message, kCompactingText);
    // The wording is spelled out instead of built from kCompactedText, so a change to that
    // constant fails here.
    EXPECT_EQ(posted[1].message,
              "Conversation compacted — earlier turns are now behind a summary. Nothing was deleted; the full "
              "transcript is still on disk. Trigger: auto. Context was 180000 tokens, now 20000.");
    // The transcript rows these become.
    EXPECT_EQ(json_compact(session_notice_row(posted[1].message, posted[1].level, posted[1].details)),
              json_compact(Json{{"role", "event"},
                                {"content", {{"type", "message"}, {"message", posted[1].message}, {"level", "info"}}}}));
}

TEST(Compaction, Sequences) {
    const std::string compacted(kCompactedText);
    const std::string compacting(kCompactingText);
    const std::string failed(kCompactionFailedText);
    // Has metadata but neither trigger nor token counts. A duration goes only into the details, so
    // the tracker holds this notice like a bare one.
    const char* duration_only =
        R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"duration_ms":12}})";
    struct Case {
        const char* name;
        std::vector<const char*> lines;
        std::vector<std::string> posts;
    };
    const Case cases[] = {
        {"bare boundary is released by the next non-system line, before its own work",
         {kCmpBoundaryBare, kCmpAssistant},
         {compaction_at(2, compacted)}},
        {"a value that is not an object releases it too", {kCmpBoundaryBare, "[1]"}, {compaction_at(2, compacted)}},
        {"a system line without a notice keeps it held", {kCmpBoundaryBare, R"({"type":"system","subtype":"init"})"},
         {"@end " + compacted}},
        {"held until the output ends", {kCmpBoundaryBare}, {"@end " + compacted}},
        {"the richer notice replaces a held bare one", {kCmpBoundaryBare, kCmpBoundaryFigures, kCmpAssistant},
         {compaction_at(2, kCmpFiguresMessage)}},
        {"a second bare notice is dropped while one is held", {kCmpBoundaryBare, kCmpResultDone, kCmpAssistant},
         {compaction_at(3, compacted)}},
        {"once shown, later info notices are dropped until the next Compacting",
         {kCmpBoundaryFigures, kCmpBoundaryBare, kCmpBoundaryFigures, kCmpAssistant},
         {compaction_at(1, kCmpFiguresMessage)}},
        {"Compacting releases the held notice first and re-arms",
         {kCmpBoundaryBare, kCmpCompactingLine, kCmpBoundaryFigures, kCmpCompactingLine, kCmpBoundaryBare},
         {compaction_at(2, compacted), compaction_at(2, compacting), compaction_at(3, kCmpFiguresMessage),
          compaction_at(4, compacting), "@end " + compacted}},
        {"failure shows even right after another notice",
         {kCmpCompactingLine, kCmpBoundaryFigures, kCmpResultFailed},
         {compaction_at(1, compacting), compaction_at(2, kCmpFiguresMessage), compaction_at(3, failed)}},
        {"failure releases a held notice first, which then blocks later info",
         {kCmpBoundaryBare, kCmpResultFailed, kCmpBoundaryFigures},
         {compaction_at(2, compacted), compaction_at(2, failed)}},
        {"failure with nothing held leaves later notices free",
         {kCmpResultFailed, kCmpBoundaryFigures},
         {compaction_at(1, failed), compaction_at(2, kCmpFiguresMessage)}},
        {"duration alone is no figure: held", {duration_only, kCmpAssistant}, {compaction_at(2, compacted)}},
        {"nothing without compaction lines", {kCmpAssistant, R"({"type":"result"})"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(compaction_posts(c.lines), c.posts) << c.name;
}

TEST(Compaction, NoticeRowAndLogLine) {
    // Details of nothing but whitespace leave the member out altogether. The comparison is on
    // text, so member order matters too.
    EXPECT_EQ(json_compact(session_notice_row("m", "warning", std::string("  \n"))),
              R"({"role":"event","content":{"type":"message","message":"m","level":"warning"}})");
    // Trimming only decides whether details are blank; the stored value keeps its spaces.
    EXPECT_EQ(json_compact(session_notice_row("m", "error", std::string(" d "))),
              R"({"role":"event","content":{"type":"message","message":"m","level":"error","details":" d "}})");
    EXPECT_EQ(compaction_log_line("s1", "hello"), "[tarnkit:agent] s1: hello");
}

}  // namespace
}  // namespace tarn::session
