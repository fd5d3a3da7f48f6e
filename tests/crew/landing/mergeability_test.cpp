// The lead tree census and the mergeability probe against fixture repositories: which uncommitted
// work blocks a merge and which is left alone, the staged analysis, the lead checks of a full
// merge, the conflict forecast, and the pure pieces (landing need, merge-tree reading,
// fingerprints).
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "crew/gitfixture.hpp"
#include "crew/landing/mergeability.hpp"
#include "gate/cover.hpp"

namespace tarn::crew {
namespace {

using gitfix::FakeGit;
using gitfix::Repo;
using gitfix::sh;
using gitmerge::LeadDirt;
using mergeability::Blocker;
namespace fs = std::filesystem;

template <class T, class W>
const T* as(const W& w) {
    return std::get_if<T>(&w.v);
}

// A lead clone with a child worktree on `feat` that changed `a.txt` in one commit; no verdicts.
struct Crew {
    Repo repo;
    tarn::test::TempDir verdicts;
    tarn::test::ScopedEnv verdict_env{"TARN_GATE_VERDICT_DIR", verdicts.path().string()};
    fs::path wt = repo.lead / ".dev/worktree/feat";
    Crew() {
        sh(repo.lead, "echo .dev/ >> .git/info/exclude && git worktree add -q -b feat .dev/worktree/feat");
        repo.commit(wt, "a.txt", "child work");
    }
    MergeBackInput input(bool push = false) const {
        return {repo.lead.string(), "feat", wt.string(), "main", "", push, false, false};
    }
    LeadDirt census() const { return gitmerge::worktree_census(repo.lead, "main", "feat"); }
};

TEST(CrewLeadDirt, CensusClassifiesUncommittedWork) {
    {
        Crew c;  // a peer already has the upstream's version on disk: nothing to lose
        c.repo.advance_origin(1, "a.txt");
        sh(c.repo.lead, "git fetch -q origin && git show origin/main:a.txt > a.txt");
        EXPECT_NE(as<LeadDirt::Clean>(c.census()), nullptr);
    }
    {
        Crew c;
        sh(c.repo.lead, "echo x > b.txt && git add b.txt && git commit -qm b && git push -q origin main && "
                        "echo edit >> a.txt && echo edit >> b.txt");
        LeadDirt d = c.census();
        auto* o = as<LeadDirt::Overlap>(d);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->paths, std::vector<std::string>{"a.txt"});
        sh(c.repo.lead, "git checkout -q a.txt");
        d = c.census();
        auto* b = as<LeadDirt::Bystanders>(d);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->paths, std::vector<std::string>{"b.txt"});
        // Listed by the prediction, not blocking it.
        auto m = mergeability::mergeability(c.input());
        EXPECT_TRUE(m.mergeable()) << m.blocker->kind();
        EXPECT_EQ(m.bystanders, std::vector<std::string>{"b.txt"});
    }
    tarn::test::TempDir plain;
    LeadDirt d = gitmerge::worktree_census(plain.path(), "main", "feat");
    auto* u = as<LeadDirt::Unknown>(d);
    ASSERT_NE(u, nullptr);
    EXPECT_TRUE(u->why.starts_with("lead tree status failed: ")) << u->why;
}

TEST(CrewLeadDirt, StagedContentAlreadyOnTheBaseIsToldApart) {
    Crew c;
    c.repo.advance_origin(1, "a.txt");
    sh(c.repo.lead, "git fetch -q origin && git show origin/main:a.txt > a.txt && git add a.txt");
    LeadDirt d = c.census();
    auto* s = as<LeadDirt::StagedOnBase>(d);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->pairs.size(), 1u);
    EXPECT_EQ(s->pairs[0].first, "a.txt");
    EXPECT_EQ(s->pairs[0].second, sh(c.repo.lead, "git rev-parse origin/main:a.txt").substr(0, 40));
    // One line no base ref has: fresh staged work, whose only safe remedy is the peer's commit.
    sh(c.repo.lead, "echo fresh >> a.txt && git add a.txt");
    d = c.census();
    auto* i = as<LeadDirt::Index>(d);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->paths, std::vector<std::string>{"a.txt"});
}

TEST(CrewLeadDirt, NineStagedPathsAreIndexWithoutMeasuring) {
    Crew c;
    sh(c.repo.lead, "for i in 1 2 3 4 5 6 7 8 9; do echo $i > s$i.txt; done && git add s*.txt");
    tarn::test::TempDir logdir;
    const std::string log = (logdir / "git.log").string();
    const std::string real = sh(c.repo.lead, "command -v git");
    FakeGit git("echo \"$*\" >> '" + log + "'; exec " + real.substr(0, real.find('\n')) + " \"$@\"");
    LeadDirt d = c.census();
    auto* i = as<LeadDirt::Index>(d);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->paths.size(), 9u);
    const std::string calls = tarn::test::read_file(log);
    EXPECT_EQ(calls.find("ls-files"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("cat-file"), std::string::npos) << calls;
}

TEST(CrewMergeability, LandingNeedAndMergeTreeReading) {
    using L = landing::Landing;
    struct Need {
        bool nothing;
        L landing;
        bool push;
        int need;
    };
    const Need needs[] = {
        {true, L{L::AlreadyLanded{}}, false, 0}, {true, L{L::Merge{}}, false, 1},
        {false, L{L::FastForward{}}, true, 2},   {false, L{L::FastForward{}}, false, 3},
        {false, L{L::Unknown{"?"}}, true, 3},
    };
    for (const Need& n : needs)
        EXPECT_EQ(mergeability::decide_landing_need(n.nothing, n.landing, n.push), n.need) << n.landing.v.index();
    using V = std::vector<std::string>;
    EXPECT_EQ(mergeability::conflict_paths_of_merge_tree("0123abcd\n\nb.txt\na.txt\nb.txt\n\nAuto-merging a.txt\n"),
              (V{"a.txt", "b.txt"}));
    EXPECT_EQ(mergeability::conflict_paths_of_merge_tree("fatal: not a tree\na.txt"), V{});
    EXPECT_EQ(mergeability::conflict_paths_of_merge_tree("abc12\na.txt"), V{});
}

TEST(CrewMergeability, ChildDirtyFingerprintIgnoresOrder) {
    Blocker a{Blocker::ChildDirty{" M b.txt\n?? a.txt\n"}}, b{Blocker::ChildDirty{"?? a.txt\n M b.txt"}};
    EXPECT_EQ(a.fingerprint(), b.fingerprint());
    EXPECT_EQ(a.fingerprint(), "child-dirty:a.txt|b.txt");
    EXPECT_EQ(as_str(a.owner()), "child");
    EXPECT_TRUE(a.rework());
    Blocker d{Blocker::LeadDirty{LeadDirt{LeadDirt::Unknown{"why"}}}};
    EXPECT_EQ(d.fingerprint(), "lead-dirty:why");
    EXPECT_EQ(as_str(d.owner()), "peer");
    EXPECT_FALSE(d.rework());
}

TEST(CrewMergeability, ProbeFindsTheFirstBlocker) {
    {
        Crew c;
        sh(c.repo.lead, "git checkout -q --detach");
        auto b = mergeability::mergeability_probe(c.input(), std::nullopt);
        ASSERT_TRUE(b);
        auto* n = as<Blocker::LeadNotOnBase>(*b);
        ASSERT_NE(n, nullptr) << b->kind();
        EXPECT_EQ(n->current, "detached");
    }
    {
        Crew c;  // a fast-forward pushed as a ref update never touches the lead tree
        sh(c.repo.lead, "git checkout -q -b elsewhere");
        EXPECT_FALSE(mergeability::mergeability_probe(c.input(true), std::nullopt));
        EXPECT_TRUE(mergeability::mergeability_probe(c.input(false), std::nullopt));
    }
    {
        Crew c;  // an untracked directory the incoming file lies under
        c.repo.commit(c.wt, "gen/out.txt", "child");
        sh(c.repo.lead, "mkdir -p gen && echo mine > gen/keep.txt");
        auto b = mergeability::mergeability_probe(c.input(), std::nullopt);
        ASSERT_TRUE(b);
        auto* u = as<Blocker::LeadUntracked>(*b);
        ASSERT_NE(u, nullptr) << b->kind();
        EXPECT_EQ(u->collisions, (std::vector<std::pair<std::string, std::string>>{{"gen/out.txt", "gen/"}}));
    }
    {
        Crew c;  // mid-rebase: the detached HEAD would otherwise read as a clean tree
        c.repo.advance_origin(1, "a.txt");
        sh(c.wt, "git fetch -q origin && (git rebase -q origin/main >/dev/null 2>&1 || true)");
        auto b = mergeability::mergeability_probe(c.input(), std::nullopt);
        ASSERT_TRUE(b);
        auto* busy = as<Blocker::ChildBusy>(*b);
        ASSERT_NE(busy, nullptr) << b->kind();
        EXPECT_EQ(busy->op, "rebase");
        EXPECT_EQ(b->kind(), "child-busy");
    }
}

TEST(CrewMergeability, ForecastPredictsAConflictAndSkipsWhatIsUpstream) {
    {
        Crew c;
        c.repo.advance_origin(1, "a.txt");
        sh(c.repo.lead, "git pull -q origin main");
        auto m = mergeability::mergeability(c.input());
        ASSERT_TRUE(m.blocker);
        auto* w = as<Blocker::WouldConflict>(*m.blocker);
        ASSERT_NE(w, nullptr) << m.blocker->kind();
        EXPECT_EQ(w->files, std::vector<std::string>{"a.txt"});
        EXPECT_EQ(w->behind, 1u);
        EXPECT_EQ(m.ahead, 1u);
        EXPECT_EQ(m.blocker->fingerprint(), "would-conflict:a.txt");
        // The batch of `check --all` answers the kind and owner, and nothing for a clean row.
        sh(c.repo.lead, "git worktree add -q -b clean .dev/worktree/clean origin/main");
        auto rows = mergeability::mergeability_probe_task(
            {{3, {c.repo.lead.string(), "feat", c.wt.string(), "main"}},
             {5, {c.repo.lead.string(), "clean", (c.repo.lead / ".dev/worktree/clean").string(), "main"}}});
        using Row = std::pair<size_t, std::optional<std::string>>;
        EXPECT_EQ(rows, (std::vector<Row>{{3, "would-conflict (child)"}, {5, std::nullopt}}));
    }
    Crew c;  // the child's commit reached origin by patch id, not by ancestry
    sh(c.repo.lead, "git -C .dev/worktree/feat diff HEAD~1 HEAD | git apply && git commit -qam 'same change, own commit' "
                    "&& git push -q origin main");
    tarn::test::TempDir logdir;
    const std::string log = (logdir / "git.log").string();
    const std::string real = sh(c.repo.lead, "command -v git");
    FakeGit git("echo \"$*\" >> '" + log + "'; exec " + real.substr(0, real.find('\n')) + " \"$@\"");
    auto m = mergeability::mergeability(c.input());
    EXPECT_TRUE(m.mergeable()) << m.blocker->kind();
    EXPECT_EQ(tarn::test::read_file(log).find("merge-tree --write-tree --name-only"), std::string::npos);
}

// A green verdict filed under the branch's tip that judged the branch's own tree, while the merge
// would land another (origin moved under the covered paths): the look-up finds the record by the
// tip's id, and the blocker names it.
TEST(CrewMergeability, GreenOnTheBranchTreeAloneIsNamed) {
    Crew c;
    c.repo.advance_origin(1, "docs/notes.md");
    sh(c.repo.lead, "git fetch -q origin");
    const std::string tip(trim(sh(c.repo.lead, "git rev-parse feat")));
    const auto judged = ::tarn::gate::covered_digest(c.repo.lead, "feat", {"."});
    ASSERT_TRUE(judged);
    const Json record = {{"sha", tip}, {"passed", 3}, {"failed", Json::array()}, {"covers", "."}, {"gatedTree", *judged}};
    gitfix::put(c.verdicts / (tip + ".json"), record.dump());
    auto b = mergeability::mergeability_probe(c.input(), std::nullopt);
    ASSERT_TRUE(b);
    auto* g = as<Blocker::GreenCoversOnlyTheBranch>(*b);
    ASSERT_NE(g, nullptr) << b->kind();
    EXPECT_EQ(g->tip, tip);
    EXPECT_EQ(g->judged, *judged);
    EXPECT_NE(g->lands, *judged);
}

}  // namespace
}  // namespace tarn::crew
