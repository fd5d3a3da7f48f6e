// The survey: rows read from listSessions answers of several machines (one failing), the
// attention notes, the text report line by line (hostile titles escaped), section limits, the
// orphan block, and the JSON report.
#include <gtest/gtest.h>

#include <map>

#include "support/testing.hpp"
#include "workspace/manage/survey.hpp"

namespace tarn::workspace::survey_cases {
namespace {

constexpr uint64_t kNow = 1'700'000'000'000;
constexpr uint64_t kMin = 60'000;
constexpr uint64_t kHour = 3'600'000;

using Answers = std::map<std::string, Result<remote::SessionRows>>;

boost::asio::awaitable<Result<remote::SessionRows>> fake_read(Answers answers, remote::RosterEntry machine) {
    co_return answers.at(machine.first);
}

Survey gathered() {
    const std::string t45 = "A title of exactly forty-five characters, yes";
    Answers answers;
    answers["tarnkit-machine-a"] = remote::SessionRows{
        Json{{"sessionId", "s-wedged"},
             {"active", true},
             {"metadata",
              {{"lastActivityAt", kNow - 7 * kHour},
               {"projectName", " mesh "},
               {"friendlyName", "fix-it"},
               {"customTitle", "Fix the mesh"}}}},
        Json{{"sessionId", "s-2"},
             {"metadata", {{"lifecycleState", "running"}, {"lastActivityAt", kNow - 10 * kMin}, {"customTitle", t45}}}},
        test::J(R"({"metadata":{"customTitle":"no id"}})"),
        test::J(R"({"sessionId":"","metadata":{}})"),
    };
    answers["tarnkit-machine-c"] = fail("boom");
    answers["tarnkit-machine-b"] = remote::SessionRows{
        Json{{"sessionId", "s-3"},
             {"metadata",
              {{"lastActivityAt", kNow - 2 * kHour},
               {"projectName", "a-very-long-project-name"},
               {"unread", true},
               {"summary", {{"text", "Straße\x1b[31m\nsecond"}}}}}},
        test::J(R"({"sessionId":"s-4","directory":"/x/y/","metadata":{"hibernated":true,"lastActivityAt":"12"}})"),
        Json{{"sessionId", "s-5"},
             {"metadata",
              {{"lastActivityAt", kNow - 3 * 24 * kHour},
               {"path", "/work/five"},
               {"archived", "yes"},
               {"tags", Json::array({"t", 1, "u"})},
               {"flavor", "  "}}}},
        test::J(R"({"sessionId":"s-6","metadata":{"archived":true,"friendlyName":"docs","flavor":" codex "}})"),
    };
    std::vector<remote::RosterEntry> machines = {
        {"tarnkit-machine-a", "online"}, {"tarnkit-machine-c", "offline"}, {"tarnkit-machine-b", "online"}};
    remote::MachineRead read = [answers](remote::RosterEntry e) { return fake_read(answers, std::move(e)); };
    return test::run(survey_gather_from(std::move(machines), std::move(read)));
}

SurveyReport report_of(Survey s) {
    std::erase_if(s.rows, [](const SurveyRow& r) { return r.archived; });
    SurveyReport r;
    r.workspace = "ws-1";
    r.now_ms = kNow;
    r.survey = std::move(s);
    r.machine_id = "m-1";
    return r;
}

TEST(Survey, GatherRowsAndFailuresInDiscoveryOrder) {
    const Survey s = gathered();
    std::vector<std::string> ids;
    for (const auto& r : s.rows) ids.push_back(r.session_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"s-wedged", "s-2", "s-3", "s-4", "s-5", "s-6"}));
    EXPECT_EQ(s.failures, std::vector<std::string>{"tarnkit-machine-c: listSessions failed (boom)"});

    EXPECT_EQ(survey_row_json(s.rows[0], kNow),
              test::J(R"({"ref":"@session/mesh:fix-it","sessionId":"s-wedged","handle":"mesh:fix-it",)"
                      R"("title":"Fix the mesh","project":"mesh","directory":"","tags":[],"agent":"claude",)"
                      R"("machine":"tarnkit-machine-a","bucket":"working","lastActivityAt":1699974800000,)"
                      R"("attention":"mid-turn for 7h — probably wedged"})"));
    // Values of the wrong type count as absent; a friendly name alone is the handle.
    EXPECT_EQ(survey_row_json(s.rows[4], kNow)["tags"], test::J(R"(["t","u"])"));
    EXPECT_EQ(s.rows[4].archived, false);
    EXPECT_EQ(s.rows[4].title, "five");
    EXPECT_EQ(survey_row_json(s.rows[5], kNow),
              test::J(R"({"ref":"@session/docs","sessionId":"s-6","handle":"docs","title":"untitled",)"
                      R"("project":null,"directory":"","tags":[],"agent":"codex","machine":"tarnkit-machine-b",)"
                      R"("bucket":"archived","lastActivityAt":null,"attention":null})"));
}

TEST(Survey, AttentionNotes) {
    SurveyRow r;
    r.working = true;
    r.unread = true;
    r.last_activity_ms = kNow - 6 * kHour + kMin * 6;  // 5.9 hours: not wedged yet
    EXPECT_EQ(survey_attention(r, kNow), "unread mail waiting — somebody is blocked on it");
    r.last_activity_ms = kNow - 6 * kHour;
    EXPECT_EQ(survey_attention(r, kNow), "mid-turn for 6h — probably wedged");
    r.working = false;
    r.unread = false;
    EXPECT_EQ(survey_attention(r, kNow), std::nullopt);
}

TEST(Survey, TextReport) {
    EXPECT_EQ(survey_report_text(report_of(gathered())),
              "# Workspace ws-1 — 5 sessions\n"
              "2 working · 1 idle · 1 hibernating · 1 quiet (>24h)\n"
              "!! 1 machine(s) did not answer — this survey is INCOMPLETE, not quiet:\n"
              "   ! tarnkit-machine-c: listSessions failed (boom)\n"
              "\n"
              "## Needs attention (2)\n"
              "  @session/mesh:fix-it               mid-turn for 7h — probably wedged\n"
              "  s-3                                unread mail waiting — somebody is blocked on it\n"
              "\n"
              "## Working (2)\n"
              "  s-2                                10m       -              A title of exactly forty-five characters, y…\n"
              "  @session/mesh:fix-it               7h        mesh           Fix the mesh\n"
              "\n"
              "## Idle (1)\n"
              // A title from a machine cannot colour the terminal or start a line of its own.
              "  s-3                                2h        a-very-long-p… Straße\\x1b[31m\\nsecond\n"
              "\n"
              "## Hibernating (1)\n"
              "  s-4                                ?         -              untitled\n"
              "\n"
              "## Quiet (1)\n"
              "  s-5                                3d        -              five\n"
              "\n"
              "## Orphan process trees (THIS MACHINE ONLY — m-1)\n"
              "  (no stamped process trees on this machine — nothing to attribute, which is NOT the same as nothing "
              "running)\n"
              "\n"
              "Route one message:  tarn manage route \"…\"        (proposes; add --send to commit)\n"
              "Reach a set:        tarn manage broadcast \"…\" --to \"active project:X\"\n");
}

TEST(Survey, LimitZeroOrphansAndSingular) {
    SurveyReport r = report_of(gathered());
    r.limit = 0;
    r.machine_id.reset();
    r.orphans = {{{"s2", 100, kNow - 11 * kMin, "scratch", "/gone"}, {100}, OwnerClass::orphan, "scratch witness gone: /gone"},
                 {{"s1", 200, kNow - 11 * kMin, "scratch", "/gone2"}, {200, 201}, OwnerClass::orphan, "x"}};
    const std::string text = survey_report_text(r);
    for (const char* want : {"## Working (2)\n  … 2 more (--limit 2)\n\n## Idle (1)\n  … 1 more (--limit 1)\n",
                             "\n## Orphan process trees (THIS MACHINE ONLY)\n  2 orphan tree(s) · 3 orphan process(es)",
                             "  ! orphan owner=s2 pgid=100 pids=[100] — orphan owner=s2 pgid=100: scratch witness gone: "
                             "/gone\n",
                             "  owners affected: s1 s2\n\nRoute one message:"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n---\n" << text;

    r.survey.rows.resize(1);
    r.survey.failures.clear();
    const std::string one = survey_report_text(r);
    EXPECT_TRUE(one.starts_with("# Workspace ws-1 — 1 session\n1 working · 0 idle · 0 hibernating · 0 quiet (>24h)\n\n"))
        << one;
    EXPECT_NE(one.find("## Idle (0)\n  (none)\n"), std::string::npos);
}

TEST(Survey, JsonReport) {
    SurveyReport r = report_of(gathered());
    r.machine_id.reset();
    Json j = survey_report_json(r);
    EXPECT_EQ(test::keys_of(j), (std::vector<std::string>{"workspace", "now", "total", "buckets", "incomplete",
                                                          "warnings", "orphans", "orphansMachine", "sessions"}));
    EXPECT_EQ(j["total"], 5);
    EXPECT_EQ(j["buckets"], test::J(R"({"working":2,"idle":1,"hibernating":1,"quiet":1,"archived":0})"));
    EXPECT_EQ(j["incomplete"], true);
    EXPECT_EQ(j["warnings"], test::J(R"J(["tarnkit-machine-c: listSessions failed (boom)"])J"));
    EXPECT_EQ(j["orphansMachine"], nullptr);
    EXPECT_EQ(j["orphans"]["trees"], Json::array());
    // The section limit shapes the text only.
    r.limit = 0;
    EXPECT_EQ(survey_report_json(r)["sessions"].size(), 5u);

    SurveyReport empty;
    empty.workspace = "ws-1";
    const Json none = survey_report_json(empty);
    EXPECT_EQ(none["incomplete"], false);
    EXPECT_EQ(none["warnings"], Json::array());
    EXPECT_EQ(none["total"], 0);
}

}  // namespace
}  // namespace tarn::workspace::survey_cases
