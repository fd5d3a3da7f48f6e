// The orphan scan over stamps and a process table given by the test: grace, witnesses, reused
// group ids, the group holding this process; the real witness probe; the report's counts and lines.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/testing.hpp"
#include "foundation/host/procowner.hpp"
#include "workspace/manage/survey.hpp"

namespace tarn::workspace::orphan_cases {
namespace {

// Runs the orphan scan on stamps and process rows written by hand, then the real witness probe on
// the file system, then the reports. procowner_classify joins each stamp to the live members of
// its process group and asks the witness function when nothing earlier settles the case. Its
// verdicts come back in stamp order and feed both the line and JSON reports. The scan treats doubt
// as unknown, so several stamps here have a gone witness and still must not be called orphans.
constexpr uint64_t kNow = 1'700'000'000'000;
constexpr uint64_t kMin = 60'000;

// Takes an age instead of a time: 11 minutes is past the ten-minute grace, 9 minutes is inside it.
// The trailing empty braces leave the rest of the record at its defaults.
StampRecord stamp(std::string owner, int32_t pgid, uint64_t ago_ms, std::string kind, std::string subject) {
    return {{std::move(owner), pgid, kNow - ago_ms, std::move(kind), std::move(subject)}, {}};
}

// A witness that answers what the test says for each subject; the output witness never can tell.
WitnessAnswer scripted(std::string_view kind, std::string_view subject) {
    // The kind is tested before the subject, so an output witness cannot tell even for a path
    // under /gone. Other kinds, session included, are judged by that prefix.
    if (kind == "output") return {WitnessAnswer::cannot_tell, "no fd probe on this platform"};
    if (subject.starts_with("/gone")) return {WitnessAnswer::gone, ""};
    return {WitnessAnswer::cannot_tell, "still there"};
}

TEST(OrphanScan, ClassifiesEachStamp) {
    // Most subjects start with /gone, so the witness alone would condemn those trees. What saves
    // s2, s3, s4 and s6 is a check that comes before the witness counts.
    const std::vector<StampRecord> stamps = {
        stamp("s1", 100, 11 * kMin, "scratch", "/gone/a"),   // orphan
        stamp("s2", 200, 9 * kMin, "worktree", "/gone/b"),   // within grace
        stamp("s3", 300, 11 * kMin, "scratch", "/gone/c"),   // no live member
        stamp("s4", 400, 11 * kMin, "scratch", "/gone/d"),   // leader started 301 s after the stamp
        stamp("s5", 500, 11 * kMin, "session", "sess-9"),    // cannot tell
        stamp("s6", 600, 20 * kMin, "scratch", "/gone/e"),   // holds this process
        stamp("s7", 700, 11 * kMin, "scratch", "/gone/f"),   // leader gone, a member lives on
    };
    // Each row is pid, group id and age in seconds; the leader is the row whose pid equals the
    // group id. For s4 the stamp is 660 s old and the leader 359 s, so it started 301 s later.
    // Member 101 is only 5 s old but is no leader, so it does not suggest a reused group. Group
    // 700 has no leader row to compare, and the leader of 500 has no known age.
    const std::vector<plat::ProcessRow> live = {
        {100, 100, 11 * 60 + 30}, {101, 100, 5},         {200, 200, 9 * 60 + 5},
        {400, 400, 11 * 60 - 301}, {500, 500, std::nullopt}, {600, 600, 1}, {42, 600, 1}, {701, 700, 1},
    };
    // 42 stands for this process and sits in group 600. The leader of that group is 1 s old
    // against a stamp of 20 minutes, so it would also look reused; the expected line shows that
    // holding this process is decided first.
    const auto v = procowner_classify(stamps, live, kNow, 42, scripted);
    ASSERT_EQ(v.size(), 7u);
    std::vector<std::string> lines;
    for (const auto& x : v) lines.push_back(owner_verdict_line(x));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "orphan owner=s1 pgid=100: scratch witness gone: /gone/a",
                         "keep owner=s2 pgid=200: within grace (540000ms of 600000ms)",
                         "UNKNOWN owner=s3 pgid=300: no live member in this process group — reaping nothing",
                         "UNKNOWN owner=s4 pgid=400: process group 400 is not the tree that was stamped: its leader "
                         "started 301s after this record was written, so the group id has been reused — reaping nothing",
                         "UNKNOWN owner=s5 pgid=500: session witness unreadable (sess-9): still there — reaping nothing",
                         "keep owner=s6 pgid=600: this process group contains the daemon itself",
                         "orphan owner=s7 pgid=700: scratch witness gone: /gone/f",
                     }));
    // The whole group is listed, the leader and the younger child, not just the pid that was
    // stamped.
    EXPECT_EQ(v[0].members, (std::vector<int32_t>{100, 101}));

    // A leader that started 300 s after its stamp is still the stamped tree.
    const std::vector<plat::ProcessRow> close = {{400, 400, 11 * 60 - 300}};
    // The subspan picks s4 alone. An age of 360 s against a stamp of 660 s gives exactly 300 s, so
    // the limit itself still counts as the same tree, and the gone witness then makes it an
    // orphan.
    EXPECT_EQ(procowner_classify(std::span(stamps).subspan(3, 1), close, kNow, 42, scripted)[0].cls,
              OwnerClass::orphan);
}

TEST(OrphanScan, WitnessProbeOnThisSystem) {
    test::TempDir root;
    const auto dir = root / "orphan-witness";
    std::filesystem::create_directories(dir);
    // A path that exists is no proof of a living owner, so the answer is cannot_tell and not some
    // form of alive.
    const auto there = witness_check("scratch", dir.string());
    EXPECT_EQ(there.kind, WitnessAnswer::cannot_tell);
    EXPECT_EQ(there.why, dir.string() +
                             " still exists, which does not mean the owner does — nothing removes it when a run dies");
    // Gone needs an absolute path with nothing at it, which holds here because nope is never
    // created.
    EXPECT_EQ(witness_check("worktree", (dir / "nope").string()).kind, WitnessAnswer::gone);
    // A dangling link is still something at the path: it proves nothing either way.
    std::filesystem::create_symlink(dir / "nope", dir / "link");
    // The probe must look at the link itself. Following it would find the missing target and
    // wrongly answer gone.
    EXPECT_EQ(witness_check("scratch", (dir / "link").string()).kind, WitnessAnswer::cannot_tell);
    // A relative path would be judged against whatever folder the reader runs in.
    EXPECT_EQ(witness_check("scratch", "nope").kind, WitnessAnswer::cannot_tell);
    EXPECT_EQ(witness_check("scratch", "").kind, WitnessAnswer::cannot_tell);
    // Only the reason is checked for these two kinds: it tells the reader what could not be asked.
    EXPECT_EQ(witness_check("session", "s").why, "registry did not answer");
    EXPECT_EQ(witness_check("output", "3").why, "no fd probe on this platform");
    std::filesystem::remove_all(dir);
}

TEST(OrphanReport, CountsOwnersAndLines) {
    // Owner s2 comes first and appears twice, yet affectedOwners must read s1, s2: sorted, without
    // repeats. Affected sessions come from orphans with a session witness, which is why only
    // /gone/x is listed.
    const std::vector<StampRecord> stamps = {
        stamp("s2", 100, 11 * kMin, "session", "/gone/x"),  // an orphan whose witness is a session
        stamp("s1", 200, 11 * kMin, "scratch", "/gone/y"),
        stamp("s2", 300, 11 * kMin, "scratch", "/gone/z"),
        stamp("s3", 400, 11 * kMin, "scratch", "/kept"),
        stamp("s4", 500, 1 * kMin, "scratch", "/gone/w"),
    };
    // Group 200 has two members, so three orphan trees hold 1 + 2 + 1 = 4 processes. The leaders
    // are 700 s old, older than the stamps, so none of the groups looks reused.
    const std::vector<plat::ProcessRow> live = {{100, 100, 700}, {200, 200, 700}, {201, 200, 1}, {300, 300, 700},
                                                {400, 400, 700}, {500, 500, 700}};
    const auto v = procowner_classify(stamps, live, kNow, 1, scripted);
    Json counts = orphan_report_json(v);
    // The trees are taken out so that the counts can be compared as one string; one tree is
    // checked on its own below.
    counts.erase("trees");
    EXPECT_EQ(json_compact(counts),
              R"({"orphanTrees":3,"orphanProcesses":4,"liveTrees":1,"unknownTrees":1,"affectedOwners":["s1","s2"],)"
              R"("affectedSessions":["/gone/x"]})");
    EXPECT_EQ(orphan_report_json(v)["trees"][1],
              test::J(R"({"owner":"s1","pgid":200,"witness":"scratch","subject":"/gone/y","pids":[200,201],)"
                      R"("orphan":true,"why":"orphan owner=s1 pgid=200: scratch witness gone: /gone/y"})"));
    const auto lines = orphan_report_lines(v);
    // One summary, three orphans and one unknown. The tree within grace is counted as live but
    // gets no line.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "  3 orphan tree(s) · 4 orphan process(es) · 1 live · 1 unresolved (unreadable witness, or "
                        "the tree already ended — never reaped)");
    EXPECT_EQ(lines[2], "  ! orphan owner=s1 pgid=200 pids=[200, 201] — orphan owner=s1 pgid=200: scratch witness "
                        "gone: /gone/y");
    EXPECT_EQ(lines[4], "  ? UNKNOWN owner=s3 pgid=400: scratch witness unreadable (/kept): still there — reaping "
                        "nothing");

    const std::vector<plat::ProcessRow> one = {{500, 500, 1}};
    // The subspan leaves just the stamp within grace. With nothing to list, the report says so
    // after the summary instead of ending there.
    EXPECT_EQ(orphan_report_lines(procowner_classify(std::span(stamps).subspan(4), one, kNow, 1, scripted)),
              (std::vector<std::string>{"  0 orphan tree(s) · 0 orphan process(es) · 1 live · 0 unresolved "
                                        "(unreadable witness, or the tree already ended — never reaped)",
                                        "  every stamped tree has a living witness"}));
    // No stamps at all must read differently from all stamps being fine, since unstamped processes
    // may still be running.
    EXPECT_EQ(orphan_report_lines({}),
              (std::vector<std::string>{"  (no stamped process trees on this machine — nothing to attribute, which "
                                        "is NOT the same as nothing running)"}));
}

}  // namespace
}  // namespace tarn::workspace::orphan_cases
