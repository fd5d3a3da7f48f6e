/*
 * Chooses the working tree in which a close runs its cited evidence, then runs the items there and
 * turns the outcome into a refusal or into blocks for the record. The gate at the end parses the
 * flags, asks the selector for one tree, and may run the items as a prepass that spares the
 * issue's stored verify command; a result from that prepass is reused further down, so no item
 * runs twice. The selector works from git's worktree list, ancestry checks, crew children and
 * admission-token holders, and prefers a tree with a warm build directory. Its answer is either a
 * tree with a statement about containment or a refusal text, and callers must handle both. Notices
 * go to stderr along the way, while lasting text goes back in the answer.
 */
#include "issue/closing/evidencetree.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "crew/fence/cohabit.hpp"
#include "crew/git.hpp"
#include "crew/fence/marker.hpp"
#include "foundation/config.hpp"
#include "issue/closing/agentverify.hpp"
#include "issue/command.hpp"
#include "issue/closing/evidence.hpp"
#include "issue/tracking/gitfacts.hpp"
#include "issue/verbs.hpp"

namespace tarn::issue {

namespace fs = std::filesystem;

namespace {

// One worktree as git lists it. A detached worktree has no branch line in the listing, so branch
// stays empty there, and head stays empty when no HEAD line was given.
struct EtEntry {
    std::string path;
    std::optional<std::string> head, branch;
};

// Reads git's porcelain listing as a small state machine: a worktree line opens an entry and the
// lines after it fill in the last one opened. Attribute lines before the first entry are skipped,
// since out.back() needs an element. A failed git call gives an empty list, which the selector
// later reports as no worktrees listed.
std::vector<EtEntry> et_worktrees(const fs::path& root) {
    std::vector<EtEntry> out;
    auto text = crew::git_quiet(root, {"worktree", "list", "--porcelain"});
    if (!text) return out;
    for (const auto& line : split(*text, '\n')) {
        // The prefix with its space is nine characters, so the rest of the line is taken whole and
        // a path containing spaces survives.
        if (line.starts_with("worktree ")) out.push_back({line.substr(9), {}, {}});
        else if (out.empty()) continue;
        else if (line.starts_with("HEAD ")) out.back().head = line.substr(5);
        else if (line.starts_with("branch ")) {
            std::string b = line.substr(7);
            // Strips the eleven characters of the ref prefix, so refs/heads/fix/a becomes fix/a
            // and can be compared directly with the recorded fix branch, which is a short name.
            if (b.starts_with("refs/heads/")) b.erase(0, 11);
            out.back().branch = b;
        }
    }
    return out;
}

// Git may still list a worktree whose directory has been deleted. The error_code overload makes a
// missing or unreadable path answer false instead of throwing.
bool et_is_dir(const std::string& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// An unset variable and a blank one both give an empty string, which et_foreign_reasons takes to
// mean that no session can claim ownership.
std::string et_current_session() {
    const char* v = std::getenv("TARNKIT_SESSION_ID");
    return v ? std::string(trim(v)) : std::string();
}

// Resolves symlinks and dot segments so that two spellings of one directory compare equal. A path
// that cannot be resolved, for instance because it no longer exists, falls back to crew::tree_key.
std::string et_canon(std::string_view p) {
    std::error_code ec;
    auto c = fs::canonical(fs::path(std::string(trim(p))), ec);
    return ec ? crew::tree_key(p) : c.string();
}

// Why a contained tree is somebody else's: empty when it is ours or nobody's.
std::string et_foreign_reasons(const std::string& tree, const std::vector<crew::guard::ArmedChild>& children,
                               const std::vector<LeaseHolder>& gates, const std::string& session) {
    const std::string key = et_canon(tree);
    // A blank worktree field matches nothing, so a child or gate that recorded no path cannot make
    // a tree look owned.
    auto same = [&](const std::string& other) { return !trim(other).empty() && et_canon(other) == key; };
    // Ownership is settled before any reason is collected: if the current session has a child or a
    // gate in this tree, the answer is empty even when another session is in it too. The blank
    // session must be ruled out first, or it would match gates that recorded no session.
    if (!session.empty() &&
        (std::ranges::any_of(children, [&](const auto& c) { return c.session_id == session && same(c.worktree); }) ||
         std::ranges::any_of(gates, [&](const auto& g) { return trim(g.session) == session && same(g.worktree); })))
        return {};
    // At most one reason of each kind is kept, since a single match already excludes the tree. A
    // child counts only while still_standing holds. With no match the join yields an empty string,
    // which the selector reads as permission to use the tree.
    std::vector<std::string> reasons;
    for (const auto& c : children)
        if (crew::guard::still_standing(c) && same(c.worktree)) {
            reasons.push_back(fmt::format("it is crew child {}'s worktree", c.session_id));
            break;
        }
    for (const auto& g : gates)
        if (same(g.worktree)) {
            reasons.push_back(fmt::format("a landing gate holds an admission token in it RIGHT NOW (pid {}{})", g.pid,
                                          trim(g.session).empty() ? std::string() : ", session " + g.session));
            break;
        }
    return fmt::format("{}", fmt::join(reasons, ", and "));
}

// Takes a fresh reading at each call. The selector uses one taken at the root for its gate list
// and another at the chosen tree for the cost note, because free space depends on the volume.
PressureReading et_pressure(const fs::path& at) {
    return memory_pressure_probe(at, home_dir(), static_cast<uint64_t>(unix_now_secs()));
}

}  // namespace

// Builds the notice about what a check in this tree will cost. It only formats the reading it is
// given; the one thing it looks up itself is whether the build directory exists. The cold and
// level fields carry the same facts for callers that need to decide rather than print.
TreeCost tree_cost_note(const fs::path& tree, const PressureReading& reading) {
    TreeCost cost;
    cost.cold = !tree_is_warm(tree);
    cost.level = reading.level;
    // Dividing by 2^30 gives GiB, so 1610612736 free bytes print as 1.5 GiB. An absent reading is
    // stated as unreadable rather than shown as zero.
    const std::string space = reading.free_bytes
                                  ? fmt::format("{:.1f} GiB free on that volume", double(*reading.free_bytes) / double(1ull << 30))
                                  : std::string("free space could not be read");
    std::string gates;
    if (!reading.gates.empty()) {
        std::vector<std::string> where;
        // A gate that recorded no worktree is shown by its name, so the list has an entry for each
        // gate counted.
        for (const auto& g : reading.gates) where.push_back(trim(g.worktree).empty() ? g.name : g.worktree);
        gates = fmt::format("\n  ⚠ {} landing gate(s) hold an admission token RIGHT NOW ({}). This check takes no "
                            "lease, so it compiles BESIDE a gate that believes it holds the only slot — and that gate is "
                            "somebody's merge verdict.",
                            reading.gates.size(), fmt::join(where, ", "));
    }
    const std::string_view level = pressure_level_name(reading.level);
    cost.note = cost.cold ? fmt::format("  ⚠ COLD: that tree has NO `connector/target`, so a cargo-shaped check there is "
                                        "a FULL BUILD of the crate — several GiB and 10+ minutes, spent before the first "
                                        "assertion runs. {}. box: {}{}",
                                        space, level, gates)
                          : fmt::format("  That tree has a warm `connector/target` — {}. box: {}{}", space, level, gates);
    return cost;
}

// Tells whether text names the given tree. The caller passes the tree twice, as spelled in a and
// already canonical in canonical_b; this function canonicalises only text, so an unresolved
// canonical_b would miss matches through symlinks. Blank text matches nothing.
bool same_tree(const fs::path& a, const fs::path& canonical_b, std::string_view text) {
    // Trailing slashes go before the comparison because fs::path treats /w/a/ and /w/a as
    // different. The size check keeps a bare / intact.
    std::string_view t = trim(text);
    while (t.size() > 1 && t.back() == '/') t.remove_suffix(1);
    if (t.empty()) return false;
    // An exact match on the spelling needs no filesystem access and also holds for a directory
    // that does not exist.
    if (fs::path(std::string(t)) == a) return true;
    std::error_code ec;
    const fs::path c = fs::canonical(fs::path(std::string(t)), ec);
    // When text cannot be resolved, it is compared as written instead of being rejected.
    return (ec ? fs::path(std::string(t)) : c) == canonical_b;
}

// Decides whether a gate-class verify should move from the chosen tree to the one the command was
// invoked from, returning that tree and the notice to print. It does no lookups, so the result
// depends on the arguments alone. With 3 dirty files in the chosen tree and a clean, readable
// invoking tree that contains the fix, it moves; with 0 dirty files in the chosen tree, it stays.
std::optional<std::pair<std::string, std::string>> gate_verify_relocation(std::string_view chosen,
                                                                          std::optional<uint32_t> chosen_dirty,
                                                                          std::string_view invoking,
                                                                          bool invoking_readable,
                                                                          uint32_t invoking_dirty,
                                                                          bool invoking_contains_fix) {
    if (invoking.empty() || invoking == chosen || !invoking_contains_fix || !invoking_readable || invoking_dirty > 0)
        return std::nullopt;
    // Only a chosen tree known to be clean keeps the run. An absent count means its state could
    // not be read, and that is treated like a dirty tree.
    if (chosen_dirty && *chosen_dirty == 0) return std::nullopt;
    const std::string state = chosen_dirty ? fmt::format("has {} uncommitted file(s)", *chosen_dirty)
                                           : std::string("cannot be read for uncommitted work");
    return std::pair{std::string(invoking),
                     fmt::format("running this gate-class verify in {0} and NOT in {1}: both contain the fix, but {1} "
                                 "{2}, and a suite compiled over a tree that is being edited is measuring something "
                                 "that no longer exists (#0819). The invoking worktree is clean and contains the fix, "
                                 "so it answers the same question about a tree that will still be there when the run "
                                 "ends.",
                                 invoking, chosen, state)};
}

// Warm means that connector/target exists as a real directory. lstat does not follow links, so a
// symlink in that place counts as cold, even one that points to a directory. An error also counts
// as cold.
bool tree_is_warm(const fs::path& tree) {
    struct stat st {};
    const std::string p = (tree / "connector" / "target").string();
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names the tree and its state for notices and records, for example /w/a @ abc123 (2 dirty), 3
// commit(s) behind main. Parts that are zero or unknown are left out, so a clean, current tree
// shows just its path and head.
std::string evidence_tree_label(const fs::path& tree, std::string_view base) {
    auto hd = git_head_dirty(tree);
    if (!hd) return fmt::format("{} @ unknown (not a git worktree)", tree.string());
    std::string label = hd->dirty ? fmt::format("{} @ {} ({} dirty)", tree.string(), hd->head, hd->dirty)
                                  : fmt::format("{} @ {}", tree.string(), hd->head);
    if (auto behind = tree_behind_base(tree, base); behind && behind->first > 0)
        label += fmt::format(", {} commit(s) behind {}", behind->first, base);
    return label;
}

// Puts the strength of the containment claim into words for the record, so a pass in an unproven
// tree cannot be read as a pass against the fix. The final std::get relies on the two cases above
// having returned; a further alternative added to the variant would throw there until it gets its
// own branch.
std::string containment_line(const Containment& c) {
    if (std::holds_alternative<Containment::Contained>(c.v))
        return "That tree was shown to contain the issue's fix branch (#0169).";
    if (auto* u = std::get_if<Containment::Uncontained>(&c.v))
        return fmt::format("⚠ Containment was NOT established: {}. A pass in a tree that predates the fix reads exactly "
                           "like a pass in one that contains it, so this result is evidence that the command succeeded "
                           "SOMEWHERE, not that it exercised the fix.",
                           u->reason);
    const auto& l = std::get<Containment::Live>(c.v);
    return fmt::format("Evidence environment: LIVE — the closer declared this evidence tree-independent "
                       "(`--evidence-env live`), so no containing tree was sought and containment does not apply "
                       "(#0635). It ran in {}, which {}.\n⚠ That declaration is the CLOSER's, not a measurement: if an "
                       "item above does read the working tree, the directory just named is the tree it read.",
                       l.path, l.description);
}

// Picks the tree in which to run, in falling order of preference: the root in live mode, the root
// when no fix branch is known, the root when it already contains the branch, then another worktree
// that contains it. A returned string is a refusal. With force set, no path refuses: where no tree
// qualifies, the result is the root marked Uncontained, with a warning printed. Except for the
// live case, the tree returned is Contained or Uncontained, and later code words its records from
// that.
std::variant<EvidenceTree, std::string> evidence_tree_select(const fs::path& root, std::string_view id,
                                                             const std::optional<std::string>& fix_branch, bool force,
                                                             EvidenceMode mode, std::string_view base) {
    const std::string purpose = mode == EvidenceMode::Verify ? "verify-cmd" : "evidence";
    // Live evidence is declared to read no tree, so this returns before any branch lookup, and
    // neither a missing branch nor a stale root can refuse it. The root's state is described
    // instead, because the record has to say where the items ran.
    if (mode == EvidenceMode::Live) {
        std::string desc;
        if (auto hd = git_head_dirty(root)) {
            desc = hd->dirty ? fmt::format("is at {} with {} dirty file(s)", hd->head, hd->dirty)
                             : fmt::format("is at {}", hd->head);
            if (auto lag = upstream_behind(root)) desc += fmt::format(" and is {} commit(s) behind {}", lag->behind, lag->upstream);
            else desc += " and is not behind its upstream";
        } else {
            desc = "is not a git worktree";
        }
        return EvidenceTree{root, {Containment::Live{root.string(), desc}}};
    }
    // A branch that is recorded but blank is handled like one that was never recorded.
    const std::string branch = fix_branch ? std::string(trim(*fix_branch)) : std::string();
    if (branch.empty()) {
        const std::string r = "the issue records no fix branch, so no tree can be SHOWN to contain the fix — this ran "
                              "where the issue store lives, which since #0136 is the main checkout and is normally behind";
        // Without a branch, a refusal needs proof that the root trails its upstream. If no lag is
        // reported, the run goes ahead with a warning and the Uncontained mark, since the doubt is
        // then only a possibility.
        if (auto lag = upstream_behind(root); lag && !force)
            return fmt::format(
                "{0}, and it demonstrably IS — {1} is {2} commit(s) behind {3}. A {4} that cannot be shown to contain the "
                "fix AND is known to be missing {2} commit(s) proves nothing about this issue: if the fix is among "
                "them, the check ran against code that predates it and passed for that reason.\n  Any ONE of these "
                "makes it answerable: record the fix branch (`tarn issue work {5} --branch <branch>`) so a tree "
                "containing it can be found; bring that tree up to date;{6} or pass --force, which closes WITHOUT "
                "verifying and says so on the issue",
                r, root.string(), lag->behind, lag->upstream, purpose, id,
                mode == EvidenceMode::Verify
                    ? ""
                    : " declare the evidence tree-independent with `--evidence-env live` if it reads no tree (a curl "
                      "against production, an API probe), in which case it is RUN here and the record says where;");
        print_err(fmt::format(
            "⚠ #{0}: {1}. Its {2} is NOT verified as having run against the fix.\n  To establish it, name where the fix "
            "landed: `tarn issue close {0} --branch <branch>` (use `--branch {3}` for a fix that landed straight on the "
            "base branch).{4}\n",
            id, r, purpose, base,
            mode == EvidenceMode::Verify
                ? ""
                : "\n  If this evidence reads no tree at all (a curl against production, a deployed endpoint), say so "
                  "with `--evidence-env live` — it is then run here and the record states the directory and its state "
                  "instead of a containment it cannot have."));
        return EvidenceTree{root, {Containment::Uncontained{r}}};
    }
    // The root wins outright when it contains the branch, before any worktree is listed. Any
    // answer other than Merged, including one that settles nothing, goes on to the search below.
    if (branch_merged_into_head(root, branch) == MergeAnswer::Merged) return EvidenceTree{root, {Containment::Contained{}}};

    // Children, gates and session are read once before the loop, so each tree is judged against
    // the same snapshot.
    const auto children = crew::guard::armed(root);
    const auto gates = et_pressure(root).gates;
    const std::string session = et_current_session();
    const auto entries = et_worktrees(root);
    // The order of candidates matters: the front one is the default choice and a warm one may
    // replace it. The excluded list holds the trees that contain the fix but belong to others,
    // with the reason, for the messages below.
    std::vector<std::string> candidates, excluded;
    // The worktree that has the fix branch itself checked out goes in first and is not tested for
    // foreign use; that test applies to the trees found by ancestry. Because it is at the front,
    // it is chosen unless it is cold and a warm one turns up.
    for (const auto& e : entries)
        if (e.branch == branch && et_is_dir(e.path)) {
            candidates.push_back(e.path);
            break;
        }
    // A name starting with a dash would reach git as an option, so it is treated as not resolving.
    // The ^{commit} suffix peels an annotated tag down to its commit, and makes a name that leads
    // to no commit fail here.
    const auto resolved = branch.starts_with('-')
                              ? std::nullopt
                              : crew::git_quiet(root, {"rev-parse", "--verify", "--quiet", branch + "^{commit}"});
    const bool resolves = resolved.has_value();
    if (resolves) {
        const std::string sha = *resolved;
        // Remembers the ancestry answer by head commit, so several worktrees on the same commit
        // cost one git call.
        std::map<std::string, bool> asked;
        for (const auto& e : entries) {
            if (!e.head || !et_is_dir(e.path)) continue;
            auto [it, fresh] = asked.try_emplace(*e.head, false);
            // merge-base --is-ancestor answers through its exit status, and a commit counts as its
            // own ancestor. A git error looks the same as a no, so such a tree is left out rather
            // than assumed to contain the fix.
            if (fresh) it->second = crew::gitmerge::git(root, {"merge-base", "--is-ancestor", sha, *e.head}).has_value();
            // The lookup in candidates keeps the worktree added by branch name from being listed
            // twice, and from being tested for foreign use after all.
            if (it->second && std::ranges::find(candidates, e.path) == candidates.end()) {
                const std::string why = et_foreign_reasons(e.path, children, gates, session);
                if (!why.empty()) excluded.push_back(fmt::format("{} ({})", e.path, why));
                else candidates.push_back(e.path);
            }
            // One warm candidate is enough, so the remaining worktrees are not asked about. As a
            // result, excluded lists only the trees examined up to this point.
            if (std::ranges::any_of(candidates, [](const std::string& c) { return tree_is_warm(c); })) break;
        }
    }
    if (candidates.empty()) {
        std::string reason;
        // Foreign trees that do contain the fix are reported ahead of the plain not-found text,
        // because the way out is different: the user needs a tree of their own, not a search
        // elsewhere.
        if (!excluded.empty()) {
            reason = fmt::format(
                "fix branch `{0}` is checked out in no worktree, and every tree that contains it belongs to somebody "
                "else — {1}. Refusing rather than running this issue's evidence in a stranger's tree: evidence is "
                "arbitrary shell, and one of those trees may be compiling a merge verdict right now. Put the branch in "
                "a tree you own (`git switch {0}` there) and re-run, or pass --force to record the check as "
                "UNCONTAINED.",
                branch, fmt::join(excluded, "; "));
        } else {
            std::vector<std::string> paths;
            for (const auto& e : entries) paths.push_back(e.path);
            std::string searched;
            // Up to three paths are listed in full. With five worktrees the text gives the count
            // and the first three, followed by an ellipsis.
            if (paths.empty()) searched = fmt::format("searched {} (no git worktrees listed)", root.string());
            else if (paths.size() <= 3) searched = fmt::format("searched {}", fmt::join(paths, ", "));
            else
                searched = fmt::format("searched all {} worktrees of this repo ({}, …)", paths.size(),
                                       fmt::join(std::vector(paths.begin(), paths.begin() + 3), ", "));
            reason = resolves ? fmt::format("no tree containing fix branch `{}` was found — {}", branch, searched)
                              : fmt::format("fix branch `{}` does not resolve in this repository, so no tree can be "
                                            "shown to contain it — {}",
                                            branch, searched);
        }
        // This is the last point that can refuse. Under force the same reason is printed and
        // stored in the Uncontained mark, so the record repeats why the tree was not shown to
        // contain the fix.
        if (!force) return reason;
        print_err(fmt::format("⚠ #{}: {}\n", id, reason));
        return EvidenceTree{root, {Containment::Uncontained{reason}}};
    }
    // This is a reference into candidates, and the iterator below points there too, so the vector
    // must not grow or shrink from here on.
    const std::string& first = candidates.front();
    auto warm = std::ranges::find_if(candidates, [](const std::string& c) { return tree_is_warm(c); });
    std::string note = excluded.empty() ? std::string()
                                        : fmt::format(" Not considered, because the fallback may not reach into a tree "
                                                      "somebody else is using (#1072): {}.",
                                                      fmt::join(excluded, "; "));
    std::string chosen = first;
    // Moves only when the front candidate is cold and a later one is warm. The old note is an
    // argument of the format call that replaces it, so the text about excluded trees is kept at
    // the end of the new one.
    if (warm != candidates.end() && *warm != first) {
        chosen = *warm;
        note = fmt::format(" — chosen over {0} because {1} has a warm `connector/target` and {0} has none, so the check "
                           "does not pay for a cold build of the crate first (#0815). Both contain the fix; this one "
                           "may also contain work the branch does not.{2}",
                           first, chosen, note);
    }
    // Under force the move to another tree is not announced here. The pressure reading is taken at
    // the chosen tree, so the free space shown is for the volume where the build would happen.
    if (!force)
        print_err(fmt::format("#{}: fix branch `{}` is not contained in {} — running its {} in {}, which is{}.\n{}\n",
                              id, branch, root.string(), purpose, chosen, note,
                              tree_cost_note(chosen, et_pressure(chosen)).note));
    return EvidenceTree{chosen, {Containment::Contained{}}};
}

namespace {

// Returns the trimmed command of a command-type verify. A verify object with no type counts as
// agent, so it gives nothing here, as does a blank command. The gate uses the result to tell
// whether there is a stored command to skip.
std::optional<std::string> et_verify_command(const Issue& issue) {
    if (!issue.verify || !issue.verify->is_object()) return std::nullopt;
    if (json_str(*issue.verify, "type").value_or("agent") != "command") return std::nullopt;
    auto text = json_str(*issue.verify, "text");
    if (!text || trim(*text).empty()) return std::nullopt;
    return std::string(trim(*text));
}

// Renders the passing outcomes in item order, separated by blank lines. Refused ones are dropped
// without a mark, so the gate must deal with failures before it calls this.
std::string et_blocks(const std::vector<ItemOutcome>& outcomes) {
    std::vector<std::string> blocks;
    for (const auto& o : outcomes)
        if (o.pass) blocks.push_back(evidence_item_block(*o.pass));
    return fmt::format("{}", fmt::join(blocks, "\n\n"));
}

std::vector<EvidenceItem> et_passes(const std::vector<ItemOutcome>& outcomes) {
    std::vector<EvidenceItem> out;
    for (const auto& o : outcomes)
        if (o.pass) out.push_back(*o.pass);
    return out;
}

// Returns a pointer into the caller's vector, valid while that vector lives unchanged, or null
// when all items passed. An empty vector also gives null.
const ItemOutcome* et_first_failure(const std::vector<ItemOutcome>& outcomes) {
    auto it = std::ranges::find_if(outcomes, [](const ItemOutcome& o) { return !o.pass; });
    return it == outcomes.end() ? nullptr : &*it;
}

}  // namespace

// Answers a close that cites evidence. The answer carries a refusal, or blocks for the record, or
// nothing at all when no items were cited or an agent-type verify handles them. Order matters:
// flags are checked before a tree is chosen, and staleness before any item runs, so a close that
// is bound to be refused starts no commands. The input's words and issue pointers are dereferenced
// unchecked and must not be null.
CloseGateAnswer close_evidence_gate(const CloseGateInput& in) {
    const auto& words = *in.words;
    const auto items = evidence_items_of(words);
    if (items.empty()) return {};
    const std::string hint = evidence_naming_hint(in.id);
    // An agent-type verify has its own evidence gate, which reports a bad --bears-on with the rest.
    if (agent_criterion(*in.issue)) return {};
    // The records match the items by position, so both have to come from the same words.
    auto expectations = evidence_expectations_parse(words);
    if (!expectations) return {fmt::format("Refusing to close #{}: {}\n{}", in.id, expectations.error(), hint), {}, {}};
    // Parsed only to reject a malformed flag; the clause numbers themselves are not used in this
    // function.
    if (auto bears = evidence_bears_on_parse(words); !bears)
        return {fmt::format("Refusing to close #{}: {}\n{}", in.id, bears.error(), hint), {}, {}};

    const auto stored = et_verify_command(*in.issue);
    const EvidenceMode mode = in.live_evidence ? EvidenceMode::Live : EvidenceMode::Tree;
    // Empty means the items have not run yet. The prepass fills it, and the later half runs them
    // only when it is still empty, because evidence is arbitrary shell and a second run could have
    // effects of its own.
    std::optional<std::vector<ItemOutcome>> ran;
    // Chosen once: the prepass runs only without --force, so both settings ask the same question.
    const auto chosen = evidence_tree_select(in.root, in.id, in.fix_ref, in.force, mode, in.base);

    // The prepass: passing evidence stands in for the stored verify.
    if (stored && !in.force) {
        // When no tree was found, the prepass is skipped and the refusal text is handled further
        // down, where the stored verify has not been stood down.
        if (auto* tree = std::get_if<EvidenceTree>(&chosen)) {
            const std::string label = evidence_tree_label(tree->path, in.base);
            // Passing false for force is exact here, since this block is entered only without it.
            // A stale tree can therefore refuse, but does not come back as a forced record.
            const Staleness st = evidence_staleness_gate(in.id, tree->path, tree->path.string(), in.base, false,
                                                         mode == EvidenceMode::Live);
            if (st.kind == Staleness::Refused) return {fmt::format("{}\n{}", st.text, hint), {}, {}};
            print_err(st.text + "\n");
            ran = evidence_items_run(items, *expectations, tree->path);
            if (const ItemOutcome* f = et_first_failure(*ran))
                return {fmt::format("Refusing to close #{}: {}\n  ran in {}\nThe issue's stored verify was NOT started "
                                    "— your evidence runs FIRST now (#0686), and it did not pass, so there is nothing "
                                    "for a suite to add. Fix the item, drop it, or pass --force.\n{}",
                                    in.id, f->refusal, label, hint),
                        {},
                        {}};
            const auto passes = et_passes(*ran);
            // Skipping the stored verify takes at least one item that really ran a command. One
            // artifact plus one command that ran is enough; two artifacts alone are not. In that
            // second case control falls through with the results kept, and the verify is not stood
            // down.
            if (std::ranges::any_of(passes, [](const EvidenceItem& i) { return i.executed(); })) {
                const std::string containment = containment_line(tree->containment);
                print_err(fmt::format(
                    "#{}: {} evidence item(s) RUN and PASSED in {} ({}) — so this issue's stored verify was SKIPPED, "
                    "not run:\n    $ {}\n  The stored verify is there for the case where nobody supplied evidence; it "
                    "is not a tax on the closes that did (#0686). To run it anyway, close without --evidence.\n",
                    in.id, items.size(), label, evidence_summary(passes), *stored));
                CloseGateAnswer a;
                // Tells the caller not to run the stored command. It is set on this path alone,
                // and the block below quotes the skipped command so that the record shows what did
                // not run.
                a.stood_down_verify = true;
                a.blocks.push_back(fmt::format(
                    "{} — evidence was RUN in {} and PASSED, so this close SKIPPED the issue's stored command verify "
                    "instead of running both (#0686). The verify that did NOT run:\n\n```\n{}\n```\n\n{}\n\n{}",
                    kClosedWithEvidence, label, *stored, containment, et_blocks(*ran)));
                return a;
            }
        }
    }

    // Evidence this issue did not require runs anyway, because it was cited.
    const std::string reason = stored ? "its verify is command-type, so the close ran THAT as well as these"
                                      : "it has no agent-type verify, so the evidence gate (#0197) does not require these";
    if (auto* why = std::get_if<std::string>(&chosen)) {
        // An item with expectations claims a checkable result, so it may not quietly become a
        // citation. With three items of which one has an expectation, the close is refused; with
        // none, all three are recorded as cited but not run.
        const auto asserting = std::ranges::count_if(*expectations, [](const Expectations& e) { return !e.empty(); });
        if (asserting > 0 && !in.force)
            return {fmt::format("Refusing to close #{0}: {1} of its {2} --evidence item(s) assert something with "
                                "--expect-*, and they could NOT be run — {3}\n  Running them in {4} would prove nothing, "
                                "because that tree cannot be shown to contain the fix — which is what this close just "
                                "computed.\n  Close from a tree that contains the fix, name the branch the fix is on "
                                "with --branch, declare --evidence-env live for evidence that reads no tree, drop the "
                                "items, or pass --force.\n{5}",
                                in.id, asserting, items.size(), *why, in.root.string(), hint),
                    {},
                    {}};
        print_err(fmt::format("⚠ #{}: the {} --evidence item(s) were NOT run — {}. Running them in {} instead would "
                              "prove nothing, because that tree predates the fix.{}\n",
                              in.id, items.size(), *why, in.root.string(),
                              in.force ? " --force closed the issue anyway; they are recorded as cited-but-not-run, so "
                                         "nothing is lost and nothing reads as checked."
                                       : " They are recorded as cited-but-not-run, so nothing reads as checked."));
        // The first field is empty, so this does not refuse the close. The items go into the
        // record verbatim, under a heading that says they were not run.
        return {std::nullopt,
                {fmt::format("{} — {}, so this close executed none of them. They stand as a CLAIM, not a "
                             "check:\n\n```\n{}\n```",
                             kEvidenceCitedNotRun, *why, fmt::join(items, "\n"))},
                {}};
    }
    // The refusal text has returned above, so the variant holds a tree here and std::get cannot
    // throw.
    const auto& tree = std::get<EvidenceTree>(chosen);
    const std::string label = evidence_tree_label(tree.path, in.base);
    CloseGateAnswer a;
    if (!ran) {
        // The prepass, when it ran the items, already passed this gate and said so.
        const Staleness st = evidence_staleness_gate(in.id, tree.path, tree.path.string(), in.base, in.force,
                                                     mode == EvidenceMode::Live);
        if (st.kind == Staleness::Refused) return {fmt::format("{}\n{}", st.text, hint), {}, {}};
        print_err(st.text + "\n");
        // The staleness record goes in first, so in the stored result it stands ahead of the
        // evidence it qualifies.
        if (st.kind == Staleness::StaleForced) a.blocks.push_back(st.record);
        ran = evidence_items_run(items, *expectations, tree.path);
    }
    // Results from the prepass cannot fail here, because a failure there has already returned.
    // This branch therefore concerns items that were run just above.
    if (const ItemOutcome* f = et_first_failure(*ran)) {
        if (!in.force)
            return {fmt::format("Refusing to close #{}: {}\n  ran in {}\nThis issue did not REQUIRE evidence — {} — "
                                "but you passed some, so it was run. Fix it, drop the item, or pass --force.\n{}",
                                in.id, f->refusal, label, reason, hint),
                    {},
                    {}};
        print_err(fmt::format("⚠ #{}: an --evidence item did not pass and --force was given, so the close proceeds "
                              "with NOTHING verified: {}\n",
                              in.id, f->refusal));
        // The block lists the items as cited and the first refusal only. Items that did pass get
        // no block of their own, so a forced close does not present a partial success as a check.
        a.blocks.push_back(fmt::format("{} — evidence was cited, was run in {}, and did NOT pass; --force closed the "
                                       "issue anyway. Nothing here is a check:\n\n```\n{}\n```\n\n{}",
                                       kEvidenceRanFailed, label, fmt::join(items, "\n"), f->refusal));
        return a;
    }
    // No outcome failed at this point, so passes has one entry for each item, in the same order.
    const auto passes = et_passes(*ran);
    print_err(evidence_checked_line(in.id, label, passes) + "\n");
    // The reason says why the evidence was optional: either a command-type verify exists and runs
    // as well, or there is no agent-type verify to demand it. The containment line goes in front
    // of the item blocks, so a reader learns what the tree proves before seeing the output.
    a.blocks.push_back(fmt::format("{} — evidence was not required here ({}), and was run anyway because it was cited, "
                                   "in {}:\n\n{}\n\n{}",
                                   kClosedWithEvidence, reason, label, containment_line(tree.containment),
                                   et_blocks(*ran)));
    return a;
}

}  // namespace tarn::issue
