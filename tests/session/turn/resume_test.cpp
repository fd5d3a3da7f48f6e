// The ledger of cut-off turns on disk, the decision to continue or refuse one, and the reading of
// a transcript's last turn.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "session/turn/ledger.hpp"
#include "session/turn/resume.hpp"
#include "session/session_fixture.hpp"
#include "support/testing.hpp"

namespace tarn::session {
namespace {

namespace fs = std::filesystem;

// In a folder of this process's own, so that two runs of the suite at once never share one.
fs::path fresh_dir(const std::string& name) {
    static test::TempDir root;
    fs::path d = root / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
}

TEST(TurnLedger, ParsesWhatItWritesAndRejectsWhatItCannotTrust) {
    auto store = interruptions_parse(R"({"version": 3, "extra": 1, "sessions": {
        "b": {"cause": "daemon-stop", "at_ms": 5, "junk": true},
        "a": {"cause": "unanswered-turn", "at_ms": 7, "attempts": 1}}})");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->version, 3u);
    EXPECT_EQ(store->sessions.at("b"), (Interruption{InterruptionCause::daemon_stop, 5, 0}));
    const std::string text = interruptions_render(*store);
    EXPECT_LT(text.find("\"a\""), text.find("\"b\""));  // byte order of ids
    EXPECT_NE(text.find("\n  \"sessions\""), std::string::npos);  // two-space indent
    auto again = interruptions_parse(text);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->sessions, store->sessions);

    const char* bad[] = {
        "not json",
        "[]",
        R"({"sessions": {"a": {"cause": "exploded", "at_ms": 1}}})",
        R"({"sessions": {"a": {"cause": "hibernated"}}})",
        R"({"sessions": {"a": {"cause": "hibernated", "at_ms": -1}}})",
        R"({"sessions": {"a": {"cause": "hibernated", "at_ms": 1, "attempts": 4294967296}}})",
        R"({"sessions": []})",
    };
    for (const char* text : bad) EXPECT_FALSE(interruptions_parse(text)) << text;
    auto cause = interruption_cause_parse("exploded");
    ASSERT_FALSE(cause);
    EXPECT_NE(cause.error().message.find("'exploded'"), std::string::npos);
    EXPECT_NE(cause.error().message.find("unanswered-turn"), std::string::npos);
}

TEST(TurnLedger, RecordKeepsAttemptsAndADamagedFileReadsEmpty) {
    const fs::path dir = fresh_dir("ledger-record");
    const fs::path file = interruptions_path(dir);

    interruption_clear(dir, "nobody");
    EXPECT_FALSE(fs::exists(file));  // nothing removed, nothing written

    write(file, R"({"version": 3, "sessions": {"s": {"cause": "process-gone", "at_ms": 10, "attempts": 1}}})");
    interruption_record(dir, "s", InterruptionCause::hibernated, 20);
    auto store = interruptions_load(dir);
    EXPECT_EQ(store.version, 3u);
    EXPECT_EQ(store.sessions.at("s"), (Interruption{InterruptionCause::hibernated, 20, 1}));

    interruption_record(dir, "t", InterruptionCause::daemon_stop, 5);
    auto sorted = interruptions_sorted(dir);
    ASSERT_EQ(sorted.size(), 2u);
    EXPECT_EQ(sorted[0].first, "t");
    interruption_clear(dir, "s");
    EXPECT_EQ(interruption_ids(dir), std::set<std::string>{"t"});

    write(file, "{\"sessions\": {\"t\": {\"cause\":");
    EXPECT_TRUE(interruptions_load(dir).sessions.empty());
    interruption_record(dir, "u", InterruptionCause::unanswered_turn, 1);
    EXPECT_EQ(interruption_ids(dir), std::set<std::string>{"u"});
}

// An agent that died holding the continue of a refusal for size leaves that refusal owed, with
// its count; an agent that answered leaves standing only what was recorded after its answer.
TEST(TurnLedger, OverflowCauseKeptAndLaterRecordsOutliveAnEarlierAnswer) {
    const fs::path dir = fresh_dir("ledger-keep");
    using C = InterruptionCause;
    struct Case {
        C before;
        bool keep;
        C after;
    };
    const Case cases[] = {
        {C::context_overflow, true, C::context_overflow},
        {C::context_overflow, false, C::process_gone},
        {C::hibernated, true, C::process_gone},  // only a refusal for size is kept
    };
    for (const auto& c : cases) {
        interruption_clear(dir, "s");
        interruption_record(dir, "s", c.before, 10);
        auto raised = interruptions_load(dir);
        raised.sessions.at("s").attempts = 1;
        ASSERT_TRUE(interruptions_save(dir, raised));
        EXPECT_EQ(interruption_record(dir, "s", C::process_gone, 20, c.keep), c.after);
        EXPECT_EQ(interruptions_load(dir).sessions.at("s"), (Interruption{c.after, 20, 1}));
    }

    // Made at or after the answer: left, and said so. Made before it: cleared.
    EXPECT_TRUE(interruption_clear(dir, "s", 20));
    EXPECT_TRUE(interruption_clear(dir, "s", 15));
    EXPECT_TRUE(interruption_ids(dir).contains("s"));
    EXPECT_FALSE(interruption_clear(dir, "s", 21));
    EXPECT_FALSE(interruption_ids(dir).contains("s"));
    EXPECT_FALSE(interruption_clear(dir, "s", 21));
}

// A transcript turn keeps the attempts it spent once its record goes unanswered, so filing it
// again never starts its count afresh; a refused turn is not filed again at all.
TEST(TurnLedger, ATranscriptTurnsAttemptsOutliveItsRecord) {
    const fs::path dir = fresh_dir("ledger-spent");
    using C = InterruptionCause;
    auto raise = [&](const std::string& sid, uint32_t attempts) {
        auto store = interruptions_load(dir);
        store.sessions.at(sid).attempts = attempts;
        ASSERT_TRUE(interruptions_save(dir, store));
    };

    ASSERT_TRUE(interruption_file_turn(dir, "s", C::unanswered_turn, 10, "u-1"));
    EXPECT_FALSE(interruption_file_turn(dir, "s", C::unanswered_turn, 11, "u-1"));  // already recorded
    raise("s", 1);
    interruption_record(dir, "s", C::process_gone, 12);  // the continue's agent died: same turn
    interruption_clear(dir, "s");                         // it never produced output
    const std::string text = test::read_file(interruptions_path(dir));
    EXPECT_NE(text.find("\"spent\""), std::string::npos) << text;
    ASSERT_TRUE(interruption_file_turn(dir, "s", C::unanswered_turn, 20, "u-1"));
    EXPECT_EQ(interruptions_load(dir).sessions.at("s"), (Interruption{C::unanswered_turn, 20, 1, "u-1"}));
    raise("s", 2);
    interruption_clear(dir, "s");
    // Spent: filed once more with its count, to be refused; once refused, never again.
    ASSERT_TRUE(interruption_file_turn(dir, "s", C::unanswered_turn, 30, "u-1"));
    EXPECT_EQ(interruptions_load(dir).sessions.at("s").attempts, 2u);
    interruption_refused(dir, "s");
    EXPECT_FALSE(interruption_file_turn(dir, "s", C::unanswered_turn, 31, "u-1"));
    EXPECT_TRUE(interruption_ids(dir).empty());
    // The agent's own record of a cut turn starts from what that turn spent.
    interruption_record(dir, "r", C::process_gone, 32, false, "u-9");
    raise("r", 1);
    interruption_clear(dir, "r");  // its continue's agent never produced output
    interruption_record(dir, "r", C::process_gone, 33, false, "u-9");
    EXPECT_EQ(interruptions_load(dir).sessions.at("r"), (Interruption{C::process_gone, 33, 1, "u-9"}));
    ASSERT_TRUE(interruption_file_turn(dir, "s", C::unanswered_turn, 40, "u-2"));  // a new turn starts at 0
    EXPECT_EQ(interruptions_load(dir).sessions.at("s").attempts, 0u);

    // Refused with a count to spare (too old): that turn is not filed again either.
    interruption_refused(dir, "s");
    EXPECT_FALSE(interruption_file_turn(dir, "s", C::unanswered_turn, 50, "u-2"));
    // A record no transcript named leaves nothing behind.
    interruption_record(dir, "t", C::process_gone, 60);
    interruption_refused(dir, "t");
    EXPECT_FALSE(interruptions_load(dir).spent.contains("t"));

    // A memory it cannot read is dropped; the records beside it stand.
    write(interruptions_path(dir), R"({"sessions": {"a": {"cause": "daemon-stop", "at_ms": 5}},
        "spent": {"a": {"turn": 7}, "b": "x"}})");
    const auto store = interruptions_load(dir);
    EXPECT_EQ(store.sessions.size(), 1u);
    EXPECT_TRUE(store.spent.empty());
}

// A newer turn delivered while a cut one is owed stands in for it: the record and the metadata
// mirror go; with nothing owed nothing is written.
TEST(ResumeSupersede, ANewerTurnDeliveredClearsTheRecord) {
    test::TempDir home;
    test::ScopedEnv env{"TARN_HOME", home.path().string()};
    testing::ManagerFixture f;
    f.put_row("s", Json::object());
    f.preset("session-s", Json{{"path", "/w"}});
    interruption_record(f.m->state_dir, "s", InterruptionCause::daemon_stop, 5);
    test::run(interrupted_turn_superseded(f.m, "s"));
    EXPECT_TRUE(interruption_ids(f.m->state_dir).empty());
    ASSERT_EQ(f.patches("session-s").size(), 1u);
    EXPECT_NE(f.patches("session-s")[0].body.find("\"interruptedTurn\":null"), std::string::npos);
    test::run(interrupted_turn_superseded(f.m, "s"));
    EXPECT_EQ(f.patches("session-s").size(), 1u);
}

TEST(ResumeRefusal, AttemptsAndTheWindow) {
    const uint64_t day = 86'400'000, now = 10 * day;
    using C = InterruptionCause;
    EXPECT_FALSE(resume_refusal({C::process_gone, now - day, 0}, now));
    EXPECT_FALSE(resume_refusal({C::process_gone, now + 1000, 1}, now));  // from the future: age 0
    EXPECT_EQ(resume_refusal({C::process_gone, now - day - 1, 0}, now),
              "interrupted 24h ago, past the 24h resume window — the conversation has gone cold");
    EXPECT_EQ(resume_refusal({C::process_gone, now - 25 * 3'600'000, 1}, now),
              "interrupted 25h ago, past the 24h resume window — the conversation has gone cold");
    EXPECT_EQ(resume_refusal({C::process_gone, now, 2}, now),
              "already attempted 2 times — leaving it for a human rather than looping");

    const std::string overflow = resume_continue_message(C::context_overflow);
    EXPECT_TRUE(overflow.starts_with(std::string(interruption_cause_message(C::context_overflow))));
    EXPECT_NE(overflow.find("refused for its SIZE"), std::string::npos);
    EXPECT_EQ(resume_continue_message(C::unanswered_turn),
              std::string(interruption_cause_message(C::unanswered_turn)) +
                  " Your previous turn was cut off partway through — the transcript ends after a tool result with no "
                  "reply from you, and nothing was lost. Continue exactly where you left off. But check that claim "
                  "first: if your last turn DID end with a reply, this notice is spurious — the turn finished and "
                  "only the record of its finishing was lost. In that case do NOT redo the last action, which may "
                  "not be repeatable; say the turn was already complete and stop.");
}

TEST(TranscriptVerdict, TheLastTurnDecides) {
    const std::string user = R"({"type":"user","message":{"content":"hi"}})";
    auto said = [](const std::string& content) {
        return R"({"type":"assistant","message":{"content":)" + content + "}}";
    };
    struct Case {
        std::string text;
        TurnVerdict want;
    };
    const Case cases[] = {
        {user, TurnVerdict::owed},
        {user + "\n" + said(R"("done")"), TurnVerdict::finished},
        {said(R"("  ")"), TurnVerdict::unknown},
        {said(R"([{"type":"thinking","thinking":"x"}])"), TurnVerdict::owed},
        {said(R"([{"type":"thinking"},{"type":"text","text":"ok"}])"), TurnVerdict::finished},
        {said(R"([{"type":"text","text":"ok"},{"type":"tool_use","name":"Bash"}])"), TurnVerdict::owed},
        {said(R"([{"type":"text","text":" "}])"), TurnVerdict::unknown},
        {R"({"type":"assistant","isApiErrorMessage":true,"message":{"content":"x"}})", TurnVerdict::owed},
        {said(R"("done")") + "\nnot json\n" + R"({"type":"user","isSidechain":true})" + "\n" +
             R"({"type":"summary"})" + "\n",
         TurnVerdict::finished},
        {"", TurnVerdict::unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(transcript_tail_verdict(c.text, false), c.want) << c.text;
    // A tail that starts inside the file drops its first, partial line.
    EXPECT_EQ(transcript_tail_verdict(user + "\n" + said(R"("done")"), true), TurnVerdict::finished);
    EXPECT_EQ(transcript_tail_verdict(said(R"("done")") + "\n" + user, true), TurnVerdict::owed);
    EXPECT_EQ(transcript_tail_verdict(user, true), TurnVerdict::unknown);

    // The turn is the deciding entry, not the last line: a sidechain after it changes nothing.
    const auto read = transcript_tail_read(R"({"type":"user","uuid":"u-1","message":{"content":"hi"}})"
                                           "\n" R"({"type":"user","uuid":"side","isSidechain":true})",
                                           false);
    EXPECT_EQ(read.verdict, TurnVerdict::owed);
    EXPECT_EQ(read.turn, "u-1");
    EXPECT_FALSE(transcript_tail_read(user, false).turn);
}

// The last frame the agent took in: a tool's result, a summary, a side chain or a note of its own
// is no frame the daemon wrote.
TEST(TranscriptVerdict, TheLastFrameIsTheLastUserEntryTheDaemonWrote) {
    const std::string tail = R"({"type":"user","message":{"content":"first"}})"
                             "\n" R"({"type":"user","message":{"content":[{"type":"text","text":"sec"},)"
                             R"({"type":"text","text":"ond"}]}})"
                             "\n" R"({"type":"assistant","message":{"content":"hi"}})"
                             "\n" R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})"
                             "\n" R"({"type":"user","isCompactSummary":true,"message":{"content":"summary"}})"
                             "\n" R"({"type":"user","isMeta":true,"message":{"content":"caveat"}})"
                             "\n" R"({"type":"user","isSidechain":true,"message":{"content":"side"}})"
                             "\nnot json\n";
    EXPECT_EQ(transcript_last_frame_of(tail, false), "second");
    EXPECT_EQ(transcript_last_frame_of(R"({"type":"user","message":{"content":"only"}})", true), std::nullopt);
    EXPECT_EQ(transcript_last_frame_of(R"({"type":"assistant","message":{"content":"hi"}})", false), std::nullopt);
}

TEST(TranscriptVerdict, FindsOnlyAPlainFileUnderTheProjectFolder) {
    const fs::path home = fresh_dir("transcript-home");
    const fs::path projects = home / ".claude" / "projects";
    const fs::path work = home / "w.d" / "repo";
    fs::create_directories(work);
    EXPECT_EQ(claude_project_dir_name("/a.b/c"), "-a-b-c");
    EXPECT_EQ(claude_project_dir_name("/x/.hidden"), "-x--hidden");
    const fs::path file = projects / claude_project_dir_name(work.string()) / "conv-1.jsonl";
    write(file, R"({"type":"user","message":{"content":"hi"}})" "\n");
    write(home / ".claude" / "x.jsonl", R"({"type":"user","message":{"content":"hi"}})" "\n");

    EXPECT_EQ(claude_transcript_path(projects, work.string(), "conv-1"), file);
    for (const char* id : {"", ".", "..", "../../x", "a/b", "a\\b", "missing"})
        EXPECT_FALSE(claude_transcript_path(projects, work.string(), id)) << id;

    Json meta = {{"path", work.string()}, {"claudeResumeId", "conv-1"}};
    EXPECT_EQ(transcript_turn_verdict("s", meta, projects).verdict, TurnVerdict::owed);
    meta["claudeResumeId"] = "../../x";
    EXPECT_EQ(transcript_turn_verdict("s", meta, projects).verdict, TurnVerdict::unknown);
    meta["archived"] = true;
    EXPECT_TRUE(transcript_turn_verdict("s", meta, projects).reason);
    meta = {{"path", (home / "gone").string()}, {"claudeResumeId", "conv-1"}};
    EXPECT_EQ(transcript_turn_verdict("s", meta, projects).reason,
              "its working directory " + (home / "gone").string() + " no longer exists");

    // A long transcript is judged by its last mebibyte only.
    std::string big = std::string(R"({"type":"assistant","message":{"content":"early"}})") + "\n";
    big += std::string(1'100'000, 'x') + "\n" + R"({"type":"user","message":{"content":"late"}})" + "\n";
    write(file, big);
    meta = {{"path", work.string()}, {"claudeResumeId", "conv-1"}};
    EXPECT_EQ(transcript_turn_verdict("s", meta, projects).verdict, TurnVerdict::owed);
}

TEST(StuckDuration, LargestWholeUnit) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0s"}, {119'999, "119s"}, {120'000, "2m"}, {7'199'999, "119m"}, {7'200'000, "2h"},
        {172'799'999, "47h"}, {172'800'000, "2d"},
    };
    for (auto [ms, text] : cases) EXPECT_EQ(stuck_duration_text(ms), text) << ms;
}

}  // namespace
}  // namespace tarn::session
