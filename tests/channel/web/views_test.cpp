// The texts of the read-only channel views: the conversation, the call window with the clauses
// that fired, and a call's files.
#include <gtest/gtest.h>

#include "channel/web/views.hpp"

namespace tarn::channel {
namespace {

// Every view takes the current time as an argument, so ages are exact. The unit is milliseconds:
// an `at` of kViewNow - 5000 renders as `5s ago` and kViewNow - 60'000 as `1m ago`.
constexpr uint64_t kViewNow = 10'000'000'000;

// The shared fixture. Its policy hash `ph-2` decides whether a call's clauses can be labelled, and
// its question keys q1 and q2 count as declared by you. A clause outside that list, such as b-x,
// is labelled a base check.
Json channel() {
    return {{"id", "c_0123456789"},
            {"label", "demo"},
            {"guardian",
             {{"policy_hash", "ph-2"}, {"policy", {{"questions", Json::array({{{"key", "q1"}}, {{"key", "q2"}}})}}}}}};
}

// Covers both sides of the 160-character cut, the trim marker, line joining and the outcome line
// in one rendering, because the expected strings also pin how neighbouring rows meet.
TEST(ChanViews, ThreadRowsCutJoinedAndMarked) {
    // One character over the limit, so the row must show 160 of them and then the ellipsis.
    const std::string long_body(161, 'x');
    const std::vector<Json> rows = {
        {{"kind", "trimmed"}, {"dropped", 7}},
        {{"from", "caller"}, {"body", long_body}, {"at", kViewNow - 5000}, {"outcome", "delivered"}},
        {{"from", "agent"}, {"body", std::string(160, 'y')}, {"at", kViewNow - 60'000}, {"outcome", "replied"}},
        {{"from", "caller"}, {"body", "one\ntwo\r\nthree"}, {"at", kViewNow}, {"outcome", "refused"}},
    };
    const std::string text = chancli_thread_text(channel(), rows, kViewNow);
    EXPECT_NE(text.find("  ── 7 earlier entries were trimmed ──\n"), std::string::npos);
    EXPECT_NE(text.find("  THEM        5s ago  " + std::string(160, 'x') + "…\n"), std::string::npos) << text;
    // Exactly 160 characters prints whole, with no ellipsis, and "replied" earns no ↳ line.
    EXPECT_NE(text.find("  US          1m ago  " + std::string(160, 'y') + "\n  THEM"), std::string::npos) << text;
    // A bare newline and a CRLF pair each become a single ⏎, so a body always stays on one row.
    // The `refused` outcome then gets its own ↳ line, unlike `replied`.
    EXPECT_NE(text.find("one ⏎ two ⏎ three\n        ↳ refused\n"), std::string::npos) << text;
    // The trim marker counts as an entry: one marker plus three messages gives 4, and the 7
    // dropped entries are not added.
    EXPECT_NE(text.find("  4 entries  ·"), std::string::npos);
    EXPECT_NE(chancli_thread_text(channel(), {}, kViewNow).find("No conversation recorded"), std::string::npos);
}

// A cut at 160 bytes would land in the middle of the first é, which takes two bytes in UTF-8.
// Counting characters keeps 159 a's and one whole é, then replaces the second é with the ellipsis.
TEST(ChanViews, ThreadCutCountsCharactersNotBytes) {
    const std::string body = std::string(159, 'a') + "éé";  // 161 characters, 163 bytes
    const std::string text = chancli_thread_text(channel(), {{{"body", body}, {"at", kViewNow}}}, kViewNow);
    EXPECT_NE(text.find(std::string(159, 'a') + "é…\n"), std::string::npos) << text;
}

// The wording depends on which fields a record has. Clauses are labelled only when the record's
// policy hash equals the channel's; a different hash and a missing one both list the bare names
// with the warning. A missing `firing` is reported as unknown when a band is present, while an
// empty list means nothing was cited. Entries that are not strings, as in {1, 2}, are treated as
// naming nothing.
TEST(ChanViews, FiredLineForEveryShapeOfRecord) {
    struct Case {
        Json call;
        const char* line;
    };
    const Case cases[] = {
        {{{"firing", {"q1", "b-x"}}, {"policy_hash", "ph-2"}}, "      fired: q1 (declared by you) · b-x (base check)"},
        {{{"firing", {"q1"}}, {"policy_hash", "ph-1"}},
         "      fired: q1 — the contract in force at this call does not match the one on record, so these are NOT "
         "labelled"},
        {{{"firing", {"q1", "q2"}}},
         "      fired: q1, q2 — the contract in force at this call does not match the one on record, so these are NOT "
         "labelled"},
        {{{"firing", Json::array()}, {"band", "deny"}, {"unavailable", true}},
         "      fired: nothing — this call was refused because the guardian could not be ASKED, not because any clause "
         "refused it. Nothing in your contract will change this."},
        {{{"firing", {1, 2}}, {"band", "deny"}},
         "      fired: nothing was named — refused without citing a clause, so there is no clause of yours to edit."},
        {{{"firing", Json::array()}, {"band", "allow"}, {"unavailable", true}}, ""},
        {{{"band", "allow"}},
         "      fired: NOT KNOWN — this record predates the clause list. It is not a record of nothing firing."},
        {{{"outcome", "delivered"}}, ""},
    };
    // The whole line is compared, so a record that deserves no line must give an empty string. The
    // dumped record identifies the failing case.
    for (const Case& c : cases) EXPECT_EQ(chancli_fired_line(c.call, channel()), c.line) << c.call.dump();
}

// The three records each leave out different fields, which shows the fallbacks as well as the
// columns.
TEST(ChanViews, CallsRowsShowingLineAndBaseNote) {
    // The second record has no direction and no outcome, and its time is 0, so it prints as IN,
    // `?` and `unstamped`. Its reason comes from inside `verdict`, whereas the third keeps one at
    // the top level.
    std::vector<Json> calls = {
        {{"direction", "out"}, {"at", kViewNow - 2000}, {"outcome", "replied"}, {"from", "agent"}},
        {{"at", 0}, {"from", "mira"}, {"callerId", "cal_1"}, {"verdict", {{"reason", "judged"}}}},
        {{"at", kViewNow}, {"from", "eve"}, {"verified", false}, {"reason", "rate"}, {"firing", {"b-x"}},
         {"policy_hash", "ph-2"}},
    };
    // The 60 is the number of calls in the window, separate from the three rows passed in. That
    // gap is what produces the `showing 3 of 60` line.
    const std::string text = chancli_calls_text(channel(), calls, 60, kViewNow);
    EXPECT_NE(text.find("OUT        2s ago  replied           agent"), std::string::npos) << text;
    EXPECT_NE(text.find("IN      unstamped  ?                 mira [cal_1]                              judged\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("eve (unverified)"), std::string::npos);
    EXPECT_NE(text.find("\nshowing 3 of 60 — `--limit 60` for all of it\n"), std::string::npos);
    // The explanatory note appears because the third record fired b-x under the matching hash,
    // which labels it a base check.
    EXPECT_NE(text.find("A `base check` above"), std::string::npos);
    // As many shown as the window holds: no showing line, and no base note without a base check.
    calls.pop_back();
    // Dropping the last record removes the only base check and leaves two rows for a total of 2,
    // so both trailing lines must disappear together.
    const std::string whole = chancli_calls_text(channel(), calls, 2, kViewNow);
    EXPECT_EQ(whole.find("showing"), std::string::npos);
    EXPECT_EQ(whole.find("base check"), std::string::npos);
    // rfind with position 0 can match only at the start, so this demands that the text begins with
    // the sentence, not merely contains it.
    EXPECT_EQ(chancli_calls_text(channel(), {}, 0, kViewNow).rfind("no calls on c_0123456789 in the last 12h\n", 0), 0u);
}

// Received files and sent files are separate lists with separate headings, and the caller's files
// come first.
TEST(ChanViews, FilesBothWaysAndNone) {
    const std::vector<Json> received = {
        {{"name", "page.html"}, {"bytes", 12}, {"media_type", "text/html"}, {"state", "received"}, {"stored", "/q/01"}},
        {{"name", "data.csv"}, {"bytes", 3}, {"media_type", "text/csv"}, {"state", "awaiting_upload"}, {"stored", ""}},
    };
    const Json sent = Json::array({{{"name", "out.txt"}, {"bytes", 4}, {"media_type", "text/plain"}, {"id", "g1"}}});
    // Received files come as a vector of records, while sent files come as one JSON array.
    const std::string text = chancli_files_text("c_1", "k1", received, sent);
    EXPECT_EQ(text.rfind("files the CALLER sent (contents not inspected by anything):\n  page.html — 12 bytes, "
                         "text/html [received]\n    ⚠ ",
                         0),
              0u)
        << text;
    // A file still awaiting upload gets a line saying so where the received one gets the ⚠ line,
    // so a listed name does not imply that the content has arrived.
    EXPECT_NE(text.find("  data.csv — 3 bytes, text/csv [awaiting_upload]\n    not here yet — the caller has not "
                        "uploaded it\n"),
              std::string::npos);
    EXPECT_NE(text.find("files THIS SESSION attached to its replies:\n  out.txt — 4 bytes, text/plain (grant g1)\n"),
              std::string::npos);
    // With both lists empty, neither heading is printed. The call id is echoed exactly as given,
    // even when it looks like a path.
    EXPECT_EQ(chancli_files_text("c_1", "../../x", {}, Json::array()), "no files on call ../../x of channel c_1\n");
}

}  // namespace
}  // namespace tarn::channel
