#include "cli/machine/swap.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "account/machine/verbs.hpp"
#include "base/buildinfo.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "daemon/control/status.hpp"
#include "foundation/control.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/proctable.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/login.hpp"
#include "session/agent/claims.hpp"
#include "base/clock.hpp"
#include "update/policy/approval.hpp"
#include "update/policy/check.hpp"
#include "update/policy/state.hpp"
#include "update/policy/status.hpp"
#include "update/upgrade/pipeline.hpp"
#include "update/upgrade/swapops.hpp"

namespace tarn::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSwapUsage =
    "usage: tarn machine swap <path-to-tarn-binary> [--yes] [--allow-downgrade]\n"
    "                       [--allow-untrusted] [--accept-session-restart]\n"
    "  Stands up a rescue node, preflights the binary, swaps, restarts, verifies\n"
    "  WHICH build answered, rolls back if it is not the one, and tears the rescue\n"
    "  node down afterwards. None of those steps is optional or manual.\n"
    "  Refuses a candidate that pins no release trust anchor when the daemon it\n"
    "  replaces pins one — that swap would end the machine's ability to update.\n"
    "  Names the agent sessions the restart stops and, when there are any, needs\n"
    "  --accept-session-restart as well as --yes before it will take them down.";

constexpr std::string_view kAnchorProbeCatalog = "/nonexistent/tarn-swap-anchor-probe.json";

Result<std::string> run_for_stdout(const std::string& path, std::vector<std::string> args) {
    plat::SpawnOptions opts;
    opts.argv.push_back(path);
    for (auto& a : args) opts.argv.push_back(std::move(a));
    opts.in = plat::Stdio::null;
    opts.out = plat::Stdio::pipe;
    opts.err = plat::Stdio::pipe;
    auto ran = plat::run_capture(std::move(opts));
    if (!ran) return fail(ran.error());
    return std::move(ran->out);
}

std::string session_sentence(const std::vector<std::string>& ids) {
    if (ids.empty()) return "No agent session is hosted by it, so the restart stops nothing but the daemon itself.";
    if (ids.size() == 1) return fmt::format("It also hosts 1 live agent session — {} — which the restart stops.", ids[0]);
    return fmt::format("It also hosts {} live agent sessions, every one of which the restart stops: {}.", ids.size(),
                       fmt::join(ids, " "));
}

// The agent sessions the daemon hosts: claims it holds whose agent is still among its descendants.
std::vector<std::string> swap_live_sessions(const Json& ping) {
    const std::optional<int64_t> pid = json_i64(ping, "pid");
    if (!pid || *pid < 2) return {};
    const std::vector<update::ProcessEdge> table = update::process_table();
    const std::vector<int32_t> below = update::process_descendants(static_cast<int32_t>(*pid), table);
    const std::set<int32_t> pids(below.begin(), below.end());
    return update::claims_of_descendants(update::claims_list(home_dir()), static_cast<uint32_t>(*pid), pids);
}

Result<void> swap_session_gate(const std::string& candidate, const std::vector<std::string>& ids, const FlagMap& flags) {
    if (ids.empty()) {
        log_line("[swap] no live agent session is hosted by the daemon being replaced — the restart stops nothing but "
                 "the daemon itself");
        return {};
    }
    std::string ids_line = fmt::format("  {}", fmt::join(ids, " "));
    const std::string own = env_var("TARNKIT_SESSION_ID").value_or("");
    if (!own.empty() && std::find(ids.begin(), ids.end(), own) != ids.end())
        ids_line += fmt::format("\n  (including this one — {})", own);
    const size_t n = ids.size();
    const char* plural = n == 1 ? "" : "s";
    const std::string cost = fmt::format(
        "What the restart costs them, measured end to end in #0306 (Case D measured the launchd "
        "bootout/bootstrap/kickstart path this uses, not a stand-in):\n"
        "  every hosted agent PROCESS is stopped — deliberately, not as collateral;\n"
        "  the SESSIONS SURVIVE: each resumes on the SAME transcript with its context, respawned on its next message. "
        "Nothing is deleted and no context is lost;\n"
        "  a turn IN FLIGHT gets 10s to land. Past that it is killed, recorded as interrupted and re-driven ~50s later "
        "— and that turn's partial work is REDONE, not resumed;\n"
        "  for ~19s afterwards `tarn session send` is refused for every session while the new daemon reconciles its "
        "index.\n"
        "  The drain is concurrent, so {0} session{1} cost ONE 10s drain, not {0}.",
        n, plural);
    if (args_has_flag(flags, "accept-session-restart")) {
        const char* verb = n == 1 ? "is" : "are";
        log_line(fmt::format("[swap] ⚠ {} live agent session{} {} hosted by the daemon about to be restarted, and {} "
                             "stopped by it:\n{}\n{}\n  Acknowledged with --accept-session-restart — proceeding.",
                             n, plural, verb, verb, ids_line, cost));
        return {};
    }
    std::vector<std::string> extra;
    if (args_has_flag(flags, "allow-downgrade")) extra.push_back("--allow-downgrade");
    if (args_has_flag(flags, "allow-untrusted")) extra.push_back("--allow-untrusted");
    return failf("NOTHING HAS BEEN SWAPPED — this computer's daemon hosts {0} live agent session{1}, and the restart "
                 "stops every one of them:\n{2}\n{3}\nSo the cost is tens of seconds plus at most one redone turn per "
                 "session that happens to be mid-turn — real, bounded, and NOT what --yes means. `--yes` is consent to "
                 "installing bytes nothing vouched for and restarting the daemon; it is not consent on behalf of {0} "
                 "other session{1}.\nIf you have told them, or none of them is mid-turn:\n  {4} {5}",
                 n, plural, ids_line, cost, account::swap_retry_hint(candidate, extra), "--accept-session-restart");
}

// After a swap that took: the update plane's own verdict on the build now serving. When its next
// tick would replace that build by itself, the user hears so before walking away, and how to keep it.
boost::asio::awaitable<void> swap_expiry_check(fs::path home, std::string version, std::string commit) {
    const int64_t now = int64_t(now_ms());
    (void)co_await update::update_check(std::nullopt, std::pair{version, commit}, home, now);
    const update::UpdatePolicy policy = update::read_update_policy(home);
    const int minute = update::minute_of_day(now, update::local_utc_offset_minutes());
    // The swap just made waits for its proof; what matters is the tick after it commits.
    const update::ApplyView view =
        update::apply_view(home, update::read_update_check(home), policy, now, minute, true);
    if (auto expiry = update::swap_expiry_warning(view, policy))
        plat::print_err(update::swap_expiry_text(account::short12(commit), *expiry));
}

Result<void> swap_outcome_result(const update::SwapOutcome& o) {
    using Kind = update::SwapOutcome::Kind;
    switch (o.kind) {
    case Kind::RolledBack: return failf("swap ROLLED BACK: {}", o.reason);
    case Kind::Down:
        return failf("swap FAILED AND SO DID THE ROLLBACK: {}\nThe rescue node was left UP on purpose — `tarn rescue "
                     "status` names it, and `tarn ssh <that name> \"<cmd>\"` still reaches this box.",
                     o.reason);
    case Kind::Aborted: return failf("swap ABORTED with nothing changed: {}", o.reason);
    case Kind::Live: break;
    }
    if (!o.stubborn.empty())
        return failf("swapped to {} — BUT {} process{} the OUTGOING daemon owned survived even SIGKILL: {}\n"
                     "  Each is a second writer in its session's working directory, invisible \n"
                     "  to the new daemon. Investigate before using those sessions (#0104).",
                     account::short12(o.commit), o.stubborn.size(), o.stubborn.size() == 1 ? "" : "es",
                     update::pid_list_text(o.stubborn));
    (void)plat::write_standard_output(
        fmt::format("swapped — {} is serving, rescue node stood down\n", account::short12(o.commit)));
    return {};
}

}  // namespace

std::string version_line_version(std::string_view line) {
    std::vector<std::string> words;
    for (std::string& w : split(line, ' '))
        if (!trim(w).empty()) words.emplace_back(trim(w));
    // This program prints "tarn version: <v> (<commit>)"; older builds printed "tarn <v> (<commit>)".
    const size_t at = words.size() >= 2 && words[1] == "version:" ? 2 : 1;
    return words.size() > at ? words[at] : "unknown";
}

std::optional<std::vector<std::string>> binary_trusted_keys(const std::string& path) {
    auto out = run_for_stdout(path, {"self", "check", "--json", "--catalog", std::string(kAnchorProbeCatalog)});
    if (!out) return std::nullopt;
    auto parsed = json_parse(*out);
    if (!parsed) return std::nullopt;
    const Json* keys = json_arr(*parsed, "trustedKeys");
    if (!keys) return std::nullopt;
    std::vector<std::string> ids;
    for (const Json& k : *keys)
        if (k.is_string()) ids.push_back(k.get<std::string>());
    return ids;
}

Result<AnchorNote> swap_anchor_check(const std::string& candidate,
                                     const std::optional<std::vector<std::string>>& candidate_keys,
                                     const std::optional<std::vector<std::string>>& daemon_keys, const FlagMap& flags,
                                     const std::vector<std::string>& live_sessions) {
    if (!candidate_keys)
        return AnchorNote{"", fmt::format("[swap] ⚠ could not ask {} which release keys it trusts (too old to answer "
                                          "`self check --json`?) — proceeding, but verify with `tarn self check` "
                                          "afterwards",
                                          candidate)};
    if (!candidate_keys->empty())
        return AnchorNote{fmt::format("[swap] candidate trusts release key(s): {}", fmt::join(*candidate_keys, ", ")), ""};
    if (daemon_keys && !daemon_keys->empty() && !args_has_flag(flags, "allow-untrusted")) {
        const std::vector<std::string> extra{"--allow-untrusted"};
        std::string remedy = account::swap_retry_hint(candidate, extra);
        if (!live_sessions.empty()) {
            std::vector<std::string> first(live_sessions.begin(),
                                           live_sessions.begin() + std::min<size_t>(8, live_sessions.size()));
            const std::string more =
                live_sessions.size() > 8 ? fmt::format(", and {} more", live_sessions.size() - 8) : std::string();
            remedy = fmt::format(
                "{} {}\n  ⚠ that remedy is not free: {} agent session(s) are running under this box's daemon right "
                "now ({}{}), and the restart stops them. They resume on the same transcript — a turn in flight is "
                "redone (#0306) — but `--yes` alone will be refused, which is why the flag is above.",
                remedy, "--accept-session-restart", live_sessions.size(), fmt::join(first, ", "), more);
        }
        return failf(
            "refusing to swap: {} pins NO release trust anchor, and the daemon it would replace pins {}.\n"
            "Installing it would leave this machine unable to verify ANY update catalog, however correctly signed — "
            "permanently, because the anchor is baked in at compile time and cannot be set afterwards. The machine "
            "would never self-upgrade again, and nothing would say so.\n"
            "  Build it with the anchors:  tools/build-release-targets.sh   (or source "
            "tools/release-trust-anchors.env before cargo build --release)\n"
            "  Or, if you really mean to install an anchorless build:\n"
            "  {}",
            candidate, fmt::join(*daemon_keys, ", "), remedy);
    }
    return AnchorNote{"", fmt::format("[swap] ⚠ {} pins no release trust anchor — after this swap the machine cannot "
                                      "verify an update catalog and will not self-upgrade. Build with "
                                      "tools/build-release-targets.sh to fix that.",
                                      candidate)};
}

boost::asio::awaitable<Result<void>> machine_swap(std::vector<std::string> positionals, FlagMap flags) {
    if (positionals.size() < 2 || positionals[1].empty()) co_return fail(std::string(kSwapUsage));
    const std::string given = account::expand_home_tilde(positionals[1]);
    std::error_code ec;
    if (!fs::exists(given, ec)) co_return failf("no such file: {}", given);
    const fs::path canon = fs::canonical(given, ec);
    if (ec) co_return failf("{}: {}", given, ec.message());
    const std::string candidate = canon.string();

    auto line = co_await binary_version_line(candidate);
    if (!line) co_return fail(line.error());
    const std::optional<std::string> cand_commit = version_line_commit(*line);
    if (!cand_commit)
        co_return failf("{} reports '{}', which carries no commit — refusing to install a binary the post-swap health "
                        "gate could not identify",
                        candidate, *line);
    const std::string cand_version = version_line_version(*line);

    // The daemon says which file it runs from and which build it is; without an answer the swap
    // can only be aimed at this program's own file, and only when nothing is listening.
    const fs::path endpoint = control_endpoint();
    const std::optional<Json> ping = co_await daemon_ping_at(endpoint);
    std::string target;
    if (auto exe = ping ? json_str(*ping, "exe") : std::nullopt) {
        if (auto refusal = update::replaced_binary_refusal(*exe)) co_return fail(*refusal);
        target = *exe;
    } else if (fs::exists(endpoint, ec)) {
        co_return failf("the daemon on {} did not say which file it was launched from (a build older than this one). "
                        "Refusing to guess: installing to the wrong path leaves the old binary re-execing and reports "
                        "success.\n  Restart it once on a build that reports `exe`, then swap.",
                        endpoint.string());
    } else {
        log_line(fmt::format("[swap] no daemon is answering {} — installing to this binary's own path",
                             endpoint.string()));
        target = plat::own_executable().value_or("");
    }
    std::string daemon_version, daemon_commit;
    if (ping) {
        daemon_version = json_str(*ping, "version").value_or("unknown");
        daemon_commit = json_str(*ping, "commit").value_or("unknown");
    } else {
        log_line(fmt::format("[swap] no daemon is answering {} — using this binary's own build as the rollback anchor, "
                             "which is only right if nothing is running",
                             endpoint.string()));
        daemon_version = daemon::daemon_version();
        daemon_commit = daemon::daemon_commit();
    }

    if (update::commits_match(daemon_commit, *cand_commit) && !args_has_flag(flags, "allow-downgrade")) {
        (void)plat::write_standard_output(
            fmt::format("the daemon is already serving {} — nothing to swap\n", account::short12(daemon_commit)));
        co_return Result<void>{};
    }

    const std::vector<std::string> live_sessions = ping ? swap_live_sessions(*ping) : std::vector<std::string>{};
    auto anchors = swap_anchor_check(candidate, binary_trusted_keys(candidate), binary_trusted_keys(target), flags,
                                     live_sessions);
    if (!anchors) co_return fail(anchors.error());
    if (!anchors->out.empty()) (void)plat::write_standard_output(anchors->out + "\n");
    if (!anchors->err.empty()) log_line(anchors->err);

    if (!args_has_flag(flags, "yes"))
        co_return failf(
            "NOTHING HAS BEEN SWAPPED — this would replace {} and RESTART this computer's daemon.\n"
            "  {} ({}) → {} ({})\n"
            "These bytes are a LOCAL FILE and nothing has vouched for them: no signature, no manifest, no sha256 pin. "
            "For a published release use `tarn update --yes` instead, which verifies both.\n"
            "{}\n"
            "What the restart costs, measured (#0306): one in-flight agent turn drains (~10s), `tarn session send` is "
            "refused for about 19s, and sessions then RESUME on the same transcript — nothing is deleted and no "
            "context is lost.\n"
            "A rescue node is stood up first and torn down after, and the swap rolls itself back if the new build "
            "does not answer.\n"
            "If you meant it: tarn machine swap {} --yes{}",
            target, daemon_version, account::short12(daemon_commit), cand_version, account::short12(*cand_commit),
            session_sentence(live_sessions), candidate, args_has_flag(flags, "allow-downgrade") ? " --allow-downgrade" : "");

    if (auto gate = swap_session_gate(candidate, live_sessions, flags); !gate) co_return fail(gate.error());

    update::UpgradeContext ctx;
    ctx.install_target = target;
    ctx.control_endpoint = endpoint;
    ctx.state_dir = home_dir();
    ctx.running_commit = daemon_commit;
    ctx.running_version = daemon_version;
    ctx.allow_downgrade = args_has_flag(flags, "allow-downgrade");
    const fs::path staged = candidate;
    const std::string to_commit = *cand_commit;
    const update::ProgressFn no_progress;
    const fs::path home = ctx.state_dir;
    auto outcome = co_await update::selfupgrade_swap(staged, to_commit, cand_version, no_progress, std::move(ctx));
    if (!outcome) co_return fail(outcome.error());
    // The new build proves itself only by holding the mesh connection, which needs a login.
    if (outcome->kind == update::SwapOutcome::Kind::Live && !credentials_load())
        log_line("[swap] this machine is not logged in, so nothing can prove the new build — the next daemon start "
                 "after the deadline restores the old one");
    auto result = swap_outcome_result(*outcome);
    if (result && outcome->kind == update::SwapOutcome::Kind::Live) co_await swap_expiry_check(home, cand_version, to_commit);
    co_return result;
}

}  // namespace tarn::cli
