// The QIRO jobs' pure parts: the policy reply, the job addresses, the transcript selection, the
// summary reply, the intent statement's staleness and the incident-cause answer.
#include <gtest/gtest.h>

#include "session/console/qiro.hpp"
#include "support/testing.hpp"

namespace tarn::session {
namespace {

using test::J;

// Zero has two readings here. Under "auto" a zero is kept as given, so rounds and outputChars stay
// 0, while a zero messageChars falls back to 600. An absent cooldown becomes 900000, and a job
// entry that is not a string is dropped without spoiling the list.
TEST(QiroPolicy, RepliesAndAddresses) {
    auto full = qiro_policy_from(J(R"({"version":3,"jobs":["intent",4],"messageChars":0,
                                       "auto":{"rounds":0,"outputChars":0}})"),
                                 "u");
    EXPECT_TRUE(full.auto_summary && !full.error);
    EXPECT_EQ(full.rounds, 0u);
    EXPECT_EQ(full.outputChars, 0u);
    EXPECT_EQ(full.cooldownMs, 900000u);
    EXPECT_EQ(full.messageChars, 600u);
    EXPECT_EQ(full.jobs, (std::vector<std::string>{"intent"}));
    EXPECT_EQ(full.source_label(), "console");
    // An object without "auto" turns automatic summaries off. An absent job list stays unset,
    // which a caller can tell from an empty list.
    auto no_auto = qiro_policy_from(J(R"({"messageChars":99})"), "u");
    EXPECT_FALSE(no_auto.auto_summary);
    EXPECT_EQ(no_auto.messageChars, 99u);
    EXPECT_FALSE(no_auto.jobs);
    // A reply that is not an object gives the built-in policy, where automatic summaries are on,
    // the opposite of an object that merely lacks "auto". The label carries the address and the
    // reason.
    auto bad = qiro_policy_from(J("[1]"), "http://c/qiro/summary-plan");
    EXPECT_TRUE(bad.auto_summary);
    EXPECT_EQ(bad.source_label(), "built-in (http://c/qiro/summary-plan: the reply is not a JSON object)");

    {
        // The override wins over the server argument, which is why "x" changes nothing below.
        // Spaces and trailing slashes are cut, and a job's address replaces the last path segment,
        // here "plan".
        test::ScopedEnv plan("TARNKIT_QIRO_PLAN_URL", " https://c.example/p/plan// ");
        EXPECT_EQ(qiro_plan_url("https://srv"), "https://c.example/p/plan");
        EXPECT_EQ(qiro_job_url(qiro_plan_url("x"), "session-summary"), "https://c.example/p/session-summary");
    }
    test::ScopedEnv unset("TARNKIT_QIRO_PLAN_URL", std::nullopt);
    EXPECT_EQ(qiro_plan_url("https://srv/"), "https://srv/qiro/summary-plan");
    // With no slash in the plan address there is no segment to replace, so the job's name is
    // appended.
    EXPECT_EQ(qiro_job_url("plan", "job"), "plan/job");
}

TEST(QiroSummary, RowsAndSelection) {
    // The limit counts characters: "é" takes two bytes in UTF-8, so a cut at two bytes would split
    // it. The role inside "message" wins over "type".
    auto m = qiro_row_message(J(R"({"content":{"message":{"role":"user"},"type":"x"},"text":"héllo"})"), 2);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->role, "user");
    EXPECT_EQ(m->text, "hé");
    // Without a message the role comes from "type", and without a text the compact JSON of the
    // content is sent.
    auto typed = qiro_row_message(J(R"({"content":{"type":"tool"}})"), 600);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->role, "tool");
    EXPECT_EQ(typed->text, R"({"type":"tool"})");
    EXPECT_FALSE(qiro_row_message(J(R"({"text":"no content"})"), 600));
    EXPECT_FALSE(qiro_row_message(J(R"({"content":{},"text":"  "})"), 600));

    std::vector<QiroMessage> many(2500, QiroMessage{"user", "x"});
    // The result is the index of the first message sent. These texts are tiny, so the limit that
    // bites is the count: 2500 - 500 leaves the newest 2000.
    EXPECT_EQ(qiro_messages_first_sent(many), 500u);
    // Messages of 10,000 units: nine make exactly 90,000; the tenth crosses and is left out.
    std::vector<QiroMessage> big(12, QiroMessage{"user", std::string(10000, 'a')});
    // 12 messages less the nine that fit gives index 3.
    EXPECT_EQ(qiro_messages_first_sent(big), 3u);
    // The newest message is always sent, however long; a surrogate pair counts two units.
    std::vector<QiroMessage> huge{{"user", "old"}, {"user", std::string(120000, 'a')}};
    EXPECT_EQ(qiro_messages_first_sent(huge), 1u);
    std::vector<QiroMessage> emoji{{"user", "a"}, {"user", std::string(10, 'a')}};
    for (int i = 0; i < 45000; ++i) emoji[1].text += "😀";  // 90,010 units
    // 10 + 2 * 45,000 is 90,010, so "a" no longer fits. Counted as code points the text would be
    // 45,010 long and the index would be 0.
    EXPECT_EQ(qiro_messages_first_sent(emoji), 1u);
}

TEST(QiroSummary, ReplyForms) {
    auto obj = qiro_summary_read(J(R"({"text":"t","planSource":"p","messagesRead":1,"messagesTotal":2,"topic":"T"})"));
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->topic, "T");
    EXPECT_FALSE(obj->markerMissing);
    // The array form goes by position: html is second and the marker flag eighth. In the object
    // form an absent flag reads as false.
    auto arr = qiro_summary_read(J(R"(["t","<p>","T","p","m",1,2,true])"));
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->html, "<p>");
    EXPECT_TRUE(arr->markerMissing);
    // A short array, a negative count and a bare number are refused whole, with no partly filled
    // summary.
    EXPECT_FALSE(qiro_summary_read(J(R"(["t"])")));
    EXPECT_FALSE(qiro_summary_read(J(R"({"text":"t","planSource":"p","messagesRead":-1,"messagesTotal":2})")));
    EXPECT_FALSE(qiro_summary_read(J("3")));

    auto patch = qiro_summary_patch(*obj, 5);
    EXPECT_EQ(test::keys_of(patch), (std::vector<std::string>{"summary", "qiroSummary"}));
    // The object reply had no html, and the patch says so with an explicit null.
    EXPECT_EQ(patch["qiroSummary"]["html"], nullptr);
    SessionSummary blank = *obj;
    blank.text = " ";
    blank.topic = " ";
    // With text and topic both blank there is nothing to write, so the patch is empty and carries
    // no blank strings.
    EXPECT_TRUE(qiro_summary_patch(blank, 5).empty());
}

TEST(QiroIntent, DigestStalenessAndTail) {
    // The digest is 64-bit FNV-1a in hex, and empty text gives its offset basis. Stored statements
    // are matched by this value, so another algorithm would make them look stale.
    EXPECT_EQ(qiro_digest("hello"), "a430d84680aabd0b");
    EXPECT_EQ(qiro_digest(""), "cbf29ce484222325");
    const std::string d = qiro_digest("hello");
    // std::get throws if the read yields a statement, so each use also checks that the value was
    // turned down.
    auto reason = [&](std::optional<Json> v) { return std::get<std::string>(qiro_intent_read(v, d)); };
    EXPECT_EQ(reason(std::nullopt), "no intent job has run for this session");
    // A statement without a digest cannot be tied to the current message and counts as stale.
    EXPECT_EQ(reason(J(R"({"text":"x"})")), "the stored statement describes an earlier message");
    EXPECT_EQ(reason(J(R"({"text":"x","fromDigest":"0000000000000000"})")),
              "the stored statement describes an earlier message");
    EXPECT_EQ(reason(Json{{"text", " "}, {"fromDigest", d}}), "the intent job returned nothing");
    auto current = std::get<QiroIntent>(qiro_intent_read(Json{{"text", " want "}, {"fromDigest", d}}, d));
    EXPECT_EQ(current.text, "want");
    EXPECT_FALSE(current.updatedAt);

    EXPECT_EQ(qiro_request_tail("short"), "short");
    std::string long_text = std::string(4000, 'a') + std::string(6000, 'b');
    // Of 10,000 characters the last 6000 are kept. The note reports the 4000 cut and comes on top
    // of the 6000.
    EXPECT_EQ(qiro_request_tail(long_text), "[… 4000 earlier characters not shown …]\n" + std::string(6000, 'b'));
    EXPECT_EQ(json_compact(qiro_job_inputs({{"goal", ""}, {"requests", "r"}})), R"({"goal":"","requests":"r"})");
}

TEST(QiroIncidentCause, Answers) {
    // Leading blank space and the label are skipped, the name ends at the comma, and the evidence
    // stops at the line's end, so "more" is left out.
    auto proposed = qiro_incident_cause_read("\n  INCIDENT-CAUSE: disk.full.tmp, the disk filled up\nmore");
    ASSERT_TRUE(proposed && *proposed);
    EXPECT_EQ((*proposed)->first, "disk.full.tmp");
    EXPECT_EQ((*proposed)->second, "the disk filled up");
    // The outer result says whether the answer could be read, the inner one whether it names a
    // cause. "none." is a readable answer without a cause.
    auto none = qiro_incident_cause_read("none.");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // In turn: an uppercase letter, five parts, a single part and an empty part.
    for (const char* bad : {"Disk.full evidence", "a.b.c.d.e evidence", "single evidence", "a..b evidence"}) {
        auto r = qiro_incident_cause_read(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().message.find("which is not a cause name"), std::string::npos) << bad;
    }
    auto bare = qiro_incident_cause_read("disk.full");
    ASSERT_FALSE(bare);
    EXPECT_NE(bare.error().message.find("with no evidence for it"), std::string::npos);
    EXPECT_EQ(qiro_incident_cause_read(" \n ").error().message, "the job answered with no text");
    // The label is optional and a space also ends the name. The evidence is redacted before it is
    // returned.
    auto redacted = qiro_incident_cause_read("auth.token.leak saw password=hunter2 in the log");
    ASSERT_TRUE(redacted && *redacted);
    EXPECT_EQ((*redacted)->second, "saw password=<redacted> in the log");
}

}  // namespace
}  // namespace tarn::session
