#include "sandbox/egress.hpp"

#include <netdb.h>

#include <algorithm>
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
#include "foundation/ids/project.hpp"
#include "sandbox/docker.hpp"
#include "sandbox/imagesledger.hpp"
#include "platform/files.hpp"
#include "session/life/sandboxsweep.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

using EgressKind = SandboxError::Kind;
using EgressOutcome = std::expected<std::string, SandboxError>;
using EgressRun = std::expected<DockerOutput, SandboxError>;

constexpr int kEgressRunningChecks = 20;
constexpr auto kEgressRunningPause = std::chrono::milliseconds(150);
// 10.213.0.0/16 in /29s: a gateway, the session, its sidecar and room to spare.
constexpr uint32_t kEgressPoolBase = (10u << 24) | (213u << 16);
constexpr uint32_t kEgressPoolSlots = 1u << 13;
// Subnets a create tries before it says the pool is used up around its slot.
constexpr unsigned kEgressSubnetTries = 16;
constexpr std::string_view kEgressNetworksFormat = "{{range $k, $v := .NetworkSettings.Networks}}{{$k}} {{end}}";
constexpr std::string_view kEgressMembersFormat = "{{range $k, $v := .Containers}}{{$v.Name}} {{end}}";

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

// Whether the engine refused a create for its subnet (Docker: "Pool overlaps"; podman: "subnet …
// is already used"), so that the next subnet may be tried.
bool egress_subnet_taken(std::string_view err) {
    const std::string lower = to_lower_ascii(err);
    return lower.find("overlap") != std::string::npos || lower.find("already used") != std::string::npos ||
           lower.find("subnet") != std::string::npos;
}

// The session network exists, made here when it did not: internal, labelled for the sweep and
// `reset`, on a subnet of its own.
asio::awaitable<std::optional<SandboxError>> egress_network_ensure(const std::string& network,
                                                                  const std::string& session_id) {
    std::vector<std::string> inspect{"network", "inspect", network};
    auto exists = co_await egress_docker(inspect);
    if (!exists) co_return exists.error();
    if (exists->success) co_return std::nullopt;
    std::string detail;
    for (unsigned attempt = 0; attempt < kEgressSubnetTries; ++attempt) {
        std::vector<std::string> create{"network", "create", "--internal", "--subnet",
                                        sandbox_network_subnet(network, attempt)};
        for (auto& label : sandbox_container_labels("net", session_id)) create.push_back(std::move(label));
        create.push_back(network);
        auto created = co_await egress_docker(std::move(create));
        if (!created) co_return created.error();
        if (created->success) co_return std::nullopt;
        // Another set-up of the same session may have made it meanwhile.
        auto again = co_await egress_docker(inspect);
        if (!again) co_return again.error();
        if (again->success) co_return std::nullopt;
        detail = command_failure_detail(created->err);
        if (!egress_subnet_taken(created->err)) break;
        if (attempt + 1 == kEgressSubnetTries)
            detail = fmt::format("{}; {} subnets of 10.213.0.0/16 tried, every one in use — remove the networks of "
                                 "sessions that are gone (`tarn sandbox reset`) or stop some sandboxed sessions",
                                 detail, kEgressSubnetTries);
    }
    co_return egress_refusal(fmt::format(
        "could not create the `{}` network ({}). Without it a sandboxed agent has no way to reach a model, and this "
        "daemon will not give it the open internet instead.",
        network, detail));
}

// The networks a container is attached to; nothing when it cannot be inspected.
asio::awaitable<std::expected<std::optional<std::vector<std::string>>, SandboxError>> egress_networks_of(
    const std::string& container) {
    std::vector<std::string> args{"inspect", "-f", std::string(kEgressNetworksFormat), container};
    auto on = co_await egress_docker(std::move(args));
    if (!on) co_return std::unexpected(on.error());
    if (!on->success) co_return std::nullopt;
    co_return split_whitespace(on->out);
}

// Attaches the sidecar to the session's network; true when it is on it afterwards. The engines
// word a second connect differently (Docker "already exists", podman "already connected"), so the
// sidecar's own networks settle it.
asio::awaitable<std::expected<bool, SandboxError>> egress_attach(const std::string& network, const std::string& sidecar,
                                                                 std::string& detail) {
    std::vector<std::string> connect{"network", "connect", network, sidecar};
    auto attached = co_await egress_docker(std::move(connect));
    if (!attached) co_return std::unexpected(attached.error());
    if (attached->success) co_return true;
    detail = command_failure_detail(attached->err);
    auto nets = co_await egress_networks_of(sidecar);
    if (!nets) co_return std::unexpected(nets.error());
    co_return *nets && std::find(nets->value().begin(), nets->value().end(), network) != nets->value().end();
}

// The names of the containers on a network; nothing when there is no such network.
asio::awaitable<Result<std::optional<std::vector<std::string>>>> egress_members(const std::string& network) {
    std::vector<std::string> args{"network", "inspect", "-f", std::string(kEgressMembersFormat), network};
    auto members = co_await docker_output(std::move(args));
    if (!members) co_return fail(members.error());
    if (!members->success) co_return std::nullopt;
    co_return split_whitespace(members->out);
}

// Takes a container off a session's network. A sidecar then on no session's network serves no
// one (a retired credential's, or one replaced by a session's new credential) and goes too.
asio::awaitable<void> egress_detach(const std::string& network, const std::string& member) {
    std::vector<std::string> disconnect{"network", "disconnect", "-f", network, member};
    (void)co_await docker_output(std::move(disconnect));
    if (!member.starts_with(kSandboxProxyContainerBase)) co_return;
    std::vector<std::string> nets_args{"inspect", "-f", std::string(kEgressNetworksFormat), member};
    auto nets = co_await docker_output(std::move(nets_args));
    if (!nets || !nets->success) co_return;
    const std::string session_networks = session::sandbox_session_network("");
    for (const auto& n : split_whitespace(nets->out))
        if (n != network && n.starts_with(session_networks)) co_return;
    std::vector<std::string> retire{"rm", "-f", member};
    (void)co_await docker_output(std::move(retire));
}

}  // namespace

std::string sandbox_network_subnet(std::string_view network, unsigned attempt) {
    const uint32_t slot = uint32_t((fnv1a64(network) + attempt) % kEgressPoolSlots);
    const uint32_t base = kEgressPoolBase + slot * 8;
    return fmt::format("{}.{}.{}.{}/29", base >> 24, (base >> 16) & 0xff, (base >> 8) & 0xff, base & 0xff);
}

asio::awaitable<std::string> sandbox_session_network_remove(std::string session_id) {
    const std::string network = session::sandbox_session_network(session_id);
    auto members = co_await egress_members(network);
    if (!members) co_return members.error().message;
    if (!*members) co_return std::string();  // no such network: nothing to remove
    for (const auto& member : **members) co_await egress_detach(network, member);
    std::vector<std::string> remove{"network", "rm", network};
    auto removed = co_await docker_output(std::move(remove));
    if (!removed) co_return removed.error().message;
    if (!removed->success && to_lower_ascii(removed->err).find("not found") == std::string::npos)
        co_return fmt::format("network {}: {}", network, command_failure_detail(removed->err));
    co_return std::string();
}

asio::awaitable<EgressOutcome> ensure_sandbox_egress(std::string upstream, std::optional<ModelCredential> credential,
                                                     bool allow_private, std::string session_id) {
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

    const std::string network = session::sandbox_session_network(session_id);
    const std::string identity = sandbox_proxy_identity(upstream, credential);
    const std::string sidecar = sandbox_proxy_container(identity);

    // 2. The session's network, with nothing on it but this identity's sidecar: what an earlier run
    // of the session left there (its old container, the sidecar of a credential it no longer uses)
    // is taken off, so the network is repaired rather than trusted.
    if (auto failed = co_await egress_network_ensure(network, session_id)) co_return std::unexpected(*failed);
    auto members = co_await egress_members(network);
    if (!members) co_return std::unexpected(SandboxError{EgressKind::runtime_not_responding, members.error().message, {}, {}});
    if (*members)
        for (const auto& member : **members)
            if (member != sidecar) co_await egress_detach(network, member);

    // 3. Configuration, rewritten on every set-up.
    const fs::path dir = sandbox_proxy_config_dir(identity);
    const std::string text = sandbox_proxy_config_text(upstream, credential);
    auto write = [dir, text] { return egress_write_config(dir, text); };
    if (auto failed = co_await run_blocking(std::move(write))) co_return std::unexpected(*failed);
    const fs::path config = dir / "nginx.conf";

    // 4. Sidecar check: running with this identity's label, and attachable to the session's network.
    std::vector<std::string> check{"inspect", "-f", R"({{.State.Running}} {{index .Config.Labels "tarnkit.upstream"}})",
                                   sidecar};
    auto current = co_await egress_docker(std::move(check));
    if (!current) co_return std::unexpected(current.error());
    std::string detail;
    if (current->success && current->out == "true " + identity) {
        auto on = co_await egress_attach(network, sidecar, detail);
        if (!on) co_return std::unexpected(on.error());
        if (*on) co_return sandbox_proxy_url(identity);
    }
    if (current->success) {
        // A stopped sidecar, one whose label was changed by hand, or one that would not attach: made
        // again from this set-up.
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
    auto on = co_await egress_attach(network, sidecar, detail);
    if (!on) co_return std::unexpected(on.error());
    if (!*on)
        co_return std::unexpected(egress_refusal(fmt::format(
            "the model-proxy sidecar is not on `{}` ({}), so a sandboxed agent could not reach a model. Refusing "
            "rather than widening the network.",
            network, detail)));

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
