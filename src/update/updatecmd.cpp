/*
 * Runs one command down one of two roads, chosen by the parsed flags. With a pin or unpin flag it
 * writes a single value into the local update policy and stops there. Otherwise it settles what is
 * running and which file to replace, fetches the release manifest, compares the two builds, and
 * hands a filled context to the upgrade pipeline only when `--yes` was given. A bare `--pin` and
 * the update road both ask the daemon at the control endpoint about itself, because this binary
 * may be a different build. Failures travel up as the error of a Result.
 */
#include "update/updatecmd.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/args.hpp"
#include "base/buildinfo.hpp"
#include "base/clock.hpp"
#include "base/suggest.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/control.hpp"
#include "platform/files.hpp"
#include "foundation/credentials/login.hpp"
#include "platform/proctable.hpp"
#include "update/upgrade/download.hpp"
#include "update/helpers.hpp"
#include "update/policy/lineage.hpp"
#include "update/policy/settings.hpp"
#include "update/upgrade/probe.hpp"
#include "update/rescue/door.hpp"
#include "update/upgrade/swapops.hpp"

namespace tarn::update {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Flags that take no value. `pin` is left out because the word after it may be its value, which
// pin_road reads with args_value_of.
constexpr std::string_view kUpdateBooleans[] = {"yes", "allow-downgrade", "unpin"};

// `--pin=<v>` is the same request as `--pin <v>`; everything else reaches the flag check as given.
std::vector<std::string> pin_value_split(std::vector<std::string> words) {
    // `--pin=1.4.0@ab12` becomes the two words `--pin` and `1.4.0@ab12`; the 6 below is the length
    // of `--pin=`.
    std::vector<std::string> out;
    bool ended = false;
    for (std::string& w : words) {
        // Once a bare `--` has been seen this stays set, so a later `--pin=x` is passed on whole
        // instead of turning into a request to pin.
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
    // Both texts come from the daemon's answer and can end up on the terminal, in an error or in
    // the pin confirmation, so they are cleaned first.
    const std::string version = terminal_safe(json_text_member(*ping, "version"));
    const std::string commit = terminal_safe(trim(json_text_member(*ping, "commit")));
    // The commit is what makes this pin exact. Joining an empty one below would give a text like
    // `1.4.0@`, which names no build, so the road ends here with the policy untouched.
    if (!commit_known(commit))
        co_return failf("the daemon reports version {0} but no build commit, so a build-exact pin cannot be written — "
                        "and a bare version pin would be satisfied by any build of {0}, which is the thing a pin is "
                        "for. Name the target yourself: tarn update --pin {0}@<commit>",
                        version);
    co_return fmt::format("{}@{}", version, commit);
}

// Works out one text to store: empty for `--unpin`, the trimmed value for `--pin 1.4.0`, or the
// running daemon's version and commit when `--pin` comes without a value. Only the last case needs
// a daemon that answers. The policy is written after the text is settled, so a refusal before that
// leaves it as it was.
asio::awaitable<Result<void>> pin_road(const FlagMap& flags) {
    const std::optional<std::string> value = args_value_of(flags, "pin");
    const std::string wanted = value ? std::string(trim(*value)) : std::string();
    std::string pin;
    if (args_has_flag(flags, "unpin")) {
        // Only a named version contradicts `--unpin`; a bare `--pin` beside it leaves `wanted`
        // empty and the clear goes ahead.
        if (!wanted.empty()) co_return fail("--pin and --unpin ask for opposite things — pass one");
    } else if (!wanted.empty()) {
        pin = wanted;
    } else {
        auto built = co_await running_build_pin();
        if (!built) co_return fail(built.error());
        pin = std::move(*built);
    }

    // The change carries `pin` alone, and an empty text there is the request to clear it.
    Json change = Json::object();
    change["pin"] = pin;
    auto reply = set_update_policy(home_dir(), change, "cli:local", int64_t(now_ms()));
    if (!reply) co_return fail(reply.error());
    // The report is built from the policy in the reply, not from the request, so the user reads
    // what was stored. A missing or empty pin counts as cleared.
    const std::string stored = json_str((*reply)["policy"], "pin").value_or("");
    std::string text;
    if (stored.empty()) {
        text = "pin CLEARED — this machine takes published updates again, per its auto policy.\n";
    } else {
        const std::string shown = terminal_safe(stored);
        text = fmt::format("pinned to {}.\n  Nothing will be installed over it, by hand or by auto-apply, until you run "
                           "`tarn update --unpin`.\n",
                           shown);
        // `1.4.0` gets the warning, `1.4.0@ab12` does not. The pin built by running_build_pin
        // carries an `@`, so this concerns values typed by hand.
        if (stored.find('@') == std::string::npos)
            text += fmt::format("  ⚠ That is a VERSION pin, so any build published under {} satisfies it. For one "
                                "exact build use `<version>@<commit>`.\n",
                                shown);
    }
    co_return plat::write_standard_output(text);
}

// ---- the update road: what this machine runs against what its server publishes ----

void update_stderr_line(std::string_view text) {
    // The newline is added after the cleaning, so it reaches the stream whatever terminal_safe
    // does to control characters.
    const std::string line = terminal_safe(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Handed to selfupgrade_download as its progress callback; each phase reported there becomes one
// line on stderr, apart from the report on standard output.
void update_progress(std::string_view phase, std::string_view version) {
    update_stderr_line(fmt::format("[update] {} {}", phase, version));
}

// Only Live leaves the switch; the other kinds return an error that says in what state the machine
// was left. `running` is the build from before the upgrade, which is why a rollback names it as
// the one the machine is back on.
Result<void> update_outcome_result(const SwapOutcome& o, const DaemonBuild& running) {
    switch (o.kind) {
        case SwapOutcome::Kind::Live: break;
        case SwapOutcome::Kind::RolledBack:
            return failf("update ROLLED BACK — this machine is back on {} ({}): {}", running.version,
                         short_commit(running.commit), o.reason);
        case SwapOutcome::Kind::Down:
            return failf("update FAILED AND SO DID THE ROLLBACK: {}\nThe rescue node was left UP on purpose — `tarn "
                         "rescue status` names it, and `tarn ssh <that name> \"<cmd>\"` still reaches this box.",
                         o.reason);
        case SwapOutcome::Kind::Aborted: return failf("update ABORTED with nothing changed: {}", o.reason);
    }
    // Reached only with the new build live. Surviving processes still make the result an error, so
    // the command cannot report plain success while an old process may be writing in a session's
    // directory.
    if (!o.stubborn.empty())
        return failf("updated to {} — BUT {} process{} the OUTGOING daemon owned survived even SIGKILL: {}\n"
                     "  Each is a second writer in its session's working directory, invisible \n"
                     "  to the new daemon. Investigate before using those sessions (#0104).",
                     short_commit(o.commit), o.stubborn.size(), o.stubborn.size() == 1 ? "" : "es",
                     pid_list_text(o.stubborn));
    return plat::write_standard_output(
        fmt::format("updated — {} is serving, rescue node stood down\n", short_commit(o.commit)));
}

// Everything up to the `--yes` check gathers facts and may refuse; the pipeline call near the end
// is the step that installs. A run without `--yes` therefore shows the same build comparison as
// one that goes through, and a new check belongs above that gate if both are to see it.
asio::awaitable<Result<void>> update_road(const FlagMap& flags) {
    const std::optional<Credentials> cred = credentials_load();
    if (!cred || cred->server.empty())
        co_return fail("not logged in, so there is no release server to ask — run `tarn login` first. (The manifest "
                       "is served by the same host this machine authenticates against.)");
    const bool allow_downgrade = args_has_flag(flags, "allow-downgrade");
    const fs::path endpoint = control_endpoint();

    DaemonBuild running;
    if (auto b = co_await running_daemon_build(endpoint)) {
        running = *b;
    } else {
        update_stderr_line(fmt::format("[update] no daemon is answering {} — using this binary's own build as the "
                                       "anchor, which is only right if nothing is running",
                                       endpoint.string()));
        // Both members are built from texts, so swapping them would still compile: the commit
        // comes first, then the version.
        running = DaemonBuild{std::string(buildinfo::commit), std::string(buildinfo::version)};
    }

    // Three ways to settle the target: the file the daemon reports, a refusal when the control
    // endpoint exists but no path came back, or this binary's own path when there is no endpoint
    // at all.
    fs::path install_target;
    // Taking an error code keeps a failed lookup from throwing; it then reads as no endpoint.
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as
    // present.
    std::error_code ec;
    if (auto exe = co_await running_daemon_exe(endpoint)) {
        // A refusal of the reported path ends the command before the server is asked for anything.
        if (auto refusal = replaced_binary_refusal(exe->string())) co_return fail(*refusal);
        install_target = *exe;
    } else if (fs::exists(fs::symlink_status(endpoint, ec))) {
        co_return failf("the daemon on {} did not say which file it was launched from (a build older than this one). "
                        "Refusing to guess: installing to the wrong path leaves the old binary re-execing and reports "
                        "success.\n  Restart it once on a build that reports `exe`, then update.",
                        endpoint.string());
    } else {
        update_stderr_line(fmt::format("[update] no daemon is answering {} — installing to this binary's own path",
                                       endpoint.string()));
        install_target = plat::own_executable().value_or("");
    }

    // Paths are appended with their own leading slash, so a stored server text ending in `/` would
    // otherwise put two in a row before `download`.
    std::string server = cred->server;
    while (!server.empty() && server.back() == '/') server.pop_back();
    // Filled in by release_manifest_fetch to tell a manifest that was refused from one that could
    // not be read. It is consulted only after a failed fetch.
    bool refused = false;
    auto manifest = co_await release_manifest_fetch(server, &refused);
    // A manifest that was read but is not believed is a refusal to install, not an unknown state.
    if (!manifest && refused && args_has_flag(flags, "yes"))
        co_return failf("update ABORTED with nothing changed: {}", manifest.error().message);
    if (!manifest)
        co_return failf("could not read the release manifest at {}/download/latest.json: {}\n  This is NOT 'up to "
                        "date' — this machine's update state is unknown.",
                        server, manifest.error().message);
    const Manifest& m = *manifest;
    const std::string triple = this_build_triple();
    // Asked only for its error: the entry is not used further down, but a release with no archive
    // for this triple stops here, before any comparison is printed.
    auto entry = release_target_archive(m, triple);
    if (!entry) co_return fail(entry.error());

    (void)plat::write_standard_output(fmt::format("Machine:  {} ({})\nRelease:  {} ({})\nTarget:   {}\n",
                                                  terminal_safe(running.version), terminal_safe(short_commit(running.commit)),
                                                  terminal_safe(m.version), terminal_safe(short_commit(m.commit)), triple));

    // The running build goes in first, the published one second. Of the four answers only Proceed
    // leaves the switch; AlreadyOn ends as a success and the other two as errors that name the
    // flag for a deliberate rollback.
    const InstallDecision d = install_decision(running.commit, running.version, m.commit, m.version, allow_downgrade);
    constexpr std::string_view roll_back = "\n  If you mean to roll back: tarn update --allow-downgrade --yes";
    switch (d.kind) {
        case InstallDecision::Kind::AlreadyOn:
            co_return plat::write_standard_output("\nAlready on the published build — nothing to update.\n");
        case InstallDecision::Kind::Downgrade:
            co_return failf("the published release ({}) is OLDER than what this machine runs ({}); refusing.{}",
                            terminal_safe(m.version), terminal_safe(running.version), roll_back);
        case InstallDecision::Kind::Behind: {
            // commit_lineage takes the target commit first and the running one second.
            // backwards_refusal may have nothing to say even here, so a general sentence stands
            // ready and Behind still ends in a refusal.
            const TargetLineage lineage = commit_lineage(m.commit, running.commit);
            auto why = backwards_refusal(running.commit, m.version, m.commit, lineage, allow_downgrade);
            const std::string text =
                why ? *why
                    : fmt::format("the published build ({}) is behind the one running here ({}); refusing.",
                                  short_commit(m.commit), short_commit(running.commit));
            co_return failf("{}{}", terminal_safe(text), roll_back);
        }
        case InstallDecision::Kind::Proceed: break;
    }
    const TargetLineage lineage = commit_lineage(m.commit, running.commit);
    // A caveat is printed and does not stop the update. It comes before the `--yes` gate, so the
    // user reads it while the choice is still open.
    if (auto caveat = direction_caveat(running.commit, running.version, m.commit, m.version, lineage, allow_downgrade))
        (void)plat::write_standard_output(fmt::format("\n⚠ {}\n", terminal_safe(*caveat)));

    // Ends as an error although an update was found, so a script cannot take this run for an
    // installed update.
    if (!args_has_flag(flags, "yes"))
        co_return failf(
            "an update is available and NOTHING HAS BEEN INSTALLED.\n"
            "Applying it replaces {} ({} → {}) and RESTARTS this computer's daemon.\n"
            "What that costs, measured (#0306): one in-flight agent turn drains (~10s), `tarn session send` is refused "
            "for about 19s, and sessions then RESUME on the same transcript — nothing is deleted and no context is "
            "lost.\n"
            "A rescue node is stood up first and taken down after, and the update rolls itself back if the new build "
            "does not answer.\n"
            "If you meant it: tarn update --yes",
            install_target.string(), terminal_safe(short_commit(running.commit)), terminal_safe(short_commit(m.commit)));

    // `server` has already lost its trailing slashes, and `running` may be this binary's own build
    // if no daemon answered. The context is moved into the pipeline and must not be read after
    // that call.
    UpgradeContext ctx;
    ctx.server_base = server;
    ctx.target_triple = triple;
    ctx.install_target = install_target;
    ctx.control_endpoint = endpoint;
    ctx.state_dir = home_dir();
    ctx.running_commit = running.commit;
    ctx.running_version = running.version;
    ctx.allow_downgrade = allow_downgrade;
    // A local of this coroutine lives in its frame across the await, so the callback stays valid
    // while the pipeline reports phases.
    const ProgressFn progress = update_progress;
    const SwapOutcome outcome = co_await selfupgrade_download(std::move(ctx), progress);
    // The door the pipeline stood up is taken down once the new build serves; after any other
    // outcome it stays, since it may be the only way back in.
    if (outcome.kind == SwapOutcome::Kind::Live) {
        const fs::path home = home_dir();
        co_await rescue_stop(home);
    }
    co_return update_outcome_result(outcome, running);
}

}  // namespace

// The words are taken by value because a coroutine can outlive its caller's temporaries. `args`
// stays in this frame until the chosen road finishes, which keeps the FlagMap reference passed to
// it valid.
asio::awaitable<Result<void>> update_command(std::vector<std::string> words) {
    // Splitting comes before the flag check, so the rules see `--pin` as a word of its own.
    const std::vector<std::string> split = pin_value_split(std::move(words));
    const FlagRules rules = flag_rules_new("tarn update", {"--allow-downgrade", "--help", "--pin", "--unpin", "--yes"});
    if (auto ok = flag_rules_check(rules, split); !ok) co_return fail(ok.error());
    const ParsedArgs args = parse_cli_words(split, kUpdateBooleans);
    // Either flag wins over the update road: `--pin 1.4.0 --yes` edits the policy and installs
    // nothing, as pin_road does not look at `--yes`.
    if (args_has_flag(args.flags, "pin") || args_has_flag(args.flags, "unpin")) co_return co_await pin_road(args.flags);
    co_return co_await update_road(args.flags);
}

}  // namespace tarn::update
