// Acceptance criteria: the clause built from flags, the verify command checked when it is set (the
// probe of its first word, a shell payload that cannot parse, the one-test-name rule of `cargo
// test`), and a prose criterion split into clauses.
#include <gtest/gtest.h>

#include "issue/storage/criterion.hpp"
#include "support/testing.hpp"

namespace tarn::issue {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> check(const fs::path& root, const std::string& cmd) {
    std::vector<std::string> words{"t", "--verify-cmd", cmd};
    return verify_cmd_check(words, root);
}

TEST(IssueCriterion, ClauseFromFlagsTakesTheFirstKindGiven) {
    std::vector<std::string> all{"--manual", "--verify", "prose", "--verify-cmd", "make"};
    EXPECT_EQ(json_compact(*verify_clause_from_flags(all)), R"({"type":"command","text":"make"})");
    std::vector<std::string> agent{"--manual", "--verify", "prose"};
    EXPECT_EQ(json_compact(*verify_clause_from_flags(agent)), R"({"type":"agent","text":"prose"})");
    std::vector<std::string> manual{"--manual"};
    EXPECT_EQ(json_compact(*verify_clause_from_flags(manual)), R"({"type":"manual"})");
    EXPECT_EQ(criterion_prose(*verify_clause_from_flags(agent)), "prose");
    EXPECT_FALSE(criterion_prose(*verify_clause_from_flags(all)));
}

TEST(IssueCriterion, VerifyCommandMustBeRunnableInTheRoot) {
    test::TempDir root;
    struct Case {
        std::string cmd;
        std::string refusal;  // a part of it; empty: accepted
    } cases[] = {
        {"cd app && npm test", ""},     // a shell word, not probed
        {"FOO=1 make check", ""},       // an assignment cannot be probed
        {"sh -c 'echo ok'", ""},
        {"sh -c 'if true; then echo x\nfi'", ""},  // a real newline parses
        {"   ", "Refusing to set this --verify-cmd: it is empty\n  given:    "},
        {"nosuchprog --x", fmt::format("its first word `nosuchprog` is not a command in {} —", root.path().string())},
        {"sh -c 'if true; then echo x\\nfi'", "its `sh -c` payload cannot be PARSED"},
        {"bash -e -c 'echo (' ", "its `bash -c` payload cannot be PARSED, so it can never run"},
    };
    for (const auto& c : cases) {
        auto r = check(root.path(), c.cmd);
        if (c.refusal.empty()) EXPECT_FALSE(r) << c.cmd << ": " << r.value_or("");
        else EXPECT_NE(r.value_or("").find(c.refusal), std::string::npos) << c.cmd << ": " << r.value_or("(accepted)");
    }
    std::vector<std::string> no_value{"t", "--verify-cmd"};
    EXPECT_FALSE(verify_cmd_check(no_value, root.path()));
}

// The first word goes to the probe as an argument; spliced into the probe's script, `;` would end
// `command -v` and run what follows.
TEST(IssueCriterion, HostileFirstWordIsLookedUpNotRun) {
    test::TempDir root;
    for (std::string cmd : {"x;touch pwned", "x&&touch pwned", "x|touch pwned", "x>pwned"}) {
        auto r = check(root.path(), cmd);
        EXPECT_NE(r.value_or("").find("is not a command in"), std::string::npos) << cmd;
        EXPECT_FALSE(fs::exists(root / "pwned")) << cmd;
    }
}

TEST(IssueCriterion, CargoTestTakesOneFilterBeforeDashDash) {
    struct Case {
        std::string cmd;
        std::optional<std::string> second, rest;
    } cases[] = {
        {"cargo test -p connector foo bar", "bar", "extra filter(s): bar\n  put every filter after `--`, which libtest "
                                                   "unions: … -- foo bar"},
        {"cargo test --exact x::y a::b", "a::b", "passes 2 before `--`"},  // --exact takes x::y as its value
        {"cargo test -p connector -- foo bar", std::nullopt, std::nullopt},
        {"cargo +nightly test --features x one", std::nullopt, std::nullopt},
        {"cargo test 'a' b c", std::nullopt, std::nullopt},  // a quoted segment is not analysed
        {"cargo test a 2>/dev/null", std::nullopt, std::nullopt},
        {"cargo test a > out.txt", std::nullopt, std::nullopt},
        {"git diff && ./bin/cargo test one two three", "two", "passes 3 before"},
        {"cargo build a b; cargo test x y", "y", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = cargo_test_filter_reason(c.cmd);
        if (!c.second) {
            EXPECT_FALSE(r) << c.cmd;
            continue;
        }
        ASSERT_TRUE(r) << c.cmd;
        EXPECT_NE(r->find(fmt::format("`error: unexpected argument '{}' found`", *c.second)), std::string::npos) << *r;
        if (c.rest) { EXPECT_NE(r->find(*c.rest), std::string::npos) << *r; }
    }
}

TEST(IssueCriterion, ProseSplitsIntoClauses) {
    using V = std::vector<std::string>;
    EXPECT_EQ(criterion_clauses("1. builds, and tests pass\n- docs updated"), (V{"builds", "tests pass", "docs updated"}));
    // ", and " inside brackets does not split; ";" does; a clause of under three characters is dropped.
    EXPECT_EQ(criterion_clauses("logs (warn, and error) kept; • ok.; 2) émigré works."),
              (V{"logs (warn, and error) kept", "émigré works"}));
}

}  // namespace
}  // namespace tarn::issue
