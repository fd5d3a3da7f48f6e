// Selectors over survey rows: the grammar's refusals, OR within a key and AND across keys, the
// archived rule, session prefixes and handles, word matching, ages; the tokens and durations.
#include <gtest/gtest.h>

#include <algorithm>

#include "workspace/manage/select.hpp"

namespace tarn::workspace::select_cases {
namespace {

// Parses selector text and applies it to hand-built rows, then tests the tokenizer and the
// duration parser that selectors rely on. Terms with the same key widen the set and different keys
// narrow it, so most cases compare the exact ids left over, in row order. Ages are measured
// against one fixed now. Refusals are compared as whole messages, since they tell the user which
// words are accepted.
constexpr uint64_t kNow = 1'700'000'000'000;
constexpr uint64_t kMin = 60'000;
constexpr uint64_t kHour = 3'600'000;

// Rows are active a minute ago unless told otherwise; nullopt leaves the activity unset, which is
// what makes a row quiet. An empty project leaves the field unset instead of storing an empty
// name.
SurveyRow row(std::string id, std::string project, bool working, std::optional<uint64_t> ago = kMin) {
    SurveyRow r;
    r.session_id = std::move(id);
    r.title = "untitled";
    if (!project.empty()) r.project = std::move(project);
    r.working = working;
    if (ago) r.last_activity_ms = kNow - *ago;
    r.agent = "claude";
    r.machine = "tarnkit-machine-a";
    return r;
}

std::vector<std::string> ids_selected(std::string_view text, const std::vector<SurveyRow>& rows) {
    auto sel = parse_session_selector(text);
    EXPECT_TRUE(sel) << text << ": " << (sel ? "" : sel.error().message);
    // The expectation above does not stop the helper, so a refused selector must return here
    // before it is dereferenced.
    if (!sel) return {};
    std::vector<std::string> ids;
    for (const SurveyRow& r : select_sessions(*sel, rows, kNow)) ids.push_back(r.session_id);
    return ids;
}

TEST(SessionSelector, GroupsOrWithinAndAcrossArchivedRule) {
    // s1 contains mesh and app as parts of a longer project name, s3 is the one mesh row that is
    // not working, and s6 has neither project nor activity, so it is quiet but not idle.
    std::vector<SurveyRow> rows = {
        row("s1", "my-mesh-app", true), row("s2", "app", true),       row("s3", "mesh", false),
        row("s4", "other", true),       row("s5", "mesh", true),      row("s6", "", false, std::nullopt),
    };
    // Working, in project mesh and archived: it would match several selectors, so its absence from
    // their results tests the archived rule.
    rows.push_back(row("s7", "mesh", true));
    rows.back().archived = true;
    rows[1].tags = {"Infra", "x"};
    rows[3].tags = {"x"};

    // In the first case the two project terms accept s1, s2, s3 and s5, and working then removes
    // s3. In the second, working and idle form one group, so they add up instead of excluding each
    // other; s6 stays out because it is quiet.
    struct Case {
        std::string_view text;
        std::vector<std::string> want;
    } cases[] = {
        {"project:mesh project:app working", {"s1", "s2", "s5"}},
        {"working idle", {"s1", "s2", "s3", "s4", "s5"}},
        {"working tag:x", {"s2", "s4"}},
        {"tag:infra", {"s2"}},  // tags compare lower-cased, whole
        {"PROJECT:Mesh", {"s1", "s3", "s5"}},
        {"archived", {"s7"}},
        {"project:mesh archived", {"s7"}},  // archived joins only through the bare term, and must still match
        {"project:mesh", {"s1", "s3", "s5"}},
        {",working,", {"s1", "s2", "s4", "s5"}},
        {"quiet", {"s6"}},
        {"machine:MACHINE-A agent:claude session:s3", {"s3"}},
    };
    for (const Case& c : cases) EXPECT_EQ(ids_selected(c.text, rows), c.want) << c.text;
}

TEST(SessionSelector, SessionPrefixHandleAndWords) {
    // The ids abcdef-1 and abc share their first three letters, which tells a prefix match from an
    // exact one.
    std::vector<SurveyRow> rows = {row("abcdef-1", "", false), row("abc", "", false), row("zz", "myproj", false)};
    rows[2].handle = "myproj:fix-login";
    rows[2].title = "Fix deploy script";
    rows[0].title = "the other one";

    EXPECT_EQ(ids_selected("session:abcd", rows), std::vector<std::string>{"abcdef-1"});
    // Under four bytes a value must be the whole id: a short prefix names too much by accident.
    EXPECT_EQ(ids_selected("session:abc", rows), std::vector<std::string>{"abc"});
    // The value itself has a colon, so only the first one separates key from value.
    EXPECT_EQ(ids_selected("session:myproj:fix-login", rows), std::vector<std::string>{"zz"});
    EXPECT_EQ(ids_selected("id:ABCD", rows), std::vector<std::string>{});  // ids keep their case
    // deploy comes from the title. For the stop word case, rows[0] does have the word in its
    // title, so an empty result is not just a lack of matches.
    EXPECT_EQ(ids_selected("match:deploy", rows), std::vector<std::string>{"zz"});
    EXPECT_EQ(ids_selected("match:the", rows), std::vector<std::string>{});  // a stop word alone never holds
    EXPECT_EQ(ids_selected("about:login", rows), std::vector<std::string>{"zz"});  // via the handle
}

TEST(SessionSelector, AgesSkipRowsWithoutActivity) {
    std::vector<SurveyRow> rows = {row("old", "", false, 3 * kHour), row("new", "", false, 10 * kMin),
                                   row("none", "", false, std::nullopt)};
    rows.push_back(row("future", "", false, 0));
    // Activity an hour ahead of now, as from a machine with a fast clock. Subtracting it from now
    // in unsigned arithmetic would wrap to a huge age; the row must count as recent.
    rows.back().last_activity_ms = kNow + kHour;
    // The row without activity is not taken as quiet for ever: an unknown age satisfies neither
    // direction.
    EXPECT_EQ(ids_selected("quiet-for:2h", rows), std::vector<std::string>{"old"});
    EXPECT_EQ(ids_selected("active-within:30m", rows), (std::vector<std::string>{"new", "future"}));
    // since: works like active-within: and quiet: with a value like quiet-for:. The row is exactly
    // 3h old, so the window includes its edge, and the two keys together leave ages from 1h to 3h.
    EXPECT_EQ(ids_selected("since:3h quiet:1h", rows), std::vector<std::string>{"old"});
}

// An unknown term must list what is accepted and explain why there is no word for everyone.
// Unknown terms are quoted lower-cased, while an unknown key also shows the term as typed.
TEST(SessionSelector, Refusals) {
    const std::string bare_tail =
        " — bare terms: working, idle, hibernating, quiet, archived; keyed terms: project:, tag:, dir:, machine:, "
        "agent:, session:, match:, quiet-for:, active-within:\n(`all` and `*` were removed on purpose: a message to "
        "every session wakes every agent and costs a turn apiece. Name the set you mean.)";
    // The space in match:the session ends the term, so session is read as a bare word and refused
    // instead of joining the value. Text made of separators alone is an error too, not a selector
    // that matches all rows.
    struct Case {
        std::string_view text;
        std::string want;
    } cases[] = {
        {"all", "unknown selector term 'all'" + bare_tail},
        {"*", "unknown selector term '*'" + bare_tail},
        {"working EVERYTHING", "unknown selector term 'everything'" + bare_tail},
        {"match:the session", "unknown selector term 'session'" + bare_tail},
        {"project:", "selector 'project:' has no value after ':'"},
        {"Colour:red", "unknown selector key 'colour:' in 'Colour:red'"},
        {"quiet-for:5x", "unknown duration unit 'x' — one of s, m, h, d, w"},
        {" , ,, ", "empty selector — name the set you mean, e.g. \"project:mesh working\""},
    };
    for (const Case& c : cases) {
        auto got = parse_session_selector(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().message, c.want) << c.text;
    }
}

TEST(RouteTokens, LettersOfAnyScriptStopWordsAndRepeats) {
    // Punctuation splits words, and single ASCII letters are dropped: a, b, c and the s after the
    // apostrophe go, leaving deploy.
    EXPECT_EQ(route_tokenize("a b-c deploy's"), std::vector<std::string>{"deploy"});
    EXPECT_EQ(route_tokenize("Straße über-API v2 the Session"), (std::vector<std::string>{"straße", "über", "api", "v2"}));
    // The tokenizer keeps repeats after folding case; removing them is left to
    // route_tokens_distinct.
    EXPECT_EQ(route_tokenize("Mesh mesh MESH"), (std::vector<std::string>{"mesh", "mesh", "mesh"}));
    // Repeats are found after lower-casing, and the order of first appearance is kept.
    EXPECT_EQ(route_tokens_distinct("mesh fix Mesh deploy fix"), (std::vector<std::string>{"mesh", "fix", "deploy"}));
    // A single non-ASCII letter is two bytes and so a token.
    EXPECT_EQ(route_tokenize("é x"), std::vector<std::string>{"é"});
}

TEST(SinceDuration, UnitsAndRefusals) {
    struct Case {
        std::string_view word;
        // Set for a word that parses; empty means the error text is expected instead. A bare 45 is
        // 45 seconds here, whereas parse_since_instant refuses the same word because it could be
        // meant as an epoch time. For 5é the message must quote the whole two-byte letter, not its
        // first byte.
        std::optional<uint64_t> ms;
        std::string error;
    } cases[] = {
        {"90m", 5'400'000, ""},
        {"2H", 7'200'000, ""},
        {"45", 45'000, ""},
        {" 1w ", 604'800'000, ""},
        {"3d", 259'200'000, ""},
        {"5x", {}, "unknown duration unit 'x' — one of s, m, h, d, w"},
        {"h", {}, "'h' is not a duration — try 90m, 2h, 3d"},
        {"-5m", {}, "'-5m' is not a duration — try 90m, 2h, 3d"},
        {"  ", {}, "empty duration"},
        {"5é", {}, "unknown duration unit 'é' — one of s, m, h, d, w"},
        // Overflowing milliseconds is no duration at all, not a wrapped small one.
        {"18446744073709551615w", {}, "'18446744073709551615w' is not a duration — try 90m, 2h, 3d"},
    };
    // Both outcomes are asserted before they are read, so a wrong result stops the test with the
    // word shown instead of reading a value that is not there.
    for (const Case& c : cases) {
        auto got = parse_since_duration(c.word);
        if (c.ms) {
            ASSERT_TRUE(got) << c.word;
            EXPECT_EQ(*got, *c.ms) << c.word;
        } else {
            ASSERT_FALSE(got) << c.word;
            EXPECT_EQ(got.error().message, c.error) << c.word;
        }
    }
}

}  // namespace
}  // namespace tarn::workspace::select_cases
