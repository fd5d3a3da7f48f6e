#include "sandbox/docker.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "sandbox/egress/egress.hpp"
#include "sandbox/upkeep/imagesledger.hpp"
#include "sandbox/run/launch.hpp"
#include "platform/process.hpp"
#include "session/life/sandboxsweep.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

constexpr size_t kDetailChars = 300;

std::string decoded(std::string_view bytes) { return std::string(trim(utf8_lossy(bytes))); }

bool blank_env(const char* name) {
    const char* v = std::getenv(name);
    return !v || trim(v).empty();
}

class HostingRuntime final : public session::SandboxRuntime {
public:
    asio::awaitable<Result<DockerOutput>> docker(std::vector<std::string> args, std::chrono::seconds limit) override {
        co_return co_await docker_output_within(std::move(args), uint32_t(limit.count()));
    }
    // The session's relay goes with its container, also when the container already went (--rm).
    asio::awaitable<bool> remove_container(std::string session_id) override {
        const bool removed = co_await sandbox_remove_container(session_id);
        if (auto left = co_await sandbox_session_route_remove(session_id); !left.empty())
            log_line(fmt::format("[tarnkit:sandbox] could not remove the relay of session {}: {}", session_id, left));
        co_return removed;
    }
    asio::awaitable<std::vector<std::string>> sweep_routes() override {
        co_return co_await sandbox_routes_sweep(std::chrono::seconds(0));
    }
    bool names_sandbox(const std::optional<Json>& value) override {
        return std::holds_alternative<SandboxSpec>(sandbox_spec_with_default(value));
    }
    std::optional<std::string> memory_cap(const std::optional<Json>& value) override { return sandbox_memory_cap(value); }
    asio::awaitable<Result<void>> image_ready(std::string session_id, std::optional<Json> value,
                                              bool may_pull) override {
        co_return co_await sandbox_image_ready(std::move(session_id), std::move(value), may_pull);
    }
    asio::awaitable<Result<std::shared_ptr<session::SandboxLaunch>>> launch(std::string session_id,
                                                                           std::string directory,
                                                                           std::filesystem::path mailbox,
                                                                           std::optional<Json> value,
                                                                           bool may_pull) override {
        co_return co_await sandbox_launch_begin(std::move(session_id), std::move(directory), std::move(mailbox),
                                                std::move(value), may_pull);
    }
};

}  // namespace

std::optional<std::string> docker_host_override() {
    if (!blank_env("DOCKER_HOST")) return std::nullopt;
    std::error_code ec;
    if (fs::exists("/var/run/docker.sock", ec)) return std::nullopt;
    // A blank XDG_RUNTIME_DIR would name a socket relative to wherever the daemon happens to run.
    if (blank_env("XDG_RUNTIME_DIR")) return std::nullopt;
    const fs::path sock = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "docker.sock";
    if (!fs::exists(sock, ec)) return std::nullopt;
    return "unix://" + sock.string();
}

asio::awaitable<Result<DockerOutput>> engine_output_within(std::string program, std::vector<std::string> args,
                                                          uint32_t timeout_secs) {
    std::string shown = program;
    for (const auto& a : args) shown += " " + a;
    const char* path = std::getenv("PATH");
    std::optional<std::string> path_var;
    if (path) path_var = path;
    if (!plat::find_program(program, path_var))
        co_return fail(Error(fmt::format("cannot run {}: not found on PATH", program), ENOENT));

    plat::SpawnOptions opts;
    opts.argv.push_back(program);
    for (auto& a : args) opts.argv.push_back(std::move(a));
    if (auto host = docker_host_override()) opts.env["DOCKER_HOST"] = *host;
    plat::CaptureOptions copts;  // no input: standard input is /dev/null
    copts.timeout = std::chrono::seconds(timeout_secs);
    copts.grace = std::chrono::seconds(1);
    auto run = co_await plat::async_run_capture(std::move(opts), copts);
    if (!run) co_return fail(run.error());
    if (run->timed_out)
        co_return fail(Error(fmt::format("`{}` did not answer within {}s (daemon wedged?)", shown, timeout_secs), ETIMEDOUT));
    co_return DockerOutput{decoded(run->out), decoded(run->err), run->status.success()};
}

asio::awaitable<Result<DockerOutput>> docker_output_within(std::vector<std::string> args, uint32_t timeout_secs) {
    co_return co_await engine_output_within("docker", std::move(args), timeout_secs);
}

asio::awaitable<Result<DockerOutput>> docker_output(std::vector<std::string> args) {
    co_return co_await docker_output_within(std::move(args), kDockerTimeoutSecs);
}

std::string command_failure_detail(std::string_view text) {
    for (const auto& line : split(text, '\n')) {
        auto t = trim(line);
        if (!t.empty()) return std::string(utf8_prefix(t, kDetailChars));
    }
    return "no detail";
}

namespace {

using VersionChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<DockerOutput>)>;

std::mutex g_seen_mu;
std::optional<std::string> g_version_seen;
// Image to the `Config.Entrypoint` its check's inspect read, and when.
std::map<std::string, std::pair<Json, std::chrono::steady_clock::time_point>> g_entrypoints_seen;
constexpr std::chrono::seconds kEntrypointSeenFor{60};

// Keeps what a successful `image inspect` says of the image's entrypoint for the start's holder.
void image_inspect_keep(const std::string& image, std::string_view out) {
    auto parsed = json_parse(out);
    if (!parsed || !parsed->is_array() || parsed->size() != 1 || !(*parsed)[0].is_object()) return;
    const Json& first = (*parsed)[0];
    Json entrypoint = nullptr;
    if (auto config = first.find("Config"); config != first.end() && config->is_object())
        if (auto e = config->find("Entrypoint"); e != config->end()) entrypoint = *e;
    std::lock_guard lock(g_seen_mu);
    g_entrypoints_seen.insert_or_assign(image, std::pair{std::move(entrypoint), std::chrono::steady_clock::now()});
}

// The runtime's `version` answer, handed on through `to`; a good one is remembered in `answered`,
// and `asking` is cleared once it is in.
asio::awaitable<void> engine_version_asked(std::shared_ptr<VersionChannel> to, std::atomic<bool>* answered,
                                           std::atomic<bool>* asking) {
    std::vector<std::string> version_args{"version", "--format", "{{.Server.Version}}"};
    Result<DockerOutput> got = co_await docker_output(std::move(version_args));
    if (got && got->success) {
        answered->store(true);
        std::lock_guard lock(g_seen_mu);
        g_version_seen = got->out;
    }
    asking->store(false);
    (void)to->try_send(boost::system::error_code{}, std::move(got));
}

}  // namespace

asio::awaitable<SandboxStep> sandbox_image_ensure(std::string program, SandboxSpec wanted, bool pull,
                                                  bool engine_known) {
    using K = SandboxError::Kind;
    // Whether the runtime has answered `version` in this process; a failure below clears it, so
    // the next start (and this one, at once) asks again.
    static std::atomic<bool> answered{false};
    // Whether a start's question is still on its way: a start meanwhile does not ask again unless it
    // must wait for the answer itself (its image was not found).
    static std::atomic<bool> asking{false};
    const bool trusted = engine_known && answered.load();
    // A session start's first check asks for the version and looks for the image side by side: an
    // image found proves the runtime answers, so the start goes on without waiting for the slower
    // version answer, which is kept when it comes. A look that finds nothing waits for it, and a
    // runtime that did not answer is reported as such, as when the two are asked one after the
    // other (as every check that keeps nothing does).
    std::shared_ptr<VersionChannel> version;
    std::optional<Result<DockerOutput>> asked;
    auto version_refusal = [&program](const Result<DockerOutput>& got) -> std::optional<SandboxError> {
        if (!got && got.error().os_code == ENOENT)
            return SandboxError{K::runtime_not_installed, program + " not found on PATH", {}, {}};
        if (!got) return SandboxError{K::runtime_not_responding, got.error().message, {}, {}};
        if (!got->success) return SandboxError{K::runtime_not_responding, command_failure_detail(got->err), {}, {}};
        return std::nullopt;
    };
    auto ask = [&version](const asio::any_io_executor& ex) {
        version = std::make_shared<VersionChannel>(ex, 1);
        asking.store(true);
        asio::co_spawn(ex, engine_version_asked(version, &answered, &asking), asio::detached);
    };
    if (!trusted && (!engine_known || !asking.load())) {
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        ask(ex);
        if (!engine_known) {
            auto [ec, got] = co_await version->async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return std::unexpected(SandboxError{K::runtime_not_responding, ec.message(), {}, {}});
            if (auto refused = version_refusal(got)) co_return std::unexpected(std::move(*refused));
            asked = std::move(got);
        }
    }

    std::vector<std::string> inspect_args{"image", "inspect", wanted.image};
    auto inspect = co_await docker_output(std::move(inspect_args));
    if (inspect && inspect->success) {
        image_inspect_keep(wanted.image, inspect->out);
        auto record = [image = wanted.image] { sandbox_image_record_use(image, now_ms()); };
        co_await run_blocking(std::move(record));
        co_return SandboxStep{};
    }
    if (trusted) {
        // The runtime may have gone since it answered: the whole check again, as a first one.
        answered.store(false);
        co_return co_await sandbox_image_ensure(std::move(program), std::move(wanted), pull, false);
    }
    if (!asked) {
        if (!version) {
            const asio::any_io_executor ex = co_await asio::this_coro::executor;
            ask(ex);
        }
        auto [ec, got] = co_await version->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(SandboxError{K::runtime_not_responding, ec.message(), {}, {}});
        if (auto refused = version_refusal(got)) co_return std::unexpected(std::move(*refused));
    }
    if (!pull) co_return std::unexpected(SandboxError{K::image_missing, {}, wanted.image, "not present locally"});
    std::vector<std::string> pull_args{"pull", wanted.image};
    auto pulled = co_await docker_output_within(std::move(pull_args), kDockerPullTimeoutSecs);
    if (!pulled) co_return std::unexpected(SandboxError{K::image_missing, {}, wanted.image, pulled.error().message});
    if (!pulled->success)
        co_return std::unexpected(SandboxError{K::image_missing, {}, wanted.image, command_failure_detail(pulled->err)});
    auto record = [image = wanted.image] { sandbox_image_record_pull(image, now_ms()); };
    co_await run_blocking(std::move(record));
    co_return SandboxStep{};
}

asio::awaitable<SandboxStep> sandbox_image_present(SandboxSpec wanted, bool may_pull) {
    std::string program = "docker";
    co_return co_await sandbox_image_ensure(std::move(program), std::move(wanted), may_pull, true);
}

asio::awaitable<bool> sandbox_remove_container(std::string session_id) {
    const std::string name = session::sandbox_container_name(session_id);
    std::vector<std::string> args{"rm", "-f", name};
    auto r = co_await docker_output(std::move(args));
    if (!r) {
        log_line(fmt::format("[tarnkit:sandbox] could not remove container {}: {}", name, r.error().message));
        co_return false;
    }
    co_return r->success && !r->out.empty();
}

std::optional<std::string> docker_version_seen() {
    std::lock_guard lock(g_seen_mu);
    return g_version_seen;
}

std::optional<Json> sandbox_image_entrypoint_seen(const std::string& image) {
    std::lock_guard lock(g_seen_mu);
    auto it = g_entrypoints_seen.find(image);
    if (it == g_entrypoints_seen.end()) return std::nullopt;
    auto [entrypoint, at] = std::move(it->second);
    g_entrypoints_seen.erase(it);
    if (std::chrono::steady_clock::now() - at > kEntrypointSeenFor) return std::nullopt;
    return std::move(entrypoint);
}

void sandbox_runtime_install() { session::sandbox_runtime_set(std::make_shared<HostingRuntime>()); }

}  // namespace tarn::hosting
