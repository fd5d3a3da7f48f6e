/*
 * Gathers what git and the gate ledger say about a child's branch and renders it as the lines of a
 * letter. DoneEvidence::collect does the asking and settles suite into one of four states; lines
 * turns that state into text without asking again, and done_message and merged_message set those
 * lines between their opening and closing tags. dirt_lines stands apart and works from a porcelain
 * body alone. Evidence has to be collected while the worktree still exists, because a missing
 * folder leaves suite at CouldNotLook.
 */
#include "crew/gates/donemsg.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/shellquote.hpp"
#include "base/text.hpp"
#include "crew/spawn/base.hpp"
#include "crew/git.hpp"
#include "crew/gates/readiness.hpp"

namespace tarn::crew {
namespace fs = std::filesystem;

namespace {

// The trimmed output when git succeeds and it is not blank.
std::optional<std::string> dm_answer(const fs::path& dir, const GitArgs& args) {
    auto r = gitmerge::git_both(dir, args);
    if (!r) return std::nullopt;
    std::string t(trim(*r));
    // Blank output counts the same as a failed run, so one test covers both; collect relies on
    // this for an empty rev-list as well as for a missing sha.
    if (t.empty()) return std::nullopt;
    return t;
}

// Turns blank text into nothing, so a not_run made only of spaces reaches lines as unstated and
// prints the UNKNOWN warning instead of an empty `NOT run:`.
std::optional<std::string> dm_stated(std::optional<std::string> s) {
    if (!s) return std::nullopt;
    std::string t(trim(*s));
    if (t.empty()) return std::nullopt;
    return t;
}

// A sha shorter than 12 characters is kept whole, and a missing one reads `unknown`, so the
// `Against:` line names the absence.
std::string dm_short(const std::optional<std::string>& sha) {
    if (!sha) return "unknown";
    return sha->substr(0, std::min<size_t>(12, sha->size()));
}

// A verdict without a target count still prints the word, as `TARGETS ?`, which reads as missing
// and not as zero.
std::string dm_targets(const ::tarn::gate::Verdict& r) {
    return r.targets ? "TARGETS " + *r.targets : std::string("TARGETS ?");
}
std::string dm_when(const ::tarn::gate::Verdict& r) { return r.at_iso ? *r.at_iso : std::string("at an unrecorded time"); }

// Printed under the counts for both Tip and Behind, so neither shows its PASSED figure without the
// width of the run. selection_is_full can answer yes, no or nothing, and nothing gets its own
// warning instead of passing for one of the others.
void dm_selection_and_failed(const ::tarn::gate::Verdict& r, std::vector<std::string>& out) {
    std::string shown = r.selection && !r.selection->empty() ? *r.selection : std::string("unknown");
    auto full = readiness::selection_is_full(r.selection.value_or(""));
    // Compared as optionals because a plain truth test on full would only ask whether there is an
    // answer, and a held false would then pass for the full suite.
    if (full == std::optional<bool>(true)) out.push_back("   Selection: " + shown + " — the gate's DEFAULT FULL suite.");
    else if (full == std::optional<bool>(false)) {
        out.push_back("   ⚠ Selection: " + shown + " — NARROWED, not the full suite.");
        out.push_back("     PASSED/FAILED above count only what that selection built, and `TARGETS n/n` is "
                      "self-consistent at any width (#0506) — so this says nothing about the rest of the suite.");
    } else
        out.push_back("   ⚠ Selection: " + shown +
                      " — cannot tell whether that was the full suite, so do not read the counts above as covering it.");
    if (r.failed.empty()) return;
    out.push_back(fmt::format("   ⛔ {} test(s) were FAILING in that run:", r.failed.size()));
    // The names stop at 12 while the heading keeps the true total: 15 failures print 12 names and
    // then `… and 3 more.`
    for (size_t i = 0; i < r.failed.size() && i < 12; ++i) out.push_back("     " + r.failed[i]);
    if (r.failed.size() > 12) out.push_back(fmt::format("     … and {} more.", r.failed.size() - 12));
}

// An absent field gets no line here, unlike in the evidence block, where absences are spelled out.
void dm_common(const DoneMessageInput& in, std::vector<std::string>& out) {
    if (in.feature) out.push_back("Feature: " + feature_line(*in.feature));
    if (in.summary) out.push_back("Summary: " + *in.summary);
    if (in.verified)
        out.push_back("Verified: oracle `" + *in.verified +
                      "` passed in the child's tree, and an independent reviewer agreed.");
}

std::string dm_join(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

// Paths whose text git printed unquoted; a quoted one (it begins with `"`) is git's C-escaped
// spelling, not the file's name, and cannot be copied into a command.
std::vector<std::string> dm_pasteable(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    // The bound is on the position in paths, not on how many were kept, so commands name only
    // files that dm_path_list also shows. With 14 paths and 2 quoted ones among the first 12, 10
    // come back.
    for (size_t i = 0; i < paths.size() && i < 12; ++i)
        if (paths[i].find('"') == std::string::npos) out.push_back(paths[i]);
    return out;
}

void dm_path_list(const std::vector<std::string>& paths, std::vector<std::string>& out) {
    for (size_t i = 0; i < paths.size() && i < 12; ++i) out.push_back("      " + paths[i]);
    if (paths.size() > 12) out.push_back(fmt::format("      … and {} more", paths.size() - 12));
}

// The prefix goes on before the quoting so that it lands inside the quoted word: prefix `/` and
// path `out/a.log` give `'/out/a.log'`.
std::string dm_words(const std::vector<std::string>& paths, std::string_view prefix) {
    std::vector<std::string> q;
    for (auto& p : paths) q.push_back(shell_single_quote(std::string(prefix) + p));
    return fmt::format("{}", fmt::join(q, " "));
}

}  // namespace

fs::path gate_verdict_dir() { return readiness::GateLedger::default_for_user().dir; }

std::string clip(std::string_view text, size_t max) { return std::string(utf8_prefix(text, max)); }

std::string feature_line(std::string_view brief) {
    std::vector<std::string_view> lines;
    // After a trailing newline `at` equals the size, which substr accepts and answers with an
    // empty view; once no newline is left, `at` becomes size + 1 and ends the loop. An empty brief
    // takes one pass, adds no line and yields an empty string.
    for (size_t at = 0; at <= brief.size();) {
        size_t nl = brief.find('\n', at);
        std::string_view l = trim(brief.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
        if (!l.empty()) lines.push_back(l);
        at = nl == std::string_view::npos ? brief.size() + 1 : nl + 1;
    }
    if (lines.empty()) return "";
    std::string first = clip(lines[0], 160);
    // Sizes are compared in bytes although the clip counts characters, and that is enough: the
    // clipped text is a prefix, so it is shorter exactly when something was cut. `Title`, a blank
    // line and `detail` give `Title …`, because a second non-blank line exists.
    if (first.size() < lines[0].size() || lines.size() >= 2) first += " …";
    return first;
}

// Works in stages and returns as soon as git has nothing to stand on. The child's own statements
// are stored first, so they survive the early returns.
DoneEvidence DoneEvidence::collect(const fs::path& verdict_dir, const fs::path& dir, std::string_view base_branch,
                                   std::optional<std::string> other, std::optional<std::string> not_run) {
    DoneEvidence e;
    e.base_branch = std::string(base_branch);
    e.other = dm_stated(std::move(other));
    e.not_run = dm_stated(std::move(not_run));
    std::error_code ec;
    // The error_code overload reports a failed check as false instead of throwing, so an
    // unreadable path ends here too, with the default reason `no worktree to look at`.
    if (dir.empty() || !fs::exists(dir, ec)) return e;
    e.tip_sha = dm_answer(dir, {"rev-parse", "HEAD"});
    if (!e.tip_sha) {
        e.suite = {SuiteState::CouldNotLook{"`git rev-parse HEAD` gave no sha in " + dir.string() +
                                            " — not a git worktree?"}};
        return e;
    }
    e.base_sha = dm_answer(dir, {"merge-base", "HEAD", std::string(base_branch)});
    // When the plain branch name gives no merge base, the remote-tracking name is tried. If that
    // fails too, base_sha stays empty and the ledger is searched all the same.
    if (!e.base_sha) e.base_sha = dm_answer(dir, {"merge-base", "HEAD", "origin/" + std::string(base_branch)});
    std::string rev = gitmerge::landing_rev(dir, base_branch);
    std::vector<std::string> commits;
    // HEAD is the only starting point, so it is listed first and its ancestors follow; the search
    // below depends on that order. The cap bounds the ledger lookups at 200.
    if (auto listed = dm_answer(dir, {"rev-list", "--max-count=200", rev + "..HEAD"}))
        for (auto& l : split(*listed, '\n'))
            if (auto t = trim(l); !t.empty()) commits.emplace_back(t);
    // The list is empty when HEAD has nothing beyond rev, for example after the work has landed,
    // or when rev-list failed. The tip is then still looked up by itself.
    if (commits.empty()) commits.push_back(*e.tip_sha);
    // Set before the search, so a loop that finds no record leaves this answer standing.
    e.suite = {SuiteState::NoneRecorded{}};
    // Stops at the first record found. If the first two shas have none and the third does, the
    // result is Behind with behind = 2.
    for (size_t i = 0; i < commits.size(); ++i) {
        auto rec = ::tarn::gate::gateverdict::read(verdict_dir, commits[i]);
        if (!rec) continue;
        if (i == 0 && commits[i] == *e.tip_sha) e.suite = {SuiteState::Tip{std::move(*rec)}};
        else e.suite = {SuiteState::Behind{std::move(*rec), i}};
        break;
    }
    return e;
}

// The suite part varies with the state, but `Also run` and `NOT run` are printed in each case,
// with a fallback sentence when the child stated nothing.
std::vector<std::string> DoneEvidence::lines() const {
    std::vector<std::string> out;
    out.push_back(fmt::format("Against: base {} ({}) · tip {}", dm_short(base_sha), base_branch, dm_short(tip_sha)));
    if (auto* t = std::get_if<SuiteState::Tip>(&suite.v)) {
        // The warning goes ahead of the counts because it withdraws them; they are still printed
        // below it.
        if (t->run.is_void())
            out.push_back("⚠ Suite: VOID — the gate DISOWNED this run: the working tree changed while it was measuring "
                          "(#0543), so the counts below describe no tree that ever existed. This tip has NOT been "
                          "through the suite. Re-gate.");
        out.push_back(fmt::format("Suite: {} · PASSED {} · FAILED {} — recorded {} for THIS tip.", dm_targets(t->run),
                                  t->run.passed, t->run.failed.size(), dm_when(t->run)));
        dm_selection_and_failed(t->run, out);
    } else if (auto* b = std::get_if<SuiteState::Behind>(&suite.v)) {
        out.push_back(fmt::format("⚠ Suite: NOT RUN ON THIS TIP. The newest record is for {} — {} commit(s) BEHIND it — "
                                  "so the {} commit(s) being offered have never been through the suite on this box.",
                                  b->run.sha.substr(0, 12), b->behind, b->behind));
        out.push_back(fmt::format("   That older run: {} · PASSED {} · FAILED {} · recorded {}.", dm_targets(b->run),
                                  b->run.passed, b->run.failed.size(), dm_when(b->run)));
        dm_selection_and_failed(b->run, out);
    } else if (std::holds_alternative<SuiteState::NoneRecorded>(suite.v)) {
        out.push_back("⚠ Suite: NO FULL GATE HAS RUN ON ANY TREE THIS BRANCH HAS HAD — no commit of this branch carries "
                      "a gate verdict on this box. What was tested is not recorded anywhere, and this line is not an "
                      "absence of problems.");
    } else {
        // Only CouldNotLook is left at this point. std::get throws on any other alternative, so a
        // new state needs its own branch above.
        out.push_back(fmt::format("⚠ Suite: COULD NOT LOOK ({}) — this is not the same as \"nothing was gated\": the "
                                  "question was never asked, so treat the suite state as unknown.",
                                  std::get<SuiteState::CouldNotLook>(suite.v).why));
    }
    out.push_back(other ? "Also run: " + *other
                        : std::string("Also run: nothing stated. The ledger above sees only `cargo-test-gate` runs on "
                                      "this box — a server suite, a control script or a browser walk would NOT appear "
                                      "in it, and none is claimed here."));
    out.push_back(not_run ? "NOT run: " + *not_run
                          : std::string("⚠ NOT run: the child stated nothing about what it did not verify. Read this as "
                                        "UNKNOWN, not as \"nothing was skipped\" — `tarn feature done --not-run \"…\"` "
                                        "is how that sentence gets here (#0406)."));
    return out;
}

DoneLetter done_message(const DoneMessageInput& in, const DoneEvidence& evidence) {
    std::vector<std::string> out;
    std::string verified = in.verified ? " verified=\"true\"" : "";
    // A standalone folder has no branch, so this letter returns before the branch, commit count
    // and dirt are used.
    if (in.standalone) {
        out.push_back(fmt::format("<done-request child=\"{}\" standalone=\"true\" folder=\"{}\"{}>", in.self_full, in.dir,
                                  verified));
        dm_common(in, out);
        for (auto& l : evidence.lines()) out.push_back(l);
        out.push_back("No branch to merge (standalone folder). Detach & close with: tarn feature merge " + in.self_full);
        out.push_back("</done-request>");
        return {"done-request (standalone)", dm_join(out)};
    }
    out.push_back(fmt::format("<merge-request child=\"{}\" branch=\"{}\" base=\"{}\" commits=\"{}\"{}{}>", in.self_full,
                              in.branch, in.base, in.ahead, in.dirt.clean() ? "" : " dirty=\"true\"", verified));
    dm_common(in, out);
    // Dirty and Unreadable get different warnings: the first can list paths by remedy, the second
    // has only a reason.
    if (auto* d = std::get_if<TreeDirt::Dirty>(&in.dirt.v)) {
        out.push_back("WARNING: worktree has uncommitted changes — this cannot merge until it is clean.");
        auto [tracked, untracked] = readiness::classify_dirt(d->body);
        if (!tracked.empty())
            out.push_back(fmt::format("  modified (tracked) — committing IS right here: {}", fmt::join(tracked, " ")));
        if (!untracked.empty())
            out.push_back(fmt::format("  untracked (`??`) — do NOT tell it to commit these; exclude, move or delete: {}",
                                      fmt::join(untracked, " ")));
    } else if (auto* u = std::get_if<TreeDirt::Unreadable>(&in.dirt.v)) {
        out.push_back("WARNING: worktree status could NOT BE READ (" + u->why +
                      ") — this is UNKNOWN, not clean. Nothing was auto-merged; check the worktree before merging.");
    }
    for (auto& l : evidence.lines()) out.push_back(l);
    out.push_back("Review & merge with: tarn feature merge " + in.self_full);
    out.push_back("</merge-request>");
    return {in.branch.empty() ? "merge-request (feature)" : "merge-request (" + in.branch + ")", dm_join(out)};
}

// Unlike done_message it ignores dirt and offers no merge command, since the worktree is already
// gone.
DoneLetter merged_message(const DoneMessageInput& in, const DoneEvidence& evidence) {
    std::vector<std::string> out;
    out.push_back(fmt::format("<merged child=\"{}\" branch=\"{}\" base=\"{}\" commits=\"{}\"{}>", in.self_full, in.branch,
                              in.base, in.ahead, in.verified ? " verified=\"true\"" : ""));
    dm_common(in, out);
    for (auto& l : evidence.lines()) out.push_back(l);
    out.push_back(fmt::format("Already merged into {} and the worktree is removed — NOTHING TO DO. Do not run `tarn "
                              "feature merge` for this child; the branch `{}` is kept if you want to inspect it.",
                              in.base, in.branch));
    out.push_back("</merged>");
    return {"merged (no action needed)", dm_join(out)};
}

std::vector<std::string> dirt_lines(std::string_view body) {
    auto [tracked, untracked] = readiness::classify_dirt(body);
    std::vector<std::string> out;
    constexpr std::string_view head = "  ⚠ Worktree is dirty — the merge will be REFUSED until it is clean:";
    if (!tracked.empty()) {
        out.emplace_back(head);
        out.push_back("    MODIFIED (tracked) — commit these; committing IS the right remedy here:");
        dm_path_list(tracked, out);
        // When git quoted each of the listed paths, no command is offered for them.
        if (auto p = dm_pasteable(tracked); !p.empty()) {
            std::string w = dm_words(p, "");
            // The same words go to both commands: with a pathspec, `git commit` takes only those
            // files, even if others are already staged.
            out.push_back(fmt::format("      git add -- {0} && git commit -m \"<subject>\" -- {0}", w));
            out.push_back("      (name every file — never `git commit -a`, never a directory pathspec)");
        }
        if (untracked.empty()) return out;
    }
    // The heading is still needed only when no tracked section was written above, so it appears
    // once.
    if (out.empty()) out.emplace_back(head);
    out.push_back("    UNTRACKED (`??`) — the merge refuses while these sit here, and on a fenced child the pre-commit "
                  "hook refuses a commit of them too, so leaving them is two failures instead of one. WHICH remedy is "
                  "right depends on what they ARE, and only you know that:");
    out.push_back("      • genuinely YOUR SCRATCH (logs, captures, a probe's output) — hide, move or delete; committing "
                  "them lands scratch on the base branch (#0281);");
    out.push_back("      • a GENERATED ARTEFACT THIS REPO TRACKS — a `.crossartifact/` receipt is the standing example: "
                  "those are committed by design, so a new one is not scratch and deleting it drops a receipt other "
                  "artefacts' checks read. COMMIT it, by name.");
    dm_path_list(untracked, out);
    out.push_back("      Hide, move, or delete — your call, not the harness's. Hiding is usually right, and git's "
                  "`info/exclude` is the file to use because it is UNTRACKED, so unlike `.gitignore` it cannot collide "
                  "with your area fence. `git rev-parse --git-path info/exclude` prints where it is, and is the only "
                  "spelling that works here: in a worktree `.git` is a FILE, so there is no directory of that name to "
                  "append to, and the path it resolves to is the repo's COMMON git dir, shared by every worktree:");
    if (auto p = dm_pasteable(untracked); !p.empty()) {
        // printf repeats its format for each argument, giving one exclude line per path. The
        // leading `/` ties `probe.log` to the top folder, so `sub/probe.log` stays visible.
        out.push_back(fmt::format("      printf '%s\\n' {} >> \"$(git rev-parse --git-path info/exclude)\"",
                                  dm_words(p, "/")));
        out.push_back("      (root-anchored, so it hides only the paths named — and that file is shared by every "
                      "worktree of this repo, so the pattern hides a same-named path in a peer's tree too.)");
        // The move and delete lines show just the first path, as a pattern to adapt.
        std::string first = shell_single_quote(p.front());
        out.push_back(fmt::format("      mv {} .dev/     # or keep it, out of the way (`.dev/` is filtered out)", first));
        out.push_back(fmt::format("      rm -rf {}       # or just drop it", first));
    } else {
        out.push_back("      (git QUOTED every path above because of a space or special character in it, so there is no "
                      "safe copy-paste line here — copy them out of `git status` instead.)");
    }
    return out;
}

}  // namespace tarn::crew
