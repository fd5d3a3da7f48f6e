// createTenant's job path and the calls that follow and stop a job, against the process-wide job
// table: who may read a job, what a cancel changes, token refusals that need no server, and that a
// provisioning that throws ends its job as failed instead of leaving it provisioning.
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/timer.hpp"
#include "hosting/service/enroll.hpp"
#include "hosting/service/jobs.hpp"
#include "hosting/homes_fixture.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace {

std::string enroll_test_token(std::string_view claims) {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(claims.data()), claims.size());
    return "e30." + base64url_nopad(bytes) + ".sig";
}

// A backend that throws when asked for a home, as a broken one might.
struct EnrollThrowingHomes : QuietTenantHomes {
    Result<TenantHome> ensure_home(const TenantKey&) override { throw std::runtime_error("boom"); }
};

struct EnrollHost {
    test::TempDir dir;
    std::shared_ptr<HostContext> ctx = std::make_shared<HostContext>();

    EnrollHost() {
        HostConfig config;
        config.enabled = true;
        EXPECT_TRUE(host_config_json(dir.path(), config));
        ctx->machine_id = "mid";
        ctx->server = "http://127.0.0.1:1";
        ctx->state_dir = dir.path();
        ctx->owner = "u1";
        ctx->homes = std::make_shared<EnrollThrowingHomes>();
    }
};

HostCaller enroll_caller(std::string user) { return HostCaller{std::move(user), std::nullopt, std::nullopt, {}}; }

std::string enroll_refusal(const Result<Json>& r) { return r ? "succeeded: " + json_compact(*r) : r.error().message; }

TEST(provision_enroll, TokensThatCannotBeReadAreRefusedWithoutARequest) {
    EnrollHost h;
    for (auto [tok, want] : std::vector<std::pair<std::string, std::string>>{
             {"not-a-jwt", "the supplied token is not a readable JWT"},
             {"a.%%%.c", "the supplied token is not a readable JWT"},
             {enroll_test_token(R"({"workspace":"ws1"})"), "the supplied token carries no `sub` claim"}}) {
        auto r = test::run(verify_machine_token(h.ctx, "ws1", tok));
        ASSERT_FALSE(r) << tok;
        EXPECT_EQ(r.error().message, want) << tok;
    }
    // Nothing answers on the server's port: the request's own failure is named.
    auto unreachable = test::run(verify_machine_token(h.ctx, "ws1", enroll_test_token(R"({"sub":"u1"})")));
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().message.starts_with("could not verify the supplied token against http://127.0.0.1:1: "))
        << unreachable.error().message;
}

TEST(provision_enroll, OnlyTheEnrollerOrTheAdministratorFollowsOrStopsAJob) {
    EnrollHost h;
    const std::string id = next_job_id(now_ms());
    with_provision_jobs([&](ProvisionJobTable& jobs) {
        ProvisionJob job;
        job.workspace = "ws1";
        job.enroller = "u2";
        job.created_at = job.updated_at = now_ms();
        jobs.emplace(id, std::move(job));
        append_job_line(jobs, id, "one", 10);
        append_job_line(jobs, id, "two", 11);
    });
    const Json args = Json{{"job", id}};
    const std::string unknown = provision_job_unknown_text(id);
    EXPECT_EQ(enroll_refusal(provision_tail(*h.ctx, enroll_caller("u3"), args)), unknown);
    EXPECT_EQ(enroll_refusal(provision_cancel(*h.ctx, enroll_caller("u3"), args)), unknown);
    EXPECT_EQ(enroll_refusal(provision_tail(*h.ctx, enroll_caller("u2"), Json{{"job", "PROV" + id.substr(4)}})),
              provision_job_unknown_text("PROV" + id.substr(4)));
    EXPECT_EQ(enroll_refusal(provision_tail(*h.ctx, enroll_caller("u2"), Json::object())), "provisionTail requires {job}");
    EXPECT_EQ(enroll_refusal(provision_cancel(*h.ctx, enroll_caller("u2"), Json{{"job", 7}})),
              "provisionCancel requires {job}");

    auto tail = provision_tail(*h.ctx, enroll_caller("u1"), Json{{"jobId", id}, {"since", 1}});
    ASSERT_TRUE(tail) << tail.error().message;
    EXPECT_EQ((*tail)["entries"].dump(), R"([{"seq":2,"ts":11,"text":"two"}])");
    EXPECT_EQ((*tail)["cursor"], 2);
    EXPECT_EQ((*tail)["state"], "provisioning");
    EXPECT_EQ((*tail)["result"], nullptr);
    auto caught_up = provision_tail(*h.ctx, enroll_caller("u2"), Json{{"job", id}, {"since", 2}});
    ASSERT_TRUE(caught_up);
    EXPECT_TRUE((*caught_up)["entries"].empty());
    EXPECT_EQ((*caught_up)["cursor"], 2);

    EXPECT_EQ(*provision_cancel(*h.ctx, enroll_caller("u2"), args), (Json{{"job", id}, {"stopping", true}}));
    EXPECT_EQ(job_progress(id, "three"), "cancelled");
    // An ended job is left as it is.
    with_provision_jobs([&](ProvisionJobTable& jobs) { job_lookup(jobs, id)->state = ProvisionState::Failed; });
    EXPECT_EQ(*provision_cancel(*h.ctx, enroll_caller("u1"), args), (Json{{"job", id}, {"stopping", false}}));
    with_provision_jobs([&](ProvisionJobTable& jobs) { jobs.erase(id); });
}

TEST(provision_enroll, AThrowingProvisioningEndsItsJobAsFailed) {
    EnrollHost h;
    HostCaller u1 = enroll_caller("u1");
    u1.token_subject = "u1";
    const Json args = test::J(R"([{"workspace":"ws1","token":"t","async":true}])");
    auto ended = test::run([&]() -> asio::awaitable<Json> {
        auto reply = co_await create_tenant_job(h.ctx, u1, args);
        if (!reply) co_return Json(reply.error().message);
        const std::string id = (*reply)["job"];
        for (;;) {
            auto tail = provision_tail(*h.ctx, u1, Json{{"job", id}});
            if (tail && (*tail)["state"] != "provisioning") co_return *tail;
            co_await sleep_for(std::chrono::milliseconds(20));
        }
    }());
    EXPECT_EQ(ended["state"], "failed") << ended.dump();
    EXPECT_EQ(ended["error"], "provisioning panicked: boom");
    EXPECT_TRUE(load_tenants(h.dir.path()).empty());

    // A caller without a verified token subject gets no job.
    auto refused = test::run(create_tenant_job(h.ctx, enroll_caller("u1"), args));
    EXPECT_EQ(enroll_refusal(refused), "the supplied machine token could not be verified");
}

}  // namespace
}  // namespace tarn::hosting
