#include "cli/daemon/exposecmd.hpp"

#include <array>

#include <fmt/format.h>

#include "base/args.hpp"
#include "base/text.hpp"
#include "cli/daemon/servecmd.hpp"
#include "daemon/control/commands.hpp"
#include "foundation/control.hpp"
#include "platform/files.hpp"
#include "tunnel/http.hpp"

namespace tarn::cli {

namespace asio = boost::asio;

namespace {

// `--owner` and `--workspace` name a tier; they never take the next word as a value.
constexpr std::array<std::string_view, 2> kTierFlags = {"owner", "workspace"};

// Flag -> request member, sent only when the flag is given.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPassedFlags = {{
    {"name", "name"},
    {"tunnel-url", "tunnel_url"},
    {"token", "token"},
    {"tunnel-host", "tunnel_host"},
}};

std::string text_member(const Json& obj, std::string_view key) { return json_str(obj, key).value_or(""); }

asio::awaitable<Result<void>> print_out(std::string text) { co_return plat::write_standard_output(text); }

}  // namespace

Result<Json> expose_request(const std::vector<std::string>& words) {
    ParsedWords parsed = cli_args_parse(words, kTierFlags);
    std::string target = parsed.positionals.empty() ? "" : parsed.positionals[0];
    if (target.empty()) target = args_value_of(parsed.flags, "port").value_or("");
    if (target.empty())
        return fail(
            "usage: tarn expose <port|host:port> [--name N] [--public|--workspace|--owner|--access "
            "alice@example.com,bob@example.com]");
    auto access = serve_access_from_flags(words);
    if (!access) return fail(access.error());
    Json request = Json::object();
    request["cmd"] = "expose";
    request["local"] = target;
    request["access"] = *access;
    for (const auto& [flag, member] : kPassedFlags)
        if (auto value = args_value_of(parsed.flags, flag)) request[std::string(member)] = *value;
    return request;
}

std::string expose_report(const Json& reply, const std::string& target) {
    const tunnel::MountAccess granted =
        tunnel::parse_mount_access(text_member(reply, "access"), json_str(reply, "owner_email"));
    return fmt::format("exposed '{}' -> {}\n  public: {}\n  access: {}\n", text_member(reply, "name"), target,
                       text_member(reply, "public_url"), daemon::mount_access_note(granted));
}

std::string tunnel_list_report(const Json& reply) {
    const Json* tunnels = json_arr(reply, "tunnels");
    if (!tunnels || tunnels->empty()) return "no active tunnels\n";
    std::string out = fmt::format("{:<16} {:<12} {:<14} {:>8}  {:<10} PUBLIC URL\n", "NAME", "STATUS", "LOCAL",
                                  "REQUESTS", "ACCESS");
    std::vector<const Json*> open;
    for (const Json& t : *tunnels) {
        std::string access(trim(text_member(t, "access")));
        out += fmt::format("{:<16} {:<12} {:<14} {:>8}  {:<10} {}\n", text_member(t, "name"), text_member(t, "status"),
                           text_member(t, "local"), json_u64(t, "requests").value_or(0),
                           access.empty() ? "link" : access, text_member(t, "public_url"));
        if (json_bool(t, "gated") != true) open.push_back(&t);
    }
    if (open.empty()) return out;
    out += "\nNot gated — no visitor is checked:\n";
    for (const Json* t : open) {
        std::string note(trim(text_member(*t, "access_note")));
        if (note.empty()) note = "open — this daemon is too old to say which tier";
        out += fmt::format("  {}: {}\n", text_member(*t, "name"), note);
    }
    out += "  Re-expose with --workspace, --owner or --access alice@example.com to require a sign-in.\n";
    return out;
}

asio::awaitable<Result<void>> expose_command(std::vector<std::string> words) {
    auto request = expose_request(words);
    if (!request) co_return fail(request.error());
    const std::string target = (*request)["local"].get<std::string>();
    ControlRequest control("expose");
    for (const auto& [key, value] : request->items())
        if (key != "cmd") control.add(key, value);
    auto reply = co_await control_call(std::move(control));
    if (!reply) co_return fail(reply.error());
    co_return co_await print_out(expose_report(*reply, target));
}

asio::awaitable<Result<void>> unexpose_command(std::vector<std::string> words) {
    ParsedWords parsed = cli_args_split(words);
    if (parsed.positionals.empty() || parsed.positionals[0].empty()) co_return fail("usage: tarn unexpose <name>");
    const std::string name = parsed.positionals[0];
    auto reply = co_await control_call(ControlRequest("unexpose").add("name", name));
    if (!reply) co_return fail(reply.error());
    co_return co_await print_out(fmt::format("unexposed '{}'\n", name));
}

asio::awaitable<Result<void>> list_command(std::vector<std::string>) {
    auto reply = co_await control_call(ControlRequest("list"));
    if (!reply) co_return fail(reply.error());
    co_return co_await print_out(tunnel_list_report(*reply));
}

}  // namespace tarn::cli
