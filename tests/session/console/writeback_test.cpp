// The summary job's write-back on a real manager against the stand-in's console, documents and log:
// what the session's document is sent, beside the state the rest of the daemon writes.
#include "session/console/qiro.hpp"
#include "session/console/summary.hpp"
#include "session/transcript_fixture.hpp"

namespace tarn::session {
namespace {

using namespace testing;

using test::J;

class SummaryWriteBack : public TranscriptFixture {};

TEST_F(SummaryWriteBack, WritesItsOwnMembersAndLeavesTheSessionsStateAlone) {
    // A turn's end has reached the document, and the live row still shows the turn: it follows once
    // that patch is answered, and the job reads it meanwhile.
    f.preset("session-x", J(R"({"path":"/w","lifecycleState":"idle"})"));
    f.put_row("x", J(R"({"path":"/w","lifecycleState":"running","customTitle":"mine"})"));
    auto log = run(session_dek_get(f.m, "x"));
    ASSERT_TRUE(log) << log.error().message;
    ASSERT_TRUE(run(e2elog_append(*log, J(R"({"content":{"role":"user"},"text":"fix the parser"})"), log->context,
                                  std::nullopt)));

    auto summary = run(qiro_summary_run(f.m, "x", std::nullopt, std::make_shared<SummaryProgress>()));
    ASSERT_TRUE(summary) << summary.error().message;

    // The metadata the job read, written back with the summary, would set the session running
    // again with no turn left to end it.
    const Json doc = f.doc("session-x");
    EXPECT_EQ(doc.value("lifecycleState", ""), "idle") << doc;
    EXPECT_FALSE(doc.contains("customTitle")) << doc;
    EXPECT_EQ(doc["summary"]["text"], "Parser work");
    // One patch of the summary's members, which marks the session active.
    auto sent = f.patches("session-x");
    ASSERT_EQ(sent.size(), 1u);
    const Json patch = J(sent[0].body.c_str());
    EXPECT_EQ(patch.size(), 3u) << patch;
    for (const char* key : {"summary", "qiroSummary", "lastActivityAt"})
        EXPECT_TRUE(patch.contains(key)) << key << " in " << patch;
}

}  // namespace
}  // namespace tarn::session
