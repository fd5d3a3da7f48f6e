// The orphan scan over stamps and a process table given by the test: grace, witnesses, reused
// group ids, the group holding this process; and the real witness probe.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/testing.hpp"
#include "foundation/procowner.hpp"

namespace tarn::workspace::orphan_cases {
namespace {

constexpr uint64_t kNow = 1'700'000'000'000;
constexpr uint64_t kMin = 60'000;

StampRecord stamp(std::string owner, int32_t pgid, uint64_t ago_ms, std::string kind, std::string subject) {
    return {{std::move(owner), pgid, kNow - ago_ms, std::move(kind), std::move(subject)}, {}};
}

// A witness that answers what the test says for each subject; the output witness never can tell.
WitnessAnswer scripted(std::string_view kind, std::string_view subject) {
    if (kind == "output") return {WitnessAnswer::cannot_tell, "no fd probe on this platform"};
    if (subject.starts_with("/gone")) return {WitnessAnswer::gone, ""};
    return {WitnessAnswer::cannot_tell, "still there"};
}

TEST(OrphanScan, ClassifiesEachStamp) {
    const std::vector<StampRecord> stamps = {
        stamp("s1", 100, 11 * kMin, "scratch", "/gone/a"),   // orphan
        stamp("s2", 200, 9 * kMin, "worktree", "/gone/b"),   // within grace
        stamp("s3", 300, 11 * kMin, "scratch", "/gone/c"),   // no live member
        stamp("s4", 400, 11 * kMin, "scratch", "/gone/d"),   // leader started 301 s after the stamp
        stamp("s5", 500, 11 * kMin, "session", "sess-9"),    // cannot tell
        stamp("s6", 600, 20 * kMin, "scratch", "/gone/e"),   // holds this process
        stamp("s7", 700, 11 * kMin, "scratch", "/gone/f"),   // leader gone, a member lives on
    };
    const std::vector<plat::ProcessRow> live = {
        {100, 100, 11 * 60 + 30}, {101, 100, 5},         {200, 200, 9 * 60 + 5},
        {400, 400, 11 * 60 - 301}, {500, 500, std::nullopt}, {600, 600, 1}, {42, 600, 1}, {701, 700, 1},
    };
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
    EXPECT_EQ(v[0].members, (std::vector<int32_t>{100, 101}));

    // A leader that started 300 s after its stamp is still the stamped tree.
    const std::vector<plat::ProcessRow> close = {{400, 400, 11 * 60 - 300}};
    EXPECT_EQ(procowner_classify(std::span(stamps).subspan(3, 1), close, kNow, 42, scripted)[0].cls,
              OwnerClass::orphan);
}

TEST(OrphanScan, WitnessProbeOnThisSystem) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "orphan-witness";
    std::filesystem::create_directories(dir);
    const auto there = witness_check("scratch", dir.string());
    EXPECT_EQ(there.kind, WitnessAnswer::cannot_tell);
    EXPECT_EQ(there.why, dir.string() +
                             " still exists, which does not mean the owner does — nothing removes it when a run dies");
    EXPECT_EQ(witness_check("worktree", (dir / "nope").string()).kind, WitnessAnswer::gone);
    // A dangling link is still something at the path: it proves nothing either way.
    std::filesystem::create_symlink(dir / "nope", dir / "link");
    EXPECT_EQ(witness_check("scratch", (dir / "link").string()).kind, WitnessAnswer::cannot_tell);
    // A relative path would be judged against whatever folder the reader runs in.
    EXPECT_EQ(witness_check("scratch", "nope").kind, WitnessAnswer::cannot_tell);
    EXPECT_EQ(witness_check("scratch", "").kind, WitnessAnswer::cannot_tell);
    EXPECT_EQ(witness_check("session", "s").why, "registry did not answer");
    EXPECT_EQ(witness_check("output", "3").why, "no fd probe on this platform");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarn::workspace::orphan_cases
