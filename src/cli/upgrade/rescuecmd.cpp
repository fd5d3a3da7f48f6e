#include "cli/upgrade/rescuecmd.hpp"

#include <fmt/format.h>

#include "foundation/config.hpp"
#include "foundation/credentials/login.hpp"
#include "machine/descriptor.hpp"
#include "machine/info.hpp"
#include "machine/node.hpp"
#include "mesh/link/nodes.hpp"
#include "platform/files.hpp"
#include "update/rescue/door.hpp"

namespace tarn::cli {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using update::RescueOutcome;

namespace {

void rescue_say(const std::string& line) { (void)plat::write_standard_output(line + "\n"); }

// Whether a door is registered and answers; changes nothing.
asio::awaitable<RescueOutcome> rescue_cli_status(fs::path home) {
    auto creds = attached_credentials_load(home);
    if (!creds) co_return RescueOutcome{RescueOutcome::Kind::NotNeeded, "not logged in"};
    auto workspace = machine::resolve_workspace(creds->token);
    if (!workspace) co_return RescueOutcome{RescueOutcome::Kind::NotNeeded, "the credential names no workspace"};
    const std::string node = update::rescue_node_name(machine::machine_info(home).machineId);
    const std::string door_id = machine::machine_service_id(node);
    std::optional<std::string> exec_plane = "exec";
    auto roster = co_await mesh::node_list_services(*creds, *workspace, exec_plane);
    if (!roster)
        co_return RescueOutcome{RescueOutcome::Kind::NoSecondConnection,
                                fmt::format("could not read the roster: {}", roster.error().message)};
    const mesh::Node* row = nullptr;
    for (const auto& n : *roster)
        if (n.id == door_id && n.presence == "PRESENT") {
            row = &n;
            break;
        }
    if (!row) co_return RescueOutcome{RescueOutcome::Kind::NoSecondConnection, fmt::format("{} is not in the roster", node)};
    const mesh::Node present = *row;
    auto echoed = co_await update::rescue_echo_check(*creds, *workspace, present);
    if (!echoed)
        co_return RescueOutcome{RescueOutcome::Kind::NoSecondConnection,
                                fmt::format("{} is PRESENT in the roster but did not answer: {}", node,
                                            echoed.error().message)};
    co_return RescueOutcome{RescueOutcome::Kind::Present, node};
}

constexpr const char* kRescueUsage =
    "usage: tarn rescue <start|status|stop|always on|always off>   (got '{}')\n"
    "  start   stand up a second way into this box and PROVE it registered\n"
    "  status  is one present right now?\n"
    "  stop    tear it down (always do this once a roll is verified)";

}  // namespace

asio::awaitable<Result<void>> rescue_cli_command(std::vector<std::string> words) {
    const std::string verb = words.empty() ? "status" : words[0];
    const fs::path home = home_dir();
    if (verb == "start") {
        const RescueOutcome outcome = co_await update::rescue_command(home);
        rescue_say(update::rescue_status_line(outcome));
        if (outcome.kind == RescueOutcome::Kind::NoSecondConnection)
            co_return failf("no rescue node: {}", outcome.text);
        co_return Result<void>{};
    }
    if (verb == "status") {
        const RescueOutcome outcome = co_await rescue_cli_status(home);
        rescue_say(update::rescue_status_line(outcome));
        co_return Result<void>{};
    }
    if (verb == "always") {
        const std::string setting = words.size() == 2 ? words[1] : std::string();
        if (setting == "on") {
            if (auto r = update::rescue_always_on_set(home, true); !r) co_return fail(r.error());
            const RescueOutcome outcome = co_await update::rescue_command(home);
            rescue_say(fmt::format("rescue: always-on ENABLED — {}", update::rescue_status_line(outcome)));
            rescue_say("  the daemon will keep it up and rotate its token before expiry");
            co_return Result<void>{};
        }
        if (setting == "off") {
            if (auto r = update::rescue_always_on_set(home, false); !r) co_return fail(r.error());
            rescue_say("rescue: always-on disabled; the node will be reaped at its deadline");
            co_return Result<void>{};
        }
        co_return fail("usage: tarn rescue always <on|off>");
    }
    if (verb == "stop") {
        if (update::rescue_always_on(home)) {
            if (auto r = update::rescue_always_on_set(home, false); !r) co_return fail(r.error());
            rescue_say("rescue: always-on disabled (an explicit stop outranks the setting)");
        }
        co_await update::rescue_stop(home);
        rescue_say("rescue: stopped (if one was running); the cached keplard binary is kept");
        co_return Result<void>{};
    }
    co_return fail(fmt::format(fmt::runtime(kRescueUsage), verb));
}

}  // namespace tarn::cli
