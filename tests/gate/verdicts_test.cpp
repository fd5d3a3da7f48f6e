// The verdict reader: how each field of a record reads when absent or ill-typed and the three
// judgements over it, which files a read or a listing may touch, the listing order, and where the
// verdict directory is. Then the covered digest and the EXACT comparison against a real repository.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "crew/gitfixture.hpp"
#include "foundation/config.hpp"
#include "gate/cover.hpp"
#include "gate/verdicts.hpp"
#include "support/testing.hpp"

namespace tarn::gate {
namespace {

namespace fs = std::filesystem;
using tarn::test::TempDir;
using tarn::test::write_file;

const std::string kSha = "abc1234";

TEST(GateVerdicts, FieldsAndJudgements) {
    struct Case {
        const char* json;
        bool green, is_void;
        std::optional<bool> judged_nothing;
        size_t failed;
        uint64_t at;
    };
    const Case cases[] = {
        {R"({"passed":3,"failed":[]})", true, false, false, 0, 0},
        {R"({"passed":3,"failed":[],"state":"void"})", false, true, false, 0, 0},
        // Judged nothing: zero passed, zero inconclusive, no failures is never green.
        {R"({"passed":0,"inconclusive":0,"failed":[]})", false, false, true, 0, 0},
        {R"({"passed":0,"inconclusive":2,"failed":[]})", true, false, false, 0, 0},
        // Fail closed: a record that does not say both how many passed and what failed, in their
        // types, says nothing about the run and is never green.
        {R"({"failed":[]})", false, false, std::nullopt, 0, 0},
        {R"({"passed":-1,"failed":[]})", false, false, std::nullopt, 0, 0},
        {R"({"passed":2.5,"failed":[]})", false, false, std::nullopt, 0, 0},
        {R"({"passed":3})", false, false, false, 0, 0},
        {R"({"passed":3,"failed":"no"})", false, false, false, 0, 0},
        {R"({"passed":3,"failed":null})", false, false, false, 0, 0},
        {R"({"passed":3,"failed":["a::b",7]})", false, false, false, 0, 0},
        {R"({})", false, false, std::nullopt, 0, 0},
        {R"([])", false, false, std::nullopt, 0, 0},
        {R"(null)", false, false, std::nullopt, 0, 0},
        {R"([{"passed":3,"failed":[]}])", false, false, std::nullopt, 0, 0},
        {R"({"passed":3,"failed":["a::b"]})", false, false, false, 1, 0},
        {R"({"passed":1,"failed":[],"at":-5})", true, false, false, 0, 0},
        {R"({"passed":1,"failed":[],"at":"9"})", true, false, false, 0, 0},
        {R"({"passed":1,"failed":[],"at":9})", true, false, false, 0, 9},
        // Failures the gate could not name leave the record green here; reuse refuses it.
        {R"({"passed":5,"failed":[],"unnamedFailures":3})", true, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        auto v = gateverdict::parse(c.json, kSha);
        ASSERT_TRUE(v) << c.json;
        EXPECT_EQ(verdict_is_green(*v), c.green) << c.json;
        EXPECT_EQ(v->is_void(), c.is_void) << c.json;
        EXPECT_EQ(verdict_judged_nothing(*v), c.judged_nothing) << c.json;
        EXPECT_EQ(v->failed.size(), c.failed) << c.json;
        EXPECT_EQ(v->at, c.at) << c.json;
        EXPECT_EQ(v->sha, kSha) << c.json;
    }
    EXPECT_FALSE(gateverdict::parse("{", kSha));
    auto full = gateverdict::parse(
        R"({"sha":" x ","state":"judged ","inconclusiveNames":["a",1],"unnamedFailures":3,"failedOccurrences":2})",
        kSha);
    EXPECT_EQ(full->sha, " x ");  // texts untrimmed
    EXPECT_EQ(full->state, "judged ");
    EXPECT_FALSE(full->inconclusive_names);
    EXPECT_EQ(full->unnamed_failures, 3u);
    EXPECT_EQ(full->failed_occurrences, 2u);
}

TEST(GateVerdicts, ReadTouchesOnlyRecordFilesOfAUsableSha) {
    TempDir tmp;
    const fs::path dir = tmp / "verdicts";
    fs::create_directories(dir);
    write_file(dir / (kSha + ".json"), R"({"passed":1})");
    write_file(tmp / "x.json", R"({"passed":1})");
    fs::create_directories(tmp / "etc");
    write_file(tmp / "etc.json", R"({"passed":1})");
    EXPECT_EQ(gateverdict::read(dir, kSha)->sha, kSha);
    for (const char* sha : {"", "../x", "../../etc", "..", "abc12", "abc1234/", "abc1234 ", "zzzzzzz",
                            "0123456789012345678901234567890123456789012345678901234567890123a"})
        EXPECT_FALSE(gateverdict::read(dir, sha)) << sha;
    EXPECT_FALSE(gateverdict::read(dir, "abcdef0")) << "absent";
    write_file(dir / "abcdef0.json", "");
    EXPECT_FALSE(gateverdict::read(dir, "abcdef0")) << "empty";
}

TEST(GateVerdicts, ListingOrderAndWhatIsListed) {
    TempDir tmp;
    write_file(tmp / "bbbbbbb.json", R"({"at":5})");
    write_file(tmp / "ccccccc.json", R"({"at":9})");
    write_file(tmp / "aaaaaaa.json", R"({"at":9})");
    write_file(tmp / "ddddddd.JSON", R"({"at":99})");
    write_file(tmp / "eeeeeee.json.tmp", R"({"at":99})");
    write_file(tmp / "fffffff.json", "not json");
    write_file(tmp / "named.json", R"({"sha":"0000000","at":1})");
    std::vector<std::string> shas;
    for (const Verdict& v : gate_verdicts_list(tmp.path())) shas.push_back(v.sha);
    EXPECT_EQ(shas, (std::vector<std::string>{"aaaaaaa", "ccccccc", "bbbbbbb", "0000000"}));
    EXPECT_TRUE(gate_verdicts_list(tmp / "missing").empty());
}

TEST(GateVerdicts, DefaultDirectory) {
    TempDir home;
    tarn::test::ScopedEnv th("TARN_HOME", home.path().string());
    {
        tarn::test::ScopedEnv v("TARN_GATE_VERDICT_DIR", " /x/v ");
        EXPECT_EQ(default_verdict_dir(), fs::path(" /x/v "));
    }
    for (std::optional<std::string> unset : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        tarn::test::ScopedEnv v("TARN_GATE_VERDICT_DIR", unset);
        tarn::test::ScopedEnv h("HOME", std::nullopt);  // never a path relative to the working directory
        EXPECT_EQ(default_verdict_dir(), home.path() / "gate-verdicts");
    }
}

TEST(GateCover, PathspecsAndExactAnswer) {
    EXPECT_EQ(covered_pathspecs("  src \n tests\t\tdocs/a.md "), (std::vector<std::string>{"src", "tests", "docs/a.md"}));
    EXPECT_TRUE(covered_pathspecs(" \n ").empty());

    crew::gitfix::Repo repo;
    const std::string listing = crew::gitfix::sh(repo.lead, "git ls-tree -r HEAD -- . | git hash-object --stdin");
    const std::string digest(trim(listing));
    auto rec = [&](const char* covers, std::optional<std::string> tree) {
        Verdict v;
        if (*covers) v.covers = covers;
        v.gated_tree = std::move(tree);
        return v;
    };
    auto why = [](const ExactAnswer& a) { return std::get<ExactAnswer::Unknown>(a.v).why; };
    EXPECT_TRUE(std::holds_alternative<ExactAnswer::Holds>(verdict_covers_tree(repo.lead, rec(".", digest), "HEAD").v));
    // Not a git tree id: the tree hash of the same commit never matches.
    const std::string tree(trim(crew::gitfix::sh(repo.lead, "git rev-parse 'HEAD^{tree}'")));
    auto expired = verdict_covers_tree(repo.lead, rec(".", tree), "HEAD");
    ASSERT_TRUE(std::holds_alternative<ExactAnswer::Expired>(expired.v));
    EXPECT_EQ(std::get<ExactAnswer::Expired>(expired.v).covered_digest_here, digest);
    EXPECT_EQ(why(verdict_covers_tree(repo.lead, rec(".", std::nullopt), "HEAD")),
              "this record predates `gatedTree` (#0550) — it never recorded which tree it judged");
    EXPECT_EQ(why(verdict_covers_tree(repo.lead, rec("", digest), "HEAD")), "this record names no covered paths");
    // Covered paths that do not exist: no digest, so UNKNOWN, never EXPIRED.
    EXPECT_EQ(why(verdict_covers_tree(repo.lead, rec("nope/", digest), "HEAD")),
              "could not digest [nope/] at HEAD in this repository");

    EXPECT_EQ(head_sha(repo.lead)->size(), 40u);
    TempDir outside;
    EXPECT_FALSE(head_sha(outside.path()));
}

// The questions asked of whole records: the tree in hand, EXACT and PREDICTED kept apart, and
// their JSON forms.
TEST(GateCover, VerdictAnswersTable) {
    crew::gitfix::Repo repo;
    repo.commit(repo.lead, "src/lib.rs", "lib");
    crew::gitfix::sh(repo.lead, "git push -q origin main");
    // The digest the gate script computes, byte for byte.
    const std::string digest(trim(crew::gitfix::sh(
        repo.lead, "printf '%s\\n' \"$(git ls-tree -r HEAD -- src)\" | git hash-object --stdin")));
    ASSERT_EQ(covered_digest(repo.lead, "HEAD", {"src"}), digest);

    // Upstream moves outside the covered paths, then a second clone moves it inside.
    repo.advance_origin(1, "docs/notes.md");
    crew::gitfix::sh(repo.lead, "git fetch -q origin");
    TempDir gone;
    const fs::path vanished = gone / "reaped";
    TempDir plain;

    auto rec = [&](std::optional<std::string> worktree, std::optional<std::string> covers, std::optional<std::string> tree) {
        Verdict v;
        v.worktree = std::move(worktree);
        v.covers = std::move(covers);
        v.gated_tree = std::move(tree);
        return v;
    };
    const std::string lead = repo.lead.string();
    struct Case {
        Verdict v;
        const char* upstream;
        Json exact, predicted;
        std::string judged_in;
    };
    auto unknown = [](std::string why) { return Json{{"state", "unknown"}, {"why", std::move(why)}}; };
    const std::string no_gated = "this record predates `gatedTree` (#0550) — it never recorded which tree it judged";
    const std::string no_covers = "this record predates `covers` (#0550) — it never recorded what it was a claim about";
    const std::string reaped = "its worktree " + vanished.string() +
                               " is no longer on disk — reaped or moved. NOT a changed tree: a tree nothing can see";
    const Case cases[] = {
        {rec(lead, "src", digest), "origin/main", {{"state", "holds"}}, {{"state", "clear"}}, lead},
        {rec(lead, " src \n ", "0123"), "origin/main",
         {{"state", "expired"}, {"coveredDigest", "0123"}, {"coveredDigestHere", digest}}, {{"state", "clear"}}, lead},
        // Upstream touched a covered path: MOVED names it, while EXACT still holds for the tree in hand.
        {rec(lead, "docs src", digest), "origin/main", {{"state", "holds"}},
         {{"state", "moved"}, {"files", {"docs/notes.md"}}}, lead},
        // No gatedTree: UNKNOWN, never EXPIRED.
        {rec(lead, "src", std::nullopt), "origin/main", unknown(no_gated), {{"state", "clear"}}, lead},
        {rec(lead, std::nullopt, digest), "origin/main", unknown("this record names no covered paths"),
         unknown(no_covers), lead},
        {rec(lead, "src", digest), "nosuchref", {{"state", "holds"}},
         unknown("no merge-base between HEAD and nosuchref"), lead},
        // A worktree that is gone: both UNKNOWN with the same reason.
        {rec(vanished.string(), "src", digest), "origin/main", unknown(reaped), unknown(reaped), reaped},
        {rec(plain.path().string(), "src", digest), "origin/main",
         unknown(plain.path().string() + " is on disk but is not a git worktree"),
         unknown(plain.path().string() + " is on disk but is not a git worktree"),
         plain.path().string() + " is on disk but is not a git worktree"},
        {rec(std::nullopt, "src", digest), "origin/main",
         unknown("this record names no worktree, so there is no tree to compare against"),
         unknown("this record names no worktree, so there is no tree to compare against"),
         "this record names no worktree, so there is no tree to compare against"},
    };
    int i = 0;
    for (const Case& c : cases) {
        VerdictAnswers a = verdict_answers(c.v, c.upstream);
        EXPECT_EQ(gate_exact_json(a.exact), c.exact) << "case " << i;
        EXPECT_EQ(gate_predicted_json(a.predicted), c.predicted) << "case " << i;
        EXPECT_EQ(a.judged_in, c.judged_in) << "case " << i;
        ++i;
    }
}

}  // namespace
}  // namespace tarn::gate
