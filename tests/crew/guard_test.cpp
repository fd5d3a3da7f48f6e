// The commit-guard hooks as the binary carries and installs them, and the pieces of the guard
// report that decide something: the install outcomes on a real repository (fresh, current, an
// older body of ours, a foreign hook, core.hooksPath), provenance against the tree's copy, store
// disagreements and the subject verdict. What the hooks refuse is exercised with real commits end
// to end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>

#include "crew/fence/area.hpp"
#include "crew/guard/hooks.hpp"
#include "crew/guard/report.hpp"
#include "gitfixture.hpp"
#include "support/testing.hpp"

namespace tarn::crew {
namespace {

namespace fs = std::filesystem;
using gitfix::sh;
using guard::HookState;
using K = guard::HookState::Kind;

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(GuardHooks, EmbeddedBodiesAreTheTreeCopiesAndCarryTheMarkAndSharedList) {
    for (const guard::Hook& h : guard::HOOKS) {
        const fs::path src = fs::path(test::source_dir()) / guard::hook_source_path(h.name);
        EXPECT_EQ(test::read_file(src), h.body) << src;
        // The mark sits on the second line: the report and the installer tell ours by it.
        auto second = h.body.substr(h.body.find('\n') + 1);
        EXPECT_TRUE(second.starts_with("# tarnkit-crew-guard (#0")) << h.name;
    }
    std::string block = "crew_shared='";
    for (size_t i = 0; i < area::SHARED.size(); ++i) block += std::string(i ? "\n" : "") + std::string(area::SHARED[i]);
    EXPECT_NE(guard::pre_commit_body().find(block + "'\n"), std::string::npos);
}

TEST(GuardHooks, InstallOutcomesOnARealRepository) {
    gitfix::Repo repo;
    const fs::path hooks = repo.lead / ".git" / "hooks";
    fs::remove_all(hooks);

    auto first = guard::install_hooks(repo.lead);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].first, "pre-commit");
    EXPECT_EQ(first[1].first, "commit-msg");
    for (auto& [name, st] : first) {
        EXPECT_EQ(st.kind, K::Installed) << name << " " << st.detail;
        EXPECT_EQ(mode_of(hooks / name), 0755u) << name;
    }
    EXPECT_EQ(first[0].second.note(), "crew commit guard installed: " + (hooks / "pre-commit").string());
    EXPECT_EQ(guard::install_hook(repo.lead).kind, K::Current);
    EXPECT_FALSE(guard::install_hook(repo.lead).note());

    // An older body of ours is replaced; a foreign hook is left byte for byte, and is the worse outcome.
    test::write_file(hooks / "pre-commit", "#!/bin/sh\n# tarnkit-crew-guard (#0281) old\nexit 0\n");
    const std::string foreign = "#!/bin/sh\necho mine\n";
    test::write_file(hooks / "commit-msg", foreign);
    auto mixed = guard::install_hooks(repo.lead);
    EXPECT_EQ(mixed[0].second.kind, K::Installed);
    EXPECT_EQ(test::read_file(hooks / "pre-commit"), guard::pre_commit_body());
    EXPECT_EQ(mixed[1].second.kind, K::Foreign);
    EXPECT_EQ(test::read_file(hooks / "commit-msg"), foreign);
    auto worst = guard::install_hook(repo.lead);
    EXPECT_EQ(worst.kind, K::Foreign);
    EXPECT_TRUE(worst.note()->starts_with("⚠ crew commit guard NOT installed — " + (hooks / "commit-msg").string() +
                                          " already exists and is not ours.\n"));
    // No temporary is left beside the hooks.
    for (const auto& e : fs::directory_iterator(hooks))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// The hooks folder is the repository's to fill: whatever is planted at a hook's name is neither
// waited on, followed nor read whole, and stays as it was. A link is somebody's own hook (ours are
// files), even one leading to an older body of ours, which a followed read would have replaced.
TEST(GuardHooks, PlantedHookNamesAreLeftAsTheyAre) {
    gitfix::Repo repo;
    const fs::path hooks = repo.lead / ".git" / "hooks";
    const fs::path outside = repo.tmp / "outside-hook";
    const std::string old_ours = "#!/bin/sh\n# tarnkit-crew-guard (#0281) old\nexit 0\n";
    for (test::Planted kind : test::kPlanted) {
        fs::remove_all(hooks);
        fs::create_directories(hooks);
        test::write_file(outside, old_ours);
        const fs::path at = hooks / "pre-commit";
        test::plant(at, kind, outside, 2u << 20);
        std::optional<test::FifoRelease> release;
        if (kind == test::Planted::fifo) release.emplace(at);
        const auto kind_before = fs::symlink_status(at).type();
        const auto st = guard::install_hook(repo.lead);
        if (kind == test::Planted::link_out) {
            EXPECT_EQ(st.kind, K::Foreign) << st.detail;
            EXPECT_EQ(st.detail, at.string());
            EXPECT_TRUE(fs::is_symlink(at));
        } else {
            EXPECT_EQ(st.kind, K::Failed) << st.detail;
            EXPECT_EQ(st.detail, at.string() + " " + std::string(test::planted_refusal(kind)) +
                                     (kind == test::Planted::oversized ? " (2097152 bytes, at most 1048576)" : ""));
        }
        EXPECT_EQ(fs::symlink_status(at).type(), kind_before);
        EXPECT_EQ(test::read_file(outside), old_ours);
        // The report reads the same way: nothing planted counts as ours.
        for (const auto& row : guard::hook_rows(repo.lead))
            if (row.name == "pre-commit") EXPECT_FALSE(row.ours);
    }
}

TEST(GuardHooks, HooksDirectoryFollowsCoreHooksPath) {
    gitfix::Repo repo;
    EXPECT_EQ(fs::canonical(*guard::hooks_dir(repo.lead)), fs::canonical(repo.lead / ".git") / "hooks");
    sh(repo.lead, "mkdir -p sub && git config core.hooksPath tools/hooks");
    // Relative to the top of the work tree, wherever it is asked from.
    const std::string top = sh(repo.lead, "git rev-parse --show-toplevel");
    EXPECT_EQ(*guard::hooks_dir(repo.lead / "sub"), fs::path(top.substr(0, top.find('\n'))) / "tools/hooks");
    const fs::path abs = repo.tmp / "elsewhere";
    sh(repo.lead, "git config core.hooksPath '" + abs.string() + "'");
    EXPECT_EQ(*guard::hooks_dir(repo.lead), abs);
    auto st = guard::install_hook(repo.lead);
    EXPECT_EQ(st.kind, K::Installed);
    EXPECT_TRUE(fs::exists(abs / "pre-commit"));

    test::TempDir plain;
    EXPECT_FALSE(guard::hooks_dir(plain.path()));
    auto failed = guard::install_hook(plain.path());
    EXPECT_EQ(failed.kind, K::Failed);
    EXPECT_EQ(failed.detail, "not a git repository: " + plain.path().string());
}

// Which build's rules the installed hook carries, against this binary's body and the tree's copy.
TEST(GuardReport, ProvenanceComparesInstalledBinaryAndTree) {
    gitfix::Repo repo;
    ASSERT_EQ(guard::install_hook(repo.lead).kind, K::Installed);
    const fs::path hook = *guard::hooks_dir(repo.lead) / "pre-commit";
    const fs::path tree = repo.lead / guard::hook_source_path("pre-commit");
    const std::string binary(guard::pre_commit_body());
    const std::string edited = binary + "# a fence fix landed since\n";
    struct Case {
        const char* name;
        std::optional<std::string> tree, installed;
        std::vector<std::string> starts;  // the pre-commit lines, by their beginnings
    };
    const std::vector<Case> cases = {
        {"tree copy missing", std::nullopt, binary, {"ℹ pre-commit: installed at " + hook.string() + " — PROVENANCE UNKNOWN"}},
        {"all three equal", binary, binary, {}},
        {"binary stale",
         edited,
         binary,
         {"⚠ pre-commit: the hook ENFORCING commits here is NOT the one in this tree.", "  `--install` CANNOT fix this",
          "    cat src/crew/guard/pre-commit.sh > " + hook.string() + " && chmod +x " + hook.string()}},
        {"hand-installed tree copy", edited, edited, {"ℹ pre-commit: the hook in force is THIS TREE's source", "  ⚠ `tarn feature guard --install` would REVERT"}},
        {"neither", binary, edited + "# and a local edit\n", {"⚠ pre-commit: the hook in force ("}},
    };
    // The commit-msg hook stays equal to both, so every line here is the pre-commit hook's.
    fs::create_directories(tree.parent_path());
    test::write_file(repo.lead / guard::hook_source_path("commit-msg"), std::string(guard::commit_msg_body()));
    for (const Case& c : cases) {
        fs::remove(tree);
        if (c.tree) test::write_file(tree, *c.tree);
        test::write_file(hook, *c.installed);
        auto lines = guard::provenance_report(repo.lead, guard::hook_rows(repo.lead));
        ASSERT_EQ(lines.size(), c.starts.size()) << c.name << "\n" << (lines.empty() ? "" : lines.front());
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.starts[i])) << c.name << ": " << lines[i];
    }
    // A hook that is not ours has no provenance to report.
    test::write_file(hook, "#!/bin/sh\n");
    EXPECT_TRUE(guard::provenance_report(repo.lead, guard::hook_rows(repo.lead)).empty());
}

guard::ArmedChild child(std::string id, std::string wt, std::vector<std::string> areas, bool gone = false) {
    guard::ArmedChild c;
    c.session_id = std::move(id);
    c.worktree = std::move(wt);
    c.areas = std::move(areas);
    c.gone = gone;
    return c;
}

TEST(GuardReport, StoreDisagreementsAndTheSubjectVerdict) {
    const std::vector<guard::ArmedChild> roster = {child("A", "/w/a", {"src/a/*"}), child("B", "/w/b", {"docs/*"}),
                                                   child("C", "/w/c", {}), child("D", "/w/d", {"docs/*"}, true)};
    // A claim by A on a path B's area covers disagrees; the unfenced C and the gone D are not area holders,
    // and a claim inside the claimant's own area is no disagreement.
    const std::vector<guard::Claim> claims = {{"docs/z", "A", false}, {"src/a/k", "A", false}};
    auto rows = guard::store_disagreements(roster, claims);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].claimed_by, "A");
    EXPECT_EQ(rows[0].area_holder, "B");
    EXPECT_EQ(rows[0].via, "docs/*");
    EXPECT_EQ(rows[0].note, "docs/z is claimed to A by the HOOK, but B's AREA `docs/*` also covers it — two stores, two "
                            "holders. Releasing one of them does NOT free the path.");

    auto a = guard::subject_lines({"A", "this session", false}, roster, claims, rows);
    EXPECT_EQ(a.outcome, "fenced");
    EXPECT_EQ(a.lines[0], "FENCE OF A (this session)");
    EXPECT_NE(std::ranges::find(a.lines, "  ⚠ 1 STORE DISAGREEMENT(S) INVOLVING YOU:"), a.lines.end());
    EXPECT_EQ(guard::subject_lines({"C", "this session", false}, roster, claims, rows).outcome, "unfenced");

    // A typo named on the command line fails after the listing; the same id from the session does not.
    const guard::Subject typo{"nosuch", "named on the command line", true};
    auto named = guard::subject_lines(typo, roster, claims, rows);
    EXPECT_EQ(named.outcome, "unknown");
    EXPECT_TRUE(named.lines[1].ends_with("4 marker(s) were read."));
    auto verdict = subject_verdict(typo, named);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().message, "no crew child named `nosuch` is fenced in this repository — the listing above "
                                       "is the box-wide table, NOT an answer about nosuch.");
    const guard::Subject session{"nosuch", "this session", false};
    EXPECT_TRUE(subject_verdict(session, guard::subject_lines(session, roster, claims, rows)));
}

}  // namespace
}  // namespace tarn::crew
