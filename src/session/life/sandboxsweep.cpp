/*
 * Removes sandbox containers that earlier daemons left behind for the given sessions, then lets
 * the runtime clear leftover relays and sidecars. The containers go first, because a route counts
 * as orphaned once its session's container is gone.
 */
#include "session/life/sandboxsweep.hpp"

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

std::string sandbox_relay_container(const std::string& session_id) { return "tarnkit-relay-" + session_id; }

std::string sandbox_session_network(const std::string& session_id) { return "tarnkit-sandbox-" + session_id; }

asio::awaitable<void> sandbox_orphan_sweep(std::vector<std::string> session_ids) {
    auto rt = sandbox_runtime();
    // Without a sandbox runtime there is nothing to sweep, and nothing is logged.
    if (!rt) co_return;
    std::vector<std::string> args{"ps", "-a", "--format", "{{.Names}}"};
    auto listed = co_await rt->docker(std::move(args), kListLimit);
    // Gathers both kinds of failure, a command that could not be run and one that exited non-zero.
    // The fallback text keeps `failure` non-empty when the command printed no error, since the
    // check below relies on that.
    std::string failure;
    if (!listed) failure = listed.error().message;
    else if (!listed->success)
        failure = listed->err.empty() ? "`docker ps` exited non-zero and said nothing" : listed->err;
    if (!failure.empty()) {
        log_line(fmt::format("[tarnkit:sandbox] could not list containers, so ORPHANS WERE NOT SWEPT and any "
                             "container left by a previous daemon is still running: {}",
                             failure));
        co_return;
    }
    // Names are compared whole, so one session id that is the beginning of another cannot match
    // its container.
    std::set<std::string> names;
    for (const auto& line : split(listed->out, '\n')) {
        auto name = trim(line);
        if (!name.empty()) names.emplace(name);
    }
    std::vector<std::string> removed;
    // Only the ids passed in are considered; a container of any other session is left alone, even
    // with the same name prefix.
    for (const auto& id : session_ids) {
        const std::string name = sandbox_container_name(id);
        if (!names.contains(name)) continue;
        // Takes the session id, not the container name, and only removals that succeeded are
        // reported.
        if (co_await rt->remove_container(id)) removed.push_back(name);
    }
    auto joined = [](const std::vector<std::string>& list) {
        std::string out;
        for (const auto& n : list) out += (out.empty() ? "" : " ") + n;
        return out;
    };
    if (!removed.empty())
        log_line(fmt::format("[tarnkit:machine] removed {} orphaned sandbox container(s) left by a previous daemon: {}",
                             removed.size(), joined(removed)));
    // A relay (or sidecar) a killed start or a killed daemon left: its session's container is gone.
    const std::vector<std::string> routes = co_await rt->sweep_routes();
    if (!routes.empty())
        log_line(fmt::format("[tarnkit:machine] removed {} orphaned sandbox relay(s) and sidecar(s) left by a previous "
                             "daemon: {}",
                             routes.size(), joined(routes)));
}

}  // namespace tarn::session
