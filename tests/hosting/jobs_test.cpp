// The provisioning job table: log numbering across the cap, reading after a cursor, id
// uniqueness and which jobs pruning drops.
#include <gtest/gtest.h>

#include "hosting/service/jobs.hpp"

namespace tarn::hosting {
namespace {

// Tests put hand-made jobs into a ProvisionJobTable, then append lines, read tails or prune, and
// check what the table holds afterwards. Times are plain numbers passed in as arguments, so ages
// are exact and no test has to wait. The log and pruning tests own their tables. The last test
// works through with_provision_jobs on the table that job_progress also reaches, so it has to
// erase its job before it ends.
ProvisionJob jobs_test_job(uint64_t updated_at, ProvisionState state = ProvisionState::Provisioning) {
    ProvisionJob job;
    job.created_at = updated_at;
    job.updated_at = updated_at;
    job.state = state;
    return job;
}

TEST(provision_jobs, LogKeepsTheNewest200AndNumbersNeverRepeat) {
    ProvisionJobTable jobs;
    jobs.emplace("prov-1-0", jobs_test_job(1));
    append_job_line(jobs, "prov-1-0", "first", 7);
    EXPECT_EQ(job_log_tail(jobs.at("prov-1-0").log, 0).dump(), R"([{"seq":1,"ts":7,"text":"first"}])");
    EXPECT_TRUE(job_log_tail(jobs.at("prov-1-0").log, 1).empty());

    // "first" already took number 1, so line i gets number i and time 100 + i. Of 250 lines the
    // newest 200 stay, which are 51 to 250.
    for (int i = 2; i <= 250; ++i) append_job_line(jobs, "prov-1-0", "line " + std::to_string(i), 100 + i);
    const ProvisionJob& job = jobs.at("prov-1-0");
    ASSERT_EQ(job.log.size(), 200u);
    // next_seq is the number the next line would get, one past the last used. updated_at follows
    // the last append: 100 + 250 = 350.
    EXPECT_EQ(job.next_seq - 1, 250u);
    EXPECT_EQ(job.updated_at, 350u);
    const Json all = job_log_tail(job.log, 0);
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all.front()["seq"], 51);
    EXPECT_EQ(all.front()["text"], "line 51");
    EXPECT_EQ(all.back()["seq"], 250);
    // The cursor is the last number a reader has seen. A reader at 10 has missed 11 to 50 for good
    // and simply gets the 200 lines still held.
    EXPECT_EQ(job_log_tail(job.log, 10).size(), 200u);
    EXPECT_EQ(job_log_tail(job.log, 249).size(), 1u);
    EXPECT_TRUE(job_log_tail(job.log, 250).empty());

    // An ended job takes no more lines; an id in other letter case is another id.
    jobs.at("prov-1-0").state = ProvisionState::Running;
    append_job_line(jobs, "prov-1-0", "late", 999);
    EXPECT_EQ(jobs.at("prov-1-0").next_seq, 251u);
    EXPECT_EQ(job_lookup(jobs, "PROV-1-0"), nullptr);
    // An unknown id is ignored; appending must not create a job under it.
    append_job_line(jobs, "prov-9-9", "nobody", 1);
    EXPECT_EQ(jobs.size(), 1u);
}

TEST(provision_jobs, IdsOfOneMillisecondDifferInTheCounter) {
    const std::string a = next_job_id(1700000000000);
    const std::string b = next_job_id(1700000000000);
    EXPECT_NE(a, b);
    ASSERT_TRUE(a.starts_with("prov-1700000000000-"));
    ASSERT_TRUE(b.starts_with("prov-1700000000000-"));
    const std::string prefix = "prov-1700000000000-";
    // The counter is compared as a number and only relative to its neighbour, because other tests
    // in the process draw ids too.
    EXPECT_EQ(std::stoull(b.substr(prefix.size())), std::stoull(a.substr(prefix.size())) + 1);
}

TEST(provision_jobs, PruningDropsStaleEndedJobsAndNeverAJobStillProvisioning) {
    constexpr uint64_t kMin = 60 * 1000;
    const uint64_t now = 1000 * kMin;
    ProvisionJobTable jobs;
    jobs.emplace("ended-16m", jobs_test_job(now - 16 * kMin, ProvisionState::Failed));
    jobs.emplace("ended-14m", jobs_test_job(now - 14 * kMin, ProvisionState::Cancelled));
    // As old as the ended job that is dropped, so only its state keeps it.
    jobs.emplace("busy-16m", jobs_test_job(now - 16 * kMin));
    jobs.emplace("busy-61m", jobs_test_job(now - 61 * kMin));
    prune_jobs(jobs, now);
    std::vector<std::string> kept;
    for (const auto& [id, job] : jobs) kept.push_back(id);
    // Ids come out in key order, not in the order they were added.
    EXPECT_EQ(kept, (std::vector<std::string>{"busy-16m", "busy-61m", "ended-14m"}));

    // Over the cap the oldest ended jobs go; the busy ones stay, and a table of 64 busy jobs is full.
    ProvisionJobTable many;
    // Even i is busy and odd i has ended, 35 of each, all updated within 70 ms of now. Age
    // therefore drops none, and the cap must remove 70 - 64 = 6: j1, j3, j5, j7, j9 and j11.
    for (uint64_t i = 0; i < 70; ++i)
        many.emplace("j" + std::to_string(i),
                     jobs_test_job(now - 70 + i, i % 2 ? ProvisionState::Running : ProvisionState::Provisioning));
    prune_jobs(many, now);
    ASSERT_EQ(many.size(), 64u);
    for (uint64_t i = 1; i < 12; i += 2) EXPECT_FALSE(many.contains("j" + std::to_string(i))) << i;
    EXPECT_TRUE(many.contains("j0"));
    // The table holds 64 jobs, but ended ones could still make room.
    EXPECT_FALSE(jobs_full(many));
    ProvisionJobTable busy;
    for (uint64_t i = 0; i < 65; ++i) busy.emplace("b" + std::to_string(i), jobs_test_job(now - 65 + i));
    prune_jobs(busy, now);
    EXPECT_EQ(busy.size(), 65u);
    EXPECT_TRUE(jobs_full(busy));
}

TEST(provision_jobs, ProgressAnswersCancelledOnceAsked) {
    const std::string id = next_job_id(5);
    with_provision_jobs([&](ProvisionJobTable& jobs) { jobs.emplace(id, jobs_test_job(5)); });
    EXPECT_EQ(job_progress(id, "one"), std::nullopt);
    with_provision_jobs([&](ProvisionJobTable& jobs) { job_lookup(jobs, id)->cancel_requested = true; });
    EXPECT_EQ(job_progress(id, "two"), "cancelled");
    with_provision_jobs([&](ProvisionJobTable& jobs) {
        // The second line is logged even though its call answered "cancelled".
        EXPECT_EQ(job_lookup(jobs, id)->log.size(), 2u);
        jobs.erase(id);
    });
}

}  // namespace
}  // namespace tarn::hosting
