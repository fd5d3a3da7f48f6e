#include "hosting/service/enroll.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/http/client.hpp"
#include "foundation/http/error.hpp"
#include "foundation/credentials/jwt.hpp"
#include "hosting/service/jobs.hpp"
#include "hosting/service/provision.hpp"

namespace tarn::hosting {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kEnrollCancelled = "cancelled";

std::string enroll_server_base(std::string_view server) {
    while (!server.empty() && server.back() == '/') server.remove_suffix(1);
    return std::string(server);
}

ProvisionRequest enroll_request(const Json& args) {
    ProvisionRequest r;
    r.workspace = json_arg_string(args, "workspace").value_or("");
    r.token = json_arg_string(args, "token").value_or("");
    r.machine_id = json_arg_string(args, "machineId");
    r.label = json_arg_string(args, "label");
    r.capabilities = json_arg_strings(args, "capabilities");
    r.harnesses = json_arg_strings(args, "harnesses");
    return r;
}

// The job when the caller may read it: its enroller, or the host administrator. Called under the
// table's lock.
ProvisionJob* enroll_readable_job(const HostContext& ctx, const HostCaller& caller, ProvisionJobTable& jobs,
                                  std::string_view id) {
    ProvisionJob* job = job_lookup(jobs, id);
    if (!job) return nullptr;
    if (caller_is_host_admin(ctx, caller.user)) return job;
    if (caller.user && *caller.user == job->enroller) return job;
    return nullptr;
}

// Ends the job once, under the lock; a job already ended (or pruned) is left alone.
void enroll_finish_job(const std::string& id, const Result<Json>& outcome) {
    with_provision_jobs([&](ProvisionJobTable& jobs) {
        const uint64_t now = now_ms();
        if (ProvisionJob* job = job_lookup(jobs, id); job && job->state == ProvisionState::Provisioning) {
            job->updated_at = now;
            if (outcome) {
                job->state = ProvisionState::Running;
                job->result = *outcome;
            } else if (outcome.error().message == kEnrollCancelled) {
                job->state = ProvisionState::Cancelled;
                job->error.reset();
            } else {
                job->state = ProvisionState::Failed;
                job->error = outcome.error().message;
            }
        }
        prune_jobs(jobs, now);
    });
}

struct EnrollJobInput {
    std::string id;
    std::shared_ptr<const HostContext> ctx;
    ProvisionRequest request;
    ProvisionCaller caller;
    std::shared_ptr<const EnrollmentClaim> claim;  // held until the job has ended
};

asio::awaitable<void> provision_job_task(std::shared_ptr<EnrollJobInput> in) {
    auto run = [in]() -> Result<Json> {
        try {
            const HostConfig config = load_host_config(in->ctx->state_dir);
            const std::string id = in->id;
            ProvisionProgress progress = [id](std::string_view line) { return job_progress(id, line); };
            return provision_tenant(*in->ctx, config, in->request, in->caller, progress);
        } catch (const std::exception& e) {
            return failf("provisioning panicked: {}", e.what());
        } catch (...) {
            return fail("provisioning panicked: an unknown exception");
        }
    };
    Result<Json> outcome = co_await run_blocking(run);
    if (outcome && outcome->is_object())
        if (auto mid = json_str(*outcome, "machineId")) {
            std::string machine_id = *mid;
            std::optional<std::string> enroller = in->caller.user;
            co_await enrollment_record(in->ctx, std::move(machine_id), std::move(enroller));
        }
    if (!outcome && outcome.error().message == kEnrollCancelled)
        with_provision_jobs([&](ProvisionJobTable& jobs) {
            append_job_line(jobs, in->id, "Stopped at your request — nothing was left behind", now_ms());
        });
    enroll_finish_job(in->id, outcome);
    in->claim.reset();
}

}  // namespace

std::string provision_job_unknown_text(std::string_view id) {
    return fmt::format("no provisioning job {} (it may have finished and expired)", id);
}

asio::awaitable<Result<std::string>> verify_machine_token(std::shared_ptr<const HostContext> ctx,
                                                          std::string workspace, std::string token) {
    const std::optional<Json> claims = jwt_claims(token);
    if (!claims) co_return fail("the supplied token is not a readable JWT");
    const std::optional<std::string> sub = json_str(*claims, "sub");
    if (!sub) co_return fail("the supplied token carries no `sub` claim");
    std::string url = service_url(enroll_server_base(ctx->server), service_path_encode(workspace)) + "/services";
    std::optional<std::string> bearer = token;
    auto answer = co_await json_request("GET", std::move(url), std::move(bearer), std::nullopt);
    if (!answer)
        co_return failf("could not verify the supplied token against {}: {}", ctx->server, answer.error().message);
    co_return *sub;
}

Result<Json> create_tenant_now(const HostContext& ctx, const HostCaller& caller, const Json& args,
                               const HostConfig& config) {
    auto enroller = caller_identity_check(caller);
    if (!enroller) return fail(enroller.error());
    const ProvisionRequest request = enroll_request(args);
    auto claim = claim_enrollment(request.workspace, *enroller, "the createTenant call already in progress");
    if (!claim) return fail(claim.error());
    const ProvisionCaller who{*enroller, caller.orgs};
    const ProvisionProgress drop = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    return provision_tenant(ctx, config, request, who, drop);
}

asio::awaitable<Result<Json>> create_tenant_job(std::shared_ptr<const HostContext> ctx, HostCaller caller, Json args) {
    auto load = [ctx]() { return load_host_config(ctx->state_dir); };
    const HostConfig config = co_await run_blocking(load);
    auto enroller = caller_identity_check(caller);
    if (!enroller) co_return fail(enroller.error());
    if (auto refusal = enrollment_admission(config, caller.user, caller.orgs, ctx->owner)) co_return fail(*refusal);
    const Json object = host_args_object(args);

    auto in = std::make_shared<EnrollJobInput>();
    in->ctx = ctx;
    in->request = enroll_request(object);
    in->caller = ProvisionCaller{*enroller, caller.orgs};
    const uint64_t now = now_ms();
    in->id = next_job_id(now);
    auto claim = claim_enrollment(in->request.workspace, *enroller, fmt::format("job {}", in->id));
    if (!claim) co_return fail(claim.error());
    in->claim = std::move(*claim);
    bool full = false;
    with_provision_jobs([&](ProvisionJobTable& jobs) {
        // Jobs still provisioning are never dropped, so a table full of them takes no more.
        if ((full = jobs_full(jobs))) return;
        ProvisionJob job;
        job.workspace = in->request.workspace;
        job.machine_id = in->request.machine_id;
        job.enroller = *enroller;
        job.created_at = now;
        job.updated_at = now;
        jobs.emplace(in->id, std::move(job));
        prune_jobs(jobs, now);
    });
    if (full)
        co_return fail("this host is provisioning as many machines as it takes at once — try again once one of them "
                       "has finished");
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, provision_job_task(in), asio::detached);

    Json reply = Json::object();
    reply["job"] = in->id;
    reply["state"] = provision_state_name(ProvisionState::Provisioning);
    reply["workspace"] = in->request.workspace;
    reply["cursor"] = 0;
    co_return reply;
}

Result<Json> provision_tail(const HostContext& ctx, const HostCaller& caller, const Json& args) {
    const std::optional<std::string> id = json_arg_job(args);
    if (!id) return fail("provisionTail requires {job}");
    const uint64_t since = json_arg_since(args);
    std::optional<Json> reply;
    with_provision_jobs([&](ProvisionJobTable& jobs) {
        const ProvisionJob* job = enroll_readable_job(ctx, caller, jobs, *id);
        if (!job) return;
        Json r = Json::object();
        r["job"] = *id;
        r["workspace"] = job->workspace;
        r["machineId"] = json_or_null(job->machine_id);
        r["entries"] = job_log_tail(job->log, since);
        r["cursor"] = job->next_seq - 1;
        r["state"] = provision_state_name(job->state);
        r["cancelRequested"] = job->cancel_requested;
        r["result"] = job->result ? *job->result : Json(nullptr);
        r["error"] = json_or_null(job->error);
        r["createdAt"] = job->created_at;
        r["updatedAt"] = job->updated_at;
        reply = std::move(r);
    });
    if (!reply) return fail(provision_job_unknown_text(*id));
    return *reply;
}

Result<Json> provision_cancel(const HostContext& ctx, const HostCaller& caller, const Json& args) {
    const std::optional<std::string> id = json_arg_job(args);
    if (!id) return fail("provisionCancel requires {job}");
    bool found = false;
    bool stopping = false;
    with_provision_jobs([&](ProvisionJobTable& jobs) {
        ProvisionJob* job = enroll_readable_job(ctx, caller, jobs, *id);
        if (!job) return;
        found = true;
        if (job->state != ProvisionState::Provisioning) return;
        job->cancel_requested = true;
        job->updated_at = now_ms();
        stopping = true;
    });
    if (!found) return fail(provision_job_unknown_text(*id));
    Json r = Json::object();
    r["job"] = *id;
    r["stopping"] = stopping;
    return r;
}

asio::awaitable<void> enrollment_record(std::shared_ptr<const HostContext> ctx, std::string machine_id,
                                        std::optional<std::string> enroller) {
    auto read = [ctx]() { return std::make_pair(attached_credentials_load(ctx->state_dir),
                                                 load_host_config(ctx->state_dir).label); };
    auto [creds, label] = co_await run_blocking(read);
    if (!creds) co_return;
    Json body = Json::object();
    body["machine_id"] = machine_id;
    body["host_label"] = json_or_null(label);
    body["enroller_user_id"] = json_or_null(enroller);
    std::string url = enroll_server_base(ctx->server) + "/auth/events/machine-created";
    std::optional<std::string> bearer = creds->token;
    std::optional<std::string> text = json_compact(body);
    auto sent = co_await json_request("POST", std::move(url), std::move(bearer), std::move(text));
    if (!sent)
        log_line(fmt::format("[host] provisioned {} but could not notify the owner: {}", machine_id,
                             sent.error().message));
}

}  // namespace tarn::hosting
