/*
 * Decides whether a child's `feature done` is verified, refused or not gated. The queue length and
 * memory pressure are sampled first and turned into a spend choice: reuse a green record, run the
 * suite, or decline. That choice then feeds the loop verifier, which gets the oracle and the
 * reviewer as callbacks and whose outcome is mapped to the result. The choice is made apart from
 * the decision, so `decide_feature_done_with` can be given a spend directly.
 */
#include "crew/gates/donegate.hpp"

#include <charconv>

#include <dirent.h>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "crew/gates/ledgercover.hpp"
#include "foundation/config.hpp"
#include "foundation/host/gatelease.hpp"
#include "foundation/host/pressure.hpp"
#include "gate/cover.hpp"
#include "gate/verdicts.hpp"
#include "loop/gate.hpp"
#include "session/life/verdict.hpp"

namespace tarn::crew::gate {
namespace fs = std::filesystem;

namespace {

// For display only; a sha shorter than eight characters is shown whole.
std::string dg_first8(std::string_view sha) { return std::string(sha.substr(0, 8)); }

// The applies-sentence and the record's own fields, as the reviewer is shown them.
std::optional<Json> dg_gate_reading(const fs::path& dir) {
    // Looks up the record filed under the tree's HEAD commit. With no readable head or no such
    // record there is no reading at all, and the caller then leaves the observation unset.
    auto sha = ::tarn::gate::head_sha(dir);
    if (!sha) return std::nullopt;
    auto record = ::tarn::gate::gateverdict::read(::tarn::gate::default_verdict_dir(), *sha);
    if (!record) return std::nullopt;
    // A record found under the same commit can still fail to cover the tree in hand, so the
    // reviewer is told which of three answers applies. Unknown is worded as no evidence, so that
    // it is not taken for a pass or a failure.
    auto answer = ::tarn::gate::verdict_covers_tree(dir, *record, "HEAD");
    std::string applies;
    if (std::holds_alternative<::tarn::gate::ExactAnswer::Holds>(answer.v))
        applies = "HOLDS — this verdict was taken on the byte-identical subtree now in hand";
    else if (auto* e = std::get_if<::tarn::gate::ExactAnswer::Expired>(&answer.v))
        applies = fmt::format("DOES NOT HOLD — the record was earned on subtree {} and the tree in hand is {}, so it is "
                              "not a verdict on what you are judging",
                              e->covered_digest, e->covered_digest_here);
    else
        applies = fmt::format("UNKNOWN — {}. Not evidence either way",
                              std::get<::tarn::gate::ExactAnswer::Unknown>(answer.v).why);
    auto judged_nothing = ::tarn::gate::verdict_judged_nothing(*record);
    // Fields the record does not carry become null instead of 0 or false, so the reviewer can tell
    // "not recorded" from "none passed". `judgedNothing` is likewise yes, no or unknown.
    Json j{{"sha", record->sha},
           {"atIso", record->at_iso ? Json(*record->at_iso) : Json(nullptr)},
           {"selection", record->selection ? Json(*record->selection) : Json(nullptr)},
           {"targets", record->targets ? Json(*record->targets) : Json(nullptr)},
           {"passed", record->has_passed ? Json(record->passed) : Json(nullptr)},
           {"failed", record->failed},
           {"failedOccurrences", record->failed_occurrences},
           {"unnamedFailures", record->unnamed_failures},
           {"inconclusive", record->inconclusive},
           {"inconclusiveNames", record->inconclusive_names ? Json(*record->inconclusive_names) : Json(nullptr)},
           {"state", record->state},
           {"judgedNothing", judged_nothing ? Json(*judged_nothing ? "yes" : "no") : Json("unknown")},
           {"applies", applies}};
    return j;
}

}  // namespace

size_t live_queue_tickets(const fs::path& slots_dir) {
    // A ticket counts only as every other lease entry does: a directory of this user, not a link,
    // whose pid file is a small regular file of ours; anyone else's entry in a shared folder must
    // not make a feature decline its gate.
    const fs::path dir = slots_dir / "queue";
    DIR* d = ::opendir(dir.c_str());
    // A queue directory that cannot be opened counts as empty. With 0 queued `choose_spend` cannot
    // decline, so this leads to reusing a verdict or running the suite.
    if (!d) return 0;
    // The descriptor belongs to `d` and is closed with it. Entries are examined relative to this
    // open directory, so replacing the path during the loop does not redirect the checks.
    const int dfd = ::dirfd(d);
    size_t n = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view raw = e->d_name;
        if (!raw.starts_with("t-") || !own_lease_entry_at(dfd, e->d_name)) continue;
        const std::string pid_text = lease_file_text_at(dfd, raw, "pid");
        int32_t pid = 0;
        auto [p, err] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
        // The whole text must be a number: "12x" parses as 12 but stops before the end, so the
        // ticket is skipped, as is an empty or out-of-range one.
        if (pid_text.empty() || err != std::errc() || p != pid_text.data() + pid_text.size()) continue;
        // On POSIX zero and negative values do not name a single process, so they are ruled out
        // before the liveness test. A ticket whose process has gone is not counted.
        if (pid > 0 && ::tarn::session::pid_alive(pid)) ++n;
    }
    ::closedir(d);
    return n;
}

FeatureDoneSpend choose_spend(std::string_view dir_in, size_t queued, std::string_view level) {
    std::string dir(trim(dir_in));
    auto nearest = nearest_green_cover(::tarn::gate::default_verdict_dir(), dir, "HEAD");
    // Tested before the queue and the pressure because a transferred verdict starts no suite, so
    // even a full, saturated box has no reason to decline it.
    if (nearest && std::holds_alternative<::tarn::gate::ExactAnswer::Holds>(nearest->second.v))
        return {DoneSpend{DoneSpend::Transfer{
            nearest->first.sha,
            fmt::format("a green verdict for {} already judged a byte-identical covered subtree — re-running the suite "
                        "could only re-prove it",
                        dg_first8(nearest->first.sha))}}};
    // Declining takes both a queue and a pressed box. Two queued at TIGHT declines; none queued at
    // TIGHT, or two queued at a level outside these two, still spends the suite. The level names
    // must match the text of `pressure_level_name` exactly.
    bool pressed = level == "TIGHT" || level == "SATURATED";
    if (queued > 0 && pressed)
        return {FeatureDoneSpend::Decline{
            queued, std::string(level),
            fmt::format("{0} gate(s) already queued and the box reads {1} — this suite would wait for the slot, then "
                        "compete for the memory that made it {1}. Report to your lead and land on their train instead.",
                        queued, level)}};
    // An unreadable pressure level is not grounds for refusing, even with gates queued. The suite
    // is spent and the reason says that the level was not known.
    if (level == "UNKNOWN" || level.empty())
        return {DoneSpend{DoneSpend::Spend{fmt::format("no verdict transfers and the box pressure could not be read ({} "
                                                       "queued) — spending the suite rather than refusing on no evidence",
                                                       queued)}}};
    std::string tail = queued > 0 ? fmt::format("{} queued, box {}", queued, level) : fmt::format("queue empty, box {}", level);
    if (!nearest) return {DoneSpend{DoneSpend::Spend{"no green verdict on this box covers this tree; " + tail}}};
    // The default covers an expired answer, where the digests differ. An unknown answer brings its
    // own reason, and Holds has already returned above.
    std::string reason = "a different tree was judged";
    if (auto* u = std::get_if<::tarn::gate::ExactAnswer::Unknown>(&nearest->second.v)) reason = u->why;
    return {DoneSpend{DoneSpend::Spend{fmt::format("the nearest green verdict ({}) does not cover this tree ({}); {}",
                                                   dg_first8(nearest->first.sha), reason,
                                                   queued > 0 ? fmt::format("{} queued, box {}", queued, level)
                                                              : fmt::format("queue empty, box {}", level))}}};
}

DoneGate decide_feature_done_with(const FeatureDoneSpend& spend, const std::optional<std::string>& subject,
                                  std::string_view oracle_in, std::string_view dir_in,
                                  const std::optional<std::string>& summary, std::string_view base,
                                  const EvaluatorRunner& evaluator, const std::string& now_iso) {
    std::string oracle(trim(oracle_in)), dir(trim(dir_in));
    // Tested before the directory and the spend: a child without an oracle is not gated, even if
    // its directory is gone or the spend is a decline.
    if (oracle.empty()) return {DoneGate::NotGated{}};
    std::error_code ec;
    // The error-code overload turns a failed lookup into "not a directory", so an unreadable path
    // ends in this refusal instead of an exception.
    if (dir.empty() || !fs::is_directory(dir, ec))
        return {DoneGate::Refused{
            oracle, fmt::format("cannot verify: this child's own directory is missing ({}), so `{}` has nothing to run "
                                "against. Fail-closed — refusing rather than reporting an unverified done.",
                                dir.empty() ? "<unknown path>" : dir, oracle)}};
    // Returns before the verifier is set up, so neither the oracle nor the reviewer runs and the
    // refusal says nothing about the quality of the work.
    if (auto* d = std::get_if<FeatureDoneSpend::Decline>(&spend.v))
        return {DoneGate::Refused{
            oracle,
            fmt::format("NOT VERIFYING, and nothing was run: {} gate(s) are already queued for the one admission slot "
                        "and this box reads {}. {}\nThis is a REFUSAL, not a failure — your work has not been judged "
                        "either way, and nothing about it is recorded. Report to your lead and land on their train, "
                        "where the suite runs ONCE for everybody instead of once per child (#0762).",
                        d->queued, d->level, d->why)}};
    // Decline has returned above and the variant has only one other alternative, so this get finds
    // its type. A third alternative would make it throw unless handled first.
    const DoneSpend done_spend = std::get<DoneSpend>(spend.v);

    loop::VerifyContext ctx;
    ctx.lastReply = summary.value_or("");
    ctx.task = subject;
    ctx.oracle = oracle;
    ctx.oneShot = true;
    // The stored verdict is handed over as an observation beside the oracle's own reading. Its
    // absence does not stop the verification.
    if (auto reading = dg_gate_reading(dir)) ctx.observation = Json{{"gateVerdictRecord", std::move(*reading)}};
    loop::VerifyDeps deps;
    // Both callbacks capture locals by reference, so `deps` must not be kept beyond this call.
    deps.oracle = [&](const std::optional<std::string>& command) -> Result<loop::OracleReading> {
        auto r = gate_reading_summary(done_spend, dir, command, base);
        // An oracle that gave no reading is passed on as an error, distinct from one that ran and
        // reported `passed` as false.
        if (!r) return std::unexpected(r.error());
        return loop::OracleReading{r->text, r->passed};
    };
    deps.evaluator = [&](const std::string& prompt) { return evaluator(prompt); };
    auto out = loop::loop_verify(ctx, deps, now_iso);
    // `done` is the only outcome that verifies. The other three are refused, each carrying the
    // verifier's own words so that the child can see why.
    switch (out.kind) {
    case loop::VerifyOutcome::Kind::done: return {DoneGate::Verified{oracle}};
    case loop::VerifyOutcome::Kind::go_on:
        // The detail is preferred as the fuller text; the reason stands in when the detail is
        // blank, so that the refusal is not left without an explanation.
        return {DoneGate::Refused{oracle, trim(out.detail).empty() ? out.reason : out.detail}};
    case loop::VerifyOutcome::Kind::held_past_limit: return {DoneGate::Refused{oracle, out.reason}};
    case loop::VerifyOutcome::Kind::verify_error: break;
    }
    // Reached by `verify_error`, and also by a kind that matches no case, so an unexpected outcome
    // ends refused too.
    return {DoneGate::Refused{
        oracle, fmt::format("the verifier itself failed ({}). Fail-closed: this is NOT a pass. Fix the verifier (or set "
                            "TARNKIT_LOOP_EVALUATOR_COMMAND) and run `tarn feature done` again.",
                            out.reason)}};
}

DoneGate decide_feature_done(const std::optional<std::string>& subject, std::string_view oracle, std::string_view dir,
                             const std::optional<std::string>& summary, std::string_view base,
                             const EvaluatorRunner& evaluator, const std::string& now_iso) {
    // Queue and pressure are sampled once, before the oracle is looked at, and are not sampled
    // again while the suite runs. The original `oracle` and `dir` are passed on because the callee
    // trims them itself.
    size_t queued = live_queue_tickets(::tarn::gate_slots_dir());
    std::string trimmed(trim(dir));
    auto reading = memory_pressure_probe(trimmed, home_dir(), uint64_t(unix_now_secs()));
    auto spend = choose_spend(trimmed, queued, pressure_level_name(reading.level));
    return decide_feature_done_with(spend, subject, oracle, dir, summary, base, evaluator, now_iso);
}

}  // namespace tarn::crew::gate
