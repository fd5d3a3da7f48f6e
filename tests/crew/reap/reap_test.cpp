// Reaping against fixture repositories: the one-directory removal and each of its refusals, the
// classification of rows (landed, rebased, pushed, unpushed, claimed, active, unknown), labels,
// the reason texts that carry commands, and the cache notice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "crew/gitfixture.hpp"
#include "crew/reap/classify.hpp"
#include "crew/reap/listing.hpp"
#include "crew/reap/scope.hpp"
#include "crew/reap/verb.hpp"

namespace tarn::crew::reap {
namespace {

using gitfix::Repo;
using gitfix::sh;
namespace fs = std::filesystem;
using gitfix::put;

// The lead of a fixture with a worktree parent and no gates or claims on the box.
struct Lead {
    Repo repo;
    fs::path wt = repo.lead / ".dev/worktree";
    // The three variables point the gate registry, tarn's home and the temporary directory into
    // the fixture, so gates and sessions really running on the machine cannot change a verdict.
    // They must follow repo, whose tmp they read.
    test::ScopedEnv reg{"TARN_GATE_REGISTRY_DIR", (repo.tmp / "gates").string()};
    test::ScopedEnv home{"TARN_HOME", (repo.tmp / "home").string()};
    test::ScopedEnv tmpdir{"TMPDIR", (repo.tmp / "tmp").string()};
    Lead() { fs::create_directories(wt); }
    // The branch starts at origin/main, so with commits left at 0 it has nothing of its own. Each
    // further commit writes a different text to a file named after the child, so every one carries
    // a real change and children do not conflict with each other.
    fs::path child(const std::string& name, int commits = 0) {
        sh(repo.lead, "git worktree add -q -b " + name + " .dev/worktree/" + name + " origin/main");
        for (int i = 0; i < commits; ++i) repo.commit(wt / name, name + ".txt", name + " " + std::to_string(i));
        return wt / name;
    }
    Shell row(const fs::path& p, bool live = true) {
        Shell s;
        s.path = p;
        s.name = p.filename().string();
        s.live = live;
        return s;
    }
};

// Sets both access and modification time, and on a link dates the link itself. Nanoseconds are
// zeroed, so the measured age can exceed secs_ago by up to a second plus the time the test takes.
void set_age(const fs::path& p, int64_t secs_ago) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    timespec t[2] = {{now.tv_sec - secs_ago, 0}, {now.tv_sec - secs_ago, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Gives null both when the directory was reaped and when it was refused for another reason, so one
// check covers the two. The pointer reaches into r: a temporary argument will do for a bare check,
// but a test that reads fields afterwards must keep the result in a variable.
template <class T>
const T* refusal(const std::variant<Reaped, ReapRefusal>& r) {
    auto* f = std::get_if<ReapRefusal>(&r);
    return f ? std::get_if<T>(&f->v) : nullptr;
}

TEST(CrewReapRemove, RefusesEverythingNotProvablyAShell) {
    Lead l;
    const fs::path live = l.child("live");
    const fs::path nested_parent = l.wt / "holder";
    fs::create_directories(nested_parent);
    sh(l.repo.lead, "git worktree add -q -b inner .dev/worktree/holder/inner origin/main");
    // The file name matches nothing in the repository's root and there is no .git file, so nothing
    // suggests this was ever a worktree.
    put(l.wt / "stranger/unknown-name.txt", "x");
    fs::create_directories(l.repo.tmp / "target");
    fs::create_directory_symlink(l.repo.tmp / "target", l.wt / "alias");
    // Also a symlink, but it leads to the lead checkout. The refusal expected below is
    // MainCheckout and not Symlink, so the main checkout is recognised through the link and that
    // check wins.
    fs::create_directory_symlink(l.repo.lead, l.wt / "lead-alias");
    put(l.repo.tmp / "elsewhere/.git", "gitdir: /nowhere\n");
    Scope scope = Scope::discover(l.repo.lead);

    EXPECT_TRUE(refusal<refuse::MainCheckout>(remove_worktree_dir(scope, l.repo.lead / "./.dev/./..")));
    EXPECT_TRUE(refusal<refuse::MainCheckout>(remove_worktree_dir(scope, l.repo.lead / ".")));
    EXPECT_TRUE(refusal<refuse::Gone>(remove_worktree_dir(scope, l.wt / "never")));
    EXPECT_TRUE(refusal<refuse::Symlink>(remove_worktree_dir(scope, l.wt / "alias")));
    EXPECT_TRUE(refusal<refuse::MainCheckout>(remove_worktree_dir(scope, l.wt / "lead-alias")));
    EXPECT_TRUE(refusal<refuse::NoEvidence>(remove_worktree_dir(scope, l.wt / "stranger")));
    EXPECT_TRUE(refusal<refuse::NotInScope>(remove_worktree_dir(scope, l.repo.tmp / "elsewhere")));
    auto contains = remove_worktree_dir(scope, nested_parent);
    auto* holds = refusal<refuse::ContainsWorktrees>(contains);
    ASSERT_TRUE(holds);
    EXPECT_EQ(holds->worktrees.size(), 1u);
    // git still tracks it: removing its directory would leave git pointing at nothing.
    auto still = remove_worktree_dir(scope, live);
    ASSERT_TRUE(refusal<refuse::StillRegistered>(still));
    EXPECT_EQ(std::get<ReapRefusal>(still).text(),
              live.string() + " is still a registered git worktree — use `tarn feature reap <name>`, which runs `git "
                              "worktree remove` first.");
    // Every call above was a refusal, so the files must still be there, including the lead's own,
    // which was addressed by three different spellings.
    EXPECT_TRUE(fs::exists(live / "a.txt"));
    EXPECT_TRUE(fs::exists(l.wt / "stranger/unknown-name.txt"));
    EXPECT_TRUE(fs::exists(l.repo.lead / "a.txt"));
}

TEST(CrewReapRemove, TranscriptsRefuseAndLinksAreUnlinkedNotFollowed) {
    Lead l;
    const fs::path keep = l.repo.tmp / "keep";
    put(keep / "precious", "x");
    const fs::path shell = l.wt / "shell";
    // The name a.txt also exists in the repository's root, which serves as evidence that this was
    // a worktree; without it the later removal would be refused. Its two bytes are the "2 B" in
    // the summary.
    put(shell / "a.txt", "12");
    put(shell / ".quarn/s1/session.json", "{}");
    put(shell / ".quarn/s2/t.jsonl", "t");
    Scope scope = Scope::discover(l.repo.lead);
    auto r = remove_worktree_dir(scope, shell);
    auto* t = refusal<refuse::Transcripts>(r);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->stores.size(), 1u);  // only the readable one
    EXPECT_EQ(t->stores[0].name, "s1");
    EXPECT_NE(std::get<ReapRefusal>(r).text().find("\n      tarn session import " + (shell / ".quarn/s1").string()),
              std::string::npos);
    // With s1 gone, s2 alone still blocks the removal. It has no session.json, so the reason
    // changes from importable transcripts to unreadable ones.
    fs::remove_all(shell / ".quarn/s1");
    auto unreadable = remove_worktree_dir(scope, shell);
    auto* u = refusal<refuse::UnreadableTranscripts>(unreadable);
    ASSERT_TRUE(u);
    const std::string text = ReapRefusal{*u}.text();
    EXPECT_NE(text.find("no `session.json` under it,"), std::string::npos) << text;
    fs::remove_all(shell / ".quarn");

    fs::create_directory_symlink(keep, shell / "to-keep");
    fs::create_directory_symlink(keep, shell / "to-keep-slash");
    fs::create_symlink("a.txt", shell / "inner");
    auto done = remove_worktree_dir(scope, shell);
    auto* reaped = std::get_if<Reaped>(&done);
    ASSERT_TRUE(reaped) << std::get<ReapRefusal>(done).text();
    // The one file is a.txt. Both links to keep lead outside the tree, while inner points at a.txt
    // beside it, hence three unlinked and two outside.
    EXPECT_EQ(reaped->summary(), "removed " + shell.string() +
                                     " (1 file(s), 2 B); 3 symlink(s) UNLINKED (not followed), 2 of them pointing "
                                     "OUTSIDE the worktree");
    EXPECT_FALSE(fs::exists(shell));
    EXPECT_TRUE(fs::exists(keep / "precious"));
}

TEST(CrewReapCarryOut, VerifiedCopyOrNothingMoves) {
    test::TempDir tmp;
    const fs::path tree = tmp / "wt", home = tmp / "home";
    const fs::path rescue = home / ".tarn/rescued-transcripts";
    // Builds a store of two 4-byte files, one of them in a subdirectory, so the totals of 2 files
    // and 8 bytes hold for a copy only if it descends into folders.
    auto store_at = [&](const std::string& name) {
        put(tree / ".quarn" / name / "a.jsonl", "one\n");
        put(tree / ".quarn" / name / "d/b.jsonl", "two\n");
        return tree_census(tree).stores;
    };
    auto stores = store_at("s2");
    ASSERT_EQ(stores.size(), 1u);
    {
        // Without HOME there is no place to copy to. The inner block ends this setting before the
        // next one takes effect.
        test::ScopedEnv unset("HOME", std::nullopt);
        auto r = carry_out_stores(tree, stores);
        ASSERT_FALSE(r);
        EXPECT_TRUE(std::holds_alternative<refuse::NowhereToCarry>(r.error().v));
    }
    test::ScopedEnv env("HOME", home.string());
    // Every name taken: nothing is copied and the store stays.
    fs::create_directories(rescue / "wt-s2");
    // The plain name wt-s2 was taken above and the loop takes suffixes 2 to 1000, which makes 1000
    // occupied names, the number the error quotes.
    for (unsigned n = 2; n <= 1000; ++n) fs::create_directory(rescue / rescue_dir_name("wt", "s2", n));
    auto full = carry_out_stores(tree, stores);
    ASSERT_FALSE(full);
    EXPECT_NE(full.error().text().find("reason: " + (rescue / "wt-s2-1000").string() + " already exists, 1000 times over"),
              std::string::npos)
        << full.error().text();
    EXPECT_EQ(dir_file_totals(tree / ".quarn/s2"), (FileTotals{2, 8}));

    // A name already taken is skipped; the copy is verified before the source goes.
    fs::remove(rescue / "wt-s2-2");
    // The same stores value can be used again because the failed attempt left the source in place.
    // Suffix 2 has just been freed while wt-s2 is still taken, so the copy lands there.
    auto done = carry_out_stores(tree, stores);
    ASSERT_TRUE(done) << done.error().text();
    ASSERT_EQ(done->size(), 1u);
    EXPECT_EQ((*done)[0].destination, rescue / "wt-s2-2");
    EXPECT_EQ(dir_file_totals(rescue / "wt-s2-2"), (FileTotals{2, 8}));
    EXPECT_FALSE(fs::exists(tree / ".quarn/s2"));
    EXPECT_EQ(test::read_file(rescue / "wt-s2-2/d/b.jsonl"), "two\n");
}

TEST(CrewReapClassify, ClassesOfLiveRows) {
    Lead l;
    const fs::path landed = l.child("landed");
    const fs::path unpushed = l.child("unpushed", 2);
    const fs::path pushed = l.child("pushed", 1);
    // The commit now exists on origin under its own branch though not on main, which is enough to
    // call it recoverable.
    sh(pushed, "git push -q origin pushed");
    const fs::path rebased = l.child("rebased", 1);
    const fs::path partial = l.child("partial", 2);
    // Origin takes rebased's change and partial's first one, as a rebase-and-land would.
    sh(l.repo.tmp.path(), "git clone -q origin.git peer2 2>/dev/null && cd peer2 && echo u > up.txt && git add up.txt && "
                   "git commit -qm up && git fetch -q ../lead rebased && git cherry-pick FETCH_HEAD >/dev/null && "
                   "git fetch -q ../lead partial && git cherry-pick FETCH_HEAD~1 >/dev/null && "
                   "git push -q origin HEAD:main");
    // Without this fetch the lead's origin/main would still be the old one, and neither
    // cherry-picked change would be found upstream.
    sh(l.repo.lead, "git fetch -q origin");
    const std::optional<std::string> base = remote_base_ref(l.repo.lead, "main");
    ASSERT_EQ(base, "origin/main");
    Occupancy none;

    // By default there are no claims, no activity window and no gates, so what git knows decides
    // the verdict alone.
    auto cls_of = [&](const fs::path& p, const Occupancy& occ = {}, std::optional<std::chrono::seconds> w = {}) {
        return reap_tree_state(l.row(p), "main", base, w, occ, {});
    };
    auto ld = cls_of(landed);
    ASSERT_TRUE(std::holds_alternative<cls::Safe>(ld)) << class_reason(ld);
    EXPECT_EQ(std::get<cls::Safe>(ld).how, SafeHow::Landed);
    EXPECT_EQ(std::get<cls::Safe>(cls_of(pushed)).how, SafeHow::Pushed);
    EXPECT_EQ(std::get<cls::Safe>(cls_of(pushed)).count, 1u);
    auto rb = cls_of(rebased);
    ASSERT_TRUE(std::holds_alternative<cls::Safe>(rb)) << class_reason(rb);
    // The cherry-pick landed on top of the unrelated up.txt commit, so its hash differs from the
    // one in the tree. Only comparing the patches shows that the work is already upstream.
    EXPECT_EQ(std::get<cls::Safe>(rb).how, SafeHow::PatchId);

    auto part = cls_of(partial);
    ASSERT_TRUE(std::holds_alternative<cls::HoldsUnpushedWork>(part)) << class_reason(part);
    EXPECT_NE(class_reason(part).find("1 of them is NOT upstream by patch-id against origin/main"), std::string::npos);
    auto up = cls_of(unpushed);
    ASSERT_TRUE(std::holds_alternative<cls::HoldsUnpushedWork>(up));
    const auto& h = std::get<cls::HoldsUnpushedWork>(up);
    EXPECT_EQ(h.ahead, 2u);
    EXPECT_EQ(h.local_ref, "unpushed");
    // The command pushes the commit by its hash, so it saves exactly what was examined even if the
    // branch moves later.
    EXPECT_EQ(h.rescue, fmt::format("git -C {} push origin {}:refs/heads/rescue/unpushed", unpushed.string(), h.head));

    // A session inside the tree makes it busy; one in a nested worktree does not.
    Occupancy busy;
    busy.claims = {{"s1", landed / ".claude/worktrees/x", "", 1, ClaimKind::Session}};
    EXPECT_TRUE(std::holds_alternative<cls::Safe>(cls_of(landed, busy)));
    busy.claims.push_back({"s2", landed / "src", "", 2, ClaimKind::Session});
    EXPECT_TRUE(std::holds_alternative<cls::InUse>(cls_of(landed, busy)));
    // An unreadable registry is never SAFE.
    Occupancy unread;
    unread.error = "x could not be read: denied";
    auto u = cls_of(landed, unread);
    ASSERT_TRUE(std::holds_alternative<cls::Unknown>(u));
    EXPECT_TRUE(class_reason(u).starts_with("NOT OFFERED — clean, and its work is recoverable"));
    // A gate running below the tree refuses it, whatever the mtimes say.
    auto g = reap_tree_state(l.row(landed), "main", base, {}, none, {{landed / "sub", "queued", "", 5}});
    EXPECT_TRUE(std::holds_alternative<cls::GateRunning>(g));
    // Without a remote base nothing is knowable about a live tree; an orphan needs no git.
    auto nob = reap_tree_state(l.row(landed), "main", std::nullopt, {}, none, {});
    EXPECT_TRUE(class_reason(nob).starts_with("NOT OFFERED — no remote base to compare against (no origin/main, no "
                                              "origin/HEAD)"));
    // The path was never created and live is false. The missing base, which made the live tree
    // unknown just above, does not matter here.
    EXPECT_TRUE(std::holds_alternative<cls::Orphan>(
        reap_tree_state(l.row(l.repo.tmp / "nowhere", false), "main", std::nullopt, {}, none, {})));
    // Uncommitted changes: listed, never offered.
    put(landed / "new.txt", "x");
    EXPECT_EQ(class_reason(cls_of(landed)),
              "1 uncommitted change(s) — somebody is working here, or a run left something behind");
}

TEST(CrewReapClassify, RecentWritesUnderTheTreeOnly) {
    test::TempDir tmp;
    const fs::path t = tmp / "t";
    put(t / "src/deep/f.rs", "x");
    put(t / "rootfile", "x");
    put(t / ".git/index", "x");
    put(t / "node_modules/m.js", "x");
    put(t / "target/debug/out.o", "x");
    // The files are aged but the folders around them keep their current times. The check that
    // follows still expects nothing recent, so a folder's own time must not count as a write.
    for (auto p : {"src/deep/f.rs", "rootfile", ".git/index", "node_modules/m.js", "target/debug/out.o"})
        set_age(t / p, 7200);
    const std::chrono::seconds window{2700};
    // No answer and an answer older than the window are equally acceptable here.
    EXPECT_FALSE(newest_write_in_tree(t, window) && newest_write_in_tree(t, window)->age < 2700);
    // Written 10 minutes ago where it counts, and where it does not.
    for (auto [path, counts] : std::initializer_list<std::pair<const char*, bool>>{
             {"rootfile", false}, {".git/index", false}, {"node_modules/m.js", false},
             {"target/debug/out.o", true}, {"src/deep/f.rs", true}}) {
        set_age(t / path, 600);
        auto w = newest_write_in_tree(t, window);
        const bool fresh = w && w->age < 2700;
        EXPECT_EQ(fresh, counts) << path;
        if (counts) { EXPECT_EQ(age_text(w->age), "10m") << path; }
        // Put back to two hours, or this file would still look fresh when the next path is tried.
        set_age(t / path, 7200);
    }
    // Seconds run up to 89, minutes up to 5399 seconds and hours up to 172799, each rounded down.
    // For example, 5399 / 60 is 89.98 and gives 89m, while 5400 / 3600 is 1.5 and gives 1h.
    const std::pair<uint64_t, std::string> ages[] = {{89, "89s"},     {90, "1m"},     {5399, "89m"},
                                                     {5400, "1h"},    {172799, "47h"}, {172800, "2d"}};
    for (const auto& [secs, text] : ages) EXPECT_EQ(age_text(secs), text);
}

TEST(CrewReapClassify, LabelsAndNames) {
    std::vector<Shell> rows(3);
    rows[0].path = "/r/a/wt";
    rows[0].name = "wt";
    rows[1].path = "/r/b/wt";
    rows[1].name = "wt";
    rows[2].path = "/r/b/solo";
    rows[2].name = "solo";
    // Two rows end in wt, so the parent folder is added to tell them apart; solo is unique and
    // keeps its bare name.
    EXPECT_EQ(shell_label(rows[0].path, rows), "a/wt");
    EXPECT_EQ(shell_label(rows[1].path, rows), "b/wt");
    EXPECT_EQ(shell_label(rows[2].path, rows), "solo");
    EXPECT_EQ(shells_named(rows, "wt").size(), 2u);  // ambiguous: the verb refuses it
    EXPECT_EQ(shells_named(rows, "b/wt").size(), 1u);
    // A full path is accepted as well, with or without the trailing slash.
    EXPECT_EQ(shells_named(rows, "/r/b/solo/").size(), 1u);
    EXPECT_EQ(shell_label(rows[2].path, {rows[2]}), "solo");

    Evidence five;
    five.shared = {"a", "b", "c", "d", "e"};
    // Three names are spelled out and the rest become a count: 5 - 3 gives +2.
    EXPECT_EQ(evidence_text(five), "shares 5 name(s) with the repo root: a b c +2");
    EXPECT_EQ(evidence_text({"file", {}}), "was a worktree: .git file");
    EXPECT_EQ(evidence_text({}), "NO evidence it was ever a worktree");
}

TEST(CrewReapTexts, CommandsAreQuotedAndDeadlinesTrue) {
    EXPECT_EQ(rescue_command("/r/.dev/worktree/plain-name", "abc"),
              "git -C /r/.dev/worktree/plain-name push origin abc:refs/heads/rescue/plain-name");
    // Single quotes keep the shell from running the $(...) part. The folder name occurs twice, in
    // the path and in the branch, and both need quoting.
    EXPECT_EQ(rescue_command("/r/my tree $(rm -rf ~)", "abc"),
              "git -C '/r/my tree $(rm -rf ~)' push origin abc:refs/heads/rescue/'my tree $(rm -rf ~)'");
    // An apostrophe cannot stand inside single quotes, so the quote is closed, an escaped
    // apostrophe added and the quote opened again.
    EXPECT_EQ(rescue_command("/r/it's", "abc"), "git -C '/r/it'\\''s' push origin abc:refs/heads/rescue/'it'\\''s'");

    EXPECT_FALSE(reclaim_notice({}));
    CacheReclaim slow;
    // Nothing was reclaimed here, but silent roots alone are enough to produce a notice, unlike
    // the empty result above.
    slow.unanswered_roots = {"/a", "/b"};
    EXPECT_EQ(*reclaim_notice(slow),
              "⚠ 2 build-cache root(s) did not answer within 6s, so this is NOT a report that there was nothing to "
              "reclaim: /a, /b — re-run `tarn machine reap-caches --yes` on a quieter box.");
    // Outside a repository nothing is examined, and the notice says so: never "nothing to reclaim".
    auto missing = reclaim_notice(reclaim_orphaned_caches("/r"));
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->find("NOT fully reclaimed: nothing was examined"), std::string::npos);
    CacheReclaim done;
    // Caches are listed by their last path component. "/" has none and is shown as "?", and 2048 +
    // 1024 bytes give the 3 KB.
    done.reclaimed = {{"/c/target", 2048}, {"/", 1024}};
    done.total = 3072;
    done.left_alone = 1;
    done.free_bytes = 1048576;
    EXPECT_EQ(*reclaim_notice(done), "♻ reclaimed 2 orphaned build cache(s), 3 KB allocated: target, ? (1 live/unproven "
                                     "cache(s) untouched) — 1.0 MB free now.");
}

}  // namespace
}  // namespace tarn::crew::reap
