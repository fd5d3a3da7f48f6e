/*
 * Starts a crew child: checks the request, prepares its folder, spawns the session on the lead's
 * machine, then fences and briefs it. `feature_start` drives the order, and the other functions
 * build the texts, JSON and blocking jobs it uses. Brief, issues and area are checked before a
 * worktree is created, so those refusals leave nothing behind. Once the spawn has answered with an
 * id, later failures are printed as notes and the command still succeeds, because the child
 * already exists. File and git work that sits between network calls mostly goes through
 * `run_blocking`.
 */
#include "crew/spawn/start.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "base/debugfmt.hpp"
#include "base/runtime.hpp"
#include "base/shellquote.hpp"
#include "base/text.hpp"
#include "crew/fence/area.hpp"
#include "crew/fence/bindings.hpp"
#include "crew/fence/cohabit.hpp"
#include "crew/spawn/deps.hpp"
#include "crew/git.hpp"
#include "crew/fence/grant.hpp"
#include "crew/members/handover.hpp"
#include "crew/guard/hooks.hpp"
#include "crew/spawn/kickoff.hpp"
#include "crew/letters.hpp"
#include "crew/fence/marker.hpp"
#include "crew/members/readers.hpp"
#include "crew/spawn/stophook.hpp"
#include "crew/spawn/worktree.hpp"
#include "foundation/git.hpp"
#include "platform/files.hpp"
#include "remote/delivery.hpp"
#include "remote/fanout.hpp"
#include "remote/servicecall.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

namespace {

// Absent and blank become the same answer, so `--base "  "` behaves as if the flag had not been
// given.
std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& s) {
    if (!s || trim(*s).empty()) return std::nullopt;
    return std::string(trim(*s));
}

// The ellipsis comes on top of the `n` characters: with `n` = 80 a line of 100 gives 80 and "…",
// while a line of exactly 80 stays unmarked. Text after the first line break is dropped without a
// mark.
std::string first_line_cut(std::string_view brief, size_t n) {
    std::string_view line = brief.substr(0, brief.find('\n'));
    std::string out(utf8_prefix(line, n));
    if (utf8_length(line) > n) out += "…";
    return out;
}

}  // namespace

// Works on the options alone, so it can run before login. `--no-issue` wins over everything;
// otherwise one non-blank `--issue` is enough, even if the brief names other ids as well.
std::optional<std::string> unattached_issue_refusal(const StartOpts& o) {
    if (o.no_issue) return std::nullopt;
    // Blank values do not count as attached: `--issue " "` with a brief that names #12 is still
    // refused.
    if (std::any_of(o.issues.begin(), o.issues.end(), [](const std::string& i) { return !trim(i).empty(); }))
        return std::nullopt;
    auto ids = issue_ids_in(o.brief);
    if (ids.empty()) return std::nullopt;
    std::vector<std::string> hashed;
    for (const auto& id : ids) hashed.push_back("#" + id);
    return fmt::format(
        "this brief names {0} but no --issue was passed, so the merge would close nothing.\n  Hand it over:   tarn "
        "feature start --issue {1} \"<brief>\"\n  Or say you meant the text:   --no-issue\n  Already started one? `tarn "
        "issue assign {1} --to <child>` attaches it after the fact.\nWhy this is refused rather than guessed: --issue "
        "makes the merge close the issue, which is what\nmakes `closed` mean `landed`. A brief may also merely "
        "REFERENCE an issue it is not working, and\nattaching that one would delegate somebody else's work and record a "
        "worker on it.",
        fmt::join(hashed, ", "), ids.front());
}

// Compares two fences through the files that exist, not glob against glob: a path counts when both
// lists match it. Two patterns that could meet only on a file not yet in `tree` therefore give no
// overlap. The result keeps the order of `tree`, without repeats.
std::vector<std::string> overlap_paths(const std::vector<std::string>& tree, const std::vector<std::string>& areas,
                                       const std::vector<std::string>& holder) {
    std::vector<std::string> out;
    for (const auto& p : tree) {
        // Paths under the shared patterns are left out first, so they are never reported as a
        // conflict even when both fences match them.
        if (std::any_of(area::SHARED.begin(), area::SHARED.end(), [&](std::string_view s) { return area::glob_match(s, p); }))
            continue;
        if (area::member_of(areas, p) && area::member_of(holder, p) && std::find(out.begin(), out.end(), p) == out.end())
            out.push_back(p);
    }
    return out;
}

// Two independent reasons can produce a note: a real overlap, or a roster that could not be read
// in full. With only the second, the text is the warning alone, so a partial reading is not
// mistaken for an empty one. Holders with no common path are passed over.
std::optional<std::string> sibling_note(const std::vector<SiblingHits>& holders, const std::optional<std::string>& incomplete) {
    const bool any = std::any_of(holders.begin(), holders.end(), [](const SiblingHits& h) { return !h.paths.empty(); });
    if (!any && !incomplete) return std::nullopt;
    std::string out;
    if (any)
        out += "⚠ THIS AREA IS ALREADY HELD. A live sibling's fence claims file(s) this grant also claims.\n   The "
               "child's FIRST COMMIT on one of them is refused by the hook, and that refusal lands on\n   the CHILD as a "
               "guard fault — for this flag, after it has done the work (#0629/#0641).\n";
    for (const auto& h : holders) {
        if (h.paths.empty()) continue;
        out += fmt::format("   {} holds {} of them{}:\n", h.session_id, h.paths.size(),
                           h.unconfirmed ? " (and its LIVENESS COULD NOT BE CONFIRMED — see below)" : "");
        // At most six paths are listed per holder: nine overlaps print six lines and "… and 3
        // more", while exactly six print no such line.
        for (size_t i = 0; i < h.paths.size() && i < 6; ++i) out += fmt::format("     {}\n", h.paths[i]);
        if (h.paths.size() > 6) out += fmt::format("     … and {} more\n", h.paths.size() - 6);
    }
    if (incomplete)
        out += fmt::format("   ⚠ THE ROSTER WAS INCOMPLETE, so this reading may be MISSING holders: {}.\n   Treat a "
                           "clean result here as UNVERIFIED rather than as a verified partition.\n",
                           *incomplete);
    if (any)
        out += "   Nothing has been created yet — re-run with a narrower --area, or proceed knowingly if you\n   intend "
               "two children in one subtree (#0718). `tarn feature list` prints every sibling's fence.\n";
    return out;
}

// Builds the crew record that travels with the spawn. A standalone child gets `standalone` and
// `directory`, a worktree child gets branch, path and base, and neither gets the other's keys.
// `oracle` and `areas` are left out when there are none rather than written empty.
Json start_crew_meta(const StartOpts& o, std::string_view label, const std::optional<std::string>& branch,
                     const std::optional<std::string>& worktree, const std::optional<std::string>& base,
                     const std::optional<std::string>& oracle, const std::vector<std::string>& areas) {
    Json crew = Json::object();
    crew["role"] = "feature";
    crew["feature"] = std::string(label);
    if (o.no_worktree) {
        crew["standalone"] = true;
        crew["directory"] = o.directory.value_or("");
    } else {
        crew["branch"] = branch.value_or("");
        crew["worktreePath"] = worktree.value_or("");
        crew["baseBranch"] = base.value_or("");
    }
    if (oracle) crew["oracle"] = *oracle;
    crew["brief"] = std::string(trim(o.brief));
    if (!areas.empty()) crew["areas"] = areas;
    return crew;
}

// An answer counts as a success only if it holds a non-empty `sessionId`. Otherwise the reason is
// taken from `errorMessage`, then from `type`, then falls back to "unknown error".
Result<std::string> spawned_child_id(const Json& answer) {
    if (auto id = json_str(answer, "sessionId"); id && !id->empty()) return *id;
    std::string why = "unknown error";
    if (auto e = json_str(answer, "errorMessage")) why = *e;
    else if (auto t = json_str(answer, "type")) why = *t;
    return failf("Failed to spawn feature child: {}", why);
}

// Reports the gate from what was read back after the spawn, not from what was sent, so the lead is
// not told of an enforcement that did not persist. The checks run from least to most known: no
// oracle asked for, record unreadable, record different, record confirmed.
std::string describe_start_gate(const std::optional<std::string>& oracle, bool standalone, std::string_view child_id,
                                const Json& crew_read_back) {
    if (!oracle)
        return fmt::format("  gate:   none — child runs `feature done` when complete; lead {}.",
                           standalone ? "detaches & closes" : "reviews & merges");
    // A null value lands here, which is what `feature_start` passes when the metadata held no
    // `crew` object. It is kept apart from a mismatch because it proves nothing either way.
    if (!crew_read_back.is_object())
        return fmt::format("  gate:   oracle `{}` — sent at spawn, but could NOT be read back (the session metadata\n"
                           "          RPC did not answer). If it did not persist, this child is UNGATED — check with\n"
                           "          `tarn feature list --json` before you merge it.",
                           *oracle);
    // Compares optionals, so a missing oracle and a different one both count as not attached. The
    // sent value was already trimmed, and the stored one must equal it exactly.
    if (crew_oracle(crew_read_back) != oracle)
        return fmt::format("  gate:   ⚠ NOT ATTACHED — the oracle `{}` did not persist into this child's crew metadata,\n"
                           "          so neither `feature done` nor `feature merge` can enforce it. THIS CHILD IS "
                           "UNGATED:\n          verify the work yourself before merging, or re-start the child.",
                           *oracle);
    const std::string short_id(utf8_prefix(child_id, 8));
    if (standalone)
        return fmt::format("  gate:   oracle `{}` — enforced at `tarn feature done`, run in the child's folder.\n"
                           "          NOT enforced at `tarn feature merge {}`: a standalone child has no branch, so\n"
                           "          merge only detaches & closes it — no code lands anywhere to gate.",
                           *oracle, short_id);
    return fmt::format("  gate:   oracle `{}` — enforced in the child's worktree, both ends:\n"
                       "          · `tarn feature done` (child): the oracle AND an independent reviewer must agree.\n"
                       "          · `tarn feature merge {}` (lead): re-runs the oracle there; a failure refuses the merge.",
                       *oracle, short_id);
}

namespace {

// The sibling-overlap note over the machines' answers (blocking: reads the tree and the markers).
std::optional<std::string> siblings_note_of(const remote::SplitFanout& split, size_t machines,
                                            const std::string& fence_tree, const std::string& project_root,
                                            const std::vector<std::string>& areas) {
    // The machine count goes in beside the answers and the unreachable ones; the `incomplete`
    // reason that comes out of this read is what `sibling_note` prints as its roster warning.
    const MembershipRead m = membership_from(machines, split.by_machine, split.unreachable);
    const auto tree = area::read_tree(fence_tree);
    std::vector<SiblingHits> hits;
    for (const auto& owner : ownership::owners(guard::armed(project_root), m.membership)) {
        // An owner that no longer holds its fence, or has no areas, has nothing to compare and is
        // skipped.
        if (!owner.holds() || owner.areas.empty()) continue;
        // An owner of unknown standing is still listed, with its flag set, so doubt about its
        // liveness shows in the note instead of hiding the overlap.
        hits.push_back({owner.session_id, overlap_paths(tree.paths, areas, owner.areas),
                        owner.standing == ownership::Standing::Unknown});
    }
    return sibling_note(hits, m.incomplete);
}

// The note about live siblings whose fences overlap this grant; printed, never a refusal.
boost::asio::awaitable<void> note_against_siblings(Credentials creds, std::string workspace,
                                                   std::vector<remote::RosterEntry> machines, std::string fence_tree,
                                                   std::string project_root, std::vector<std::string> areas) {
    auto answers = co_await remote::list_sessions_fanout(creds, workspace, machines);
    // Held by `shared_ptr` so that the job's by-value capture copies a pointer and not all the
    // answers.
    auto split = std::make_shared<remote::SplitFanout>(remote::split_fanout(std::move(answers)));
    const size_t n = machines.size();
    // Named first: a by-value lambda inside a co_await expression is destroyed twice by g++ 12.
    auto job = [split, n, fence_tree, project_root, areas] {
        return siblings_note_of(*split, n, fence_tree, project_root, areas);
    };
    auto note = co_await run_blocking(std::move(job));
    // Goes to the error stream and returns nothing, so the caller carries on whatever the note
    // says.
    if (note) plat::print_err(*note);
}

// The kickoff composed, the stop hook armed and the brief file written (blocking).
childmode::Delivered brief_delivered(const std::optional<CreatedWorktree>& created, const std::string& base,
                                     const std::string& child_dir, const std::string& lead_id, const std::string& brief,
                                     const std::optional<std::string>& oracle, const std::vector<CrewIssue>& issues,
                                     const std::vector<std::string>& areas, bool silent_on_stop) {
    // Read once and passed to the brief and to each issue charge, so that every hand-back
    // paragraph in one charge rests on the same reading.
    const Ceiling ceiling = box_ceiling();
    // Decided by the lead's brief alone; the text of an issue cannot change which hand-back
    // wording its charge receives.
    const bool silent = handback::LeadOnDone::in_text(brief);
    childmode::Kickoff kickoff;
    if (created) kickoff = childmode::worktree_brief(created->branch, base, lead_id, brief, oracle, ceiling);
    else kickoff = childmode::standalone_brief(child_dir, lead_id, brief, oracle, ceiling);
    // Issue charges and then the area are appended to `charge` before delivery, since `deliver`
    // writes the file from the text as it stands at that moment.
    for (const auto& issue : issues) kickoff.charge += childmode::issue_charge(issue, silent, ceiling);
    kickoff.charge += area_charge(areas);
    // Must come before `deliver`, which adds the sentence about the automatic stop notification
    // only if `arming.installed` is set, and passes the arming notes on.
    const auto arming = stophook::arm(child_dir, lead_id, stophook::on_stop(silent_on_stop));
    return kickoff.deliver(child_dir, arming);
}

// Steps 19 and 20: the commit guard armed and the issues marked delegated; every failure a note.
void arm_and_delegate(const std::optional<CreatedWorktree>& created, const std::string& child,
                      const std::vector<std::string>& areas, const std::vector<std::string>& declared_new,
                      const fs::path& issue_root, const std::vector<CrewIssue>& issues, const std::string& lead_id) {
    // The guard belongs to a worktree; a standalone child gets no marker and no hook from here,
    // only the delegation of its issues.
    if (created) {
        const std::string repo = gitmerge::project_root_from_worktree(created->path).value_or(created->path);
        // The pending record is cleared only after the real marker is in place. If arming fails,
        // the record stays as the trace of a child that runs without its marker.
        if (auto armed = guard::arm_child_declaring(repo, child, created->path, areas, false, declared_new); !armed)
            plat::print_err(fmt::format("Note: could not arm the crew commit guard for {}: {} (#0281)\n", child,
                                  armed.error().message));
        else guard::clear_pending(repo, created->path);
        // Runs whether or not arming succeeded, because the hook is installed for the repository
        // and not for this one child.
        if (auto note = guard::install_hook(repo).note()) plat::print_err(fmt::format("Note: {}\n", *note));
    }
    std::optional<std::string> branch;
    if (created) branch = created->branch;
    // Each issue is tried on its own, so one that cannot be marked does not keep the rest from
    // being delegated. The note carries the command that repairs it by hand.
    for (const auto& issue : issues) {
        auto d = delegate_issue_to_child(issue_root, issue.id, child, branch, lead_id);
        if (!d)
            plat::print_err(fmt::format("Note: child {} was started for issue #{} but the issue could NOT be marked delegated "
                                  "({}). Run: tarn issue work {} --branch {}\n",
                                  child, issue.id, d.error().message, shell_word(issue.id),
                                  shell_word(branch.value_or(""))));
    }
}

// The spawn options around the crew record.
Json spawn_options(const std::string& child_dir, const std::string& lead_id, Json crew, const std::string& label,
                   const std::optional<std::string>& project_name) {
    // The service call takes its arguments as a list, so the single options object is wrapped in
    // an array of one. Title and project name are left out when there is nothing to say.
    Json spawn = Json::object();
    spawn["directory"] = child_dir;
    spawn["agent"] = "claude";
    spawn["parentSessionId"] = lead_id;
    spawn["crew"] = std::move(crew);
    if (!trim(label).empty()) spawn["customTitle"] = label;
    if (project_name) spawn["projectName"] = *project_name;
    Json args = Json::array();
    args.push_back(std::move(spawn));
    return args;
}

// Lines 22 and the issue lines of the report.
std::string started_report(const std::string& child, const std::string& brief, const std::optional<CreatedWorktree>& created,
                           const std::string& base, const std::string& child_dir, const std::vector<CrewIssue>& issues) {
    // The brief is cut to 80 characters of its first line and each issue title to 60, which keeps
    // every entry on one line.
    std::string out = fmt::format("Feature child started: {}\n  brief:  {}\n", child, first_line_cut(brief, 80));
    if (created) out += fmt::format("  branch: {}  (merges back to {})\n", created->branch, base);
    else out += fmt::format("  folder: {}  (standalone — no branch; done detaches & closes)\n", child_dir);
    for (const auto& issue : issues)
        out += fmt::format("  issue:  #{} {}  (the child owns it; the MERGE closes it — don't work it here)\n", issue.id,
                           utf8_prefix(issue.title, 60));
    return out;
}

}  // namespace

// Takes its options by value so that they live in the coroutine frame across every suspension. The
// order of the steps is the contract: refusals first, then the worktree, then the pending fence,
// the spawn, the guard, the brief and the report.
boost::asio::awaitable<Result<void>> feature_start(StartOpts o) {
    // 1-4: the brief and the issues, before any login.
    const std::string brief(trim(o.brief));
    if (brief.empty()) co_return failf("A feature brief is required: tarn feature start \"<brief>\"");
    std::error_code cwd_ec;
    // The issues are looked up from the current directory, not from `--dir` or the lead's folder.
    // With the error code overload a vanished working directory gives an empty path instead of an
    // exception.
    const fs::path issue_root = project_root_of(fs::current_path(cwd_ec));
    if (auto refusal = unattached_issue_refusal(o)) co_return fail(*refusal);
    // Resolved as one batch before any network call, so a bad issue stops the start before login.
    auto issues = resolve_issue_batch(issue_root, o.issues);
    if (!issues) co_return fail(issues.error());

    // 5-8: the lead, where it runs, and the project.
    auto lead = require_lead(o.lead);
    if (!lead) co_return fail(lead.error());
    auto cw = co_await remote::creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto machines = co_await remote::discover_machine_services(cw->creds, cw->workspace);
    if (!machines) co_return fail(machines.error());
    auto found = co_await remote::resolve_session(cw->creds, cw->workspace, *machines, *lead);
    if (!found) co_return fail(found.error());
    const std::string machine = found->first;
    const Json& lead_row = found->second;
    // The id from the resolved row replaces what the caller typed, and it is what the child is
    // given as parent and told to report to. The typed value is the fallback if the row has no
    // `sessionId`.
    const std::string lead_id = json_str(lead_row, "sessionId").value_or(*lead);
    const Json lead_meta = json_obj(lead_row, "metadata") ? *json_obj(lead_row, "metadata") : Json::object();
    // The path in the session's metadata is preferred, then the row's own `directory`. Both may be
    // missing; the empty result is refused further down for a worktree child unless `--dir` was
    // given.
    std::string lead_dir = json_str(lead_meta, "path").value_or(json_str(lead_row, "directory").value_or(""));
    const std::optional<std::string> project_name = non_blank_trimmed(json_str(lead_meta, "projectName"));
    const auto dir_flag = non_blank_trimmed(o.directory);
    // `--dir` has two roles: for a standalone child it is the folder to work in, for a worktree
    // child it is the project the worktree is made from.
    const std::string project_root = dir_flag ? *dir_flag : lead_dir;

    // A marker is a file of lines whose first names the child's tree: a line break inside that path
    // would add lines to it (an `area`, a `dead`) that nobody granted.
    if (auto bad = std::string_view(project_root).find_first_of("\r\n"); bad != std::string_view::npos)
        co_return failf("refusing to start a crew child under {}: the path holds a {}, which would add lines to the "
                        "child's crew marker. Nothing was created.",
                        debug_quoted(project_root), project_root[bad] == '\n' ? "line feed" : "carriage return");

    // 9-11: the kind of child and its fence.
    std::string base;
    if (o.no_worktree) {
        if (!dir_flag) co_return failf("--no-worktree requires --dir <folder> (the existing folder to run the child in).");
        std::error_code ec;
        // The error code form answers false when the path cannot be examined, so an unreadable
        // folder is reported as not found.
        if (!fs::is_directory(*dir_flag, ec)) co_return failf("Folder not found: {}", *dir_flag);
        plat::print_out(fmt::format("Standalone child folder: {} (no worktree)\n", *dir_flag));
    } else {
        if (project_root.empty()) co_return failf("Could not determine the lead project directory.");
        // The base is the flag, else the branch checked out in the project, else "main". It is a
        // branch name, kept for the merge back; the commit the worktree starts from is reported
        // separately.
        base = non_blank_trimmed(o.base).value_or("");
        if (base.empty()) base = gitmerge::current_branch(project_root);
        if (base.empty()) base = "main";
    }
    if (o.area_op == FenceOp::Remove)
        co_return failf("--area-rm has nothing to withdraw FROM: `start` creates the child, so its fence does not "
                        "exist yet.\n  An empty fence means UNRESTRICTED, so this would spawn a child that may commit "
                        "every path in the tree.\n  Use --area \"<glob>,…\" to draw the fence now, or --area-rm later "
                        "via `tarn feature assign`.");
    const std::vector<std::string> areas = parse_areas(o.area);
    // Tested on the parsed list, so `--area " , "` is refused like a missing flag. A standalone
    // child may go without an area, and then the whole grant check below is skipped.
    if (!o.no_worktree && areas.empty())
        co_return failf(
            "refusing to spawn a crew child with NO --area (#0688).\n   An unfenced child may commit ANY path, "
            "including files a sibling is editing right now, and it refuses nobody — so it is indistinguishable from a "
            "fenced one until two children commit the same file. The fence is a property of the SET: one any-path "
            "child voids the partition for every sibling.\n   Give it one:   --area "
            "'connector/src/tarnkit/crew/**,tools/*'\n   Or say so explicitly, and have it RECORDED rather than absent:  "
            " --area '*'");
    // With `AddNew` the complete list is also passed as declared new, first to the grant check and
    // later to the marker, so both work from the same declaration. With other operations it is
    // empty.
    const std::vector<std::string> declared_new = o.area_op == FenceOp::AddNew ? areas : std::vector<std::string>{};
    if (!areas.empty()) {
        const std::string fence_tree = o.no_worktree ? *dir_flag : lead_dir;
        // Capturing by reference works here because the coroutine stays suspended, and its frame
        // alive, until the job has finished.
        auto grant = co_await run_blocking([&] { return check_area_grant(fence_tree, areas, declared_new, {}); });
        if (!grant) co_return fail(grant.error());
        plat::print_out(fmt::format("Area:   {}\n", *grant));
        // Has to stay ahead of the worktree step: the note tells the lead that nothing has been
        // created yet and that the command can be run again with a narrower area.
        co_await note_against_siblings(cw->creds, cw->workspace, *machines, fence_tree, project_root, areas);
    }

    // An issue a live sibling holds is refused before anything exists: the new child would be the
    // second one recorded on it.
    if (!issues->empty()) {
        auto answers = co_await remote::list_sessions_fanout(cw->creds, cw->workspace, *machines);
        auto split = std::make_shared<remote::SplitFanout>(remote::split_fanout(std::move(answers)));
        const size_t n = machines->size();
        const std::vector<CrewIssue> batch = *issues;
        // The job needs the roster and the markers together: the markers under the project root
        // say who was fenced, the answers say who is still there. The sessions are asked again
        // here because this check also runs when no area was given.
        auto job = [split, n, batch, issue_root, project_root] {
            const MembershipRead m = membership_from(n, split->by_machine, split->unreachable);
            return held_issue_refusal(issue_root, batch, ownership::owners(guard::armed(project_root), m.membership));
        };
        if (auto refusal = co_await run_blocking(std::move(job))) co_return fail(*refusal);
    }

    // 14: the worktree.
    std::optional<CreatedWorktree> created;
    // Stays empty for a worktree child until the worktree exists; everything after that step can
    // use it for both kinds.
    std::string child_dir = o.no_worktree ? *dir_flag : std::string();
    if (!o.no_worktree) {
        auto made = co_await run_blocking([&] { return gitmerge::create_worktree(project_root, base); });
        if (!made) {
            const std::string& why = made.error().message;
            // The error may already begin with this prefix, and adding it again would print it
            // twice.
            co_return fail(why.starts_with("Failed to create worktree: ") ? why
                                                                          : fmt::format("Failed to create worktree: {}", why));
        }
        created = *made;
        child_dir = created->path;
        // Done before the spawn, so the dependencies are in place when the child takes its first
        // turn. A failed link only shows up in the printed note.
        auto linked = co_await run_blocking([&] { return deps::link_deps(project_root, created->path); });
        std::string out = fmt::format("Worktree: {} → {}\nBase:     {} ({})\n", created->branch, created->path,
                                      created->base.start_point, utf8_prefix(created->base.sha, 12));
        if (auto d = deps::describe(linked)) out += *d + "\n";
        plat::print_out(out);
        for (const auto& n : created->base.notes) plat::print_err(fmt::format("⚠ {}\n", n));
    }

    // 15-16: oracle, label, and nobody else standing in the child's folder.
    const auto oracle = non_blank_trimmed(o.oracle);
    // `derive_label` tries the name, then this title, then the brief, so the first issue names the
    // child only if no name was given.
    const std::optional<std::string> first_title =
        issues->empty() ? std::nullopt : std::optional<std::string>(issues->front().title);
    const std::string label = derive_label(o.name, first_title, brief);
    {
        // Asked for both kinds of child and before the spawn, so a refusal here means no session
        // was started in an occupied folder.
        auto holders = cohabit::parked_in(guard::armed(project_root), child_dir, "");
        if (auto refusal = cohabit::grant_refusal(holders, child_dir)) co_return fail(*refusal);
    }

    // 17-18: the spawn, with the crew record in place.
    std::optional<std::string> new_branch, new_path, new_base;
    // These stay unset for a standalone child, whose crew record does not carry them.
    if (created) {
        new_branch = created->branch;
        new_path = created->path;
        new_base = base;
    }
    // A copy, so the caller's options keep the folder as it was typed while the record gets
    // `child_dir`, the trimmed one. For a worktree child the field is not read.
    StartOpts meta_opts = o;
    meta_opts.directory = child_dir;
    Json spawn_args = spawn_options(child_dir, lead_id,
                                    start_crew_meta(meta_opts, label, new_branch, new_path, new_base, oracle, areas), label,
                                    project_name);
    // The fence about to be armed is on disk before the child exists: a start killed between the
    // spawn and the marker leaves a trace the guard report and the ghost sweep can name.
    std::string pending_repo;
    if (created) {
        // The same lookup, with the same fallback, as in `arm_and_delegate`; the two must agree,
        // or the record written here would not be the one cleared there.
        pending_repo = gitmerge::project_root_from_worktree(created->path).value_or(created->path);
        const std::string path = created->path;
        // The result is dropped on purpose of the flow: a pending record that cannot be written
        // does not stop the start.
        co_await run_blocking([&] { (void)guard::write_pending(pending_repo, path, areas); });
    }
    // Sent to the machine where the lead's session was found, which is why the child's folder has
    // to be a path on that machine.
    auto answer = co_await remote::call_service(cw->creds, cw->workspace, machine, "spawnSession", std::move(spawn_args));
    // A failed call and an answer without a usable id become one error, so a single branch handles
    // both.
    auto child = answer ? spawned_child_id(*answer) : Result<std::string>(std::unexpected(answer.error()));
    if (!child) {
        // No child was confirmed, so the pending record is withdrawn; left there, it would
        // announce a fence for a child the caller was told did not start.
        if (created) guard::clear_pending(pending_repo, created->path);
        co_return fail(child.error());
    }

    // 19-20: the commit guard and the issues (notes only).
    const std::string child_id = *child;
    const std::vector<CrewIssue> handed = *issues;
    // Comes before the brief is sent, so the marker and hook have been attempted by the time the
    // child is told to work. The lambda returns nothing; its failures have already been printed.
    co_await run_blocking([&] { arm_and_delegate(created, child_id, areas, declared_new, issue_root, handed, lead_id); });

    // 21: the brief, as a file, and the first turn pointing at it.
    auto delivered = co_await run_blocking([&] {
        return brief_delivered(created, base, child_dir, lead_id, brief, oracle, handed, areas, o.silent_on_stop);
    });
    for (const auto& n : delivered.notes) plat::print_err(fmt::format("Note: {}\n", n));
    // Normally the opening and a pointer to the file. If the file could not be written, `message`
    // is the whole charge, so the child still receives its instructions.
    Json record = remote::outbound_content(delivered.message);
    // A failed send does not undo the start: the session is running, so the lead is told to send
    // the brief again. A send that succeeded can still carry a caveat about its delivery.
    auto sent = co_await remote::send_chat_turn(cw->creds, cw->workspace, machine, child_id, std::move(record));
    if (!sent)
        plat::print_err(fmt::format("Note: could not send the brief ({}). The child has no instructions — re-send it.\n",
                              sent.error().message));
    else if (auto caveat = remote::delivery_caveat(sent->delivery))
        plat::print_err(fmt::format("Note: the brief was recorded but {}\n", *caveat));

    // 22-23: the report.
    std::string out = started_report(child_id, brief, created, base, child_dir, handed);
    // Stays null unless a `crew` object is read, and `describe_start_gate` takes null as "could
    // not be read back".
    Json read_back;
    // Without an oracle the gate text does not look at the record, so the extra call is saved.
    if (oracle) {
        Json meta = co_await get_meta(cw->creds, cw->workspace, machine, child_id);
        if (const Json* c = json_obj(meta, "crew")) read_back = *c;
    }
    out += describe_start_gate(oracle, o.no_worktree, child_id, read_back) + "\n";
    // Printed after every note, so the summary with the child's id and its gate ends the output.
    plat::print_out(out);
    co_return Result<void>{};
}

}  // namespace tarn::crew
