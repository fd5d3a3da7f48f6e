// The history readers: revert and reapply parsing (hex runs, case, nested quotes), the last fetch
// time of a repository, the base refs summary and the origin-name scan.
#include <gtest/gtest.h>

#include <chrono>

#include "base/text.hpp"
#include "crew/gitfixture.hpp"
#include "crew/members/history.hpp"

namespace tarn::crew {
namespace {

using gitfix::Repo;
using gitfix::sh;
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string rec(std::string sha, std::string subject, std::string body) { return sha + "\t" + subject + "\t" + body; }

TEST(HistoryReaders, RevertLogParse) {
    struct Case {
        std::string log;
        Pairs reverts, reverted, reapplied;
    } cases[] = {
        // Upper-case hex after the phrase is stored lower-cased; the subject is then not read.
        {rec("r1", "Revert \"x\"", "intro\n  This reverts commit ABCDEF12345.\n"), {{"abcdef12345", "r1"}}, {}, {}},
        // Six hex digits name nothing, so the subject is read instead.
        {rec("r2", "Revert \"fix: y\"", "This reverts commit abcdef.\n"), {}, {{"fix: y", "r2"}}, {}},
        // A revert of a revert: the title runs to the last quote, inner quotes kept.
        {rec("r3", "  Revert \"Revert \"a\"\"", ""), {}, {{"Revert \"a\"", "r3"}}, {}},
        {rec("p1", "Reapply \"b\"", ""), {}, {}, {{"b", "p1"}}},
        // No subject field, a blank sha, or no quote: nothing.
        {"lonely", {}, {}, {}},
        {rec("  ", "Revert \"c\"", ""), {}, {}, {}},
        {rec("r4", "Revert c", ""), {}, {}, {}},
        // Records separated by NUL, a line break leading the next.
        {rec("r5", "s", "This reverts commit 1234567\n") + '\0' + "\n" + rec("r6", "Reapply \"d\"", ""),
         {{"1234567", "r5"}},
         {},
         {{"d", "r6"}}},
    };
    for (const auto& c : cases) {
        const RevertLog log = revert_log_parse(c.log);
        EXPECT_EQ(log.reverts, c.reverts) << c.log;
        EXPECT_EQ(log.reverted_titles, c.reverted) << c.log;
        EXPECT_EQ(log.reapplied_titles, c.reapplied) << c.log;
    }
}

TEST(HistoryReaders, FetchHeadTimeAndBaseRefs) {
    Repo repo;
    EXPECT_EQ(fetch_head_time(repo.lead), std::nullopt);  // never fetched
    EXPECT_EQ(fetch_head_time(repo.tmp / "nowhere"), std::nullopt);
    sh(repo.lead, "git fetch -q origin");
    auto t = fetch_head_time(repo.lead);
    ASSERT_TRUE(t.has_value());
    const auto wall = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
    EXPECT_LE(*t, wall);
    EXPECT_GT(*t + 60'000, wall);

    const BaseRefsSummary s = base_refs_summary(repo.lead, "origin/main");
    EXPECT_EQ(s.base, "origin/main");
    EXPECT_EQ(s.ref_names, std::vector<std::string>{"origin/main"});
    EXPECT_EQ(s.remote_sha, std::string(trim(sh(repo.lead, "git rev-parse --short origin/main"))));
    EXPECT_EQ(s.remote_behind, std::nullopt);
}

TEST(HistoryReaders, FirstOriginRefAdvancesPastEachHit) {
    const std::vector<std::string> names{"main", "origin/main", "up/x", "origin/dev"};
    auto it = names.begin();
    EXPECT_EQ(first_origin_ref(it, names.end()), "origin/main");
    EXPECT_EQ(*it, "up/x");
    EXPECT_EQ(first_origin_ref(it, names.end()), "origin/dev");
    EXPECT_EQ(first_origin_ref(it, names.end()), std::nullopt);
    EXPECT_EQ(it, names.end());
}

}  // namespace
}  // namespace tarn::crew
