#include "machine/methods/harness.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"
#include "session/manager.hpp"
#include "skills/harness/harness.hpp"
#include "skills/harness/harnessinstall.hpp"
#include "skills/library/installer.hpp"

namespace tarn::machine {

namespace fs = std::filesystem;

namespace {

struct InstallAsk {
    std::string id;
    bool force = false;
};

// The first positional argument: an object with `id` and `force`, or the id itself as text.
InstallAsk install_ask(const mesh::MeshIncomingCall& call) {
    InstallAsk ask;
    if (!call.args.is_array() || call.args.empty()) return ask;
    const Json& first = call.args[0];
    if (first.is_string()) {
        ask.id = first.get<std::string>();
    } else if (first.is_object()) {
        if (auto it = first.find("id"); it != first.end() && it->is_string()) ask.id = it->get<std::string>();
        if (auto it = first.find("force"); it != first.end() && it->is_boolean()) ask.force = it->get<bool>();
    }
    return ask;
}

std::string joined(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
    return out;
}

void install_task(const skills::Harness* h, bool force, fs::path state_dir, std::vector<std::string> live) {
    skills::InstallOutcome o = skills::harness_install_one(*h, force);
    // Cut short by the daemon's stop: the "installing" record stays and reads as interrupted.
    if (skills::runtime_children_stopping()) return;
    // The line quotes the installer's own output.
    plat::print_err(fmt::format("[tarnkit:harness] {}\n", terminal_safe(skills::harness_outcome_line(o))));
    const bool working = o.kind == skills::OutcomeKind::installed || o.kind == skills::OutcomeKind::updated ||
                         o.kind == skills::OutcomeKind::already_current;
    if (working && !live.empty())
        plat::print_err(fmt::format(
            "[tarnkit:harness] {} session(s) of flavor {} are still running the build they started with and will pick "
            "this up on their next spawn: {}\n",
            live.size(), h->id, joined(live)));
    skills::harness_outcome_record(state_dir, o);
}

}  // namespace

boost::asio::awaitable<MachineReply> harness_status_method(const mesh::MeshIncomingCall&, const MachineCallContext&) {
    auto report = [] { return skills::harness_report(home_dir()); };
    Json doc = co_await run_blocking(report);
    co_return doc;
}

boost::asio::awaitable<MachineReply> harness_install_method(const mesh::MeshIncomingCall& call,
                                                            const MachineCallContext& ctx) {
    const InstallAsk ask = install_ask(call);
    const skills::Harness* h = skills::harness_by_id(ask.id);
    if (!h)
        co_return plain_failure(fmt::format("{} is not an agent runtime this daemon can install. Known: {}", ask.id,
                                            skills::harness_ids_text()));
    std::vector<std::string> live;
    if (ctx.sessions && ctx.sessions->live) {
        const ConnectionView view = connection_view(ctx);
        auto mine = [&view](const session::SessionRow& row) {
            return session::session_in_workspace(row, view.workspace, view.own);
        };
        auto by_flavor = skills::sessions_by_flavor(*ctx.sessions->live, mine);
        if (auto it = by_flavor.find(std::string(h->id)); it != by_flavor.end()) live = it->second;
    }
    if (skills::installer_stopping()) co_return plain_failure("the daemon is stopping");
    const fs::path state_dir = home_dir();
    Json marker = Json::object();
    marker["state"] = "installing";
    marker["at"] = now_ms();
    marker["source"] = "request";
    // The write waits on the status file's lock, which another process may hold.
    auto mark = [&state_dir, h, &marker] { skills::harness_status_write(state_dir, h->id, marker); };
    co_await run_blocking(mark);
    // On a thread the daemon's stop ends and joins: an installer may take half an hour, and must
    // neither hold the stop up nor outlive it.
    auto job = [h, force = ask.force, state_dir, live] { install_task(h, force, state_dir, live); };
    if (!skills::install_thread_start(std::move(job))) co_return plain_failure("the daemon is stopping");
    Json reply = Json::object();
    reply["started"] = true;
    reply["id"] = std::string(h->id);
    reply["command"] = skills::harness_install_line(*h);
    reply["watch"] = "harnessStatus";
    reply["liveSessions"] = live;
    co_return reply;
}

}  // namespace tarn::machine
