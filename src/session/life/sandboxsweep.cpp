#include "session/life/sandboxsweep.hpp"

#include <expected>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "session/sandboxhook/slot.hpp"

namespace tarn::session {

namespace {

// A runtime that does not list within this is wedged; the sweep must not hold the start longer.
constexpr auto kListLimit = std::chrono::seconds(10);

}  // namespace

std::string sandbox_container_name(const std::string& session_id) { return "tarnkit-sbx-" + session_id; }

std::string sandbox_session_network(const std::string& session_id) { return "tarnkit-sandbox-" + session_id; }

namespace {

// The names a listing printed, one a line; the failure text when it could not be made.
asio::awaitable<std::expected<std::set<std::string>, std::string>> sandbox_names_listed(
    std::shared_ptr<SandboxRuntime> rt, std::vector<std::string> args) {
    const std::string verb = args.empty() ? std::string() : args.front();
    auto listed = co_await rt->docker(std::move(args), kListLimit);
    if (!listed) co_return std::unexpected(listed.error().message);
    if (!listed->success)
        co_return std::unexpected(listed->err.empty() ? fmt::format("`docker {}` exited non-zero and said nothing", verb)
                                                      : listed->err);
    std::set<std::string> names;
    for (const auto& line : split(listed->out, '\n')) {
        auto name = trim(line);
        if (!name.empty()) names.emplace(name);
    }
    co_return names;
}

}  // namespace

asio::awaitable<void> sandbox_orphan_sweep(std::vector<std::string> session_ids) {
    auto rt = sandbox_runtime();
    if (!rt) co_return;
    std::vector<std::string> containers_args{"ps", "-a", "--format", "{{.Names}}"};
    auto containers = co_await sandbox_names_listed(rt, std::move(containers_args));
    // A session's network outlives a container that went with --rm; it is swept with it.
    std::vector<std::string> networks_args{"network", "ls", "--format", "{{.Name}}"};
    std::expected<std::set<std::string>, std::string> networks;
    if (containers) networks = co_await sandbox_names_listed(rt, std::move(networks_args));
    const std::string failure = !containers ? containers.error() : !networks ? networks.error() : std::string();
    if (!failure.empty()) {
        log_line(fmt::format("[tarnkit:sandbox] could not list containers, so ORPHANS WERE NOT SWEPT and any "
                             "container left by a previous daemon is still running: {}",
                             failure));
        co_return;
    }
    std::vector<std::string> removed;
    for (const auto& id : session_ids) {
        const std::string name = sandbox_container_name(id);
        if (!containers->contains(name) && !networks->contains(sandbox_session_network(id))) continue;
        if (co_await rt->remove_container(id)) removed.push_back(name);
    }
    if (removed.empty()) co_return;
    std::string joined;
    for (const auto& n : removed) joined += (joined.empty() ? "" : " ") + n;
    log_line(fmt::format("[tarnkit:machine] removed {} orphaned sandbox container(s) left by a previous daemon: {}",
                         removed.size(), joined));
}

}  // namespace tarn::session
