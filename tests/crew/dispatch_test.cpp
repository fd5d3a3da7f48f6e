// The family's flag discipline: the value-flag table, the readers, the refusals of a repeated or
// comma-joined value, the per-verb flag check and the fence operation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crew/commands.hpp"
#include "crew/flags.hpp"
#include "crew/help.hpp"

namespace tarn::crew {
namespace {

using Words = std::vector<std::string>;

std::string refusal(const Words& words) {
    auto r = crew_preflight(words.empty() ? "" : words.front(), words);
    return r ? std::string("<accepted>") : r.error().message;
}

TEST(CrewFlags, TableHasEighteenGroupsAndOnlyIssueRepeats) {
    EXPECT_EQ(value_flags().size(), 18u);
    EXPECT_EQ(value_flag_names().front(), "--area");
    EXPECT_EQ(value_flag_names().back(), "--summary");
    int repeatable = 0;
    for (FlagGroup g : value_flags()) repeatable += group_is_repeatable(g);
    EXPECT_EQ(repeatable, 1);
    EXPECT_TRUE(group_is_repeatable(*value_flag_group("--issue")));
    EXPECT_EQ(value_flag_group("-m")->front(), "--machine");
    EXPECT_FALSE(value_flag_group("--json"));
}

TEST(CrewFlags, Readers) {
    const Words a = {"c1", "--issue", "--issue", "--name", "x", "--json", "-d", "dir", "b", "--base"};
    EXPECT_EQ(flag(a, {"--name"}), "x");
    EXPECT_EQ(flag(a, {"--base"}), std::nullopt);  // last word: no value
    EXPECT_EQ(flag(a, {"--dir", "-d"}), "dir");
    // The value is consumed, so a doubled flag yields the second spelling as its one value.
    EXPECT_EQ(flag_all(a, {"--issue"}), (Words{"--issue"}));
    EXPECT_TRUE(has(a, {"--json"}));
    EXPECT_FALSE(has(a, {"--js"}));
    EXPECT_EQ(positionals(a), (Words{"c1", "b"}));
}

TEST(CrewFlags, RepeatedValueFlags) {
    EXPECT_EQ(refusal({"assign", "c1", "--name", "a", "--name", "b"}),
              "`--name` was given 2 times, with `a` then `b` — and only the first would have been used, silently. "
              "Pass it once.\n  Give one value, or combine them if the flag takes a list.");
    EXPECT_EQ(refusal({"assign", "c1", "--issue", "1", "--issue", "2"}), "<accepted>");
    // Two spellings of one flag are one flag; the refusal names the form typed first.
    EXPECT_TRUE(refusal({"list", "-m", "x", "--machine", "y"}).starts_with("`-m` was given 2 times, with `x` then `y`"));
    // `--area` is the value of `--name`, so it is not counted as given.
    EXPECT_EQ(refusal({"assign", "c1", "--name", "--area", "w", "--area", "z"}), "<accepted>");
    EXPECT_TRUE(refusal({"assign", "c", "--name", "", "--name", ""})
                    .starts_with("`--name` was given 2 times, with <nothing> then <nothing>"));
    EXPECT_TRUE(refusal({"start", "b", "--base", "x", "--name", "n", "--base"})
                    .starts_with("`--base` was given 2 times, with `x` then <nothing>"));
}

TEST(CrewFlags, CommaJoinedRepeatableValue) {
    EXPECT_EQ(refusal({"start", "--issue", "0901,0902", "x"}),
              "`--issue` takes ONE value per occurrence, and `0901,0902` holds a `,` — so the whole string would "
              "have been looked up as a single value and reported back as a MISSING one, blaming the store for a "
              "separator. Nothing was written.\n  `--issue` is REPEATABLE: say it once per value, and every value "
              "reaches the work.\n  Try:  --issue 0901 --issue 0902");
    EXPECT_EQ(refusal({"start", "--issue", "0901, 0902", "x"}), "<accepted>");  // prose may hold "x, y"
    EXPECT_EQ(refusal({"start", "--area", "a/*,b/*", "x"}), "<accepted>");      // a list flag
    EXPECT_EQ(separated_values("--issue", ",a,,b,"), (Words{"--issue a", "--issue b"}));
}

TEST(CrewFlags, PerVerbFlagCheck) {
    EXPECT_EQ(refusal({"list", "--nope"}),
              "tarn feature list: unknown flag `--nope`. Nothing was written.\n  accepted here: --all --fences "
              "--help --json --lead --machine");
    EXPECT_EQ(refusal({"assign", "c", "--name=x"}),
              "tarn feature assign: `--name=x` — this CLI takes `--name <value>` with a space, not `--name=<value>`. "
              "Nothing was written; re-run with the value as its own argument.");
    // A near spelling and the verbs that own the flag are both named.
    EXPECT_EQ(refusal({"list", "--yes"}),
              "tarn feature list: unknown flag `--yes`. Nothing was written.\n  `--yes` is a flag of: `reap`. It "
              "does nothing here.\n  accepted here: --all --fences --help --json --lead --machine");
    EXPECT_TRUE(refusal({"check", "--jsn"}).find("\n  did you mean `--json`?\n") != std::string::npos);
    // An unknown verb takes only the globals, so its flag is refused before the verb is.
    EXPECT_TRUE(refusal({"mrege", "--json"}).starts_with("tarn feature mrege: unknown flag `--json`."));
    EXPECT_EQ(refusal({"check", "-a", "-m", "x", "--", "--whatever"}), "<accepted>");
    EXPECT_EQ(refusal({"done", "--summary"}),
              "tarn feature done: `--summary` needs a value and there is nothing after it. Nothing was written.");
}

TEST(CrewFlags, HelpComesFirst) {
    for (const Words& w : {Words{}, Words{""}, Words{"done", "--help"}, Words{"mrege", "-h"},
                           Words{"list", "--nope", "--help"}, Words{"assign", "--name", "a", "--name", "b", "-h"}}) {
        testing::internal::CaptureStdout();
        auto r = crew_preflight(w.empty() ? "" : w.front(), w);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(r && *r) << (w.empty() ? "" : w.front());
        EXPECT_EQ(out, std::string(FEATURE_HELP) + "\n");
    }
    EXPECT_TRUE(FEATURE_HELP.starts_with("Usage: tarn feature <command>\n\n  GLOBAL FLAGS"));
    EXPECT_TRUE(FEATURE_HELP.ends_with("hook you already own."));
}

TEST(CrewFlags, FenceOperation) {
    auto none = resolve_fence_op({}, {}, {}, {});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->value);
    EXPECT_EQ(none->op, FenceOp::Replace);
    auto one = resolve_fence_op({}, {}, {}, std::string("new/x.rs"));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->op, FenceOp::AddNew);
    EXPECT_EQ(one->value, "new/x.rs");
    auto two = resolve_fence_op(std::string("a"), {}, std::string("b"), {});
    ASSERT_FALSE(two);
    EXPECT_TRUE(two.error().message.starts_with(
        "REFUSING: --area and --area-rm were given together and they mean DIFFERENT fences — NOTHING was changed."));
    EXPECT_TRUE(two.error().message.ends_with("\nPick one."));
}

}  // namespace
}  // namespace tarn::crew
