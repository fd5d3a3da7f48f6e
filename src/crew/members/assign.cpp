/*
 * Gives an existing feature child its next work: a new commit fence, backlog issues, a title and a
 * charge sent as a chat turn. feature_assign runs the steps in order and stops at a refusal,
 * except that a failed rename is only noted. For the fence it calls redraw_fence, which works on
 * the shared Ctx, tests the wanted areas against held work and siblings, writes the marker once
 * and compares what it reads back. The functions in the area namespace compute the sets and texts
 * for this. Completed steps are not rolled back when a later one fails.
 */
#include "crew/members/assign.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "crew/fence/bindings.hpp"
#include "crew/spawn/carryover.hpp"
#include "crew/fence/charge.hpp"
#include "crew/fence/cohabit.hpp"
#include "crew/git.hpp"
#include "crew/fence/grant.hpp"
#include "crew/members/handover.hpp"
#include "crew/spawn/kickoff.hpp"
#include "crew/fence/marker.hpp"
#include "crew/members/readers.hpp"
#include "crew/fence/rearm.hpp"
#include "crew/spawn/start.hpp"
#include "foundation/git.hpp"
#include "platform/files.hpp"
#include "remote/delivery.hpp"
#include "remote/fanout.hpp"
#include "remote/servicecall.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

namespace {

// Limits the file lists in the two widening texts; what lies beyond it is given as a count.
constexpr size_t kHeldListed = 20;
// Limits the rows of the overlap warning, while the sibling count in its heading is taken over all
// clashes.
constexpr size_t kClashesListed = 8;

std::string assign_joined(const std::vector<std::string>& v, std::string_view sep) { return fmt::format("{}", fmt::join(v, sep)); }

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::ranges::sort(v);
    return v;
}

bool exists_on_disk(std::string_view p) {
    std::error_code ec;
    // The error_code overload makes a path that cannot be examined count as absent instead of
    // throwing. A blank path is absent too.
    return !trim(p).empty() && fs::exists(fs::path(std::string(trim(p))), ec);
}

area::FenceOp area_op_of(FenceOp op) {
    switch (op) {
        case FenceOp::Add: return area::FenceOp::Add;
        case FenceOp::Remove: return area::FenceOp::Remove;
        case FenceOp::AddNew: return area::FenceOp::AddNew;
        // Replace leaves the switch and shares the final return, so the function has a result on
        // every path.
        case FenceOp::Replace: break;
    }
    return area::FenceOp::Replace;
}

// NotFenced and Unknown both come back as an empty list. A caller that must tell an unrestricted
// child from an unreadable marker has to look at the standing itself.
std::vector<std::string> fenced_areas(const AreaStanding& s) {
    if (const auto* f = std::get_if<AreaStanding::Fenced>(&s.v)) return f->areas;
    return {};
}

// Returns a reference into `j` or to one shared empty object, so callers can chain lookups without
// a null test. `j` must outlive the result.
const Json& obj_or_empty(const Json& j, std::string_view key) {
    static const Json empty = Json::object();
    const Json* o = json_obj(j, key);
    return o ? *o : empty;
}

}  // namespace

namespace guard {

AreaStanding area_standing(const fs::path& root, std::string_view child) {
    // The id becomes a file name under the marker directory, so it is checked before a path is
    // built from it.
    if (!usable_session_id(child))
        return {AreaStanding::Unknown{fmt::format("`{}` is not usable as a crew marker name", child)}};
    auto dir = marker_dir(root);
    if (!dir)
        return {AreaStanding::Unknown{fmt::format("the git common directory of {} could not be resolved", root.string())}};
    auto text = read_marker_file(*dir / std::string(child));
    // The read has two layers: an error means the marker could not be read, while a successful
    // read holding nothing means there is no marker. The first gives Unknown, the second
    // NotFenced.
    if (!text) return {AreaStanding::Unknown{fmt::format("its marker could not be read: {}", text.error().message)}};
    if (!*text) return {AreaStanding::NotFenced{}};
    auto parsed = parse_marker(child, **text);
    if (!parsed) return {AreaStanding::Unknown{"its marker does not parse"}};
    // A marker with no areas restricts nothing, so it counts as not fenced, just as a disarmed one
    // does.
    if (parsed->disarmed || parsed->areas.empty()) return {AreaStanding::NotFenced{}};
    return {AreaStanding::Fenced{parsed->areas}};
}

}  // namespace guard

// Picks the tree the globs are resolved against. The child's own worktree comes first because its
// files can differ from those in the root checkout; the root stands in when the worktree is blank
// or gone.
std::string fence_tree_for(std::string_view worktree, bool exists, std::string_view root) {
    if (!trim(worktree).empty() && exists) return std::string(trim(worktree));
    return std::string(root);
}

namespace recycle {

// Decides whether the child can take work now, needs a resume first, or is finished. The worktree
// is what decides for an archived child; the fence standing only adds a remark to the resume
// reason.
Reuse reuse(bool archived, std::string_view worktree, bool wt_exists, const AreaStanding& standing) {
    // A child that is not archived is ready whatever the other arguments say, so a missing
    // worktree is no refusal here.
    if (!archived) return {Reuse::Ready{}};
    const std::string wt(trim(worktree));
    if (wt.empty())
        return {Reuse::Refuse{"it is archived and recorded no worktree, so there is nothing for it to work in. Start a "
                              "new child with `tarn feature start`."}};
    if (!wt_exists)
        return {Reuse::Refuse{fmt::format("it is archived and its worktree {} no longer exists — `tarn feature merge` "
                                          "removed it, so this child is finished. Start a new one with `tarn feature "
                                          "start`.",
                                          wt)}};
    std::string note;
    if (const auto* f = std::get_if<AreaStanding::Fenced>(&standing.v); f && !f->areas.empty())
        note = fmt::format(" It owns an area ({}), so it was meant to be RECYCLED, not archived (#0508).",
                           assign_joined(f->areas, ", "));
    else if (const auto* u = std::get_if<AreaStanding::Unknown>(&standing.v))
        note = fmt::format(" (Whether it owns an area could not be read — {})", u->why);
    return {Reuse::Resume{fmt::format("it is archived, but its worktree {} is still there.{}", wt, note)}};
}

}  // namespace recycle

// Builds the patch for a rename. It carries the whole crew object with one key changed, so the
// role, branch and base branch travel along with the new title. Anything but an object is replaced
// by a fresh one.
Json renamed_metadata(const Json& crew, std::string_view title) {
    Json c = crew.is_object() ? crew : Json::object();
    c["feature"] = std::string(title);
    Json meta = Json::object();
    meta["customTitle"] = std::string(title);
    meta["crew"] = std::move(c);
    return meta;
}

namespace area {

// Gives back the additions alone, not the union: the in-flight paths that `areas` does not cover.
// redraw_fence either refuses on them or appends them.
std::vector<std::string> widen(const std::vector<std::string>& areas, const std::vector<std::string>& in_flight) {
    return outside_fence(areas, in_flight);
}

std::vector<Clash> overlaps(const std::vector<std::pair<std::string, std::vector<std::string>>>& others,
                            const std::vector<std::string>& areas) {
    std::vector<Clash> out;
    for (const auto& [sibling, globs] : others)
        for (const auto& g : globs)
            for (const auto& e : areas)
                if (g == e || glob_match(g, e) || glob_match(e, g)) out.push_back({sibling, g, e});
    return out;
}

std::optional<std::string> overlap_warning(const std::vector<Clash>& clashes) {
    if (clashes.empty()) return std::nullopt;
    // A set, because a sibling with three clashing globs is still one sibling in the heading.
    std::set<std::string> siblings;
    for (const auto& c : clashes) siblings.insert(c.sibling);
    std::string out = fmt::format("⚠ AREA OVERLAP — this fence is not disjoint from {} sibling(s) still holding one:\n",
                                  siblings.size());
    for (size_t i = 0; i < clashes.size() && i < kClashesListed; ++i)
        out += fmt::format("    {} claims `{}` vs your `{}`\n", clashes[i].sibling, clashes[i].glob, clashes[i].entry);
    out += "  Two children editing one file is caught by whoever rebases SECOND, as a conflict, after both\n"
           "  have spent their work. Narrow one of them, or accept it knowingly — this is a warning, not a refusal.\n"
           "  (Detector, not proof: it cannot decide glob intersection in general, so a clean result is not a guarantee "
           "of disjointness.)\n";
    return out;
}

std::vector<std::string> paths_of_holder(const std::vector<Collision>& binding, std::string_view holder) {
    std::vector<std::string> out;
    for (const auto& c : binding)
        if (c.holder == holder) out.push_back(c.path);
    return out;
}

// Compares by exact text. Collisions are recorded for concrete paths only, so a glob in the
// request stays in the remainder.
std::vector<std::string> remaining_request(const std::vector<std::string>& areas, const std::vector<Collision>& binding) {
    std::vector<std::string> out;
    for (const auto& a : areas)
        if (std::ranges::none_of(binding, [&](const Collision& c) { return c.path == a; })) out.push_back(a);
    return out;
}

// Builds the text for a request that is refused whole. It lists the collisions, offers the part of
// the request that would still apply, mentions the released ones, and ends with one remedy per
// holder. `binding` must not be empty; `released` is there for information and does not cause the
// refusal.
std::string collision_refusal(std::string_view lead, const std::vector<std::string>& areas,
                              const std::vector<Collision>& binding, const std::vector<Collision>& released) {
    std::string out = "❌ REFUSING to assign this area — NOTHING was assigned: not the fence, not the issues.\n\n";
    out += fmt::format("  {} of the {} path(s) you named fall inside a LIVE sibling's fence:\n", binding.size(),
                       areas.size());
    for (const auto& c : binding) {
        const char* dirt = c.dirty == Dirt::Yes  ? " and it has UNCOMMITTED CHANGES there right now"
                           : c.dirty == Dirt::No ? " (no uncommitted changes there)"
                                                 : " (whether it has uncommitted changes there is UNKNOWN)";
        out += fmt::format("      {}\n        held by {} — {}{}\n", c.path, c.holder, c.how, dirt);
    }
    const auto rest = remaining_request(areas, binding);
    // A narrower command is offered only when something is left. Joining an empty remainder would
    // print `--area ""`, which lifts the fence altogether.
    if (!rest.empty())
        out += fmt::format("\n  The other {} would apply as named. To take just those, re-run with exactly:\n      "
                           "--area \"{}\"\n",
                           rest.size(), assign_joined(rest, ","));
    else
        out += "\n  EVERY path you named collides, so there is no narrower fence to offer. Do NOT reach for\n  `--area "
               "\"\"` — that is not a narrowing, it is UNRESTRICTED: every path allowed. Narrow a\n  sibling first, or "
               "wait for one to finish.\n";
    std::vector<released::ReleasedCollision> freed;
    for (const auto& r : released) freed.push_back({r.path, r.holder, r.released});
    out += released::released_note(freed);
    out += "\n  Two children editing one file is caught by whoever rebases SECOND, as a conflict, after both\n  have "
           "spent their work (#0281). Resolve it deliberately:\n      tarn feature guard --path <PATH>   who holds it, "
           "is their copy dirty, and whether their work is discharged\n";
    // Holders are gathered once each in order of first appearance, so a sibling that holds three
    // of the paths gets one remedy naming all three.
    std::vector<std::string> holders;
    for (const auto& c : binding)
        if (std::ranges::find(holders, c.holder) == holders.end()) holders.push_back(c.holder);
    for (const auto& h : holders) {
        const auto paths = paths_of_holder(binding, h);
        // The search cannot come up empty, since `h` was taken from this same list, so the
        // iterator may be dereferenced.
        const auto it = std::ranges::find_if(binding, [&](const Collision& c) { return c.holder == h; });
        // The remedy depends on who leads the holder. The caller's own child can be narrowed
        // directly, another lead's child needs a message to that lead, and an unrecorded lead
        // leaves only the query command.
        if (it->lead && *it->lead == lead)
            out += fmt::format("      tarn feature assign {} --area …   — your own child; narrow it off {} (⚠ --area "
                               "REPLACES, it does not add)\n",
                               h, assign_joined(paths, ", "));
        else if (it->lead)
            out += fmt::format("      ⚠ {0} is lead {1}'s child, so `tarn feature assign {0}` would REFUSE you. Ask its "
                               "lead:\n        tarn session send {1} \"narrow {0} off {2}\"\n",
                               h, *it->lead, assign_joined(paths, ", "));
        else
            out += fmt::format("      ⚠ who leads {} is not recorded here, so narrowing it may refuse. `tarn feature "
                               "guard --path {}` names its worktree and its standing.\n",
                               h, paths.empty() ? "<PATH>" : paths.front());
    }
    out += "\n  This refuses only on CONCRETE paths. A glob that merely overlaps a sibling's is still a warning,\n  "
           "because sharing a subtree is sometimes what you meant.\n";
    return out;
}

// Puts the counts on the first line and the paths below it, as in "3 kept, +1 added" followed by
// one "+" row. Entries that were to be removed but were not in the fence get a "?" row and do not
// enter the counts.
std::string change_line(const FenceChange& c) {
    std::string out = fmt::format("{} kept", c.kept);
    if (!c.added.empty()) out += fmt::format(", +{} added", c.added.size());
    if (!c.removed.empty()) out += fmt::format(", -{} REMOVED", c.removed.size());
    for (const auto& a : c.added) out += fmt::format("\n      + {}", a);
    for (const auto& r : c.removed) out += fmt::format("\n      - {}   (this path is NO LONGER fenced to this child)", r);
    for (const auto& n : c.not_present)
        out += fmt::format("\n      ? {}   (asked to be removed, but it was not in the fence — nothing changed)", n);
    // An empty fence allows everything, so the first entry added to it takes permission away. The
    // change would otherwise read as a plain grant.
    if (c.was_unfenced)
        out += "\n\n  ⚠ THIS NARROWED THE CHILD. Its fence was EMPTY, which means UNRESTRICTED — every path\n    was "
               "allowed. Adding an entry takes it from `any path` to the list above, so `add` here\n    REMOVED "
               "permission rather than granting it. That is legitimate (it is how an unfenced child\n    gets its first "
               "fence) but it is the opposite of what the verb promises (#0697).";
    return out;
}

// Compares the fence asked for with the one read back and returns nothing when they agree. With a
// and b asked for and a and c stored, it reports b as missing and c as extra.
std::optional<std::string> write_mismatch(std::string_view child, const std::vector<std::string>& asked,
                                          const std::vector<std::string>& stored) {
    // Both sides are normalized before they are compared, so the same rules apply to each. The
    // binary searches below rely on the result being sorted.
    const auto a = normalized(asked), s = normalized(stored);
    if (a == s) return std::nullopt;
    std::string out = fmt::format(
        "THE FENCE DID NOT LAND. {}'s commit fence was written, but reading it back gives a different set than this "
        "assign asked for.\n  Nothing further was assigned, and the store is NOT what you typed — re-run the assign once "
        "the cause below is clear.\n",
        child);
    bool missing = false;
    for (const auto& e : a)
        if (!std::ranges::binary_search(s, e)) {
            out += fmt::format("      MISSING {}   (asked for, not in the store)\n", e);
            missing = true;
        }
    for (const auto& e : s)
        if (!std::ranges::binary_search(a, e)) out += fmt::format("      EXTRA   {}   (in the store, not asked for)\n", e);
    // The explanation about dropped entries fits missing rows only, so a result with nothing but
    // extra entries goes without it.
    if (missing)
        out += "  An entry that trims to empty, or that carries a newline, is DROPPED by the writer on purpose\n  (a "
               "glob with a newline would forge an extra marker line). That is the likeliest cause of a\n  MISSING row, "
               "and it is reported rather than hidden: the fence you believe you granted is not\n  the fence the hook "
               "will enforce.\n";
    out += fmt::format("  Read the store directly with:  tarn feature guard --path <PATH>\n  (It is one of three readers "
                       "that agree with each other; this receipt is now the fourth.)\n  Child: {}",
                       child);
    return out;
}

}  // namespace area

std::string exact_area_refusal(std::string_view child, std::string_view brief) {
    // The brief is quoted back because globs typed after a switch that takes no value end up
    // there, and the caller would otherwise not see where they went.
    std::string note;
    if (!trim(brief).empty())
        note = fmt::format("  ⚠ `--exact-area` is a BOOLEAN modifier of `--area`, so the text you gave it was NOT read "
                           "as globs.\n      It was taken as this child's BRIEF:\n        {}\n",
                           trim(brief));
    return fmt::format("--exact-area has nothing to be exact ABOUT: no --area was given, so there are no globs whose "
                       "widening it could refuse.\n  Exactness is a property of a fence you are DRAWING, not a fence in "
                       "itself. Give both:\n    tarn feature assign {} --area \"<glob>,<glob>\" --exact-area\n{}  "
                       "Nothing was assigned.",
                       child, note);
}

// `added` holds the files the new fence would reject, `on` the branch or base they were found on,
// and `measured` describes the base of that comparison. With 23 files it lists 20 and then "… and
// 3 more".
std::string exact_widen_refusal(const std::vector<std::string>& added, std::string_view on, std::string_view measured,
                                std::string_view child, const std::vector<std::string>& areas) {
    std::string out = fmt::format("REFUSING this --area under --exact-area: it would reject {} file(s) the child is "
                                  "ALREADY holding on `{}`.\n  measured against {}\n\n",
                                  added.size(), on, measured);
    for (size_t i = 0; i < added.size() && i < kHeldListed; ++i) out += fmt::format("      {}\n", added[i]);
    if (added.size() > kHeldListed) out += fmt::format("      … and {} more\n", added.size() - kHeldListed);
    out += fmt::format(
        "\n  The fence is enforced at COMMIT time, so arming this would refuse the child's next commit\n  on work it has "
        "already done — and the refusal would land on the CHILD, reading as a guard fault.\n\n  Drop --exact-area to "
        "arm your globs PLUS those {} path(s), which is the default:\n    tarn feature assign {} --area \"{}\"\n\n  ⚠ "
        "That command is the UNION — your grant is the first part of it. Do not replace it with\n  the in-flight list "
        "alone; that would fence the child to its current dirty files and drop\n  every glob you just decided to give "
        "it.\n",
        added.size(), child, assign_joined(areas, ","));
    return out;
}

// `globs` is the size of the fence before the widening, so the caller has to print this before it
// appends the paths.
std::string widen_notice(const std::vector<std::string>& added, size_t globs) {
    std::string out = fmt::format("Area: + {} path(s) the child is already holding, added to your {} glob(s) so the "
                                  "fence cannot reject work already done (#0592):\n",
                                  added.size(), globs);
    for (size_t i = 0; i < added.size() && i < kHeldListed; ++i) out += fmt::format("    {}\n", added[i]);
    if (added.size() > kHeldListed) out += fmt::format("    … and {} more\n", added.size() - kHeldListed);
    out += "  Use --exact-area to refuse instead of widening.\n";
    return out;
}

namespace {

// Everything the steps share, owned by the one running call.
struct Ctx {
    AssignOpts o;
    // `worktree` may be blank or no longer on disk; `fence_tree` is the tree that globs are
    // resolved in, either that worktree or the root.
    std::string lead_id, child_id, machine, parent, branch, worktree, base, fence_tree;
    fs::path root;
    Json crew = Json::object();
    // The session rows by machine, listed once per call and reused to look up a sibling's lead
    // without another round trip.
    std::vector<std::pair<std::string, std::vector<Json>>> by_machine;
    // Stays unknown until the listing from the machines has been read.
    Membership membership = Membership::unknown();
    // `fence_before` is the sorted fence found at the start and is not changed afterwards. `areas`
    // starts as the same set and becomes the new fence during a re-draw.
    std::vector<std::string> fence_before, areas;
    HandedOver handed;
};

// Finds who leads a session. The first row with the id settles it, even if that row names no lead.
// An absent or blank parent gives nothing, which the collision text reports as not recorded.
std::optional<std::string> lead_of_session(const std::vector<std::pair<std::string, std::vector<Json>>>& by_machine,
                                           std::string_view id) {
    for (const auto& [m, rows] : by_machine)
        for (const auto& row : rows) {
            if (json_str(row, "sessionId").value_or("") != id) continue;
            // The parent in the metadata is preferred; the one on the row itself is read when the
            // metadata has none.
            auto p = json_str(obj_or_empty(row, "metadata"), "parentSessionId");
            if (!p) p = json_str(row, "parentSessionId");
            if (p && !trim(*p).empty()) return std::string(trim(*p));
            return std::nullopt;
        }
    return std::nullopt;
}

// Asks git about this one path in the holder's worktree. No output means no changes; a blank
// worktree or a failed git run gives Unknown, so a failure is not passed off as a clean copy.
area::Dirt dirty_paths_in(const std::string& worktree, const std::string& path) {
    if (trim(worktree).empty()) return area::Dirt::Unknown;
    auto st = gitmerge::git(worktree, status_args({"--", path}));
    if (!st) return area::Dirt::Unknown;
    return trim(*st).empty() ? area::Dirt::No : area::Dirt::Yes;
}

// The declarations still in the fence that still match nothing in the tree.
std::vector<std::string> still_unborn(const std::vector<std::string>& areas, const area::TreeRead& tree,
                                      const std::vector<std::string>& typed_new, const std::vector<std::string>& before) {
    // The results are matched to `areas` by index, and the loop below is bounded by both sizes.
    const auto resolved = area::resolve_in(areas, tree);
    std::vector<std::string> out;
    auto consider = [&](const std::string& d) {
        if (std::ranges::find(out, d) != out.end()) return;
        // A declaration survives while it is still an entry of the fence and matches no file. Once
        // the file exists, its match count is no longer 0 and the declaration lapses.
        for (size_t i = 0; i < areas.size() && i < resolved.size(); ++i)
            if (areas[i] == d && resolved[i].matched == 0) out.push_back(d);
    };
    // Newly typed declarations are considered before the earlier ones, and a path found in both
    // lists is kept once.
    for (const auto& d : typed_new) consider(d);
    for (const auto& d : before) consider(d);
    return out;
}

// The fence re-draw: refusals first, then the one marker write, then the read-back receipt.
Result<void> redraw_fence(Ctx& c) {
    const auto& o = c.o;
    if (o.exact_area && !o.area) return fail(exact_area_refusal(c.child_id, o.extra));
    // Only the add-new operation declares its entries as paths that need not exist yet. The other
    // operations declare nothing new and lean on earlier declarations.
    const std::vector<std::string> typed_new = o.area_op == FenceOp::AddNew ? parse_areas(o.area) : std::vector<std::string>{};
    // Read before the marker is rewritten below, so that declarations made by an earlier assign
    // can be carried over.
    const std::vector<std::string> unborn_before = guard::unborn_of(c.root, c.child_id);
    std::optional<area::FenceChange> requested;
    std::string grant;
    if (o.area) {
        // The operation is applied to the fence found at the start, so for an add or a remove
        // `c.areas` becomes the complete resulting fence and not just the typed entries.
        requested = area::change(c.fence_before, area_op_of(o.area_op), parse_areas(o.area));
        c.areas = requested->areas;
        // This check comes before the held files are added, so a refusal is about the fence that
        // was asked for and not about paths put in on the child's behalf.
        auto g = check_area_grant(c.fence_tree, c.areas, typed_new, unborn_before);
        if (!g) return fail(g.error());
        grant = *g;
        // Collects what the child is already working on, measured from its base. The fence acts at
        // commit time, so leaving these paths out would block work that is already done.
        const auto flight = area::in_flight_resolved(c.worktree, c.base);
        const auto added = area::widen(c.areas, flight.paths);
        if (!added.empty()) {
            if (o.exact_area)
                return fail(exact_widen_refusal(added, c.branch.empty() ? c.base : c.branch, flight.base.describe(),
                                                c.child_id, c.areas));
            // Printed before the loop appends anything, so the size given is still that of the
            // requested fence.
            plat::print_err(widen_notice(added, c.areas.size()));
            for (const auto& p : added)
                if (std::ranges::find(c.areas, p) == c.areas.end()) c.areas.push_back(p);
        }
        reconcile_fences(c.root, guard::armed(c.root), c.membership, false);
        // Read after the reconcile, which works on the same markers, so the collision tests use
        // the roster as the reconcile left it.
        const auto armed_now = guard::armed(c.root);
        std::vector<std::pair<std::string, std::vector<std::string>>> others;
        for (const auto& owner : ownership::owners(armed_now, c.membership))
            if (owner.session_id != c.child_id && owner.holds() && !owner.areas.empty())
                others.emplace_back(owner.session_id, owner.areas);
        std::vector<area::Collision> binding, released;
        for (const auto& path : c.areas) {
            // Only concrete paths can cause a refusal. Globs get the overlap warning further down,
            // because two globs that meet may be a deliberate sharing of a subtree.
            if (!area::is_concrete(path)) continue;
            for (const auto& h : guard::holders_of_path(armed_now, path)) {
                if (h.session_id == c.child_id) continue;
                // The path is checked for changes in the holder's worktree, not in this child's,
                // since the question is what the sibling would lose.
                area::Collision row{path, h.session_id, h.why(path), dirty_paths_in(h.worktree, path),
                                    lead_of_session(c.by_machine, h.session_id), std::nullopt};
                const auto d = area::released::discharge_of(c.root, h.worktree, h.session_id, "main");
                // A holder whose work is discharged no longer blocks the path. The row is kept so
                // the caller is told about it, while the rest become grounds for refusal.
                if (d.released()) {
                    row.released = d.line();
                    released.push_back(std::move(row));
                } else {
                    binding.push_back(std::move(row));
                }
            }
        }
        // Refused after all paths have been looked at, so one answer names every collision, and
        // before the marker is touched, so the old fence still stands.
        if (!binding.empty()) return fail(area::collision_refusal(c.lead_id, c.areas, binding, released));
        if (!released.empty()) {
            std::vector<area::released::ReleasedCollision> freed;
            for (const auto& r : released) freed.push_back({r.path, r.holder, r.released});
            plat::print_err(area::released::released_note(freed));
        }
        // Covers the widened fence, held files included. It prints a warning and the assign goes
        // on.
        if (auto w = area::overlap_warning(area::overlaps(others, c.areas))) plat::print_err(*w);
    }
    // Tested after the new areas are known, so --strict-area works without --area on a child that
    // already has a fence, and is refused when the resulting fence is empty.
    if (o.strict_area && c.areas.empty())
        return failf("--strict-area has nothing to be strict ABOUT: {0} has no area, so every path is already "
                     "allowed.\n  Strictness is a property of a fence, not a fence in itself. Give both:\n    tarn "
                     "feature assign {0} --area \"<glob>,<glob>\" --strict-area\n  Nothing was assigned.",
                     c.child_id);
    const auto unborn_now = still_unborn(c.areas, area::read_tree(c.fence_tree), typed_new, unborn_before);
    // The one write of the fence itself, placed after the refusals above. A call with
    // --strict-area alone comes here too and writes the existing areas again with the strict
    // setting.
    if (auto w = guard::arm_child_declaring(c.root, c.child_id, c.worktree, c.areas, o.strict_area, unborn_now); !w)
        return failf("could not rewrite the commit fence for {}: {}\nNothing was assigned.", c.child_id,
                     w.error().message);
    // Done only after the write succeeded, so a failed write leaves the pending record as it was.
    guard::clear_pending(c.root, c.worktree);

    // The write's own success is not taken as proof. The roster is read back and three results are
    // told apart: no rows at all, rows but none for this child, and a row whose areas differ from
    // those asked for.
    const auto roster = guard::armed(c.root);
    if (roster.empty())
        return failf(
            "THE FENCE CANNOT BE CONFIRMED. The marker for {} was written successfully, but reading the crew roster back "
            "gives NO rows at all.\n  That is not \"nothing is armed\": the roster reader is fail-open, so an unreadable "
            "marker directory and an empty one are the same answer. One line after a write that returned OK, an empty "
            "roster means the READ failed.\n  Nothing further was assigned. The fence may or may not be in force — check "
            "it with:\n    tarn feature guard --path <PATH>\n  If that also comes back empty, the marker directory under "
            "`.git` is unreadable.",
            c.child_id);
    const auto row = std::ranges::find_if(roster, [&](const guard::ArmedChild& a) { return a.session_id == c.child_id; });
    if (row == roster.end()) {
        std::string out = fmt::format("THE FENCE WENT SOMEWHERE ELSE. The marker for {} was written successfully, but no "
                                      "row in the crew roster carries that id.\n  Nothing further was assigned.\n",
                                      c.child_id);
        std::vector<std::string> same;
        // Looks for the same worktree under another id, which separates a fence written under the
        // wrong name from a write and a read that used different directories.
        for (const auto& a : roster)
            if (trim(a.worktree) == trim(c.worktree)) same.push_back(a.session_id);
        if (!same.empty()) {
            out += "  These rows name the SAME worktree under a DIFFERENT id:\n";
            for (const auto& s : same) out += fmt::format("      {}\n", s);
            out += "  So the fence exists and is fenced to the wrong id. Re-running this assign will write the same "
                   "wrong id again; fix the id first.\n";
        } else {
            out += "  No other row names this child's worktree either, so the write and the read are not looking at the "
                   "same marker directory — the usual cause is being run from a different checkout than the one holding "
                   "the crew markers.\n";
        }
        out += fmt::format("  Child as this assign spelled it: {}", c.child_id);
        return fail(out);
    }
    const auto stored = row->areas;
    if (auto m = area::write_mismatch(c.child_id, c.areas, stored)) return fail(*m);
    if (requested) {
        // The receipt is computed from the stored fence, so it includes the widened paths. If the
        // fence held a, the request added b and the child was already holding c, it shows 1 kept
        // and 2 added, where the request alone would show 1 added.
        auto landed = area::change(c.fence_before, area::FenceOp::Replace, stored);
        // Comparing two fences cannot show which removals were asked for in vain, so that list is
        // taken from the request.
        landed.not_present = requested->not_present;
        // A child that had no fence and still has none was not narrowed, so the notice about
        // narrowing is held back when nothing is stored.
        landed.was_unfenced = requested->was_unfenced && !stored.empty();
        plat::print_err(fmt::format("  fence: {}\n", area::change_line(landed)));
    }
    std::string line = "unrestricted";
    if (!stored.empty()) {
        auto g = check_area_grant(c.fence_tree, stored, typed_new, unborn_before);
        // The fence is already written at this point, so a failed check here does not fail the
        // assign; the text from the first check is shown instead.
        line = g ? *g : grant;
    }
    plat::print_out(fmt::format("Area:   {}{}\n", line, row->strict ? " — STRICT: any path outside it is refused (#0568)" : ""));
    return {};
}

}  // namespace

// Runs the whole assign as a coroutine. The options are taken by value because they are used after
// suspensions. A fence written in step 11 stays in place when the issues are refused in step 12 or
// the turn fails in step 14.
boost::asio::awaitable<Result<void>> feature_assign(AssignOpts o) {
    // 1: something to assign.
    if (o.issue_ids.empty() && !o.area && !o.strict_area && trim(o.extra).empty())
        co_return failf("Nothing to assign. Give at least one of:\n  --issue <id>        the backlog item this child "
                        "takes next (repeatable)\n  --area \"<glob>,…\"   re-draw the paths it may commit\n  "
                        "--strict-area       refuse ANY path outside that area, not just a contested one\n  \"<text>\"    "
                        "        a brief, when the work is not a backlog issue");
    // 2-3: the lead, the child and the crew as every machine lists it.
    auto lead = require_lead(o.lead);
    if (!lead) co_return fail(lead.error());
    auto cw = co_await remote::creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto machines = co_await remote::discover_machine_services(cw->creds, cw->workspace);
    if (!machines) co_return fail(machines.error());
    auto found = co_await remote::resolve_session(cw->creds, cw->workspace, *machines, o.child_ref);
    if (!found) co_return fail(found.error());
    // The marker work goes to the blocking pool. Capturing by reference holds because this frame
    // waits for the result before it moves on.
    if (auto armed = co_await run_blocking([&] { return arm_if_unarmed(found->second); }))
        plat::print_err(*armed + "\n");
    auto answers = co_await remote::list_sessions_fanout(cw->creds, cw->workspace, *machines);
    auto split = remote::split_fanout(std::move(answers));

    auto c = std::make_shared<Ctx>();
    c->o = o;
    c->lead_id = *lead;
    c->machine = found->first;
    c->by_machine = split.by_machine;
    // The number of machines and the unreachable ones are passed along with the rows, because a
    // session missing from a partial listing is not proof that it is gone.
    c->membership = membership_from(machines->size(), split.by_machine, split.unreachable).membership;
    // 4-6: who the child is, and whose.
    const Json& row = found->second;
    // The reference as typed stands in when the row carries no id.
    c->child_id = json_str(row, "sessionId").value_or(o.child_ref);
    const Json meta = obj_or_empty(row, "metadata");
    c->crew = obj_or_empty(meta, "crew");
    c->parent = json_str(meta, "parentSessionId").value_or("");
    const bool archived = meta.contains("archived") && meta["archived"].is_boolean() && meta["archived"].get<bool>();
    if (json_str(c->crew, "role").value_or("") != "feature") co_return failf("{} is not a crew feature child.", c->child_id);
    // Refuses on a known mismatch only; a child with no recorded parent goes on.
    if (!c->parent.empty() && !c->lead_id.empty() && c->parent != c->lead_id)
        co_return failf("{} is a feature child of lead {}, not of you ({}).", c->child_id, c->parent, c->lead_id);
    // 7: where it works.
    std::error_code ec;
    // The markers read and written below belong to the checkout the command is run from.
    c->root = project_root_of(fs::current_path(ec));
    c->branch = json_str(c->crew, "branch").value_or("");
    c->worktree = childmode::child_directory(c->crew, json_str(meta, "path").value_or(""));
    c->base = base_of_child(json_str(c->crew, "baseBranch"));
    // 8: nobody else standing in its tree.
    {
        // The child itself is excluded, so only other armed sessions parked in its tree can cause
        // a refusal. This comes before the resume, so a refused child is not woken.
        auto holders = cohabit::parked_in(guard::armed(c->root), c->worktree, c->child_id);
        if (auto refusal = cohabit::grant_refusal(holders, c->worktree))
            co_return failf("child {} cannot take this: {}", c->child_id, *refusal);
    }
    // 9: an archived child with its worktree is resumed first.
    const bool wt_exists = exists_on_disk(c->worktree);
    // Read once before anything changes. The same answer feeds the reuse decision and the fence
    // that the re-draw starts from.
    const AreaStanding standing = guard::area_standing(c->root, c->child_id);
    c->fence_tree = fence_tree_for(c->worktree, wt_exists, c->root.string());
    const Reuse reuse = recycle::reuse(archived, c->worktree, wt_exists, standing);
    if (const auto* r = std::get_if<Reuse::Refuse>(&reuse.v))
        co_return failf("child {} cannot take this: {}", c->child_id, r->reason);
    if (const auto* r = std::get_if<Reuse::Resume>(&reuse.v)) {
        plat::print_out(fmt::format("Resume: child {} — {}\n", c->child_id, r->reason));
        // The resume comes before the fence and the issues, so when it fails there is no
        // assignment to take back.
        auto resumed = co_await remote::session_rpc(cw->creds, cw->workspace, c->machine, c->child_id, "resumeSession",
                                                    Json::object());
        if (!resumed)
            co_return failf("child {0} is archived and could not be resumed: {1}\nNothing was assigned. Try `tarn "
                            "session resume {0}` directly.",
                            c->child_id, resumed.error().message);
        plat::print_out("Resume: resumed — it is assignable again.\n");
    }
    // 10-11: the fence.
    c->fence_before = sorted(fenced_areas(standing));
    c->areas = fenced_areas(standing);
    // --exact-area leads here even without --area, so that redraw_fence can refuse it with its own
    // text. Without any of the three options the marker is not rewritten by this step.
    if (o.area || o.strict_area || o.exact_area)
        if (auto f = redraw_fence(*c); !f) co_return fail(f.error());
    // 12: the issues.
    {
        // The issues follow the fence, so a fence refusal leaves them undelegated, as its message
        // says.
        HandOverInput in{c->root, c->child_id, c->lead_id, c->branch, c->base, c->membership, o.issue_ids, o.retake};
        auto h = hand_over(in);
        if (!h) co_return fail(h.error());
        c->handed = std::move(*h);
    }
    // 13: the new title.
    const std::optional<std::string> first_title =
        c->handed.batch.empty() ? std::nullopt : std::optional<std::string>(c->handed.batch.front().title);
    const bool blank_name = !o.name || trim(*o.name).empty();
    // A new title needs a source: a typed name, the first issue's title or the brief. An assign
    // that only changes the fence leaves the title alone.
    if (!blank_name || (first_title && !trim(*first_title).empty()) || !trim(o.extra).empty()) {
        const std::string title = derive_label(o.name, first_title, o.extra);
        Json args = Json::array({c->child_id, "updateMetadata", Json{{"newMetadata", renamed_metadata(c->crew, title)}}});
        auto answer = co_await remote::call_service(cw->creds, cw->workspace, c->machine, "sessionRPC", std::move(args));
        std::optional<std::string> failed;
        // Three kinds of failure are told apart: the call itself failed, the answer carries an
        // error text, or it says success is false. An answer with neither field counts as done.
        if (!answer) failed = answer.error().message;
        else if (auto e = json_str(*answer, "error")) failed = *e;
        else if (answer->is_object() && answer->contains("success") && (*answer)["success"].is_boolean() &&
                 !(*answer)["success"].get<bool>())
            failed = "the session Doc refused the patch";
        if (!failed) plat::print_out(fmt::format("Title: {}\n", title));
        else
            plat::print_err(fmt::format("Note: the assignment landed but the child could NOT be renamed: {}\n  It still shows its "
                             "previous title in `tarn session list`. Retry with:\n    tarn feature assign {} --name "
                             "\"{}\"\n",
                             *failed, c->child_id, title));
    }
    // 14: what became of the branch, the charge and the turn that points at it.
    const std::string wt = c->worktree, base = c->base;
    // The worktree and base are copied into the closure, so the work on the blocking pool does not
    // depend on the shared context.
    auto check = [wt, base] { return recycle::carry_over(wt, base); };
    WorkOnBase work = co_await run_blocking(std::move(check));
    plat::print_out(fmt::format("Branch: {}\n", recycle::lead_line(c->branch, work, c->base)));
    // Uses the areas as they stand after any widening, so the charge names the fence the child
    // will meet when it commits.
    recycle::ChargeInput charge{c->lead_id, c->base, o.extra, work, c->handed.batch, c->areas};
    const childmode::Kickoff kickoff{"", recycle::charge_text(charge, box_ceiling())};
    // Delivery into the worktree comes before the turn, because the message it returns is what the
    // turn carries. Its notes are printed and do not stop the assign.
    const auto delivered = kickoff.deliver(c->worktree, stophook::Armed{});
    for (const auto& n : delivered.notes) plat::print_err(fmt::format("Note: {}\n", n));
    auto sent = co_await remote::send_chat_turn(cw->creds, cw->workspace, c->machine, c->child_id,
                                                remote::outbound_content(delivered.message));
    // By now the issues are delegated although the child has not been told, so the refusal is
    // given that list to account for them.
    if (!sent) co_return fail(recycle::untold_refusal(sent.error().message, c->handed.delegated));
    if (auto caveat = remote::delivery_caveat(sent->delivery))
        plat::print_err(fmt::format("Note: the assignment was recorded but {}\n", *caveat));
    // 15: the closing lines, from the store.
    const auto now = sorted(fenced_areas(guard::area_standing(c->root, c->child_id)));
    std::string fence = "UNRESTRICTED — every path in the tree may be committed";
    // The remark about an unchanged fence also appears when the assign did not touch the fence,
    // for example when only issues were given.
    if (!now.empty())
        fence = fmt::format("{} path(s) stored{}", now.size(), now == c->fence_before ? " — UNCHANGED by this assign" : "");
    std::string issues, on;
    if (!c->handed.batch.empty())
        issues = fmt::format(" — issue{} {}", c->handed.batch.size() > 1 ? "s" : "", issue_ids_line(c->handed.batch));
    if (!trim(c->branch).empty()) on = fmt::format(" on {}", c->branch);
    plat::print_out(fmt::format("Fence:  {}\n✅ Assigned to child {}{}{}.\n", fence, c->child_id, issues, on));
    co_return Result<void>{};
}

}  // namespace tarn::crew
