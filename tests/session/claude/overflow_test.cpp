// Telling a refusal for size from other turn errors, its notice, and the in-place repair of a
// Claude conversation file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <vector>

#include "session/claude/overflow.hpp"
#include "session/claude/start.hpp"
#include "support/testing.hpp"

namespace tarn::session {
namespace overflow_tests {

// Tokens mode reads the figure before "tokens" as used and the one before "maximum" as the limit,
// in either order, so "250000 Tokens maximum" gives 250000 for both. Size mode splits at ">" and
// falls back to a figure after "max". Units ignore case and are powers of 1024 even when spelled
// MB or GB: 32 MB is 32 * 1024 * 1024 = 33554432.
TEST(Overflow, RefusalFiguresInBothModes) {
    // Expected where a limit overflows once its unit is applied: 99999999999 * 2^30 is about
    // 1.07e20, above the 1.8e19 that 64 bits hold, so the limit saturates instead of wrapping to a
    // small number.
    const uint64_t max64 = std::numeric_limits<uint64_t>::max();
    struct Case {
        std::string text;
        FigureMode mode;
        LimitFigures want;
    };
    const std::vector<Case> cases = {
        {"prompt is too long: 250000 tokens > 200000 maximum", FigureMode::tokens, {250000, 200000}},
        {"Prompt is too long: 250000 Tokens maximum", FigureMode::tokens, {250000, 250000}},
        {"limit 200000 maximum; sent 250000 tokens >", FigureMode::tokens, {250000, 200000}},
        {"no figures at all", FigureMode::tokens, {}},
        // A run too long for 64 bits is no number: the figure before it is the one used.
        {"3 x 99999999999999999999 tokens", FigureMode::tokens, {3, std::nullopt}},
        {"request 35 > 32 MB", FigureMode::size, {35, 33554432}},
        {"35 > 1 kib", FigureMode::size, {35, 1024}},
        {"35 > 2GB", FigureMode::size, {35, 2147483648ULL}},
        {"body 35 >", FigureMode::size, {35, std::nullopt}},
        {"> 12 bytes", FigureMode::size, {std::nullopt, 12}},
        {"max 2 GiB", FigureMode::size, {std::nullopt, 2147483648ULL}},
        {"too big > ; max 3 mb", FigureMode::size, {std::nullopt, 3145728}},
        {"over 99999999999 gb", FigureMode::size, {std::nullopt, std::nullopt}},
        {"max 99999999999 gb", FigureMode::size, {std::nullopt, max64}},
    };
    for (const auto& c : cases) {
        auto got = limit_figures(c.text, c.mode);
        EXPECT_EQ(got.used, c.want.used) << c.text;
        EXPECT_EQ(got.limit, c.want.limit) << c.text;
    }
}

namespace fs = std::filesystem;

// Creates the parent directories first, so a test can name a conversation file in a project
// directory that does not exist yet.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    test::write_file(p, text);
}

std::string read(const fs::path& p) { return test::read_file(p); }

// Parses without exceptions and drops lines that are not JSON, blank ones included, so indexes and
// sizes taken from the result count parseable records and not lines of the file.
std::vector<Json> records(const fs::path& p) {
    std::vector<Json> out;
    std::istringstream in(read(p));
    for (std::string line; std::getline(in, line);)
        if (Json v = Json::parse(line, nullptr, false); !v.is_discarded()) out.push_back(std::move(v));
    return out;
}

// Content may be a plain string or an array of typed parts, the two shapes a user message takes in
// these tests. The isSidechain key is left out altogether unless asked for, so ordinary turns also
// cover its absence.
std::string user_line(const std::string& uuid, const Json& content, bool sidechain = false) {
    Json r = {{"type", "user"}, {"uuid", uuid}, {"message", {{"role", "user"}, {"content", content}}}};
    if (sidechain) r["isSidechain"] = true;
    return r.dump() + "\n";
}

// Starts from an error result and assigns the given members over it, so a case can add keys such
// as "error" or replace one of the defaults.
Json result_line(Json members) {
    Json line = {{"type", "result"}, {"is_error", true}};
    for (auto& [k, v] : members.items()) line[k] = v;
    return line;
}

TEST(Overflow, DetectsRefusalsForSizeAndNothingElse) {
    // The JSON object sits between a prefix and trailing words, so parsing the whole string would
    // fail; the detector has to cut the object out to reach its type and message.
    const std::string big = R"(API Error: 413 {"type":"error","error":{"type":"request_too_large","message":"Request exceeds the maximum size: 35 > 32 MB"}} trailing words)";
    struct Case {
        const char* name;
        Json line;
        std::optional<OverflowFinding> want;
    };
    const std::vector<Case> cases = {
        {"tokens phrase with figures", result_line({{"result", "prompt is too long: 250000 tokens > 200000 maximum"}}),
         OverflowFinding{FigureMode::tokens, {250000, 200000}}},
        {"capitalised phrase", result_line({{"result", "Prompt is too long"}}),
         OverflowFinding{FigureMode::tokens, {}}},
        {"embedded JSON in the result text", result_line({{"result", big}}),
         OverflowFinding{FigureMode::size, {35, 33554432}}},
        {"structured error object",
         result_line({{"result", "x"}, {"error", {{"type", "request_too_large"}, {"message", "max 2 GiB"}}}}),
         OverflowFinding{FigureMode::size, {std::nullopt, 2147483648ull}}},
        // A typed error of another kind goes straight to the phrases; the result's JSON is not read.
        {"other type skips embedded JSON", result_line({{"result", big}, {"error", {{"type", "overloaded"}}}}),
         std::nullopt},
        {"size phrase", result_line({{"result", "HTTP 413: Payload Too Large"}}), OverflowFinding{FigureMode::size, {}}},
        {"unrelated error", result_line({{"result", "rate limited, try again"}}), std::nullopt},
        {"broken embedded JSON", result_line({{"result", "oops {\"type\": "}}), std::nullopt},
    };
    // The detector gets both the whole record and its result text. The comparison covers mode and
    // figures together, and nullopt means the error is not a refusal for size; a refusal without
    // figures is still a finding, with both figures empty.
    for (const auto& c : cases) {
        auto error = json_str(c.line, "result").value_or("");
        EXPECT_EQ(overflow_detect(c.line, error), c.want) << c.name;
    }
}

// The mode picks the sentence and the unit word, and the parenthesis depends on which figures are
// present: both, used alone, limit alone, or no parenthesis when neither is known. The texts are
// compared whole, so any rewording must be repeated here.
TEST(Overflow, NoticeNamesTheFiguresItHas) {
    const std::string tok = "this session could not send its request: the conversation grew past the provider's "
                            "context limit";
    const std::string size = "this session could not send its request: it grew past the size the provider accepts, "
                             "which accumulated images and attachments are the usual cause of";
    EXPECT_EQ(overflow_notice_text({FigureMode::tokens, {250000, 200000}}),
              tok + " (250000 tokens against a limit of 200000)");
    EXPECT_EQ(overflow_notice_text({FigureMode::size, {35, std::nullopt}}), size + " (35 bytes)");
    EXPECT_EQ(overflow_notice_text({FigureMode::size, {std::nullopt, 1024}}), size + " (the limit is 1024 bytes)");
    EXPECT_EQ(overflow_notice_text({FigureMode::tokens, {}}), tok);
}

class Repair : public ::testing::Test {
protected:
    // Declared before projects and file because members initialise in declaration order and those
    // paths are built from it. The fixture is constructed anew for each test, so no conversation
    // file carries over.
    test::TempDir tmp;
    fs::path projects = tmp.path() / "projects";
    std::string workdir = "/work/my.project";
    // The directory name is the working directory with each slash and dot turned into a dash:
    // /work/my.project becomes -work-my-project. The file name is the resume id plus .jsonl.
    fs::path file = projects / "-work-my-project" / "conv-1.jsonl";
    Json meta = {{"claudeResumeId", "conv-1"}, {"path", workdir}};
};

// Builds a file mixing real turns with lines that must not count as turns, repairs it, then checks
// the old bytes, the two appended records, the summary text and a second repair, in that order.
TEST_F(Repair, AppendsABoundaryAndASummaryOfTheLastTurns) {
    std::string text;
    for (int i = 1; i <= 29; ++i) text += user_line(fmt::format("u{}", i), fmt::format("turn {}", i));
    text += user_line("side", "a sidechain turn", true);
    text += user_line("blank", "   ");
    // The newest turn is an array of parts whose text is 500 characters over the 2000 the summary
    // keeps of a turn; the image part adds nothing to that turn's line.
    text += user_line("u30", Json::array({Json{{"type", "text"}, {"text", std::string(2500, 'x')}},
                                          Json{{"type", "image"}}}));
    text += "not json\n\n";
    // The last record supplies what the boundary needs: its uuid becomes logicalParentUuid, and
    // cwd, gitBranch, sessionId and version are carried over.
    Json last = {{"type", "assistant"},  {"uuid", "a-last"}, {"cwd", workdir}, {"sessionId", "conv-1"},
                 {"version", "2.0.1"},   {"gitBranch", "main"}, {"message", {{"content", "ok"}}}};
    text += last.dump() + "\n";
    write(file, text);

    auto outcome = claude_transcript_repair("s1", meta, projects);
    auto* done = std::get_if<RepairDone>(&outcome);
    // The streamed text is evaluated only when the assertion fails, so std::get does not throw on
    // a successful repair.
    ASSERT_NE(done, nullptr) << std::get<RepairError>(outcome).text;
    // 29 numbered turns, the sidechain turn, the blank turn, u30 and the assistant record make 33;
    // the "not json" line and the empty line are not records.
    EXPECT_EQ(done->records_before, 33u);
    EXPECT_EQ(done->turns_kept, 25u);

    const std::string after = read(file);
    ASSERT_EQ(after.substr(0, text.size()), text);  // only appended to
    auto recs = records(file);
    ASSERT_EQ(recs.size(), 35u);
    // With 33 records before the repair, index 33 is the boundary and 34 the summary.
    const Json& b = recs[33];
    const Json& s = recs[34];
    const std::vector<std::string> keys_b = {"cwd", "gitBranch", "sessionId", "version", "type", "subtype",
                                             "content", "level", "isMeta", "isSidechain", "uuid", "parentUuid",
                                             "logicalParentUuid", "timestamp", "compactMetadata"};
    // Comparing vectors pins the order of the keys as well as their presence, with the four
    // carried-over keys first.
    EXPECT_EQ(test::keys_of(b), keys_b);
    EXPECT_EQ(b["subtype"], "compact_boundary");
    // The boundary has a null parentUuid, which starts a new chain, and keeps its link to the old
    // conversation only in logicalParentUuid. The summary then hangs from the boundary, so the
    // order of the two records matters.
    EXPECT_TRUE(b["parentUuid"].is_null());
    EXPECT_EQ(b["logicalParentUuid"], "a-last");
    EXPECT_EQ(b["uuid"], done->boundary_uuid);
    EXPECT_EQ(b["compactMetadata"]["preservedMessages"]["uuids"], Json::array({done->summary_uuid}));
    EXPECT_EQ(s["parentUuid"], done->boundary_uuid);
    EXPECT_EQ(s["uuid"], done->summary_uuid);
    EXPECT_EQ(s["isCompactSummary"], true);
    EXPECT_EQ(s["timestamp"], b["timestamp"]);
    EXPECT_TRUE(std::regex_match(s["timestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

    const std::string summary = s["message"]["content"];
    // The sidechain and blank turns are left out of the total, giving 29 + 1 = 30. Keeping the
    // last 25 drops turns 1 to 5, so turn 6 is the oldest one quoted.
    EXPECT_NE(summary.find("it is the last 25 of 30 turns the user typed"), std::string::npos);
    EXPECT_EQ(summary.find("user: turn 5\n"), std::string::npos);
    EXPECT_NE(summary.find("user: turn 6\n"), std::string::npos);
    EXPECT_NE(summary.find("user: " + std::string(2000, 'x') + " … [+500 chars]\n"), std::string::npos);
    EXPECT_EQ(summary.find("sidechain"), std::string::npos);
    EXPECT_NE(summary.find("Read it at " + file.string() + " if you need"), std::string::npos);

    // A second overflow meets the summary: nothing more is written.
    EXPECT_TRUE(std::holds_alternative<RepairAlreadyCompacted>(claude_transcript_repair("s1", meta, projects)));
    // Comparing the full text also catches a rewrite that would leave the record count unchanged.
    EXPECT_EQ(read(file), after);
}

TEST_F(Repair, AConversationWithoutUserTurnsIsStillRepaired) {
    // A system record is no user turn, but it has the uuid that the boundary needs as its logical
    // parent, so the repair goes through with an empty list of turns.
    write(file, Json{{"type", "system"}, {"uuid", "only"}}.dump() + "\n");
    auto outcome = claude_transcript_repair("s1", meta, projects);
    ASSERT_TRUE(std::holds_alternative<RepairDone>(outcome));
    EXPECT_NE(records(file).back()["message"]["content"].get<std::string>().find("the last 0 of 0 turns"),
              std::string::npos);
}

TEST_F(Repair, ErrorsNameWhatIsMissingAndWriteNothing) {
    struct Case {
        const char* name;
        Json meta;
        std::optional<std::string> content;  // the conversation file's text, when there is one
        std::string want;
    };
    const std::vector<Case> cases = {
        {"no resume id", Json{{"path", workdir}}, std::nullopt, "s1 has no transcript yet — no agent has answered it"},
        {"no file", meta, std::nullopt, "no transcript on disk for s1 (resume id conv-1)"},
        {"no record", meta, "garbage\n\n", fmt::format("{} holds no parseable record", file.string())},
        {"no uuid", meta, "{\"type\":\"user\"}\n",
         fmt::format("the last record in {} has no uuid to hang a boundary from", file.string())},
    };
    for (const auto& c : cases) {
        // Clears what the previous case wrote; a conversation file left behind would turn a case
        // that expects no file into one that finds it.
        fs::remove_all(projects);
        fs::create_directories(projects);
        if (c.content) write(file, *c.content);
        auto outcome = claude_transcript_repair("s1", c.meta, projects);
        auto* error = std::get_if<RepairError>(&outcome);
        ASSERT_NE(error, nullptr) << c.name;
        EXPECT_EQ(error->text, c.want) << c.name;
        if (c.content) {
            // A failed repair must leave the file byte for byte as it was, even when the error
            // comes after the file has been read.
            EXPECT_EQ(read(file), *c.content) << c.name;
        }
    }
    // Having no projects directory at all is reported in the same words as a file that is not
    // there.
    EXPECT_EQ(std::get<RepairError>(claude_transcript_repair("s1", meta, std::nullopt)).text,
              "no transcript on disk for s1 (resume id conv-1)");
}

// The resume id comes from a shared document: an id that is not one file name must not steer the
// append anywhere, even where the file it names exists.
TEST_F(Repair, AResumeIdThatIsNotOneFileNameOpensNothing) {
    // Seen from projects/-work-my-project, the id ../../victim resolves to exactly this file, so
    // an unchecked id would find a valid record here and append to it.
    const fs::path victim = projects.parent_path() / "victim.jsonl";
    const std::string victim_text = Json{{"type", "user"}, {"uuid", "v1"}}.dump() + "\n";
    write(victim, victim_text);
    fs::create_directories(projects / "-work-my-project");
    write(projects / "-work-my-project" / "x.jsonl", victim_text);
    // The explicit length 3 keeps the zero byte inside the last id; built from the literal alone,
    // the string would end at "a". Each refused id gets the same message as a missing file, with
    // the id repeated in it.
    for (std::string id : {std::string("../../victim"), std::string("../victim"), std::string(""), std::string("."),
                           std::string(".."), std::string("a\\b"), std::string("a\0b", 3)}) {
        Json m = {{"claudeResumeId", id}, {"path", workdir}};
        auto outcome = claude_transcript_repair("s1", m, projects);
        auto* error = std::get_if<RepairError>(&outcome);
        ASSERT_NE(error, nullptr) << id;
        EXPECT_EQ(error->text, fmt::format("no transcript on disk for s1 (resume id {})", id));
    }
    EXPECT_EQ(read(victim), victim_text);
    EXPECT_FALSE(resume_id_is_file_name("../../victim"));
    EXPECT_TRUE(resume_id_is_file_name("0f3c-conv"));
    // An id the agent would read as one of its options never reaches its command line.
    EXPECT_FALSE(resume_id_is_file_name("--permission-mode"));
    // The --resume flag itself must be absent, since leaving it without a value would make the
    // next argument its id.
    const auto args = claude_base_args("p", std::string("--dangerously-skip-permissions"), false);
    EXPECT_EQ(std::find(args.begin(), args.end(), "--resume"), args.end());
    const auto ok = claude_base_args("p", std::string("0f3c-conv"), false);
    EXPECT_NE(std::find(ok.begin(), ok.end(), "0f3c-conv"), ok.end());
}

TEST_F(Repair, AWorkingDirectoryTheSlugMissesIsFoundByScan) {
    // This directory name has a dash for the colon and for each backslash of the Windows path,
    // hence the two dashes after C.
    const fs::path elsewhere = projects / "C--Users-me-proj" / "conv-1.jsonl";
    write(elsewhere, user_line("u1", "hello"));
    Json m = {{"claudeResumeId", "conv-1"}, {"path", "C:\\Users\\me\\proj"}};
    EXPECT_EQ(claude_transcript_find(projects, "C:\\Users\\me\\proj", "conv-1"), elsewhere);
    ASSERT_TRUE(std::holds_alternative<RepairDone>(claude_transcript_repair("s1", m, projects)));
    // One original record plus boundary and summary make 3, which shows that the append went to
    // the file that was found and not to a new one under another directory name.
    EXPECT_EQ(records(elsewhere).size(), 3u);
}

TEST(Overflow, UuidsAreRandomVersionFour) {
    // The third group must start with 4, the version, and the fourth with 8, 9, a or b, which are
    // the hex digits whose top two bits are the variant 10.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::string a = uuid_new();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, uuid_new());
}

}  // namespace overflow_tests
}  // namespace tarn::session
