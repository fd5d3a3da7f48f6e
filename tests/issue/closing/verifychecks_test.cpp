// The checks around a verify run that need no close: where a desktop viewport is found (command
// line or output) and how its refusal names the closest miss, gate-class and self-running
// commands, the count a criterion states, and the stale-binary refusal against a real history.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/gitfixture.hpp"
#include "issue/closing/verifychecks.hpp"
#include "support/testing.hpp"

namespace tarn::issue {
namespace {

namespace fs = std::filesystem;

// Checks the two places a desktop size can be stated. A command line may give it as a token, as
// two flags or by the word "desktop"; a line of output needs a word that introduces the size.
TEST(Viewport, FoundInCommandLinesAndOutput) {
    // The width has to reach 1024: 1023x768 gives nothing, while 1024X768 is accepted and returned
    // with a small x. Width and height flags are joined into one token, so 1280 and 800 become
    // "1280x800", and a width alone is not enough.
    const std::pair<const char*, std::optional<std::string>> commands[] = {
        {"npx walk --viewport 1440x900", "1440x900"},
        {"npx walk --viewport 800x600", std::nullopt},
        {"walk --width 1280 --height 800", "1280x800"},
        {"walk --width=1280 --height=800", "1280x800"},
        {"walk --width 1280", std::nullopt},
        {"walk desktop", "desktop"},
        {"walk --profile desktop-app", "desktop"},
        {"shot 1023x768", std::nullopt},
        {"shot 1024X768", "1024x768"},
        // A number too wide for 32 bits is no size token; the scan goes on past it.
        {"shot 99999999999x1 then 1280x720", "1280x720"},
    };
    for (const auto& [cmd, want] : commands) EXPECT_EQ(viewport_of_text(cmd), want) << cmd;

    // A line has to pass two tests, the introducing word and the size. "window size: 1366, 768"
    // meets both, and the same words with 1023 fail on the width.
    const std::pair<const char*, bool> lines[] = {
        {"ok\nrendered at 1280x900\n", true},
        {"viewport: 1280x900", true},
        {"1280x900", false},             // no word introduces the token
        {"page1280x900 loaded", false},  // `page` before the token is not a viewport word
        {"window size: 1366, 768", true},
        {"window size: 1023, 768", false},
        {"screen 1024x768", true},
    };
    for (const auto& [out, ok] : lines) EXPECT_EQ(viewport_line(std::string(out)).has_value(), ok) << out;
    // The whole line is returned, trimmed but in its own letter case, although the match ignores
    // case.
    EXPECT_EQ(viewport_line(std::string("x\n  Rendered AT 1440x900  \n")), "Rendered AT 1440x900");
    // An item without output is passed as an empty optional and simply has no viewport line.
    EXPECT_FALSE(viewport_line(std::nullopt));
}

// The last argument is the number of items that printed something. It picks the wording: 1, 0 and
// 2 each lead to a different sentence. The commands supply the hint about the closest miss.
TEST(Viewport, RefusalNamesTheClosestMiss) {
    const std::string head = "Refusing to close #0001: this issue has a UI surface (label `ui`), and landed is not "
                             "reachable";
    // "true" has nothing like a viewport, so the second command is chosen although it comes later.
    // Its 800 is measured against the 1024 floor in the message.
    auto r = viewport_refusal("0001", "label `ui`", {"true", "echo --viewport 800x600"}, 1);
    EXPECT_TRUE(r.starts_with(head)) << r;
    EXPECT_NE(r.find("and the 1 item that printed anything did not state one either — so nothing here"), std::string::npos);
    EXPECT_TRUE(r.ends_with(
        "\nClosest match: \"echo --viewport 800x600\" — `800x600` is a viewport, but 800 is narrower than the 1024px "
        "desktop floor — a walk at 800x600 passes while a human at 1440 cannot find the feature. Run it at a desktop "
        "size; do not rewrite the token."))
        << r;
    // Both commands name half a viewport; the hint quotes the one with the width and says which
    // flag is still needed.
    r = viewport_refusal("0001", "s", {"walk --width 1280", "walk --height 9"}, 0);
    EXPECT_NE(r.find("and not one item produced output to state it in"), std::string::npos);
    EXPECT_TRUE(r.ends_with("\nClosest match: \"walk --width 1280\" — names a width but no height — half a viewport is "
                            "not a viewport. Add `--height H` (or write the pair as 1440x900)."))
        << r;
    // Neither command comes near a viewport, so the hint is left out altogether.
    r = viewport_refusal("0001", "s", {"a", "b"}, 2);
    EXPECT_NE(r.find("and none of the 2 items that printed anything stated one either"), std::string::npos);
    EXPECT_EQ(r.find("Closest match"), std::string::npos);
}

// Covers three small classifiers on tables: what makes a command a gate run or a run of `tarn`
// itself, which number in a criterion is a count, and how evidence is summed up.
TEST(VerifyChecks, CommandClassesAndCounts) {
    // Each row gives the command, the expected gate reason and whether it runs `tarn`. A directory
    // in front of the program does not hide it, nextest is reported under `cargo test`, and
    // "tarnish" shows that the program name must match as a whole.
    const std::tuple<const char*, std::optional<std::string>, bool> commands[] = {
        {"cargo test -p x", "it carries `cargo test`", false},
        {"cd connector && /usr/bin/cargo nextest run", "it carries `cargo test`", false},
        {"tools/cargo-test-gate.sh --all", "it runs the repo gate (cargo-test-gate.sh)", false},
        {"cargo build && echo test", "it carries `cargo test`", false},
        {"git grep -q cargo test", std::nullopt, false},  // every word a read: cheap, never gate-class
        {"./target/debug/tarn issue list", std::nullopt, true},
        {"tarnish --x", std::nullopt, false},
    };
    for (const auto& [cmd, gate, self] : commands) {
        EXPECT_EQ(verify_gate_class(cmd), gate) << cmd;
        EXPECT_EQ(verify_runs_self(cmd), self) << cmd;
    }
    // A count is a number standing on its own. List markers such as "1." and "2)" are passed over,
    // and so are digits inside a word, as in "1440x900" or "v2".
    const std::pair<const char*, std::optional<uint64_t>> criteria[] = {
        {"3 sites fixed", 3},
        {"all 12 call sites use the helper", 12},
        {"1. the button renders\n2. the label reads OK", std::nullopt},
        {"2) the label", std::nullopt},
        {"fits in 1440x900", std::nullopt},
        {"v2 ships", std::nullopt},
    };
    for (const auto& [text, want] : criteria) EXPECT_EQ(criterion_count(text), want) << text;

    // One file and two citations: items of the same kind are grouped and counted, so the summary
    // has two parts and not three.
    const std::vector<EvidenceItem> items = {{EvidenceItem::Artifact{"a", 1}},
                                             {EvidenceItem::Cited{"echo $x", "$x"}},
                                             {EvidenceItem::Cited{"echo $y", "$y"}}};
    EXPECT_EQ(evidence_resolution_summary(items),
              "1 file that exists, 2 recorded verbatim because they contain shell substitution a close will not execute");
    EXPECT_EQ(evidence_resolution_summary({}), "nothing resolved");
    // Empty output does not count as non-numeric, so "42" beside an empty item passes; "42 left"
    // has a word in it and is reported.
    EXPECT_FALSE(evidence_output_not_numeric({{EvidenceItem::Ran{"c", "42"}}, {EvidenceItem::Ran{"c", ""}}}));
    EXPECT_TRUE(evidence_output_not_numeric({{EvidenceItem::Ran{"c", "42 left"}}}));
}

// Builds a small git history in which the build commit lies behind the branch with the fix, then
// varies one argument at a time to show when the refusal no longer applies.
TEST(VerifyChecks, StaleSelfBinaryAgainstARealHistory) {
    crew::gitfix::Repo repo;
    // Taken before the branch gets its commits, so this build contains none of them.
    const std::string build(trim(crew::gitfix::sh(repo.lead, "git rev-parse HEAD")));
    crew::gitfix::sh(repo.lead, "git checkout -q -b fix");
    // Two of the three commits touch connector/ and the last touches docs/ alone, which is why the
    // refusal speaks of 2 commits behind.
    repo.commit(repo.lead, "connector/src/a.rs", "one");
    repo.commit(repo.lead, "connector/src/a.rs", "two");
    repo.commit(repo.lead, "docs/x.md", "three");
    // The first command does not run `tarn`, so the refusal quotes the second one.
    const std::vector<std::string> cmds = {"git grep -q frob", "tarn issue list"};

    auto r = stale_self_binary_refusal(repo.lead, "0009", cmds, std::string("fix"), build);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->starts_with(fmt::format("Refusing to close #0009: the verify would run a `tarn` that predates this "
                                           "fix. This `tarn` was built from {} (2 connector commit(s) behind `fix`), "
                                           "which does not contain the tip of `fix` — so\n  $ tarn issue list\n",
                                           build.substr(0, 12))))
        << *r;
    EXPECT_FALSE(stale_self_binary_refusal(repo.lead, "0009", cmds, std::nullopt, build));  // no branch recorded
    // Without a command that runs `tarn`, the age of the build does not matter.
    EXPECT_FALSE(stale_self_binary_refusal(repo.lead, "0009", {"git grep -q frob"}, std::string("fix"), build));
    // A build that contains the tip, or one whose commit is unknown here: no refusal.
    const std::string tip(trim(crew::gitfix::sh(repo.lead, "git rev-parse fix")));
    // A commit counts as containing itself, so a build made at the tip is recent enough.
    EXPECT_FALSE(stale_self_binary_refusal(repo.lead, "0009", cmds, std::string("fix"), tip));
    // This id has the right length but names no commit in the repository, so the distance cannot
    // be worked out.
    EXPECT_FALSE(stale_self_binary_refusal(repo.lead, "0009", cmds, std::string("fix"), std::string(40, 'a')));
    EXPECT_FALSE(stale_self_binary_refusal(repo.lead, "0009", cmds, std::string("fix"), ""));
}

}  // namespace
}  // namespace tarn::issue
