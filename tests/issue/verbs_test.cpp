// The vocabulary of `tarn issue`: the unknown-verb answer, positional words around value flags and
// a bare "--", the flag check of one verb with its hints, the session references the dispatcher
// must look up, the backlog check, and one verb's help read out of the family help.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "issue/help.hpp"
#include "issue/verbs.hpp"
#include "support/testing.hpp"

namespace tarn::issue {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> W(std::initializer_list<const char*> words) { return {words.begin(), words.end()}; }

TEST(IssueVerbs, UnknownVerbSuggestsTheNearestOrPointsAtAdd) {
    EXPECT_EQ(split(issue_verb_dispatch("lst"), '\n')[0],
              "Unknown: tarn issue lst. Did you mean `tarn issue list` or `tarn issue ls`?");
    // "ad" is within a third of three characters of `add` only because short lengths count as 3.
    EXPECT_TRUE(issue_verb_dispatch("ad").starts_with("Unknown: tarn issue ad. Did you mean `tarn issue add`?"));

    const auto lines = split(issue_verb_dispatch("new"), '\n');
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "Unknown: tarn issue new.");
    EXPECT_EQ(lines[1], "  To FILE a new issue the verb is `add`: tarn issue add \"<title>\"");
    EXPECT_EQ(lines[2], "  All verbs: add archive assign backlog close");
    EXPECT_EQ(lines[3], "            comment done edit guide help");
    EXPECT_EQ(lines[6], "            show start triage work");
}

TEST(IssueVerbs, PositionalsSkipValueFlagsAndTakeEverythingAfterDashDash) {
    struct Case {
        std::vector<std::string> words, want;
    } cases[] = {
        {W({"12", "--title", "x", "y"}), W({"12", "y"})},
        {W({"--json", "5"}), W({"5"})},               // a switch hides nothing
        {W({"-x", "--why", "w"}), W({"-x"})},         // single dash is positional; --why takes a value
        {W({"--retract", "--supersedes", "c", "t"}), W({"t"})},
        {W({"--", "--weird", "--title"}), W({"--weird", "--title"})},
        {W({"--label"}), W({})},
    };
    for (const auto& c : cases) EXPECT_EQ(issue_positionals(c.words), c.want) << fmt::format("{}", fmt::join(c.words, " "));
    EXPECT_EQ(flag_values(W({"--label", "a", "x", "--label", "b", "--label"}), "--label"), W({"a", "b"}));
}

TEST(IssueVerbs, FlagCheckNamesOtherVerbsAndHints) {
    const auto refusal = [](std::string_view verb, std::vector<std::string> words) -> std::string {
        auto r = flag_rules_check(*issue_flag_rules(verb), words);
        return r ? "" : r.error().message;
    };
    EXPECT_EQ(refusal("show", W({"1", "--evidence", "x"})),
              "tarn issue show: unknown flag `--evidence`. Nothing was written.\n  `--evidence` is a flag of: close, "
              "done. It does nothing here.\n  accepted here: --json --revisions");
    EXPECT_NE(refusal("list", W({"--label=ui"})).find("with a space, not `--label=<value>`"), std::string::npos);
    EXPECT_EQ(refusal("edit", W({"12", "--title"})),
              "tarn issue edit: `--title` needs a value and there is nothing after it. Nothing was written.");
    EXPECT_NE(refusal("list", W({"--orphaned"})).find("are a VERB, not a filter: `tarn issue orphaned`"),
              std::string::npos);
    EXPECT_NE(refusal("edit", W({"1", "--note", "x"})).find("`tarn issue triage <id> --note \"…\"`"), std::string::npos);
    const std::string area = refusal("add", W({"x", "--area", "src/"}));
    EXPECT_NE(area.find("`--area` is a flag of the CREW plane (`tarn feature …`), not of `tarn issue`."),
              std::string::npos);
    EXPECT_NE(area.find("`--scope connector` is not a scope."), std::string::npos);
    // --brief is both a crew flag and an assign flag: both are said.
    const std::string brief = refusal("add", W({"--brief", "b"}));
    EXPECT_NE(brief.find("`--brief` is a flag of: assign."), std::string::npos);
    EXPECT_NE(brief.find("CREW plane"), std::string::npos);
    // A value flag's value is not examined, and a verb without flags still takes --json.
    EXPECT_EQ(refusal("add", W({"x", "--body", "--evidence"})), "");
    EXPECT_EQ(refusal("guide", W({"work", "--json"})), "");
    EXPECT_FALSE(issue_flag_rules("help"));
}

TEST(IssueVerbs, SessionReferencesAndUnknownSessionErrors) {
    using Refs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(session_ref_values(W({"1", "--to", " abc ", "--session", "s1"})),
              (Refs{{"--session", "s1"}, {"--to", "abc"}}));
    EXPECT_EQ(session_ref_values(W({"--session", "me", "--to", ".", "--session", "later"})), Refs{});
    EXPECT_EQ(session_ref_values(W({"--session", "  "})), Refs{});

    EXPECT_TRUE(error_is_session_unknown("no session matching 'x'"));
    EXPECT_FALSE(error_is_session_unknown(
        "no session matching 'x' on the machines that answered — 1 did not answer and is not PRESENT"));
    EXPECT_FALSE(error_is_session_unknown("cannot tell whether a session matching 'x' exists"));
}

TEST(IssueVerbs, BacklogNeedsATarnkitDirectoryWithAnEntry) {
    test::TempDir dir;
    EXPECT_FALSE(backlog_dir_usable(dir.path()));
    fs::create_directory(dir / ".tarnkit");
    EXPECT_FALSE(backlog_dir_usable(dir.path()));
    fs::create_directory(dir / ".tarnkit/issues");
    EXPECT_TRUE(backlog_dir_usable(dir.path()));
    test::TempDir file_root;
    test::write_file(file_root / ".tarnkit", "not a directory");
    EXPECT_FALSE(backlog_dir_usable(file_root.path()));
}

TEST(IssueVerbs, VerbHelpIsTheVerbsLinesOfTheFamilyHelp) {
    const std::string add = issue_verb_help("add");
    EXPECT_TRUE(add.starts_with("tarn issue add — help for `add` ALONE (the family: `tarn issue help`)\n\n  add [\"<title>\"]"));
    EXPECT_NE(add.find("\naccepted by `add`: --anyway --body --body-file --json --label --manual --no-unverified "
                       "--ready --scope --session --unverified --verify --verify-cmd\n"),
              std::string::npos);
    EXPECT_NE(add.find("  --ready is accepted here and does NOTHING — it names the default.\n"), std::string::npos);
    EXPECT_TRUE(add.ends_with("\nEvery other flag is REFUSED here, including flags that other `tarn issue` verbs take.\n"));
    EXPECT_EQ(add.find("list ["), std::string::npos);

    // The lifecycle line and its comments belong to all four verbs it names; `done` has no line.
    const std::string reopen = issue_verb_help("reopen");
    EXPECT_NE(reopen.find("  ready <id> | close <id> (→ archived)"), std::string::npos);
    EXPECT_NE(reopen.find("# close archives only on evidence"), std::string::npos);
    EXPECT_EQ(reopen.find("--evidence-env"), std::string::npos);
    EXPECT_NE(issue_verb_help("close").find("[--evidence-env tree|live]"), std::string::npos);
    EXPECT_NE(issue_verb_help("done").find("  (the family help carries no signature line for `done`)\n"),
              std::string::npos);
    // A piece of an alternatives list that happens to be a verb word ("work>") names nothing.
    EXPECT_EQ(issue_verb_help("work").find("guide <triage|work>"), std::string::npos);
    EXPECT_TRUE(issue_family_help().starts_with("tarn issue — the session backlog (folder of .tarnkit/issues/<id>.md)\n\n"));
}

}  // namespace
}  // namespace tarn::issue
