// The pure pieces of the workspace sweeps: the age window, which rows a sweep takes and why it
// holds the others back, the dry-run report, what an archive answer means, and the orphaned
// registry entries with their report; the archived index's request, its page walk (which stops
// on any cursor seen before) and its table; the session info report, whose missing sources read as
// unknown.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client/verbs/archived.hpp"
#include "client/verbs/info.hpp"
#include "client/automation/sweep.hpp"
#include "remote/display.hpp"

namespace tarn::client {
using namespace remote;
namespace {

// Each row is read one of two ways: a nonzero ms means the parse must succeed with that value, a
// zero means it must fail with a message containing the error text.
TEST(Sweep, AgeWindowParsing) {
    struct Case {
        const char* value;
        // Zero can stand for an error because the parser refuses a zero window itself ("0s",
        // "+0d"), so no accepted value would ever need ms to be 0.
        uint64_t ms;           // 0: an error
        const char* error;     // a part of it
    };
    // The last character is taken as the unit, which explains some of the messages: "20 days" ends
    // in s, so "20 day" is left over as the number. Spaces around the value and one leading plus
    // are accepted; an upper-case D is not a unit. The last two rows part two overflows:
    // 18446744073709551615 fits a uint64_t but not once multiplied by 86'400'000, while
    // 18446744073709551616 is already too large to be read as a number.
    const Case cases[] = {
        {"20d", 20 * 86'400'000ULL, ""},
        {"  36h ", 36 * 3'600'000ULL, ""},
        {"+3d", 3 * 86'400'000ULL, ""},
        {"90m", 90 * 60'000ULL, ""},
        {"1s", 1'000, ""},
        {"20", 0, "--older-than '20': expected a number and a unit, one of d/h/m/s (e.g. 20d, 36h). A bare number"},
        {"20D", 0, "expected a number and a unit"},
        {"20ä", 0, "expected a number and a unit"},
        {"   ", 0, "expected a number and a unit"},
        {"20 days", 0, "--older-than '20 days': '20 day' is not a whole number"},
        {"s", 0, "'' is not a whole number"},
        {"++3d", 0, "'++3' is not a whole number"},
        {"-3d", 0, "'-3' is not a whole number"},
        {"0s", 0, "--older-than '0s': zero selects every session that is not live."},
        {"+0d", 0, "zero selects"},
        {"18446744073709551615d", 0, "cannot be counted in milliseconds"},
        {"18446744073709551616s", 0, "is not a whole number"},
    };
    for (const Case& c : cases) {
        auto got = older_than_parse(c.value);
        if (c.ms) {
            // ASSERT leaves the test on a failed parse, so the next line never dereferences a
            // result that holds an error.
            ASSERT_TRUE(got) << c.value << ": " << got.error().message;
            EXPECT_EQ(*got, c.ms) << c.value;
        } else {
            ASSERT_FALSE(got) << c.value;
            EXPECT_NE(got.error().message.find(c.error), std::string::npos) << got.error().message;
        }
    }
}

// Builds a session row as a machine would list it. The test on active asks whether a value was
// given, not whether it is true: nullopt leaves the key out, while false would be written as
// false.
Json row(const char* id, Json metadata, std::optional<bool> active = std::nullopt) {
    Json r = {{"sessionId", id}, {"metadata", std::move(metadata)}};
    if (active) r["active"] = *active;
    return r;
}

// One row per reason to hold back, spread over two machines. Of the ten rows that carry an id,
// three are selected and seven are counted under a reason (1 + 2 + 2 + 2), so a row that falls
// through without being counted shows up here.
TEST(Sweep, SelectionHoldsBackWhatItCannotProveOld) {
    // The clock has to lie beyond the oldest stamp because the arithmetic is unsigned: 40 days are
    // 3'456'000'000 ms, so now - 40 * day stays positive instead of wrapping into the far future.
    const uint64_t now = 10'000'000'000;
    const uint64_t day = 86'400'000;
    std::vector<std::pair<std::string, SessionRows>> by_machine = {
        {"tarnkit-machine-a",
         {row("old", {{"lastActivityAt", now - 30 * day}}),
          row("archived", {{"lastActivityAt", now - 30 * day}, {"archived", true}}),
          row("active", {{"lastActivityAt", now - 30 * day}}, true),
          row("running", {{"lastActivityAt", now - 30 * day}, {"lifecycleState", "running"}}),
          Json{{"directory", "/no/id"}},
          row("no-stamp", {{"lastActivityAt", -5}})}},
        {"box7",
         {row("created-old", {{"createdAt", now - 40 * day}}),
          row("future", {{"lastActivityAt", now + day}}),
          row("recent", {{"lastActivityAt", now - day}}),
          row("not-object", "junk"),
          row("same-old", {{"createdAt", now - 40 * day}})}},
    };
    // Eleven rows go in and ten come out, since the row without a sessionId cannot be archived by
    // name and is dropped. Order is kept machine by machine, so index 4 is the last row of the
    // first machine and index 5 the first of box7.
    auto candidates = sweep_candidates(by_machine);
    ASSERT_EQ(candidates.size(), 10u);
    EXPECT_EQ(candidates[4].service_id, "tarnkit-machine-a");
    EXPECT_EQ(candidates[5].service_id, "box7");
    EXPECT_EQ(candidates[5].machine, "box7");
    // The display name loses the "tarnkit-machine-" prefix while service_id keeps it; box7 has no
    // such prefix and reads the same in both.
    EXPECT_EQ(candidates[0].machine, "a");

    auto sel = sweep_select(candidates, 20 * day, now);
    std::vector<std::string> picked;
    // The selection holds indexes, not rows, so it is meaningful only together with the candidate
    // list it was made from. The report below needs that same list, in the same order.
    for (size_t i : sel.selected) picked.push_back(candidates[i].session_id);
    EXPECT_EQ(picked, (std::vector<std::string>{"old", "created-old", "same-old"}));
    // The counts stand in the order the report prints them: archived, live, no timestamp, newer
    // than the cutoff. A stamp of -5 and metadata that is a string both count as no timestamp; a
    // stamp a day in the future counts as newer rather than wrapping to a huge age.
    EXPECT_EQ(sel.skipped, (std::array<size_t, 4>{1, 2, 2, 2}));

    // The window text is echoed as typed, hence the space left in "20d )". Two rows are 40 days
    // old, created-old and same-old, and the first in the list is the one named as oldest.
    const std::string dry = sweep_dry_run_text("", "20d ", candidates, sel, now);
    EXPECT_EQ(dry,
              "3 of 10 session(s) would be archived (older than 20d )\n"
              "  oldest in selection: 40d ago (created-old)\n"
              "  newest in selection: 30d ago (old)\n"
              "  skipped 1: already archived\n"
              "  skipped 2: live (active or running)\n"
              "  skipped 2: no timestamp — cannot prove it is old\n"
              "  skipped 2: newer than the cutoff\n"
              "  (2 live and 2 timestamp-less row(s) were held back deliberately; a row with no timestamp is more "
              "likely NEW than old)\n"
              "nothing was archived — drop --dry-run to do it\n");

    // One selected row names itself on both lines; nothing held back for being live adds no aside.
    std::vector<SweepCandidate> one(candidates.begin(), candidates.begin() + 2);
    // The selection is made anew for the shortened list, since both the indexes and the skip
    // counts belong to one list. Reasons with a count of zero print no line, and the first
    // argument is put in front of the report unchanged.
    auto sel1 = sweep_select(one, 20 * day, now);
    EXPECT_EQ(sweep_dry_run_text("note\n", "20d", one, sel1, now),
              "note\n1 of 2 session(s) would be archived (older than 20d)\n"
              "  oldest in selection: 30d ago (old)\n  newest in selection: 30d ago (old)\n"
              "  skipped 1: already archived\nnothing was archived — drop --dry-run to do it\n");
}

TEST(Sweep, NotesRefusalAndArchiveAnswers) {
    // With no silent machine the note is empty text, so it can be put in front of a report without
    // a check.
    EXPECT_EQ(sweep_note_text({}), "");
    // The note prints the short name b, whereas the refusal below prints the full service id. The
    // second half of each pair, "ABSENT" or empty, does not appear in the text.
    EXPECT_EQ(sweep_note_text({{"tarnkit-machine-b", "ABSENT"}, {"box7", ""}}),
              "note: 2 machine(s) did not answer (b, box7), so their sessions are NOT in the counts below. The totals "
              "here describe the fleet that replied, not the fleet.\n");
    EXPECT_TRUE(sweep_refusal_text({"tarnkit-machine-b", "box7"})
                    .starts_with("refusing to sweep: 2 machine(s) are PRESENT but did not answer (tarnkit-machine-b, "
                                 "box7). Their sessions"));

    // A failure of nullopt means the session counts as archived; a text is the reason to show for
    // it.
    struct Case {
        Result<Json> answer;
        std::optional<std::string> failure;
    };
    // The rows fix which field wins. An error defeats archived: true. When archived is present it
    // outranks success, so false, or the string "yes", fails even beside success: true. The
    // success field decides only where archived is missing. The reason is the error or the message
    // if there is one, else the general sentence, and a call that failed keeps its own text.
    const Case cases[] = {
        {Json{{"archived", true}}, std::nullopt},
        {Json{{"success", true}}, std::nullopt},
        {Json{{"archived", false}, {"success", true}}, "the machine reported no success"},
        {Json{{"archived", "yes"}, {"success", true}, {"message", "odd"}}, "odd"},
        {Json{{"archived", true}, {"error", "locked"}}, "locked"},
        {Json{{"message", "no such session"}}, "no such session"},
        {Json::array(), "the machine reported no success"},
        {fail("HTTP 504: timeout"), "HTTP 504: timeout"},
    };
    for (const Case& c : cases) EXPECT_EQ(archive_call_failure(c.answer), c.failure);
}

// An entry no machine lists is sorted by what is known of its host, found at s.machineId: 0 the
// host did not answer, 1 it answered without listing the session, 2 it is not in the roster, 3 the
// entry names no usable host.
TEST(Sweep, OrphanedEntriesAndTheirReport) {
    // The entries are deliberately out of order, and three of them lack a host in different ways:
    // no s at all, an s that is text, and a machineId that is a number.
    const Json registry = Json::parse(R"({
        "z-unclaimed": {"id": "z-unclaimed"},
        "listed": {"s": {"machineId": "a"}},
        "b-silent": {"s": {"machineId": "b"}},
        "c-unlisting": {"s": {"machineId": "a"}},
        "d-gone": {"s": {"machineId": "m-9"}},
        "a-bad-s": {"s": "text"},
        "e-num": {"s": {"machineId": 5}}
    })");
    // After the registry come the session ids already listed, the machines that stayed silent, and
    // the roster. Machine b is both in the roster and silent, and silence decides: b-silent gets
    // kind 0, not 1, because a host that gave no answer has not denied the session.
    auto rows = orphan_rows(registry, {"listed"}, {"b"}, {"a", "b"});
    std::vector<std::pair<std::string, int>> got;
    for (const auto& r : rows) got.emplace_back(r.session_id, r.kind);
    // Rows come back sorted by session id, so z-unclaimed is last although the registry names it
    // first.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{
                       {"a-bad-s", 3}, {"b-silent", 0}, {"c-unlisting", 1}, {"d-gone", 2}, {"e-num", 3},
                       {"z-unclaimed", 3}}));
    const std::string text = orphan_report_text(rows);
    EXPECT_TRUE(text.starts_with("6 registry entries no machine lists:\n"
                                 "  a-bad-s  its entry names no host — nothing has claimed it\n"
                                 "  b-silent  host 'b' did not answer — not an orphan, re-run when it is PRESENT\n"
                                 "  c-unlisting  host 'a' answered and does not list it — restart that daemon to "
                                 "re-register\n"
                                 "  d-gone  host 'm-9' is not in this workspace's machine roster\n"))
        << text;
    // The three are a-bad-s, e-num and z-unclaimed, the rows of kind 3.
    EXPECT_NE(text.find("\n3 of these name no host at all,"), std::string::npos);

    // A single entry takes the singular heading, and since it does name a host the closing
    // paragraph is the other one, without a count of hostless entries.
    auto hosted = orphan_rows(Json::parse(R"({"x": {"s": {"machineId": "a"}}})"), {}, {}, {"a"});
    const std::string one = orphan_report_text(hosted);
    EXPECT_TRUE(one.starts_with("1 registry entry no machine lists:\n")) << one;
    EXPECT_NE(one.find("\nnothing here is this command's to archive"), std::string::npos);
    EXPECT_EQ(orphan_report_text({}),
              "no orphans: every session in this workspace's registry is listed by a machine that answered.\n");
}

// A limit that parses is clamped to 1 to 200; text that does not parse falls back to 50. The
// twenty-digit number is too large for an int64_t, so it counts as unparsable and gives 50, not
// the ceiling of 200 that "1000" gets.
TEST(Archived, LimitAndRequestBody) {
    struct Case {
        std::optional<std::string> text;
        int64_t limit;
    };
    const Case cases[] = {{std::nullopt, 50}, {"0", 1}, {"-5", 1}, {"1000", 200}, {"abc", 50}, {"", 50},
                          {"7", 7}, {"+9", 9}, {"99999999999999999999", 50}};
    for (const Case& c : cases) EXPECT_EQ(archived_limit(c.text), c.limit) << c.text.value_or("(none)");
    // An empty machine, an empty query and an absent cursor leave their keys out altogether, so
    // the request does not filter on an empty string.
    EXPECT_EQ(json_compact(archived_request_body("ws-1", 50, "", "", std::nullopt)),
              R"({"workspace_id":"ws-1","limit":50})");
    // The cursor's time is carried as the JSON value the server sent: 17.5 goes back as 17.5,
    // where a conversion to an integer would ask from a different place.
    EXPECT_EQ(json_compact(archived_request_body("ws-1", 2, "mini", "bug", ArchivedCursor{Json(17.5), "s-3"})),
              R"({"workspace_id":"ws-1","limit":2,"machine_id":"mini","q":"bug","before":17.5,"before_id":"s-3"})");
}

// Builds one reply of the archived index. A total of nullopt omits the key, and the cursor may be
// passed as null, which is how a last page looks here.
Json page(std::vector<const char*> ids, bool more, Json cursor, std::optional<uint64_t> total = 9) {
    Json sessions = Json::array();
    for (const char* id : ids) sessions.push_back(Json{{"id", id}});
    Json reply = {{"sessions", sessions}, {"hasMore", more}, {"cursor", std::move(cursor)}};
    if (total) reply["total"] = *total;
    return reply;
}

Json cur(int before, const char* id) { return Json{{"before", before}, {"before_id", id}}; }

// archived_take_page adds a page's rows to the walk and returns whether to request another. When
// it returns false, walk.note tells why the listing is short, or is empty if the walk ended
// properly. Its last argument is the choice to walk every page.
TEST(Archived, TheWalkStopsOnAnyCursorSeenBefore) {
    // Alternating cursors: the held one differs each time, but the third was asked with already.
    ArchivedWalk walk;
    EXPECT_TRUE(archived_take_page(walk, page({"a"}, true, cur(5, "a")), true));
    EXPECT_EQ(walk.cursor, (ArchivedCursor{Json(5), "a"}));
    EXPECT_TRUE(archived_take_page(walk, page({"b"}, true, cur(4, "b")), true));
    // Comparing with the cursor held now, (4, b), would let (5, a) pass and the two pages would
    // alternate forever; the walk has to remember the earlier ones. The page's row is added before
    // the cursor is judged, which is why the note says 3 rows and not 2.
    EXPECT_FALSE(archived_take_page(walk, page({"a"}, true, cur(5, "a")), true));
    EXPECT_EQ(walk.note, "INCOMPLETE after 3 row(s) of 9: cursor did not advance past a (5); refusing to re-request "
                         "the same page");
    EXPECT_EQ(walk.rows.size(), 3u);

    struct Case {
        Json reply;
        std::optional<std::string> note;
    };
    // The first two rows are proper ends and leave no note. After that, hasMore is true but the
    // walk cannot go on. An empty page is reported even when a cursor came with it, and a cursor
    // counts as missing when it is null, has an empty before_id, or gives before as a string.
    // Sessions that are not an array count as no rows, and a missing total reads as 0.
    const Case cases[] = {
        {page({"a"}, false, nullptr), std::nullopt},
        {page({}, false, nullptr, std::nullopt), std::nullopt},
        {page({}, true, cur(1, "x")), "INCOMPLETE after 0 row(s) of 9: server reported more rows but returned an "
                                      "empty page"},
        {page({"a"}, true, nullptr), "INCOMPLETE after 1 row(s) of 9: server reported more rows but sent no cursor"},
        {page({"a"}, true, cur(1, "")), "INCOMPLETE after 1 row(s) of 9: server reported more rows but sent no cursor"},
        {page({"a"}, true, Json{{"before", "1"}, {"before_id", "a"}}),
         "INCOMPLETE after 1 row(s) of 9: server reported more rows but sent no cursor"},
        {Json{{"sessions", "junk"}, {"hasMore", true}}, "INCOMPLETE after 0 row(s) of 0: server reported more rows "
                                                        "but returned an empty page"},
    };
    for (const Case& c : cases) {
        ArchivedWalk w;
        EXPECT_FALSE(archived_take_page(w, c.reply, true)) << c.reply.dump();
        EXPECT_EQ(w.note, c.note) << c.reply.dump();
    }
    // Without the choice to walk on, one page is enough even though the cursor is usable, and the
    // note points to --all rather than calling the listing incomplete.
    ArchivedWalk one;
    EXPECT_FALSE(archived_take_page(one, page({"a", "b"}, true, cur(1, "b")), false));
    EXPECT_EQ(one.note, "showing 2 of 9 — pass `--all` to walk every page");
}

TEST(Archived, AgesAndTheTable) {
    const uint64_t now = 1'000'000'000;
    struct Case {
        std::optional<double> at;
        const char* age;
    };
    // The unit changes at 90 seconds, 90 minutes and 48 hours, and the division drops the
    // remainder: 89'000 ms read 89s, 90'000 ms read 1m, 47 hours stay 47h and 48 become 2d. A time
    // ahead of the clock reads 0s, and no time at all reads as a question mark.
    const Case cases[] = {{std::nullopt, "?"},         {now - 89'000.0, "89s"},      {now - 90'000.0, "1m"},
                          {now + 5'000.0, "0s"},       {now - 47 * 3'600'000.0, "47h"},
                          {now - 48 * 3'600'000.0, "2d"}, {now - 89 * 60'000.0, "89m"}, {now - 90 * 60'000.0, "1h"}};
    for (const Case& c : cases) EXPECT_EQ(archived_age(c.at, now), c.age);

    ArchivedWalk walk;
    // The total is set above the number of rows so that the summary has to take "3 row(s) of 4"
    // from two different places.
    walk.total = 4;
    // Each row has a different gap: the first is complete, the second has an empty machineId and
    // no archivedAt, the third no title, which leaves the padding of the column before it at the
    // end of its line. In the tally below the table each machine has one row, and the unnamed one
    // comes first, then box, then mini.
    walk.rows = {Json{{"id", "s-1"}, {"machineId", "mini"}, {"archivedAt", now - 90'000}, {"title", "fix it"}},
                 Json{{"id", "s-2"}, {"machineId", ""}, {"title", "orphan"}},
                 Json{{"id", "s-3"}, {"machineId", "box"}, {"archivedAt", now}}};
    EXPECT_EQ(archived_listing_text(walk, "", "ws-1", now),
              "SESSION                  MACHINE                ARCHIVED   TITLE\n"
              "s-1                      mini                   1m         fix it\n"
              "s-2                      —                      ?          orphan\n"
              "s-3                      box                    0s         \n"
              "\n3 row(s) of 4:\n"
              "       1  — (no machine recorded)\n"
              "       1  box\n"
              "       1  mini\n");
    // With no rows there is neither a header nor a tally, just one sentence, which names the
    // machine only when the listing was filtered by one.
    EXPECT_EQ(archived_listing_text(ArchivedWalk{}, "mini", "ws-1", now), "no archived sessions on mini in ws-1\n");
    EXPECT_EQ(archived_listing_text(ArchivedWalk{}, "", "ws-1", now), "no archived sessions in ws-1\n");
}

TEST(Info, ActivityWordsOfARow) {
    struct Case {
        const char* row;  // "" for none
        const char* word;
        std::optional<uint64_t> idle;
    };
    // An idle claim is believed only with an idleMs beside it. Without one, midTurn decides: true
    // reads mid-turn, false reads no-process, and with neither the word is unknown. A row with
    // found: false is unknown whatever its activity says, and an idleMs of -1 is dropped while the
    // word working stands.
    const Case cases[] = {
        {"", "unknown", std::nullopt},
        {R"({"found":false,"activity":"working"})", "unknown", std::nullopt},
        {R"({"found":true,"activity":"idle","idleMs":5})", "idle", 5},
        {R"({"found":true,"activity":"idle","midTurn":true})", "mid-turn", std::nullopt},
        {R"({"found":true,"activity":"idle","midTurn":false})", "no-process", std::nullopt},
        {R"({"found":true,"activity":"idle"})", "unknown", std::nullopt},
        {R"({"found":true,"activity":"working","idleMs":-1})", "working", std::nullopt},
    };
    for (const Case& c : cases) {
        Json row = *c.row ? Json::parse(c.row) : Json();
        // A null pointer stands for a session that has no row, which is a different input from a
        // pointer to a null Json.
        auto [word, idle] = activity_word_of_row(*c.row ? &row : nullptr);
        EXPECT_EQ(word, c.word) << c.row;
        EXPECT_EQ(idle, c.idle) << c.row;
    }
}

TEST(Info, MissingSourcesReadAsUnknownAndAnsweringFollowsTheRoute) {
    // The row sets active to false but lifecycleState to running, so the report must show Active:
    // no beside Thinking: yes. The custom title and the summary text are both T, which matters for
    // the Topic check below.
    const Json row = Json::parse(R"({"sessionId":"s-1","directory":"/w/p","active":false,
        "metadata":{"lifecycleState":"running","customTitle":"T","summary":{"text":"T"}}})");
    // The order is the session's Doc, the activity probe and the mailbox. The Doc is simply
    // absent, while the other two carry an error whose text must reach the reader.
    InfoSources down{std::nullopt, Result<Json>(fail("HTTP 504: gone")), Result<Json>(fail("refused — nope"))};
    Json report = session_info_report(row, "s", down);
    EXPECT_EQ(report["active"], false);
    EXPECT_EQ(report["thinking"], true);
    EXPECT_EQ(report["answering"]["state"], "unreadable");
    const std::string text = session_info_text(report, 1000);
    // Neighbouring literals join, so this is five entries. The third runs from the probe's error
    // into the Queued line, which also fixes that the one directly follows the other.
    for (const char* line : {"\n- Active: no\n- Thinking: yes\n", "\n- Agent Status: unknown\n  - this machine's "
                             "activity probe did not answer", "(HTTP 504: gone)\n- Queued: unknown\n  - this session's "
                             "mailbox could not be read", "(refused — nope)\n", "\n- Answering: not known yet\n  - "
                             "this session's Doc could not be read"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // A summary that equals the title adds nothing, so no Topic line is printed.
    EXPECT_EQ(text.find("- Topic:"), std::string::npos);

    struct Case {
        const char* doc;
        const char* value;
        const char* state;
    };
    // The first model that is not blank is the answering one, so [" ", "m2", "m1", "m0"] gives m2.
    // A proxy route puts its account in front, or its provider if it has no account; a direct
    // route shows the model alone. Without a route, or with a null one, the state is unreported
    // even if a served model is listed.
    const Case cases[] = {
        {R"({"llmRoute":{"kind":"proxy","account":"acct","provider":"p"},"servedModels":[" ","m2","m1","m0"]})",
         "acct · m2", "known"},
        {R"({"llmRoute":{"kind":"proxy","provider":"p"}})", "p · not known yet", "nothing-answered-yet"},
        {R"({"llmRoute":{"kind":"direct"},"servedModels":["m1"]})", "m1", "known"},
        {R"({"servedModels":["m1"]})", "not known yet", "unreported"},
        {R"({"llmRoute":null})", "not known yet", "unreported"},
    };
    for (const Case& c : cases) {
        // The activity reply is keyed by session id, so the report has to find s-1 in it. The
        // single message is a bare number, enough because the queue line only counts the messages.
        InfoSources up{Json::parse(c.doc), Json{{"s-1", Json{{"found", true}, {"activity", "working"}, {"idleMs", 0}}}},
                       Json{{"messages", Json::array({1})}}};
        Json r = session_info_report(row, "s", up);
        EXPECT_EQ(r["answering"]["state"], c.state) << c.doc;
        const std::string t = session_info_text(r, 1000);
        EXPECT_NE(t.find(fmt::format("\n- Answering: {}\n", c.value)), std::string::npos) << t;
        EXPECT_NE(t.find("\n- Queued: 1 message(s) waiting — the agent has not read it yet\n"), std::string::npos);
        // The detail explains a source that failed; once the probe answers there must be none.
        EXPECT_FALSE(r["agentStatus"].contains("detail"));
    }
    // Several models add a line that lists them in order. The mailbox was read and is empty, so
    // the Queued line disappears, unlike the unreadable mailbox above, which prints unknown.
    InfoSources three{Json::parse(R"({"llmRoute":{"kind":"direct"},"servedModels":["a","b","c"]})"), Json::object(),
                      Json{{"messages", Json::array()}}};
    const std::string t3 = session_info_text(session_info_report(row, "s", three), 1000);
    EXPECT_NE(t3.find("\n- Answering: a\n  - 3 models have answered, most recent first: a, b, c\n"), std::string::npos);
    EXPECT_EQ(t3.find("Queued"), std::string::npos);
}

}  // namespace
}  // namespace tarn::client
