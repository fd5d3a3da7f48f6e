// What a new child is told and how it reaches it: the hand-back paragraph by the lead's words and
// the box's ceiling, the order of the charges, the brief file and its inline fallback, labels, and
// the body routes of the command line.
#include <gtest/gtest.h>

#include "crew/spawn/brieffile.hpp"
#include "crew/spawn/kickoff.hpp"
#include "crew/gitfixture.hpp"
#include "support/testing.hpp"

namespace tarn::crew {
namespace {

namespace fs = std::filesystem;

TEST(Kickoff, TheLeadsOwnWordsAboutDoneSilenceTheOrder) {
    // The flag is true when the brief leaves the matter open. Matching ignores case and accepts
    // any run of whitespace, line breaks included, between the two words, and `crew done` counts
    // like `feature done`. A hyphen or no gap at all does not make the verb.
    const std::pair<const char*, bool> cases[] = {
        {"add x", true},
        {"then run FEATURE   DONE", false},
        {"tarn crew\n\tdone when green", false},
        {"feature-done is not the verb", true},
        {"featuredone", true},
    };
    for (const auto& [text, silent] : cases) EXPECT_EQ(handback::LeadOnDone::in_text(text), silent) << text;

    // A ceiling that could not be read is a state of its own, apart from a declared 0. With a
    // silent brief, the unread ceiling and the ceiling of 1 both forbid the child to run the gate,
    // while 4 and 0 both let it run as usual.
    const Ceiling unread = ceiling_of(std::nullopt), one = ceiling_of(1), many = ceiling_of(4), off = ceiling_of(0);
    EXPECT_NE(handback::hand_back(true, unread).find("do NOT run `tarn feature done` — the box ceiling could NOT be read"),
              std::string::npos);
    EXPECT_NE(handback::hand_back(true, one).find("do NOT run `tarn feature done` — this box admits ONE gate at a time"),
              std::string::npos);
    EXPECT_TRUE(handback::hand_back(true, many).ends_with(
        "Then run `tarn feature done` as usual — this box admits 4 gates at a time."));
    EXPECT_NE(handback::hand_back(true, off).find("Then run `tarn feature done` as usual — this box's ceiling declares 0"),
              std::string::npos);
    // Here the lead has already spoken about finishing. The same ceiling of 1 is then stated only
    // as a fact, so that the paragraph does not contradict the brief.
    const std::string deferred = handback::hand_back(false, one);
    EXPECT_EQ(deferred.find("do NOT run"), std::string::npos);
    EXPECT_NE(deferred.find("do what they wrote. As a fact about the box rather than an instruction: this box admits "
                            "ONE gate at a time."),
              std::string::npos);
}

TEST(Kickoff, IssueChargesComeInOrderBeforeTheArea) {
    // The last pair is a criterion and its kind. A `command` criterion is printed as something to
    // run, and an `agent` one as a judgement. The body is padded to show that it gets trimmed.
    CrewIssue a{"0001", "first", std::string("  body one \n"), std::make_pair(std::string("make t"), std::string("command"))};
    CrewIssue b{"0002", "second", std::nullopt, std::make_pair(std::string("looks right"), std::string("agent"))};
    const Ceiling c = ceiling_of(std::nullopt);
    // The brief and the oracle both come in with outer spaces and must appear without them, the
    // oracle inside backquotes.
    auto k = childmode::worktree_brief("br", "main", "L", "  add x  ", std::string(" make test "), c);
    EXPECT_EQ(k.opening, "You are a crew feature child on branch `br` (base `main`), reporting to lead `L`.");
    EXPECT_TRUE(k.charge.starts_with("Feature brief:\nadd x\n\nWork in this worktree."));
    EXPECT_NE(k.charge.find("Your lead attached the oracle `make test`. `tarn feature done` runs it in this worktree"),
              std::string::npos);
    // The pieces are joined with no separator, so the blank lines between them have to come from
    // the charges themselves.
    k.charge += childmode::issue_charge(a, true, c) + childmode::issue_charge(b, true, c) + area_charge({"docs/*", "x"});
    // The positions are kept so that the order can be checked: the first issue, the second, then
    // the area.
    const size_t one = k.charge.find("You OWN backlog issue #0001 — \"first\"."),
                 two = k.charge.find("You OWN backlog issue #0002 — \"second\"."),
                 area = k.charge.find("YOUR AREA — you may commit ONLY these paths:\n  - docs/*\n  - x\nA sibling");
    ASSERT_NE(one, std::string::npos);
    EXPECT_LT(one, two);
    EXPECT_LT(two, area);
    EXPECT_NE(k.charge.find("Issue #0001 says:\nbody one\n\nDone means this command passes — run it before you report "
                            "done:\n    make t"),
              std::string::npos);
    EXPECT_NE(k.charge.find("Done means: looks right\nThat criterion is a judgement"), std::string::npos);
    // Each issue charge closes with the same hand-back paragraph as the brief.
    const std::string hand = handback::hand_back(true, c);
    // Finding the hand-back text directly before the second issue's opening shows that the first
    // issue's charge ends with it.
    EXPECT_NE(k.charge.find(hand + "\n\nYou OWN backlog issue #0002"), std::string::npos);

    // A standalone child is placed by its folder, so the opening names `/d` where the worktree
    // brief names a branch and a base.
    auto s = childmode::standalone_brief("/d", "L", "b", std::nullopt, c);
    EXPECT_TRUE(s.opening.starts_with("You are a crew STANDALONE child working directly in folder `/d`"));
    // No areas means no fence, so the result can be appended without a check.
    EXPECT_EQ(area_charge({}), "");
}

TEST(Kickoff, TheBriefIsAFileOrElseTheWholeTextInline) {
    test::TempDir tmp;
    childmode::Kickoff k{"Open.", "Body."};
    // Built by hand, so this test covers only how `deliver` uses the hook's outcome and does not
    // arm a real hook.
    stophook::Armed armed;
    armed.installed = true;
    armed.notes = {"hook note"};
    auto d = k.deliver(tmp.path(), armed);
    const fs::path brief = tmp / ".claude" / "crew" / "brief.md";
    // The file gets the opening, a blank line and the charge. The message repeats only the opening
    // and then points to the file by its full path.
    EXPECT_EQ(test::read_file(brief), "Open.\n\nBody.");
    // A lone `*` makes git ignore the whole folder, this file included, so the brief does not show
    // up as uncommitted work in the child's checkout.
    EXPECT_EQ(test::read_file(tmp / ".claude" / "crew" / ".gitignore"), "*\n");
    EXPECT_TRUE(d.message.starts_with("Open.\n\nYOUR BRIEF IS A FILE, NOT THIS MESSAGE. Read it before you do anything "
                                      "else:\n\n    cat " + brief.string() + "\n\n"));
    EXPECT_TRUE(d.message.ends_with("it is not a substitute for `tarn feature report`."));
    EXPECT_EQ(d.notes, std::vector<std::string>{"hook note"});
    EXPECT_EQ(d.brief_path, brief);
    // With no hook installed, nothing will report when the session stops, so the message must
    // leave that passage out.
    EXPECT_EQ(k.deliver(tmp.path(), stophook::Armed{}).message.find("When this session stops"), std::string::npos);

    // `.claude` is a file: no folder for the brief, so it goes inline and the lead is told.
    test::TempDir other;
    gitfix::put(other / ".claude", "x");
    d = k.deliver(other.path(), armed);
    EXPECT_EQ(d.message, "Open.\n\nBody.");
    // The hook's own note stays first and the write failure is added after it, so neither hides
    // the other.
    ASSERT_EQ(d.notes.size(), 2u);
    EXPECT_TRUE(d.notes[1].starts_with("could not write the brief to " + (other / ".claude/crew/brief.md").string() + " ("));
    // The count covers the text as sent: 5 bytes for `Open.`, 2 for the blank line and 5 for
    // `Body.` make 12.
    EXPECT_TRUE(d.notes[1].ends_with(") - this child was sent its whole 12 byte brief INLINE instead, as before #1138, "
                                     "and has no file to re-read after a compaction."));
    // The path stays empty, so the caller has no brief file to name that was not written.
    EXPECT_FALSE(d.brief_path);
}

TEST(Kickoff, LabelsAndAreas) {
    // Exactly 56 characters is the longest label that is kept whole.
    const std::string words56(56, 'a');
    // 55 characters end exactly at a word; one more would cut into "twelve".
    const std::string long_words = "one two three four five six seven eight nine ten eleven twelve";
    // One letter longer than the line above. The cut at 55 now falls inside `elevens`, so the
    // label backs up to the end of `ten`.
    const std::string cut_words = "one two three four five six seven eight nine ten elevens twelve";
    EXPECT_EQ(derive_label(std::nullopt, std::nullopt, " fix\n  the   thing "), "fix the thing");
    // A given name wins over the issue title, and the title wins over the brief. A blank name
    // counts as not given.
    EXPECT_EQ(derive_label(std::string(" "), std::string("Issue title"), "brief"), "Issue title");
    EXPECT_EQ(derive_label(std::string("name"), std::string("Issue title"), "brief"), "name");
    EXPECT_EQ(derive_label(std::nullopt, std::nullopt, words56), words56);
    EXPECT_EQ(derive_label(std::nullopt, std::nullopt, long_words), "one two three four five six seven eight nine ten eleven…");
    EXPECT_EQ(derive_label(std::nullopt, std::nullopt, cut_words), "one two three four five six seven eight nine ten…");
    // With no space to back up to, the word itself is cut at 55, and the ellipsis takes the 56th
    // place.
    EXPECT_EQ(derive_label(std::nullopt, std::nullopt, std::string(70, 'b')), std::string(55, 'b') + "…");
    // Items are split at commas and trimmed. Empty ones and repeats are dropped, and the first
    // appearance sets the order.
    EXPECT_EQ(parse_areas(std::string(" a/* ,, b ,a/*, ")), (std::vector<std::string>{"a/*", "b"}));
}

TEST(BriefFile, BodyRoutes) {
    // The last argument stands for what stdin holds, so the `-` route can be tested without a real
    // pipe. The word `started` is worked into the refusal, so each command can say what did not
    // happen.
    auto empty = brieffile::read_body_file_from("--brief-file", std::string("-"), true, "started", std::string(" \n"));
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().message.starts_with(
        "REFUSING: --brief-file - is empty (or only whitespace). NOTHING was started — a child with no brief"));
    // The flag is present but its value is absent, which is an error of its own and not the same
    // as leaving the flag out.
    auto bare = brieffile::read_body_file_from("--brief-file", std::nullopt, true, "started", std::nullopt);
    EXPECT_EQ(bare.error().message, "REFUSING: --brief-file was given with no path after it. NOTHING was started.\n  "
                                    "--brief-file <path>      (`-` reads stdin)");
    auto missing = brieffile::read_body_file_from("--brief-file", std::string("/nonexistent/b"), true, "started", std::nullopt);
    EXPECT_TRUE(missing.error().message.starts_with("REFUSING: --brief-file /nonexistent/b could not be read: "));
    auto kept = brieffile::read_body_file_from("--brief-file", std::string("-"), true, "started", std::string(" x \n"));
    EXPECT_EQ(kept.value(), std::optional<std::string>(" x \n"));  // bytes as read

    // A quoted body is cut at 160 characters in the refusal, so 200 shows the cut and its
    // ellipsis.
    const std::string big(200, 'p');
    // The flag and the positional text are both given, and the short one is quoted whole. The
    // refusal names the source that would have won, here `--brief`.
    auto two = brieffile::resolve_body(std::string("flagged"), "--brief", std::nullopt, "--brief-file", big, "assigned");
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().message,
              "REFUSING: a brief was given MORE THAN ONE WAY — NOTHING was assigned.\n  --brief       flagged\n  "
              "positional    " + std::string(160, 'p') + " …\n`--brief` is what this would have used, so the other(s) "
              "would have been dropped in silence. Pass one of them.");
    // With all three given, the file is named as the winner. The order is therefore file, then
    // flag, then positional.
    auto three = brieffile::resolve_body(std::string("f"), "--brief", std::string("file"), "--brief-file", "p", "assigned");
    EXPECT_NE(three.error().message.find("`--brief-file` is what this would have used"), std::string::npos);
    // A single source is accepted, and positional words are trimmed, unlike the file body above.
    EXPECT_EQ(brieffile::resolve_body(std::nullopt, "", std::nullopt, "--brief-file", "  the words ", "started").value(),
              "the words");
}

}  // namespace
}  // namespace tarn::crew
