// `comment`, `retract`, `pause` and `resume` on a real folder, with a stand-in delivery: the
// refusals that must come before anything is written (and before a check runs), the claim notes,
// whom a follow-up reaches and how each delivery outcome is reported, the retraction's stacking,
// the loop guard and the question a pause stores.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "issue/closing/followup.hpp"
#include "issue/storage/store.hpp"
#include "support/testing.hpp"

namespace tarn::issue {
namespace {

namespace fs = std::filesystem;
using remote::DeliveryOutcome;

// Holds the status a verb returned next to what it wrote to stdout and stderr, so that one call
// can be judged on all three.
struct FollowupRun {
    uint32_t status;
    std::string out, err;
};

// Runs the verbs in-process on a temporary folder with two known issues. GoogleTest builds a new
// fixture for each test, so issue changes, `sent` and `outcome` never carry over between tests,
// but they do accumulate within one. A test sets `outcome` before a call and looks at `sent` after
// it; expectations further down a test depend on the calls above them.
class IssueFollowup : public ::testing::Test {
protected:
    test::TempDir root;
    // Nothing clears this list during a test, so sizes checked later count the deliveries of
    // earlier calls too.
    std::vector<std::pair<std::string, std::string>> sent;  // (session, text) of each delivery
    // Read when the delivery runs, not when the deliverer is made, so a test may assign a new
    // value between two calls. The default is a delivery that succeeded.
    DeliveryOutcome outcome{.kind = DeliveryOutcome::sent, .seq = 4};

    // The order of creation fixes the ids used everywhere below: the first issue becomes 0001, the
    // second 0002. Swapping them would turn the unowned issue into the held one in all the tests.
    void SetUp() override {
        fs::create_directories(root / ".tarnkit/issues");
        // #1 ready and unowned; #2 in progress, worked by B.
        ASSERT_TRUE(issue_create(root.path(), NewIssue{.title = "Ready one", .scope = "project", .body = "The plan"}));
        ASSERT_TRUE(issue_create(root.path(), NewIssue{.title = "Held one", .status = "in_progress", .scope = "project",
                                                       .owner = "B", .body = "The API is new"}));
    }

    TurnDeliverer deliverer() {
        return [this](std::string session, std::string text) -> asio::awaitable<DeliveryOutcome> {
            sent.emplace_back(std::move(session), std::move(text));
            // `outcome` is a member, so this copies it and the same answer is there for the next
            // delivery.
            co_return outcome;
        };
    }

    // Runs one verb with both streams redirected. GoogleTest allows one capture per stream at a
    // time, so calls to this must not be nested, and both captures have to be collected before the
    // next one starts.
    template <class F>
    FollowupRun capture(F&& f) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // The verb runs here, while the strings are still empty; its output can be fetched once it
        // has returned.
        FollowupRun r{f(), "", ""};
        r.out = ::testing::internal::GetCapturedStdout();
        r.err = ::testing::internal::GetCapturedStderr();
        return r;
    }

    // `rest` holds the words after the verb. An absent session stands for a call made outside any
    // session, which a delivered message shows as coming from the user. The `json` flag is
    // separate from the words: putting `--json` in `rest` does not set it, so the JSON case below
    // passes both.
    IssueContext ctx(std::vector<std::string> rest, std::optional<std::string> session, bool json = false) {
        return IssueContext{root.path(), "", std::move(rest), json, std::move(session), std::nullopt};
    }

    FollowupRun comment(std::vector<std::string> rest, std::optional<std::string> session = std::nullopt,
                        bool json = false) {
        // The verb is a coroutine. Driving it to its end inside the capture means that its output
        // is complete and `sent` is filled by the time this returns.
        return capture([&] { return test::run(issue_comment_verb(ctx(std::move(rest), session, json), deliverer())); });
    }
    FollowupRun retract(std::vector<std::string> rest, std::optional<std::string> session = std::nullopt) {
        return capture([&] { return test::run(issue_retract_verb(ctx(std::move(rest), session), deliverer())); });
    }
    FollowupRun pause(std::vector<std::string> rest, std::optional<std::string> session = std::nullopt) {
        // Pausing takes no deliverer and is a plain function, so it needs no coroutine runner and
        // cannot add to `sent`.
        return capture([&] { return issue_pause_verb(ctx(std::move(rest), session)); });
    }
    FollowupRun resume(std::vector<std::string> rest) {
        return capture([&] { return issue_resume_verb(ctx(std::move(rest), std::nullopt)); });
    }

    // Reads the raw file, so the id must be the padded file name, such as "0001". Comparing these
    // bytes before and after a call shows that nothing at all was written, not merely that the
    // body stayed the same.
    std::string file(const std::string& id) { return test::read_file(root / ".tarnkit/issues" / (id + ".md")); }
    // Goes through the loader, which takes the short id "1" as well. The result is dereferenced
    // unchecked, so the issue must exist; an issue without a body gives an empty string.
    std::string body(const std::string& id) { return issue_load(root.path(), id)->body.value_or(""); }
};

// Feeds a table of bad command lines to `comment` and demands for each a status of 1, a matching
// error, silent stdout and an untouched issue file. The last lines cover inputs that lie just
// outside those refusals.
TEST_F(IssueFollowup, CommentRefusalsWriteNothingAndRunNothing) {
    test::write_file(root / "note.txt", "from a file\n");
    test::write_file(root / "blank.txt", "  \n");
    // The checks in the table touch this path, so its existence tells whether a check command was
    // started.
    const std::string ran = (root / "ran").string();
    struct Case {
        std::vector<std::string> words;
        std::string_view part;
    };
    // Each row pairs the words typed with a part of the expected error. Three rows carry a check
    // that would create the marker: two must be refused for their flags before it starts, while
    // the third has a valid sha and fails by its own `exit 3`.
    const std::vector<Case> cases = {
        {{}, "usage: tarn issue comment <id> \"<text>\" [--dispatch] [--refutes <sha>]\n       tarn issue comment "
             "<id> \"<text>\" --confirms <sha> --confirm-cmd \"<check>\"\n       tarn issue comment <id> --body-file "
             "<path> [--dispatch]\n\n"},
        {{"1"}, "usage: tarn issue comment <id> \"<text>\" | --body-file <path>\nNothing was written — a comment with "
                "no body is the content-free note #0786 is \nabout."},
        {{"1", "x", "--body-file", (root / "note.txt").string()},
         "refusing: a positional body and --body-file are two sources for one comment, and \nboth were given."},
        {{"1", "--body-file", (root / "blank.txt").string()}, "is empty (or only whitespace)"},
        {{"1", root.path().string()}, "refusing: the comment body looks like a PATH, not comment text ("},
        {{"1", "x", "--refutes", "abc123"}, "Refusing: `--refutes abc123` is shorter than 7 characters, and a \n"
                                            "short coordinate is a prefix of commits it was never meant to name — it "
                                            "would \nsuppress the close-advice for every future fix of this issue, "
                                            "silently. Pass the sha `tarn issue pending` printed.\n"},
        // Characters are counted, not bytes: six of them are short however many bytes they take.
        {{"1", "x", "--refutes", "ééééé1"}, "is shorter than 7 characters"},
        {{"1", "x", "--refutes", "abcdef1", "--confirms", "abcdef1"},
         "refusing: --refutes and --confirms contradict each other on the same comment"},
        {{"1", "x", "--confirm-cmd", "touch " + ran},
         "refusing: --confirm-cmd names a check but --confirms names no COMMIT for it to be \nabout"},
        {{"1", "x", "--confirms", "abc", "--confirm-cmd", "touch " + ran},
         "would \nmark every future claim on this issue verified, silently."},
        {{"1", "x", "--confirms", "abcdef1", "--confirm-cmd", "echo check-said-no; touch " + ran + "; exit 3"},
         "refusing: the --confirm-cmd FAILED, so nothing was written and no \nconfirmation was recorded.\n"
         "check-said-no\nA check that ran and failed is a REFUTATION"},
    };
    for (const auto& c : cases) {
        const std::string before = file("0001");
        auto r = comment(c.words);
        EXPECT_EQ(r.status, 1u) << fmt::format("{}", fmt::join(c.words, " "));
        EXPECT_NE(r.err.find(c.part), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        // The whole file is compared, so a refusal may not even rewrite a header field.
        EXPECT_EQ(file("0001"), before);
        // Only the failing check itself may have run.
        EXPECT_EQ(fs::exists(ran), c.part.starts_with("refusing: the --confirm-cmd FAILED"));
        // A marker left by one row would be blamed on the next. Removing a file that does not
        // exist is no error here, so this can run after every row.
        fs::remove(ran);
    }
    // The refusal ends with a command ready to be run, built from the id as it was typed and the
    // sha that was given.
    EXPECT_TRUE(comment({"1", "x", "--confirms", "abcdef1", "--confirm-cmd", "false"})
                    .err.ends_with("  tarn issue comment 1 --refutes abcdef1 \"<why it is not done>\"\n"));
    // A path among other words is text, and a missing issue is reported after every check.
    EXPECT_EQ(comment({"1", "see " + root.path().string()}).status, 0u);
    // The id is echoed as typed, without padding, because there is no stored issue to take a
    // padded one from.
    EXPECT_EQ(comment({"77", "x"}).err, "Issue not found: 77\n");
}

// Follows the body of one issue through a plain note and the three kinds of claim note, checking
// the end of the body after each call because every follow-up is appended.
TEST_F(IssueFollowup, ClaimNotesAndTheRecordedFollowUp) {
    // The spaces around the text are there to be trimmed: the body must end in "note" with nothing
    // after it.
    EXPECT_EQ(comment({"1", "  note  "}).out,
              "Commented on #0001\nRecorded on #0001 — nobody is working it, so nothing was dispatched.\n");
    // Just the "20" of the year and the closing "Z" of the time stamp are matched, so the test
    // does not depend on the clock.
    EXPECT_TRUE(body("1").starts_with("The plan\n\n---\n**Follow-up · 20")) << body("1");
    EXPECT_TRUE(body("1").ends_with("Z**\n\nnote")) << body("1");

    // The flag may stand before the text, and its value is trimmed. Without its spaces `abcdef1`
    // has exactly 7 characters, the shortest sha that is accepted.
    EXPECT_EQ(comment({"1", "--refutes", " abcdef1 ", "not done"}).status, 0u);
    EXPECT_TRUE(body("1").ends_with("\n\n✗ CLAIM REFUTED: abcdef1 — not done"));
    // A confirmation without a check is accepted, but the note must say that nothing was run, so
    // it cannot be taken for the verified form below.
    EXPECT_EQ(comment({"1", "x", "--confirms", "abcdef1"}).status, 0u);
    EXPECT_TRUE(body("1").ends_with("\n\n⚠ CLAIM REVIEWED, NOTHING RUN: abcdef1 — x (nothing was run)"));
    // Text and command are both trimmed in the note. The note also names where the check ran,
    // which here is the current directory of the test process and not the temporary root.
    EXPECT_EQ(comment({"1", " holds ", "--confirms", "abcdef1", "--confirm-cmd", " true "}).status, 0u);
    EXPECT_TRUE(body("1").ends_with(
        fmt::format("\n\n✓ CLAIM CONFIRMED: abcdef1 — holds — it PASSED in {}: `true`", fs::current_path().string())));

    // An empty text passes every check and appends nothing.
    const std::string before = file("0001");
    auto empty = comment({"1", ""});
    EXPECT_EQ(empty.status, 0u);
    EXPECT_EQ(empty.out, "Commented on #0001\nRecorded on #0001 — nobody is working it, so nothing was dispatched.\n");
    EXPECT_EQ(file("0001"), before);

    // --json prints the issue, and the wake line still follows it.
    auto json = comment({"1", "more", "--json"}, std::nullopt, true);
    // The three pieces are the JSON line, the wake line and the empty rest after the final
    // newline. "Commented on" is absent in this mode, and the assertion on the size keeps the
    // indexing below in range.
    const auto lines = split(json.out, '\n');
    ASSERT_EQ(lines.size(), 3u) << json.out;
    EXPECT_EQ(test::J(lines[0].c_str())["id"], "0001");
    EXPECT_TRUE(lines[1].starts_with("Recorded on #0001 — nobody"));
}

// Walks through who is calling and who holds the issue. A turn is sent when somebody else holds it
// and --dispatch is given; the earlier calls each lack one of these and must leave `sent` empty.
TEST_F(IssueFollowup, WhomACommentWakes) {
    // Nobody works a ready issue, even with --dispatch; the holder never wakes itself.
    EXPECT_NE(comment({"1", "x", "--dispatch"}, "A").out.find("nobody is working it"), std::string::npos);
    // Here the caller's session "B" equals the owner of #0002, and that outweighs --dispatch.
    EXPECT_NE(comment({"2", "x", "--dispatch"}, "B").out.find(
                  "Recorded on #0002 — you are the session working it, so nothing was dispatched.\n"),
              std::string::npos);
    // Another holder: recorded only, also for a refutation, until --dispatch asks.
    EXPECT_TRUE(comment({"2", "x", "--refutes", "abcdef1"}, "A")
                    .out.ends_with("Recorded on #0002 — B is working it and was NOT woken. It will read this when it "
                                   "next reads the issue; nothing is running now. (Pass --dispatch to wake it "
                                   "now.)\n"));
    // Covers the three calls above together: no holder, the holder itself, and another holder
    // without --dispatch.
    EXPECT_TRUE(sent.empty());

    // The text has two lines to show that the delivered message quotes each of them with its own
    // "> ".
    auto woke = comment({"2", "line one\nline two", "--dispatch"}, "A");
    EXPECT_EQ(woke.status, 0u);
    EXPECT_TRUE(woke.out.ends_with("→ WOKE B — it is now running a turn on #0002. (This is what --dispatch does; "
                                   "without it a comment is recorded and nobody is woken.)\n"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "B");
    EXPECT_EQ(sent[0].second,
              "Follow-up on issue #0002 — \"Held one\" — which you are working. From session `A`:\n\n> line one\n> "
              "line two\n\nThis may change the brief you were dispatched with. Read the full record with `tarn issue "
              "show 0002` and adjust what you are building before you continue.");
    // With no session given, the message names the user as its source. `back()` is the delivery
    // this call just added.
    comment({"2", "x", "--dispatch"});
    EXPECT_NE(sent.back().second.find("From the user:"), std::string::npos);
}

// Sends the same comment four times under different delivery outcomes. The comment stays recorded
// in all of them; the outcome decides the status, the wording on stderr and whether a failure note
// is added to the issue.
TEST_F(IssueFollowup, EachDeliveryOutcomeIsReported) {
    struct Case {
        DeliveryOutcome outcome;
        uint32_t status;
        std::string_view err;
        bool failure_noted;
    };
    // A recorded or queued delivery still counts as success with status 0. A lost or unreachable
    // one gives status 1 and leaves a note in the body, so that a later reader knows the holder
    // did not see the comment.
    const std::vector<Case> cases = {
        {{.kind = DeliveryOutcome::recorded, .caveat = "delivery UNCONFIRMED"}, 0,
         "warning: #0002 comment recorded for B — delivery UNCONFIRMED\n", false},
        {{.kind = DeliveryOutcome::queued, .turn_error = "busy", .letter_note = "Letter kept.", .at_next_idle = true},
         0, "note: the comment IS on issue #0002 and B — the session working it — has it QUEUED, not yet read: QUEUED "
            "for B — not delivered yet.",
         false},
        {{.kind = DeliveryOutcome::lost, .reason = "machine m1 did not answer"}, 1,
         "error: the comment IS on issue #0002, but B — the session working it — was NOT told: B did not take this "
         "turn and its mailbox did not take it either",
         true},
        {{.kind = DeliveryOutcome::unreachable, .reason = "no session matching 'B'"}, 1,
         "error: the comment IS on issue #0002, but B — the session working it — was NOT told: B cannot be reached "
         "and will not be: no session matching 'B'.",
         true},
    };
    for (const auto& c : cases) {
        outcome = c.outcome;
        // The body grows with every round. Cutting off this old length below leaves what the
        // current call added, so a failure note from an earlier round cannot satisfy or spoil the
        // search.
        const std::string before = body("2");
        auto r = comment({"2", "change", "--dispatch"}, "A");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        // Whatever became of the delivery is told on stderr; stdout confirms the comment alone.
        EXPECT_EQ(r.out, "Commented on #0002\n");
        const std::string added = body("2").substr(before.size());
        EXPECT_EQ(added.find("⚠ DELIVERY FAILED — the comment above was NOT seen by `B`, the session working this") !=
                      std::string::npos,
                  c.failure_noted)
            << added;
        if (c.failure_noted) { EXPECT_NE(added.find("Cause: " + c.outcome.reason), std::string::npos) << added; }
    }
}

// Checks how two retractions are laid out in the body, then whom a retraction reaches. Unlike a
// comment it is delivered to another holder without --dispatch, because that session may be acting
// on what was withdrawn.
TEST_F(IssueFollowup, RetractionsStackAndAlwaysReachTheHolder) {
    // Refused before the issue is read, even for an id that does not exist.
    auto empty = retract({"9999", "   "});
    EXPECT_EQ(empty.status, 1u);
    EXPECT_EQ(empty.err, "tarn issue retract: the retraction is empty. Nothing was written — re-run with what is no "
                         "longer true.\n");
    // An id with no text is refused like a blank text.
    EXPECT_EQ(retract({"1"}).status, 1u);

    EXPECT_TRUE(retract({"1", "first", "--supersedes", ""})
                    .out.ends_with("nobody is working it, so nothing was dispatched.\n"));
    // The superseded text has two lines, and each must come out as its own quoted line.
    EXPECT_EQ(retract({"1", "second", "--supersedes", "the plan\nholds"}).status, 0u);
    const std::string b = body("1");
    // The newest retraction goes on top. The body now reads: second, what it supersedes, first,
    // then the original plan beneath one "## Superseded" heading.
    EXPECT_TRUE(b.starts_with("⚠ RETRACTED · ")) << b;
    EXPECT_NE(b.find("\n\nsecond\n\nNo longer true:\n\n> the plan\n> holds\n\n⚠ RETRACTED · "), std::string::npos) << b;
    EXPECT_NE(b.find("\n\nfirst\n\n## Superseded\n\nThe plan"), std::string::npos) << b;
    EXPECT_EQ(b.find("No longer true"), b.rfind("No longer true"));  // the empty --supersedes added none
    // First and last occurrence being equal would also hold for a text that never occurs; the two
    // searches above have shown that it does, so together they mean exactly one.
    EXPECT_EQ(b.find("## Superseded"), b.rfind("## Superseded"));

    // The holder itself: a note, no turn.
    auto self = retract({"2", "wrong"}, "B");
    EXPECT_EQ(self.status, 0u);
    EXPECT_TRUE(
        self.err.starts_with("note: #0002 is in_progress and you (B) are the session working it — no turn sent."));
    EXPECT_TRUE(sent.empty());
    // Another holder is told without being asked.
    auto other = retract({"2", "The API is not new"}, "A");
    EXPECT_EQ(other.status, 0u);
    EXPECT_TRUE(other.err.starts_with("warning: #0002 is in_progress and B is working it — it may already be acting"));
    // No --dispatch was given, and the self-retraction above sent nothing, so this one entry comes
    // from session A's call.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].second.starts_with("⚠ RETRACTION on issue #0002 — \"Held one\" — which you are working. From "
                                           "session `A`:\n\n> The API is not new\n\nPart of the brief"));
    EXPECT_TRUE(other.out.ends_with("without it a retraction is recorded and nobody is woken.)\n"));
    // Replaces the whole outcome, so no field of the earlier successful one remains.
    outcome = {.kind = DeliveryOutcome::lost, .reason = "gone quiet"};
    auto failed = retract({"2", "again"}, "A");
    // The retraction is stored all the same; the status reports that the holder was not told.
    EXPECT_EQ(failed.status, 1u);
    EXPECT_NE(failed.err.find("error: the retraction IS on issue #0002, but B"), std::string::npos);
    EXPECT_NE(body("2").find("⚠ DELIVERY FAILED"), std::string::npos);
}

// Pauses one issue repeatedly, first against the loop state of session "S" and then for what is
// stored. Every successful call leaves #1 paused, so the later ones also show that a paused issue
// can be paused again.
TEST_F(IssueFollowup, PauseLoopGuardAndWhatAPauseStores) {
    // The state lies under a directory named after the session, so the calls below must pass "S"
    // for the guard to find it.
    const fs::path state = root / ".tarnkit/S/loop/loop-state.json";
    fs::create_directories(state.parent_path());
    test::write_file(state, R"({"active":true})");
    const std::string before = file("0001");
    auto refused = pause({"1"}, "S");
    EXPECT_EQ(refused.status, 1u);
    EXPECT_TRUE(refused.err.starts_with("Refusing to pause #1: a loop is active and no genuine block was declared.\n"));
    EXPECT_EQ(file("0001"), before);
    // Only the JSON value true is an active loop; an empty --blocked declares a block.
    for (const char* s : {R"({"active":"true"})", "not json", R"({"active":false})"}) {
        test::write_file(state, s);
        EXPECT_EQ(pause({"1"}, "S").status, 0u) << s;
    }
    test::write_file(state, R"({"active":true})");
    EXPECT_EQ(pause({"1", "--blocked", ""}, "S").status, 0u);

    // The loop is still active, so --blocked is what lets this pass. Its value is trimmed to "need
    // key", and the blank option is dropped, which leaves A and B.
    auto full = pause({"1", "--blocked", " need key ", "--question", "Which?", "--option", "A", "--option", " ",
                       "--option", "B"},
                      "S");
    EXPECT_EQ(full.out, "Paused #0001 — BLOCKED: need key — asked: Which?\n");
    auto issue = *issue_load(root.path(), "1");
    EXPECT_EQ(issue.status, "paused");
    EXPECT_EQ(issue.blocked, "need key");
    // The key order is compared as well as the names, so storing the same keys in another order
    // would fail here.
    EXPECT_EQ(test::keys_of(*issue.question), (std::vector<std::string>{"text", "options", "askedAt"}));
    EXPECT_EQ((*issue.question)["options"], test::J(R"(["A","B"])"));
    // The reason for the block and the question are written as two separate notes, in that order.
    EXPECT_TRUE(issue.body->ends_with("\n\n⏸ Paused — BLOCKED: need key\n\n⏸ Paused — needs your input: Which?\n"
                                      "Options: A · B"));

    // A later plain pause replaces them; a blank question stores none but is echoed as typed.
    EXPECT_EQ(pause({"1"}).out, "Paused #0001\n");
    issue = *issue_load(root.path(), "1");
    EXPECT_FALSE(issue.blocked);
    EXPECT_FALSE(issue.question);
    EXPECT_TRUE(issue.body->ends_with("\n\n⏸ Paused — waiting on your input."));
    // The four spaces after the colon are one from the message and three from the question as
    // typed.
    EXPECT_EQ(pause({"1", "--question", "   "}).out, "Paused #0001 — asked:    \n");
    EXPECT_FALSE(issue_load(root.path(), "1")->question);

    EXPECT_EQ(pause({"404"}).err, "Issue not found: 404\n");
    EXPECT_TRUE(pause({}).err.starts_with("usage: tarn issue pause <id> --blocked"));
}

// Answers a paused question once as a plain word and once through --answer, and expects the same
// closing note from both.
TEST_F(IssueFollowup, ResumeTakesTheAnswerEitherWay) {
    // Prepares the paused issue with an open question that the first resume has to clear; its own
    // output is not of interest here.
    pause({"1", "--question", "Which?"});
    EXPECT_EQ(resume({"1", "yes"}).out, "Resumed #0001\n");
    auto issue = *issue_load(root.path(), "1");
    EXPECT_EQ(issue.status, "in_progress");
    EXPECT_EQ(issue.answer, "yes");
    EXPECT_FALSE(issue.question);
    // Takes the last note, from the final blank line to the end, so that earlier notes in the body
    // play no part in the comparison.
    const std::string positional_tail = issue.body->substr(issue.body->rfind("\n\n"));
    EXPECT_EQ(positional_tail, "\n\n▶ Resumed — your answer: yes");
    // By now the issue is already in progress, and resuming it again still appends a note.
    resume({"1", "--answer", "yes"});
    EXPECT_EQ(body("1").substr(body("1").rfind("\n\n")), positional_tail);

    // A ready issue resumes too, and no answer clears the earlier one.
    EXPECT_EQ(resume({"1"}).status, 0u);
    EXPECT_FALSE(issue_load(root.path(), "1")->answer);
    EXPECT_TRUE(body("1").ends_with("\n\n▶ Resumed."));
    EXPECT_EQ(resume({"404"}).err, "Issue not found: 404\n");
}

}  // namespace
}  // namespace tarn::issue
