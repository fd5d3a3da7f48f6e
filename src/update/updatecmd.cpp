#include "update/updatecmd.hpp"

#include <optional>

#include <fmt/format.h>

#include "base/args.hpp"
#include "base/clock.hpp"
#include "base/suggest.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/control.hpp"
#include "platform/files.hpp"
#include "update/helpers.hpp"
#include "update/policy.hpp"

namespace tarn::update {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kUpdateBooleans[] = {"yes", "allow-downgrade", "unpin"};

// `--pin=<v>` is the same request as `--pin <v>`; everything else reaches the flag check as given.
std::vector<std::string> pin_value_split(std::vector<std::string> words) {
    std::vector<std::string> out;
    bool ended = false;
    for (std::string& w : words) {
        ended = ended || w == "--";
        if (!ended && w.starts_with("--pin=")) {
            out.emplace_back("--pin");
            out.push_back(w.substr(6));
        } else {
            out.push_back(std::move(w));
        }
    }
    return out;
}

// The pin a bare `--pin` asks for: the exact build the daemon serving this state directory runs.
asio::awaitable<Result<std::string>> running_build_pin() {
    const auto endpoint = control_endpoint();
    auto ping = co_await daemon_ping_at(endpoint);
    if (!ping)
        co_return failf("no daemon is answering {}, so there is nothing to pin TO — refusing rather than pinning this "
                        "command's own build, which is routinely a different one from the build that serves. Start "
                        "the daemon, or name the target: tarn update --pin <version>[@<commit>]",
                        endpoint.string());
    const std::string version = terminal_safe(json_text_member(*ping, "version"));
    const std::string commit = terminal_safe(trim(json_text_member(*ping, "commit")));
    if (!commit_known(commit))
        co_return failf("the daemon reports version {0} but no build commit, so a build-exact pin cannot be written — "
                        "and a bare version pin would be satisfied by any build of {0}, which is the thing a pin is "
                        "for. Name the target yourself: tarn update --pin {0}@<commit>",
                        version);
    co_return fmt::format("{}@{}", version, commit);
}

asio::awaitable<Result<void>> pin_road(const FlagMap& flags) {
    const std::optional<std::string> value = args_value_of(flags, "pin");
    const std::string wanted = value ? std::string(trim(*value)) : std::string();
    std::string pin;
    if (args_has_flag(flags, "unpin")) {
        if (!wanted.empty()) co_return fail("--pin and --unpin ask for opposite things — pass one");
    } else if (!wanted.empty()) {
        pin = wanted;
    } else {
        auto built = co_await running_build_pin();
        if (!built) co_return fail(built.error());
        pin = std::move(*built);
    }

    Json change = Json::object();
    change["pin"] = pin;
    auto reply = set_update_policy(home_dir(), change, "cli:local", int64_t(now_ms()));
    if (!reply) co_return fail(reply.error());
    const std::string stored = json_str((*reply)["policy"], "pin").value_or("");
    std::string text;
    if (stored.empty()) {
        text = "pin CLEARED — this machine takes published updates again, per its auto policy.\n";
    } else {
        const std::string shown = terminal_safe(stored);
        text = fmt::format("pinned to {}.\n  Nothing will be installed over it, by hand or by auto-apply, until you run "
                           "`tarn update --unpin`.\n",
                           shown);
        if (stored.find('@') == std::string::npos)
            text += fmt::format("  ⚠ That is a VERSION pin, so any build published under {} satisfies it. For one "
                                "exact build use `<version>@<commit>`.\n",
                                shown);
    }
    co_return plat::write_standard_output(text);
}

}  // namespace

asio::awaitable<Result<void>> update_command(std::vector<std::string> words) {
    const std::vector<std::string> split = pin_value_split(std::move(words));
    const FlagRules rules = flag_rules_new("tarn update", {"--allow-downgrade", "--help", "--pin", "--unpin", "--yes"});
    if (auto ok = flag_rules_check(rules, split); !ok) co_return fail(ok.error());
    const ParsedArgs args = parse_cli_words(split, kUpdateBooleans);
    if (args_has_flag(args.flags, "pin") || args_has_flag(args.flags, "unpin")) co_return co_await pin_road(args.flags);
    co_return fail("`tarn update` without --pin is not available in this build");
}

}  // namespace tarn::update
