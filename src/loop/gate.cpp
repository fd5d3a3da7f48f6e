/*
 * Decides whether a claim of finished work is accepted. loop_verify asks the oracle command, then
 * an optional steerer, then the independent evaluator. The first two can only turn the work away;
 * `done` comes solely from the evaluator, which is asked only when the oracle passed or gave no
 * reading. The judges arrive as callables in VerifyDeps, and oracle_runner builds one that runs
 * the real command and keeps its last reading in a shared cell.
 */
#include "loop/gate.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/shellrun.hpp"
#include "session/loophook/text.hpp"

namespace tarn::loop {

namespace {

std::string pending_detail(const std::string& now_iso, std::string_view output) {
    std::string shown = utf8_clip(trim(output), 500, "");
    if (shown.empty()) shown = "(no detail)";
    return fmt::format(
        "The loop oracle reported unfinished work as of {}:\n{}\n\n"
        "That is a POINT-IN-TIME reading, not a fact about right now — the backlog may have changed\n"
        "since (an item can be closed or paused out-of-band while this message was queued). RE-RUN\n"
        "the oracle yourself and treat ITS CURRENT OUTPUT as the truth. If it is now empty, the goal\n"
        "is complete: say so rather than chasing the items listed above. Otherwise keep working until\n"
        "it is genuinely empty.",
        now_iso, shown);
}

// `continued` is true only for the evaluator's own refusal; those of the oracle and the steerer
// pass false.
VerifyOutcome continue_with(std::string reason, std::string detail, bool continued) {
    return VerifyOutcome{VerifyOutcome::Kind::go_on, std::move(reason), std::move(detail), continued};
}

VerifyOutcome stop_with(VerifyOutcome::Kind kind, std::string message) {
    return VerifyOutcome{kind, std::move(message), {}, false};
}

}  // namespace

// Labels the streams only when both have text; one alone comes back bare, and two blank ones give
// an empty string.
std::string oracle_output_shape(std::string_view out, std::string_view err) {
    const auto o = trim(out), e = trim(err);
    if (!o.empty() && !e.empty()) return fmt::format("--- stdout ---\n{}\n--- stderr ---\n{}", o, e);
    return std::string(o.empty() ? e : o);
}

VerifyOutcome loop_verify(const VerifyContext& ctx, const VerifyDeps& deps, const std::string& now_iso) {
    // Stays unknown when the oracle gives no reading; its error text is dropped and the evaluator
    // is told the suite is unverified.
    OracleStatus status = OracleStatus::unknown;
    std::string output;
    if (auto reading = deps.oracle(ctx.oracle)) {
        status = reading->passed ? OracleStatus::passed : OracleStatus::failed;
        output = reading->output;
        // With a steerer present, a failing reading goes to it first, so its reason can replace
        // the generic one.
        if (!reading->passed && !deps.steerer)
            return continue_with("oracle reports pending work", pending_detail(now_iso, output), false);
    }
    if (deps.steerer) {
        // Left empty when there was no reading, which the steerer can thus tell from a failure.
        std::optional<bool> passed;
        if (status != OracleStatus::unknown) passed = status == OracleStatus::passed;
        SteerOutcome s = (*deps.steerer)(passed, output);
        if (s.kind == SteerOutcome::Kind::go_on) return continue_with(s.reason, s.detail, false);
    }
    // A steerer that does not object cannot overrule a failing oracle.
    if (status == OracleStatus::failed)
        return continue_with("oracle reports pending work", pending_detail(now_iso, output), false);

    EvaluatorPromptInput in;
    in.lastReply = ctx.lastReply;
    in.task = ctx.task;
    in.until = ctx.until;
    in.oracle = ctx.oracle;
    in.observation = ctx.observation;
    in.oneShot = ctx.oneShot;
    in.paused = deps.paused;
    in.closed = deps.closed;
    in.oracleStatus = status;
    in.oracleOutput = output;
    auto answer = deps.evaluator(evaluator_prompt(in));
    if (!answer)
        return stop_with(VerifyOutcome::Kind::verify_error,
                         fmt::format("evaluator spawn failed: {}", answer.error().message));
    auto verdict = evaluator_verdict_parse(*answer);
    if (!verdict) {
        std::string shown = utf8_clip(session::collapse(*answer), 400, "");
        // Dumping as JSON quotes and escapes the answer, which keeps control characters out of the
        // message.
        shown = shown.empty() ? std::string("<EMPTY — the evaluator wrote nothing to stdout>") : Json(shown).dump();
        return stop_with(VerifyOutcome::Kind::verify_error,
                         fmt::format("could not parse evaluator verdict; it answered: {}", shown));
    }
    if (verdict->verdict == "done") return VerifyOutcome{VerifyOutcome::Kind::done, {}, {}, false};
    // Counts this refusal with the earlier ones. With limit 0 read as 3, `continues` of 2 gives 3
    // and the loop goes on; 3 gives 4 and the outcome is held_past_limit.
    const uint32_t h = ctx.continues + 1;
    const uint32_t limit = ctx.continueLimit == 0 ? 3 : ctx.continueLimit;
    if (h > limit)
        return stop_with(VerifyOutcome::Kind::held_past_limit,
                         fmt::format("evaluator held \"continue\" past the limit ({}){}", limit,
                                     verdict->reason ? ": " + *verdict->reason : std::string()));
    std::string detail = verdict->reason ? "Independent reviewer says NOT done: " + *verdict->reason
                                         : std::string("Independent reviewer says NOT done.");
    if (verdict->guidance) detail += "\nFix: " + *verdict->guidance;
    return continue_with(verdict->reason.value_or("evaluator says continue"), std::move(detail), true);
}

OracleRunner oracle_runner(std::filesystem::path directory, std::shared_ptr<OracleCell> cell) {
    // The closure owns the directory and a share of the cell, so it may outlive this call. `cell`
    // must not be null.
    return [directory = std::move(directory), cell = std::move(cell)](
               const std::optional<std::string>& command) -> Result<OracleReading> {
        // Not a failed check: loop_verify treats this error as an unknown status, and the cell
        // keeps its earlier reading.
        if (!command || trim(*command).empty()) return fail(std::string("no oracle configured"));
        plat::ShellRunOptions so;
        so.own_command = true;
        const Json r = plat::machine_shell_run(*command, directory.string(), so);
        OracleReading reading;
        reading.output = oracle_output_shape(json_str(r, "stdout").value_or(""), json_str(r, "stderr").value_or(""));
        // A missing `exitCode` does not equal 0, so a run without one counts as failed.
        reading.passed = json_i64(r, "exitCode") == 0;
        cell->last = reading;
        return reading;
    };
}

}  // namespace tarn::loop
