/*
 * Turns the doctor's report into a list of steps, carries out those that need no person and prints
 * the rest. fix_command gathers the facts once through doctor_roster_check, and fix_plan and
 * fix_also_recorded work on that one snapshot without side effects, so a dry run plans exactly as
 * a real run does. The `needs_you` flag steers the output: unset steps go through the first loop,
 * set ones are listed under NEEDS YOU. Incidents come last, and only when their command is not in
 * the plan already.
 */
#include "account/doctor/fix.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "account/doctor/doctor.hpp"
#include "account/manage.hpp"
#include "base/suggest.hpp"
#include "daemon/life/lifecycle.hpp"
#include "platform/files.hpp"

namespace tarn::account {

namespace asio = boost::asio;

namespace {

// How long the daemon's own re-announce may take to restore a registration.
constexpr int kReannounceSecs = 60;

void line(const std::string& text) { plat::print_out(text + "\n"); }

}  // namespace

// Takes only findings that are not Ok and carry a remedy, so a credential whose scope could not be
// read, which has none, adds no step. The process subject goes first because a registration needs
// a running daemon. `daemon_running` is the state when the facts were gathered, before any step
// has run.
std::vector<FixStep> fix_plan(const HealthReport& report, bool daemon_running) {
    std::vector<FixStep> plan;
    for (const HealthFinding* f : findings_to_fix(report.findings, "process"))
        plan.push_back({"start the daemon, so this machine can serve and announce itself", f->remedy, "process", false});
    // Unlike the other two subjects, mesh steps do not use the finding's own remedy; the command
    // is chosen here from the verdict and the daemon's state. For an absent machine with a running
    // daemon the finding says `tarn login`, while this plan says to wait and look again.
    for (const HealthFinding* f : findings_to_fix(report.findings, "mesh")) {
        // Tested before `daemon_running`, because an unread roster shows no defect and so must not
        // lead to a step that claims to repair one.
        if (f->verdict == HealthVerdict::Unknown)
            plan.push_back({"the mesh roster could not be read, so nothing here is known to be broken — re-run the "
                            "diagnosis once the network is back",
                            "tarn doctor", "mesh", true});
        else if (daemon_running)
            // A restart would drop every session on this computer; the daemon re-announces by itself.
            plan.push_back({fmt::format("wait up to {}s for the daemon's own re-announce to restore the registration "
                                        "(#0105) — NOT a restart, which would drop every session on this computer",
                                        kReannounceSecs),
                            "tarn doctor", "mesh", false});
        else
            plan.push_back({"the registration cannot be restored until a daemon is running here", "tarn machine start",
                            "mesh", true});
    }
    // Every credential step is marked as needing the person, since the remedies are logins. Two
    // findings can both name `tarn login`, for example an expired token and failing refreshes, and
    // each keeps its own step because its text differs.
    for (const HealthFinding* f : findings_to_fix(report.findings, "credential"))
        plan.push_back({f->text, f->remedy, "credential", true});
    return plan;
}

std::vector<AlsoRecorded> fix_also_recorded(const std::vector<IncidentEntry>& newest_first,
                                            const std::vector<FixStep>& plan) {
    std::vector<AlsoRecorded> out;
    for (const IncidentEntry& e : newest_first) {
        const CauseAdvice advice = remedy_for_cause(e.cause);
        const auto* remedy = std::get_if<CauseRemedy>(&advice);
        // Causes with only a note, or with no advice, are skipped: this list is for commands the
        // person can run.
        if (!remedy) continue;
        // `command` is optional, and an empty one never equals a string, so a step without a
        // command hides no incident.
        const bool in_plan = std::any_of(plan.begin(), plan.end(),
                                         [&](const FixStep& s) { return s.command == remedy->command; });
        const bool collected = std::any_of(out.begin(), out.end(),
                                           [&](const AlsoRecorded& a) { return a.command == remedy->command; });
        // Several causes share a command: `mesh.connect.rejected` and `cred.refresh.rejected` both
        // lead to `tarn login`. As the input is newest first, the more recent one is listed and
        // the other dropped, and neither appears if the plan already has that command.
        if (!in_plan && !collected) out.push_back({e.cause, e.count, remedy->text, remedy->command});
    }
    return out;
}

asio::awaitable<Result<void>> fix_command(std::vector<std::string> rest) {
    const FlagRules rules = flag_rules_new("tarn fix", {"--dry-run", "--help", "--json"});
    if (auto checked = flag_rules_check(rules, rest); !checked) co_return fail(checked.error());
    const bool dry_run = std::find(rest.begin(), rest.end(), "--dry-run") != rest.end();

    const DoctorFacts facts = co_await doctor_roster_check();
    const HealthReport report = health_findings(facts.health);
    const std::vector<FixStep> plan = fix_plan(report, facts.health.daemon_running);
    line(health_summary_line(report));
    const std::vector<AlsoRecorded> also = fix_also_recorded(facts.incidents, plan);
    if (plan.empty() && also.empty()) {
        line("nothing to repair.");
        co_return Result<void>{};
    }

    for (const FixStep& step : plan) {
        // Steps for the person are passed over in both modes and printed further down, so a dry
        // run still shows them.
        if (step.needs_you) continue;
        const std::string command = step.command.value_or("");
        if (dry_run) {
            line(fmt::format("  would run : {}   ({})", command, step.text));
            continue;
        }
        line(fmt::format("  running   : {}", command));
        line(fmt::format("              {}", step.text));
        // The subject, not the command text, selects the action: the daemon is started by a direct
        // call and `command` is only shown. A new kind of step without `needs_you` would land in
        // the else branch and get only its hint, so it needs a branch of its own.
        if (step.subject == "process") {
            // A failed start is printed and the loop goes on, so the remaining steps and the
            // recorded incidents still reach the person. The command's result is a success even
            // then.
            if (auto started = co_await daemon::daemon_start_background(); !started) {
                line(fmt::format("  FAILED    : could not start the daemon ({})", started.error().message));
                line("              nothing else here depends on it being up; continuing.");
            }
        } else {
            line("              re-run `tarn doctor` in a minute to confirm.");
        }
    }

    if (std::any_of(plan.begin(), plan.end(), [](const FixStep& s) { return s.needs_you; })) {
        line("");
        line("NEEDS YOU — these change a credential or need a browser, so `fix` will not do them:");
        for (const FixStep& step : plan) {
            if (!step.needs_you) continue;
            line(fmt::format("  {}", step.text));
            line(fmt::format("    → {}", step.command.value_or("")));
        }
        line("");
        line("`tarn fix` never runs a login and never chooses a workspace: a verb that guessed one");
        line("would re-scope a mis-scoped machine authoritatively and print success (#1253).");
    }

    if (!also.empty()) {
        line("");
        line("ALSO RECORDED — failures this machine wrote down while nobody was watching:");
        for (const AlsoRecorded& a : also) {
            line(fmt::format("  {} ×{}", a.cause, a.count));
            line(fmt::format("    {}", a.why));
            line(fmt::format("    → {}", a.command));
        }
    }
    co_return Result<void>{};
}

}  // namespace tarn::account
