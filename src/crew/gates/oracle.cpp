/*
 * Runs a configured shell command, the oracle, in a child's tree, sorts the result into a verdict
 * and writes the texts people act on. run_oracle_gate and gate_reading_summary share missing_tree
 * and run_and_judge. The run's two streams are cut and arranged by compose_oracle_output, and
 * judge_oracle weighs a status other than 0 together with that text. A Fail does not store its
 * judgement: it is worked out again from the kept status and output, so those two must stay
 * together unchanged. gate_reading_summary adds the ledger's record and, where the tree was not
 * judged, advice to leave the branch alone.
 */
#include "crew/gates/oracle.hpp"

#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "gate/cover.hpp"
#include "gate/verdicts.hpp"
#include "platform/shellrun.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;
using JK = RunJudgement::Kind;

namespace {

// Several bytes long in UTF-8, yet a plain byte search finds it exactly, because no character's
// encoding can begin inside another's.
constexpr std::string_view kFindingMarker = "⛔";
// These limits count characters, not bytes, as the helpers below measure with utf8_length. The
// elision notices come on top of them.
constexpr size_t kStreamKeep = 1700;
constexpr size_t kFindingKeep = 1900;
constexpr size_t kLogLineKeep = 200;

// The length is passed to fwrite because a string_view need not end in a null character.
void oracle_note(std::string_view t) {
    std::fwrite(t.data(), 1, t.size(), stderr);
    std::fflush(stderr);
}

// The last `n` characters of UTF-8 text.
std::string_view utf8_tail(std::string_view s, size_t n) {
    // The cut is found by measuring the prefix to drop: with 5 characters and n = 2 it takes the
    // byte size of the first 3 and starts there, so no multi-byte character is split. The result
    // points into `s` and must not outlive its text.
    const size_t total = utf8_length(s);
    if (total <= n) return s;
    return s.substr(utf8_prefix(s, total - n).size());
}

// For 2000 characters the notice says 300 of 2000 and the last 1700 follow. Used when neither
// stream holds the finding marker.
std::string keep_stream_tail(std::string_view s, std::string_view name) {
    const size_t total = utf8_length(s);
    if (total <= kStreamKeep) return std::string(s);
    return fmt::format("[… {} of {} characters elided from the HEAD of {} — a verdict is written at the END, so this "
                       "keeps the tail]\n{}",
                       total - kStreamKeep, total, name, utf8_tail(s, kStreamKeep));
}

// For text whose start matters, the finding and the log-path line. Exactly `n` characters pass
// uncut, and the notice stands after the text, where the cut was made.
std::string keep_head(std::string_view s, size_t n, std::string_view name) {
    const size_t total = utf8_length(s);
    if (total <= n) return std::string(s);
    return fmt::format("{}\n[… {} of {} characters elided from the TAIL of {} — the names are at the START of this "
                       "block, so this keeps the head]",
                       utf8_prefix(s, n), total - n, total, name);
}

// The counterpart of keep_head, for output that came before or beside the finding. Its notice
// stands first, where the cut was made.
std::string keep_tail(std::string_view s, size_t n, std::string_view name) {
    const size_t total = utf8_length(s);
    if (total <= n) return std::string(s);
    return fmt::format("[… {} of {} characters elided from the HEAD of {} — the payload is above, so this keeps the "
                       "tail]\n{}",
                       total - n, total, name, utf8_tail(s, n));
}

// Matches on a space, `log`, a space and a slash: "full log /tmp/run.txt" is found, while "log:
// /tmp/run.txt" and a line that starts with "log /" are not. The first match wins and is returned
// whole.
std::optional<std::string> log_path_line(std::string_view text) {
    for (const std::string& line : split(text, '\n'))
        if (line.find(" log /") != std::string::npos) return line;
    return std::nullopt;
}

// An empty status stays empty, since an unknown one must not turn into a number. One out of range
// is replaced rather than cast: 4294967296 has 32 zero low bits, so a cast to a 32-bit int would
// give 0, the passing status.
std::optional<int> exit_as_int(std::optional<int64_t> exit) {
    if (!exit) return std::nullopt;
    if (*exit < std::numeric_limits<int>::min() || *exit > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::min();  // none of the statuses the judgement tells apart
    return static_cast<int>(*exit);
}

// Steps shared by a merge gate's run and `feature done`'s: run the oracle in the existing tree
// and judge what came back.
GateVerdict run_and_judge(const std::string& oracle, std::string_view tree) {
    plat::ShellRunOptions so;
    so.own_command = true;
    const Json r = plat::machine_shell_run(oracle, tree, so);
    std::optional<int64_t> exit;
    // A missing or non-integer exitCode leaves `exit` empty. An empty optional compares unequal to
    // 0, so an unknown ending does not take the direct pass below.
    if (auto it = r.find("exitCode"); it != r.end() && it->is_number_integer()) exit = it->get<int64_t>();
    auto text = [&](const char* k) {
        auto it = r.find(k);
        return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string output = compose_oracle_output(text("stdout"), text("stderr"));
    if (exit == 0) return {GateVerdict::Pass{oracle, std::move(output)}};
    // The judgement is made from the composed text, the same string that Fail keeps.
    // GateVerdict::judgement() can therefore repeat it later by calling judge_oracle with the same
    // two values.
    const OracleJudgement j = judge_oracle(exit, output);
    std::string reason;
    // The kinds are worded apart because their remedies differ: a failing test or a compiler error
    // is repaired in the tree, while a run without a verdict calls for a rebase and a new gate
    // run, not an edit.
    switch (j.kind) {
    case JK::AllRan: return {GateVerdict::Pass{oracle, std::move(output)}};
    case JK::Judged: reason = fmt::format("the oracle `{}` FAILED (non-zero exit) in the child's worktree", oracle); break;
    case JK::DidNotBuild:
        reason = fmt::format("the oracle `{}` could not BUILD the child's worktree — no test ran, so this is not a "
                             "failing test, and the remedy is the compiler error below",
                             oracle);
        break;
    case JK::NoVerdict:
        reason = fmt::format("NOTHING WAS JUDGED — the oracle `{}` reached no verdict about this tree (it was stood "
                             "down, or the base moved under it). This is NOT a red and NOT a statement about the "
                             "child's code: the branch is unchanged, nothing here is broken, and the remedy is to "
                             "REBASE AND RE-GATE rather than to edit anything",
                             oracle);
        break;
    }
    return {GateVerdict::Fail{oracle, std::move(reason), std::move(output), exit}};
}

// The refusal of a tree that does not exist: the shell runner would fall back to another folder,
// and a pass from the wrong tree is not a pass.
std::optional<GateVerdict> missing_tree(const std::string& oracle, std::string_view tree) {
    const std::string_view t = trim(tree);
    std::error_code ec;
    // With the error_code overload, is_directory returns false on an error instead of throwing, so
    // a path that cannot be examined is refused like an absent one. A blank path is refused
    // without asking the file system.
    if (!t.empty() && fs::is_directory(fs::path(t), ec)) return std::nullopt;
    // The empty output and empty status record that nothing ran; refusal() then shows the reason
    // alone.
    return GateVerdict{GateVerdict::Fail{
        oracle,
        fmt::format("cannot verify: the child's tree is missing ({}), so `{}` has nothing to run against. Refusing "
                    "rather than running it elsewhere — a pass from the wrong tree is not a pass.",
                    t.empty() ? std::string_view("<unknown path>") : t, oracle),
        "", std::nullopt}};
}

// Picks the lines that compose_reading leaves out. The word `box` must end where it stands:
// "cargo-test-gate: box" and "cargo-test-gate: box - load 9" match, while "cargo-test-gate: boxed"
// does not.
bool is_box_load_line(std::string_view line) {
    std::string_view l = trim_start(line);
    constexpr std::string_view kGate = "cargo-test-gate:";
    if (!l.starts_with(kGate)) return false;
    l = trim_start(l.substr(kGate.size()));
    if (!l.starts_with("box")) return false;
    l.remove_prefix(3);
    // Emptiness is tested first because front() on an empty view is undefined. The long dash needs
    // starts_with, as it takes several bytes and cannot be compared with one char.
    return l.empty() || l.front() == ' ' || l.front() == '\t' || l.front() == '\r' || l.front() == '-' ||
           l.front() == ':' || l.starts_with("—");
}

// Gaps are printed as words, not left blank: an empty failed list reads "none", a missing or empty
// gated tree "unrecorded". An inconclusive count above 0 carries its own caveat, so that a green
// with 2 inconclusive is not read as speaking for those two.
std::string ledger_line(const ::tarn::gate::Verdict& v) {
    const std::string failed = v.failed.empty() ? std::string("none") : fmt::format("{}", fmt::join(v.failed, ", "));
    const std::string inconclusive =
        v.inconclusive == 0 ? std::string("0")
                            : fmt::format("{} (their assertions DID NOT RUN, so this green is SILENT about them — not a "
                                          "failure of the tree and not a verdict on it either)",
                                          v.inconclusive);
    const std::string gated = v.gated_tree && !v.gated_tree->empty() ? *v.gated_tree : "unrecorded";
    return fmt::format("GATE VERDICT (from this box's verdict ledger, not scraped from console output): state={} · "
                       "targets={} reported · passed={} · failed={} · inconclusive={} · gatedTree={}. `targets` is the "
                       "COMPLETENESS of the run: a run that reported every target it built is COMPLETE. The machine's "
                       "load does not change what this record says. sha={}.",
                       v.state, v.targets.value_or(""), v.passed, failed, inconclusive, gated, v.sha);
}

// Rebuilds the text without the box lines and puts the ledger line last. Without a record the
// reading is just the filtered text.
std::string compose_reading(std::string_view source, const std::optional<::tarn::gate::Verdict>& record) {
    std::string text;
    bool first = true;
    for (const std::string& line : split(source, '\n')) {
        if (is_box_load_line(line)) continue;
        // A flag is used because text.empty() would still be true after a leading blank line, and
        // that line's newline would be lost.
        if (!first) text += '\n';
        text += line;
        first = false;
    }
    if (record) text += "\n" + ledger_line(*record);
    return text;
}

}  // namespace

// These texts are clauses with no capital or full stop, because gate_reading_summary sets them
// inside longer sentences. Keep that form when changing one.
std::string OracleJudgement::why() const {
    switch (kind) {
    case JK::AllRan: return "the oracle exited 0, the one status that means every target ran and nothing failed";
    case JK::Judged: return "the oracle exited 1, the one status that means the suite ran and judged this tree";
    case JK::DidNotBuild:
        return fmt::format("{}, and its log carries compiler errors with NO reported test result at all — so the suite "
                           "did not BUILD: nothing ran, and the remedy is the build error rather than a test",
                           exit ? fmt::format("the oracle exited {}", *exit)
                                : std::string("the oracle's exit status did not reach this renderer"));
    case JK::NoVerdict:
        // An empty status has its own wording below, as there is no number to quote and
        // dereferencing it would be undefined.
        if (exit)
            return fmt::format("the oracle exited {}, which is neither 0 (ran, passed) nor 1 (ran, judged this tree), "
                               "so no verdict about this tree was ever reached",
                               *exit);
        return "the oracle's exit status did not reach this renderer at all, so nothing is known about this tree — not "
               "even which way the run ended";
    }
    return {};
}

// The status is narrowed for judge_run, but the original 64-bit value is stored, so the texts
// quote what was reported even where exit_as_int replaced it.
OracleJudgement judge_oracle(std::optional<int64_t> exit, std::string_view output) {
    return {judge_run(exit_as_int(exit), read_test_run(output)).kind, exit};
}

// NotGated, Pass and Reused do not block. False is therefore no proof that a suite ran: for
// NotGated nothing did.
bool GateVerdict::blocked() const {
    return std::holds_alternative<RefusedUnderGate>(v) || std::holds_alternative<RefusedStaleTree>(v) ||
           std::holds_alternative<Fail>(v);
}

// Speaks only for a run whose result this verdict holds. Reused gives NoVerdict just like the two
// refusals, although its record did judge the tree, so test blocked() first, as
// gate_reading_summary does.
OracleJudgement GateVerdict::judgement() const {
    if (std::holds_alternative<Pass>(v)) return {JK::AllRan, std::nullopt};
    if (auto* f = std::get_if<Fail>(&v)) return judge_oracle(f->exit, f->output);
    return {JK::NoVerdict, std::nullopt};
}

// A failed build counts too: no test judged the tree, but the remedy still lies in it. For a
// refusal or a run without a verdict this is false, as the child has nothing to repair.
bool GateVerdict::blames_the_tree() const {
    const auto k = judgement().kind;
    return k == JK::Judged || k == JK::DidNotBuild;
}

std::string GateVerdict::refusal() const {
    if (auto* r = std::get_if<RefusedUnderGate>(&v)) return r->why;
    if (auto* r = std::get_if<RefusedStaleTree>(&v)) return r->why;
    if (auto* f = std::get_if<Fail>(&v)) {
        // Trimming comes before the cut, so blank lines at the start do not use up the 4000
        // characters.
        const std::string cut(utf8_prefix(trim(f->output), 4000));
        if (cut.empty()) return f->reason;
        return fmt::format("{}\n\n--- oracle output ---\n{}", f->reason, cut);
    }
    return {};
}

// The order of the checks matters: a missing or blank oracle gives NotGated before the tree is
// looked at, so work without an oracle is not refused over a missing tree.
GateVerdict run_oracle_gate(const std::optional<std::string>& oracle_in, std::string_view tree) {
    const std::string oracle(trim(oracle_in.value_or("")));
    if (oracle.empty()) return {GateVerdict::NotGated{}};
    if (auto refused = missing_tree(oracle, tree)) return *refused;
    return run_and_judge(oracle, trim(tree));
}

// Arranges the streams so that a later cut from the end spares the useful part. Without a marker
// each stream keeps its last 1700 characters, with headings only when both have text. With one,
// the finding moves ahead of the output that preceded it. A log line of up to 200 characters and a
// finding of up to 1900 then fit in the first 4000, which is what refusal() keeps.
std::string compose_oracle_output(std::string_view out, std::string_view err) {
    const bool in_err = err.find(kFindingMarker) != std::string_view::npos;
    const bool in_out = out.find(kFindingMarker) != std::string_view::npos;
    if (!in_err && !in_out) {
        if (!out.empty() && !err.empty())
            return fmt::format("--- stdout ---\n{}\n--- stderr ---\n{}", keep_stream_tail(out, "stdout"),
                               keep_stream_tail(err, "stderr"));
        if (!out.empty()) return keep_stream_tail(out, "stdout");
        if (!err.empty()) return keep_stream_tail(err, "stderr");
        return "";
    }
    // stderr wins when both streams hold a marker; stdout is then handled as the other stream.
    const std::string_view stream = in_err ? err : out, other = in_err ? out : err;
    const std::string_view name = in_err ? "stderr" : "stdout", other_name = in_err ? "stdout" : "stderr";
    const size_t marker = stream.find(kFindingMarker);
    // Steps back to the start of the marker's line, so that words before the marker stay with it.
    // In "a\nb ⛔ x" the marker is at byte 4 and the newline at 1, so line_start is 2: `before` is
    // "a\n" and `finding` is "b ⛔ x". With no earlier newline the finding starts at 0 and `before`
    // is empty.
    const size_t line_start = stream.rfind('\n', marker) == std::string_view::npos ? 0 : stream.rfind('\n', marker) + 1;
    const std::string_view finding = stream.substr(line_start), before = stream.substr(0, line_start);

    std::string text = "--- the oracle's FINDING, rotated to the front (#0632: the window used to close before this block) ---\n";
    // Searched in the full streams, stdout first, before anything is cut. A path outside the
    // finding gets a line of its own, so the cuts below cannot drop it; one inside is not printed
    // twice.
    std::optional<std::string> log = log_path_line(out);
    if (!log) log = log_path_line(err);
    if (log && finding.find(*log) == std::string_view::npos)
        text += keep_head(*log, kLogLineKeep, "the log-path line") + "\n";
    text += keep_head(finding, kFindingKeep, fmt::format("the finding on {}", name));
    // The two kinds of earlier output share 1000 characters: 500 each when both exist, all 1000
    // when one stands alone.
    const size_t budget = !other.empty() && !before.empty() ? 500 : 1000;
    std::string preceded;
    if (!other.empty()) preceded += fmt::format("--- {} ---\n{}\n", other_name, keep_tail(other, budget, other_name));
    if (!before.empty())
        preceded += fmt::format("--- earlier {}, before the finding ---\n{}\n", name,
                                keep_tail(before, budget, fmt::format("the {} before the finding", name)));
    if (!preceded.empty()) text += "\n--- and the output that preceded it ---\n" + preceded;
    return text;
}

// Status 76 alone sends a failed run back to the ledger. If decide_gate_reuse_in offers a record,
// Reused takes the place of the Fail and the verdict no longer blocks; if not, the Fail stands as
// it was. Other verdicts, and a Fail with an empty status, pass through with no lookup. Both
// outcomes of the lookup leave a note on stderr.
GateVerdict reread_after_cleanup_kill(GateVerdict verdict, const fs::path& dir, std::string_view oracle,
                                      const fs::path& tree, std::string_view base) {
    auto* f = std::get_if<GateVerdict::Fail>(&verdict.v);
    if (!f || f->exit != 76) return verdict;
    const GateReuse reuse = decide_gate_reuse_in(dir, oracle, tree, base);
    if (auto* r = std::get_if<GateReuse::Reuse>(&reuse.v)) {
        oracle_note(fmt::format("Gate: ✅ the oracle exited {} — JUDGED, then killed during CLEANUP — and the RECORD it "
                                "filed is on disk: {}. Reading that record (#1171). NOT re-running the suite: the "
                                "gate's own banner says DO NOT relaunch, and the verdict outlives the process that was "
                                "killed.\n",
                                *f->exit, r->verdict.describe()));
        return {GateVerdict::Reused{std::string(oracle), r->verdict}};
    }
    oracle_note(fmt::format("Gate: ⚠ the oracle exited {} (JUDGED, then killed during cleanup), so a verdict may have "
                            "been filed — but the ledger holds none this merge may read: {}\n",
                            *f->exit, std::get<GateReuse::Run>(reuse.v).why));
    return verdict;
}

// Returns an error in one case, a missing or blank oracle. A missing tree or a red run is still a
// reading, with its flag false; the flag is true for a Transfer and for a verdict that does not
// block.
Result<GateReading> gate_reading_summary(const DoneSpend& spend, const fs::path& tree,
                                         const std::optional<std::string>& oracle_in, std::string_view base) {
    const std::string oracle(trim(oracle_in.value_or("")));
    if (oracle.empty()) return fail("no oracle configured");
    const fs::path dir = ::tarn::gate::default_verdict_dir();
    // A Transfer is answered by an earlier record, so it returns before the tree is checked or
    // anything is run.
    if (auto* t = std::get_if<DoneSpend::Transfer>(&spend.v)) {
        const std::string source = fmt::format(
            "NO SUITE WAS RUN for this reading (#0762). {}\nThe record that answered is {}, and its own fields are "
            "stated above. That record answers the ORACLE's question only: an INDEPENDENT REVIEWER has not run yet and "
            "still has to agree before this child reports done.",
            t->why, t->sha);
        return GateReading{compose_reading(source, ::tarn::gate::gateverdict::read(dir, t->sha)), true};
    }
    GateVerdict verdict;
    // Only a fresh run goes through the re-read; a missing-tree refusal has no status that could
    // equal 76.
    if (auto refused = missing_tree(oracle, tree.string())) verdict = *refused;
    else verdict = reread_after_cleanup_kill(run_and_judge(oracle, tree.string()), dir, oracle, tree, base);

    std::optional<::tarn::gate::Verdict> record;
    // Read after the run, so that a record the oracle has just filed under the tree's HEAD can be
    // found. If HEAD cannot be resolved, the ledger line is left out.
    if (auto head = ::tarn::gate::head_sha(tree)) record = ::tarn::gate::gateverdict::read(dir, *head);
    std::string source;
    // Pass and Fail bring console text, while Reused has none and gets a sentence that describes
    // its record. NotGated cannot occur here, because a blank oracle has already returned.
    if (auto* p = std::get_if<GateVerdict::Pass>(&verdict.v)) source = p->output;
    else if (auto* f = std::get_if<GateVerdict::Fail>(&verdict.v)) source = f->output;
    else if (auto* r = std::get_if<GateVerdict::Reused>(&verdict.v))
        source = fmt::format("NO SUITE WAS RUN for this reading (#1171). The oracle was killed during CLEANUP          "
                             "    having already judged this tree and FILED its verdict, and that record is what       "
                             "       answered: {}. It answers the ORACLE's question only — an INDEPENDENT REVIEWER has "
                             "             not run yet and still has to agree.",
                             r->verdict.describe());
    std::string text = compose_reading(source, record);
    if (!verdict.blocked()) return GateReading{std::move(text), true};
    const OracleJudgement j = verdict.judgement();
    // For these two kinds the oracle's own text says what to repair, so it goes out without
    // advice. The kinds below put their advice in front of the text, where it is read before any
    // output that might tempt the child to edit.
    if (j.kind == JK::Judged || j.kind == JK::DidNotBuild) return GateReading{std::move(text), false};
    std::string advice;
    if (j.kind == JK::AllRan) {
        advice = fmt::format("The oracle did NOT refuse this — {}. So whatever stopped the merge, it was not a verdict "
                             "about your tree, and nothing here tells you to change it. Report the disagreement to "
                             "your lead and leave the branch alone.",
                             j.why());
    } else {
        // The exit status decides the wording: a number is quoted for the lead, while a missing
        // one is reported as the finding itself.
        const std::string tell =
            j.exit ? fmt::format("Tell your lead the oracle exited {} and that the branch is UNCHANGED — those two "
                                 "facts are what they act on, and the second is the one that makes an immediate retry "
                                 "safe.",
                                 *j.exit)
                   : std::string("Tell your lead that no exit status reached the renderer at all and that the branch "
                                 "is UNCHANGED — the missing status is itself the finding, because it means the "
                                 "harness could not see how the run ended.");
        advice = fmt::format("CHANGE NOTHING ON THIS BRANCH — {}. THE RETRY BELONGS TO YOUR LEAD, not to you: do not "
                             "rebase, do not amend, do not commit something to make the next run green. This is NOT a "
                             "claim that anything is wrong with your work, and there is nothing here to fix: looking "
                             "for a defect would mean hunting one in code that was never judged, and that search ends "
                             "with you editing correct code until the symptom moves. {}",
                             j.why(), tell);
    }
    return GateReading{advice + "\n\n" + text, false};
}

// The ceiling decides whether the child may run `tarn feature done` again. Both texts begin with a
// lower-case "then", so they continue a sentence the caller has started, and both ask for the same
// report.
std::string handback_advice(const Ceiling& ceiling) {
    constexpr std::string_view report =
        "push your branch, then report the sha, the file list with line counts, and what you MEASURED as distinct "
        "from what you INFERRED — keep the two apart, because your lead acts on the first and discounts the second";
    // Only these two alternatives permit another run. One added to Ceiling later would get the
    // text that forbids it unless it is named here.
    if (std::holds_alternative<Ceiling::Many>(ceiling.v) || std::holds_alternative<Ceiling::Off>(ceiling.v))
        return fmt::format("then {}, and run `tarn feature done` again — {}", report, ceiling_sentence(ceiling));
    return fmt::format("then {}. Do NOT run `tarn feature done` again: {}, so re-running it takes the slot your lead's "
                       "train needs. Reporting the sha IS the permitted signal — sending nothing reads to your lead as "
                       "still working",
                       report, ceiling_sentence(ceiling));
}

}  // namespace tarn::crew
