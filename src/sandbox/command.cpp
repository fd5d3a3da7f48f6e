/*
 * Carries out the `tarn sandbox` verbs: showing or setting the default image, fetching a session's
 * work, reporting what will be cleaned up, and removing images, containers and networks.
 * sandbox_command parses the words and passes them to one handler; the handlers here gather their
 * answer as text and write it once, or return a failure. lifetime and reap both take their
 * decisions from sweep_plan over the images ledger, so they agree when the retention is the same.
 * reset talks to docker directly and collects refusals instead of stopping at the first.
 */
#include "sandbox/command.hpp"

#include <filesystem>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/args.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/suggest.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/ids/machine.hpp"
#include "sandbox/docker.hpp"
#include "sandbox/upkeep/doctor.hpp"
#include "sandbox/upkeep/imagesledger.hpp"
#include "sandbox/guard/settings.hpp"
#include "sandbox/upkeep/reap.hpp"
#include "platform/files.hpp"
#include "sandbox/egress/egress.hpp"
#include "sandbox/workspace.hpp"
#include "platform/process.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Printed as it stands, returned by sandbox_help, and handed to unknown_subcommand when a verb is
// not recognised. A new verb therefore needs an entry here as well as a branch in sandbox_command.
// The text has no final newline; sbxcmd_help adds it.
constexpr std::string_view kSandboxHelp = R"TXT(tarn sandbox — can this machine run a session inside a container?

  tarn sandbox doctor [--image <ref>] [--json]
      Every gate a sandboxed spawn passes through, in the order it passes through them,
      and a REAL container at the end. Says what is wrong, not just that something is.

  tarn sandbox image [<ref>]
      Show or set this machine's default sandbox image. There is deliberately no built-in
      default: an image carrying an agent CLI is a supported artifact with a patch cadence.
      See docs/SANDBOX-IMAGE.md for the recipe. `TARN_SANDBOX_IMAGE` overrides this file.

  tarn sandbox fetch <session-id> [--into <repo>] [--branch <name>]
      Bring a sandboxed session's work back into a repository on this machine, as a
      branch. The HOST pulls — there is no write path from the container into your
      repo, which is why a sandboxed session works in a clone rather than in your
      checkout. Only for `--workdir worktree` sessions; a `simple` one has no
      repository, and its files are in its workspace directory as they stand.

  tarn sandbox lifetime [--json]
      READ-ONLY. What this daemon will clean up by itself, and what it will never touch:
      the retention policy in force, every image it pulled (with how long each has been
      idle), the pinned images, and which are due at the next sweep. Nothing here is a
      knob — the sweep runs hourly on its own and no button waits on anyone.

  tarn sandbox reap [--dry-run] [--idle-days N]
      Run the image sweep NOW instead of waiting for the daemon's hourly one. An
      ACCELERATOR, never a step anything waits on: if this is never typed the daemon
      still converges on its own. Only ever considers images THIS daemon pulled (see
      `lifetime`); scratch directories are left to the daemon, which is the only thing
      that knows which sessions still exist. It also removes this machine's model-route
      relays whose session's container is gone (once a minute old) and the proxy
      sidecars no relay names any more; `--dry-run` lists them too.

  tarn sandbox reset
      Remove the proxy sidecar and the internal network. Both are recreated on demand.

A sandboxed session is started with:
  tarn session spawn claude -d <dir> --sandbox
      [--image <ref>] [--data <ro-folder>] [--workdir simple|worktree]
      [--network proxy|none] [--full-history] [--cpus N] [--memory 2g] [--pids N]

  --workdir   `worktree` gives the session a CLONE of <dir> (not a git worktree — a
              worktree's .git is a file pointing outside the container, so git would be
              dead in there). `simple` gives it an empty writable area. Omitted, it is
              inferred from whether <dir> is a git repository, and a fallback is
              announced rather than silent.
  --network   `proxy` (the default) reaches the model endpoint and NOTHING else.
              `none` reaches nothing at all — including the model, so an AGENT SESSION
              CANNOT WORK under it. Use `none` for a job with no LLM in it.)TXT";

// Removed by name and not by label, so reset reaches it even when the machine has no id.
constexpr std::string_view kSbxNetwork = "tarnkit-sandbox";
// The single sidecar earlier builds ran; the per-identity ones carry labels and are listed.
constexpr std::string_view kSbxLegacyProxy = "tarnkit-sandbox-proxy";

Result<void> sbxcmd_out(std::string_view text) { return plat::write_standard_output(text); }

// An option given with an empty value counts as not given, so `--into ""` falls back to the
// current directory.
std::optional<std::string> sbxcmd_flag(const FlagMap& flags, std::string_view name) {
    auto v = args_value_of(flags, name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

Result<void> sbxcmd_image(const ParsedArgs& args) {
    // The verb itself is positional 0, so fewer than two means no image was named and the current
    // default is shown.
    if (args.positionals.size() < 2) {
        if (auto image = sandbox_default_image()) return sbxcmd_out(terminal_safe(*image) + "\n");
        return sbxcmd_out("no default sandbox image on this machine.\n"
                          "set one with: tarn sandbox image <ref>   (or export TARN_SANDBOX_IMAGE)\n"
                          "the recipe for building one is in docs/SANDBOX-IMAGE.md\n");
    }
    const std::string image(trim(args.positionals[1]));
    // An argument of only spaces is refused here, before it could replace the stored default.
    if (image.empty()) return fail("usage: tarn sandbox image <ref>");
    if (auto written = write_sandbox_json(image); !written)
        return fail(fmt::format("{}: {}", (home_dir() / "sandbox.json").string(), written.error().message));
    std::string text = fmt::format("default sandbox image for this machine: {}\n"
                                   "  the app's sandbox toggle picks this up within 5 minutes (or at the next daemon "
                                   "start)\n"
                                   "  check it now:  tarn sandbox doctor\n",
                                   image);
    // With --json the contents written to the file are appended after the prose, not printed in
    // its place.
    if (args_has_flag(args.flags, "json")) text += sandbox_image_file_text(image) + "\n";
    return sbxcmd_out(text);
}

// A session id names one directory inside `sandboxes`; anything that would lead elsewhere is not one.
bool sbxcmd_plain_id(std::string_view id) {
    // The explicit length of 3 keeps the NUL in the set; a view built from the bare literal would
    // end before it. Refusing a leading dot rules out ".." as well as hidden names, so "a.b"
    // passes while "../x" and ".x" do not.
    return !id.empty() && !id.starts_with('.') && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

asio::awaitable<Result<void>> sbxcmd_fetch(const ParsedArgs& args) {
    const std::string id = args.positionals.size() >= 2 ? args.positionals[1] : std::string();
    if (id.empty()) co_return fail("usage: tarn sandbox fetch <session-id> [--into <repo>] [--branch <name>]");
    // Must come before the id is joined into a path below, since a separator or ".." there would
    // point outside the sandboxes directory.
    if (!sbxcmd_plain_id(id))
        co_return fail(fmt::format("`{}` is not a session id: a session's workspace is one directory inside {}",
                                   terminal_safe(id), (home_dir() / "sandboxes").string()));
    std::string target;
    if (auto into = sbxcmd_flag(args.flags, "into")) {
        target = *into;
    } else {
        std::error_code ec;
        const fs::path cwd = fs::current_path(ec);
        // When the current directory cannot be read, "." leaves it to git to resolve.
        target = ec ? "." : cwd.string();
    }
    // Session abc lands on branch sandbox/abc unless --branch names another.
    const std::string branch = sbxcmd_flag(args.flags, "branch").value_or("sandbox/" + id);
    // Absolute: git runs in the target (-C), where a relative state directory would name another place.
    std::error_code ec;
    fs::path workspace = fs::absolute(home_dir() / "sandboxes" / id / "workspace", ec);
    // Falls back to the path as composed when it cannot be made absolute.
    if (ec) workspace = home_dir() / "sandboxes" / id / "workspace";
    // symlink_status looks at the entry itself and does not follow it, so a .git that is a
    // dangling link still counts as present. This only tells a cloned workspace from a `simple`
    // one; whether it is a usable repository is left to git.
    if (!fs::exists(fs::symlink_status(workspace / ".git", ec)))
        co_return fail(fmt::format("session {} has no cloned workspace to fetch from ({}). A `simple` sandboxed "
                                   "session has no repository — its files are in that directory as they stand.",
                                   id, workspace.string()));

    // The workspace is the container's: its configuration and hooks are the agent's to write.
    std::vector<std::string> fetch{"-C", target, "fetch", workspace.string(), "HEAD:refs/heads/" + branch};
    auto run = co_await sandbox_git(std::move(fetch));
    // Two kinds of failure are told apart: git could not be run at all, or it ran and returned an
    // error, whose stderr is then quoted.
    if (!run) co_return fail(fmt::format("git fetch: {}", run.error().message));
    if (!run->status.success())
        co_return fail(fmt::format("git fetch from {}: {}", workspace.string(),
                                   terminal_safe(command_failure_detail(utf8_lossy(run->err)))));
    co_return sbxcmd_out(fmt::format("fetched {} into {} as `{}`\n  git -C {} log --oneline {}\n  git -C {} diff HEAD..{}\n",
                                     workspace.string(), target, branch, target, branch, target, branch));
}

Result<void> sbxcmd_lifetime(const ParsedArgs& args) {
    const fs::path ledger_path = sandbox_images_ledger_path();
    const SandboxImagesLedger ledger = sandbox_images_ledger();
    const std::set<std::string> pinned = pinned_images();
    const uint64_t now = now_ms();
    // Only a calculation: the handler prints the plan and removes nothing. It uses the standard
    // retention, so an --idle-days value given to reap has no effect on what is shown as due here.
    const SweepPlan plan = sweep_plan(ledger, pinned, now, kImageRetentionMs);
    // Whole-number division, so a part of a day is dropped.
    const uint64_t image_days = kImageRetentionMs / kSandboxDayMs;
    const uint64_t scratch_days = kScratchGraceMs / kSandboxDayMs;

    Json tracked = Json::array();
    for (const auto& [image, row] : ledger) {
        // A last use later than now, as after the clock was set back, counts as zero idle; the
        // unsigned subtraction would otherwise wrap to a huge age. Days are then rounded down, so
        // 47 hours shows as 1.
        const uint64_t idle = now > row.lastUsedMs ? now - row.lastUsedMs : 0;
        tracked.push_back(Json{{"image", image}, {"lastUsedMs", row.lastUsedMs}, {"idleDays", idle / kSandboxDayMs}});
    }
    // This branch returns, which is why it may move `tracked` away although the text report below
    // reads it too. The reasons for keeping an image appear only in this form.
    if (args_has_flag(args.flags, "json")) {
        Json kept = Json::array();
        for (const auto& [what, why] : plan.kept) kept.push_back(Json{{"what", what}, {"why", why}});
        Json report = Json::object();
        report["imageRetentionDays"] = image_days;
        report["scratchRetentionDays"] = scratch_days;
        report["ledger"] = ledger_path.string();
        report["tracked"] = std::move(tracked);
        report["pinned"] = Json(std::vector<std::string>(pinned.begin(), pinned.end()));
        report["dueNow"] = Json(plan.due);
        report["keptReasons"] = std::move(kept);
        return sbxcmd_out(json_pretty(report) + "\n");
    }

    std::string text = fmt::format("retention   images {}d after last use · scratch {}d after its session is gone\n"
                                   "ledger      {}\n\nREAPABLE — images THIS daemon pulled ({}):\n",
                                   image_days, scratch_days, ledger_path.string(), ledger.size());
    for (const Json& row : tracked)
        text += fmt::format("  {:<48} idle {}d\n", terminal_safe(row["image"].get<std::string>()),
                            row["idleDays"].get<uint64_t>());
    if (ledger.empty())
        text += "  none. This daemon has not pulled an image, so it will not remove one —\n"
                "  every image on this machine was put there by something else and is untouchable.\n";
    text += "\nNEVER REAPED — pinned:\n";
    for (const auto& image : pinned) text += fmt::format("  {}\n", terminal_safe(image));
    text += "  …and every image not in the ledger above, however old. A sweep here is never\n"
            "  `docker system prune`: it cannot see an image this daemon did not pull.\n\n";
    if (plan.due.empty()) {
        text += "due at the next hourly sweep: nothing\n";
    } else {
        text += "due at the next hourly sweep:\n";
        for (const auto& image : plan.due) text += fmt::format("  {}\n", terminal_safe(image));
        text += "  (docker still refuses any of these that a container is using — `image rm`\n"
                "   is called without `-f`, so an in-use image survives and the refusal is logged)\n";
    }
    return sbxcmd_out(text);
}

// Why the route sweep removes what it names: a relay for its session, a sidecar for its relays.
std::string_view sbxcmd_route_reason(std::string_view name) {
    // Judged by the name's prefix alone, so every name without the sidecar prefix is described as
    // a relay.
    if (name.starts_with(kSandboxProxyContainerBase)) return "no relay names this sidecar any more";
    return "its session's container is gone";
}

asio::awaitable<Result<void>> sbxcmd_reap(const ParsedArgs& args) {
    // A missing option becomes an empty string, which the parser answers with the standard
    // retention. Parsing comes first, so a bad number ends the command before anything is removed.
    const std::string given = args_value_of(args.flags, "idle-days").value_or("");
    auto retention = sandbox_idle_days_parse(given);
    if (!retention) co_return fail(retention.error());
    const uint64_t days = *retention / kSandboxDayMs;
    SandboxImagesLedger ledger = sandbox_images_ledger();
    // One plan serves both paths: the dry run prints it, and the real run hands it to
    // sandbox_images_reap. The time is taken once, here.
    SweepPlan plan = sweep_plan(ledger, pinned_images(), now_ms(), *retention);

    // A start in the daemon may stand between its relay and its container: a minute's grace.
    constexpr std::chrono::seconds kRouteGrace{60};
    // This branch returns before the removing calls, and it asks the route sweep for a list only.
    // The same grace period applies, so a relay that is too young is absent from both the listing
    // and the real sweep.
    if (args_has_flag(args.flags, "dry-run")) {
        std::string text = fmt::format("DRY RUN — nothing was removed. Retention for this run: {}d idle.\n\n"
                                       "would remove ({}):\n",
                                       days, plan.due.size());
        for (const auto& image : plan.due) text += fmt::format("  {}\n", terminal_safe(image));
        if (plan.due.empty()) text += "  nothing\n";
        const std::vector<std::string> routes = co_await sandbox_routes_sweep(kRouteGrace, RouteSweep::list);
        if (!routes.empty()) text += fmt::format("\nwould remove, their sessions being gone ({}):\n", routes.size());
        for (const auto& name : routes)
            text += fmt::format("  {:<44} {}\n", terminal_safe(name), sbxcmd_route_reason(name));
        text += fmt::format("\nwould keep ({}):\n", plan.kept.size());
        for (const auto& [image, why] : plan.kept) text += fmt::format("  {:<44} {}\n", terminal_safe(image), why);
        text += "\n…plus every image not listed above, which this daemon did not pull and cannot see.\n";
        co_return sbxcmd_out(text);
    }

    // The plan and ledger are moved in and must not be read after this; what follows relies on the
    // outcome alone.
    const SweepOutcome outcome = co_await sandbox_images_reap(std::move(plan), std::move(ledger), *retention);
    std::string text;
    // Routes are swept after the images but printed first. Without a second argument the sweep
    // removes what it names, as opposed to the listing in the dry run.
    const std::vector<std::string> routes = co_await sandbox_routes_sweep(kRouteGrace);
    for (const auto& name : routes)
        text += fmt::format("removed  {:<44} {}\n", terminal_safe(name), sbxcmd_route_reason(name));
    for (const auto& [image, why] : outcome.removed)
        text += fmt::format("removed  {:<44} {}\n", terminal_safe(image), why);
    // A refusal is reported line by line and does not make the command fail.
    for (const auto& [image, why] : outcome.refused)
        text += fmt::format("kept     {:<44} REFUSED by docker: {}\n", terminal_safe(image), terminal_safe(why));
    text += terminal_safe(sandbox_reap_summary(outcome)) + "\n";
    // Refusals count as something due, so this hint appears only when no image was removed or
    // refused and no route was swept.
    if (outcome.removed.empty() && outcome.refused.empty() && routes.empty())
        text += "nothing was due. `tarn sandbox lifetime` shows what is tracked and when.\n";
    co_return sbxcmd_out(text);
}

// The id this machine's containers are labelled with, never made up here: a reset on a machine
// that has none yet has no labelled sidecar to look for.
std::optional<std::string> sbxcmd_machine_id() {
    // The environment wins over the stored id, and is trimmed. A value of only spaces is ignored,
    // so it cannot become an empty label that the filters in reset would search for.
    if (auto given = env_var("TARNKIT_MACHINE_ID"); given && !trim(*given).empty()) return std::string(trim(*given));
    auto stored = this_machine_id();
    if (!stored) return std::nullopt;
    return *stored;
}

// The names a `docker … --format` listing printed; none when it failed.
asio::awaitable<std::vector<std::string>> sbxcmd_listed(std::vector<std::string> args) {
    auto listed = co_await docker_output(std::move(args));
    std::vector<std::string> names;
    // A failed listing looks the same as an empty one to the caller, which then has nothing to
    // remove.
    if (!listed || !listed->success) co_return names;
    for (auto& name : split_whitespace(listed->out))
        if (!name.starts_with('-')) names.push_back(std::move(name));
    co_return names;
}

// What a removal the runtime refused left: nothing when it went, was gone already or the runtime
// could not be asked (then there is nothing of it to remove), else "<what>: <why>".
asio::awaitable<std::optional<std::string>> sbxcmd_remove(std::vector<std::string> args, std::string what) {
    auto r = co_await docker_output(std::move(args));
    // An object that is already gone is recognised by docker's message, in lower case so that "No
    // such container" matches. This is what lets reset be run twice without reporting leftovers.
    if (!r || r->success || to_lower_ascii(r->err).find("not found") != std::string::npos ||
        to_lower_ascii(r->err).find("no such") != std::string::npos)
        co_return std::nullopt;
    co_return fmt::format("{}: {}", what, command_failure_detail(r->err));
}

// Every relay of this machine, every sidecar (one per model identity) and the one older builds ran,
// then the sessions' networks and the shared one older builds ran. Containers and networks of another
// machine sharing the runtime are never touched: only those carrying this machine's label are
// listed. A network a session's container still holds is not taken from it: it is named as left.
asio::awaitable<Result<void>> sbxcmd_reset() {
    // Collects one line for each refused removal, so that one failure does not keep the later
    // steps from running.
    std::vector<std::string> left;
    std::vector<std::string> legacy{"rm", "-f", std::string(kSbxLegacyProxy)};
    (void)co_await docker_output(std::move(legacy));
    // Without an id there is no label to filter on, so the labelled objects are left alone and
    // only the two fixed names are handled.
    if (auto machine = sbxcmd_machine_id()) {
        const std::string mine = "label=io.vexil.tarn.machine=" + *machine;
        // Relays first: one a session's container still holds is named as left, not taken from it.
        std::vector<std::string> relays{"ps", "-a", "--filter", "label=io.vexil.tarn.sandbox=relay", "--filter", mine,
                                        "--format", "{{.Names}}"};
        for (const auto& name : co_await sbxcmd_listed(std::move(relays))) {
            // Removed one at a time, so a refusal can be tied to its name.
            std::vector<std::string> rm{"rm", "-f", name};
            if (auto failed = co_await sbxcmd_remove(std::move(rm), "relay " + name)) left.push_back(*failed);
        }
        std::vector<std::string> list{"ps", "-a", "--filter", "label=io.vexil.tarn.sandbox=proxy", "--filter", mine,
                                      "--format", "{{.Names}}"};
        std::vector<std::string> remove{"rm", "-f"};
        std::vector<std::string> sidecars = co_await sbxcmd_listed(std::move(list));
        for (auto& name : sidecars) remove.push_back(std::move(name));
        // The first two words are "rm" and "-f", so a size above 2 means at least one sidecar was
        // found; docker rejects rm without a name. The sidecars go in one call whose result is not
        // looked at.
        if (remove.size() > 2) (void)co_await docker_output(std::move(remove));
        // Networks come after the relays and sidecars because docker refuses to remove a network
        // that still has a container attached. For the same reason the shared network is last.
        std::vector<std::string> nets{"network", "ls", "--filter", "label=io.vexil.tarn.sandbox=net", "--filter", mine,
                                      "--format", "{{.Name}}"};
        const std::vector<std::string> networks = co_await sbxcmd_listed(std::move(nets));
        for (const auto& name : networks) {
            std::vector<std::string> rm{"network", "rm", name};
            if (auto failed = co_await sbxcmd_remove(std::move(rm), "network " + name)) left.push_back(*failed);
        }
    }
    std::vector<std::string> network{"network", "rm", std::string(kSbxNetwork)};
    if (auto failed = co_await sbxcmd_remove(std::move(network), fmt::format("network {}", kSbxNetwork)))
        left.push_back(*failed);
    if (left.empty())
        co_return sbxcmd_out(fmt::format("removed the sandbox proxy sidecar and the `{}` network.\n"
                                         "they are recreated on the next sandboxed spawn.\n",
                                         kSbxNetwork));
    std::string text = "removed the sandbox proxy sidecars; could NOT remove:\n";
    for (const auto& one : left) text += "  " + terminal_safe(one) + "\n";
    text += "a relay or network a running sandboxed session holds goes when that session stops.\n";
    // Leftovers are reported as text; the command itself still succeeds if the text can be
    // written.
    co_return sbxcmd_out(text);
}

Result<void> sbxcmd_help() { return sbxcmd_out(std::string(kSandboxHelp) + "\n"); }

}  // namespace

std::string_view sandbox_help() { return kSandboxHelp; }

Result<void> write_sandbox_json(std::string_view image) {
    // The directory is created if needed before writing, so the first setting on a new machine
    // works. Failures of either step go back to the caller.
    auto home = home_dir_ensure();
    if (!home) return fail(home.error());
    return plat::write_private_file_atomic(*home / "sandbox.json", sandbox_image_file_text(image));
}

// Returns milliseconds, not days. Empty or blank input gives the standard retention, "+7" and " 7
// " both give seven days, and "-1", "7d" or a lone "+" are refused. "0" is accepted and gives zero
// retention.
Result<uint64_t> sandbox_idle_days_parse(std::string_view value) {
    std::string_view digits = trim(value);
    if (digits.empty()) return kImageRetentionMs;
    auto refuse = [&] { return fail(fmt::format("--idle-days wants a number, got `{}`", terminal_safe(value))); };
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return refuse();
    uint64_t days = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return refuse();
        // Checked before multiplying, so the sum cannot wrap. The largest 64-bit value ends in 5:
        // with all its other digits read, a final 5 still fits and a final 6 is refused.
        if (days > (std::numeric_limits<uint64_t>::max() - uint64_t(c - '0')) / 10) return refuse();
        days = days * 10 + uint64_t(c - '0');
    }
    // The day count may fit while its milliseconds do not. A wrapped product would be a short
    // retention and make far more images due.
    if (days > std::numeric_limits<uint64_t>::max() / kSandboxDayMs) return refuse();
    return days * kSandboxDayMs;
}

// The words are taken by value so they live in this coroutine while it is suspended. The handlers
// receive `args` by reference and are awaited here, so it outlives them.
asio::awaitable<Result<void>> sandbox_command(std::vector<std::string> words) {
    const ParsedArgs args = parse_cli_words(words);
    // Looked at before the verb, so `tarn sandbox reap --help` prints the help and removes
    // nothing.
    if (args_have_help_flag(words)) co_return sbxcmd_help();
    const std::string verb = args.positionals.empty() ? std::string() : args.positionals.front();
    if (verb.empty() || verb == "help") co_return sbxcmd_help();
    if (verb == "doctor" || verb == "check") co_return co_await sandbox_doctor(args);
    if (verb == "image") co_return sbxcmd_image(args);
    if (verb == "fetch") co_return co_await sbxcmd_fetch(args);
    if (verb == "lifetime" || verb == "images") co_return sbxcmd_lifetime(args);
    if (verb == "reap") co_return co_await sbxcmd_reap(args);
    if (verb == "reset") co_return co_await sbxcmd_reset();
    // The verb is echoed through terminal_safe because it is whatever was typed. This path returns
    // a failure, unlike an empty verb, which prints the help and succeeds.
    co_return fail(unknown_subcommand("sandbox", terminal_safe(verb), kSandboxHelp, [] { (void)sbxcmd_help(); }));
}

}  // namespace tarn::hosting
