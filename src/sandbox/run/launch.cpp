/*
 * Turns a session's sandbox request into a confined container start: the request is parsed into a
 * plan, the plan is adjusted and made into a `docker run` argv, and the started container is
 * compared with that same plan. `sandbox_launch_begin` gives the launch object, whose `route`,
 * `prepare` and `attest` run in that order, because each leaves members the next one reads (the
 * sidecar identity, then the home, the workspace and the approved mounts). `discard` takes down
 * what a start made. Refusals come back as text that names the session, and the free functions at
 * the end answer questions about a request without starting anything.
 */
#include "sandbox/run/launch.hpp"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "sandbox/run/attest.hpp"
#include "sandbox/docker.hpp"
#include "sandbox/egress/egress.hpp"
#include "sandbox/egress/routehold.hpp"
#include "sandbox/guard/enginestate.hpp"
#include "sandbox/hold/holder.hpp"
#include "sandbox/egress/proxyconf.hpp"
#include "platform/files.hpp"
#include "session/life/sandboxsweep.hpp"
#include "session/mail/mailbox.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

// The prefix test looks for "session " and not for this sid, so "no such image" becomes "session
// s1: no such image", while "session s1: no such image" is not prefixed a second time.
std::string launch_refusal(const std::string& sid, const std::string& text) {
    // A text that already names the session is passed on as it is.
    if (text.starts_with("session ")) return text;
    return fmt::format("session {}: {}", sid, text);
}

std::string launch_refusal(const std::string& sid, const SandboxError& e) {
    return launch_refusal(sid, sandbox_error_text(e));
}

// Null stands for "no limit" in the record: a memory of "0", an absent cpus, and a pidsLimit that
// is absent or 0 all become null. A memory of "4g" with a pidsLimit of 0 gives "4g" and null.
Json launch_limits(const SandboxSpec& s) {
    Json limits = Json::object();
    limits["memory"] = s.memory != "0" ? Json(s.memory) : Json(nullptr);
    limits["cpus"] = s.cpus ? Json(*s.cpus) : Json(nullptr);
    limits["pidsLimit"] = s.pidsLimit && *s.pidsLimit != 0 ? Json(*s.pidsLimit) : Json(nullptr);
    return limits;
}

// What a start makes on the disk for its container: the home, then the workspace.
struct LaunchAreas {
    // Both members start as failures, so a step that never ran reads as failed and not as an empty
    // success.
    Result<fs::path> home = fail("not made");
    Result<SandboxWorkspace> workspace = fail("not made");
};
using AreasChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, LaunchAreas)>;
using StaleChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The parameters are taken by value because the coroutine is spawned and runs on after the call
// that started it has returned; references to the caller's strings could dangle.
asio::awaitable<LaunchAreas> launch_areas_made(std::string sid, std::string directory, std::optional<Json> value) {
    LaunchAreas made;
    // Twenty files written and flushed: on the blocking pool.
    auto home = [sid] { return sandbox_home_prepare(sid); };
    made.home = co_await run_blocking(std::move(home));
    // The workspace is made only after the home succeeded. When the home fails the workspace keeps
    // its "not made" text, which is why `prepare` must look at the home first to report the real
    // cause.
    if (made.home) made.workspace = co_await sandbox_workspace_prepare(sid, std::move(directory), std::move(value));
    co_return made;
}

// The outcome is dropped here; if the old container could not be removed, the run that follows
// meets its name still taken.
asio::awaitable<void> launch_stale_removed(std::string sid) { (void)co_await sandbox_remove_container(std::move(sid)); }

// The answer of a task spawned beside the judgement is sent by the spawn's completion, however the
// task ends (an exception too): the start never waits for an answer that cannot come.
void launch_areas_spawn(const asio::any_io_executor& ex, std::shared_ptr<AreasChannel> to, std::string sid,
                        std::string directory, std::optional<Json> value) {
    // The handler holds its own reference to the channel, so the channel lives until the answer is
    // sent. Its one-place buffer takes the answer even when nobody is receiving yet. An exception
    // arrives as `operation_aborted`, which `prepare` turns into a refusal.
    auto done = [to](std::exception_ptr e, LaunchAreas made) {
        if (e) (void)to->try_send(asio::error::operation_aborted, LaunchAreas{});
        else (void)to->try_send(boost::system::error_code{}, std::move(made));
    };
    asio::co_spawn(ex, launch_areas_made(std::move(sid), std::move(directory), std::move(value)), std::move(done));
}

void launch_stale_spawn(const asio::any_io_executor& ex, std::shared_ptr<StaleChannel> to, std::string sid) {
    // An exception is reported as a plain finish: the receiver needs to know that the removal is
    // over, not how it went.
    auto done = [to](std::exception_ptr) { (void)to->try_send(boost::system::error_code{}); };
    asio::co_spawn(ex, launch_stale_removed(std::move(sid)), std::move(done));
}

// Carries one start from route to attestation. `sandbox_` is the plan and is changed along the way
// (canonical mount sources, the hold, the mirrored workdir), so the run line and the attestation
// must both be made from this member for the comparison to hold.
class HostingLaunch final : public session::SandboxLaunch {
public:
    HostingLaunch(std::string sid, std::string directory, fs::path mailbox, std::optional<Json> value,
                  SandboxSpec sandbox, bool may_pull, SandboxRouteHold route_hold)
        : sid_(std::move(sid)),
          directory_(std::move(directory)),
          mailbox_(std::move(mailbox)),
          value_(std::move(value)),
          sandbox_(std::move(sandbox)),
          container_(session::sandbox_container_name(sid_)),
          may_pull_(may_pull),
          route_hold_(std::move(route_hold)) {}

    // Edits the caller's environment in place; the caller has to hand that edited map on to
    // `prepare`. For a network other than proxy the environment is left as it is and just the
    // credential check below applies.
    asio::awaitable<Result<void>> route(session::SandboxAgentEnv& env) override {
        if (sandbox_.network.kind == SandboxNetwork::Kind::proxy) {
            std::optional<std::string> base;
            // The value may itself be unset, so an absent variable and one that is present without
            // a value both reach `sandbox_model_upstream` as nothing.
            if (auto it = env.find("ANTHROPIC_BASE_URL"); it != env.end()) base = it->second;
            std::string upstream = sandbox_model_upstream(base);
            std::optional<ModelCredential> credential = sandbox_model_credential(env);
            // Noted before the credential is moved into the egress call below; the identity, too,
            // is computed while the credential is still whole. `attest` later uses that identity
            // to check the relay's sidecar.
            const bool credentialed = credential.has_value();
            identity_ = sandbox_proxy_identity(upstream, credential);
            auto egress = co_await ensure_sandbox_egress(upstream, std::move(credential), sandbox_.allowPrivateUpstream,
                                                         sid_, may_pull_);
            if (!egress) co_return fail(launch_refusal(sid_, egress.error()));
            fmt::print(stderr,
                       "[tarnkit:agent:{}] sandbox egress: {} → {} (no other route out; the model credential is held "
                       "by the sidecar, not by the container)\n",
                       sid_, *egress, upstream);
            // From here on the agent talks to the sidecar's address. The upstream was read from
            // this same variable above, so the overwrite has to come after that.
            env.insert_or_assign("ANTHROPIC_BASE_URL", *egress);
            // With a real key "k" in ANTHROPIC_API_KEY, the container's map ends with that entry
            // unset and ANTHROPIC_AUTH_TOKEN set to a random placeholder. The placeholder is not
            // blank, so the credential check below still passes. Without a credential nothing is
            // replaced and that check refuses.
            if (credentialed) {
                env.insert_or_assign("ANTHROPIC_API_KEY", std::nullopt);
                env.insert_or_assign("CLAUDE_CODE_OAUTH_TOKEN", std::nullopt);
                env.insert_or_assign("ANTHROPIC_AUTH_TOKEN", sandbox_placeholder_token());
            }
        }
        if (!sandbox_env_has_credential(env))
            co_return failf(
                "session {}: a sandboxed session has no model credential. This machine is in `login` auth mode, which "
                "keeps the credential in the owner's ~/.claude — a directory a sandbox must never be given. Set a key "
                "on the LLM Access page or run `tarn machine auth use-vexil-proxy <URL>`. The session was NOT started.",
                sid_);
        co_return Result<void>{};
    }

    // Builds the full argv, `docker` first, and does not run it. Refusals are given in a fixed
    // order: a missing mount source, the mount judgement, then the home and the workspace.
    asio::awaitable<Result<std::vector<std::string>>> prepare(session::SandboxAgentEnv env,
                                                              std::vector<std::string> agent_argv) override {
        // Tested before anything is spawned, so this return leaves no task behind to wait for.
        if (auto missing = sandbox_mount_source_missing(sandbox_)) co_return fail(launch_refusal(sid_, *missing));
        // The home, the workspace's clone and the removal of a stale container wait on other
        // programs and on the disk, not on the judgement of the mounts: all three go on beside
        // it, and the start waits for each before it says anything, so nothing it began outlives it.
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        auto areas = std::make_shared<AreasChannel>(ex, 1);
        launch_areas_spawn(ex, areas, sid_, directory_, value_);
        auto stale = std::make_shared<StaleChannel>(ex, 1);
        launch_stale_spawn(ex, stale, sid_);
        std::string refused;
        // Without requested mounts there is nothing to judge, and `approve_mounts` does not run:
        // no objects are recorded and no hold is added to the plan.
        if (!sandbox_.mounts.empty()) refused = co_await approve_mounts();
        // `as_tuple` delivers a failure as an error code instead of throwing, so a failed task
        // cannot skip the wait for the stale container below.
        auto [areas_ec, made] = co_await areas->async_receive(asio::as_tuple(asio::use_awaitable));
        // A container left with this name (a crash, a killed daemon) would refuse the run.
        (void)co_await stale->async_receive(asio::as_tuple(asio::use_awaitable));
        if (!refused.empty()) {
            // Made beside a judgement that refused: a clone this start made is not left for the
            // next start to take as its own (it may ask for another depth, or the project moved on).
            if (!areas_ec && made.workspace) {
                // The lambda takes a copy of the workspace record, so the work on the blocking
                // pool does not depend on `made`.
                auto unmake = [ws = *made.workspace] { sandbox_workspace_unmade(ws); };
                co_await run_blocking(std::move(unmake));
            }
            co_return fail(launch_refusal(sid_, refused));
        }
        // Reached when the spawned task ended with an exception; `made` then holds just its
        // defaults, so this must be tested before its members are.
        if (areas_ec) co_return failf("session {}: {}. The session was NOT started.", sid_, areas_ec.message());
        if (!made.home)
            co_return failf("session {}: sandbox home directory: {}. The session was NOT started.", sid_,
                            made.home.error().message);
        home_ = *made.home;
        if (!made.workspace) co_return fail(launch_refusal(sid_, made.workspace.error().message));
        workspace_ = std::move(*made.workspace);

        // In mirror mode the container sees the workspace under the project's own host path. Links
        // are resolved first, so that the refusal check judges the real location and not an alias
        // of it.
        if (workspace_->kind == WorkdirMode::mirror) {
            std::error_code ec;
            // `ec` is captured by reference and lives in this coroutine's frame, which stays in
            // place while the call below is awaited.
            auto resolve = [this, &ec] { return fs::canonical(directory_, ec); };
            const fs::path canonical = co_await run_blocking(resolve);
            if (ec) co_return failf("session {}: {}: {}", sid_, directory_, ec.message());
            const std::string path = canonical.string();
            if (auto refused = sandbox_mirror_refusal(path)) co_return fail(launch_refusal(sid_, *refused));
            // Written into the plan itself, before the run arguments are built, so that `attest`
            // compares the container with this workdir as well.
            sandbox_.workdir = path;
            fmt::print(stderr,
                       "[tarnkit:agent:{}] sandbox workspace mirrored at {} (a CLONE — the host directory is not "
                       "mounted)\n",
                       sid_, path);
        }

        // The agent drops its replies in `mail/outgoing`; the run line mounts it writable only when
        // it exists.
        const std::vector<fs::path> folders{session::mail_active_dir(mailbox_), session::mail_archive_dir(mailbox_),
                                            mailbox_ / "outgoing"};
        // Stops at the first folder that fails, so trouble with the active folder also leaves
        // `outgoing` unmade. The failure is logged and the start goes on.
        auto make_folders = [&folders]() -> Result<void> {
            for (const fs::path& folder : folders)
                if (auto made = plat::create_missing_dirs(folder); !made) return fail(made.error());
            return {};
        };
        if (auto made = co_await run_blocking(make_folders); !made)
            fmt::print(stderr, "[tarnkit:agent:{}] could not prepare the sandbox mail folder: {}\n", sid_,
                       made.error().message);
        // An empty path means that no separate directory was made, and the project directory
        // itself is the workspace. This one value goes to the run line, the attestation and the
        // isolation record, so all three name the same folder.
        host_workspace_ = workspace_->path.empty() ? directory_ : workspace_->path.string();

        // An empty argv runs plain `claude`. With {"claude", "-p"} the program is "claude" and the
        // arguments are {"-p"}; the split is needed because the run line takes them apart.
        std::string program = agent_argv.empty() ? std::string("claude") : agent_argv.front();
        std::vector<std::string> args;
        if (!agent_argv.empty()) args.assign(agent_argv.begin() + 1, agent_argv.end());
        std::vector<std::string> argv{"docker"};
        for (auto& a : sandbox_run_args(container_, sandbox_, host_workspace_, home_, env, program, args))
            argv.push_back(std::move(a));
        // Logs a summary and not the argv, which is built from the environment.
        fmt::print(stderr, "[tarnkit:agent:{}] sandboxed: docker run … --name {} --network {} {} (workspace {} → "
                   "/app/workspace)\n",
                   sid_, container_, sandbox_network_name(sandbox_.network), sandbox_.image, host_workspace_);
        co_return argv;
    }

    // Must follow `prepare` and the start of the container. Works on a copy of the plan, since
    // `isolation_patch` still needs `sandbox_` afterwards. `objects_` lets the check prove that
    // each approved folder, by device and inode, is the one mounted.
    asio::awaitable<Result<void>> attest() override {
        SandboxSpec planned = sandbox_;
        fs::path workspace = host_workspace_;
        auto record = co_await sandbox_attest_container(std::move(planned), container_, std::move(workspace), home_,
                                                        identity_, nullptr, objects_);
        if (!record) co_return fail(launch_refusal(sid_, record.error()));
        {
            // The lock covers just the id and is not held over the wait above, so `container_id`
            // can be called from another thread meanwhile without blocking on the inspection.
            std::lock_guard lock(id_mu_);
            attested_id_ = json_str(*record, "containerId").value_or("");
        }
        attestation_ = std::move(*record);
        co_return Result<void>{};
    }

    // A held container waits for this line before it goes on to the agent, so the caller should
    // send it only once `attest` has succeeded. Nothing is returned when the plan has no hold.
    std::optional<std::string> release_line() const override {
        if (!sandbox_.hold) return std::nullopt;
        return std::string(kSandboxReleaseLine);
    }

    // The container goes first because under the proxy network it lives in the relay's namespace.
    // The relay's removal is tried even if the container's failed, and a failure there is logged,
    // not returned.
    asio::awaitable<void> discard() override {
        (void)co_await sandbox_remove_container(sid_);
        if (auto left = co_await sandbox_session_route_remove(sid_); !left.empty())
            fmt::print(stderr, "[tarnkit:agent:{}] could not remove the sandbox's relay: {}\n", sid_, left);
    }

    // States the isolation as attested without looking, so it is to be called only after `attest`
    // succeeded; it also reads `attestation_` without a lock.
    Json isolation_patch() const override {
        Json patch = Json::object();
        patch["isolationMethod"] = "docker";
        patch["isolationAttested"] = true;
        patch["isolation"] = sandbox_isolation(sandbox_, host_workspace_, workspace_, attestation_);
        return patch;
    }

    // Gives a copy made under the lock. It is empty until the attestation has succeeded, and also
    // when the record carries no `containerId`, so a caller must treat empty as "not known".
    std::string container_id() const override {
        std::lock_guard lock(id_mu_);
        return attested_id_;
    }

private:
    // The requested mounts as the container gets them: judged again now against what the engine
    // reports and every tarn home, each given as its canonical path with the object that path named
    // (no link followed), and the container held until those objects are proved mounted. Answers
    // the refusal, or nothing.
    asio::awaitable<std::string> approve_mounts() {
        const EngineState engine = co_await sandbox_engine_state();
        std::vector<SandboxMountObject> objects;
        // All changes go to a copy, and the members are assigned at the very end. A refusal at any
        // step leaves `sandbox_` and `objects_` as they were, never a half-approved plan.
        SandboxSpec approved = sandbox_;
        for (SandboxMount& m : approved.mounts) {
            const std::string canonical = sandbox_path_normalise(m.host).string();
            // The folder's device and inode are noted before the guard judges the path. If another
            // folder is put at that path later, the path still matches but the inode differs, and
            // `attest` refuses the container.
            auto object = sandbox_mount_object(canonical, m.container);
            if (!object)
                co_return fmt::format("the mount source `{}` cannot be approved: {}. Refusing rather than mounting "
                                      "whatever stands there when the container starts. The session was NOT started.",
                                      m.host, object.error().message);
            // The guard and the run line both get the canonical path, so what is judged is what is
            // mounted. The refusal above still quotes the path as the user wrote it.
            m.host = canonical;
            objects.push_back(std::move(*object));
        }
        // The walk below each source reads the file system: off the runtime's threads.
        std::optional<SandboxError> refused = co_await run_blocking([&approved, &engine] {
            return sandbox_engine_guard(approved, engine);
        });
        if (refused) co_return sandbox_error_text(*refused);
        auto holder = co_await run_blocking([] { return sandbox_holder_install(); });
        if (!holder)
            co_return fmt::format("the sandbox holder could not be written ({}). The session was NOT started.",
                                  holder.error().message);
        // The hold carries the image's own entrypoint along with the holder's path, so an image
        // whose entrypoint cannot be read refuses the start.
        auto entrypoint = co_await sandbox_image_entrypoint(approved.image);
        if (!entrypoint) co_return fmt::format("{}. The session was NOT started.", entrypoint.error().message);
        approved.hold = SandboxHold{holder->string(), std::move(*entrypoint)};
        sandbox_ = std::move(approved);
        objects_ = std::move(objects);
        // An empty text means approved; `prepare` tests for exactly that.
        co_return std::string();
    }

    // Members are initialised in the order declared here, and `container_` is computed from
    // `sid_`, so `sid_` has to stay above it.
    std::string sid_;
    std::string directory_;
    fs::path mailbox_;
    std::optional<Json> value_;
    SandboxSpec sandbox_;
    std::string container_;
    bool may_pull_;
    SandboxRouteHold route_hold_;  // every process's sweep leaves this start's relay alone
    std::string identity_;  // of the sidecar the relay forwards to
    std::vector<SandboxMountObject> objects_;  // the approved requested mounts
    fs::path home_;
    std::optional<SandboxWorkspace> workspace_;
    std::string host_workspace_;
    Json attestation_ = nullptr;
    // Read by the exit of the agent, which may come while the attestation is still being made.
    mutable std::mutex id_mu_;
    std::string attested_id_;
};

}  // namespace

// Sixteen random bytes become 32 hex digits after the prefix, so each call gives a different
// token. It is meant to fill the place of a credential, not to open anything.
std::string sandbox_placeholder_token() {
    const Bytes random = random_bytes(16);
    return "tarn-sbx-" + hex_lower(random);
}

// An entry that is present but unset, or holds nothing but blanks, does not count:
// ANTHROPIC_API_KEY set to "  " gives false. This is what lets `route` blank out the real entries
// and rely on the placeholder alone.
bool sandbox_env_has_credential(const SandboxEnv& env) {
    for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN"})
        if (auto it = env.find(name); it != env.end() && it->second && !trim(*it->second).empty()) return true;
    return false;
}

// Builds the record from its arguments alone. `attestation` is null for a container that was not
// yet attested, and `workdir` is left out when there is no workspace.
Json sandbox_isolation(const SandboxSpec& s, const std::string& host_workspace,
                       const std::optional<SandboxWorkspace>& workspace, const Json& attestation) {
    using K = SandboxNetwork::Kind;
    Json iso = Json::object();
    iso["method"] = "docker";
    iso["image"] = s.image;
    iso["network"] = sandbox_network_name(s.network);
    // `none` and `proxy` count as restricted; every other kind of network is recorded as open.
    iso["egress"] = s.network.kind == K::none || s.network.kind == K::proxy ? "restricted" : "open";
    iso["privateUpstream"] = s.allowPrivateUpstream;
    iso["limits"] = launch_limits(s);
    iso["workspace"] = host_workspace;
    Json mounts = Json::array();
    // Records where each mount appears and its mode; the host folder behind it is not written
    // down.
    for (const auto& m : s.mounts) {
        Json one = Json::object();
        one["container"] = m.container;
        one["mode"] = m.ro ? "ro" : "rw";
        mounts.push_back(std::move(one));
    }
    iso["mounts"] = std::move(mounts);
    iso["attestation"] = attestation;
    if (workspace) {
        Json wd = Json::object();
        wd["mode"] = workdir_mode_name(workspace->kind);
        wd["source"] = workspace->source ? Json(*workspace->source) : Json(nullptr);
        wd["fallback"] = workspace->fallback ? Json(*workspace->fallback) : Json(nullptr);
        wd["reused"] = workspace->reused;
        iso["workdir"] = std::move(wd);
    }
    return iso;
}

asio::awaitable<Result<std::shared_ptr<session::SandboxLaunch>>> sandbox_launch_begin(std::string sid,
                                                                                      std::string directory,
                                                                                      fs::path mailbox,
                                                                                      std::optional<Json> value,
                                                                                      bool may_pull) {
    SandboxParse parsed = sandbox_spec_with_default(value);
    // A null pointer inside a successful result means that the session asks for no sandbox.
    // Callers must test the pointer as well as the result.
    if (std::holds_alternative<std::monostate>(parsed)) co_return std::shared_ptr<session::SandboxLaunch>();
    if (auto* e = std::get_if<SandboxError>(&parsed)) co_return fail(launch_refusal(sid, *e));
    SandboxSpec sandbox = std::get<SandboxSpec>(std::move(parsed));
    // Refused before the route hold is taken, so there is nothing to give back.
    if (sandbox.network.kind == SandboxNetwork::Kind::none)
        co_return failf(
            "session {}: a sandboxed agent session cannot run with `network: none` — it has no route and no DNS, so "
            "the agent can never reach a model and the session would sit there forever without answering. Use "
            "`--network proxy` (the default: the model endpoint and nothing else is reachable). `none` is for a job "
            "with no LLM in it. The session was NOT started.",
            sid);
    // Held before anything of the route is made, for as long as the launch lives.
    auto hold = co_await SandboxRouteHold::take(sid);
    if (!hold) co_return failf("session {}: {}. The session was NOT started.", sid, hold.error().message);
    // The hold moves into the launch object and is released with it, so the object has to be kept
    // for as long as its relay should be left alone by the sweeps.
    co_return std::make_shared<HostingLaunch>(std::move(sid), std::move(directory), std::move(mailbox),
                                              std::move(value), std::move(sandbox), may_pull, std::move(*hold));
}

// A check ahead of the launch: no sandbox counts as ready, while a request that does not parse is
// refused with the session named.
asio::awaitable<Result<void>> sandbox_image_ready(std::string sid, std::optional<Json> value, bool may_pull) {
    SandboxParse parsed = sandbox_spec_with_default(value);
    if (auto* e = std::get_if<SandboxError>(&parsed)) co_return fail(launch_refusal(sid, *e));
    if (!std::holds_alternative<SandboxSpec>(parsed)) co_return Result<void>{};
    SandboxSpec wanted = std::get<SandboxSpec>(std::move(parsed));
    // The mounts are judged against what the engine keeps: its answers are asked for now, beside
    // the image check, rather than after it.
    if (!wanted.mounts.empty()) sandbox_engine_state_warm();
    if (auto present = co_await sandbox_image_present(std::move(wanted), may_pull); !present)
        co_return fail(launch_refusal(sid, present.error()));
    co_return Result<void>{};
}

// Nothing is returned both for no sandbox and for a request that does not parse, so this cannot
// serve to validate one. The text is given as written in the plan, and "0" stands for no limit.
std::optional<std::string> sandbox_memory_cap(const std::optional<Json>& value) {
    SandboxParse parsed = sandbox_spec_with_default(value);
    if (auto* s = std::get_if<SandboxSpec>(&parsed)) return s->memory;
    return std::nullopt;
}

}  // namespace tarn::hosting
