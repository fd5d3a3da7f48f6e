// Gate reuse over stand-in crew repositories and the stand-in gate's own records: a green record of
// a clean child tip is reused; a dirty tree, a branch behind its base, an incomplete target count, a
// narrowed selection, a run that judged nothing, unnamed failures or a record filed under the wrong
// commit make it run. Then the counts of unlanded commits, one of them cherry-picked onto the base.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "crew/gitfixture.hpp"
#include "crew/gates/reuse.hpp"
#include "crew/gates/unlanded.hpp"
#include "gate/cover.hpp"
#include "support/testing.hpp"

namespace tarn::crew {
namespace {

namespace fs = std::filesystem;
using tarn::test::read_file;
using tarn::test::write_file;

// Used in two ways, so it has to stay relative: joined to the child's path it is the script that
// `gate` runs, and as plain text it is the default oracle that `decide` asks about.
constexpr const char* kOracle = "tools/cargo-test-gate.sh";

// A stand-in crew repository with one child, and the stand-in gate run in a folder.
struct CrewFixture {
    // Declared first because the initialisers of `fx` and `verdicts` read it, and members are
    // initialised in order of declaration.
    tarn::test::TempDir tmp;
    fs::path fx = tmp / "fx";
    fs::path verdicts = tmp / "verdicts";
    fs::path child;
    CrewFixture() {
        crewrepo({"init", fx.string()});
        // The script prints the new child's path, and `trim` drops the line end, which would
        // otherwise become part of every path built from `child`. It needs the repository that
        // `init` has just made.
        child = fs::path(std::string(trim(crewrepo({"--fx", fx.string(), "child", "kid"}))));
    }
    // Checks with EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
    // value. A failed script is therefore reported, and the caller goes on with whatever was
    // printed.
    std::string crewrepo(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/python3", tarn::test::source_dir() + "/tests/standins/crewrepo.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = tarn::test::run_process(argv);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return r.out;
    }
    // Runs the gate in the child; its record lands in `verdicts`. Answers the child's HEAD.
    std::string gate(std::map<std::string, std::optional<std::string>> env = {}) {
        // Points the gate at the folder that `decide` reads. It overwrites any value the caller
        // put in `env`, which is a copy, so the caller's map is untouched.
        env["TARN_GATE_VERDICT_DIR"] = verdicts.string();
        auto r = tarn::test::run_process({"/bin/sh", (child / kOracle).string()}, env, child);
        // Exit 1 is accepted beside 0, so a run that ends that way still yields a sha; any other
        // code fails the test and shows the output.
        EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.out << r.err;
        return *tarn::gate::head_sha(child);
    }
    GateReuse decide(std::string_view oracle = kOracle) { return decide_gate_reuse_in(verdicts, oracle, child, "main"); }
};

// A reuse answers with a marker instead of throwing, so comparing it with an expected reason fails
// with readable text. It returns a copy because callers pass temporaries.
std::string why(const GateReuse& g) {
    if (auto* r = std::get_if<GateReuse::Run>(&g.v)) return r->why;
    return "<reuse>";
}

// Rewrites a stand-in record with `edit` applied to its JSON.
void edit_record(const fs::path& file, const std::function<void(Json&)>& edit) {
    Json j = tarn::test::J(read_file(file).c_str());
    edit(j);
    write_file(file, j.dump());
}

TEST(CrewReuse, StandInRecordsOfAChildTip) {
    CrewFixture f;
    const std::string sha = f.gate();
    // Reasons cite the commit by its first 12 characters, while the record's file name carries the
    // full sha.
    const std::string s = sha.substr(0, 12);
    const fs::path record = f.verdicts / (sha + ".json");

    auto g = f.decide();
    // An ASSERT, since `std::get` on the next line would throw for any other alternative. `v` then
    // refers into `g`, so `g` has to be a named variable that outlives it.
    ASSERT_TRUE(std::holds_alternative<GateReuse::Reuse>(g.v)) << why(g);
    const RecordedVerdict& v = std::get<GateReuse::Reuse>(g.v).verdict;
    EXPECT_TRUE(v.describe().starts_with(s + " · 1203 passed, 0 failed, targets 26/26 · measured ")) << v.describe();
    EXPECT_TRUE(std::holds_alternative<GateReuse::Reuse>(f.decide("bash ./tools/cargo-test-gate.sh").v));

    // `edit` spoils one property of the green record and `why` is a fragment searched for anywhere
    // in the reason, so a case may give a whole sentence or a few words.
    struct Case {
        const char* what;
        std::function<void(Json&)> edit;
        std::string why;
    };
    // Left open at the bracket so that each case adds its own count: a void state with no failed
    // names gives "0 failing)", one failed name gives "1 failing)".
    const std::string red = "the recorded verdict for " + s + " is RED (";
    const Case cases[] = {
        {"targets 25/26", [](Json& j) { j["targets"] = "25/26"; },
         "the recorded verdict for " + s +
             " reports targets 25/26 — not every enumerated target ran, so \"nothing failed\" is a statement about "
             "an incomplete set"},
        {"targets 0/0", [](Json& j) { j["targets"] = "0/0"; }, "reports targets 0/0"},
        {"targets 26", [](Json& j) { j["targets"] = "26"; }, "reports targets 26 "},
        {"narrowed", [](Json& j) { j["selection"] = "cargo test --workspace lands_green"; },
         "the recorded verdict for " + s +
             " ran a NARROWED selection (cargo test --workspace lands_green), which cannot say the suite passes"},
        {"after --", [](Json& j) { j["selection"] = "cargo test -- --exact x"; }, "NARROWED"},
        {"no selection", [](Json& j) { j.erase("selection"); }, "does not say what it SELECTED"},
        {"judged nothing", [](Json& j) { j["passed"] = 0; }, "judged nothing"},
        // Green by the one definition, but failures it could not name are still failures.
        {"unnamed failures", [](Json& j) { j["unnamedFailures"] = 3; }, "counts 3 failure(s) it could not name"},
        {"void", [](Json& j) { j["state"] = "void"; }, red + "0 failing)"},
        {"failed", [](Json& j) { j["failed"] = {"a::b"}; }, red + "1 failing)"},
        {"claims another commit", [](Json& j) { j["sha"] = std::string(40, '0'); }, "no verdict recorded on this box for " + s},
        {"no sha key", [](Json& j) { j.erase("sha"); }, "no verdict recorded on this box for " + s},
    };
    // Saved before the first edit and written back after each case, so that edits do not pile up
    // and every case differs from the green record in one way.
    const std::string original = read_file(record);
    for (const Case& c : cases) {
        edit_record(record, c.edit);
        // A wrongly granted reuse fails here too, because "<reuse>" contains none of the
        // fragments. EXPECT lets the loop go on to the restoring write.
        EXPECT_NE(why(f.decide()).find(c.why), std::string::npos) << c.what << ": " << why(f.decide());
        write_file(record, original);
    }
    // Full selections: flags only, with or without the " · " note.
    for (const char* sel : {"cargo test --locked · full suite, no filter", "--workspace", "cargo test"}) {
        // The contrast with the table above is the bare word: `--workspace lands_green` is
        // narrowed there, while `--workspace` alone is a full selection here.
        edit_record(record, [&](Json& j) { j["selection"] = sel; });
        EXPECT_TRUE(std::holds_alternative<GateReuse::Reuse>(f.decide().v)) << sel;
        write_file(record, original);
    }
    // The record filed under another commit's name is not read for that commit either.
    fs::rename(record, f.verdicts / (std::string(40, 'e') + ".json"));
    // The file is found under this name, but the sha inside it is still the child's, so the reader
    // gives nothing.
    EXPECT_FALSE(gate::read_verdict_in(f.verdicts, std::string(40, 'e')));
    // Moved back so that the child's HEAD has its green record again; the next refusal can then
    // come from the edited tree alone.
    fs::rename(f.verdicts / (std::string(40, 'e') + ".json"), record);

    // Changes a file without committing, so HEAD and its record still match. It comes last because
    // nothing restores the tree.
    write_file(f.child / "connector/src/kid.rs", "// edited\n");
    EXPECT_EQ(why(f.decide()), "the child's tree has uncommitted tracked changes, so it is " + s +
                                   " PLUS a diff and no record describes it");
}

TEST(CrewReuse, BehindTheBaseAndOracles) {
    CrewFixture f;
    f.gate();
    f.crewrepo({"--fx", f.fx.string(), "advance-origin", "1"});
    // The new commit is on the origin; the child's own refs learn of it through this fetch.
    gitfix::sh(f.child, "git fetch -q origin");
    EXPECT_EQ(why(f.decide()),
              "the base is 1 commit(s) ahead of this branch, so the tree that LANDS is a combination no verdict covers — "
              "⚠ including the one this run is about to produce, which judges the branch tree only. Re-gate after the "
              "rebase.");
    // The branch is still one commit behind here, yet the reason given is the oracle: that
    // question is settled before the base is looked at.
    EXPECT_EQ(why(f.decide("make test")),
              "the oracle `make test` is not a plain `cargo-test-gate.sh` run, so the per-sha verdict ledger says "
              "nothing about it");
    // A shell in front of the script leaves it plain, but an argument after it, another launcher
    // such as `env`, or an empty oracle does not.
    const std::pair<const char*, bool> oracles[] = {
        {"tools/cargo-test-gate.sh", true},       {"sh ./tools/cargo-test-gate.sh", true},
        {"/bin/zsh tools/cargo-test-gate.sh", true}, {"tools/cargo-test-gate.sh --fast", false},
        {"env tools/cargo-test-gate.sh", false},   {"", false},
    };
    for (auto [o, plain] : oracles) EXPECT_EQ(oracle_is_plain_gate(o), plain) << o;
    // Facts are passed in directly, so this needs neither a repository nor a verdict folder;
    // default facts carry no HEAD.
    TreeFacts no_head;
    EXPECT_EQ(why(decide_gate_reuse(kOracle, no_head, std::nullopt)),
              "HEAD does not resolve in the child's tree, so there is no sha to look up — unknown, which is not the same "
              "as unrecorded");
}

TEST(CrewReuse, VerdictDirectory) {
    tarn::test::TempDir home;
    tarn::test::ScopedEnv th("TARN_HOME", home.path().string());
    // With HOME unset, the fallback checked at the end can come from TARN_HOME alone.
    tarn::test::ScopedEnv h("HOME", std::nullopt);
    {
        tarn::test::ScopedEnv v("TARN_GATE_VERDICT_DIR", " /x/v ");
        EXPECT_EQ(gate::verdict_dir(), fs::path("/x/v"));
    }
    // A blank value counts as unset and falls back to the home folder, whereas the padded path
    // above was trimmed and used.
    tarn::test::ScopedEnv v("TARN_GATE_VERDICT_DIR", "  ");
    EXPECT_EQ(gate::verdict_dir(), home.path() / "gate-verdicts");
}

TEST(CrewUnlanded, CountsAndCommitsLandedBySubject) {
    gitfix::Repo repo;
    EXPECT_TRUE(std::holds_alternative<HeadAhead::Level>(head_unlanded_commits(repo.lead, "main").v));
    gitfix::sh(repo.lead, "git checkout -q -b feat");
    repo.commit(repo.lead, "x.txt", "first change");
    repo.commit(repo.lead, "y.txt", "second change");
    // The first lands upstream under another id, the same subject.
    repo.advance_origin(1);
    // FETCH_HEAD is the tip of `feat`, the second change, so `~1` picks the first. Its new parent
    // gives it a new id, while the subject stays the same.
    gitfix::sh(repo.tmp / "peer", "git fetch -q ../lead feat && git cherry-pick FETCH_HEAD~1 >/dev/null && "
                                  "git push -q origin HEAD:main");
    gitfix::sh(repo.lead, "git fetch -q origin");
    auto h = head_unlanded_commits(repo.lead, "main");
    ASSERT_TRUE(std::holds_alternative<HeadAhead::AheadSomeLanded>(h.v));
    // The match by subject does not lower the count: both commits are still ahead, and one of
    // those two is reported as landed.
    EXPECT_EQ(std::get<HeadAhead::AheadSomeLanded>(h.v).count, 2u);
    EXPECT_EQ(std::get<HeadAhead::AheadSomeLanded>(h.v).landed, 1u);
    auto u = unlanded_commits(repo.lead, "HEAD", "main");
    ASSERT_EQ(u->landed_by_subject.size(), 1u);
    EXPECT_EQ(u->landed_by_subject[0].second, "first change");

    // Starts from the lead's local `main`, which the fetch did not move. The branch is thus behind
    // the origin too, but the count covers its own single commit.
    gitfix::sh(repo.lead, "git checkout -q -b lone main");
    repo.commit(repo.lead, "w.txt", "lone change");
    auto a = head_unlanded_commits(repo.lead, "main");
    ASSERT_TRUE(std::holds_alternative<HeadAhead::Ahead>(a.v));
    EXPECT_EQ(std::get<HeadAhead::Ahead>(a.v).count, 1u);

    // A base that does not resolve gives a failure with its reason, not a level branch or a count
    // of zero.
    auto f = head_unlanded_commits(repo.lead, "nowhere");
    EXPECT_EQ(std::get<HeadAhead::Failed>(f.v).why, "base `nowhere` does not resolve in " + repo.lead.string());
}

}  // namespace
}  // namespace tarn::crew
