/*
 * Maps the words after `service` to one of three control requests and prints the reply as text.
 * service_command answers help, picks the verb and passes the other words on as a span over its
 * own vector; that vector lives in its coroutine frame, which stays alive because each verb is
 * awaited in place. A reply that fails is passed up as the command's error, and nothing is
 * remembered between calls.
 */
#include "cli/daemon/servicecmd.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/args.hpp"
#include "base/suggest.hpp"
#include "client/verbs/selfmeta.hpp"
#include "foundation/control.hpp"
#include "foundation/svcerr.hpp"
#include "platform/files.hpp"

namespace tarn::cli {

namespace asio = boost::asio;

namespace {


Result<void> service_out(std::string_view text) { return plat::write_standard_output(text); }

std::string service_str_of(const Json& j, std::string_view key) { return json_str(j, key).value_or(""); }

asio::awaitable<Result<void>> service_expose(std::span<const std::string> words) {
    const ParsedWords parsed = cli_args_split(words);
    // Any other flag is refused by name, so a misspelt option stops the command and is not quietly
    // ignored.
    for (const auto& [name, value] : parsed.flags)
        if (name != "port")
            co_return failf("`--{}` is not a `tarn service expose` flag \u2014 the only flag is `--port <port>`.", name);
    const auto port = args_value_of(std::span<const FlagPair>(parsed.flags), "port");
    // Covers a missing name, a missing `--port` and an empty value. The port stays text and its
    // range is not checked here.
    if (parsed.positionals.empty() || !port || port->empty())
        co_return fail("usage: tarn service expose <name> --port <port>");
    const std::string& name = parsed.positionals[0];
    ControlRequest req("expose");
    req.add("local", *port);
    req.add("name", name);
    auto reply = co_await control_call(std::move(req));
    if (!reply) co_return fail(reply.error());
    // The name in the reply takes precedence over the typed one, so the stop hint below names the
    // tunnel as the daemon reports it.
    const std::string shown = json_str(*reply, "name").value_or(name);
    std::string text = fmt::format("Tunnel '{}' registered with daemon \u2014 supervised + restart-persistent.\n", shown);
    // Without a public URL in the reply, both this line and the Launch Pad step are skipped.
    if (const std::string url = service_str_of(*reply, "public_url"); !url.empty()) {
        text += fmt::format("  public: {}\n", url);
        if (client::session_self_apply(url, name, "", client::kind_name_json("service", name)))
            text += "  added to Launch Pad (session link)\n";
    }
    text += fmt::format("To stop: tarn service delete {}\n", shown);
    co_return service_out(text);
}

asio::awaitable<Result<void>> service_list() {
    auto reply = co_await control_call(ControlRequest("list"));
    if (!reply) co_return fail(reply.error());
    const Json* tunnels = json_arr(*reply, "tunnels");
    if (tunnels && !tunnels->empty()) {
        std::string text = "Daemon-managed tunnels:\n";
        for (const Json& t : *tunnels) {
            const std::string status = service_str_of(t, "status");
            // Only the exact status `connected` earns the tick; any other, an absent one included,
            // shows the cross.
            text += fmt::format("  {} {} ({}) \u2014 {}  {}\n", status == "connected" ? "\u2713" : "\u2717",
                                service_str_of(t, "name"), service_str_of(t, "local"), status, service_str_of(t, "public_url"));
        }
        co_return service_out(text);
    }
    // Left without a newline because the additions below each begin with one; the final return
    // closes the text.
    std::string text = "No tunnels published. Publish one with: tarn service expose <name> --port <port>";
    // Three cases are told apart: an object means the file service runs, null means it does not,
    // and an absent key adds no line at all.
    if (reply->is_object() && reply->contains("file_service")) {
        const Json& fs = (*reply)["file_service"];
        if (fs.is_object())
            text += fmt::format("\n  The built-in file service is listening on 127.0.0.1:{} and publishes its own "
                                "tunnel on first use \u2014 nothing is missing here.",
                                json_u64(fs, "port").value_or(0));
        else if (fs.is_null())
            text += "\n  The built-in file service is NOT running on this daemon, so Files falls back to RPC. See the "
                    "daemon log for why it did not start.";
    }
    co_return service_out(text + "\n");
}

asio::awaitable<Result<void>> service_remove(std::span<const std::string> words) {
    const ParsedWords parsed = cli_args_split(words);
    if (parsed.positionals.empty()) co_return fail("usage: tarn service delete <name>");
    const std::string& name = parsed.positionals[0];
    ControlRequest req("unexpose");
    req.add("name", name);
    auto reply = co_await control_call(std::move(req));
    if (!reply) co_return fail(reply.error());
    co_return service_out(fmt::format("Stopped tunnel '{}'.\n", name));
}

}  // namespace

asio::awaitable<Result<void>> service_command(std::vector<std::string> words) {
    // Help is recognised at any position, so `expose web --help` prints the usage and sends
    // nothing.
    const bool help = std::any_of(words.begin(), words.end(), [](const std::string& w) { return w == "--help" || w == "-h"; });
    // The family's usage text, and the blank line that ends it on a terminal.
    auto usage = [] { return service_out(std::string(service_usage_text()) + "\n"); };
    if (words.empty() || help) co_return usage();
    const std::string verb = words[0];
    // Formed only after the empty check above, as begin() + 1 needs at least one word.
    const std::span<const std::string> rest(words.begin() + 1, words.end());
    if (verb == "expose" || verb == "tunnel") co_return co_await service_expose(rest);
    if (verb == "list" || verb == "ls") co_return co_await service_list();
    if (verb == "delete" || verb == "rm") co_return co_await service_remove(rest);
    // The callback drops its write result because the command ends in failure here either way.
    co_return fail(unknown_subcommand("service", verb, service_usage_text(), [&usage] { (void)usage(); }));
}

}  // namespace tarn::cli
