#include "sandbox/egress.hpp"

#include <netdb.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "sandbox/docker.hpp"
#include "sandbox/imagesledger.hpp"
#include "platform/files.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

using EgressKind = SandboxError::Kind;
using EgressOutcome = std::expected<std::string, SandboxError>;
using EgressRun = std::expected<DockerOutput, SandboxError>;

constexpr int kEgressRunningChecks = 20;
constexpr auto kEgressRunningPause = std::chrono::milliseconds(150);

SandboxError egress_refusal(std::string message) { return SandboxError{EgressKind::network_unavailable, std::move(message), {}, {}}; }

// A call that could not run or passed its deadline ends the set-up; a finished one is handed back
// whatever its exit status.
asio::awaitable<EgressRun> egress_docker(std::vector<std::string> args) {
    auto r = co_await docker_output(std::move(args));
    if (!r) co_return std::unexpected(SandboxError{EgressKind::runtime_not_responding, r.error().message, {}, {}});
    co_return std::move(*r);
}

// The host's addresses, or none when it does not resolve (not an error here: the sidecar then
// fails to reach it, which is no leak).
std::vector<std::string> egress_resolve(const std::string& host, const char* port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port, &hints, &found) != 0) return {};
    std::vector<sockaddr_storage> addrs;
    for (auto* a = found; a; a = a->ai_next) {
        sockaddr_storage s{};
        std::memcpy(&s, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof s));
        addrs.push_back(s);
    }
    ::freeaddrinfo(found);
    return resolved_addresses(addrs);
}

// Writes the configuration under its temporary name (0600) and renames it into place.
std::optional<SandboxError> egress_write_config(const fs::path& dir, const std::string& text) {
    if (auto made = plat::create_private_dir_all(dir, "the proxy config directory"); !made)
        return egress_refusal(fmt::format("{}: {}", dir.string(), made.error().message));
    const fs::path temp = sandbox_proxy_config_temp_name(dir);
    if (auto w = plat::write_private_file(temp, text); !w) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return egress_refusal(fmt::format("writing the proxy config {}: {}", temp.string(), w.error().message));
    }
    const fs::path target = dir / "nginx.conf";
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return egress_refusal(fmt::format("publishing the proxy config {}: {}", target.string(), ec.message()));
    }
    return std::nullopt;
}

}  // namespace

asio::awaitable<EgressOutcome> ensure_sandbox_egress(std::string upstream, std::optional<ModelCredential> credential,
                                                     bool allow_private) {
    // Both are written into nginx directives: a value that could end one or open another is
    // refused before anything runs or is written.
    if (!sandbox_proxy_value_safe(upstream) || (credential && !sandbox_proxy_value_safe(credential->value)))
        co_return std::unexpected(egress_refusal(
            "the model endpoint (or its credential) holds characters that would change the proxy's configuration; "
            "refusing rather than writing it"));

    // 1. Private upstream.
    if (!allow_private) {
        const std::string host = url_host(upstream);
        const char* port = upstream.starts_with("http://") ? "80" : "443";
        auto resolve = [host, port] { return egress_resolve(host, port); };
        const std::vector<std::string> addresses = co_await run_blocking(std::move(resolve));
        if (auto priv = first_private_address(addresses))
            co_return std::unexpected(egress_refusal(fmt::format(
                "the configured model endpoint `{}` resolves to the private address {}. The sandbox's proxy sits on a "
                "network that can reach your LAN, so this has to be a decision rather than an accident: set "
                "`allowPrivateUpstream: true` in the sandbox config if a self-hosted model on this network is what "
                "you meant.",
                upstream, *priv)));
    }

    const std::string network(kSandboxNetworkName);
    const std::string identity = sandbox_proxy_identity(upstream, credential);
    const std::string sidecar = sandbox_proxy_container(identity);

    // 2. Network.
    std::vector<std::string> net_inspect{"network", "inspect", network};
    auto exists = co_await egress_docker(net_inspect);
    if (!exists) co_return std::unexpected(exists.error());
    if (!exists->success) {
        std::vector<std::string> create{"network", "create", "--internal"};
        const std::optional<std::string> no_session;
        for (auto& label : sandbox_container_labels("net", no_session)) create.push_back(std::move(label));
        create.push_back(network);
        auto created = co_await egress_docker(std::move(create));
        if (!created) co_return std::unexpected(created.error());
        if (!created->success) {
            auto again = co_await egress_docker(net_inspect);
            if (!again) co_return std::unexpected(again.error());
            if (!again->success)
                co_return std::unexpected(egress_refusal(fmt::format(
                    "could not create the `{}` network ({}). Without it a sandboxed agent has no way to reach a model, "
                    "and this daemon will not give it the open internet instead.",
                    network, command_failure_detail(created->err))));
        }
    }

    // 3. Configuration, rewritten on every set-up.
    const fs::path dir = sandbox_proxy_config_dir(identity);
    const std::string text = sandbox_proxy_config_text(upstream, credential);
    auto write = [dir, text] { return egress_write_config(dir, text); };
    if (auto failed = co_await run_blocking(std::move(write))) co_return std::unexpected(*failed);
    const fs::path config = dir / "nginx.conf";

    // 4. Sidecar check.
    std::vector<std::string> check{"inspect", "-f", R"({{.State.Running}} {{index .Config.Labels "tarnkit.upstream"}})",
                                   sidecar};
    auto current = co_await egress_docker(std::move(check));
    if (!current) co_return std::unexpected(current.error());
    if (current->success && current->out == "true " + identity) co_return sandbox_proxy_url(identity);
    if (current->success) {
        // A stopped sidecar, or one whose label was changed by hand: made again from this set-up.
        std::vector<std::string> remove{"rm", "-f", sidecar};
        co_await egress_docker(std::move(remove));  // a failed removal shows in the run that follows
    }

    // 5. Sidecar image.
    const std::string image(kSandboxProxyImage);
    std::vector<std::string> image_check{"image", "inspect", image};
    auto present = co_await egress_docker(std::move(image_check));
    if (!present) co_return std::unexpected(present.error());
    if (!present->success) {
        std::vector<std::string> pull{"pull", image};
        auto pulled = co_await docker_output_within(std::move(pull), kDockerPullTimeoutSecs);
        if (!pulled) co_return std::unexpected(SandboxError{EgressKind::runtime_not_responding, pulled.error().message, {}, {}});
        if (!pulled->success)
            co_return std::unexpected(SandboxError{
                EgressKind::runtime_not_responding, fmt::format("could not pull {} (the egress proxy): {}", image, pulled->err), {}, {}});
        auto record = [image] { sandbox_image_record_pull(image, now_ms()); };
        co_await run_blocking(std::move(record));
    }

    // 6. Start.
    std::vector<std::string> run{"run",        "-d",
                                 "--name",     sidecar,
                                 "--restart",  "unless-stopped",
                                 "--network",  "bridge",
                                 "--label",    "tarnkit.upstream=" + identity,
                                 "--security-opt", "no-new-privileges",
                                 "-v",         config.string() + ":/etc/nginx/nginx.conf:ro"};
    const std::optional<std::string> no_session;
    for (auto& label : sandbox_container_labels("proxy", no_session)) run.push_back(std::move(label));
    run.push_back(image);
    const std::vector<std::string> running_check{"inspect", "-f", "{{.State.Running}}", sidecar};
    auto started = co_await egress_docker(std::move(run));
    if (!started) co_return std::unexpected(started.error());
    if (!started->success) {
        auto raced = co_await egress_docker(running_check);
        if (!raced) co_return std::unexpected(raced.error());
        if (!(raced->success && raced->out == "true"))
            co_return std::unexpected(egress_refusal(fmt::format(
                "could not start the model-proxy sidecar ({}). A sandboxed session will NOT be started with the open "
                "internet instead.",
                command_failure_detail(started->err))));
    }

    // 7. Attach.
    std::vector<std::string> connect{"network", "connect", network, sidecar};
    auto attached = co_await egress_docker(std::move(connect));
    if (!attached) co_return std::unexpected(attached.error());
    if (!attached->success && attached->err.find("already exists") == std::string::npos) {
        std::vector<std::string> nets{"inspect", "-f", "{{range $k, $v := .NetworkSettings.Networks}}{{$k}} {{end}}",
                                      sidecar};
        auto on = co_await egress_docker(std::move(nets));
        if (!on) co_return std::unexpected(on.error());
        bool found = false;
        for (const auto& word : split_whitespace(on->out)) found = found || word == network;
        if (!(on->success && found))
            co_return std::unexpected(egress_refusal(fmt::format(
                "the model-proxy sidecar is not on `{}` ({}), so a sandboxed agent could not reach a model. Refusing "
                "rather than widening the network.",
                network, command_failure_detail(attached->err))));
    }

    // 8. Wait until running.
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < kEgressRunningChecks; ++i) {
        auto up = co_await egress_docker(running_check);
        if (!up) co_return std::unexpected(up.error());
        if (up->success && up->out == "true") co_return sandbox_proxy_url(identity);
        if (i + 1 == kEgressRunningChecks) break;
        asio::steady_timer pause(executor, kEgressRunningPause);
        co_await pause.async_wait(asio::use_awaitable);
    }
    std::vector<std::string> logs{"logs", "--tail", "5", sidecar};
    auto words = co_await egress_docker(std::move(logs));
    if (!words) co_return std::unexpected(words.error());
    const std::string& said = words->out.empty() ? words->err : words->out;
    co_return std::unexpected(egress_refusal(
        fmt::format("the model-proxy sidecar did not stay up. Its last words: {}", command_failure_detail(said))));
}

}  // namespace tarn::hosting
