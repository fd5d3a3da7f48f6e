#include "session/life/sandboxsweep.hpp"

#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/process.hpp"

namespace tarn::session {

namespace {

// A runtime that does not answer within this is treated as not responding.
constexpr auto kDockerLimit = std::chrono::seconds(60);

}  // namespace

std::string sandbox_container_name(const std::string& session_id) { return "tarnkit-sbx-" + session_id; }

asio::awaitable<Result<DockerOutput>> docker_output(std::vector<std::string> args) {
    plat::SpawnOptions opts;
    opts.argv.push_back("docker");
    for (auto& a : args) opts.argv.push_back(std::move(a));
    opts.in = plat::Stdio::null;
    plat::CaptureOptions copts;
    copts.timeout = kDockerLimit;
    auto r = co_await plat::async_run_capture(std::move(opts), copts);
    if (!r) co_return fail(r.error());
    if (r->timed_out) co_return fail(fmt::format("docker did not answer within {}s", kDockerLimit.count()));
    DockerOutput o;
    o.status = r->status.signal == 0 ? r->status.code : -1;
    o.out = std::move(r->out);
    o.err = std::move(r->err);
    co_return o;
}

asio::awaitable<bool> sandbox_remove_container(std::string name) {
    std::vector<std::string> args{"rm", "-f", name};
    auto r = co_await docker_output(std::move(args));
    std::string error;
    if (!r) error = r.error().message;
    else if (r->status != 0) {
        error = std::string(trim(r->err));
        if (error.empty()) error = fmt::format("`docker rm -f` exited with {}", r->status);
    }
    if (error.empty()) co_return true;
    log_line(fmt::format("[tarnkit:sandbox] could not remove container {}: {}", name, error));
    co_return false;
}

std::optional<std::string> docker_listing_failure(const Result<DockerOutput>& r) {
    if (!r) return r.error().message;
    if (r->status == 0) return std::nullopt;
    std::string said(trim(r->err));
    if (!said.empty()) return said;
    return "`docker ps` exited non-zero and said nothing";
}

asio::awaitable<void> sandbox_orphan_sweep(std::vector<std::string> session_ids) {
    std::vector<std::string> args{"ps", "-a", "--format", "{{.Names}}"};
    auto listed = co_await docker_output(std::move(args));
    if (auto failure = docker_listing_failure(listed)) {
        log_line(fmt::format("[tarnkit:sandbox] could not list containers, so ORPHANS WERE NOT SWEPT and any "
                             "container left by a previous daemon is still running: {}",
                             *failure));
        co_return;
    }
    std::set<std::string> names;
    for (const auto& line : split(listed->out, '\n')) {
        auto name = trim(line);
        if (!name.empty()) names.emplace(name);
    }
    std::vector<std::string> removed;
    for (const auto& id : session_ids) {
        const std::string name = sandbox_container_name(id);
        if (!names.contains(name)) continue;
        if (co_await sandbox_remove_container(name)) removed.push_back(name);
    }
    if (removed.empty()) co_return;
    std::string joined;
    for (const auto& n : removed) joined += (joined.empty() ? "" : " ") + n;
    log_line(fmt::format("[tarnkit:machine] removed {} orphaned sandbox container(s) left by a previous daemon: {}",
                         removed.size(), joined));
}

}  // namespace tarn::session
