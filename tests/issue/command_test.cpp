// `edit` and `triage` on a real folder: the holder fields that --scope, --session and --unclaim
// change together, the refusals that must come before anything is written, the status words, and
// what each prints; and the guide's topics.
#include <gtest/gtest.h>

#include "issue/command.hpp"
#include "issue/storage/store.hpp"
#include "support/testing.hpp"

namespace tarn::issue {
namespace {

namespace fs = std::filesystem;

// Keeps the verb's status together with its captured output, because refusals are judged on both.
struct Ran {
    uint32_t status;
    std::string out, err;
};

// Gives each test a fresh folder with one issue held by a session and one that is shared, and runs
// the verbs in-process. Changes stay within a test, so later lines build on the state that earlier
// ones left.
class IssueVerb : public ::testing::Test {
protected:
    test::TempDir root;

    // The issue held by "s1" is created first and becomes 0001; the shared one becomes 0002 and
    // has neither a session nor an owner. The tests address them by these numbers.
    void SetUp() override {
        fs::create_directories(root / ".tarnkit/issues");
        NewIssue held{.title = "Held one", .scope = "session", .session = "s1", .owner = "s1"};
        ASSERT_TRUE(issue_create(root.path(), held));
        NewIssue shared{.title = "Shared one", .scope = "project"};
        ASSERT_TRUE(issue_create(root.path(), shared));
    }

    // Takes the verb as a function pointer, so edit, triage and guide share one way of being
    // called. The session is absent unless given, and the refusal of "me" relies on that default.
    Ran run(uint32_t (*verb)(const IssueContext&), std::vector<std::string> rest, bool json = false,
            std::optional<std::string> session = std::nullopt) {
        IssueContext ctx{root.path(), "", std::move(rest), json, std::move(session), std::nullopt};
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // The verb runs while both streams are captured, and the strings are filled in afterwards.
        Ran r{verb(ctx), "", ""};
        r.out = ::testing::internal::GetCapturedStdout();
        r.err = ::testing::internal::GetCapturedStderr();
        return r;
    }

    std::string file(const std::string& id) { return test::read_file(root / ".tarnkit/issues" / (id + ".md")); }

    // A refusal: status 1, the text on stderr, nothing on stdout, the file unchanged.
    void refused(uint32_t (*verb)(const IssueContext&), std::vector<std::string> rest, std::string_view part) {
        const std::string before = file("0001");
        // The words are copied into the call, because the failure message below prints them again.
        auto r = run(verb, rest);
        EXPECT_EQ(r.status, 1u) << fmt::format("{}", fmt::join(rest, " "));
        EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(file("0001"), before);
    }
};

// Checks that scope, session and owner move together, so that an edit cannot leave a
// session-scoped issue without a session that can see it.
TEST_F(IssueVerb, EditHolderFieldsFollowScopeSessionAndUnclaim) {
    refused(issue_edit, {"1", "--unclaim", "--scope", "session"},
            "refusing: --scope session needs a session to scope it TO, and this issue has none. Nothing was written.\n"
            "  `scope: session` with a null session is visible to NOBODY");
    // --unclaim alone would leave a session-scoped issue held by nobody, too.
    refused(issue_edit, {"1", "--unclaim"}, "tarn issue assign 1 --unassign\n");
    // #0002 was created without a session, so this fails without any --unclaim.
    refused(issue_edit, {"2", "--scope", "session"}, "needs a session to scope it TO");

    // Naming a session sets the owner as well, even when the scope becomes project in the same
    // call.
    EXPECT_EQ(run(issue_edit, {"1", "--scope", "project", "--session", "s9"}).out, "Updated #0001: Held one\n");
    EXPECT_EQ(issue_load(root.path(), "1")->owner, "s9");
    // The project scope given without a session clears both holder fields, which removes the "s9"
    // stored just before.
    EXPECT_EQ(run(issue_edit, {"1", "--scope", "project"}).status, 0u);
    auto cleared = issue_load(root.path(), "1");
    EXPECT_FALSE(cleared->session);
    EXPECT_FALSE(cleared->owner);

    // "me" names this session; with none, it is refused rather than stored as a name.
    refused(issue_edit, {"1", "--session", "me"}, "there is no current session here");
    // With a current session, "me" is resolved before it is stored: the issue holds "s-self" and
    // not the word.
    EXPECT_EQ(run(issue_edit, {"1", "--scope", "session", "--session", "me"}, false, "s-self").status, 0u);
    EXPECT_EQ(issue_load(root.path(), "1")->session, "s-self");
}

// Goes through refused values first, then through flags that are combined in one call, the words
// for closing and reopening, and the JSON output.
TEST_F(IssueVerb, EditStatusVerifyAndRefusals) {
    refused(issue_edit, {"1", "--status", "finished"},
            "issue edit --status 'finished' is not a status. Use: ready, in_progress, paused, archived.\n");
    // The command is examined when it is set, so an unknown program is turned down here and not at
    // the time of the close.
    refused(issue_edit, {"1", "--verify-cmd", "nosuchprog"}, "Refusing to set this --verify-cmd:");
    refused(issue_edit, {"1", "--scope", "team"}, "refusing: --scope team is not a scope.");
    refused(issue_edit, {"1", "--body", "a", "--body-file", "b"}, "tarn issue edit --body-file <path>");
    refused(issue_edit, {"--title", "x"}, "usage: tarn issue edit <id>");
    EXPECT_EQ(run(issue_edit, {"77", "--title", "x"}).err, "Issue not found: 77\n");

    // Opposing flags in one call are accepted. The outcome is fixed: --no-verify leaves no verify,
    // and --crew prevails over the --inline that follows it.
    EXPECT_EQ(run(issue_edit, {"1", "--verify-cmd", "true", "--no-verify", "--crew", "--inline", "--triaged"}).status, 0u);
    auto edited = issue_load(root.path(), "1");
    EXPECT_FALSE(edited->verify);
    EXPECT_EQ(edited->disposition, "crew");
    EXPECT_TRUE(edited->triaged);

    // Both words are stored as "archived" with the closing recorded. The reopen at the end of each
    // round makes the next word act on an open issue again.
    for (std::string word : {"close", "done"}) {
        ASSERT_EQ(run(issue_edit, {"2", "--status", word}).status, 0u);
        auto archived = issue_load(root.path(), "2");
        EXPECT_EQ(archived->status, "archived");
        EXPECT_TRUE(archived->closed);
        ASSERT_EQ(run(issue_edit, {"2", "--status", "reopen"}).status, 0u);
    }

    auto r = run(issue_edit, {"2", "--label", "a", "--body", "new body"}, true);
    // Checked with an assertion before it is dereferenced, since output that is not JSON would
    // give no value.
    auto json = json_parse(r.out);
    ASSERT_TRUE(json) << r.out;
    EXPECT_EQ(json_str(*json, "body"), "new body");
    EXPECT_EQ(json_compact((*json)["labels"]), R"(["a"])");
}

// Triage marks an issue as triaged and sets it to ready in one step; the printed line sums up what
// was decided.
TEST_F(IssueVerb, TriageSetsReadyAppendsTheNoteAndPrintsItsLine) {
    // #0001 is paused first, so that the "ready" found after the triage is a change made by it.
    ASSERT_EQ(run(issue_edit, {"1", "--status", "paused"}).status, 0u);
    refused(issue_triage, {"1", "--note", "   "}, "tarn issue triage --note: the note is empty. Nothing was written");
    // Triage examines a verify command as edit does and refuses with the same words.
    refused(issue_triage, {"1", "--verify-cmd", "cargo test a b"}, "Refusing to set this --verify-cmd:");
    refused(issue_triage, {}, "usage: tarn issue triage <id>");

    // With no flags given, the line shows "inline" and no verify.
    EXPECT_EQ(run(issue_triage, {"1"}).out, "Triaged #0001: Held one [inline] → ready\n");
    auto t = issue_load(root.path(), "1");
    EXPECT_TRUE(t->triaged);
    EXPECT_EQ(t->status, "ready");

    // Repeated --label flags add up, in the order given. A --verify text appears in the summary as
    // "verify:agent", and the note is appended to the body.
    EXPECT_EQ(run(issue_triage, {"2", "--label", "a", "--label", "b", "--crew", "--verify", "it works", "--note",
                                 "why ready"})
                  .out,
              "Triaged #0002: Shared one [crew, verify:agent] → ready, note appended\n");
    auto noted = issue_load(root.path(), "2");
    EXPECT_EQ(noted->labels, (std::vector<std::string>{"a", "b"}));
    EXPECT_NE(noted->body.value_or("").find("why ready"), std::string::npos);
    EXPECT_EQ(run(issue_triage, {"9"}).err, "Issue not found: 9\n");
}

// The guide prints fixed texts by topic. Extra words such as --json do not change the text.
TEST_F(IssueVerb, GuideTopics) {
    EXPECT_TRUE(run(issue_guide, {"work"}).out.starts_with("WORK the actionable issues in THIS session's backlog"));
    EXPECT_TRUE(run(issue_guide, {"triage", "--json"}).out.starts_with(
        "TRIAGE like a thoughtful human reviewer — turn a raw user post into the RIGHT outcome, which is\nnot always "
        "\"a ready inline issue\". First READ it (tarn issue show <id> — the original text is"));
    // A missing topic and an unknown one are treated alike: the usage goes to stdout with status
    // 0, unlike the usage errors of edit and triage, which go to stderr with status 1.
    for (auto rest : {std::vector<std::string>{}, std::vector<std::string>{"review"}}) {
        auto r = run(issue_guide, rest);
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.out, "usage: tarn issue guide <triage|work>\n");
    }
}

}  // namespace
}  // namespace tarn::issue
