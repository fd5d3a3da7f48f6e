/*
 * Turns the words after `tarn self` into a single report on standard output. Control runs from
 * `self_command` through `self_dispatch`, which settles help, unknown verbs and bad flags, to
 * `self_check`, which gathers the facts and ends in one of three ways: no pinned key, a catalog
 * that could not be used, or a checked one. A JSON document is filled along the way, and without
 * `--json` a text grows beside it; each ending completes one of the two and writes it once.
 * Verdict, apply and stranded texts are made from the same JSON values that `--json` prints, so
 * both forms rest on the same data.
 */
#include "update/selfcmd.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/args.hpp"
#include "base/buildinfo.hpp"
#include "base/clock.hpp"
#include "base/suggest.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/control.hpp"
#include "foundation/ids/machine.hpp"
#include "platform/files.hpp"
#include "update/policy/approval.hpp"
#include "update/policy/check.hpp"
#include "update/policy/facts.hpp"
#include "update/helpers.hpp"
#include "update/policy/settings.hpp"
#include "update/policy/state.hpp"
#include "update/trust/verify.hpp"

namespace tarn::update {

namespace asio = boost::asio;

namespace {

// Printed for a bare `tarn self` and for a help flag, handed to the unknown-verb error, and
// returned by `self_help`. A new verb or flag has to be added here by hand as well as in
// `self_dispatch`.
constexpr std::string_view kSelfHelp =
    "tarn self — this machine's own software\n"
    "\n"
    "USAGE\n"
    "  tarn self check [--json] [--catalog <url|path>]\n"
    "\n"
    "  check   Fetch the signed release catalog, verify it, and report what this machine is\n"
    "          eligible for. READ-ONLY — it never installs anything.\n"
    "\n"
    "To actually install one:\n"
    "  tarn update                   this machine, now, reporting which build ends up serving\n"
    "  tarn fleet roll -m <machine>  a machine you are NOT on (reports STARTED, not finished)\n"
    "\n"
    "This machine's channel comes from TARN_UPDATE_CHANNEL or <home>/update-channel\n"
    "(stable | beta | canary). See docs/UPDATE-DELIVERY.md.\n";

// Flags that stand alone. `catalog` is absent because it is read together with a value.
constexpr std::string_view kSelfBooleans[] = {"json"};

Result<void> self_out(std::string_view text) { return plat::write_standard_output(text); }

// The JSON document and its one newline.
Result<void> self_json_out(const Json& doc) { return self_out(json_pretty(doc) + "\n"); }

// Turns a missing member into an empty string, so the two look alike afterwards. Where absence
// needs wording of its own, the code calls `json_str` directly.
std::string self_str(const Json& obj, std::string_view key) {
    auto v = json_str(obj, key);
    return v ? *v : std::string();
}

// "<version> (<commit>)" with the commit cut to 12, or the bare version when the commit is unknown.
std::string self_build(std::string_view version, std::string_view commit) {
    if (!commit_known(commit)) return std::string(version);
    return fmt::format("{} ({})", version, short_commit(commit));
}

// Reads the JSON form of the decision. A state that matches none of the three named ones falls
// through to "not eligible yet", so a newly added state would be worded that way until it gets its
// own branch.
std::string self_verdict_text(const Json& v) {
    const std::string state = self_str(v, "state");
    if (state == "offer") {
        std::string t = fmt::format("{} available: {} → {} [{}]\n  because: {}",
                                    json_bool(v, "downgrade") == true ? "DOWNGRADE" : "update",
                                    self_build(self_str(v, "from"), self_str(v, "fromCommit")),
                                    self_build(self_str(v, "to"), self_str(v, "toCommit")), self_str(v, "severity"),
                                    self_str(v, "reason"));
        if (json_bool(v, "emergency") == true)
            t += "\n  ⚠ EMERGENCY: a verified break-glass directive — this applies even where the machine's policy "
                 "would hold it.";
        return t;
    }
    if (state == "up-to-date") return fmt::format("up to date ({})", self_str(v, "version"));
    if (state == "blocked") return fmt::format("BLOCKED: {}", self_str(v, "reason"));
    return fmt::format("not eligible yet: {}", self_str(v, "reason"));
}

// A missing `willApply` counts as NO, so an incomplete plan never promises an install. The caveat
// is added under either answer.
std::string self_apply_text(const Json& apply) {
    std::string t;
    if (json_bool(apply, "willApply") == true) {
        const auto version = json_str(apply, "version");
        const auto attempt = json_i64(apply, "attempt");
        const auto max = json_i64(apply, "maxAttempts");
        // Shown only from the second try on and only when both numbers are present: attempt 2 with
        // a maximum of 5 gives " (attempt 2 of 5)", attempt 1 gives nothing.
        const std::string suffix = attempt && max && *attempt >= 2 ? fmt::format(" (attempt {} of {})", *attempt, *max) : "";
        t = fmt::format("Applies:   YES — this machine installs {} on its own next update check{}",
                        version ? *version : std::string("it"), suffix);
    } else {
        const auto reason = json_str(apply, "reason");
        t = fmt::format("Applies:   NO — {}",
                        reason ? *reason
                               : std::string("the apply plane gave no reason, which is itself a defect — report it with "
                                             "the output of `tarn self check --json`"));
    }
    if (auto caveat = json_str(apply, "caveat")) t += fmt::format("\n  ⚠ {}", *caveat);
    return t + "\n";
}

// Taking the arguments by reference works because `self_dispatch` holds them in its own frame and
// awaits this call directly. Started detached, it could outlive them.
asio::awaitable<Result<void>> self_check(const ParsedArgs& args) {
    const bool as_json = args_has_flag(args.flags, "json");
    const auto home = home_dir();
    const std::string machine_id = machine_id_resolve(short_host_name(), home, env_var("TARNKIT_MACHINE_ID"));
    const std::vector<PinnedKey>& keys = pinned_release_keys();
    const auto given = args_value_of(args.flags, "catalog");
    // A catalog named on the command line replaces the configured one for this run.
    const std::string source = given ? *given : catalog_url_current(home);

    const auto endpoint = control_endpoint(home);
    const std::optional<Json> ping = co_await daemon_ping_at(endpoint);
    const Json report = fleet_self_report(home, machine_id);
    const std::string own_version = self_str(report, "version");
    const std::string own_commit = self_str(report, "commit");
    // Starts from the build of the invoked binary and switches to the daemon's when one answers.
    // After an upgrade the two can differ until the daemon restarts, and what matters to the
    // reader is the build that is serving.
    std::string version = own_version;
    std::string commit = own_commit;
    // Stays empty without a daemon, so the check is told that no serving build is known instead of
    // being given the binary's own version as if it were serving.
    std::optional<std::pair<std::string, std::string>> serving;
    if (ping) {
        version = json_text_member(*ping, "version");
        commit = json_text_member(*ping, "commit");
        serving = std::make_pair(version, commit);
    }
    const std::string channel = self_str(report, "channel");

    Json doc = Json::object();
    doc["machine"] = machine_id;
    doc["installed"] = version;
    doc["installedCommit"] = commit;
    doc["installedFrom"] = ping ? "running daemon" : "this binary (no daemon answered)";
    // Always the binary that was run, even when a daemon answered, so a JSON reader can spot a
    // mismatch by comparing it with `installed` and `installedCommit`.
    doc["invoked"] = Json{{"version", own_version}, {"commit", own_commit}};
    doc["channel"] = channel;
    doc["platform"] = fmt::format("{}-{}", self_str(report, "os"), self_str(report, "arch"));
    doc["catalog"] = source;
    Json key_ids = Json::array();
    std::vector<std::string> key_names;
    for (const PinnedKey& k : keys) {
        key_ids.push_back(k.key_id);
        key_names.push_back(k.key_id);
    }
    doc["trustedKeys"] = key_ids;

    std::string text;
    if (!as_json) {
        text += fmt::format("Machine:   {}\nInstalled: {} ({})\n", machine_id, version, channel);
        if (!ping)
            text += fmt::format("           ^ this binary — no daemon answered {}, so this is what WOULD run.\n",
                                endpoint.string());
        else if (version != own_version || commit != own_commit)
            text += fmt::format("           ^ the RUNNING DAEMON — not the binary you invoked, which is {} ({}).\n"
                                "             Re-running this command will not change that; `tarn update` will.\n",
                                own_version, short_commit(own_commit));
        text += fmt::format("Catalog:   {}\nTrusts:    {}\n", source,
                            keys.empty() ? std::string("(no release key pinned in this build)")
                                         : fmt::format("{}", fmt::join(key_names, ", ")));
    }

    // Settled before the update check, so this ending reads no recorded outcome. The stranded
    // report is made on the spot from the local cause.
    if (keys.empty()) {
        // Nothing is fetched: without a key no answer from the server could be believed.
        const std::string error = catalog_trust_error(CatalogTrustError::no_key(false));
        const std::optional<StrandedCause> cause = StrandedCause{true, {}};
        const Json stranded = stranded_report(cause, std::nullopt).value_or(Json(nullptr));
        if (as_json) {
            doc["state"] = "untrusted";
            doc["error"] = error;
            doc["stranded"] = stranded;
            co_return self_json_out(doc);
        }
        text += fmt::format("\n✗ {}\n", error) + stranded_report_text(stranded) +
                "  Build with TARN_CATALOG_KEYS=<key_id>:<hex> to trust a release key.\n";
        // The finished text passes through `terminal_safe` as a whole, since it mixes in words
        // from the daemon, the configuration and the catalog. Text added later belongs before this
        // call.
        co_return self_out(terminal_safe(text));
    }

    const int64_t now = int64_t(now_ms());
    const std::optional<std::string> source_arg = source;
    const UpdateCheckOutcome outcome = co_await update_check(source_arg, serving, home, now);
    // Must follow `update_check`, which records its outcome; read earlier, it would show the
    // previous run. If no record can be read, an empty object takes its place and both members
    // below become null.
    const Json record = read_update_check(home).value_or(Json::object());
    const Json stranded = record.contains("stranded") ? record["stranded"] : Json(nullptr);
    const Json signed_by = record.contains("signedBy") ? record["signedBy"] : Json(nullptr);

    // Covers every outcome except a completed check. Each still ends as a report, not an error,
    // and the JSON carries the state word and detail in place of a verdict.
    if (outcome.kind != CheckKind::checked) {
        if (as_json) {
            doc["state"] = std::string(check_state_word(outcome.kind));
            doc["error"] = outcome.detail;
            doc["stranded"] = stranded;
            doc["catalogSignedBy"] = signed_by;
            co_return self_json_out(doc);
        }
        text += fmt::format("\n✗ {}\n", outcome.detail);
        // A stranded report goes first because it has a cause and a remedy to show. Only without
        // one does the text separate a catalog that was not reached, which leaves the state
        // unknown, from one that was reached and refused.
        if (stranded.is_object())
            text += stranded_report_text(stranded);
        else if (outcome.kind == CheckKind::unreachable)
            text += "  This is NOT 'up to date' — this machine's update state is unknown.\n";
        else
            text += "  This is NOT 'up to date' — the release manifest was refused.\n";
        co_return self_out(terminal_safe(text));
    }

    const UpdatePolicy policy = read_update_policy(home);
    // The verdict comes from the check just made, while approval and apply plan come from the
    // update state computed after it. Either may be absent and then shows as null in the JSON.
    const Json state = update_state_now(home);
    const Json verdict = decision_json(outcome.verdict);
    const Json approval = state.contains("approval") ? state["approval"] : Json(nullptr);
    const Json apply = state.contains("apply") ? state["apply"] : Json(nullptr);
    if (as_json) {
        doc["state"] = "checked";
        doc["catalogVersion"] = outcome.catalog_version;
        doc["verdict"] = verdict;
        doc["approval"] = approval;
        doc["apply"] = apply;
        doc["pin"] = json_or_null(policy.pin);
        doc["catalogSignedBy"] = signed_by;
        // Written even though there is nothing to report, so that `stranded` exists in all three
        // JSON endings and a script can test it without first looking at `state`.
        doc["stranded"] = nullptr;
        co_return self_json_out(doc);
    }
    if (signed_by.is_string())
        text += fmt::format("Catalog:   v{} verified (signed by {}, which this build pins)\n", outcome.catalog_version,
                            signed_by.get<std::string>());
    else
        text += fmt::format("Catalog:   v{} verified\n", outcome.catalog_version);
    // An empty pin gets no line in the text, though the JSON still passes it on as it is.
    if (policy.pin && !policy.pin->empty()) text += fmt::format("Pinned:    {}\n", *policy.pin);
    text += "\n" + self_verdict_text(verdict) + "\n\n";
    if (approval.is_object()) {
        const auto reason = json_str(approval, "reason");
        text += fmt::format("Approval:  {}{}\n", json_str(approval, "state").value_or("?"),
                            reason ? fmt::format(" — {}", *reason) : std::string());
    }
    // The plan is put into words only when there is an offer; for a machine that is up to date, a
    // "NO" would read like a refusal. The JSON carries the plan whatever the verdict.
    if (outcome.verdict.kind == DecisionKind::offer && apply.is_object()) text += self_apply_text(apply);
    co_return self_out(terminal_safe(text));
}

asio::awaitable<Result<void>> self_dispatch(std::vector<std::string> words) {
    // A help flag anywhere wins over the verb: `tarn self check --help` prints the help and no
    // check is made.
    const std::string verb = args_have_help_flag(words) ? "--help" : words.empty() ? "" : words.front();
    if (verb.empty() || verb == "--help" || verb == "-h") co_return self_out(kSelfHelp);
    if (verb == "check") {
        // Skipping the first word is valid because a verb of "check" can only have come from a
        // non-empty list.
        const std::vector<std::string> rest(words.begin() + 1, words.end());
        const FlagRules rules = flag_rules_new("tarn self check", {"--catalog", "--help", "--json"});
        // Runs on the raw words before they are parsed, so a misspelled flag stops the command
        // instead of being dropped and giving a check the caller did not ask for.
        if (auto ok = flag_rules_check(rules, rest); !ok) co_return fail(ok.error());
        const ParsedArgs args = parse_cli_words(rest, kSelfBooleans);
        co_return co_await self_check(args);
    }
    co_return fail(unknown_subcommand("self", verb, kSelfHelp, [] { (void)self_out(kSelfHelp); }));
}

}  // namespace

std::string_view self_help() { return kSelfHelp; }

// Used for the report made locally when no key is pinned and for the one read back from the check
// record. Anything that is not an object gives an empty string, so callers can append the result
// directly.
std::string stranded_report_text(const Json& report) {
    if (!report.is_object()) return {};
    auto member = [&](std::string_view key, std::string_view fallback) {
        auto v = json_str(report, key);
        return v ? *v : std::string(fallback);
    };
    // Entries that are not strings are skipped. If none remain, the line says that nothing is
    // pinned, the same as for a missing list.
    std::vector<std::string> pinned;
    if (const Json* keys = json_arr(report, "pinnedKeys"))
        for (const Json& k : *keys)
            if (k.is_string()) pinned.push_back(k.get<std::string>());
    return fmt::format("\n⛔ {}\n   cause:  {}\n   pinned: {}\n   signed: {}\n   NOT RECOVERABLE BY WAITING — {}\n",
                       member("detail", "this machine is STRANDED off the release plane"), member("cause", "?"),
                       pinned.empty() ? std::string("(nothing — this build pins NO release key)")
                                      : fmt::format("{}", fmt::join(pinned, ", ")),
                       member("catalogKeyId", "(the live manifest named no key id this command could read)"),
                       member("remedy", "carry an anchored binary here"));
}

asio::awaitable<Result<void>> self_command(std::vector<std::string> words) {
    auto r = co_await self_dispatch(std::move(words));
    // Failures from dispatch, bad flags and unknown verbs included, pass through here, so their
    // messages get the same terminal treatment as the report. The system error code is carried
    // over unchanged.
    if (!r) co_return fail(Error(terminal_safe(r.error().message), r.error().os_code));
    co_return r;
}

}  // namespace tarn::update
