#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "crew/gates/readiness.hpp"
#include "crew/gitfixture.hpp"

namespace tarn::crew::readiness {
namespace {
namespace fs = std::filesystem;
using gitfix::sh;

Assessment make(AgentState::Kind agent, Liveness live, DoneState done, GateEvidence gate, LandingContent content) {
    Assessment a;
    a.agent = {agent, std::nullopt};
    a.liveness = std::move(live);
    a.done = std::move(done);
    a.gate = std::move(gate);
    a.content = std::move(content);
    return a;
}

std::vector<std::string> kinds(const std::vector<Refusal>& rs) {
    std::vector<std::string> out;
    for (auto& r : rs) out.emplace_back(kind(r));
    return out;
}

TEST(Readiness, RefusalsFollowTheWitnesses) {
    using K = AgentState::Kind;
    LandingContent code{LandingContent::WouldLandCode{"main", 1, 1}};
    LandingContent upstream{LandingContent::AllUpstream{"main", {"- abc x"}}};
    Liveness warm{Liveness::SourcesWarm{4000}}, quiet{Liveness::Quiet{}};
    GateEvidence none{GateEvidence::None{}}, green{GateEvidence::GreenOnTip{"o", "abcdef12", 0}};
    DoneState absent{DoneState::Absent{}}, reported{DoneState::Reported{}};
    struct Case { Assessment a; bool will_gate; std::vector<std::string> want; };
    Case cases[] = {
        {make(K::Idle, quiet, absent, none, code), false, {"unverified"}},
        {make(K::Idle, warm, absent, none, code), false, {"still-editing", "unverified"}},
        {make(K::Unknown, warm, absent, none, code), false, {"liveness-unknown", "unverified"}},
        {make(K::NoProcess, warm, absent, green, code), false, {"not-said-done"}},
        {make(K::Working, quiet, absent, none, code), true, {"agent-working"}},
        {make(K::Idle, {Liveness::Unreadable{"x"}}, absent, none, code), true, {"worktree-unreadable"}},
        {make(K::Working, warm, reported, none, code), false, {}},
        // A branch that lands nothing keeps only the refusals about the tree being written.
        {make(K::Working, quiet, absent, none, upstream), false, {}},
        {make(K::Unknown, warm, absent, none, upstream), false, {"liveness-unknown"}},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(kinds(cases[i].a.refusals(cases[i].will_gate)), cases[i].want) << "case " << i;
}

TEST(Readiness, TextsStateAbsenceAsAbsence) {
    using K = AgentState::Kind;
    fs::path wt = "/w/t";
    auto a = make(K::Idle, {Liveness::SourcesWarm{7000}}, {DoneState::Absent{}},
                  {GateEvidence::Red{"cargo-test-gate", "0123456789ab", {}}},
                  {LandingContent::AllUpstream{"main", {"- 1", "- 2", "- 3", "- 4", "- 5", "- 6", "- 7", "- 8", "- 9"}}});
    auto lines = a.lines_attributed(wt, {});
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(lines[0].starts_with("⛔ NO `tarn feature done` record"));
    EXPECT_NE(lines[1].find("RED on 01234567 — the commit this would merge. No test names were recorded with it."),
              std::string::npos);
    EXPECT_EQ(lines[3], "⛔ a file git does not ignore in /w/t was written 7s ago");
    EXPECT_TRUE(lines[4].starts_with("✅ this merge would land NO CODE — all 9 commit(s)"));
    EXPECT_NE(lines[4].find("- 8 … and 1 more (#0883)"), std::string::npos);

    // Roommates rewrite only the warm line.
    auto shared = a.lines_attributed(wt, {"kid-b"});
    EXPECT_TRUE(shared[3].starts_with("⚠ CANNOT TELL who is writing in /w/t — 2 children stand in it"));
    EXPECT_NE(shared[3].find("tarn session send kid-b \"are you still working?\""), std::string::npos);
    EXPECT_NE(shared[3].find("(unattributed reading, true of the directory: ⛔ a file git"), std::string::npos);
    a.liveness = {Liveness::Quiet{}};
    EXPECT_EQ(a.lines_attributed(wt, {"kid-b"})[3], "✅ quiet — /w/t holds no file git does not ignore");

    // The remedy note follows only the refusals that asking the child to report would clear.
    Refusal still{Refusal::Kind::StillEditing, 3000};
    Refusal unverified{Refusal::Kind::Unverified};
    EXPECT_EQ(describe_with(still, wt, OracleBinding::of(std::string("x"))).find("\n     "), std::string::npos);
    EXPECT_NE(describe_with(unverified, wt, OracleBinding::of(std::string("  "))).find("A THIRD REMEDY"),
              std::string::npos);
    EXPECT_NE(describe_with(unverified, wt, OracleBinding::of(std::string("gate.sh"))).find("its oracle is `gate.sh`"),
              std::string::npos);

    auto j = a.to_json(false);
    EXPECT_EQ(j["agent"], (Json{{"kind", "idle"}, {"hasProcess", true}}));
    EXPECT_EQ(j["gate"]["kind"], "red");
    EXPECT_EQ(j["gate"]["inconclusive"], nullptr);
    EXPECT_EQ(j["ready"], true);  // lands nothing, nothing warm
    EXPECT_EQ(activity_word("working", std::nullopt, std::nullopt), "working? (unwitnessed)");
}

TEST(Readiness, SelectionAndDirtReaders) {
    EXPECT_EQ(selection_is_full("cargo test --locked · crate connector"), std::optional<bool>(true));
    EXPECT_EQ(selection_is_full("cargo test --locked · crate connector · filter x"), std::optional<bool>(false));
    EXPECT_EQ(selection_is_full("cargo test --locked"), std::nullopt);
    EXPECT_EQ(selection_is_full(" unknown "), std::nullopt);
    auto [tracked, untracked] = classify_dirt(" M a.rs\nR  old.rs -> new.rs\n?? y;touch${IFS}pwn\n??\n?? \"q r\"\n");
    EXPECT_EQ(tracked, (std::vector<std::string>{"a.rs", "new.rs"}));
    EXPECT_EQ(untracked, (std::vector<std::string>{"y;touch${IFS}pwn", "\"q r\""}));
}

// The witnesses read from a real repository: a child worktree, its done record and the ledger.
TEST(Readiness, AssessChildOnARepository) {
    gitfix::Repo repo;
    sh(repo.lead, "git worktree add -q -b kid .dev/worktree/kid main");
    fs::path wt = repo.lead / ".dev/worktree/kid";
    repo.commit(wt, "connector/x.rs", "work");
    std::string tip = gitfix::sh(wt, "git rev-parse HEAD");
    tip = std::string(trim(tip));
    DoneLedger done{repo.tmp / "done"};
    GateLedger gates{repo.tmp / "verdicts"};
    // Old files everywhere: backdate the worktree's files past the writing window.
    sh(wt, "find . -path ./.git -prune -o -type f -exec touch -d '2020-01-01' {} +");
    uint64_t now = now_ms();
    AgentState idle{AgentState::Kind::Idle, 1000}, unknown{};

    auto a = assess_child_with(wt, "kid-1", tip, idle, now, "main", done, gates);
    EXPECT_TRUE(std::holds_alternative<Liveness::Quiet>(a.liveness.v));
    EXPECT_TRUE(std::holds_alternative<LandingContent::WouldLandCode>(a.content.v));
    EXPECT_EQ(kinds(a.refusals(false)), (std::vector<std::string>{"unverified"}));

    gitfix::put(wt / "connector/x.rs", "edited\n");
    a = assess_child_with(wt, "kid-1", tip, idle, now_ms(), "main", done, gates);
    EXPECT_EQ(kinds(a.refusals(false)), (std::vector<std::string>{"still-editing", "unverified"}));
    a = assess_child_with(wt, "kid-1", tip, unknown, now_ms(), "main", done, gates);
    EXPECT_EQ(kinds(a.refusals(false)), (std::vector<std::string>{"liveness-unknown", "unverified"}));

    ASSERT_TRUE(done.record("kid-1", {now_ms(), std::nullopt, tip}));
    a = assess_child_with(wt, "kid-1", tip, unknown, now_ms(), "main", done, gates);
    EXPECT_TRUE(a.refusals(false).empty());
    EXPECT_TRUE(a.to_json(false)["ready"].get<bool>());

    // A child on another base is read against that base: nothing of `kid` is missing from `kid`.
    sh(wt, "git checkout -q -- connector/x.rs && git push -q origin kid");
    a = assess_child_with(wt, "kid-2", tip, idle, now_ms(), "kid", done, gates);
    EXPECT_TRUE(lands_nothing(a.content)) << landing_line(a.content);
}

TEST(Readiness, ScanTellsACheckoutFromAnEdit) {
    gitfix::Repo repo;
    sh(repo.lead, "git checkout -q -b side && echo b > a.txt && git commit -qam side && git checkout -q main");
    auto l = scan(repo.lead, WRITING_WINDOW_MS, now_ms());
    auto* refreshed = std::get_if<Liveness::CheckoutRefreshed>(&l.v);
    ASSERT_NE(refreshed, nullptr) << l.v.index();
    EXPECT_EQ(refreshed->moved_by, "checkout");
    // A new untracked file is named by status, so the tree is warm.
    gitfix::put(repo.lead / "new.txt", "n");
    EXPECT_TRUE(std::holds_alternative<Liveness::SourcesWarm>(scan(repo.lead, WRITING_WINDOW_MS, now_ms()).v));
    EXPECT_TRUE(std::holds_alternative<Liveness::Gone>(scan(repo.tmp / "nowhere", WRITING_WINDOW_MS, now_ms()).v));
}

std::vector<std::string> sorted_names(std::string_view listing) {
    std::vector<std::string> out;
    for (std::string& n : split(listing, '\0'))
        if (!n.empty()) out.push_back(std::move(n));
    std::ranges::sort(out);
    return out;
}

// The scan lists what git's own listing of every file it does not ignore lists, taking the
// untracked names from the status: a staged rename whose old name reads like an untracked record,
// a deleted file, ignored ones, names with spaces and line breaks, a new folder's files.
TEST(Readiness, ScanListingIsEveryFileGitDoesNotIgnore) {
    gitfix::Repo repo;
    sh(repo.lead,
       "printf 'x' > '? old' && printf 'k' > keep.txt && printf 'g' > gone.txt && git add -A && git commit -qm base\n"
       "git mv '? old' renamed && rm gone.txt && printf '*.log\\n/build/\\n' > .gitignore\n"
       "mkdir -p build fresh/deep && echo l > a.log && echo b > build/out && echo n > fresh/deep/n.txt\n"
       "printf 's' > 'with space' && printf 'n' > \"$(printf 'line\\nbreak')\" && git add -f a.log\n");
    const auto ours = scan_listing(repo.lead);
    ASSERT_TRUE(ours) << ours.error().message;
    const std::string theirs = sh(repo.lead, "git ls-files --cached --others --exclude-standard -z");
    EXPECT_EQ(sorted_names(*ours), sorted_names(theirs));
    const auto times = scan_times(repo.lead);
    ASSERT_TRUE(times);
    EXPECT_EQ(times->listing, *ours);
    // Every file that is there is stat'ed; the deleted one is not.
    EXPECT_EQ(times->times.size(), sorted_names(*ours).size() - 1);
}

TEST(Readiness, ScanOfALargeTreeSeesEveryFile) {
    // Past a few thousand names the scan stats in several runs at once: the newest write is found
    // whichever run holds it, and a tree quiet everywhere says for how long.
    gitfix::Repo repo;
    sh(repo.lead,
       "for d in $(seq 0 17); do mkdir -p bulk/d$d; (cd bulk/d$d && seq 0 999 | sed 's/$/.txt/' | xargs touch); done\n"
       "git add -A && git commit -qm bulk && find . -path ./.git -prune -o -exec touch -h -d '2 hours ago' {} +\n");
    const Liveness before = scan(repo.lead, WRITING_WINDOW_MS, now_ms());
    const auto* quiet = std::get_if<Liveness::Quiet>(&before.v);
    ASSERT_NE(quiet, nullptr);
    ASSERT_TRUE(quiet->newest_age_ms);
    EXPECT_GE(*quiet->newest_age_ms, uint64_t(3'600'000));
    for (const std::string name : {"bulk/d0/0.txt", "bulk/d9/500.txt", "bulk/d17/999.txt"}) {
        sh(repo.lead, "echo edit >> " + name);
        EXPECT_TRUE(std::holds_alternative<Liveness::SourcesWarm>(scan(repo.lead, WRITING_WINDOW_MS, now_ms()).v)) << name;
        sh(repo.lead, "git checkout -q -- " + name + " && touch -d '2 hours ago' " + name);
    }
}

// The scan takes a file's time from the index only where the index can vouch for it: an index git
// could not rewrite after its status (its lock held, optional locks off) and an entry recorded in
// the index's own second or later are stat'ed, so a file touched since still reads as written.
TEST(Readiness, ScanStatsWhatTheIndexCannotVouchFor) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& lead)> stale;  // leaves the index's record of a.txt out of date
    };
    const Case cases[] = {
        {"lock held", [](const fs::path& lead) { gitfix::put(lead / ".git/index.lock", ""); }},
        {"optional locks off", [](const fs::path&) { ::setenv("GIT_OPTIONAL_LOCKS", "0", 1); }},
        {"racy entry",
         [](const fs::path& lead) {
             // A git whose status never writes, and an index older than the entry it records.
             gitfix::put(lead / "../bin/git", "#!/bin/sh\nGIT_OPTIONAL_LOCKS=0 exec /usr/bin/git \"$@\"\n");
             sh(lead, "chmod +x ../bin/git && touch -d '3 hours ago' .git/index");
             ::setenv("PATH", ((lead / "../bin").lexically_normal().string() + ":" + std::getenv("PATH")).c_str(), 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarn::test::ScopedEnv locks("GIT_OPTIONAL_LOCKS", std::nullopt), path("PATH", std::getenv("PATH"));
        gitfix::Repo repo;
        sh(repo.lead, "touch -d '2 hours ago' a.txt && git update-index --refresh");
        ASSERT_TRUE(std::holds_alternative<Liveness::Quiet>(scan(repo.lead, WRITING_WINDOW_MS, now_ms()).v));
        c.stale(repo.lead);
        sh(repo.lead, "touch a.txt");  // same content: the status names nothing
        const Liveness l = scan(repo.lead, WRITING_WINDOW_MS, now_ms());
        EXPECT_TRUE(std::holds_alternative<Liveness::SourcesWarm>(l.v)) << l.v.index();
        const auto times = scan_times(repo.lead);
        ASSERT_TRUE(times);
        ASSERT_EQ(times->times.size(), 1u);
        EXPECT_LT(now_ms() - times->times[0].second, WRITING_WINDOW_MS);
    }
}

}  // namespace
}  // namespace tarn::crew::readiness
