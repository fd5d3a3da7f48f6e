/*
 * Answers three questions about recorded gate runs: which verdicts match, whether the first match
 * clears the tree to land, and how its covered digest compares at the branch tip, the landing tree
 * and a requested revision. Each command reads the ledger with `gate_verdicts_list`, narrows it by
 * sha prefix, then builds either JSON or indented text. `verdict_answers` supplies EXACT and
 * PREDICTED for the first two commands, while explain asks git for digests and compares them
 * itself. An answer that could not be found stays apart from a negative one throughout, as UNKNOWN
 * in the text and null or a reason in the JSON.
 */
#include "gate/verdictcmd.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "gate/cover.hpp"

namespace tarn::gate {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultUpstream = "origin/main";
constexpr size_t kMovedShown = 8;
// Cuts the text form only: `verdict_json` puts every failing name in `failed`, so a run with 30
// failures prints 12 names and a line counting the other 18.
constexpr size_t kFailedShown = 12;
// The explain text stops here, while `movedUnderCovers` in its JSON carries the whole list.
constexpr size_t kExplainMovedShown = 12;

// A flag counts only with a non-empty value.
std::optional<std::string> flag_text(const FlagMap& flags, std::string_view name) {
    // Treating `--sha ""` as absent matters because every sha starts with the empty string;
    // callers can take a present value as a real filter.
    auto v = args_value_of(flags, name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

// An empty `--upstream` falls back to the default as a missing one does, so the result is empty in
// neither case.
std::string upstream_of(const FlagMap& flags) {
    return flag_text(flags, "upstream").value_or(std::string(kDefaultUpstream));
}

// git reads a word that starts with a dash as an option wherever it stands (`diff --output=FILE`
// writes), so such a revision from the command line is never given to it: it resolves to nothing.
bool git_safe_rev(std::string_view rev) { return !rev.empty() && rev.front() != '-'; }

// Takes the records by value, so a caller's ledger keeps its full size for the record counts
// printed later. The match is a case-sensitive prefix and keeps the ledger's order; without a sha
// every record stays.
std::vector<Verdict> with_sha_prefix(std::vector<Verdict> records, const std::optional<std::string>& sha) {
    if (sha) std::erase_if(records, [&](const Verdict& v) { return !v.sha.starts_with(*sha); });
    return records;
}

// Accepts the full recorded name or its last `::` segments. For `parses`, both `parses` and
// `json::parses` match, but `json::reparses` does not, because the tail compared is `::parses`
// with its separator.
bool fails_test(const Verdict& v, std::string_view name) {
    const std::string tail = fmt::format("::{}", name);
    return std::ranges::any_of(v.failed, [&](const std::string& f) { return f == name || f.ends_with(tail); });
}

// The answers name the worktree itself exactly when the tree resolved; every reason is a sentence
// longer than the worktree it names.
bool judged_in_resolved(const Verdict& v, const VerdictAnswers& a) {
    return v.worktree && !v.worktree->empty() && a.judged_in == *v.worktree;
}

// Carries no indentation and ends its own line, so the verdict block and explain can each put
// their own prefix in front.
std::string first_line(const Verdict& v) {
    return fmt::format("{}  {}  {}  {} passed · {} failed · {} inconclusive  [{}]\n", short_sha(v.sha),
                       v.at_iso.value_or(""), v.targets.value_or(""), v.passed, v.failed.size(), v.inconclusive,
                       verdict_word(v));
}

// The scope is checked before the digest: a record without `covers` reads NOT RECORDED even if it
// has a tree stamp, since a digest means nothing without the paths it was taken over.
std::string covers_value(const Verdict& v) {
    const std::string covers = v.covers.value_or(""), gated = v.gated_tree.value_or("");
    if (covers.empty()) return "— NOT RECORDED (predates #0550): this run never said what it was a claim about";
    if (gated.empty())
        return fmt::format("{}  @ — NO TREE STAMP (#0550): the scope is recorded and its identity is not", covers);
    return fmt::format("{}  @ {}", covers, short_sha(gated));
}

// Empty when everything was shown, so callers append it without a test. With a total of 10 and 8
// shown it says 2 more; with a total of 3 the comparison fails first, which keeps the unsigned
// subtraction from wrapping.
std::string more_line(std::string_view indent, size_t total, size_t shown) {
    return total > shown ? fmt::format("{}… and {} more\n", indent, total - shown) : std::string();
}

// Asks `verdict_answers` once and prints from that one result, so the lines of a block agree with
// each other. `upstream` both feeds the question and is named in the PREDICTED lines.
std::string verdict_block(const Verdict& v, const fs::path& cwd, std::string_view upstream) {
    const VerdictAnswers a = verdict_answers(v, upstream);
    std::string out = "  " + first_line(v);
    out += fmt::format("       selection   {}\n", v.selection.value_or(""));
    out += fmt::format("       covers      {}\n", covers_value(v));
    if (judged_in_resolved(v, a)) {
        out += fmt::format("       judged in   {}\n", a.judged_in);
        if (!same_path_words(a.judged_in, cwd))
            out += fmt::format(
                "                   ⚠ you are in {} — a DIFFERENT tree. EXACT below is about the\n"
                "                   worktree above, not about where you stand (#0602).\n",
                cwd.string());
    } else {
        // On this branch `a.judged_in` holds the reason the tree did not resolve, not a path, so
        // the path shown has to come from the record.
        const std::string wt = v.worktree.value_or("");
        out += fmt::format("       judged in   {}\n                   ⚠ {}\n", wt.empty() ? "— not recorded" : wt,
                           a.judged_in);
    }
    // Printed ahead of EXACT because EXACT is worked out without regard to the void mark: a void
    // run can still show HOLDS below, and the reader must meet the warning first.
    if (v.is_void()) {
        out +=
            "       ⚠ VOID      the gate DISOWNED this run: the working tree changed while it\n"
            "                                     was in flight (#0543), so the binaries that ran were compiled\n"
            "                                     from a tree that no longer exists. Whatever EXACT says below,\n"
            "                                     this record proves NOTHING about any tree. Re-gate.\n";
        if (v.log && !v.log->empty()) out += fmt::format("       ⚠ its log    {}\n", *v.log);
    }
    if (std::holds_alternative<ExactAnswer::Holds>(a.exact.v)) {
        out += "       EXACT       HOLDS — the covered subtree in hand IS the one this run judged\n";
    } else if (const auto* e = std::get_if<ExactAnswer::Expired>(&a.exact.v)) {
        out += fmt::format(
            "       EXACT       EXPIRED — judged {}, in hand {}. Re-gate; nothing here\n"
            "                                    says which change moved it.\n",
            short_sha(e->covered_digest), short_sha(e->covered_digest_here));
    } else {
        // `std::get` throws unless the answer is Unknown, so a further alternative in
        // `ExactAnswer` needs its own branch above. PREDICTED below is built the same way.
        out += fmt::format(
            "       EXACT       UNKNOWN — {}.\n"
            "                                    Not evidence either way, and NOT a pass.\n",
            std::get<ExactAnswer::Unknown>(a.exact.v).why);
    }
    if (std::holds_alternative<PredictedAnswer::Clear>(a.predicted.v)) {
        out += fmt::format(
            "       PREDICTED   CLEAR — {} has not moved inside the covered paths.\n"
            "                                    NECESSARY, NOT SUFFICIENT: worth gating, never landable on its own.\n",
            upstream);
    } else if (const auto* m = std::get_if<PredictedAnswer::Moved>(&a.predicted.v)) {
        // The heading is followed by at most `kMovedShown` paths; 11 moved files print 8 paths and
        // a line for the other 3.
        out += fmt::format("       PREDICTED   MOVED — {} landed inside the covered paths:\n", upstream);
        for (size_t i = 0; i < m->files.size() && i < kMovedShown; ++i)
            out += fmt::format("                     {}\n", m->files[i]);
        out += more_line("                     ", m->files.size(), kMovedShown);
    } else {
        out += fmt::format("       PREDICTED   UNKNOWN — {}.\n", std::get<PredictedAnswer::Unknown>(a.predicted.v).why);
    }
    if (!v.failed.empty()) {
        out += "       failed\n";
        for (size_t i = 0; i < v.failed.size() && i < kFailedShown; ++i)
            out += fmt::format("                     {}\n", v.failed[i]);
        out += more_line("                     ", v.failed.size(), kFailedShown);
    }
    // The shortened sha works as an argument here because `--sha` filters by prefix. It can match
    // several records when the same commit was gated more than once.
    out += fmt::format("       tarn gate verdicts --sha {} --json\n\n", short_sha(v.sha));
    return out;
}

// Fields missing from the record become empty strings rather than missing keys, so a reader finds
// the same keys in each verdict object.
Json verdict_json(const Verdict& v, std::string_view upstream) {
    const VerdictAnswers a = verdict_answers(v, upstream);
    Json j = Json::object();
    j["sha"] = v.sha;
    j["atIso"] = v.at_iso.value_or("");
    j["selection"] = v.selection.value_or("");
    j["targets"] = v.targets.value_or("");
    j["covers"] = v.covers.value_or("");
    j["coveredDigest"] = v.gated_tree.value_or("");
    j["passed"] = v.passed;
    j["inconclusive"] = v.inconclusive;
    j["failed"] = v.failed;
    j["exact"] = gate_exact_json(a.exact);
    j["predicted"] = gate_predicted_json(a.predicted);
    // Gives the recorded path and not `a.judged_in`, which may be a sentence; whether that path
    // resolved is told by `judgedInReachable` beside it.
    j["judgedIn"] = v.worktree.value_or("");
    j["judgedInReachable"] = judged_in_resolved(v, a);
    return j;
}

// Null means the question could not be answered, which a reader must keep apart from `false` or an
// empty string. Both arms are wrapped in `Json` because the conditional needs one common type.
Json optional_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
Json optional_json(const std::optional<bool>& b) { return b ? Json(*b) : Json(nullptr); }

}  // namespace

// Text shorter than 12 bytes comes back whole and empty text stays empty, so callers pass digests
// and typed revisions without checking their length.
std::string short_sha(std::string_view text) { return std::string(text.substr(0, 12)); }

// The order decides the word. VOID outranks any result, and failing names give RED even when the
// record is otherwise malformed, since one named failure is enough. Only then is a missing
// `passed` or `failed` reported as UNKNOWN.
std::string verdict_word(const Verdict& v) {
    if (v.is_void()) return "VOID — the tree moved under this run (#0543)";
    if (!v.failed.empty()) return "RED";
    if (!v.well_formed()) return "UNKNOWN — the record lacks `passed` or `failed`, so it says nothing about the run";
    const std::optional<bool> nothing = verdict_judged_nothing(v);
    // Relies on `verdict_judged_nothing` having an answer for a well-formed record; moving this
    // above the `well_formed` check would risk reading an empty optional.
    if (*nothing) return "JUDGED NOTHING";
    // A record that names no failing test still reads RED here when `verdict_is_green` refuses it.
    return verdict_is_green(v) ? "green" : "RED";
}

// Compares the paths as written, without touching the disk: `/a/./b/` and `/a/b` both give the
// words `/`, `a`, `b`. Symbolic links and `..` are not resolved, so two spellings of one directory
// through a link count as different.
bool same_path_words(const fs::path& a, const fs::path& b) {
    auto words = [](const fs::path& p) {
        std::vector<std::string> out;
        for (const fs::path& part : p)
            if (!part.empty() && part != ".") out.push_back(part.native());
        return out;
    };
    return words(a) == words(b);
}

// `records` is what remains after filtering, while `total` is the size of the whole ledger, so an
// empty answer still shows whether the box has any records at all.
std::string gate_verdicts_render(const std::vector<Verdict>& records, const fs::path& cwd, std::string_view upstream,
                                 const std::optional<std::string>& test, size_t total) {
    std::string out = "\n";
    if (records.empty()) {
        out += "  NO MATCHING VERDICT — this box has proved NOTHING about this tree.\n";
        out += fmt::format("  ({} record(s) in the ledger.)\n\n", total);
        if (test)
            out += fmt::format(
                "  No recorded run names `{}` as failing. That is SILENCE, not a pass (#0554): the\n"
                "                   record stores failing NAMES and a passed COUNT, so it cannot say a test ran green —\n"
                "                   and a test that did not exist yet is silent in exactly the same way.\n\n",
                *test);
        return out;
    }
    for (const Verdict& v : records) out += verdict_block(v, cwd, upstream);
    if (test)
        out += fmt::format(
            "  Showing only runs that NAME `{}` as failing. The other {} record(s) on this box are\n"
            "               SILENT about it — which means NOT FAILED THERE, not passed there (#0554).\n\n",
            *test, total > records.size() ? total - records.size() : 0);
    return out;
}

// Three-valued: no digest means nothing could be compared and gives no answer, which callers show
// as UNKNOWN and must not fold into `false`.
std::optional<bool> explain_row_agrees(const ExplainRow& row, std::string_view gated_tree) {
    if (!row.digest) return std::nullopt;
    return *row.digest == gated_tree;
}

// A row that was never built, because the tree did not resolve or `--at` was not given, becomes
// null. A row that was built but lacks a digest is an object with null members instead.
Json gate_explain_rows(const std::optional<ExplainRow>& row, std::string_view gated_tree) {
    if (!row) return nullptr;
    Json j = Json::object();
    j["rev"] = optional_json(row->rev);
    j["coveredDigest"] = optional_json(row->digest);
    j["agrees"] = optional_json(explain_row_agrees(*row, gated_tree));
    return j;
}

std::string gate_verdicts_output(const GateContext& ctx, const FlagMap& flags) {
    const std::string upstream = upstream_of(flags);
    const std::optional<std::string> test = flag_text(flags, "test");
    // Stays 5 when `--limit` is missing or not a number; `--limit 0` is raised to 1, so a match is
    // never hidden by the limit alone.
    uint64_t limit = 5;
    if (auto l = flag_text(flags, "limit"))
        if (auto n = parse_u64_decimal(*l)) limit = std::max<uint64_t>(*n, 1);

    const std::vector<Verdict> ledger = gate_verdicts_list(ctx.verdicts);
    std::vector<Verdict> kept = with_sha_prefix(ledger, flag_text(flags, "sha"));
    if (test) std::erase_if(kept, [&](const Verdict& v) { return !fails_test(v, *test); });
    // Cut after both filters, so the limit counts matching records: with 40 records of which 7
    // name the test, the default shows 5 of those 7. It also bounds how often `verdict_answers` is
    // called below.
    if (kept.size() > limit) kept.resize(limit);

    if (!ctx.json) return gate_verdicts_render(kept, ctx.cwd, upstream, test, ledger.size());
    Json out = Json::object();
    out["verdictDir"] = ctx.verdicts.string();
    out["upstream"] = upstream;
    out["matched"] = kept.size();
    out["recordsOnBox"] = ledger.size();
    out["verdicts"] = Json::array();
    for (const Verdict& v : kept) out["verdicts"].push_back(verdict_json(v, upstream));
    return json_pretty(out) + "\n";
}

TransfersOutcome gate_transfers_output(const GateContext& ctx, const FlagMap& flags) {
    const std::string upstream = upstream_of(flags);
    const std::vector<Verdict> ledger = gate_verdicts_list(ctx.verdicts);
    const std::vector<Verdict> matched = with_sha_prefix(ledger, flag_text(flags, "sha"));
    // Points into `matched`, which must stay alive and unchanged while `record` is used. The first
    // match in ledger order is the one judged.
    const Verdict* record = matched.empty() ? nullptr : &matched.front();

    // With no record the answers are still filled in, as UNKNOWN with this reason, so the JSON
    // below has `exact` and `predicted` in either case and `clear` comes out false.
    const std::string none = "no gate verdict on this box for that tree";
    const VerdictAnswers a = record ? verdict_answers(*record, upstream)
                                    : VerdictAnswers{{ExactAnswer::Unknown{none}}, {PredictedAnswer::Unknown{none}}, none};
    const bool holds = std::holds_alternative<ExactAnswer::Holds>(a.exact.v);
    const bool green = record && verdict_is_green(*record);
    // All three are needed: HOLDS ties the verdict to the tree in hand, green says the suite
    // passed, and CLEAR says the upstream has not moved inside the covered paths. A green run that
    // HOLDS but whose base MOVED has `transfers` true and `clearToLand` false.
    const bool clear = holds && green && std::holds_alternative<PredictedAnswer::Clear>(a.predicted.v);

    if (ctx.json) {
        Json j = Json::object();
        j["sha"] = record ? Json(record->sha) : Json(nullptr);
        j["green"] = record ? Json(green) : Json(nullptr);
        j["judgedNothing"] = record ? optional_json(verdict_judged_nothing(*record)) : Json(nullptr);
        j["exact"] = gate_exact_json(a.exact);
        j["predicted"] = gate_predicted_json(a.predicted);
        j["transfers"] = holds;
        j["clearToLand"] = clear;
        return {json_pretty(j) + "\n", clear};
    }
    // Zero or one record, so the renderer prints either the single block or its no-match text.
    std::vector<Verdict> shown;
    if (record) shown.push_back(*record);
    std::string text = gate_verdicts_render(shown, ctx.cwd, upstream, std::nullopt, ledger.size());
    std::string_view why;
    if (clear)
        why = ": this tree IS the tree that was judged, and the base has not moved under it";
    else if (green && holds)
        why = ": the verdict describes THIS tree, but the base moved — rebase, then re-gate";
    else if (green)
        why = ": NOT proved for this tree — re-gate (UNKNOWN counts as not proved)";
    else
        why = ": the verdict for this tree is RED — the suite FAILED, re-gate after fixing";
    text += fmt::format("  → exit {}{}\n\n", clear ? 0 : 1, why);
    // The same flag chose the exit number printed above, so the text and the outcome handed to the
    // caller agree.
    return {std::move(text), clear};
}

Result<std::string> gate_explain_output(const GateContext& ctx, const FlagMap& flags,
                                        const std::optional<std::string>& commit) {
    // The positional sha wins over `--sha`; an empty positional counts as not given and falls
    // through to the flag.
    std::optional<std::string> given = commit && !commit->empty() ? commit : flag_text(flags, "sha");
    if (!given)
        return fail(
            "tarn gate explain needs a verdict: tarn gate explain <sha>  (or --sha <sha>)\n\n"
            "List what this box has: tarn gate verdicts");
    const std::string upstream = upstream_of(flags);
    const std::optional<std::string> at = flag_text(flags, "at");
    const std::vector<Verdict> ledger = gate_verdicts_list(ctx.verdicts);
    const std::vector<Verdict> matched = with_sha_prefix(ledger, given);
    // Finding no match is an ordinary answer and is returned as text; only a missing sha is a
    // failure.
    if (matched.empty())
        return fmt::format(
            "\n  NO VERDICT on this box starts with {}. That is SILENCE, not a pass.\n"
            "  ({} record(s) in the ledger — tarn gate verdicts to list them.)\n\n",
            *given, ledger.size());
    const Verdict& v = matched.front();
    const std::string gated = v.gated_tree.value_or("");
    const std::string covers = v.covers.value_or("");
    const std::vector<std::string> specs = covered_pathspecs(covers);
    const TreeInHand tree = verdict_tree_in_hand(v);

    std::optional<std::string> branch, landing;
    std::optional<ExplainRow> tip_row, landing_row, at_row;
    // Every git question runs in the worktree the verdict was judged in, not in the caller's
    // directory. When it does not resolve, the rows, `branch` and `landing` all stay unset, and
    // later code tells that case by `tree.path`.
    if (tree.path) {
        const fs::path& dir = *tree.path;
        // No pathspecs, no revision or one that starts with a dash gives no digest, and the row
        // then reads as unknown rather than as different.
        auto digest_at = [&](const std::optional<std::string>& rev) -> std::optional<std::string> {
            if (specs.empty() || !rev || !git_safe_rev(*rev)) return std::nullopt;
            return covered_digest(dir, *rev, specs);
        };
        const std::optional<std::string> head = git_trimmed_output(dir, {"rev-parse", "HEAD"});
        branch = git_trimmed_output(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
        tip_row = ExplainRow{"at branch tip", head, digest_at(std::string("HEAD"))};
        // `merge-tree --write-tree` does the merge without touching the index or the working files
        // and prints a tree id. That id is not a commit, but `git ls-tree` and `git diff` accept a
        // tree, so it serves for both the digest and the diff below.
        if (git_safe_rev(upstream)) landing = git_trimmed_output(dir, {"merge-tree", "--write-tree", upstream, "HEAD"});
        landing_row = ExplainRow{"at landing tree", landing, digest_at(landing)};
        if (at) {
            std::optional<std::string> resolved;
            if (git_safe_rev(*at)) resolved = git_trimmed_output(dir, {"rev-parse", *at});
            // The row falls back to the revision as typed when it does not resolve, so the reader
            // still sees what was asked for.
            at_row = ExplainRow{fmt::format("at {}", short_sha(*at)), resolved.value_or(*at), digest_at(at)};
        }
    }

    std::optional<bool> transferable;
    // `landing_row` is set whenever `tip_row` is, which makes the dereference below valid.
    if (tip_row && !gated.empty()) {
        auto tip = explain_row_agrees(*tip_row, gated), land = explain_row_agrees(*landing_row, gated);
        // Both comparisons must have an answer. SAME at the tip and DIFFERS at the landing tree
        // gives false; an unknown tip leaves `transferable` empty even when the landing tree is
        // known to differ.
        if (tip && land) transferable = *tip && *land;
    }
    std::vector<std::string> moved;
    // An empty optional does not equal `false`, so this runs only on a definite no. Reaching it
    // also means digests were computed, hence `tree.path` is set and `specs` is not empty.
    if (transferable == false && landing) {
        // The `--` makes git read what follows as paths, so a covered path spelled like a revision
        // or an option is not mistaken for one.
        std::vector<std::string> args{"diff", "--name-only", "HEAD", *landing, "--"};
        args.insert(args.end(), specs.begin(), specs.end());
        if (auto out = git_text_output(*tree.path, args))
            for (std::string_view line : split(*out, '\n'))
                if (!trim(line).empty()) moved.emplace_back(trim(line));
    }

    if (ctx.json) {
        Json j = Json::object();
        j["sha"] = v.sha;
        j["atIso"] = v.at_iso.value_or("");
        j["targets"] = v.targets.value_or("");
        j["passed"] = v.passed;
        j["failed"] = v.failed;
        j["inconclusive"] = v.inconclusive;
        j["selection"] = v.selection.value_or("");
        j["covers"] = covers;
        j["coveredDigest"] = gated;
        j["judgedIn"] = v.worktree.value_or("");
        j["judgedInReachable"] = tree.path.has_value();
        j["branch"] = optional_json(branch);
        j["upstream"] = upstream;
        j["atBranchTip"] = gate_explain_rows(tip_row, gated);
        j["atLandingTree"] = gate_explain_rows(landing_row, gated);
        j["atRequestedRev"] = gate_explain_rows(at_row, gated);
        j["transferable"] = optional_json(transferable);
        j["movedUnderCovers"] = moved;
        return json_pretty(j) + "\n";
    }

    std::string out = "\n  verdict     " + first_line(v);
    out += fmt::format("  selection   {}\n", v.selection.value_or(""));
    out += fmt::format("  covers      {}\n", covers.empty() ? "— NOT RECORDED (predates #0550)" : covers);
    if (tree.path) {
        out += fmt::format("  judged in   {}{}\n", tree.path->string(),
                           branch ? fmt::format("  (branch {})", *branch) : std::string());
        if (!same_path_words(*tree.path, ctx.cwd))
            out += fmt::format(
                "              ⚠ you are standing in {} — a DIFFERENT tree. Everything below is\n"
                "                about the worktree named above, not about where you are (#0602).\n",
                ctx.cwd.string());
    } else {
        out += fmt::format("  judged in   {}\n              ⚠ {}\n", v.worktree.value_or(""), tree.why);
    }
    out +=
        "\n  ⚠ coveredDigest is NOT a git tree hash, despite being 40 hex characters. It is the\n"
        "    digest of a FILTERED `git ls-tree -r` LISTING over the covered paths. Comparing it\n"
        "    against `git rev-parse <rev>^{tree}` reports a MISMATCH for every verdict ever\n"
        "    written, transferable ones included — which cost a 26-target suite on 2026-10-11.\n";
    // Without pathspecs the printed command would list the whole tree instead of the covered
    // paths, so it is left out.
    if (!specs.empty())
        out += fmt::format("    Reproduce:  git ls-tree -r <rev> -- {} | git hash-object --stdin\n",
                           fmt::join(specs, " "));
    out += "\n  coveredDigest\n";
    if (gated.empty())
        out +=
            "    recorded        — NONE (predates #0550): this run never recorded what it judged,\n"
            "                    so NOTHING below can be compared. UNKNOWN, not expired.\n";
    else
        out += fmt::format("    recorded        {}   what the suite actually compiled\n", short_sha(gated));
    // Pointers to the optionals let the loop skip unset rows without copying any. `at_row` is
    // unset without `--at`, and all three are when the worktree did not resolve.
    for (const auto* row : {&tip_row, &landing_row, &at_row}) {
        if (!*row) continue;
        const ExplainRow& r = **row;
        std::string where = "could not resolve";
        if (r.rev)
            where = r.label.find("landing") != std::string::npos
                        ? fmt::format("merge-tree vs {}: {}", upstream, short_sha(*r.rev))
                        : fmt::format("HEAD = {}", short_sha(*r.rev));
        std::string word = "—";
        // With no recorded digest there is nothing to compare, so the dash stays instead of a
        // DIFFERS that would read as an expiry.
        if (!gated.empty()) {
            auto agrees = explain_row_agrees(r, gated);
            word = !agrees ? "UNKNOWN" : *agrees ? "SAME" : "DIFFERS";
        }
        // The first column fits its longest labels: `at landing tree` is 15 characters, and `at `
        // with a 12-character revision is 15 too.
        out += fmt::format("    {:<15} {:<12}   {:<28} {}\n", r.label, r.digest ? short_sha(*r.digest) : "—", where,
                           word);
    }
    out += "\n";
    // Tests whether there is an answer at all, not whether it is no; the value itself is read only
    // in the next branch.
    if (!transferable) {
        out += "  UNKNOWN — this cannot be answered, and that is NOT a pass and NOT an expiry.\n";
        if (!tree.path)
            out += fmt::format("                 {}.\n", tree.why);
        else if (gated.empty())
            out += "                 The record predates #0550 and never said what it was a claim about.\n";
        else
            out += "                 git could not resolve one of the revisions above.\n";
    } else if (*transferable) {
        out += "  TRANSFERABLE — the covered subtree this run judged is the one that LANDS.\n";
        out += fmt::format(
            "                 Merging into {} changes nothing under the covered paths,\n"
            "                 so this green carries. No re-gate.\n",
            upstream);
    } else {
        out += "  NOT TRANSFERABLE — the tree that would land is NOT the tree this run judged.\n";
        // The list can be empty on a definite no. If the run judged digest A and the tip and
        // landing tree both have B, the branch itself has changed since, and the diff between tip
        // and landing tree finds nothing to name under the covered paths.
        if (!moved.empty()) {
            out += "                 Covered paths that differ between your branch and the landing tree:\n";
            for (size_t i = 0; i < moved.size() && i < kExplainMovedShown; ++i)
                out += fmt::format("                   {}\n", moved[i]);
            out += more_line("                   ", moved.size(), kExplainMovedShown);
        }
    }
    out += fmt::format("\n  tarn gate explain {} --json\n\n", short_sha(v.sha));
    return out;
}

}  // namespace tarn::gate
