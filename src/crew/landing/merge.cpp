/*
 * Lands a crew child's branch on its base and tidies up afterwards. `feature_merge` first asks
 * this computer's git and crew markers what the typed reference names: a worktree or branch with
 * no live session goes to `merge_orphan_tree`, and a live or unknown one goes on as a session.
 * Both routes measure and may refuse first, then hand the landing to `gate::gated_merge_back`, and
 * close issues after it has succeeded. The functions that pick a target, judge base freshness or
 * find crossings work from the facts and callbacks they are given, so the coroutines do the
 * gathering, the messages and the order of steps.
 */
#include "crew/landing/merge.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "crew/gates/boxgates.hpp"
#include "crew/landing/capdebt.hpp"
#include "crew/fence/cohabit.hpp"
#include "crew/fence/area.hpp"
#include "crew/members/discovery.hpp"
#include "crew/gates/done.hpp"
#include "crew/git.hpp"
#include "crew/landing/landedclose.hpp"
#include "crew/letters.hpp"
#include "crew/fence/marker.hpp"
#include "crew/members/membership.hpp"
#include "crew/landing/mergeback.hpp"
#include "crew/landing/mergecall.hpp"
#include "crew/landing/narration.hpp"
#include "crew/gates/oracle.hpp"
#include "crew/gates/overrides.hpp"
#include "crew/fence/ownership.hpp"
#include "crew/members/readers.hpp"
#include "crew/gates/readiness.hpp"
#include "crew/gates/reuse.hpp"
#include "crew/gates/rewake.hpp"
#include "gate/roster.hpp"
#include "foundation/host/gatelease.hpp"
#include "mesh/sockets/wiresock.hpp"
#include "platform/files.hpp"
#include "remote/delivery.hpp"
#include "remote/fanout.hpp"
#include "remote/roster.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;
using mergeability::Blocker;
using override_record::Kind;

namespace {

void mg_errln(std::string_view text) { plat::print_err(std::string(text) + "\n"); }
void mg_outln(std::string_view text) { plat::print_out(std::string(text) + "\n"); }

std::string mg_trimmed(std::string_view s) { return std::string(trim(s)); }
// Makes two spellings of one directory compare equal: `/w/api//` becomes `/w/api`. The size check
// keeps the root `/` from shrinking to an empty string.
std::string mg_trailing_slash_trimmed(std::string_view s) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

std::string mg_joined(const std::vector<std::string>& v, std::string_view sep) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? std::string(sep) : "") + v[i];
    return s;
}

// A non-blank flag wins over the environment, and blank values count as absent in both. The empty
// answer is a valid state: `feature_merge` then sends no freeze or landed notice, wakes no child
// for rework, and cannot fall back on the lead's session to find the project root.
std::string mg_lead_from(std::string_view flag) {
    if (!trim(flag).empty()) return mg_trimmed(flag);
    if (const char* env = std::getenv("TARNKIT_SESSION_ID"); env && !trim(env).empty()) return mg_trimmed(env);
    return "";
}

// The wording promises that nothing was sent, so in `feature_merge` it belongs on returns that
// come before the freeze notice. Refusals after that point use other words.
std::string mg_refusal_head(std::string_view child) {
    return fmt::format("❌ REFUSING to merge {} — NOTHING was sent, run, merged or removed.", child);
}
std::string mg_force_hint(std::string_view child) {
    return fmt::format("   To merge anyway:  tarn feature merge {} --force   (it records the override on the child's "
                       "issue)",
                       child);
}
std::string mg_orphan_head(std::string_view reference) {
    return fmt::format("❌ REFUSING to merge `{}` — NOTHING was merged, moved or removed.", reference);
}

// Runs `job` on the blocking pool and answers its value; an exception (the pool could not run it)
// becomes the error `what`.
template <class F>
boost::asio::awaitable<Result<std::invoke_result_t<F&>>> mg_blocking(F job, std::string_view what) {
    // The job's own return type is wrapped once more, so a job that itself answers a `Result`
    // comes back nested and the caller has two errors to look at: the outer one for a job that
    // threw, the inner one for what the job reported. Jobs here capture the caller's locals by
    // reference, which holds because the caller stays suspended in `co_await` until the job has
    // ended.
    try {
        co_return co_await run_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return failf("{}: {}", what, e.what());
    }
}

// The send of one notice, abandoned when it has not finished by the deadline.
boost::asio::awaitable<FreezeOutcome> send_under_deadline(Credentials creds, std::string workspace,
                                                          std::string machine, std::string from, std::string to,
                                                          std::string body, std::string subject) {
    // Held through a `shared_ptr` because the detached sender can outlive the waiter: after a
    // timeout this coroutine returns while the sender still writes its result and notifies. On the
    // stack or in this frame, that write would hit freed memory.
    struct Shared {
        mesh::Notify done;
        std::optional<Result<void>> result;
    };
    auto sh = std::make_shared<Shared>();
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        ex,
        [sh, creds = std::move(creds), workspace = std::move(workspace), machine = std::move(machine),
         from = std::move(from), to = std::move(to), body = std::move(body),
         subject = std::move(subject)]() mutable -> boost::asio::awaitable<void> {
            // The outcome is gathered in a local and stored once, after the try block, so success,
            // a returned error and an exception all reach the same store and notify. Skipping the
            // notify on one path would make the waiter sit out the whole deadline and report a
            // timeout in place of the real error.
            Result<void> r = failf("the send did not complete");
            try {
                r = co_await send_inbox(std::move(creds), std::move(workspace), std::move(machine), std::move(from),
                                        std::move(to), std::move(body), std::move(subject), CONTROL_URGENT,
                                        Reach::ToChild);
            } catch (const std::exception& e) {
                r = failf("{}", e.what());
            }
            // The store has to come before the notify: the waiter dereferences `result` as soon as
            // it wakes, without checking that it is set.
            sh->result = std::move(r);
            sh->done.notify();
        },
        boost::asio::detached);
    // A timeout ends the waiting, not the send, which goes on detached. `TimedOut` therefore means
    // that delivery is unknown, not that the notice failed to arrive.
    if (!co_await sh->done.wait_for(FREEZE_NOTICE_DEADLINE)) co_return FreezeOutcome{FreezeOutcome::TimedOut{}};
    if (*sh->result) co_return FreezeOutcome{FreezeOutcome::Delivered{}};
    co_return FreezeOutcome{FreezeOutcome::Refused{sh->result->error().message}};
}

// The gate on the blocking pool, with a heartbeat line every interval until it ends; when both are
// ready the gate's end wins, so the last line is never a tick for a gate that is over.
boost::asio::awaitable<Result<GatedMerge>> gate_with_heartbeat(std::optional<std::string> oracle, MergeBackInput in,
                                                               UnderGatePolicy policy, const Narrator& narrator) {
    // Exactly one of `value` and `error` is filled before `done` is notified, so an empty `value`
    // after the wait means that the gate call threw, and `error` says why. A gate that ran and
    // refused is still a `value`.
    struct Shared {
        mesh::Notify done;
        std::optional<GatedMerge> value;
        std::string error;
    };
    auto sh = std::make_shared<Shared>();
    auto ex = co_await boost::asio::this_coro::executor;
    // The spawned coroutine owns copies of `oracle`, `in` and `policy`, and the pool job refers to
    // those copies, so they live as long as the gate runs. `narrator` is used by the waiting side
    // alone and must outlive this call.
    boost::asio::co_spawn(
        ex,
        [sh, oracle, in, policy]() -> boost::asio::awaitable<void> {
            try {
                sh->value = co_await run_blocking([&] { return gate::gated_merge_back(oracle, in, policy); });
            } catch (const std::exception& e) {
                sh->error = e.what();
            }
            sh->done.notify();
        },
        boost::asio::detached);
    // `wait_for` answers false when the interval ran out and true once the gate is done. With a
    // gate lasting three and a half intervals the loop prints three ticks and then falls through.
    // The loop has no limit on the number of ticks, so the gate's own end is what stops it.
    while (!co_await sh->done.wait_for(HEARTBEAT_EVERY)) {
        const auto rows = ::tarn::gate::gate_roster_rows(::tarn::gate::gate_registry_dir(), gate_slots_dir(),
                                                         now_ms() / 1000);
        mg_errln(gate_tick(rows, in.worktree_path, narrator.elapsed_secs()));
    }
    if (!sh->value) co_return failf("the merge gate could not run: {}", sh->error);
    co_return std::move(*sh->value);
}

// Waits on a timer, not by sleeping, so the executor's thread stays free for other coroutines
// during the pause.
boost::asio::awaitable<void> mg_pause_ms(unsigned ms) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(boost::asio::use_awaitable);
}

// An orphan has no session metadata to name its base, so the base is taken from the remote's
// default branch: `origin/main` from git gives `main`. A repository without that ref also gets
// `main`.
std::string mg_orphan_base(const fs::path& root) {
    auto head = git_quiet(root, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
    if (!head) return "main";
    const std::string name = dir_name_of(*head);
    return name.empty() ? "main" : name;
}

void mg_print_lines(const std::vector<std::string>& lines, bool to_out) {
    for (const auto& l : lines) (to_out ? mg_outln : mg_errln)(l);
}

// Brings its own leading `; ` so that the callers can append it to the success line without
// testing for emptiness; an empty close adds nothing at all.
std::string mg_backlog_of(const LandedClose& close) { return close.is_empty() ? "" : "; " + close.report(); }

}  // namespace

// ---- names and the local stores ----

std::string dir_name_of(std::string_view path) {
    // Keeps the last non-empty part, so trailing and doubled slashes do not matter: `/w/api/`
    // gives `api` and `origin/main` gives `main`. A path of slashes alone, or an empty one, gives
    // an empty string.
    std::string last;
    for (const std::string& part : split(path, '/'))
        if (!part.empty()) last = part;
    return last;
}

std::string Worktree::dir_name() const { return dir_name_of(path); }

// Each `worktree ` line opens an entry and a later `branch ` line fills in the newest one. A
// detached worktree has no branch line, so its `branch` stays empty, and `merge_orphan_tree`
// relies on that to refuse it. Other porcelain lines are skipped, and a branch line before the
// first worktree is ignored.
std::vector<Worktree> parse_worktree_list(std::string_view porcelain) {
    std::vector<Worktree> out;
    for (const std::string& line : split(porcelain, '\n')) {
        if (line.starts_with("worktree ")) out.push_back({line.substr(9), ""});
        else if (line.starts_with("branch ") && !out.empty()) {
            std::string b = line.substr(7);
            // Only the `refs/heads/` prefix is cut, so slashes inside the name survive:
            // `refs/heads/fix/login` becomes `fix/login`, which is what a user types.
            if (b.starts_with("refs/heads/")) b = b.substr(11);
            out.back().branch = b;
        }
    }
    return out;
}

namespace gitmerge {
// An unanswered listing is `nullopt`, which keeps it apart from a listing that was read and held
// no entries.
std::optional<std::vector<Worktree>> worktrees(const fs::path& root) {
    auto listed = git(root, {"worktree", "list", "--porcelain"});
    if (!listed) return std::nullopt;
    return parse_worktree_list(*listed);
}

// Answers (ahead, behind), counted against the local base and its `origin/` counterpart together,
// using those of the two that resolve. A commit on either one counts as landed: if a branch has 3
// commits of its own and 2 of them are on `origin/main` but not on local `main`, ahead is 1.
std::pair<uint32_t, uint32_t> branch_vs_base(const fs::path& root, std::string_view base, std::string_view branch) {
    std::vector<std::string> refs;
    for (const std::string& r : {std::string(base), "origin/" + short_base(base)})
        if (commit_resolves(root, r)) refs.push_back(r);
    if (refs.empty()) return {0, 0};
    return {rev_list_count(root, {std::string(branch)}, refs), rev_list_count(root, refs, {std::string(branch)})};
}
}  // namespace gitmerge

// A hint, not a verdict. A branch such as `fix/login` also passes because of its slash, which is
// why `decide_merge_target` goes on to compare names when the path lookup finds no worktree.
bool looks_like_a_path(std::string_view reference) {
    const std::string_view t = trim(reference);
    return t.find('/') != std::string_view::npos || t.starts_with('.') || t.starts_with('~');
}

// Resolves symlinks and dots, so two routes to one directory compare equal. `canonical` needs the
// path to exist, so a missing directory gives `nullopt` and can match nothing.
std::optional<std::string> real_path(const fs::path& path) {
    std::error_code ec;
    const fs::path canon = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return mg_trailing_slash_trimmed(canon.string());
}

// Turns a typed reference into one of four targets, in a fixed order: worktree path, then worktree
// directory or branch name, then a local branch without a worktree, then a session. `Session` is
// the fallback for an empty reference and for whatever matched nothing here. The callbacks supply
// the file system, the crew markers and git, so the order can be exercised without a repository.
MergeTarget decide_merge_target(const std::vector<Worktree>& worktrees, std::string_view reference,
                                const CanonFn& canon, const HolderFn& holder_of, const BranchExistsFn& branch_exists) {
    const std::string ref = mg_trimmed(reference);
    if (ref.empty()) return {MergeTarget::Session{}};
    std::vector<const Worktree*> hits;
    bool by_path = false;
    if (looks_like_a_path(ref))
        if (auto want = canon(ref)) {
            // Both sides go through `canon`, since the typed path may be relative or run through a
            // symlink while git lists its own spelling. A listed worktree whose directory has gone
            // fails to resolve and is passed over.
            for (const Worktree& w : worktrees)
                if (auto c = canon(w.path); c && *c == *want) hits.push_back(&w);
            by_path = !hits.empty();
        }
    // Names are tried only when no path matched, so an exact path cannot be made ambiguous by
    // another tree's branch name. A tree whose directory and branch both equal the reference
    // counts once; a directory `api` in one tree and a branch `api` checked out in another are two
    // hits and end as `Ambiguous`.
    if (hits.empty())
        for (const Worktree& w : worktrees)
            if (w.dir_name() == ref || (!w.branch.empty() && w.branch == ref)) hits.push_back(&w);
    if (hits.size() > 1) {
        MergeTarget::Ambiguous a;
        for (const Worktree* w : hits) a.paths.push_back(w->path);
        return {a};
    }
    if (hits.size() == 1) {
        const Worktree& hit = *hits.front();
        // A holder turns the hit into `LiveLocal`, which sends the merge through the readiness
        // checks of the session path. Calling such a tree an orphan would skip them and leave its
        // session unarchived.
        if (auto session = holder_of(hit.path)) return {MergeTarget::LiveLocal{hit.path, *session}};
        const std::string how = by_path                    ? "a worktree path in `git worktree list`"
                                : hit.dir_name() == ref    ? "a worktree directory in `git worktree list`"
                                                           : "a branch checked out in a worktree of this repository";
        return {MergeTarget::Orphan{hit.path, hit.branch, how}};
    }
    // Reached only when no worktree matched, so a branch that is checked out is reported together
    // with its tree. `nullopt` for the path tells `merge_orphan_tree` that there is no tree to
    // inspect or remove.
    if (branch_exists(ref)) return {MergeTarget::Orphan{std::nullopt, ref, "a local branch with no worktree"}};
    return {MergeTarget::Session{}};
}

// Compares path text with trailing slashes removed and resolves no symlinks, so the marker and the
// git listing must spell the path alike. Children marked gone or disarmed do not hold a tree; if
// several others match, the first in marker order is answered.
std::optional<std::string> crew_session_for_worktree(const fs::path& root, std::string_view path) {
    const std::string want = mg_trailing_slash_trimmed(path);
    for (const guard::ArmedChild& c : guard::armed(root))
        if (mg_trailing_slash_trimmed(c.worktree) == want && !c.gone && !c.disarmed) return c.session_id;
    return std::nullopt;
}

MergeTarget local_merge_target(const fs::path& root, std::string_view reference) {
    auto listed = gitmerge::worktrees(root);
    // A failed listing is treated as no worktrees, which still leaves the branch lookup and then
    // the session route open.
    const std::vector<Worktree> trees = listed.value_or(std::vector<Worktree>{});
    return decide_merge_target(
        trees, reference, [](std::string_view p) { return real_path(fs::path(p)); },
        [&](std::string_view p) { return crew_session_for_worktree(root, p); },
        [&](std::string_view name) {
            if (name.starts_with('-')) return false;
            // The full `refs/heads/` name limits the match to local branches, so a tag or a remote
            // branch with the same short name does not turn a session reference into an orphan.
            // Empty output counts as not found, as does a failed call.
            auto r = gitmerge::git_both(root, {"rev-parse", "--verify", "--quiet", "refs/heads/" + std::string(name)});
            return r && !trim(*r).empty();
        });
}

// ---- base freshness ----

BaseFreshness base_freshness(const BaseFacts& f) {
    // The order of the tests matters. When landing ref and base are the same there is no remote to
    // trail, so that case is settled before the count is looked at, and a missing count must be
    // ruled out before it is read. The first number is how far the local base trails: (3, 0) is
    // `Stale` by 3, while (0, 5) is `Fresh`, since being ahead of the remote is not staleness.
    if (f.landing == f.base) return {BaseFreshness::NoRemote{}};
    if (!f.local_vs_remote) return {BaseFreshness::Unmeasured{}};
    if (f.local_vs_remote->first == 0) return {BaseFreshness::Fresh{}};
    return {BaseFreshness::Stale{f.local_vs_remote->first, f.contained_in_landing}};
}

// Puts the freshness into words and decides whether the merge has to stop. `stop` is set in one
// case: the base is stale and no out-of-tree base was given. A fresh base adds no lines, so an
// empty report is the normal one; a failed fetch adds its warning in front of whichever case
// follows.
FreshnessReport base_freshness_report(const BaseFacts& f, const BaseFreshness& fresh, std::string_view branch,
                                      std::string_view sentence) {
    FreshnessReport r;
    if (f.fetch_error) {
        std::string why = mg_trimmed(*f.fetch_error);
        // Git errors can span several lines; folding the breaks into spaces keeps the warning to
        // one line of the report.
        for (char& c : why)
            if (c == '\n' || c == '\r') c = ' ';
        r.lines.push_back(fmt::format("⚠ could not refresh `{}` — {}", f.landing, why));
        r.lines.push_back(fmt::format("   Comparing against the ref as it stands: {}", sentence));
    }
    if (std::holds_alternative<BaseFreshness::NoRemote>(fresh.v)) {
        r.lines.push_back(fmt::format("⚠ {}", sentence));
        r.lines.push_back(fmt::format("   Merging against `{}` as it stands — there is no remote ref here for it to be "
                                      "stale against.",
                                      f.base));
    } else if (std::holds_alternative<BaseFreshness::Unmeasured>(fresh.v)) {
        r.lines.push_back(fmt::format("⚠ {}", sentence));
        r.lines.push_back(fmt::format("   git could not count `{}` against `{}`, so staleness is UNKNOWN — not ruled out.",
                                      f.base, f.landing));
    } else if (auto* s = std::get_if<BaseFreshness::Stale>(&fresh.v); s && f.out_of_tree_base) {
        // Stale but harmless to this landing: the merge commit's parent is `out_of_tree_base`, not
        // the local base, so the lag is reported and `stop` stays false.
        r.lines.push_back(fmt::format("⚠ base `{}` in the shared checkout is {} commit(s) behind `{}` — and this landing "
                                      "does NOT use it.",
                                      f.base, s->behind, f.landing));
        r.lines.push_back(fmt::format("   • {}", sentence));
        r.lines.push_back(fmt::format(
            "   • The merge commit will be parented on `{}` and pushed: `git merge-tree --write-tree` + `git "
            "commit-tree` + `git push`, which read and write NO working tree (#0880 vehicle, #1269). The shared "
            "checkout's `{}`, its index and its uncommitted files are not inputs to this merge and are not touched by it.",
            *f.out_of_tree_base, f.base));
        r.lines.push_back(fmt::format("   • Local `{}` is not moved, reset or fast-forwarded by this merge — that stays a "
                                      "human's deliberate act (#0894/#1269 MUST NOT).",
                                      f.base));
    } else if (s) {
        // Here the local base would be an input to the merge, so a gate run would judge a tree
        // that lacks the remote's commits. Stopping first keeps a failure caused by the old base
        // from being blamed on the child.
        r.stop = true;
        r.lines.push_back(fmt::format("   • base `{}` is {} commit(s) behind `{}`, so the tree the gate would build is "
                                      "one nobody will land — and a refusal from it would read as `the child is red`.",
                                      f.base, s->behind, f.landing));
        r.lines.push_back(fmt::format("   • {}", sentence));
        if (s->contained)
            r.lines.push_back(fmt::format("   • `{}` is ALREADY contained in `{}` — the child is not red: refresh the "
                                          "base and this merge is a no-op.",
                                          branch, f.landing));
    }
    return r;
}

// Lists the touched paths that lie outside the child's own areas and gives each the first sibling
// whose globs cover it. When two siblings cover the same path, the earlier one in `siblings` is
// named; a path that nobody covers keeps an empty owner, and the caller prints it as nobody's
// area.
std::vector<Crossing> crossings(const std::vector<std::string>& areas, const std::vector<std::string>& touched,
                                const std::vector<std::pair<std::string, std::vector<std::string>>>& siblings) {
    std::vector<Crossing> out;
    for (const std::string& p : area::outside_fence(areas, touched)) {
        Crossing c{p, std::nullopt};
        for (const auto& [id, globs] : siblings)
            if (area::member_of(globs, p)) {
                c.owner = id;
                break;
            }
        out.push_back(std::move(c));
    }
    return out;
}

// ---- the orphan path ----

boost::asio::awaitable<Result<void>> merge_orphan_tree(OrphanMerge o) {
    // Lands a branch that has no session to ask, so the evidence comes from markers, recent writes
    // and recorded verdicts. The checks run from cheap to costly, and each refusal returns before
    // `gated_merge_back`, so nothing has been changed by then. An empty branch here is a worktree
    // with a detached HEAD.
    if (trim(o.branch).empty())
        co_return failf("`{}` is {}, but its HEAD is DETACHED — there is no branch to merge. Check a branch out in it "
                        "first, or name the branch directly.",
                        o.reference, o.how);
    // Checked before the first git command that takes these names. `branch` can come straight from
    // what the user typed, and the base from the remote's HEAD.
    if (auto ok = usable_ref_name("branch", o.branch); !ok) co_return std::unexpected(ok.error());
    if (auto ok = usable_ref_name("base", short_base(o.base)); !ok) co_return std::unexpected(ok.error());
    const fs::path root = o.project_root;
    auto counted = co_await mg_blocking([&] { return gitmerge::branch_vs_base(root, o.base, o.branch); },
                                     "the merge could not run");
    if (!counted) co_return std::unexpected(counted.error());
    const auto [ahead, behind] = *counted;
    mg_outln(fmt::format("`{}` is {} with NO LIVE SESSION — resolved from this box's own git and crew marker stores, with "
                      "no mesh round trip.",
                      o.reference, o.how));
    mg_outln(o.worktree ? fmt::format("  worktree: {}", *o.worktree)
                     : std::string("  worktree: NONE — the branch outlives its tree, so there is nothing here to reap; "
                                   "only the commits land."));
    mg_outln(fmt::format("  branch:   {}  ({} commit(s) ahead of {}, {} behind)", o.branch, ahead, o.base, behind));
    mg_outln(ahead == 0 ? fmt::format("  Its commits ARE on {} already. This merge lands no code; it reaps the tree and "
                                   "closes whatever the branch landed.",
                                   o.base)
                     : fmt::format("  Its {} commit(s) are NOT on {} yet — this merge LANDS them.", ahead, o.base));

    if (o.worktree) {
        // All these checks concern the directory, which the landing will remove. A branch without
        // a tree has nobody standing in it and no files to be written, so it skips them.
        const std::string wt = *o.worktree;
        // The last argument is empty because there is no child of our own to name; `feature_merge`
        // passes the id of the child it is merging in the same place.
        auto parked = cohabit::parked_in(guard::armed(root), wt, "");
        if (auto why = cohabit::merge_refusal(parked, wt)) {
            if (!o.force) {
                mg_errln(mg_orphan_head(o.reference));
                mg_errln(fmt::format("   • {}", *why));
                mg_errln(fmt::format("   To merge anyway:  tarn feature merge {} --force", o.reference));
                co_return failf("shared worktree: {} crew child(ren) standing in {}", parked.size(), wt);
            }
            mg_errln(fmt::format("⚠ --force: resetting a worktree a crew child is standing in. Overriding:\n- {}", *why));
            // Recorded before the merge runs, so the override is on file even if the landing then
            // fails. The reference stands in for the child id, which an orphan does not have.
            auto rec = override_record::record_override(root, o.reference, o.lead_id, Kind::Cohabitant, *why, now_ms());
            mg_errln(fmt::format("   {}", rec.line()));
        }
        const auto live = readiness::scan(wt, readiness::WRITING_WINDOW_MS, now_ms());
        if (!o.force) {
            // Two of the scan's answers stop the merge: fresh writes, and a tree that could not be
            // read. Not knowing is handled as a refusal because the landing removes the tree and
            // would take unsaved work with it. Under `--force` both are passed over.
            if (auto* w = std::get_if<readiness::Liveness::SourcesWarm>(&live.v)) {
                mg_errln(mg_orphan_head(o.reference));
                mg_errln(fmt::format("   • {} was WRITTEN {} ago and git does not attribute that to a checkout. No crew "
                                  "marker claims this tree, so nobody can be woken — but something is writing in it.",
                                  wt, human_ms(w->age_ms)));
                mg_errln(fmt::format("   To merge anyway:  tarn feature merge {} --force", o.reference));
                co_return failf("the orphan worktree has recent writes in it");
            }
            if (auto* u = std::get_if<readiness::Liveness::Unreadable>(&live.v)) {
                mg_errln(mg_orphan_head(o.reference));
                mg_errln(fmt::format("   • could not read {} to tell whether anyone is working in it: {}", wt, u->why));
                mg_errln(fmt::format("   That is UNKNOWN, not quiet. To merge anyway:  tarn feature merge {} --force",
                                  o.reference));
                co_return failf("could not read the orphan worktree");
            }
        }
    }

    // Zero commits ahead means that no code lands, so nothing needs a verdict. Otherwise a
    // recorded green for this very commit is the one thing that can vouch for it, as no crew
    // metadata survives to supply an oracle.
    if (ahead > 0) {
        // Verdicts are looked up by commit, so the branch name is first resolved to one;
        // `^{commit}` makes git peel to a commit or fail. A failure leaves `tip` empty, and then
        // no verdict is read and `head_sha` stays unset.
        const std::string tip = mg_trimmed(gitmerge::git_both(root, {"rev-parse", "--verify", "--quiet", "--end-of-options", o.branch + "^{commit}"}).value_or(""));
        const auto recorded = tip.empty() ? std::nullopt : gate::read_verdict_in(gate::verdict_dir(), tip);
        TreeFacts facts;
        if (!tip.empty()) facts.head_sha = tip;
        if (o.worktree) {
            auto st = gitmerge::worktree_status(*o.worktree);
            // A status that could not be read counts as not clean, so a failed call cannot help an
            // old verdict to be reused. Without a worktree there are no uncommitted files, hence
            // `true` in the other branch.
            facts.clean = st && trim(*st).empty();
        } else {
            facts.clean = true;
        }
        facts.behind = behind;
        const GateReuse reuse = decide_gate_reuse("tools/cargo-test-gate.sh", facts, recorded);
        if (auto* r = std::get_if<GateReuse::Reuse>(&reuse.v)) {
            mg_outln(fmt::format("Gate: ✅ not re-run — this box already holds a full-suite green verdict for the exact sha "
                              "that lands: {}",
                              r->verdict.describe()));
        } else {
            const std::string why = std::get<GateReuse::Run>(reuse.v).why;
            // Either flag lets unverified commits through, but the warning names the flag that was
            // given and repeats why the ledger could not stand in. When both are given,
            // `--no-gate` is the one named.
            if (o.no_gate || o.force) {
                mg_errln(fmt::format("⚠ NOTHING GATED THESE {} COMMIT(S). `{}` has no surviving crew metadata, so there is "
                                  "no oracle to run, and the verdict ledger cannot stand in: {}.\n  Landing anyway "
                                  "because {} was given.",
                                  ahead, o.reference, why, o.no_gate ? "--no-gate" : "--force"));
            } else {
                mg_errln(mg_orphan_head(o.reference));
                mg_errln(fmt::format("   • it is {} commit(s) ahead of {}, and NOTHING vouches for those commits: no crew "
                                  "metadata survives for it, so there is no oracle to run, and {}.",
                                  ahead, o.base, why));
                mg_errln(fmt::format("   Gate it first — `tools/cargo-test-gate.sh` in that worktree — then re-run this; or "
                                  "land it unexamined with  tarn feature merge {} --no-gate",
                                  o.reference));
                co_return failf("no verdict vouches for the commits this merge would land");
            }
        }
    }

    // The empty strings say that there is no worktree, when the branch has none, and no child id.
    // The last field is the one `feature_merge` fills with `recycle`; it is false here because no
    // child is left to reuse the tree.
    MergeBackInput in{o.project_root.string(), o.branch, o.worktree.value_or(""), o.base, "", o.push, false, false};
    const UnderGatePolicy policy = o.force ? UnderGatePolicy::Overridden : UnderGatePolicy::Refuse;
    // No oracle is passed, yet the landing still takes the gated route, since that call also
    // applies the under-gate policy.
    auto gated = co_await mg_blocking([&] { return gate::gated_merge_back(std::nullopt, in, policy); },
                                   "the merge could not run");
    if (!gated) co_return std::unexpected(gated.error());
    if (gated->refused()) {
        mg_errln(fmt::format("❌ Merge refused — nothing was merged.\n{}", gated->verdict.refusal()));
        mg_errln(fmt::format("   No child was woken: `{}` has no live session. The tree is untouched.", o.reference));
        co_return failf("merge refused");
    }
    // `result` may be dereferenced only after `refused()` has been ruled out. A refusal carries
    // just a verdict; a merge that was tried and failed has a result with `ok` false.
    const MergeBackResult& r = *gated->result;
    if (!r.ok) {
        mg_errln(render_merge_detail(fmt::format("Merge failed at {}", as_str(r.stage)), r.detail));
        if (r.blocker) mg_errln(fmt::format("   Owner: the {}.", mergeability::as_str(r.blocker->owner())));
        co_return failf("merge failed");
    }
    mg_print_lines(pending_verify_notice(root, o.reference), true);
    // Runs after a confirmed landing, because closing an issue whose branch did not land would
    // lose track of its work. What it reports goes into the success line.
    const LandedClose close = close_issues_landed_by_merge(root, o.reference, o.branch, o.base);
    const std::string head =
        fmt::format("✅ Merged {} → {}; {}; no session to archive (it was already gone){}.", o.branch, o.base,
                    o.worktree ? "worktree removed" : "no worktree to remove", mg_backlog_of(close));
    mg_outln(merge_success_line(head, o.base, r.delivery));
    co_return Result<void>{};
}

// ---- the session path ----

boost::asio::awaitable<Result<void>> feature_merge(FeatureMergeArgs a) {
    // Merges one crew child from reference to archive. The order carries the meaning: local
    // lookup, session facts, refusals, freeze notice, gate and landing, landed notice, archive,
    // issue closing. Refusals up to the base check happen before the child is told anything, and
    // from the landing onwards a problem is reported but nothing is rolled back.
    const std::string lead_id = mg_lead_from(a.lead);
    std::string child_ref = a.child_ref;

    // 1. The banner names what was typed, before anything slow.
    Narrator narrator = Narrator::open(child_ref);
    narrator.enter(Phase::Resolve);

    // 2. This computer's own stores first.
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    // Outside a worktree the current directory itself is tried as the root. If even that could not
    // be read the root is empty, and the local lookup is skipped in favour of the session route.
    std::string local_root = gitmerge::project_root_from_worktree(cwd).value_or(ec ? "" : cwd.string());
    if (!local_root.empty()) {
        const MergeTarget target =
            co_await run_blocking([&] { return local_merge_target(local_root, child_ref); });
        // The orphan route finishes the command here, with no request to other machines: a tree
        // without a session has nothing there to resolve.
        if (auto* o = std::get_if<MergeTarget::Orphan>(&target.v)) {
            OrphanMerge m{local_root, child_ref, o->worktree, o->branch, o->how, mg_orphan_base(local_root), lead_id,
                          a.push,     a.force,   a.no_gate};
            co_return co_await merge_orphan_tree(std::move(m));
        }
        if (auto* l = std::get_if<MergeTarget::LiveLocal>(&target.v)) {
            mg_outln(fmt::format("Resolved `{}` from this box's own git worktree list to {}, held by LIVE crew child {} — "
                              "merging it as that session, with every readiness check.",
                              child_ref, l->worktree, l->session));
            // The typed name or path is replaced with the session id, so the lookup below resolves
            // the child that holds the tree. An ambiguous reference is left as typed and goes on
            // to the fleet.
            child_ref = l->session;
        } else if (auto* amb = std::get_if<MergeTarget::Ambiguous>(&target.v)) {
            mg_errln(fmt::format("⚠ `{}` names {} worktrees on this box:", child_ref, amb->paths.size()));
            for (const auto& p : amb->paths) mg_errln(fmt::format("   {}", p));
            mg_errln("   Not resolved locally — name one by its full path. Asking the fleet instead.");
        }
    }

    // 3. The session.
    auto resolved = co_await resolve_child(child_ref);
    if (!resolved) co_return std::unexpected(resolved.error());
    // Both pointers refer into `resolved`, which must stay in place, neither moved from nor
    // reassigned, until this coroutine ends.
    const auto* cw = &resolved->cw;
    const auto* machines = &resolved->machines;
    const std::string machine = resolved->machine;

    // 4. Its facts.
    const std::string child_id = json_str(resolved->row, "sessionId").value_or(child_ref);
    const Json meta = session_meta(resolved->row);
    // Missing crew data becomes an empty object, so the lookups below come back empty and their
    // fallbacks apply, with no null check at each one.
    Json crew = Json::object();
    if (const Json* c = json_obj(meta, "crew")) crew = *c;
    const std::optional<std::string> oracle = crew_oracle(crew);

    // 5. A standalone child has nothing to land.
    if (json_bool(crew, "standalone").value_or(false)) {
        // Handled before any branch or worktree is looked up, because a standalone child has
        // neither and would fail those steps. The only action left is to archive its session.
        narrator.ok(Phase::Resolve,
                    fmt::format("{} is a STANDALONE child — no branch, no worktree, no gate", child_id));
        const std::string dir = childmode::child_directory(crew, json_str(meta, "path").value_or(""));
        if (oracle) {
            mg_outln("Gate: not run here — a standalone child has no branch, so this merge lands no code.");
            mg_outln(fmt::format("      The oracle `{}` is enforced at the child's `tarn feature done`.", *oracle));
        }
        auto archived =
            co_await remote::session_rpc(cw->creds, cw->workspace, machine, child_id, "archiveSession", Json::object());
        if (!archived) {
            mg_errln(fmt::format("Could not archive standalone child: {}", archived.error().message));
            co_return Result<void>{};
        }
        mg_outln(fmt::format("✅ Detached standalone child {} (folder {}; no branch to merge) — archived.", child_id,
                          dir.empty() ? "?" : dir));
        co_return Result<void>{};
    }

    // 6. The facts the landing needs.
    std::string wt = mg_trimmed(json_str(crew, "worktreePath").value_or(""));
    // Falls back from the crew's recorded worktree to the session's own path. Similar fallbacks
    // follow: a missing base becomes `main`, and a missing branch is read from what the worktree
    // has checked out.
    if (wt.empty()) wt = mg_trimmed(json_str(meta, "path").value_or(""));
    if (wt.empty()) co_return failf("Could not determine the child worktree path.");
    std::string base = mg_trimmed(json_str(crew, "baseBranch").value_or(""));
    if (base.empty()) base = "main";
    std::string branch = mg_trimmed(json_str(crew, "branch").value_or(""));
    if (branch.empty()) branch = co_await run_blocking([&] { return gitmerge::current_branch(wt); });
    if (branch.empty()) co_return failf("Could not determine the feature branch.");
    // Names from session metadata reach git only once they cannot be read as options.
    if (auto ok = usable_ref_name("branch", branch); !ok) co_return std::unexpected(ok.error());
    if (auto ok = usable_ref_name("base", short_base(base)); !ok) co_return std::unexpected(ok.error());
    std::string root = co_await run_blocking([&] { return gitmerge::project_root_from_worktree(wt).value_or(""); });
    // The lead's session path is the second choice for the root, used when git could not derive it
    // from the child's worktree. Without a lead id there is nobody to ask and the merge stops just
    // below.
    if (root.empty() && !lead_id.empty()) {
        Json lead_meta = co_await get_meta(cw->creds, cw->workspace, machine, lead_id);
        root = mg_trimmed(json_str(lead_meta, "path").value_or(""));
    }
    if (root.empty()) co_return failf("Could not determine the lead project root (base worktree).");
    narrator.ok(Phase::Resolve, fmt::format("{} on {}: `{}` → `{}`, worktree {}", child_id, machine, branch, base, wt));
    narrator.enter(Phase::Readiness);
    // Readiness depends on this: `refusals` is told whether an oracle is going to run, so a child
    // without one, or one merged with `--no-gate`, is judged as ungated.
    const bool will_gate = oracle && !a.no_gate;

    // 7. Another child standing in the same tree.
    const auto armed = co_await run_blocking([&] { return guard::armed(root); });
    const auto parked = cohabit::parked_in(armed, wt, child_id);
    if (auto why = cohabit::merge_refusal(parked, wt)) {
        if (!a.force) {
            mg_errln(mg_refusal_head(child_id));
            mg_errln(fmt::format("   • {}", *why));
            mg_errln(mg_force_hint(child_id));
            co_return failf("shared worktree: {} other crew child(ren) standing in {}", parked.size(), wt);
        }
        mg_errln(fmt::format("⚠ --force: resetting a worktree another crew child is standing in. Overriding:\n- {}", *why));
        auto rec = co_await run_blocking(
            [&] { return override_record::record_override(root, child_id, lead_id, Kind::Cohabitant, *why, now_ms()); });
        mg_errln(fmt::format("   {}", rec.line()));
    }

    // 8. Readiness.
    const AgentState agent = co_await agent_state_of(cw->creds, cw->workspace, machine, child_id);
    // The agent's state is fetched beforehand, since the job runs on the pool as an ordinary
    // function and cannot await. An unreadable HEAD is passed on as an empty tip.
    auto assessed = co_await mg_blocking(
        [&] {
            const std::string tip = git_quiet(wt, {"rev-parse", "HEAD"}).value_or("");
            return readiness::assess_child(wt, child_id, tip, agent, now_ms(), base);
        },
        "the readiness check could not run");
    if (!assessed) co_return std::unexpected(assessed.error());
    const auto refusals = assessed->refusals(will_gate);
    if (!refusals.empty()) {
        std::vector<std::string> roommates;
        for (const auto& c : parked) roommates.push_back(c.session_id);
        for (const auto& line : assessed->lines_attributed(wt, roommates)) mg_errln(fmt::format("   {}", line));
        const auto binding = readiness::OracleBinding::of(oracle);
        // Two views of the same refusals, filled in step: `described` holds the sentences shown to
        // the user and stored with an override, `kinds` the short names that go into the returned
        // error.
        std::vector<std::string> described, kinds;
        for (const auto& r : refusals) {
            described.push_back(readiness::describe_with(r, wt, binding));
            kinds.emplace_back(readiness::kind(r));
        }
        if (!a.force) {
            mg_errln(mg_refusal_head(child_id));
            for (const auto& d : described) mg_errln(fmt::format("   • {}", d));
            mg_errln(fmt::format("   Wait for it, or tell it to finish:  tarn session send {} \"wrap up and run tarn feature "
                              "done\"",
                              child_id));
            mg_errln(mg_force_hint(child_id));
            co_return failf("not ready: {}", mg_joined(kinds, ", "));
        }
        const std::string why = mg_joined(described, "\n- ");
        mg_errln(fmt::format("⚠ --force: merging a child that is NOT ready. Overriding:\n- {}", why));
        auto rec = co_await run_blocking(
            [&] { return override_record::record_override(root, child_id, lead_id, Kind::Readiness, why, now_ms()); });
        mg_errln(fmt::format("   {}", rec.line()));
    }
    narrator.ok(Phase::Readiness, refusals.empty() ? "ready" : "NOT ready — overridden with --force");

    // 9. The base.
    narrator.enter(Phase::Base, "git fetch — minutes on a swap-bound box");
    auto facts = co_await mg_blocking([&] { return base_facts(root, base, branch); }, "the base check could not run");
    if (!facts) co_return std::unexpected(facts.error());
    const BaseFacts& bf = facts->first;
    const std::string& sentence = facts->second;
    const FreshnessReport fresh = base_freshness_report(bf, base_freshness(bf), branch, sentence);
    // `--force` is not consulted here, unlike in the two refusals above: a stale base stops the
    // merge either way, and the printed command shows how to refresh it. The lines are printed in
    // both cases, because a report that does not stop can still hold warnings.
    if (fresh.stop) {
        mg_errln(mg_refusal_head(child_id));
        mg_print_lines(fresh.lines, false);
        mg_errln(fmt::format("   Refresh the base, then merge again:  git -C {0} fetch origin && git -C {0} merge --ff-only {1}",
                          root, bf.landing));
        co_return failf("stale base: `{}` trails `{}`", bf.base, bf.landing);
    }
    mg_print_lines(fresh.lines, false);
    narrator.ok(Phase::Base, sentence);

    // 10. Cap debt: a report, never a refusal.
    auto debt = co_await mg_blocking([&] { return area::fenceable::assembled_debt_of(root, bf.landing, branch); },
                                  "the cap-debt check could not run");
    // Folds the two layers into one: the check's own answer when it ran, or the error when it
    // could not run. Both go to the same printer, so a broken check shows up in the report and
    // does not stop the merge.
    Result<area::fenceable::AssembledDebt> debt_answer =
        debt ? std::move(*debt) : Result<area::fenceable::AssembledDebt>(std::unexpected(debt.error()));
    mg_print_lines(area::fenceable::assembled_debt_lines(debt_answer), false);

    // 11. The freeze: the first thing this merge sends.
    narrator.enter(Phase::Fence);
    // The notice tells the child that its branch is about to be merged. It is bounded by a
    // deadline and its outcome leads to a note at most, so a child that cannot be reached does not
    // hold up the landing.
    if (!lead_id.empty()) {
        const FreezeOutcome o = co_await send_under_deadline(cw->creds, cw->workspace, machine, lead_id, child_id,
                                                             freeze_notice(branch, base), "crew: freeze for merge");
        if (auto note = freeze_notice_note(o, child_id)) mg_errln(*note);
    }

    // 12. What the gate will be asked.
    if (oracle) {
        if (a.no_gate)
            mg_errln(fmt::format("⚠ --no-gate: SKIPPING the child's oracle `{}`. This merge is NOT verified.", *oracle));
        else
            mg_outln(fmt::format("Gate: `{}` on {} …", *oracle, wt));
    }

    // 13. Recycle or finish: fixed by whether the child owns an area.
    std::vector<std::string> areas;
    // An unarmed child, or one without areas, leaves the list empty, which selects the finish arm.
    // A non-empty list selects recycling, and the choice then governs the merge-back input, the
    // landed notice, the archive step and the closing words.
    for (const auto& c : armed)
        if (c.session_id == child_id) areas = c.areas;
    const bool recycle = !areas.empty();

    // 14. Files outside the child's area.
    if (!areas.empty()) {
        auto answers = co_await remote::list_sessions_fanout(cw->creds, cw->workspace, *machines);
        auto split_answers = remote::split_fanout(std::move(answers));
        const auto read = membership_from(machines->size(), split_answers.by_machine, split_answers.unreachable);
        auto [owners, touched] = co_await run_blocking([&] {
            // The fences are brought up to date first and the markers read again, because `armed`
            // dates from before the reconciliation. Owners worked out from the old copy could
            // blame a crossing on a fence that no longer stands.
            reconcile_fences(root, armed, read.membership, false);
            auto again = guard::armed(root);
            return std::pair{ownership::owners(again, read.membership), area::in_flight_resolved(wt, base)};
        });
        // The candidates for owning a crossed file: other children that still hold their fence and
        // have at least one area. The child's own entry is left out so that it cannot be named as
        // the owner.
        std::vector<std::pair<std::string, std::vector<std::string>>> siblings;
        for (const auto& o : owners)
            if (o.session_id != child_id && o.holds() && !o.areas.empty()) siblings.emplace_back(o.session_id, o.areas);
        const auto crossed = crossings(areas, touched.paths, siblings);
        if (!crossed.empty()) {
            mg_errln(fmt::format("⚠ AREA CROSSING — this merge carries {} file(s) outside {}'s area:", crossed.size(),
                              child_id));
            mg_errln(fmt::format("    measured against {}", touched.base.describe()));
            // Prints at most 12 paths and then a count of the rest: 15 crossings give 12 lines and
            // `… and 3 more`. The headline above has already given the full number.
            for (size_t i = 0; i < crossed.size() && i < 12; ++i)
                mg_errln(crossed[i].owner
                          ? fmt::format("    {}  — {}'s area; its copy is now STALE", crossed[i].path, *crossed[i].owner)
                          : fmt::format("    {}  — nobody's area", crossed[i].path));
            if (crossed.size() > 12) mg_errln(fmt::format("    … and {} more", crossed.size() - 12));
            // The last point at which a crossing can stop the merge, ahead of the gate and the
            // landing. Without the flag the list is a warning to the owners of the crossed files.
            if (a.strict_area)
                co_return failf("refusing the merge: --strict-area was given and {} file(s) cross another child's fence "
                                "(listed above). Nothing was merged, nothing was written. Re-run without --strict-area "
                                "to land it anyway.",
                                crossed.size());
            mg_errln("  Proceeding — the work exists and is gated, and a crossing is often legitimate. Warn the owner(s) "
                  "above\n  so they rebase before they spend more work; `--strict-area` refuses instead of warning.");
        }
    }

    // 15. The under-gate question, answered here only when --force overrides it.
    UnderGatePolicy policy = UnderGatePolicy::Refuse;
    // Without `--force` the question is left to `gated_merge_back`, which answers it with
    // `RefusedUnderGate`. With it, that refusal is switched off, so the facts are measured here to
    // print and record what is being overridden. A check that cannot run stops even a forced
    // merge, as there would be nothing to put on record.
    if (a.force) {
        auto under = co_await mg_blocking([&] { return gate::under_gate_for(root, branch, wt); },
                                       "the under-gate check could not run");
        if (!under) co_return std::unexpected(under.error());
        if (under->refuses()) {
            std::vector<std::string> texts;
            for (const auto& g : under->contains) texts.push_back(g.describe());
            const std::string why = mg_joined(texts, "\n- ");
            mg_errln(fmt::format("⚠ --force: landing `{}` even though it is already contained in {} ref(s) under a RUNNING "
                              "gate. Overriding:\n- {}",
                              branch, under->contains.size(), why));
            auto rec = co_await run_blocking(
                [&] { return override_record::record_override(root, child_id, lead_id, Kind::UnderGate, why, now_ms()); });
            mg_errln(fmt::format("   {}", rec.line()));
        }
        policy = UnderGatePolicy::Overridden;
    }

    // 16. The gate, the only route to the merge-back.
    const std::optional<std::string> gate_arg = a.no_gate ? std::nullopt : oracle;
    narrator.enter(Phase::Gate, gate_arg    ? *gate_arg
                                : a.no_gate ? "--no-gate: the child's oracle was WAIVED; landing only, NOT verified"
                                            : "this child has no oracle configured; landing only");
    const MergeBackInput input{root, branch, wt, base, child_id, a.push, false, recycle};
    // Covers the gate and the landing in one call, which may run for long, hence the heartbeat. By
    // the time it returns without a refusal, the merge has already been tried.
    auto gated = co_await gate_with_heartbeat(gate_arg, input, policy, narrator);
    if (!gated) co_return std::unexpected(gated.error());

    // 17. A refusal.
    if (gated->refused()) {
        const GateVerdict& v = gated->verdict;
        // The first two refusals are about the state of the refs or the tree, not about the
        // child's work, so they return without waking it. An oracle failure is the child's to
        // repair, so it falls through to the wake-up with the oracle's output.
        if (auto* u = std::get_if<GateVerdict::RefusedUnderGate>(&v.v)) {
            mg_errln(fmt::format("❌ {}", u->why));
            co_return failf("refusing to merge into a ref that is under gate (#0557)");
        }
        if (auto* s = std::get_if<GateVerdict::RefusedStaleTree>(&v.v)) {
            mg_errln(fmt::format("❌ {}", s->why));
            co_return failf("refusing to gate a tree that is not the one that lands (#0699)");
        }
        mg_errln(fmt::format("❌ Merge REFUSED by the child's oracle — nothing was merged.\n{}", v.refusal()));
        // The fingerprint is computed from the verdict and handed over with the letter, and
        // `force_wake` is the user's say in the matter. The child may turn out not to be woken, so
        // the message below is printed only on a true answer; the merge is refused in both cases.
        const bool woken = co_await wake_child_for_blocker(
            cw->creds, cw->workspace, machine, lead_id, child_id, gate_fingerprint(v),
            gate_refusal_letter(branch, v.refusal(), handback_advice(box_ceiling())), "crew: oracle refused the merge",
            a.force_wake);
        if (woken) mg_errln(fmt::format("Child {} re-woken with the oracle's output; left running.", child_id));
        co_return failf("merge refused: the child's oracle failed");
    }

    // 18. The verdict.
    const GateVerdict& v = gated->verdict;
    // Valid because the refusals have all returned above; `result` is set whenever the gate did
    // not refuse.
    const MergeBackResult& r = *gated->result;
    // Holds for a verdict that matches none of the cases below. The cases differ in how strong the
    // claim is: an oracle that ran here, a recorded green for the same commit, nothing left to
    // test, or no gate at all.
    std::string word = "did not reach a verdict";
    if (auto* p = std::get_if<GateVerdict::Pass>(&v.v)) {
        mg_outln(fmt::format("Gate: ✅ `{}` passed in the child's worktree.", p->oracle));
        word = "passed";
    } else if (auto* re = std::get_if<GateVerdict::Reused>(&v.v)) {
        mg_outln(fmt::format("Gate: ✅ `{}` NOT re-run — this box already holds a full-suite green verdict for the exact "
                          "sha that lands: {}",
                          re->oracle, re->verdict.describe()));
        word = "reused a recorded full-suite green for the sha that lands";
    } else if (auto* n = std::get_if<GateVerdict::NothingToGate>(&v.v)) {
        mg_outln(fmt::format("Gate: ⏭ `{}` NOT RUN — every commit is already in {}; there is nothing this oracle could be "
                          "a verdict about (#0583).",
                          n->oracle, base));
        word = "not run — there was nothing left to verify";
    } else if (std::holds_alternative<GateVerdict::NotGated>(v.v)) {
        word = "not gated";
    }
    narrator.ok(Phase::Gate, word);

    // 19. Not applied.
    if (!r.ok) {
        // Rework is sent back to the child only when there is a lead to send it from. With no lead
        // id the same failure is printed as a plain one, and nobody is woken.
        if (r.rework && !lead_id.empty()) {
            mg_errln(render_merge_detail(fmt::format("Merge deferred (rework) at {}", as_str(r.stage)), r.detail));
            const bool woken = co_await wake_child_for_blocker(
                cw->creds, cw->workspace, machine, lead_id, child_id, refusal_fingerprint(r),
                rework_letter(branch, r.detail, handback_advice(box_ceiling())), "crew: rework needed", a.force_wake);
            if (woken) mg_errln(fmt::format("Child {} re-woken with guidance; left running.", child_id));
        } else {
            mg_errln(render_merge_detail(fmt::format("Merge failed at {}", as_str(r.stage)), r.detail));
        }
        if (r.blocker) {
            mg_errln(fmt::format("   Owner: the {}. `tarn feature check {}` re-reads this WITHOUT merging (and without "
                              "waking anyone).",
                              mergeability::as_str(r.blocker->owner()), child_id));
            // Suspects are looked up for these two kinds because they name paths that somebody
            // else may be working on. `Unknown` has no paths to search for, and `StagedOnBase`
            // holds content that the base already has.
            if (auto* d = std::get_if<Blocker::LeadDirty>(&r.blocker->v);
                d && (std::holds_alternative<gitmerge::LeadDirt::Overlap>(d->dirt.v) ||
                      std::holds_alternative<gitmerge::LeadDirt::Index>(d->dirt.v))) {
                auto sessions = co_await sessions_here(cw->creds, cw->workspace, *machines);
                for (const auto& line : lead_dirty_suspects(root, d->dirt.paths(), sessions, {lead_id, child_id}))
                    mg_errln(fmt::format("   {}", line));
            }
        }
        co_return failf("merge failed");
    }

    // 20. Landed: release the child before anything slow.
    narrator.enter(Phase::Merge, "landed; archiving or recycling the child");
    if (!lead_id.empty()) {
        // The commit is optional decoration for the notice: when the base does not resolve,
        // `landed_as` stays empty and the notice is still sent.
        auto sha = co_await run_blocking([&] { return gitmerge::git_both(root, {"rev-parse", "--verify", "--quiet", "--end-of-options", base + "^{commit}"}); });
        std::optional<std::string> landed_as;
        if (sha && !trim(*sha).empty()) landed_as = mg_trimmed(*sha);
        // Sent before the archive step, while the child's session is still open to receive it. As
        // with the freeze, a late or refused notice yields a note and leaves the landing as it is.
        const FreezeOutcome o =
            co_await send_under_deadline(cw->creds, cw->workspace, machine, lead_id, child_id,
                                         landed_notice(branch, base, landed_as, r.delivery, recycle),
                                         "crew: your work landed");
        if (auto note = landed_notice_note(o, child_id, recycle)) mg_errln(*note);
    }

    // 21. Archive on the finish arm.
    bool archived = false;
    std::string last_error;
    if (!recycle) {
        // Three attempts with a one-second pause after the first and the second, so a lasting
        // failure costs two pauses. `last_error` keeps the newest message for the closing line. A
        // recycled child skips all this, because its session has to live on for its next issue.
        for (int attempt = 1; attempt <= 3 && !archived; ++attempt) {
            auto done = co_await remote::session_rpc(cw->creds, cw->workspace, machine, child_id, "archiveSession",
                                                     Json::object());
            if (done) archived = true;
            else {
                last_error = done.error().message;
                if (attempt < 3) co_await mg_pause_ms(1000);
            }
        }
    }

    // 22. What became of the child.
    const std::string state =
        recycle    ? fmt::format("child {} RECYCLED — it owns an area, so its worktree and branch are kept for its next "
                                 "issue",
                                 child_id)
        : archived ? fmt::format("child {} archived", child_id)
                   : fmt::format("child {} is STILL OPEN on a worktree that no longer exists — archiving it failed 3× "
                                 "({}). Its daemon will reap it on the next sweep; to close it now: tarn session "
                                 "archive {}",
                                 child_id, last_error, child_id);

    // 23. Close the issues the branch landed; announce their verify runs first.
    mg_print_lines(pending_verify_notice(root, child_id), true);
    // The issues are closed even if the archive failed, since the code has landed by now. The
    // result goes only into the success line and does not change the exit status.
    const LandedClose close = close_issues_landed_by_merge(root, child_id, branch, base);

    // 24. A reused id inherits neither a suppression nor a finished marker.
    rewake::WakeLedger::default_for_user().clear(child_id);
    // Both ledgers are keyed by child id, and a recycled child keeps its id for its next issue. An
    // old entry would be applied to that new work. The clearing comes after the landing, so a
    // refused or failed merge leaves the entries as they were.
    DoneLedger::default_for_user().clear(child_id);

    // 25. The success line.
    const std::string head = fmt::format("✅ Merged {} → {}; {}; {}{}.", branch, base,
                                         recycle ? "worktree KEPT" : "worktree removed", state, mg_backlog_of(close));
    // Printed before the final check, so a merge whose archive failed still reports that the code
    // landed and then ends with an error about the session.
    mg_outln(merge_success_line(head, base, r.delivery));

    // 26. A half-finished merge fails the exit status.
    if (!recycle && !archived) co_return failf("merged, but the child session was not archived: {}", state);
    co_return Result<void>{};
}

}  // namespace tarn::crew
