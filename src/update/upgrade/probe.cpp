#include "update/upgrade/probe.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/debugfmt.hpp"
#include "base/text.hpp"
#include "foundation/control.hpp"
#include "update/policy/status.hpp"

namespace tarn::update {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

asio::awaitable<void> probe_sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

std::optional<std::string> probe_text(const Json& reply, const char* key) {
    auto it = reply.find(key);
    if (it == reply.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

asio::awaitable<std::optional<int64_t>> running_daemon_pid(fs::path endpoint) {
    auto reply = co_await daemon_ping_at(std::move(endpoint));
    if (!reply) co_return std::nullopt;
    auto it = reply->find("pid");
    if (it == reply->end() || !it->is_number_integer()) co_return std::nullopt;
    if (it->is_number_unsigned()) co_return int64_t(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
    const int64_t pid = it->get<int64_t>();
    if (pid < 0) co_return std::nullopt;
    co_return pid;
}

asio::awaitable<std::optional<fs::path>> running_daemon_exe(fs::path endpoint) {
    auto reply = co_await daemon_ping_at(std::move(endpoint));
    if (!reply) co_return std::nullopt;
    auto exe = probe_text(*reply, "exe");
    if (!exe || exe->empty()) co_return std::nullopt;
    co_return fs::path(*exe);
}

asio::awaitable<std::optional<DaemonBuild>> running_daemon_build(fs::path endpoint) {
    auto reply = co_await daemon_ping_at(std::move(endpoint));
    if (!reply) co_return std::nullopt;
    auto commit = probe_text(*reply, "commit");
    if (!commit) co_return std::nullopt;
    co_return DaemonBuild{*commit, probe_text(*reply, "version").value_or("unknown")};
}

asio::awaitable<CommitProbe> selfupgrade_expect_commit(std::chrono::milliseconds interval, fs::path endpoint,
                                                       std::string want, uint32_t polls) {
    const bool any = want.size() < 7;
    if (any)
        log_line(fmt::format("[selfupgrade] cannot verify which build answers {}: want_commit is {}; accepting any "
                             "daemon that answers",
                             endpoint.string(), debug_quoted(want)));
    std::optional<std::string> last;
    for (uint32_t i = 0; i < polls; ++i) {
        co_await probe_sleep(interval);
        auto reply = co_await daemon_ping_at(endpoint);
        if (!reply) continue;
        auto commit = probe_text(*reply, "commit");
        if (!commit) continue;
        if (any || commits_match(*commit, want)) co_return CommitProbe{CommitProbe::Kind::Serving, *commit};
        last = std::move(commit);
    }
    if (last) co_return CommitProbe{CommitProbe::Kind::Mismatch, *last};
    co_return CommitProbe{};
}

asio::awaitable<CommitProbe> selfupgrade_expect_commit_default(fs::path endpoint, std::string want) {
    const std::chrono::milliseconds interval = kDaemonProbeInterval;
    co_return co_await selfupgrade_expect_commit(interval, std::move(endpoint), std::move(want), kDaemonProbePolls);
}

asio::awaitable<Result<int64_t>> selfupgrade_wait_new_daemon(fs::path endpoint, int64_t old_pid,
                                                             std::chrono::milliseconds interval) {
    bool saw_old = false;
    for (uint32_t i = 0; i < kDaemonProbePolls; ++i) {
        co_await probe_sleep(interval);
        auto pid = co_await running_daemon_pid(endpoint);
        if (!pid) continue;
        if (*pid != old_pid) co_return *pid;
        saw_old = true;
    }
    if (saw_old) co_return failf("the daemon answering is still pid {} — nothing restarted", old_pid);
    co_return fail("no daemon answered the control socket");
}

}  // namespace tarn::update
