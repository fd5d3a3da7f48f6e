/*
 * Carries out worktree removal from the command line: it scans the repository for worktree
 * directories, turns names or flags into row indexes, then prints a dry run or removes the
 * selected rows one by one. The scan answers only what to offer; just before each removal the row
 * is judged again from fresh git, occupancy and gate answers. Transcript stores that may not
 * simply vanish are copied to a rescue directory, and verified there, before the tree goes. The
 * order is fixed: refusals first, then the carry-out, then git's own removal, then the plain
 * directory removal for whatever is left.
 */
#include "crew/reap/verb.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/shellquote.hpp"
#include "base/text.hpp"
#include "crew/git.hpp"
#include "crew/reap/branches.hpp"
#include "crew/reap/caches.hpp"
#include "crew/reap/classify.hpp"
#include "crew/reap/listing.hpp"
#include "platform/files.hpp"

namespace tarn::crew::reap {

namespace fs = std::filesystem;

namespace {

// Upper bound on the numbered directory names tried for one store, so a crowded rescue directory
// ends in a refusal rather than an endless loop.
constexpr unsigned kMaxRescueNames = 1000;

std::string main_checkout_refusal(const fs::path& p) { return ReapRefusal{refuse::MainCheckout{p}}.text(); }

// symlink_status does not follow links, so a link to a directory answers false, as does a path
// that is missing or cannot be examined.
bool is_real_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// Flushes the file system holding `dir`, so a verified copy is on disk before its source goes.
void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::syncfs(fd);
    ::close(fd);
}

// What one pass over the repository found. Selections are kept as indexes into `rows`, because a
// named lookup may append to it and a reallocation would leave pointers dangling.
struct Scan {
    Scope scope;
    ShellScope shell_scope;
    std::vector<Shell> rows;
    std::vector<fs::path> seen;
};

// Builds the rows in two passes, first the directories under the worktree parents, then the
// worktrees git lists. Both passes hand over the same `rows` and `seen`, since a worktree inside a
// parent turns up in each of them.
Scan scan(const fs::path& root, Depth depth) {
    Scan s;
    s.scope = Scope::discover(root);
    s.shell_scope.root = canonical_or_lexical(root);
    // The main checkout counts as listed too. Paths are made canonical so that a tree reached
    // through a link still compares equal to git's spelling of it.
    s.shell_scope.listed.push_back(canonical_or_lexical(s.scope.main));
    for (const auto& w : s.scope.worktrees) s.shell_scope.listed.push_back(canonical_or_lexical(w.path));
    s.shell_scope.depth = depth;
    s.shell_scope.root_names = root_names(s.scope.main);
    for (const auto& parent : s.scope.parents) {
        std::error_code ec;
        std::vector<fs::path> entries;
        // With the error_code overloads a parent that cannot be opened contributes no entries
        // instead of throwing, and an error midway ends the walk with the entries gathered so far.
        for (fs::directory_iterator it(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            if (is_real_dir(it->path())) entries.push_back(it->path());
        // directory_iterator promises no order; sorting keeps the order in which candidates are
        // examined the same from run to run.
        std::ranges::sort(entries);
        for (const auto& e : entries) shell_from_candidate(s.shell_scope, e, s.rows, s.seen);
    }
    // Git may list worktrees that live outside every parent. Entries whose directory is gone are
    // passed over, as there is nothing on disk to remove.
    for (const auto& w : s.scope.worktrees)
        if (std::error_code ec; fs::is_directory(w.path, ec)) shell_from_candidate(s.shell_scope, w.path, s.rows, s.seen);
    sort_shells(s.rows);
    return s;
}

// Asks git afresh instead of using the scan, whose answer may be outdated by the time a row is
// removed. The first entry is the main checkout and is skipped, so this is true for linked
// worktrees only; the offset is 0 for an empty list, which keeps the iterator in range.
bool listed_now(const fs::path& root, const fs::path& canonical) {
    auto list = git_worktree_list(root);
    return std::ranges::any_of(list.begin() + (list.empty() ? 0 : 1), list.end(),
                               [&](const WorktreeEntry& w) { return canonical_or_lexical(w.path) == canonical; });
}

// The `--all --yes` note about what the listing offers that `--all` does not take.
std::optional<std::string> all_note(const fs::path& root, const std::vector<Shell>& rows, size_t orphans) {
    Classified cl = classify_shells(rows);
    auto safe = safe_rows(cl.rows, cl.classes);
    std::optional<std::string> survey_error;
    size_t orphan_caches = 0;
    uint64_t orphan_cache_bytes = 0;
    // A failed survey is kept as text and reported as unknown. Treating it as zero caches would
    // let the note claim there is nothing more to reclaim.
    auto census = census_with_defaults(cache_worktree_list(root));
    if (!census) {
        survey_error = census.error().message;
    } else {
        for (const auto& rc : *census)
            for (const auto& e : rc.entries)
                if (std::holds_alternative<cachecls::Orphan>(e.cls)) {
                    ++orphan_caches;
                    // The size may hold something other than a byte count. Such a cache still
                    // counts as one orphan but adds nothing to the total, so the figure covers the
                    // measured caches only.
                    if (const auto* b = std::get_if<uint64_t>(&e.size)) orphan_cache_bytes += *b;
                }
    }
    if (safe.empty() && orphan_caches == 0 && !survey_error) return std::nullopt;
    std::string msg = orphans > 0
                          ? fmt::format("⚠ `--all` is about to remove {} orphaned shell(s), which is NOT everything the "
                                        "listing offered. These need a different verb and are NOT included:\n",
                                        orphans)
                          : std::string("`--all` would reap NOTHING, and the listing is not empty.\n\n   `--all` removes "
                                        "ORPHANED SHELLS only — git has forgotten those, so they hold no commits to "
                                        "lose — and there are 0 of them here. What IS reclaimable needs a different "
                                        "verb, so rather than print `Reaped 0` over the offer below, nothing was "
                                        "touched:\n");
    if (!safe.empty()) {
        size_t measured = 0;
        uint64_t bytes = 0;
        std::vector<std::string> labels;
        for (const auto& s : safe) {
            if (s.measured) {
                ++measured;
                bytes += s.bytes;
            }
            // Labels go into a command line the user may paste into a shell, so each is quoted as
            // a single word.
            labels.push_back(shell_word(s.label));
        }
        std::string holding;
        // The total is stated plainly only when every safe row was measured, and left out when it
        // is 0 bytes. With 3 safe rows of which 2 were measured, the text reads "of which 2
        // measured hold ... (1 NOT MEASURED)", so a partial sum is not taken for the whole.
        if (measured == safe.size()) {
            if (bytes > 0) holding = fmt::format(", holding {}", human_size(bytes));
        } else {
            holding = fmt::format(", of which {} measured hold {} ({} NOT MEASURED)", measured, human_size(bytes),
                                  safe.size() - measured);
        }
        msg += fmt::format("\n   {} worktree(s) are SAFE — landed on the remote and clean, so reaping them loses "
                           "nothing{}.\n     tarn feature reap {} --yes\n",
                           safe.size(), holding, fmt::join(labels, " "));
    }
    if (orphan_caches > 0)
        msg += fmt::format("\n   {} orphaned build cache(s) outside every worktree, holding {} — this verb reaps "
                           "worktree directories, not caches.\n     {}\n",
                           orphan_caches, human_size(orphan_cache_bytes), "tarn machine reap-caches --yes");
    if (survey_error)
        msg += fmt::format("\n   ⚠ the build-cache survey could not be taken ({}), so whether there is more to "
                           "reclaim outside the worktrees is UNKNOWN — not ruled out.\n",
                           *survey_error);
    msg += "\n   Nothing was removed. `tarn feature reap` with no arguments prints the full listing and the refusals "
           "behind it.\n";
    return msg;
}

// Removes one selected row, or says why not. Nothing is removed when it refuses, except by a
// removal that fails part way.
std::variant<Reaped, ReapRefusal> reap_one(const fs::path& root, const Scope& scope, const Shell& row) {
    using namespace refuse;
    auto refused = [](auto r) -> std::variant<Reaped, ReapRefusal> { return ReapRefusal{std::move(r)}; };
    // `p` is the tidied path used for messages and file operations; `cp` is its canonical form,
    // used only for comparing with the root and with git's list.
    const fs::path p = path_from_components(row.path);
    const fs::path cp = canonical_or_lexical(p);
    if (cp == canonical_or_lexical(root)) return refused(MainCheckout{p});
    TreeCensus census = tree_census(p);
    {
        std::vector<TranscriptStore> importable;
        // Importable stores are refused outright, before any other question is asked. Only the
        // remaining kinds can reach the carry-out further down.
        for (const auto& s : census.stores)
            if (s.importable) importable.push_back(s);
        if (!importable.empty()) return refused(Transcripts{p, importable});
    }

    // Registration is asked again because the row dates from the scan, and earlier removals in the
    // same run may have taken a while. The copy `now` carries the fresh answer into the
    // classification.
    const bool registered = listed_now(root, cp);
    const auto window = reap_active_window();
    const Occupancy occ = gate_registry_claims();
    const auto gates = box_gate_claims();
    Shell now = row;
    now.path = p;
    now.live = registered;
    // Only a registered worktree gets a base ref to be compared with; for an orphan git has no
    // checkout to ask about.
    std::optional<std::string> base = registered ? remote_base_ref(p, "main") : std::nullopt;
    TreeClass verdict = reap_tree_state(now, "main", base, window, occ, gates);
    // Kept aside rather than refused at once, so that a more definite reason such as unpushed work
    // is reported first. It accompanies an Active refusal and otherwise stops the removal below.
    std::optional<std::string> claimant_unknown;
    if (auto c = worktree_claimant(occ, p); std::holds_alternative<ClaimantUnknown>(c))
        claimant_unknown = std::get<ClaimantUnknown>(c).why;
    if (auto* h = std::get_if<cls::HoldsUnpushedWork>(&verdict)) return refused(HoldsUnpushed{p, *h});
    if (auto* u = std::get_if<cls::InUse>(&verdict)) return refused(InUse{p, u->claim});
    if (auto* g = std::get_if<cls::GateRunning>(&verdict)) return refused(GateRunning{p, g->gate});
    if (auto* a = std::get_if<cls::Active>(&verdict)) return refused(Active{p, a->age, a->path, claimant_unknown});
    // Uncommitted and untracked files exist nowhere else, however long ago they were written. Only
    // the session transcripts the census found are left to their own refusal or carry-out below.
    if (auto* d = std::get_if<cls::Dirty>(&verdict)) {
        // Takes the census's transcript stores out of the uncommitted paths. With three
        // uncommitted paths of which two lie inside a store, one remains and the refusal counts 1;
        // if all three lie inside stores, the list empties and the tree goes on to the carry-out.
        // When the paths cannot be read, the tree is refused with the verdict's own text.
        auto paths = uncommitted_paths(p);
        if (!paths) return refused(Dirty{p, d->text});
        std::erase_if(*paths, [&](const std::string& path) {
            return std::ranges::any_of(census.stores, [&](const TranscriptStore& s) {
                return path_within(lexical_normal(p / path), lexical_normal(s.path));
            });
        });
        if (!paths->empty()) return refused(Dirty{p, dirty_reason(paths->size())});
    }
    // An orphan gets its own check on recent writes, found by walking the tree. The comparison is
    // strict: with a window of 600 seconds a write 599 seconds old refuses, one 600 seconds old
    // does not. Without a window the check is skipped.
    if (window && std::holds_alternative<cls::Orphan>(verdict))
        if (auto w = newest_write_in_tree(p, window); w && std::chrono::seconds(w->age) < *window)
            return refused(Active{p, w->age, w->file, claimant_unknown});
    // An unanswered question (is the work on a remote? is anybody here?) is never read as "safe",
    // also for a dirty tree, whose class is decided before occupancy would make it unknown.
    if (auto* u = std::get_if<cls::Unknown>(&verdict))
        return refused(Io{fmt::format("{}: {} — refusing.", p.string(), class_reason(*u))});
    if (claimant_unknown)
        return refused(Io{fmt::format("{}: NOT OFFERED — {} — refusing.", p.string(), *claimant_unknown)});

    std::vector<CarriedStore> carried;
    // Placed after the refusals above because it is the first step that changes the tree: it
    // unlinks the stores once they are copied. A failure here leaves the rest of the tree
    // standing.
    if (!census.stores.empty()) {
        auto done = carry_out_stores(p, census.stores);
        if (!done) return refused(std::move(done.error()));
        carried = std::move(*done);
        // The earlier census still names the stores that have just left, so the tree is counted
        // again for the report.
        census = tree_census(p);
    }

    if (registered) {
        // The path is handed to git and printed as text, so one that is not valid UTF-8 is refused
        // before git is called.
        if (!is_valid_utf8(p.string())) return refused(Io{fmt::format("non-UTF-8 path: {}", p.string())});
        // Git refuses to remove a tree with modified or untracked files unless forced; that
        // question was settled by the dirty check above. A locked worktree needs the flag twice,
        // so a single one still respects the lock.
        auto removed = gitmerge::git(root, {"worktree", "remove", "--force", p.string()});
        if (!removed) {
            (void)gitmerge::git(root, {"worktree", "prune"});
            // Git may fail after dropping its entry, or because the directory had already gone,
            // which the prune tidies up. Only a worktree that is still listed after that is a
            // refusal; otherwise the leftover directory is dealt with below.
            if (listed_now(root, cp))
                return refused(Io{fmt::format("git refused to remove the worktree {}: {}", p.string(),
                                              removed.error().message)});
        }
    }
    std::error_code ec;
    // Git normally deletes the directory itself, and then there is nothing left to do. An
    // unregistered path that is missing does not stop here but goes to remove_worktree_dir for its
    // answer.
    if (registered && fs::symlink_status(p, ec).type() == fs::file_type::not_found)
        return Reaped{p, std::move(census), std::move(carried)};
    auto result = remove_worktree_dir(scope, p);
    if (auto* r = std::get_if<Reaped>(&result)) {
        // When git has removed part of the tree, the second removal sees only the remains. The
        // census taken beforehand describes what was really there, so it replaces the one in the
        // report.
        if (registered) r->census = std::move(census);
        r->carried = std::move(carried);
    }
    return result;
}

}  // namespace

// Moves each store out of the tree as copy, verify, flush, unlink, in that order, so the original
// exists until a checked copy does. It stops at the first store that fails and returns that
// refusal; an empty list yields an empty result, though the rescue root is still created.
std::expected<std::vector<CarriedStore>, ReapRefusal> carry_out_stores(const fs::path& tree,
                                                                       const std::vector<TranscriptStore>& stores) {
    using namespace refuse;
    auto root = rescue_root();
    if (!root) return std::unexpected(ReapRefusal{NowhereToCarry{tree, root.error().message}});
    std::error_code ec;
    fs::create_directories(*root, ec);
    if (ec) return std::unexpected(ReapRefusal{NowhereToCarry{tree, fmt::format("{}: {}", root->string(), ec.message())}});
    std::string tree_name = tree.filename().string();
    // filename() is empty for a path ending in a separator, and the rescue name needs something to
    // start from.
    if (tree_name.empty()) tree_name = "worktree";
    std::vector<CarriedStore> carried;
    for (const auto& store : stores) {
        auto failed = [&](std::string reason) {
            return std::unexpected(ReapRefusal{CarryOutFailed{tree, store.path, std::move(reason)}});
        };
        // The status is taken without following the link; a copy made through it would hold files
        // that live outside the tree.
        if (fs::is_symlink(fs::symlink_status(store.path, ec)))
            return failed(fmt::format("{} is a SYMLINK, not a transcript directory", store.path.string()));
        // Repeated for each store, because the root may have been removed since the previous one
        // was copied.
        fs::create_directories(*root, ec);
        if (ec)
            return failed(fmt::format("the rescue directory {} could not be created: {}", root->string(), ec.message()));
        fs::path dest;
        // create_directory both tests and claims a name in one step, so two runs at once cannot
        // settle on the same destination. If the names for n = 1 and n = 2 exist, the store goes
        // into the one for n = 3.
        for (unsigned n = 1; n <= kMaxRescueNames; ++n) {
            fs::path candidate = *root / rescue_dir_name(tree_name, store.name, n);
            // create_directory answers false for an existing name: that name is somebody else's.
            if (fs::create_directory(candidate, ec)) {
                dest = candidate;
                break;
            }
            // A false answer without an error means the name is taken and the next number is
            // tried. With an error set, another number would not help.
            if (ec) return failed(fmt::format("reserving {}: {}", candidate.string(), ec.message()));
            if (n == kMaxRescueNames)
                return failed(fmt::format("{} already exists, {} times over", candidate.string(), kMaxRescueNames));
        }
        auto written = copy_tree(store.path, dest);
        if (!written) {
            discard_dir(dest);
            return failed(fmt::format("copying to {}: {}", dest.string(), written.error().message));
        }
        // Checked before the totals, because a destination that has vanished would otherwise read
        // back as a short copy and blame the wrong cause.
        if (!is_real_dir(dest))
            return failed(fmt::format(
                "the destination {} WENT AWAY while this rescue was verifying it. This call created that directory and "
                "wrote {} file(s)/{} B into it, and something OUTSIDE this call removed it — so this is an EXTERNAL "
                "WRITER and NOT a short copy. The likeliest cause is another process removing a rescue directory it "
                "did not reserve. NOTHING was unlinked; the history is still at {}.",
                dest.string(), written->files, written->bytes, store.path.string()));
        FileTotals back = dir_file_totals(dest);
        const FileTotals source{store.files, store.bytes};
        // Three counts must agree: the census, what the copy reported and what is read back. With
        // 3 files/120 B in the first two and 3 files/100 B read back, the store is refused. A
        // store that gained a file or grew after the census fails as well, so late writes are not
        // lost with the original.
        if (!(back == *written && back == source)) {
            discard_dir(dest);
            return failed(fmt::format(
                "the copy does not match the original — it is SHORT. Source {} file(s)/{} B, written {} file(s)/{} B, "
                "read back {} file(s)/{} B. The destination {} is still there, so this is THIS copy falling short and "
                "not an external writer. NOTHING was unlinked; the history is still at {}.",
                source.files, source.bytes, written->files, written->bytes, back.files, back.bytes, dest.string(),
                store.path.string()));
        }
        sync_dir(dest);
        fs::remove_all(store.path, ec);
        // Here the copy is deliberately kept, unlike in the failures above: the original may be
        // partly deleted by now, so the copy may be the only complete one.
        if (ec)
            return failed(fmt::format("the copy at {} is complete and verified, but the original at {} could not be "
                                      "unlinked: {}. Nothing is lost; remove it by hand.",
                                      dest.string(), store.path.string(), ec.message()));
        carried.push_back({store.name, store.files, store.bytes, dest});
    }
    return carried;
}

// Runs the whole command. Without `yes` it ends in a listing and removes nothing; with it, names
// or `all` must say what to take. Branch sweeping is a separate job and returns before any scan.
Result<void> feature_reap(const std::vector<std::string>& names, const ReapFlags& flags) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    // Outside a recognised project the current directory itself serves as the root; if even that
    // cannot be read, the root is an empty path.
    const fs::path root = ec ? fs::path() : fs::path(gitmerge::project_root_from_worktree(cwd).value_or(cwd.string()));
    if (flags.branches) return branches::sweep(root, flags.base.value_or("origin/main"), flags.yes);
    const Depth depth = (!names.empty() || flags.size_live) ? Depth::Full : Depth::Orphans;
    Scan s = scan(root, depth);

    // Given names skip this message, since the lookup below also tries paths that the scan did not
    // turn into rows.
    if (s.rows.empty() && names.empty()) {
        std::vector<std::string> parents;
        for (const auto& p : s.scope.parents) parents.push_back(p.string());
        plat::print_out(fmt::format("No worktrees or worktree shells for {}.\n  looked in: {}\n  plus every path `git worktree "
                              "list` reports for this repository.\n",
                              root.string(),
                              parents.empty() ? std::string("(no worktree parent directories exist yet)")
                                              : fmt::format("{}", fmt::join(parents, ", "))));
        return {};
    }

    // Applies to real removals only: a dry run may still show what was found, but without git's
    // list a live worktree could pass for an orphan.
    if (flags.yes && !s.scope.list_read)
        return failf("`git worktree list` could not be read in {}, so which directories are this repository's "
                     "worktrees is UNKNOWN — refusing to remove anything. Run this from inside the repository.",
                     root.string());

    std::vector<size_t> selected;
    if (!names.empty()) {
        for (const auto& name : names) {
            auto hits = shells_named(s.rows, name);
            if (hits.size() == 1) {
                // Turns the pointer into an index at once, as a later name may append a row and
                // move the vector's storage.
                selected.push_back(static_cast<size_t>(hits.front() - s.rows.data()));
                continue;
            }
            if (hits.size() > 1) {
                std::string lines;
                for (const Shell* h : hits) lines += fmt::format("\n  {}", h->path.string());
                return failf("{} names {} different worktrees — refusing to guess which to delete:{}\nName one by "
                             "path, or by its <parent>/<name> label.",
                             name, hits.size(), lines);
            }
            if (canonical_or_lexical(fs::path(name)) == s.shell_scope.root) return fail(main_checkout_refusal(name));
            // A name without a matching row is tried as a path, relative to the current directory
            // unless absolute, and then under each worktree parent. The first candidate that git
            // lists wins.
            std::vector<fs::path> tries{fs::path(name)};
            for (const auto& parent : s.scope.parents) tries.push_back(parent / name);
            bool found = false;
            for (const auto& t : tries) {
                if (!is_real_dir(t)) continue;
                const fs::path c = canonical_or_lexical(t);
                if (listed_now(root, c)) {
                    // Git knows this tree although no row matched the name, so a row is made by
                    // hand and appended, letting the dry run and the removal treat it like the
                    // scanned ones.
                    Shell row;
                    row.path = t;
                    row.name = t.filename().string();
                    row.live = true;
                    row.evidence = worktree_evidence(t, s.shell_scope.root_names);
                    row.census = tree_census(t);
                    s.rows.push_back(std::move(row));
                    selected.push_back(s.rows.size() - 1);
                    found = true;
                    break;
                }
                const fs::path parent = canonical_or_lexical(lexical_normal(fs::absolute(t, ec)).parent_path());
                // A directory directly inside a worktree parent with no sign of having been a
                // worktree gets its own refusal, which tells the user more than "no such name"
                // would.
                if (std::ranges::find(s.scope.parents, parent) != s.scope.parents.end() &&
                    !worktree_evidence(t, s.shell_scope.root_names).any()) {
                    const auto& n = s.shell_scope.root_names;
                    return fail(no_evidence_refusal(t, n ? std::optional<size_t>(n->size()) : std::nullopt));
                }
            }
            if (!found)
                return failf("No worktree or worktree shell named {}. Run `tarn feature reap` with no arguments to list "
                             "what is there.",
                             name);
        }
    } else if (flags.all) {
        selected = reap_shells(s.rows);
        if (flags.yes) {
            if (auto note = all_note(root, s.rows, selected.size())) {
                // With no orphans selected the note becomes the error, so the command does not
                // report success for having removed nothing. Otherwise it goes to stderr and the
                // removal proceeds.
                if (selected.empty()) return fail(*note);
                plat::print_err(*note);
            }
        }
    } else {
        if (flags.yes)
            return fail("Refusing to reap EVERY worktree of this repository, LIVE WORKTREES INCLUDED.\nSay which: "
                        "`--all` (orphaned shells only) or name one or more, e.g.\n    tarn feature reap --all --yes\n "
                        "   tarn feature reap bold-forest --yes\nRun without --yes to see the listing first.");
        // Reached only without `yes`, so selecting every row, live ones included, merely fills the
        // listing.
        for (size_t i = 0; i < s.rows.size(); ++i) selected.push_back(i);
    }

    if (!flags.yes) {
        plat::print_out(render_dry_run(root, s.rows, selected));
        return {};
    }

    size_t failures = 0;
    // A refused row does not stop the others; failures are counted and turned into one error at
    // the end. `rows` no longer grows here, so holding a reference into it is sound.
    for (size_t i : selected) {
        const Shell& row = s.rows[i];
        auto result = reap_one(root, s.scope, row);
        if (auto* r = std::get_if<Reaped>(&result)) {
            plat::print_out(fmt::format("✅ {}\n", r->summary()));
        } else {
            ++failures;
            plat::print_err(fmt::format("❌ {}: {}\n", shell_label(row.path, s.rows), std::get<ReapRefusal>(result).text()));
        }
    }
    if (failures == 0) {
        plat::print_out(fmt::format("Reaped {} worktree director(ies).\n", selected.size()));
        return {};
    }
    return failf("{} of {} removal(s) failed.", failures, selected.size());
}

}  // namespace tarn::crew::reap
