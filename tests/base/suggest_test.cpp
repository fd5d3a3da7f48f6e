// The flag check, the did-you-mean suggester and the unknown-word answers.
#include <gtest/gtest.h>

#include "base/suggest.hpp"

namespace tarn {
namespace {

using Words = std::vector<std::string>;
using Cands = std::vector<std::string_view>;

TEST(SuggestClosest, PicksTheNearestWithinTheBudget) {
    struct Case {
        std::string_view word;
        Cands candidates;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"JSON", {"json"}, std::nullopt},                    // equal apart from case: already valid
        {"jsno", {"json"}, "json"},                          // one adjacent swap, budget 1
        {"--js", {"--json"}, "--json"},                      // a prefix, 2 shorter
        {"  jsno\t", {"json"}, "json"},                      // trimmed first
        {"   ", {"json"}, std::nullopt},
        {"ab", {"ac"}, std::nullopt},                        // 2 characters: budget 0
        {"ss", {"ssh"}, "ssh"},                              // ...but a prefix still counts as 1
        {"st", {"status"}, std::nullopt},                    // prefix 4 characters away: too far
        {"stauts", {"start", "status"}, "status"},
        {"doctr", {"status", "start"}, std::nullopt},
        {"abc", {"abe", "abd"}, "abd"},                      // same distance and length: byte order
        {"stat", {"states", "stats"}, "stats"},              // same distance: the shorter
        {"json", {"jsno", "json"}, std::nullopt},            // a later exact match ends the search
        {"Stauts", {"STATUS"}, "STATUS"},                    // returned as listed
        {"ÉTAT", {"état"}, std::nullopt},                    // lower-casing is not ASCII-only
        {"naïve", {"naive"}, "naive"},                       // distance over characters, not bytes
        {"İssue", {"issue", "issues"}, "issue"},             // full lower case: i and a combining dot
        {"\u00A0stauts\u202F", {"status"}, "status"},        // Unicode white space is trimmed
        {"\u2007\u3000", {"status"}, std::nullopt},
        {"ééé", {"éab"}, std::nullopt},                      // 3 characters (6 bytes): budget 1
        {"kubernetes-x", {"kubernetes-xyz"}, "kubernetes-xyz"},
        {"abcdefghijk", {"abcdefghxyz"}, "abcdefghxyz"},     // 11 characters: budget 3
        {"abcdefghij", {"abcdefgxyz"}, std::nullopt},        // 10 characters: budget 2
    };
    for (const Case& c : cases) {
        EXPECT_EQ(suggest_closest(c.word, c.candidates), c.want) << c.word;
    }
}

TEST(OsaDistance, SwapsCostOneAndEachSubstringIsEditedOnce) {
    EXPECT_EQ(osa_distance(U"ca", U"ac"), 1u);
    EXPECT_EQ(osa_distance(U"ca", U"abc"), 3u);  // not 2: the swapped pair is not edited again
    EXPECT_EQ(osa_distance(U"", U"abc"), 3u);
    EXPECT_EQ(osa_distance(U"kitten", U"sitting"), 3u);
    EXPECT_EQ(osa_distance(U"same", U"same"), 0u);
}

TEST(UnknownWordMessage, WithAndWithoutASuggestion) {
    Cands cands = {"status", "start"};
    EXPECT_EQ(unknown_word_message("command", "stauts", "", cands, "`tarn --help`"),
              "unknown command 'stauts' — did you mean `tarn status`?  (`tarn --help` for all)");
    EXPECT_EQ(unknown_word_message("command", "doctr", "", cands, "`tarn --help`"),
              "unknown command 'doctr' (try `tarn --help`)");
    Cands verbs = {"approve", "pending"};
    EXPECT_EQ(unknown_word_message("device command", "aprove", "device ", verbs, "`tarn device --help`"),
              "unknown device command 'aprove' — did you mean `tarn device approve`?  (`tarn device --help` for "
              "all)");
}

std::string check(const FlagRules& flags, const Words& words) {
    auto r = flag_rules_check(flags, words);
    return r ? std::string("ok") : r.error().message;
}

TEST(FlagRulesCheck, RefusesBeforeActingAndSaysWhatIsAccepted) {
    FlagRules flags = flag_rules_new("tarn x", {"--json", "--limit", "--yes"});
    flags.takes_value = [](std::string_view f) { return f == "--limit"; };

    struct Case {
        Words words;
        std::string want;
    };
    const Case cases[] = {
        {{}, "ok"},
        {{"pos", "-x", "--json", "--limit", "5", "more"}, "ok"},
        {{"--limit", "--bogus"}, "ok"},                   // a value flag takes the next word, whatever it is
        {{"--", "--bogus", "--limit"}, "ok"},             // nothing after "--" is examined
        {{"--limit=5"},
         "tarn x: `--limit=5` — this CLI takes `--limit <value>` with a space, not `--limit=<value>`. Nothing was "
         "written; re-run with the value as its own argument."},
        {{"--json=1"},
         "tarn x: `--json=1` — this CLI takes `--json <value>` with a space, not `--json=<value>`. Nothing was "
         "written; re-run with the value as its own argument."},
        {{"--limit"}, "tarn x: `--limit` needs a value and there is nothing after it. Nothing was written."},
        {{"--jsno"},
         "tarn x: unknown flag `--jsno`. Nothing was written.\n  did you mean `--json`?\n  accepted here: --json "
         "--limit --yes"},
        {{"--bogus=1"}, "tarn x: unknown flag `--bogus=1`. Nothing was written.\n  accepted here: --json --limit --yes"},
        {{"--json", "--zzzzzz"},
         "tarn x: unknown flag `--zzzzzz`. Nothing was written.\n  accepted here: --json --limit --yes"},
    };
    for (const Case& c : cases) EXPECT_EQ(check(flags, c.words), c.want) << testing::PrintToString(c.words);
}

TEST(FlagRulesCheck, NoFlagsElsewhereAndExtraNote) {
    FlagRules none = flag_rules_new("tarn y", {});
    EXPECT_EQ(check(none, {"a", "--anything"}),
              "tarn y: unknown flag `--anything`. Nothing was written.\n  accepted here: (this command takes no flags)");

    FlagRules flags = flag_rules_new("tarn z", {"--json"});
    flags.elsewhere = [](std::string_view f) {
        return f == "--jsn" ? std::vector<std::string>{"tarn a", "tarn b"} : std::vector<std::string>{};
    };
    flags.extra_note = [](std::string_view) { return std::string("\n  see `tarn z --help`"); };
    // The elsewhere note replaces the did-you-mean; the extra note follows either.
    EXPECT_EQ(check(flags, {"--jsn"}),
              "tarn z: unknown flag `--jsn`. Nothing was written.\n  `--jsn` is a flag of: tarn a, tarn b. It does "
              "nothing here.\n  see `tarn z --help`\n  accepted here: --json");
    EXPECT_EQ(check(flags, {"--jsonn"}),
              "tarn z: unknown flag `--jsonn`. Nothing was written.\n  did you mean `--json`?\n  see `tarn z "
              "--help`\n  accepted here: --json");

    // A flag set whose behaviours were cleared still checks with the defaults.
    FlagRules bare{"tarn w", {"--limit"}, nullptr, nullptr, nullptr};
    EXPECT_EQ(check(bare, {"--limit", "--x"}).substr(0, 33), "tarn w: unknown flag `--x`. Nothi");
}

constexpr std::string_view kSessionUsage =
    "tarn session — drive agent sessions\n"
    "\n"
    "  tarn session spawn <agent>      start one\n"
    "  tarn session send <id> <msg>    send\n"
    "  session start                   start\n"
    "  tarn session stack              stack\n"
    "  tarn session stage              stage\n"
    "  tarn session status <id>        status\n"
    "  sudo tarn session stop          stop\n"
    "  tarn session send <again>       a verb is collected once\n"
    "   tarn session stamp             three spaces: not a verb line\n"
    "\ttarn session stash              a tab: not a verb line\n"
    "  tarn session X9 stamp           the first other word decides: no verb\n"
    "  tarn session a stamp            too short: no verb\n"
    "not indented stamp\n";

TEST(SubcommandSuggestions, VerbsFromTheUsageText) {
    struct Case {
        std::string_view family;
        std::string_view sub;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"session", "sned", {"send"}},
        {"session", "SNED ", {"send"}},                          // trimmed and lower-cased
        {"session", "sta", {"stack", "stage", "start"}},         // prefixes first, shortest, three at most
        {"session", "send", {}},                                 // equal to a verb: no suggestion for it
        {"session", "stop", {}},
        {"session", "stamp", {"stop", "stack", "stage"}},        // distance 2 each: shortest first
        {"session", "stamps", {"status"}},                       // no `stamp` verb was collected
        {"session", "st", {}},                                   // below 3 characters: exact prefix does not count
        {"session", "", {}},
        {"apps", "sned", {}},                                    // a family without a usage text
    };
    for (const Case& c : cases) {
        EXPECT_EQ(subcommand_suggestions(c.family, c.sub, kSessionUsage), c.want) << c.family << " " << c.sub;
    }
}

TEST(UnknownSubcommand, WritesTheAnswerRunsTheUsageAndReturnsTheError) {
    struct Case {
        std::string_view family;
        std::string_view sub;
        std::string want_err;
    };
    const Case cases[] = {
        {"session", "sned", "Unknown session command: sned\n\nDid you mean `tarn session send`?\n\n"},
        {"session", "sta", "Unknown session command: sta\n\nDid you mean one of: `stack`, `stage`, `start`?\n\n"},
        {"session", "zzzz", "Unknown session command: zzzz\n\n"},
        {"apps", "sned", "Unknown apps command: sned\n\n"},
    };
    for (const Case& c : cases) {
        int printed = 0;
        testing::internal::CaptureStderr();
        Error e = unknown_subcommand(c.family, c.sub, kSessionUsage, [&] { ++printed; });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want_err);
        EXPECT_EQ(printed, 1);
        EXPECT_EQ(e.message, fmt::format("unknown {} command: {}", c.family, c.sub));
    }
}

}  // namespace
}  // namespace tarn
