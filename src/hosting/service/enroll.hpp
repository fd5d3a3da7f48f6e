// Creating tenants through the host service: proving the machine token a caller supplies, the
// createTenant call in the caller's request or as a provisioning job, following and stopping
// jobs, and telling the server who enrolled a machine.
//
// The method bodies block (run them where the dispatcher runs, on the blocking pool); the token
// check, the job task and the enrollment record are coroutines on the runtime. The job table's
// lock is held for one step at a time (see hosting/service/jobs.hpp). Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "hosting/config.hpp"
#include "hosting/service/methods.hpp"

namespace tarn::hosting {

// The token's `sub` once a request to the workspace's services on the host's server, made with
// that token, was answered with success; else the refusal.
boost::asio::awaitable<Result<std::string>> verify_machine_token(std::shared_ptr<const HostContext> ctx,
                                                                 std::string workspace, std::string token);

// createTenant in the caller's request: the identity check, then provisioning with a sink that
// drops every line. Blocks.
Result<Json> create_tenant_now(const HostContext& ctx, const HostCaller& caller, const Json& args,
                               const HostConfig& config);

// createTenant as a job: the checks and the admission run first, so a refused caller gets no
// job; then the job is in the table before the reply {job, state, workspace, cursor} goes out.
boost::asio::awaitable<Result<Json>> create_tenant_job(std::shared_ptr<const HostContext> ctx, HostCaller caller,
                                                       Json args);

// The lines of a job after `since` with its state, for its enroller or the host administrator;
// any other caller reads it as unknown.
Result<Json> provision_tail(const HostContext& ctx, const HostCaller& caller, const Json& args);
// Asks a provisioning job to stop at its next step: {job, stopping}.
Result<Json> provision_cancel(const HostContext& ctx, const HostCaller& caller, const Json& args);

// Tells the server, with the host's stored login, that the machine was enrolled and by whom.
// Never fails: a failure is printed.
boost::asio::awaitable<void> enrollment_record(std::shared_ptr<const HostContext> ctx, std::string machine_id,
                                               std::optional<std::string> enroller);

// "no provisioning job <id> (it may have finished and expired)".
std::string provision_job_unknown_text(std::string_view id);

}  // namespace tarn::hosting
