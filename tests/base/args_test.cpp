// The shared word splitter: positionals, flag pairs, the boolean list, `-w`, and the look-ups.
#include <gtest/gtest.h>

#include "base/args.hpp"

namespace tarn {
namespace {

using Words = std::vector<std::string>;
using Pairs = std::vector<FlagPair>;

TEST(CliArgsParse, SplitsWordsAsTheTableSays) {
    struct Case {
        Words words;
        Words positionals;
        Pairs flags;
    };
    const Case cases[] = {
        // A listed boolean never takes the next word; any other flag does.
        {{"--dry-run", "foo"}, {"foo"}, {{"dry-run", ""}}},
        {{"--name", "foo"}, {}, {{"name", "foo"}}},
        {{"--name"}, {}, {{"name", ""}}},
        {{"--name", "--force"}, {}, {{"name", ""}, {"force", ""}}},
        // Only "--" stops a long flag from taking the next word: a single-dash word is a value.
        {{"--name", "-x"}, {}, {{"name", "-x"}}},
        // "=" splits at the first "=", for boolean names too, and may leave an empty value.
        {{"--json=x"}, {}, {{"json", "x"}}},
        {{"--x="}, {}, {{"x", ""}}},
        {{"--k=a=b", "pos"}, {"pos"}, {{"k", "a=b"}}},
        // -w is --workspace; it stops before any word beginning with one dash.
        {{"-w", "prod"}, {}, {{"workspace", "prod"}}},
        {{"-w=prod"}, {}, {{"workspace", "prod"}}},
        {{"-w", "--json"}, {}, {{"workspace", ""}, {"json", ""}}},
        {{"-w", "-x"}, {"-x"}, {{"workspace", ""}}},
        {{"-w", "-"}, {"-"}, {{"workspace", ""}}},
        {{"-w"}, {}, {{"workspace", ""}}},
        // Every other single-dash word is a positional.
        {{"-", "-h", "-5", "-x", "-x=1"}, {"-", "-h", "-5", "-x", "-x=1"}, {}},
        // Values are kept as written.
        {{"--msg", " \"Hi\" "}, {}, {{"msg", " \"Hi\" "}}},
        {{"a", "--tag", "x", "b", "--tag", "y"}, {"a", "b"}, {{"tag", "x"}, {"tag", "y"}}},
    };
    for (const Case& c : cases) {
        ParsedWords p = cli_args_split(c.words);
        EXPECT_EQ(p.positionals, c.positionals) << testing::PrintToString(c.words);
        EXPECT_EQ(p.flags, c.flags) << testing::PrintToString(c.words);
    }
}

TEST(CliArgsParse, ExtraBooleanNamesTakeNoValue) {
    const std::string_view extra[] = {"owner", "workspace"};
    Words words = {"3000", "--owner", "4000", "-w", "5000"};
    ParsedWords with = cli_args_parse(words, extra);
    EXPECT_EQ(with.positionals, (Words{"3000", "4000", "5000"}));
    EXPECT_EQ(with.flags, (Pairs{{"owner", ""}, {"workspace", ""}}));

    ParsedWords without = cli_args_split(words);
    EXPECT_EQ(without.positionals, (Words{"3000"}));
    EXPECT_EQ(without.flags, (Pairs{{"owner", "4000"}, {"workspace", "5000"}}));
}

TEST(CliArgsParse, BooleanListHasItsNames) {
    auto names = boolean_flag_names();
    EXPECT_EQ(names.size(), 97u);
    EXPECT_EQ(names.front(), "accept-session-restart");
    EXPECT_EQ(names.back(), "yes");
    for (const char* n : {"h", "help", "json", "no_feedback", "unpin", "window"}) {
        EXPECT_NE(std::ranges::find(names, std::string_view(n)), names.end()) << n;
    }
}

TEST(CliArgsLookups, LastValueWinsAndEmptyValuesCount) {
    Words words = {"--tag", "a", "--tag", "b", "--x=", "--json"};
    ParsedWords p = cli_args_split(words);
    EXPECT_EQ(args_value_of(p.flags, "tag"), "b");
    EXPECT_TRUE(args_has_flag(p.flags, "tag"));
    EXPECT_EQ(args_value_of(p.flags, "x"), "");
    EXPECT_TRUE(args_has_flag(p.flags, "x"));
    EXPECT_TRUE(args_has_flag(p.flags, "json"));
    EXPECT_EQ(args_value_of(p.flags, "missing"), std::nullopt);
    EXPECT_FALSE(args_has_flag(p.flags, "missing"));

    ParsedArgs m = parse_cli_words(words);
    EXPECT_EQ(m.flags.at("tag"), "b");
    EXPECT_EQ(args_value_of(m.flags, "tag"), "b");
    EXPECT_TRUE(args_has_flag(m.flags, "x"));
    EXPECT_FALSE(args_has_flag(m.flags, "missing"));

    ParsedArgs same = parse_cli_args(words);
    EXPECT_EQ(same.flags, m.flags);
}

TEST(PositionalWords, FlagsHideTheirValueWord) {
    struct Case {
        Words words;
        Words want;
    };
    const Case cases[] = {
        {{"serve", "--port", "80", "dir"}, {"serve", "dir"}},
        {{"a", "--json"}, {"a"}},
        {{"--a", "--b", "c"}, {}},
        {{"--json", "x", "-w", "y"}, {"-w", "y"}},  // no boolean list, no short flags
        {{"--k=v", "x"}, {}},                       // no "=" form either
    };
    for (const Case& c : cases) EXPECT_EQ(positional_words(c.words), c.want) << testing::PrintToString(c.words);
}

TEST(HelpWords, OnlyTheFlagsCountForTheHelpFlag) {
    EXPECT_TRUE(is_help_word(Words{"x", "help"}));
    EXPECT_TRUE(is_help_word(Words{"-h"}));
    EXPECT_FALSE(is_help_word(Words{"--HELP", "helpme"}));
    EXPECT_FALSE(args_have_help_flag(Words{"help"}));
    EXPECT_TRUE(args_have_help_flag(Words{"a", "--help"}));
    EXPECT_TRUE(args_have_help_flag(Words{"-h"}));
    EXPECT_FALSE(args_have_help_flag(Words{"--help=1", "-H"}));
}

TEST(Args, ShortFlagsOnlyAsWholeWords) {
    EXPECT_EQ(expand_short_flags({"capabilities", "-m", "box1", "-y", "-d", "-d=x", "-my", "-w"}),
              (std::vector<std::string>{"capabilities", "--machine", "box1", "--yes", "--directory", "-d=x", "-my", "-w"}));
}

TEST(FlagReaders, ListValuesSplitAndTrimAndDefaultsSkipEmpty) {
    Words words = {"list", "--service", "a, b,,", "--json", "--service", " c ", "--name", ""};
    ParsedWords parsed = cli_args_split(words);
    EXPECT_EQ(flag_values(parsed, "service"), (Words{"a", "b", "c"}));
    EXPECT_EQ(flag_values(parsed, "absent"), Words{});
    // An empty value counts as not given; a given one is kept as written, blanks and all.
    EXPECT_EQ(flag_or_default(parsed, "name", "dflt"), "dflt");
    EXPECT_EQ(flag_or_default(parsed, "service", "dflt"), " c ");
}

}  // namespace
}  // namespace tarn
