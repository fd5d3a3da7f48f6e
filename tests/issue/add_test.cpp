// Filing an issue on a real folder: the title taken or derived, the body's sources and their
// refusals, scope and owner with the crew child's redirect, the duplicate sweep, and the rule that
// a long body says what its filer measured. Every refusal leaves the folder as it was.
#include <gtest/gtest.h>

#include <cmath>

#include "issue/add.hpp"
#include "issue/storage/store.hpp"
#include "support/testing.hpp"

namespace tarn::issue {
namespace {

namespace fs = std::filesystem;

struct Filed {
    std::optional<std::string> refusal;
    std::string out, err;
};

class IssueAdd : public ::testing::Test {
protected:
    test::TempDir root;

    void SetUp() override { fs::create_directories(root / ".tarnkit/issues"); }

    Filed add(std::vector<std::string> words, std::optional<std::string> session = std::nullopt,
              std::optional<std::string> lead = std::nullopt, bool json = false) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        Filed f;
        f.refusal = issue_add(root.path(), words, session, lead, json);
        f.out = ::testing::internal::GetCapturedStdout();
        f.err = ::testing::internal::GetCapturedStderr();
        return f;
    }

    size_t count() const {
        return size_t(std::ranges::count_if(fs::directory_iterator(root / ".tarnkit/issues"),
                                            [](const auto& e) { return e.path().extension() == ".md"; }));
    }

    void refused(std::vector<std::string> words, std::string_view part) {
        const size_t before = count();
        auto f = add(words);
        ASSERT_TRUE(f.refusal) << fmt::format("{}", fmt::join(words, " "));
        EXPECT_NE(f.refusal->find(part), std::string::npos) << *f.refusal;
        EXPECT_TRUE(f.refusal->ends_with("\n"));
        EXPECT_EQ(f.out, "");
        EXPECT_EQ(count(), before);
    }
};

TEST_F(IssueAdd, TitleIsTheFirstPositionalOrDerivedFromTheBody) {
    EXPECT_EQ(add({"fix", "the", "parser", "--scope", "project"}).out, "Created #0001 (ready): fix\n");
    EXPECT_EQ(add({"--scope", "project", "--", "--weird"}).out, "Created #0002 (ready): --weird\n");

    auto f = add({"--scope", "project", "--body", "  # Cache misses\n\nthe cache misses on every call  "});
    EXPECT_EQ(f.out, "Created #0003 (ready): Cache misses\n");
    auto issue = issue_load(root.path(), "3");
    EXPECT_EQ(issue->original, "# Cache misses\n\nthe cache misses on every call");
    EXPECT_FALSE(issue->body);

    refused({"--scope", "project"}, "usage: tarn issue add \"<title or text>\"");
}

TEST_F(IssueAdd, BodySourcesAndTheirRefusals) {
    test::write_file(root / "empty.txt", "  \n\t");
    test::write_file(root / "note.txt", "the note\n");
    refused({"t", "--body", "x", "--body-file", "y"}, "refusing: --body and --body-file are two sources for one field");
    refused({"t", "--body", " /etc/hosts "},
            "refusing: --body looks like a PATH, not issue text (/etc/hosts exists on disk).\n");
    refused({"t", "--body-file", (root / "empty.txt").string()}, "is empty (or only whitespace), and filing it would create\nthe content-free issue #0786");
    refused({"t", "--body-file", (root / "none.txt").string()},
            fmt::format("refusing: --body-file {} could not be read: No such file or directory. Nothing was written.",
                        (root / "none.txt").string()));

    // A path followed by more words is text; a file's body is read whole.
    EXPECT_EQ(add({"one", "--scope", "project", "--body", "/etc/hosts is wrong"}).refusal, std::nullopt);
    EXPECT_EQ(add({"two", "--scope", "project", "--body-file", (root / "note.txt").string(), "--anyway"}).refusal,
              std::nullopt);
    EXPECT_EQ(issue_load(root.path(), "2")->body, "the note");
}

TEST_F(IssueAdd, ScopeOwnerAndTheCrewRedirect) {
    refused({"t", "--scope", "connector"},
            "refusing: --scope connector is not a scope. Nothing was written.\n  accepted: project session");
    refused({"t", "--scope", "session"}, "issue add --scope session needs a session to own it");

    // No session anywhere: a shared issue. A session known: it owns the issue.
    EXPECT_EQ(add({"alpha"}).refusal, std::nullopt);
    EXPECT_EQ(issue_load(root.path(), "1")->scope, "project");
    EXPECT_EQ(add({"beta", "--session", "s2"}, "s1").refusal, std::nullopt);
    auto held = issue_load(root.path(), "2");
    EXPECT_EQ(held->scope, "session");
    EXPECT_EQ(held->session, "s2");
    EXPECT_EQ(held->owner, "s2");

    // "me" and "." name this session, never an owner called "me".
    refused({"t", "--session", "."}, "issue add --session .: there is no current session here");
    EXPECT_EQ(add({"me first", "--session", "me"}, "s-self").refusal, std::nullopt);
    EXPECT_EQ(issue_load(root.path(), "3")->owner, "s-self");

    // A crew child's session issue becomes a project issue, said on stderr and in the JSON.
    auto f = add({"gamma"}, "child", "lead-1", true);
    ASSERT_EQ(f.refusal, std::nullopt);
    auto filed = issue_load(root.path(), "4");
    EXPECT_EQ(filed->scope, "project");
    EXPECT_FALSE(filed->session);
    EXPECT_FALSE(filed->owner);
    EXPECT_TRUE(f.err.starts_with("Not filed with --scope session: this session is a crew child of lead lead-1,"));
    EXPECT_NE(f.err.find("Filed as --scope project instead: #0004"), std::string::npos);
    auto json = json_parse(f.out);
    ASSERT_TRUE(json) << f.out;
    EXPECT_EQ(json_str(*json, "crewScopeRedirect").value_or("") + "\n", f.err);
    EXPECT_EQ(json_str(*json, "title"), "gamma");
    // --scope project from a crew child is not redirected and says nothing.
    EXPECT_EQ(add({"delta", "--scope", "project"}, "child", "lead-1").err, "");
}

TEST_F(IssueAdd, SimilarOpenIssuesAreNamedAndAnywayFilesIt) {
    for (std::string t : {"Update the readme badges", "Rotate database credentials quarterly", "Add dark mode toggle",
                          "Speed up the image cache", "Remove deprecated API endpoints", "Login page crashes on submit"})
        ASSERT_EQ(add({t, "--anyway"}).refusal, std::nullopt);
    auto f = add({"Login page crash on submit"});
    ASSERT_TRUE(f.refusal);
    EXPECT_TRUE(f.refusal->starts_with("issue add: this may already be filed — 1 open issue looks similar:\n\n"
                                       "  #0006  (similarity "))
        << *f.refusal;
    EXPECT_NE(f.refusal->find("  Login page crashes on submit\n        matched on: login, page, submit\n        read "
                              "it:    tarn issue show 0006\n\nNOTHING WAS WRITTEN."),
              std::string::npos)
        << *f.refusal;
    EXPECT_EQ(count(), 6u);
    EXPECT_EQ(add({"Login page crash on submit", "--anyway"}).out, "Created #0007 (ready): Login page crash on submit\n");

    // Archived issues are not compared; with more than three alike, three are named, in plural.
    issue_update(root.path(), "6", IssuePatch{.status = "archived"});
    issue_update(root.path(), "7", IssuePatch{.status = "archived"});
    for (int i = 0; i < 4; ++i) ASSERT_EQ(add({"Frobber jams the widget", "--anyway"}).refusal, std::nullopt);
    EXPECT_EQ(add({"Login page crash on submit"}).refusal, std::nullopt);
    f = add({"The frobber jams widgets"});
    ASSERT_TRUE(f.refusal);
    EXPECT_TRUE(f.refusal->starts_with("issue add: this may already be filed — 3 open issues look similar:")) << *f.refusal;

    // Stop words, short words and numbers are no terms, so such a title matches nothing.
    EXPECT_EQ(similarity_terms("The Login-page CRASHES on 2024 at x ÄÖÜBER"),
              (std::vector<std::string>{"login", "page", "crashes", "äöüber"}));
    EXPECT_EQ(add({"Why would 1234 be on it"}).refusal, std::nullopt);
}

// The score is the C library's log and sqrt to the last bit: it is printed, compared with the
// threshold and orders the matches, so a near-enough log would change what a user reads.
TEST(IssueSimilarity, ScoreIsExactlyTheLibraryFormula) {
    std::vector<Issue> open;
    for (std::string t : {"alpha beta", "delta", "epsilon", "zeta"}) open.push_back(Issue{.id = t, .title = t});
    // Five documents; "alpha" is in two of them, "beta" and "gamma" in one, each from a title (three
    // counts each). Both sums run in term order, and the two documents' sums are the same.
    // Read through volatile, so that the compiler's own (correctly rounded) log does not stand in.
    volatile double three = 3.0, five = 5.0, two = 2.0, one = 1.0;
    const double shared = (std::log(three) + 1) * std::log((five + 1) / (two + 0.5));
    const double own = (std::log(three) + 1) * std::log((five + 1) / (one + 0.5));
    const double sum = 0 + shared * shared + own * own;
    const double expected = 0 + (shared / std::sqrt(sum)) * (shared / std::sqrt(sum));
    auto similar = similar_open_issues(open, "alpha gamma", "");
    ASSERT_EQ(similar.size(), 1u);
    EXPECT_EQ(similar[0].id, "alpha beta");
    EXPECT_EQ(similar[0].score, expected) << std::hexfloat << similar[0].score << " " << expected;
    EXPECT_EQ(similar[0].matched, std::vector<std::string>{"alpha"});
}

TEST_F(IssueAdd, LongBodyMustSayWhatWasMeasured) {
    const std::string body599 = std::string(599, 'q');
    const std::string body600 = std::string(598, 'z') + "é";
    EXPECT_EQ(add({"short", "--body", body599}).refusal, std::nullopt);
    refused({"long", "--body", body600 + "z"}, "refusing: this body is 600 characters and says nothing about which parts");
    refused({"long", "--body", body600, "--unverified", "a", "--no-unverified"}, "contradict each other");
    refused({"long", "--body", body600, "--unverified", "  "}, "refusing: --unverified was given no text.");
    EXPECT_EQ(add({"long", "--body", body600 + "z", "--no-unverified"}).refusal, std::nullopt);

    // The diagnosis goes under its own heading: after the original text when the title was derived.
    ASSERT_EQ(add({"--body", "Derived title\nmore", "--unverified", " the cache key ", "--anyway"}).refusal, std::nullopt);
    auto derived = issue_load(root.path(), "3");
    EXPECT_TRUE(derived->original->starts_with("Derived title\nmore\n\n## UNVERIFIED — the filer's own diagnosis."));
    EXPECT_TRUE(derived->original->ends_with("you must satisfy.\n\nthe cache key"));
    // With a title and no body, the section alone is the body.
    ASSERT_EQ(add({"Bare title", "--unverified", "guess", "--anyway"}).refusal, std::nullopt);
    EXPECT_TRUE(issue_load(root.path(), "4")->body->starts_with("## UNVERIFIED"));
}

}  // namespace
}  // namespace tarn::issue
