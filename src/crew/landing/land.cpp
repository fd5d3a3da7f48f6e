/*
 * Surveys a feature worktree against its base, runs the gate in it and prints the commands that
 * would publish it; it prints the push command but does not run it. `feature_land` drives the
 * sequence: fetch, optional rebase, survey, decision, gate, judgement, then a second fetch and
 * survey so that the push line rests on the base as it is after the gate. The functions in `land`
 * turn a survey, or the gate's output, into decisions and text, and `survey_tree` collects the
 * facts from git. `feature_worktree` stands at the other end of the work and creates the tree.
 */
#include "crew/landing/land.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/shellquote.hpp"
#include "base/text.hpp"
#include "crew/gates/boxgates.hpp"
#include "crew/spawn/deps.hpp"
#include "crew/git.hpp"
#include "crew/gates/oracle.hpp"
#include "crew/members/readers.hpp"
#include "crew/gates/reuse.hpp"
#include "crew/gates/testrun.hpp"
#include "crew/spawn/worktree.hpp"
#include "foundation/config.hpp"
#include "gate/verdicts.hpp"
#include "platform/files.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

namespace {

// The landing's fetches: long enough for a slow remote, short enough that a dead one cannot hang.
constexpr unsigned kFetchLimitSecs = 25;

std::vector<std::string> nonblank_lines(std::string_view text) {
    std::vector<std::string> lines;
    for (const std::string& l : split(text, '\n'))
        if (!trim(l).empty()) lines.emplace_back(trim(l));
    return lines;
}

// The empty `--format=` drops the commit header and leaves only paths. When git fails the list is
// empty, so that commit adds nothing to the overlap report.
std::vector<std::string> commit_files(const fs::path& tree, const std::string& sha) {
    auto r = gitmerge::git_both(tree, {"show", "--name-only", "--format=", "--end-of-options", sha});
    return r ? nonblank_lines(*r) : std::vector<std::string>{};
}

// "/work/trees/abc/" gives "abc", because empty parts between or after slashes are skipped. A path
// of slashes alone gives an empty string.
std::string last_component(std::string_view tree) {
    std::string last;
    for (const std::string& p : split(tree, '/'))
        if (!p.empty()) last = p;
    return last;
}

// The verdict a gate run gave: its output and whether it passed.
struct GateRun {
    bool passed = false;
    std::string output;
    // Empty on a failed run means that there was no exit code, which `refusal` words as a gate
    // that was killed.
    std::optional<int64_t> exit;
    std::string refusal() const {
        if (passed) return {};
        return exit ? fmt::format("The gate exited {}; this tree was not landed and nothing was pushed.", *exit)
                    : std::string("The gate was killed before it exited; this tree was not landed and nothing was "
                                  "pushed.");
    }
};

// Starts from "not passed", so only an explicit `Pass` can make the run count as passed.
GateRun land_gate_run(std::string_view oracle, const fs::path& tree) {
    const GateVerdict v = run_oracle_gate(std::string(oracle), tree.string());
    GateRun g;
    if (auto* p = std::get_if<GateVerdict::Pass>(&v.v)) {
        g.passed = true;
        g.output = p->output;
    } else if (auto* f = std::get_if<GateVerdict::Fail>(&v.v)) {
        // The reason stands in when the gate printed nothing, so the judgement and the user still
        // have some text to go on.
        g.output = f->output.empty() ? f->reason : f->output;
        g.exit = f->exit;
    }
    return g;
}

// All or nothing: one element that is not a string empties the whole list, so a damaged record
// never yields a partial set of test names. A missing key or a value that is no array also gives
// an empty list.
std::vector<std::string> string_list(const Json& rec, const char* key) {
    std::vector<std::string> out;
    auto it = rec.find(key);
    if (it == rec.end() || !it->is_array()) return out;
    for (const Json& e : *it) {
        if (!e.is_string()) return {};
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Ten names print as the first eight followed by "+2 more".
std::string name_list(const std::vector<std::string>& names) {
    if (names.size() <= 8) return fmt::format("{}", fmt::join(names, ", "));
    return fmt::format("{}, +{} more", fmt::join(names.begin(), names.begin() + 8, ", "), names.size() - 8);
}

// The largest whole number right after `word` on any line.
std::optional<uint64_t> largest_after(std::string_view output, std::string_view word) {
    std::optional<uint64_t> best;
    for (const std::string& line : split(output, '\n')) {
        // Only the first occurrence on a line is looked at, and the digits must follow `word`
        // directly. After "waited ", "90s" gives 90, since parsing stops at the first character
        // that is no digit.
        size_t at = line.find(word);
        if (at == std::string::npos) continue;
        std::string_view rest = std::string_view(line).substr(at + word.size());
        uint64_t v = 0;
        auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
        if (ec == std::errc() && p != rest.data()) best = std::max(best.value_or(0), v);
    }
    return best;
}

// Builds the bracketed addition to a "could not verify" message from whatever the queue lines
// reveal: the time queued, who held the slots, both, or an empty string.
std::string queue_facts(std::string_view output) {
    auto a = largest_after(output, "still queued after ");
    auto b = largest_after(output, "waited ");
    // Waits are reported repeatedly as they grow, so the larger figure wins: "still queued after
    // 120s" and "waited 90s" give 120.
    std::optional<uint64_t> queued = a && b ? std::max(*a, *b) : (a ? a : b);
    std::string holders;
    for (const std::string& line : split(output, '\n')) {
        if (line.find("still queued") == std::string::npos && line.find("holding now:") == std::string::npos) continue;
        std::string_view text = line;
        size_t at = text.find("holders: ");
        // 9 and 13 are the lengths of the two labels just searched for. "holders: " is tried first
        // and wins when a line has both.
        if (at != std::string_view::npos) text = text.substr(at + 9);
        else if ((at = text.find("holding now: ")) != std::string_view::npos) text = text.substr(at + 13);
        else continue;
        // Keeps the text up to the first full stop: "holders: a, b. Next" gives "a, b". Each later
        // line with holders replaces the earlier one, so the latest state is reported.
        std::string_view cut = trim(text.substr(0, text.find('.')));
        if (!cut.empty()) holders = std::string(cut);
    }
    if (queued) return holders.empty() ? fmt::format(" (queued {}s)", *queued)
                                       : fmt::format(" (queued {}s behind {})", *queued, holders);
    if (!holders.empty()) return fmt::format(" (slots held by {})", holders);
    return {};
}

}  // namespace

namespace land {

// The order matters. A tree without commits of its own is `Level` even when the base has moved,
// since a rebase would give it nothing to land. With `rebase` set the behind count is not
// consulted, because the caller has already rebased by then.
Decision decide(const Survey& s, bool rebase) {
    if (s.commits.empty()) return Decision::Level;
    if (!rebase && s.behind > 0) return Decision::Behind;
    if (s.gate_present) return Decision::Gate;
    return Decision::NoGateScript;
}

// The branch touching a and b while the base touched b and c gives only b. The result follows the
// order of `base_files`.
std::vector<std::string> files_on_both_sides(const Survey& s) {
    std::set<std::string> mine;
    for (const Commit& c : s.commits) mine.insert(c.files.begin(), c.files.end());
    std::vector<std::string> both;
    for (const std::string& f : s.base_files)
        if (mine.contains(f)) both.push_back(f);
    return both;
}

// Sorts a finished gate run into green, green without proof, red, or no verdict at all. When the
// output has a readable `TARGETS` line that line decides alone; `passed` is consulted only without
// one.
GateJudgement judge_gate(std::string_view output, bool passed) {
    using K = GateJudgement::Kind;
    if (auto t = read_targets_line(output)) {
        if (auto why = targets_refusal(*t)) return {K::Refused, *why};
        return {K::Green, {}, t->reported, t->total, t->passed};
    }
    if (passed) return {K::GreenUncorroborated};
    auto contains = [&](std::string_view w) { return output.find(w) != std::string_view::npos; };
    // Still a refusal, but worded apart from a red: the tree was not judged, so the reader should
    // wait for a slot instead of looking for a failing test.
    auto could_not_verify = [&](std::string_view sentence) -> GateJudgement {
        return {K::Refused,
                fmt::format("COULD NOT VERIFY — no verdict was reached, and this is NOT a red: {}{}. NOTHING of this "
                            "tree was judged, so re-running the gate is not the remedy — it would join the same queue "
                            "that starved this one. WAIT for a slot (`tarn gate list`), then gate once.",
                            sentence, queue_facts(output))};
    };
    const GateJudgement plain{K::Refused, "the oracle failed and printed no summary — see its output above"};
    // These phrases are looked for before any sign of compiling, because a gate can be killed or
    // fail to build after cargo has already printed "Compiling" lines.
    if (contains("KILLED by SIG")) return could_not_verify("the gate was KILLED by a signal before it reached a verdict");
    if (contains("the suite did not BUILD"))
        return could_not_verify("the suite did not BUILD, so nothing ran and nothing was judged");
    if (contains("NO VERDICT was reached and NOTHING was judged") || contains("never got one"))
        return could_not_verify("the gate was REFUSED a compile slot and never got one");
    // Any cargo progress or test result proves that the gate got past the queue. Output with
    // "still queued after 60s" and later "Compiling x" therefore ends as a plain failure, and the
    // queue phrases below are never reached.
    for (const std::string& line : split(output, '\n')) {
        std::string_view l = trim_start(line);
        for (std::string_view p : {"Compiling ", "Checking ", "Finished ", "Fresh ", "Running "})
            if (l.starts_with(p)) return plain;
        if (l.find("test result:") != std::string_view::npos || l.find("TARGETS") != std::string_view::npos)
            return plain;
    }
    if (contains("still queued after") || contains("QUEUED, not hung") || contains("Nothing is compiling yet"))
        return could_not_verify("the gate was never admitted to a compile slot — it was still QUEUED when it ended");
    return plain;
}

// Keeps the order of first mention and drops repeats, so two commits naming the same issue lead to
// a single close line.
std::vector<std::string> issues_named(const Survey& s) {
    std::vector<std::string> ids;
    for (const Commit& c : s.commits)
        for (std::string& id : issue_ids_in(c.subject))
            if (std::ranges::find(ids, id) == ids.end()) ids.push_back(std::move(id));
    return ids;
}

// Explains a refused gate by splitting the failures recorded for `sha` into inherited, recurring,
// new and unclassified ones. The result starts with a blank line because it is appended directly
// to the refusal's reason.
std::string subtraction_text(const fs::path& dir, std::string_view sha, std::string_view base) {
    const std::string sha12(sha.substr(0, 12));
    const std::optional<std::string> text = ::tarn::gate::gateverdict::record_text(dir, sha);
    std::optional<Json> rec;
    // Text that does not parse leaves `rec` empty, so it is reported as if there were no record:
    // the failures are unknown, not absent.
    if (text) {
        auto j = json_parse(*text);
        if (j) rec = j->is_object() ? *j : Json::object();
    }
    if (!rec)
        return fmt::format("\n\n  no verdict record for {} on this box, so these failures could not be subtracted "
                           "against {}: every one of them is UNKNOWN here, which is NOT the same as none of them being "
                           "inherited.",
                           sha12, base);
    // An absent or non-string value becomes "", which below selects the text saying that nothing
    // was classified.
    const std::string against =
        rec->contains("classifiedAgainst") && (*rec)["classifiedAgainst"].is_string() ? (*rec)["classifiedAgainst"].get<std::string>() : "";
    const auto inherited = string_list(*rec, "inherited"), recurring = string_list(*rec, "recurring"),
               fresh = string_list(*rec, "newFailures"), named = string_list(*rec, "failed");
    uint64_t unnamed = 0;
    // Only an unsigned number is accepted; a negative, fractional or textual value leaves the
    // count at 0.
    if (auto it = rec->find("unnamedFailures"); it != rec->end() && it->is_number_unsigned()) unnamed = it->get<uint64_t>();
    const GateFailurePartition part = gate_failure_partition(named, inherited, recurring, fresh);
    const auto &inh = part.inherited, &rec_f = part.recurring, &new_f = part.fresh, &uncl = part.unclassified;
    std::string d;
    // Three named failures split into two inherited and one fresh read "3 failure(s), 2 inherited
    // from base <sha>, 1 NEW: <name>". The recurring and unclassified parts appear only when they
    // are not empty, whereas "0 NEW" is spelled out.
    if (!named.empty()) {
        d = fmt::format("{} failure(s)", named.size());
        if (!against.empty()) {
            d += fmt::format(", {} inherited from base {}", inh.size(), against.substr(0, 12));
            d += new_f.empty() ? std::string(", 0 NEW") : fmt::format(", {} NEW: {}", new_f.size(), name_list(new_f));
            if (!rec_f.empty())
                d += fmt::format(", {} ALSO SEEN FAILING at commit(s) this tree is not descended from and so NOT "
                                 "attributed to this branch, though still counted as blocking: {}",
                                 rec_f.size(), name_list(rec_f));
            if (!uncl.empty())
                d += fmt::format(", {} UNCLASSIFIED and so counted with the NEW ones: {}", uncl.size(), name_list(uncl));
        } else {
            // Without a base to compare with, calling the failures new or inherited would be a
            // guess, so all of them are listed as unknown.
            d += fmt::format(", NONE classified — this verdict carries no base comparison (a gate older than #0525, or "
                             "a run that could not read its merge base), so all {} are UNKNOWN rather than inherited or "
                             "recurring: {}",
                             named.size(), name_list(named));
        }
        if (unnamed > 0)
            d += fmt::format(", and {} further occurrence(s) this run could not NAME, so this subtraction is INCOMPLETE "
                             "(#0670)",
                             unnamed);
    } else if (unnamed > 0) {
        // Kept apart from "no failures": the run did fail somewhere, but there is no name that
        // could be compared with the base.
        d = fmt::format("no NAMED failures, but {} failure occurrence(s) this run could not name (#0670) — there is "
                        "nothing to subtract and nothing to discount",
                        unnamed);
    } else {
        d = "no failures";
    }
    return "\n\n  " + d;
}

}  // namespace land

// Reads everything from refs already in the repository and does not fetch, so a caller who wants
// current numbers has to fetch first.
land::Survey survey_tree(const fs::path& tree, std::string_view base) {
    land::Survey s;
    s.tree = tree.string();
    s.base = std::string(base);
    auto branch = gitmerge::git_both(tree, {"rev-parse", "--abbrev-ref", "HEAD"});
    // Git prints "HEAD" for a detached checkout, and the same word is used when the command fails.
    s.branch = branch ? std::string(trim(*branch)) : "HEAD";
    const std::string b(base);
    // "base..HEAD" lists the commits only this branch has, and `--reverse` puts the oldest first.
    // If git fails the list stays empty, which `decide` reads as `Level` and so refuses.
    if (auto mine = gitmerge::git_both(tree, {"rev-list", "--reverse", "--end-of-options", b + "..HEAD"}))
        for (const std::string& sha : nonblank_lines(*mine)) {
            auto subject = gitmerge::git_both(tree, {"show", "-s", "--format=%s", "--end-of-options", sha});
            // An unreadable subject becomes an empty one; the commit still counts, it just names
            // no issue.
            s.commits.push_back({sha, subject ? std::string(trim(*subject)) : "", commit_files(tree, sha)});
        }
    // The opposite range: its length is how far the branch is behind, and the files of all its
    // commits are merged into one collection for the overlap check.
    if (auto theirs = gitmerge::git_both(tree, {"rev-list", "--reverse", "--end-of-options", "HEAD.." + b})) {
        auto shas = nonblank_lines(*theirs);
        s.behind = static_cast<uint32_t>(shas.size());
        for (const std::string& sha : shas)
            for (std::string& f : commit_files(tree, sha)) s.base_files.insert(std::move(f));
    }
    std::error_code ec;
    // The `error_code` overload reports a path that cannot be examined as absent instead of
    // throwing, which leads to a refusal and not to an ungated landing.
    s.gate_present = fs::exists(tree / "tools/cargo-test-gate.sh", ec);
    return s;
}

// Each refusal is an error result, with the longer explanation printed before it. A base that
// moved during the gate is not an error: the result is then success and only the text withholds
// the push command.
Result<void> feature_land(std::optional<std::string> base_flag, std::optional<std::string> oracle_flag, bool rebase,
                          bool finish) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return failf("cannot read the current directory: {}", ec.message());
    auto top = gitmerge::git_both(cwd, {"rev-parse", "--show-toplevel"});
    if (!top) return failf("not inside a git worktree ({}): {}", cwd.string(), top.error().message);
    const fs::path tree(std::string(trim(*top)));
    // Only prints the reap command and returns before any fetch or gate. The removal is left to a
    // command run from the main checkout, because this process stands inside the tree to be
    // removed.
    if (finish) {
        plat::print_out(fmt::format("Reaping {} — run from the MAIN checkout, not from inside the worktree:\n", tree.string()));
        plat::print_out(fmt::format("  tarn feature reap {} --yes\n", shell_word(last_component(tree.string()))));
        return {};
    }
    const std::string base = base_flag.value_or("origin/main");
    // Checked before the name reaches any git command or is taken apart below.
    if (auto ok = usable_ref_name("base", base); !ok) return std::unexpected(ok.error());
    const size_t slash = base.find('/');
    // "origin/main" splits into remote "origin" and target "main". A bare "main" has no remote
    // part, so "origin" is assumed and the target stays "main".
    const std::string remote = slash == std::string::npos ? "origin" : base.substr(0, slash);
    const std::string target = base.substr(base.rfind('/') == std::string::npos ? 0 : base.rfind('/') + 1);
    auto fetch = [&] { return git_bounded(tree, {"fetch", "-q", "--end-of-options", remote}, kFetchLimitSecs); };
    // A failed fetch is only a warning at this point, since an older ref still allows a survey.
    // The fetch after the gate is the one that decides how the push line is worded.
    if (auto f = fetch(); !f)
        plat::print_err(fmt::format("⚠ could not fetch {}: {}\n  The survey below is against whatever ref you last had.\n", remote,
                        f.error().message));
    // Comes before the survey, because a rebase rewrites the commits and the survey must list the
    // ones that will be gated. On failure nothing is rolled back here; the user is sent to the
    // tree to resolve it.
    if (rebase) {
        plat::print_out(fmt::format("Rebasing onto {} …\n", base));
        if (auto r = gitmerge::git_both(tree, {"rebase", "--end-of-options", base}); !r)
            return failf("rebase onto {} failed — nothing has been gated or pushed:\n{}\n\nResolve it in {}, then run "
                         "`tarn feature land` again (the rebased tree must be re-gated: a clean rebase is not a "
                         "working one).",
                         base, r.error().message, tree.string());
    }
    const land::Survey s = survey_tree(tree, base);
    switch (land::decide(s, rebase)) {
    case land::Decision::Level:
        plat::print_out(fmt::format("nothing to land: {} is level with {}. If you expected commits here, check you are in the "
                        "worktree you think you are in — this is {}.\n",
                        s.branch, base, s.tree));
        return failf("refusing to land — see above.");
    case land::Decision::Behind: {
        std::string t = fmt::format("⛔ {} is {} commit(s) BEHIND {} — gating this tree verifies something you cannot "
                                    "fast-forward push, and a clean rebase is not a working one (it must be "
                                    "re-gated).\n",
                                    s.branch, s.behind, base);
        auto both = land::files_on_both_sides(s);
        if (!both.empty()) {
            t += fmt::format("   ⚠ {} file(s) are touched by BOTH sides — read the rebase, do not skim it:\n",
                             both.size());
            // Lists at most 20 files, while the line above gives the full count: with 25 shared
            // files it says 25 and shows 20.
            for (size_t i = 0; i < both.size() && i < 20; ++i) t += fmt::format("     {}\n", both[i]);
        } else {
            t += "   No file is touched by both sides, so the rebase should be textual only.\n";
        }
        t += "   rebase and re-survey:  tarn feature land --rebase\n";
        plat::print_out(t + "\n");
        return failf("refusing to land — see above.");
    }
    case land::Decision::NoGateScript:
        plat::print_out(fmt::format("⛔ no gate script in {} (tools/cargo-test-gate.sh). Refusing rather than landing ungated — "
                        "and refusing rather than reaching for the one in another checkout, which is #0467: an "
                        "absolute path gates the script's OWN tree, so it passes while saying nothing about yours.\n",
                        s.tree));
        return failf("refusing to land — see above.");
    case land::Decision::Gate:
        plat::print_out(fmt::format("surveying {} → {} · {} commit(s), gate runs in this worktree\n", s.branch, base,
                        s.commits.size()));
        break;
    }

    plat::print_out("\n── what you are about to push ──\n");
    // Runs from oldest to newest. A commit whose stat cannot be read gets a line saying so and
    // does not stop the landing.
    for (const land::Commit& c : s.commits) {
        auto stat = gitmerge::git_both(tree, {"show", "--stat", "--format=%h %s", "--end-of-options", c.sha});
        plat::print_out(stat ? fmt::format("{}\n\n", trim_end(*stat)) : fmt::format("(could not stat {}: {})\n\n", c.sha, stat.error().message));
    }
    plat::print_out("⚠ Read that FILE LIST, not the subject lines. A file you never edited means STOP.\n");

    // The default is a relative path, so it names the script of the directory the gate runs in and
    // not that of one fixed checkout. The survey's demand for a gate script applies even when
    // another oracle is given.
    const std::string oracle = oracle_flag.value_or("./tools/cargo-test-gate.sh");
    plat::print_out(fmt::format("\n── gate ──\n  {}\n  in {}\n\n", oracle, s.tree));
    const GateRun g = land_gate_run(oracle, tree);
    // Only lines with one of the marks are shown. The `break` keeps a line that carries several of
    // them, such as "TARGETS" and "FAILED", from being printed twice.
    for (const std::string& line : split(g.output, '\n'))
        for (std::string_view w : {"TARGETS", "FAILED", "⛔", "✅"})
            if (line.find(w) != std::string::npos) {
                plat::print_out(fmt::format("  {}\n", line));
                break;
            }
    // Judges the complete output, not just the lines printed above, because the queue and build
    // phrases carry none of those marks.
    const land::GateJudgement j = land::judge_gate(g.output, g.passed);
    if (j.kind == land::GateJudgement::Kind::Refused) {
        // Verdict records are looked up by commit, so the failures can be broken down only when
        // HEAD resolves. If it does not, the refusal stands and says why the breakdown is missing.
        auto head = gitmerge::git_both(tree, {"rev-parse", "HEAD"});
        std::string sub = head ? land::subtraction_text(gate::verdict_dir(), trim(*head), base)
                               : fmt::format("\n\n  could not resolve HEAD, so nothing could be subtracted against {}: {}",
                                             base, head.error().message);
        return failf("⛔ gate refused: {}{}\n\n{}", j.why, sub, g.refusal());
    }
    if (j.kind == land::GateJudgement::Kind::GreenUncorroborated)
        plat::print_out(fmt::format("\n  ⚠ `{}` printed no `TARGETS n/m` line, so the skipped-target check (#0303) did NOT run — "
                        "this is a green exit status and nothing more.\n",
                        oracle));
    else
        plat::print_out(fmt::format("\n  ✅ {}/{} targets reported · {} passed · 0 failed\n", j.targets_reported, j.targets_total,
                        j.passed));

    // Re-checked after the gate: the push line must be current as of now, not as of the survey.
    std::string next = "GREEN. Nothing has been pushed — that part is yours.\n\n";
    // Prepared here but added to the text only in the first two cases below. Tree and target are
    // quoted for pasting into a shell.
    const std::string push =
        fmt::format("  git -C {} push origin HEAD:{}\n", shell_word(s.tree), shell_word(target));
    // The fetch must come before the second survey, which would otherwise measure against the same
    // old ref and report no movement.
    auto f2 = fetch();
    const land::Survey again = survey_tree(tree, base);
    // When the remote could not be asked, the push line is still given but marked as unchecked,
    // since a count of 0 behind would prove nothing here.
    if (!f2) {
        next += push + fmt::format("    ⚠ NOT re-checked: could not fetch {}: {}\n       The survey this line rests on "
                                   "was taken BEFORE the gate, so it is a full gate-length old and {} may have moved. "
                                   "Fetch and check `behind` before you run it.\n",
                                   remote, f2.error().message, base);
    } else if (again.behind == 0) {
        next += push + fmt::format("    ✅ re-checked against {} AFTER the gate returned — still 0 behind, so this line "
                                   "is current as of now, not as of the survey above.\n",
                                   base);
    } else {
        // If two commits arrived on the base during the gate, the push would no longer be a
        // fast-forward and the green verdict would belong to a tree that must still change. The
        // command is therefore left out and a rebase is suggested.
        next += fmt::format("  ⛔ NO PUSH LINE. {} moved by {} commit(s) WHILE the gate ran, so the push you would have "
                            "copied is already rejected.\n",
                            base, again.behind);
        auto both = land::files_on_both_sides(again);
        if (!both.empty()) {
            next += fmt::format("    {} file(s) are touched by BOTH sides — read these before rebasing:\n", both.size());
            for (const std::string& f : both) next += fmt::format("      {}\n", f);
            next += "    Then: tarn feature land --rebase\n";
        } else {
            next += "    The new commits touch NONE of your files, so the rebase is textual only:\n      tarn feature "
                    "land --rebase\n";
        }
        next += "    ⚠ the gate verdict above describes the tree you gated, which is no longer the tree you would push "
                "— re-gate after the rebase.\n";
    }
    // Taken from the survey made before the gate, so the issues offered for closing are those of
    // the commits shown and gated above.
    auto ids = land::issues_named(s);
    if (ids.empty()) {
        next += "\n  (no #NNNN in any commit subject, so no close line is offered — if this work closes an issue, say "
                "so in the subject next time)\n";
    } else {
        next += "\n";
        for (const std::string& id : ids)
            next += fmt::format("  tarn issue close {} --evidence \"<what you ran, and what it said>\" --branch main\n",
                                shell_word(id));
    }
    std::string name = last_component(s.tree);
    // The placeholder appears only when the tree's path has no component to name it by.
    next += fmt::format("\nThen, once the push has landed — from the MAIN checkout, not from in here:\n  tarn feature "
                        "reap {} --yes\n     ⚠ never `rm -rf` a worktree: a trailing slash walks the node_modules "
                        "symlink and empties the main checkout, leaving the link in place so it reads as a cleanup "
                        "that did nothing (#0267)\n",
                        name.empty() ? "<worktree>" : shell_word(name));
    plat::print_out(fmt::format("\n{}\n", next));
    return {};
}

// Creates a worktree, links its dependencies and prints how to gate and remove it. A failed
// creation returns its error before anything is linked or printed.
Result<void> feature_worktree(std::optional<std::string> base_flag) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return failf("cannot read the current directory: {}", ec.message());
    // Finds the project root when called from inside another worktree, so the new one belongs to
    // the project and not to that tree. If no root is found, the current directory is used.
    const std::string root = gitmerge::project_root_from_worktree(cwd).value_or(cwd.string());
    std::string base(trim(base_flag.value_or("")));
    // A flag that is missing, empty or only blanks means "main".
    if (base.empty()) base = "main";
    auto made = gitmerge::create_worktree(root, base);
    if (!made) return std::unexpected(made.error());
    plat::print_out(fmt::format("Worktree: {} -> {}\n", made->branch, made->path));
    plat::print_out(fmt::format("Base:     {} ({})\n", made->base.start_point, made->base.sha.substr(0, 12)));
    // Notes on how the base was resolved go to standard error, apart from the result lines on
    // standard output.
    for (const std::string& note : made->base.notes) plat::print_err(fmt::format("⚠ {}\n", note));
    // Needs the path of the finished worktree, so it runs after the creation. Without a
    // description to print, the fallback text says that nothing was linked.
    auto note = deps::describe(deps::link_deps(root, made->path));
    plat::print_out(note ? *note + "\n" : "deps: nothing to link (no package in the main checkout has node_modules).\n");
    plat::print_out(fmt::format("\n  Gate it:    cd {} && tools/cargo-test-gate.sh\n", shell_word(made->path)));
    plat::print_out(fmt::format("  Remove it:  tarn feature reap {} --yes     <- never `rm -rf` (#0267)\n",
                                shell_word(made->branch)));
    return {};
}

}  // namespace tarn::crew
