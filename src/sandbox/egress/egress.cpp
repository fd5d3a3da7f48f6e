#include "sandbox/egress/egress.hpp"

#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <filesystem>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/ids/machine.hpp"
#include "sandbox/docker.hpp"
#include "sandbox/egress/routehold.hpp"
#include "sandbox/upkeep/imagesledger.hpp"
#include "platform/files.hpp"
#include "session/life/sandboxsweep.hpp"
#include "session/tables.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

using EgressKind = SandboxError::Kind;
using EgressOutcome = std::expected<std::string, SandboxError>;
using EgressRun = std::expected<DockerOutput, SandboxError>;

constexpr int kEgressRunningChecks = 20;
constexpr auto kEgressRunningPause = std::chrono::milliseconds(150);
constexpr std::string_view kEgressMembersFormat = "{{range $k, $v := .Containers}}{{$v.Name}} {{end}}";
// The label a relay names its sidecar with.
constexpr std::string_view kEgressRelayLabel = "tarnkit.sidecar";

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

// Writes `name` in `dir` under a temporary name and renames it into place: 0600 for the sidecar's
// configuration (it holds the credential), 0644 for the relay's (read by its unprivileged nginx).
std::optional<SandboxError> egress_write_config(const fs::path& dir, const std::string& name, const std::string& text,
                                                bool readable) {
    if (auto made = plat::create_private_dir_all(dir, "the proxy config directory"); !made)
        return egress_refusal(fmt::format("{}: {}", dir.string(), made.error().message));
    const fs::path temp = sandbox_proxy_config_temp_name(dir);
    std::error_code ec;
    if (auto w = plat::write_private_file(temp, text); !w) {
        fs::remove(temp, ec);
        return egress_refusal(fmt::format("writing the proxy config {}: {}", temp.string(), w.error().message));
    }
    if (readable) fs::permissions(temp, fs::perms(0644), fs::perm_options::replace, ec);
    const fs::path target = dir / name;
    if (!ec) fs::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return egress_refusal(fmt::format("publishing the proxy config {}: {}", target.string(), ec.message()));
    }
    return std::nullopt;
}

// The socket folder: 0711, so the relay's unprivileged nginx reaches the socket (0666, made by the
// sidecar's nginx) without listing the folder; its parent stays 0700 to every other local user.
std::optional<SandboxError> egress_socket_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directory(dir, ec);
    if (!ec && fs::symlink_status(dir, ec).type() != fs::file_type::directory)
        return egress_refusal(fmt::format("{}: is not a directory (a link is not followed)", dir.string()));
    if (!ec) fs::permissions(dir, fs::perms(0711), fs::perm_options::replace, ec);
    if (ec) return egress_refusal(fmt::format("{}: {}", dir.string(), ec.message()));
    return std::nullopt;
}

bool egress_socket_present(const fs::path& dir) {
    std::error_code ec;
    return fs::symlink_status(dir / std::string(kSandboxProxySocketName), ec).type() == fs::file_type::socket;
}

// The names of the containers on a network; nothing when there is no such network.
asio::awaitable<Result<std::optional<std::vector<std::string>>>> egress_members(const std::string& network) {
    std::vector<std::string> args{"network", "inspect", "-f", std::string(kEgressMembersFormat), network};
    auto members = co_await docker_output(std::move(args));
    if (!members) co_return fail(members.error());
    if (!members->success) co_return std::nullopt;
    co_return split_whitespace(members->out);
}

// The sidecar a relay forwards to, from its label; nothing when there is no such relay.
asio::awaitable<std::optional<std::string>> egress_relay_sidecar(const std::string& relay) {
    std::vector<std::string> args{"inspect", "-f", fmt::format(R"({{{{index .Config.Labels "{}"}}}})", kEgressRelayLabel),
                                  relay};
    auto label = co_await docker_output(std::move(args));
    if (!label || !label->success) co_return std::nullopt;
    co_return std::string(trim(label->out));
}

// One set-up or retirement of a sidecar at a time, by its name: a session's removal that finds no
// relay naming the sidecar must not remove it while another session's set-up has just kept it and
// is starting the relay that will name it. Never held while another sidecar's is taken.
session::KeyedLocks& sidecar_locks() {
    static session::KeyedLocks locks;
    return locks;
}

// Removes a sidecar that no relay names any more: it serves no session (a retired credential's,
// or one replaced by a session's new credential). The doctor's relay stays, and with it its sidecar.
// The relays that name the sidecar; nothing when the runtime could not say.
asio::awaitable<std::optional<std::vector<std::string>>> egress_sidecar_users(const std::string& sidecar) {
    std::vector<std::string> users{"ps", "-a", "--filter", fmt::format("label={}={}", kEgressRelayLabel, sidecar),
                                   "--format", "{{.Names}}"};
    auto listed = co_await docker_output(std::move(users));
    if (!listed || !listed->success) co_return std::nullopt;
    co_return split_whitespace(listed->out);
}

asio::awaitable<bool> egress_retire_unused(const std::string& sidecar) {
    if (!sidecar.starts_with(kSandboxProxyContainerBase)) co_return false;
    auto held = co_await sidecar_locks().lock(sidecar);
    auto across = co_await sandbox_sidecar_try_lock(sidecar);
    if (!across) co_return false;  // another process is at it: the sidecar stays for the next sweep
    auto users = co_await egress_sidecar_users(sidecar);
    bool retired = false;
    if (users && users->empty()) {
        std::vector<std::string> retire{"rm", "-f", sidecar};
        auto gone = co_await docker_output(std::move(retire));
        retired = gone && gone->success && !gone->out.empty();
    }
    // Let go before this process's own lock, which a set-up after it takes next.
    co_await across->release();
    co_return retired;
}

// The container's creation time in Unix milliseconds; nothing when it cannot be inspected.
asio::awaitable<std::optional<uint64_t>> egress_created_ms(const std::string& container) {
    std::vector<std::string> args{"inspect", "-f", "{{.Created}}", container};
    auto created = co_await docker_output(std::move(args));
    if (!created || !created->success) co_return std::nullopt;
    co_return docker_time_ms(trim(created->out));
}

// The names `ps -a` lists for the filters; nothing when the runtime could not be asked.
asio::awaitable<std::optional<std::vector<std::string>>> egress_listed(std::vector<std::string> filters) {
    std::vector<std::string> args{"ps", "-a"};
    for (auto& f : filters) {
        args.emplace_back("--filter");
        args.push_back(std::move(f));
    }
    args.emplace_back("--format");
    args.emplace_back("{{.Names}}");
    auto listed = co_await docker_output(std::move(args));
    if (!listed || !listed->success) co_return std::nullopt;
    co_return split_whitespace(listed->out);
}

// The session's network an older build made: its members taken off, then the network removed.
asio::awaitable<std::string> egress_legacy_network_remove(const std::string& session_id) {
    const std::string network = session::sandbox_session_network(session_id);
    auto members = co_await egress_members(network);
    if (!members) co_return members.error().message;
    if (!*members) co_return std::string();  // no such network: nothing to remove
    for (const auto& member : **members) {
        std::vector<std::string> disconnect{"network", "disconnect", "-f", network, member};
        (void)co_await docker_output(std::move(disconnect));
    }
    std::vector<std::string> remove{"network", "rm", network};
    auto removed = co_await docker_output(std::move(remove));
    if (!removed) co_return removed.error().message;
    if (!removed->success && to_lower_ascii(removed->err).find("not found") == std::string::npos)
        co_return fmt::format("network {}: {}", network, command_failure_detail(removed->err));
    co_return std::string();
}

// Waits until the container runs (and, when `socket_dir` is given, its socket is there); the
// refusal carries its last words.
asio::awaitable<std::optional<SandboxError>> egress_wait_running(const std::string& container, std::string_view what,
                                                                 std::optional<fs::path> socket_dir) {
    const std::vector<std::string> running_check{"inspect", "-f", "{{.State.Running}}", container};
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < kEgressRunningChecks; ++i) {
        auto up = co_await egress_docker(running_check);
        if (!up) co_return up.error();
        if (up->success && up->out == "true" && (!socket_dir || egress_socket_present(*socket_dir))) co_return std::nullopt;
        if (i + 1 == kEgressRunningChecks) break;
        asio::steady_timer pause(executor, kEgressRunningPause);
        co_await pause.async_wait(asio::use_awaitable);
    }
    std::vector<std::string> logs{"logs", "--tail", "5", container};
    auto words = co_await egress_docker(std::move(logs));
    if (!words) co_return words.error();
    const std::string& said = words->out.empty() ? words->err : words->out;
    co_return egress_refusal(fmt::format("the {} did not stay up. Its last words: {}", what, command_failure_detail(said)));
}

// The sidecar image is here, pulled when it is not and pulling is allowed.
asio::awaitable<std::optional<SandboxError>> egress_image(bool may_pull) {
    const std::string image(kSandboxProxyImage);
    std::vector<std::string> image_check{"image", "inspect", image};
    auto present = co_await egress_docker(std::move(image_check));
    if (!present) co_return present.error();
    if (present->success) co_return std::nullopt;
    if (!may_pull)
        co_return SandboxError{EgressKind::image_missing, {}, image,
                               "not present locally, and nothing is pulled for a session of somebody outside this "
                               "workspace"};
    std::vector<std::string> pull{"pull", image};
    auto pulled = co_await docker_output_within(std::move(pull), kDockerPullTimeoutSecs);
    if (!pulled) co_return SandboxError{EgressKind::runtime_not_responding, pulled.error().message, {}, {}};
    if (!pulled->success)
        co_return SandboxError{EgressKind::runtime_not_responding,
                               fmt::format("could not pull {} (the egress proxy): {}", image, pulled->err), {}, {}};
    auto record = [image] { sandbox_image_record_pull(image, now_ms()); };
    co_await run_blocking(std::move(record));
    co_return std::nullopt;
}

// The identity's sidecar runs and listens on its socket: a running one with the identity's label
// and its socket is kept; anything else of that name is replaced.
asio::awaitable<std::optional<SandboxError>> egress_sidecar(const std::string& identity, const fs::path& config,
                                                            const fs::path& socket_dir, bool may_pull) {
    const std::string sidecar = sandbox_proxy_container(identity);
    std::vector<std::string> check{"inspect", "-f", R"({{.State.Running}} {{index .Config.Labels "tarnkit.upstream"}})",
                                   sidecar};
    auto current = co_await egress_docker(std::move(check));
    if (!current) co_return current.error();
    if (current->success && current->out == "true " + identity && egress_socket_present(socket_dir)) co_return std::nullopt;
    if (current->success) {
        // A stopped sidecar, one whose label was changed by hand, or one without its socket (an
        // older build's, listening on a network): made again from this set-up.
        std::vector<std::string> remove{"rm", "-f", sidecar};
        co_await egress_docker(std::move(remove));  // a failed removal shows in the run that follows
    }
    if (auto missing = co_await egress_image(may_pull)) co_return missing;

    // Its socket is left behind when the sidecar is killed, and nginx will not listen over it: the
    // container removes it first, which no other sidecar of this name can be using by then.
    const std::string socket = fmt::format("{}/{}", kSandboxProxySocketMount, kSandboxProxySocketName);
    std::vector<std::string> run{"run",        "-d",
                                 "--name",     sidecar,
                                 "--restart",  "unless-stopped",
                                 "--network",  "bridge",
                                 "--label",    "tarnkit.upstream=" + identity,
                                 "--security-opt", "no-new-privileges",
                                 "-v",         config.string() + ":/etc/nginx/nginx.conf:ro",
                                 "-v",         fmt::format("{}:{}", socket_dir.string(), kSandboxProxySocketMount)};
    const std::optional<std::string> no_session;
    for (auto& label : sandbox_container_labels("proxy", no_session)) run.push_back(std::move(label));
    for (std::string_view word : {std::string_view(kSandboxProxyImage), std::string_view("sh"), std::string_view("-c")})
        run.emplace_back(word);
    run.push_back(fmt::format("rm -f {} && exec nginx -g 'daemon off;'", socket));
    auto started = co_await egress_docker(std::move(run));
    if (!started) co_return started.error();
    if (!started->success) {
        std::vector<std::string> running_check{"inspect", "-f", "{{.State.Running}}", sidecar};
        auto raced = co_await egress_docker(std::move(running_check));
        if (!raced) co_return raced.error();
        if (!(raced->success && raced->out == "true"))
            co_return egress_refusal(fmt::format(
                "could not start the model-proxy sidecar ({}). A sandboxed session will NOT be started with the open "
                "internet instead.",
                command_failure_detail(started->err)));
    }
    co_return co_await egress_wait_running(sidecar, "model-proxy sidecar", socket_dir);
}

// The session's relay, started afresh: no network, unprivileged, read-only, the sidecar's socket
// folder read-only, labelled for the sweep and `reset` and with the sidecar it forwards to. The
// sidecar the old relay named, when another, goes to `before` for the caller to retire.
asio::awaitable<std::optional<SandboxError>> egress_relay(const std::string& session_id, const std::string& sidecar,
                                                          const fs::path& relay_config, const fs::path& socket_dir,
                                                          std::optional<std::string>& before) {
    const std::string relay = session::sandbox_relay_container(session_id);
    // A container an earlier start left holds the relay's namespace, and the engine refuses to
    // remove a relay while it does; the start that runs this set-up replaces that container anyway.
    std::vector<std::string> old_container{"rm", "-f", session::sandbox_container_name(session_id)};
    if (auto gone = co_await egress_docker(std::move(old_container)); !gone) co_return gone.error();
    before = co_await egress_relay_sidecar(relay);
    if (before == sidecar) before.reset();
    std::vector<std::string> old_relay{"rm", "-f", relay};
    if (auto gone = co_await egress_docker(std::move(old_relay)); !gone) co_return gone.error();

    std::vector<std::string> run{"run",           "-d",
                                 "--name",        relay,
                                 "--network",     "none",
                                 "--user",        std::string(kSandboxRelayUser),
                                 "--read-only",   "--tmpfs", "/tmp",
                                 "--cap-drop",    "ALL",
                                 "--security-opt", "no-new-privileges",
                                 "--label",       fmt::format("{}={}", kEgressRelayLabel, sidecar),
                                 "-v",            relay_config.string() + ":/etc/nginx/nginx.conf:ro",
                                 "-v",            fmt::format("{}:{}:ro", socket_dir.string(), kSandboxProxySocketMount)};
    for (auto& label : sandbox_container_labels("relay", session_id)) run.push_back(std::move(label));
    for (std::string_view word : {std::string_view(kSandboxProxyImage), std::string_view("sh"), std::string_view("-c"),
                                  std::string_view("exec nginx -g 'daemon off;'")})
        run.emplace_back(word);
    auto started = co_await egress_docker(std::move(run));
    if (!started) co_return started.error();
    if (!started->success)
        co_return egress_refusal(fmt::format(
            "could not start the sandbox's relay to its model-proxy sidecar ({}). A sandboxed session will NOT be "
            "started with the open internet instead.",
            command_failure_detail(started->err)));
    co_return co_await egress_wait_running(relay, "sandbox's relay", std::nullopt);
}

// Whether a container created at `created` is still within its grace at `now`: one whose age
// cannot be read counts as young, never as forgotten.
bool egress_young(std::optional<uint64_t> created, std::chrono::seconds within, uint64_t now) {
    const auto ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(within).count());
    return !created || *created + ms > now;
}

// Removes (or, `dry`, only judges) a relay whose session's container is gone or not running and
// whose grace has passed; true when it is gone (or would go). Run under the session's claim.
asio::awaitable<bool> egress_relay_sweep(const std::string& relay, const std::string& sid, std::chrono::seconds grace,
                                         uint64_t now, bool dry) {
    std::vector<std::string> running{"inspect", "-f", "{{.State.Running}}", session::sandbox_container_name(sid)};
    auto session_up = co_await docker_output(std::move(running));
    if (!session_up) co_return false;  // the runtime stopped answering: nothing is judged on silence
    if (session_up->success && trim(session_up->out) == "true") co_return false;
    const std::chrono::seconds within = sid == kSandboxDoctorSession ? std::max(grace, std::chrono::seconds(120)) : grace;
    if (within.count() > 0 && egress_young(co_await egress_created_ms(relay), within, now)) co_return false;
    if (dry) co_return true;
    // A stopped container of the session still holds the relay's namespace.
    if (session_up->success) (void)co_await sandbox_remove_container(sid);
    std::vector<std::string> rm{"rm", "-f", relay};
    auto gone = co_await docker_output(std::move(rm));
    co_return gone && gone->success;
}

}  // namespace

std::optional<uint64_t> docker_time_ms(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS, an optional fraction, then Z or ±HH:MM.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    auto number = [&](size_t at, size_t n) -> std::optional<int> {
        int v = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
    auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    size_t at = 19;
    uint64_t fraction_ms = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        uint64_t scale = 100;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction_ms += uint64_t(text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
    }
    int64_t offset_s = 0;
    const std::string_view zone = text.substr(at);
    if (zone.starts_with('Z')) {
    } else if (zone.size() >= 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        auto oh = number(at + 1, 2), om = number(at + 4, 2);
        if (!oh || !om) return std::nullopt;
        offset_s = (zone[0] == '+' ? 1 : -1) * (int64_t(*oh) * 3600 + int64_t(*om) * 60);
    } else {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    const int64_t seconds = int64_t(::timegm(&tm)) - offset_s;
    if (seconds < 0) return std::nullopt;
    return uint64_t(seconds) * 1000 + fraction_ms;
}

asio::awaitable<std::vector<std::string>> sandbox_routes_sweep(std::chrono::seconds grace, RouteSweep mode) {
    const bool dry = mode == RouteSweep::list;
    std::vector<std::string> removed;
    // Unheld files first, whatever the runtime answers: a claim below makes and removes its own.
    if (!dry) co_await sandbox_routes_files_sweep();
    auto machine = this_machine_id();
    if (!machine) co_return removed;
    const std::string mine = "label=io.vexil.tarn.machine=" + *machine;
    const uint64_t now = now_ms();
    const std::string relay_prefix = session::sandbox_relay_container("");
    // Named first: a braced temporary inside a co_await expression is not safe with this compiler.
    std::vector<std::string> relay_filters{"label=io.vexil.tarn.sandbox=relay", mine};
    auto relays = co_await egress_listed(std::move(relay_filters));
    if (!relays) co_return removed;
    for (const auto& relay : *relays) {
        if (!relay.starts_with(relay_prefix)) continue;
        const std::string sid = relay.substr(relay_prefix.size());
        if (sid.empty()) continue;
        // Judged and removed under the session's claim, which a start of any process that holds
        // the route keeps from the sweep.
        auto claim = co_await sandbox_route_claim(sid);
        if (!claim) continue;
        const bool gone = co_await egress_relay_sweep(relay, sid, grace, now, dry);
        co_await claim->release();
        if (gone) removed.push_back(relay);
    }
    // Then each sidecar no relay names: those the relays above named, and those whose relays went
    // some other way (an older build, a relay removed by hand).
    std::vector<std::string> sidecar_filters{"label=io.vexil.tarn.sandbox=proxy", mine};
    auto sidecars = co_await egress_listed(std::move(sidecar_filters));
    if (!sidecars) co_return removed;
    const std::set<std::string> relays_going(removed.begin(), removed.end());
    for (const auto& sidecar : *sidecars) {
        if (grace.count() > 0 && egress_young(co_await egress_created_ms(sidecar), grace, now)) continue;
        if (!dry) {
            if (co_await egress_retire_unused(sidecar)) removed.push_back(sidecar);
            continue;
        }
        // Listed when every relay that names it would go with the relays above.
        auto users = co_await egress_sidecar_users(sidecar);
        if (sidecar.starts_with(kSandboxProxyContainerBase) && users &&
            std::ranges::all_of(*users, [&](const std::string& u) { return relays_going.contains(u); }))
            removed.push_back(sidecar);
    }
    co_return removed;
}

asio::awaitable<std::string> sandbox_session_route_remove(std::string session_id) {
    const std::string relay = session::sandbox_relay_container(session_id);
    const std::optional<std::string> sidecar = co_await egress_relay_sidecar(relay);
    std::string left;
    if (sidecar) {
        std::vector<std::string> remove{"rm", "-f", relay};
        auto removed = co_await docker_output(std::move(remove));
        if (!removed) left = removed.error().message;
        else if (!removed->success) left = fmt::format("relay {}: {}", relay, command_failure_detail(removed->err));
        else (void)co_await egress_retire_unused(*sidecar);
    }
    const std::string legacy = co_await egress_legacy_network_remove(session_id);
    if (!legacy.empty()) left += (left.empty() ? "" : "; ") + legacy;
    co_return left;
}

asio::awaitable<EgressOutcome> ensure_sandbox_egress(std::string upstream, std::optional<ModelCredential> credential,
                                                     bool allow_private, std::string session_id, bool may_pull) {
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

    const std::string identity = sandbox_proxy_identity(upstream, credential);
    const std::string sidecar = sandbox_proxy_container(identity);

    // 2. Configurations and the socket folder, rewritten on every set-up.
    const fs::path dir = sandbox_proxy_config_dir(identity);
    const fs::path socket_dir = sandbox_proxy_socket_dir(identity);
    const std::string text = sandbox_proxy_config_text(upstream, credential);
    auto write = [dir, socket_dir, text]() -> std::optional<SandboxError> {
        if (auto failed = egress_write_config(dir, "nginx.conf", text, false)) return failed;
        if (auto failed = egress_write_config(dir, "relay.conf", sandbox_relay_config_text(), true)) return failed;
        return egress_socket_dir(socket_dir);
    };
    if (auto failed = co_await run_blocking(std::move(write))) co_return std::unexpected(*failed);

    // 3. The sidecar, then 4. the session's relay to it, with no retirement of the sidecar between.
    std::optional<std::string> before;
    std::optional<SandboxError> failed;
    {
        auto held = co_await sidecar_locks().lock(sidecar);
        auto across = co_await sandbox_sidecar_lock(sidecar);
        if (!across) failed = egress_refusal(across.error().message);
        if (!failed) failed = co_await egress_sidecar(identity, dir / "nginx.conf", socket_dir, may_pull);
        if (!failed) failed = co_await egress_relay(session_id, sidecar, dir / "relay.conf", socket_dir, before);
        if (across) co_await across->release();
    }
    // The session's credential changed: the sidecar of the old one may serve no one now.
    if (before) (void)co_await egress_retire_unused(*before);
    if (failed) co_return std::unexpected(*failed);
    // An older build's network of this session goes: nothing joins it any more.
    (void)co_await egress_legacy_network_remove(session_id);
    co_return sandbox_proxy_url();
}

}  // namespace tarn::hosting
