/*
 * Answers which commit fences hold in a repository and whether its installed git hooks match the
 * ones this binary carries, as text or as JSON. feature_guard either prints the hook bodies,
 * answers for one path, or builds the full report, after installing the hooks if asked. The full
 * report gathers its facts first (hook rows, unguarded children, roster, claims, subject,
 * disagreements) and then renders those same values in either form, so the two cannot drift apart.
 * The state kept here between calls is the registered build-tree callback, held behind a mutex.
 * The report is printed before the verdict on its subject, so a command that fails there has still
 * shown its listing.
 */
#include "crew/guard/report.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "crew/fence/bindings.hpp"
#include "crew/fence/cohabit.hpp"
#include "crew/git.hpp"
#include "crew/guard/hooks.hpp"
#include "platform/files.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

namespace {

// Folds the two ways of having no text into one failure: an error from the read is passed on, and
// an empty optional becomes the system's ENOENT message. Callers therefore test once, and an empty
// file still counts as a success with an empty string.
Result<std::string> read_whole(const fs::path& p) {
    auto text = guard::read_hook_file(p);
    if (!text) return fail(text.error());
    if (!*text) return fail(std::generic_category().message(ENOENT));
    return std::move(**text);
}

// Counts a last line that lacks its newline: "a\nb" and "a\nb\n" both give 2, and empty text gives
// 0.
size_t line_count(std::string_view text) {
    size_t n = std::ranges::count(text, '\n');
    if (!text.empty() && text.back() != '\n') ++n;
    return n;
}

// The callback and the mutex that must be held to read or replace it.
struct BuildTreeSlot {
    std::mutex mu;
    guard::BuildTreeWarning ask;
};
// A function-local static is built on first use, and that construction is thread-safe, so a
// callback can be registered even while another file's static objects are still being initialised.
BuildTreeSlot& build_tree_slot() {
    static BuildTreeSlot slot;
    return slot;
}

std::optional<std::string> build_tree_warning(const fs::path& repository) {
    guard::BuildTreeWarning ask;
    {
        // Copies the callback under the lock and runs the copy after releasing it. Called with the
        // lock held, a callback that itself registers a new one would deadlock, and a slow one
        // would block other threads.
        std::lock_guard lock(build_tree_slot().mu);
        ask = build_tree_slot().ask;
    }
    return ask ? ask(repository) : std::nullopt;
}

// Puts two spellings of a directory into one form for comparison: surrounding whitespace goes
// first, then trailing slashes, so "/w/a//" becomes "/w/a". The size test keeps the root "/" from
// turning into an empty string.
std::string rtrim_slash(std::string_view s) {
    std::string out(trim(s));
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

namespace guard {

// The last registration wins, and an empty function turns the warning off, because
// build_tree_warning tests the callback before calling it.
void build_tree_warning_set(BuildTreeWarning ask) {
    std::lock_guard lock(build_tree_slot().mu);
    build_tree_slot().ask = std::move(ask);
}

// Gives one row per entry of HOOKS, in that order, even when there is no hooks directory; such
// rows keep an empty path and both flags false. Since `ours` is set only where a path is, later
// code may follow the path of a row that is ours.
std::vector<HookRow> hook_rows(const fs::path& repository) {
    std::vector<HookRow> rows;
    auto dir = hooks_dir(repository);
    for (const Hook& hook : HOOKS) {
        HookRow row{std::string(hook.name), std::nullopt, false, false};
        if (dir) {
            row.path = *dir / hook.name;
            std::error_code ec;
            // Existence and ownership are found separately. A file that is there but cannot be
            // read ends as exists without ours, which hook_block words differently from an absent
            // one. The error_code overload turns a failed lookup into false instead of an
            // exception.
            row.exists = fs::exists(*row.path, ec);
            if (auto text = read_whole(*row.path)) row.ours = is_ours(*text);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Compares three texts byte for byte: the installed hook, the body in this binary and the source
// in the work tree. No line is produced when all three agree, so an empty result means there is
// nothing to report. Rows that are not ours are left to hook_block, and a hook that has become
// unreadable since hook_rows ran is passed over.
std::vector<std::string> provenance_report(const fs::path& repository, const std::vector<HookRow>& rows) {
    std::vector<std::string> lines;
    for (const HookRow& row : rows) {
        if (!row.ours || !row.path) continue;
        auto installed = read_whole(*row.path);
        if (!installed) continue;
        std::string_view binary;
        for (const Hook& h : HOOKS)
            if (h.name == row.name) binary = h.body;
        const fs::path rel = hook_source_path(row.name);
        auto tree = read_whole(repository / rel);
        const std::string hook_path = row.path->string();
        // Without the tree's copy there is nothing to compare against, so the row is reported as
        // unknown even if the installed body equals the binary's; equality with the binary alone
        // does not show that the binary is current.
        if (!tree) {
            lines.push_back(fmt::format(
                "ℹ {}: installed at {} — PROVENANCE UNKNOWN, not current: this tree's copy of the hook source could "
                "not be read ({}), so the body in force cannot be compared with anything. Run this inside a checkout "
                "of the repo to get an answer.",
                row.name, hook_path, tree.error().message));
            continue;
        }
        // These two flags give four cases. Both true is agreement; binary only means the binary
        // lags the tree; tree only means a reinstall from this binary would undo the installed
        // copy; neither means the body has no known source here.
        const bool is_binary = *installed == binary, is_tree = *installed == *tree;
        if (is_binary && is_tree) continue;
        if (is_binary) {
            lines.push_back(fmt::format(
                "⚠ {}: the hook ENFORCING commits here is NOT the one in this tree. Installed {} line(s) from this "
                "binary; the source in this work tree is {}. The install is faithful — the BINARY is stale, so any "
                "fence fix that has landed since is INERT here and no commit will say so.",
                row.name, line_count(*installed), line_count(*tree)));
            lines.push_back(
                "  `--install` CANNOT fix this: it writes the same baked body. Roll the binary (`tarn update`, or "
                "`tarn machine swap <binary> --yes` for an unreleased build), or install the tree's copy by hand:");
            lines.push_back(fmt::format("    cat {} > {} && chmod +x {}", rel.string(), hook_path, hook_path));
        } else if (is_tree) {
            lines.push_back(fmt::format(
                "ℹ {}: the hook in force is THIS TREE's source ({} line(s)), not the body baked into this binary ({}). "
                "Somebody installed it by hand — which works, the install is a verbatim copy — so the fences being "
                "enforced are the ones you can read.",
                row.name, line_count(*installed), line_count(binary)));
            lines.push_back(fmt::format(
                "  ⚠ `tarn feature guard --install` would REVERT that, silently, to this binary's older body. Roll "
                "the binary to make it permanent: {}",
                hook_path));
        } else {
            lines.push_back(fmt::format(
                "⚠ {}: the hook in force ({} line(s), {}) matches NEITHER this binary's baked body NOR this tree's "
                "source, so nothing here can say which rules are being enforced. Read it, then re-install from a "
                "known body (`tarn feature guard --print` shows this binary's).",
                row.name, line_count(*installed), hook_path));
        }
    }
    // The callback is consulted only when a hook has already produced a line, so it can add to a
    // mismatch but never raise one alone.
    if (!lines.empty())
        if (auto w = build_tree_warning(repository)) lines.push_back(*w);
    return lines;
}

std::vector<Disagreement> store_disagreements(const std::vector<ArmedChild>& roster, const std::vector<Claim>& claims) {
    std::vector<Disagreement> out;
    for (const Claim& c : claims)
        for (const Holder& h : holders_of_path(roster, c.path)) {
            // The entry below dereferences `via`, so a holder without one has to be dropped here.
            // A claimant whose own area covers the path is one holder recorded twice, not a
            // conflict.
            if (!h.via || h.session_id == c.session_id) continue;
            out.push_back({c.path, c.session_id, h.session_id, *h.via,
                           fmt::format("{} is claimed to {} by the HOOK, but {}'s AREA `{}` also covers it — two "
                                       "stores, two holders. Releasing one of them does NOT free the path.",
                                       c.path, c.session_id, h.session_id, *h.via)});
        }
    return out;
}

// Builds the part of the report about one session. The outcome is "unknown" when no roster entry
// has the id, otherwise "fenced" or "unfenced"; subject_verdict compares against the exact word
// "unknown", so the two must change together.
SubjectBlock subject_lines(const Subject& subject, const std::vector<ArmedChild>& roster,
                           const std::vector<Claim>& claims, const std::vector<Disagreement>& disagreements) {
    SubjectBlock b;
    auto it = std::ranges::find_if(roster, [&](const ArmedChild& c) { return c.session_id == subject.id; });
    if (it == roster.end()) {
        b.outcome = "unknown";
        // The same failed lookup means different things by origin. An id the user typed may be a
        // typo and gets a warning, while an id taken from the session is ordinary for someone who
        // is not a crew child.
        if (subject.named) {
            b.lines.push_back(fmt::format("FENCE OF {} — ⚠ NOT A FENCED CREW CHILD ON THIS BOX ({})", subject.id, subject.how));
            b.lines.push_back(fmt::format("  No marker in this repository's store answers to that id, so this is NOT "
                                          "\"it holds nothing\" — it is \"nobody by that name is fenced here\". {} "
                                          "marker(s) were read.",
                                          roster.size()));
            b.lines.push_back("  A typo looks exactly like this. The box-wide table below lists every id that does answer.");
        } else {
            b.lines.push_back(fmt::format("FENCE OF {} — not a fenced crew child here ({})", subject.id, subject.how));
            b.lines.push_back(
                "  That is the ordinary state for a lead or any session `feature start` did not fence: no marker, so "
                "the commit guard restricts nothing for it. The box-wide table below is the whole answer.");
        }
        return b;
    }
    const ArmedChild& c = *it;
    b.lines.push_back(fmt::format("FENCE OF {} ({})", c.session_id, subject.how));
    b.lines.push_back(fmt::format("  worktree: {}", c.worktree));
    // Disarmed is tested before gone, so a child that is both reads as DISARMED. The table tests
    // in the same order, which keeps the two descriptions of one child consistent.
    const char* standing = c.disarmed ? "DISARMED — no longer a crew member; its area is free to grant (#0594)"
                           : c.gone   ? "worktree GONE — every commit by this child, anywhere in this repo, is refused (#0281)"
                                      : "worktree here";
    b.lines.push_back(fmt::format("  standing: {}", standing));
    for (const std::string& row : fence_rows(c, claims)) b.lines.push_back("  " + row);
    // Holds pointers into the caller's vector, which is neither changed nor freed during this
    // call. A disagreement concerns the subject from either side, as claimant or as area holder.
    std::vector<const Disagreement*> mine;
    for (const Disagreement& d : disagreements)
        if (d.claimed_by == c.session_id || d.area_holder == c.session_id) mine.push_back(&d);
    if (mine.empty()) {
        // Counts the live areas the claims were checked against, so that "stores agree" shows how
        // much was compared; 0 claims against 0 areas also agree.
        size_t areas = std::ranges::count_if(roster, [](const ArmedChild& a) { return still_standing(a) && !a.areas.empty(); });
        b.lines.push_back(fmt::format("  stores agree: no path is attributed to you by one store and to a live sibling "
                                      "by the other ({} claim(s) checked against {} live area(s))",
                                      claims.size(), areas));
    } else {
        b.lines.push_back(fmt::format("  ⚠ {} STORE DISAGREEMENT(S) INVOLVING YOU:", mine.size()));
        for (const Disagreement* d : mine) b.lines.push_back("      " + d->note);
        b.lines.push_back("      Do not act on one store alone here: releasing either holder leaves the other standing "
                          "(#1060, measured).");
    }
    // Decided by the lead's globs alone: a child that has claimed paths but was given no area is
    // still "unfenced".
    b.outcome = c.areas.empty() ? "unfenced" : "fenced";
    return b;
}

}  // namespace guard

// Turns an unanswered question into a failing command, but only for a name the user typed. An
// inferred subject that is not in the roster succeeds, since the user asked nothing about it, and
// so does a run with no subject, whose block is left at its defaults.
Result<void> subject_verdict(const std::optional<guard::Subject>& subject, const guard::SubjectBlock& block) {
    if (subject && subject->named && block.outcome == "unknown")
        return failf("no crew child named `{}` is fenced in this repository — the listing above is the box-wide "
                     "table, NOT an answer about {}.",
                     subject->id, subject->id);
    return {};
}

namespace {

using namespace guard;

// Whether the worktree has uncommitted changes at the path: true, false, or nothing when it did not answer.
std::optional<bool> dirty_paths_in(const std::string& worktree, const std::string& path) {
    std::error_code ec;
    // A missing worktree must give no answer rather than false, because the caller prints false as
    // "no uncommitted changes".
    if (trim(worktree).empty() || !fs::is_directory(worktree, ec)) return std::nullopt;
    // Porcelain output is empty when there is nothing to report, so any text means dirty. The "--"
    // stops a path that begins with a dash from being taken as an option.
    auto r = gitmerge::git(worktree, {"status", "--porcelain", "--", path});
    if (!r) return std::nullopt;
    return !r->empty();
}

// Reports who holds one path. A holder whose fence has been released is still listed, so with two
// holders and one released the text says "held by 2", of which 1 still binds, and the JSON has
// owned true with a released flag on each row. Uncommitted changes are looked up for the text form
// alone, which spares the JSON form a git run per holder.
Result<void> path_report(const fs::path& repo, const std::string& path, bool json) {
    const auto roster = armed(repo);
    const auto holders = holders_of_path(roster, path);
    std::vector<Discharge> discharges;
    // Filled in step with `holders`: both forms below pair the two by index, so neither list may
    // be filtered or reordered alone.
    for (const Holder& h : holders) discharges.push_back(area::released::discharge_of(repo, h.worktree, h.session_id, "main"));
    if (json) {
        Json doc = Json::object();
        doc["path"] = path;
        doc["owned"] = !holders.empty();
        doc["holders"] = Json::array();
        for (size_t i = 0; i < holders.size(); ++i) {
            const Holder& h = holders[i];
            Json row = Json::object();
            row["session"] = h.session_id;
            row["worktree"] = h.worktree;
            row["via"] = h.via ? Json(*h.via) : Json(nullptr);
            row["why"] = h.why(path);
            row["released"] = discharges[i].released();
            row["releasedWhy"] = discharges[i].line();
            doc["holders"].push_back(std::move(row));
        }
        plat::print_out(doc.dump(2) + "\n");
        return {};
    }
    std::string text;
    if (holders.empty()) {
        // The two numbers differ on purpose: the roster size counts markers read, while this
        // counts the children among them that still stand.
        size_t live = std::ranges::count_if(roster, still_standing);
        text += fmt::format("unowned — no live crew child's fence covers {}\n", path);
        text += fmt::format("  Checked {} live child(ren)'s EXPANDED globs (of {} marker(s) on this box). This is the "
                            "box-wide fence store, not a lead-scoped listing.\n",
                            live, roster.size());
        plat::print_out(text);
        return {};
    }
    size_t binding = std::ranges::count_if(discharges, [](const Discharge& d) { return !d.released(); });
    text += fmt::format("{} — held by {} crew child(ren), {} of whose fence(s) still BIND:\n", path, holders.size(), binding);
    for (size_t i = 0; i < holders.size(); ++i) {
        const Holder& h = holders[i];
        text += fmt::format("  {}  {}\n", h.session_id, h.why(path));
        text += fmt::format("      worktree: {}\n", h.worktree);
        text += fmt::format("      {}\n", discharges[i].line());
        // Three answers, not two: an empty optional is "could not tell" and must be tested before
        // the value is read.
        auto dirty = dirty_paths_in(h.worktree, path);
        if (!dirty)
            text += "      could not tell whether it has uncommitted changes there (its worktree did not answer) — "
                    "treat as UNKNOWN, not as clean\n";
        else if (*dirty)
            text += "      ⚠ it has UNCOMMITTED changes in this path right now — granting it to a second child would "
                    "put two children in one file (#0281)\n";
        else
            text += "      no uncommitted changes in this path\n";
    }
    plat::print_out(text);
    return {};
}

// The unguarded entries are printed in the inactive branch alone. Nothing is lost by that, because
// feature_guard calls the guard active only when that list is empty. Provenance lines follow in
// both cases, since a hook can be ours and still differ from the tree.
std::string hook_block(const fs::path& repo, const std::vector<HookRow>& rows, bool active,
                       const std::vector<std::string>& unguarded, const std::vector<std::string>& provenance) {
    std::string text;
    if (active) {
        text += "Commit guard: ACTIVE\n";
        for (const HookRow& r : rows)
            text += fmt::format("  {:<12} {}\n", r.name, r.path ? r.path->string() : std::string());
    } else {
        text += "Commit guard: ⚠ NOT FULLY ACTIVE\n";
        for (const HookRow& r : rows) {
            std::string state;
            // The order of these tests matters: the last two branches dereference the path, which
            // is known to be set only once the no-path case has been taken. Rows can all read "ok"
            // under the NOT FULLY ACTIVE heading when an unguarded child is the reason for it.
            if (r.ours) state = "ok";
            else if (!r.path) state = fmt::format("⚠ {} is not a git repository.", repo.string());
            else if (r.exists)
                state = fmt::format("⚠ {} exists and is not ours — `tarn feature guard --print` shows the body to add.",
                                    r.path->string());
            else state = fmt::format("⚠ absent — {}", r.path->string());
            text += fmt::format("  {:<12} {}\n", r.name, state);
        }
        for (const std::string& u : unguarded) text += fmt::format("  ⚠ {}\n", u);
        text += "  A refusal this guard owns does not happen while a hook above is missing: a crew child \n"
                "               whose worktree is removed can commit into this shared index (#0281), and a message can \n"
                "               cite an issue id that does not exist (#0519).\n"
                "               Install them with `tarn feature guard --install`.\n";
    }
    if (!provenance.empty()) {
        text += "\n";
        for (const std::string& l : provenance) text += l + "\n";
    }
    return text;
}

std::string table(const fs::path& repo, const std::vector<ArmedChild>& shown, size_t hidden, bool all,
                  const std::vector<Claim>& claims, const std::vector<Tenancy>& crowded) {
    std::string text = "Fenced crew children — each may commit ONLY in the directory shown:\n\n";
    // The indent that puts fence rows under the worktree column: 2 + 24 + 1 + 14 + 1 = 42 spaces,
    // matching the widths in the row format below. Change both together. The widths are minimums,
    // so a session id longer than 24 pushes its own worktree to the right while the rows beneath
    // stay at 42.
    const std::string third(2 + 24 + 1 + 14 + 1, ' ');
    for (const ArmedChild& c : shown) {
        const char* state = c.disarmed ? "DISARMED" : c.gone ? "worktree-GONE" : "worktree-here";
        text += fmt::format("  {:<24} {:<14} {}\n", c.session_id, state, c.worktree);
        if (c.disarmed)
            text += fmt::format("      ↳ no longer a crew member as of {} — its area is free to grant (#0594)\n", *c.disarmed);
        for (const std::string& row : fence_rows(c, claims)) text += third + row + "\n";
    }
    if (hidden > 0)
        text += fmt::format("\n  ({} finished child(ren) hidden — still fenced, and `--all` shows them)\n", hidden);
    if (auto report = cohabit::tenancy_report(crowded)) text += "\n  ⚠ " + *report + "\n";
    if (claims.empty()) {
        text += "\n  No path has been auto-claimed yet. A child committing a path no sibling owns takes\n"
                "               it, and it appears here (#0568).\n";
    } else {
        // Stale claims get a list of their own because their holder is no longer armed, so they
        // would not be found under a live child.
        size_t stale = std::ranges::count_if(claims, [](const Claim& c) { return c.stale; });
        if (stale > 0) {
            text += fmt::format("\n  {} claim(s) are held by a child that is NO LONGER ARMED — residue, not a fence. The\n"
                                "               next child to commit one takes it over:\n",
                                stale);
            for (const Claim& c : claims)
                if (c.stale) text += fmt::format("    {:<40} was {}\n", c.path, c.session_id);
        }
    }
    if (all) text += "\n  worktree-GONE = finished; any commit by that child, anywhere in this repo, is refused.\n";
    // The removal hint needs the common directory; when it cannot be found a placeholder is
    // printed and the rest of the legend still appears.
    auto common = common_dir(repo);
    text += fmt::format(
        "\n  worktree-here  the child's worktree exists. It says nothing about whether the session is working;\n"
        "                 `tarn feature list` carries that.\n"
        "  area           the globs the lead gave: not the whole fence.\n"
        "  shared         given by the hook to every fenced child; `--area` can neither grant nor take them.\n"
        "  claimed        given by the hook because no live sibling held them; `assign --area` does not replace them.\n"
        "  Re-draw one: tarn feature assign <child> --area \"<glob>,<glob>\"\n"
        "  Unfence one: rm {}/tarnkit-crew/<session-id>\n",
        common ? common->string() : std::string("<common dir>"));
    return text;
}

}  // namespace

// The order of the modes is their precedence. Printing comes first and needs no repository, a path
// question returns before any install, and an install falls through to the full report.
Result<void> feature_guard(const GuardOptions& o) {
    if (o.print) {
        std::error_code ec;
        fs::path here = fs::current_path(ec);
        // Failure to find a directory or a repository is not an error here: the bodies are still
        // printed, with `.git/hooks/<name>` as the suggested target.
        auto dir = ec ? std::nullopt : hooks_dir(here);
        std::string text;
        for (const Hook& h : HOOKS) {
            std::string target = dir ? (*dir / h.name).string() : fmt::format(".git/hooks/{}", h.name);
            text += fmt::format("# ==== {} ====   (install as {}, chmod +x)\n", h.name, target);
            text += h.body;
            text += "\n";
        }
        plat::print_out(text);
        return {};
    }
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return failf("cannot read the current directory: {}", ec.message());
    // Tries the project root first, then git's top level, and falls back to the current directory
    // itself. The result may therefore differ from the worktree the user stands in, so `cwd` is
    // kept for finding the subject further down.
    fs::path repo = cwd;
    if (auto root = gitmerge::project_root_from_worktree(cwd)) repo = *root;
    else if (auto top = git_quiet(cwd, {"rev-parse", "--show-toplevel"})) repo = *top;

    if (o.path) return path_report(repo, *o.path, o.json);

    if (o.install) {
        // Stops at the first hook that is neither current nor installed. Lines for hooks handled
        // before it have already been printed, and the report is not reached.
        for (auto& [name, state] : install_hooks(repo)) {
            using K = HookState::Kind;
            if (state.kind == K::Current) plat::print_out(fmt::format("Already current: {} — {}\n", name, state.detail));
            else if (state.kind == K::Installed) plat::print_out(fmt::format("✅ Installed: {} — {}\n", name, state.detail));
            else return fail(Error(state.note().value_or(state.detail)));
        }
    }

    // Must come after the install step, so that the report describes the hooks as they are now.
    const auto rows = hook_rows(repo);
    // Ours in the lead's hooks directory is not enough when a child's commits run another one.
    auto unguarded = unguarded_children(repo);
    // Joins the children that were never armed to the unguarded list. This has to happen before
    // `active` is worked out, because one entry is enough to make the guard not fully active.
    for (const ArmedChild& u : unarmed(repo))
        unguarded.push_back(fmt::format(
            "area not armed: {} (area {}) — its `feature start` was cut short between the spawn and the commit guard, "
            "so its commits are UNFENCED. The lead's next `tarn feature list` arms it from its crew record.",
            u.worktree, fmt::join(u.areas, ", ")));
    // all_of is true for an empty range, so without the first test a list of no hooks would count
    // as active. A hook that is ours but differs from the tree does not make this false;
    // provenance reports it separately.
    const bool active = !rows.empty() && std::ranges::all_of(rows, [](const HookRow& r) { return r.ours; }) &&
                        unguarded.empty();
    const auto provenance = provenance_report(repo, rows);

    const auto all = armed(repo);
    const auto claims = guard::claims(repo);
    std::vector<ArmedChild> shown;
    for (const ArmedChild& c : all)
        if (o.all || still_standing(c)) shown.push_back(c);
    // False sorts before true, so children that are neither disarmed nor gone come first, then
    // those whose worktree is gone, then the disarmed, each group by id. For a disarmed "a", a
    // gone "b" and a present "c" the order is c, b, a.
    std::ranges::stable_sort(shown, [](const ArmedChild& a, const ArmedChild& b) {
        return std::tuple(a.disarmed.has_value(), a.gone, a.session_id) <
               std::tuple(b.disarmed.has_value(), b.gone, b.session_id);
    });
    // Zero under `--all`, as nothing is filtered then. Shared worktrees are looked for in the full
    // roster, so a hidden child can still appear as a tenant.
    const size_t hidden = all.size() - shown.size();
    const auto crowded = cohabit::duplicate_tenancies(all);

    std::optional<Subject> subject;
    // The first source that gives an id wins: the name typed, then the session's own id, then the
    // current worktree. A typed name that is blank counts as not given. A session id is used even
    // if no child has it, and the worktree is then not tried.
    if (o.subject && !trim(*o.subject).empty()) {
        subject = Subject{std::string(trim(*o.subject)), "named on the command line", true};
    } else if (o.this_session && !o.this_session->empty()) {
        subject = Subject{*o.this_session, "this session", false};
    } else if (auto top = git_quiet(cwd, {"rev-parse", "--show-toplevel"})) {
        const std::string key = rtrim_slash(*top);
        const ArmedChild* match = nullptr;
        size_t matches = 0;
        for (const ArmedChild& c : all)
            if (rtrim_slash(c.worktree) == key) {
                match = &c;
                ++matches;
            }
        // Two children recorded in one worktree make the directory ambiguous, so no subject is
        // chosen rather than an arbitrary one. `match` points into `all`, which is not changed
        // after this.
        if (matches == 1) subject = Subject{match->session_id, "the worktree you are standing in", false};
    }
    const auto disagreements = store_disagreements(all, claims);
    SubjectBlock block;
    if (subject) block = subject_lines(*subject, all, claims, disagreements);

    // The children listed are those left after filtering, with the rest counted in hiddenGone,
    // while claims, tenancies and disagreements come from the full roster. A session id found in
    // those may thus be missing from `children`.
    if (o.json) {
        Json doc = Json::object();
        doc["hookActive"] = active;
        doc["guardProvenance"] = provenance;
        doc["hookPath"] = !rows.empty() && rows.front().path ? Json(rows.front().path->string()) : Json(nullptr);
        doc["hooks"] = Json::array();
        for (const HookRow& r : rows)
            doc["hooks"].push_back(Json{{"name", r.name}, {"path", r.path ? Json(r.path->string()) : Json(nullptr)},
                                        {"ours", r.ours}});
        doc["children"] = Json::array();
        for (const ArmedChild& c : shown) {
            const Fence f = fence_of(c, claims);
            Json row = Json::object();
            row["id"] = c.session_id;
            row["worktree"] = c.worktree;
            row["gone"] = c.gone;
            row["disarmed"] = c.disarmed ? Json(*c.disarmed) : Json(nullptr);
            // A child without globs gets null rather than an empty array, as do other values that
            // are absent, such as the path of a hook or the disarmed mark.
            row["area"] = c.areas.empty() ? Json(nullptr) : Json(c.areas);
            row["shared"] = f.shared;
            row["claimed"] = f.claimed;
            row["strictArea"] = c.strict;
            doc["children"].push_back(std::move(row));
        }
        doc["claims"] = Json::array();
        for (const Claim& c : claims)
            doc["claims"].push_back(Json{{"path", c.path}, {"id", c.session_id}, {"stale", c.stale}});
        doc["hiddenGone"] = hidden;
        doc["duplicateTenancies"] = Json::array();
        for (const Tenancy& t : crowded) {
            Json holders = Json::array();
            for (const ArmedChild& h : t.holders) holders.push_back(h.session_id);
            doc["duplicateTenancies"].push_back(Json{{"worktree", t.worktree}, {"holders", holders}});
        }
        if (subject)
            doc["subject"] = Json{{"id", subject->id}, {"how", subject->how}, {"named", subject->named},
                                  {"outcome", block.outcome}, {"lines", block.lines}};
        else doc["subject"] = nullptr;
        doc["storeDisagreements"] = Json::array();
        for (const Disagreement& d : disagreements)
            doc["storeDisagreements"].push_back(Json{{"path", d.path}, {"claimedBy", d.claimed_by},
                                                     {"areaHolder", d.area_holder}, {"via", d.via}, {"note", d.note}});
        plat::print_out(doc.dump(2) + "\n");
        // The document is already written when the verdict fails, so a consumer gets valid JSON
        // with outcome "unknown" together with the error.
        return subject_verdict(subject, block);
    }

    std::string text = hook_block(repo, rows, active, unguarded, provenance);
    text += "\n";
    if (subject) {
        for (const std::string& l : block.lines) text += l + "\n";
    } else {
        text += "(No subject: this process carries no session id and the directory you are standing in is not a "
                "fenced crew worktree, so there is no `mine` to answer about.\n"
                " Ask by name: `tarn feature guard <child>`. The box-wide table follows.)\n";
    }
    text += "\n";
    // Separates an empty roster from one whose children are all hidden; in the second case the
    // count and `--all` are named, so that nobody takes it for a repository without fences.
    if (all.empty()) text += "No crew children are fenced here. (`feature start` fences each one it creates.)\n";
    else if (shown.empty())
        text += fmt::format("No LIVE fenced crew children. ({} finished or disarmed child(ren) hidden — `tarn feature "
                            "guard --all` shows them.)\n",
                            hidden);
    else text += table(repo, shown, hidden, o.all, claims, crowded);
    plat::print_out(text);
    return subject_verdict(subject, block);
}

}  // namespace tarn::crew
