/*
 * Reports whether a child's branch can merge back into its lead's tree and, as a separate
 * question, whether the child is finished, then prints both as text or JSON. feature_check
 * resolves the child, works out worktree, base, branch and lead root, and runs predict for the git
 * half beside a question to the daemon about the agent. The agent's state then feeds the readiness
 * half, so that one comes second. Both halves meet in decide. One GitAsk is shared by all threads,
 * and CheckWalks fills it early with the slow status walks so that later readers find their
 * answers waiting.
 */
#include "crew/members/check.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/strand.hpp"
#include "base/shellquote.hpp"
#include "base/text.hpp"
#include "crew/fence/cohabit.hpp"
#include "crew/members/discovery.hpp"
#include "crew/members/earlytrees.hpp"
#include "crew/members/gitask.hpp"
#include "crew/members/treefacts.hpp"
#include "crew/git.hpp"
#include "crew/letters.hpp"
#include "crew/fence/marker.hpp"
#include "crew/landing/leaddirt.hpp"
#include "crew/landing/mergecall.hpp"
#include "crew/landing/mergemark.hpp"
#include "crew/landing/vehicle.hpp"
#include "crew/gates/overrides.hpp"
#include "crew/gates/readiness.hpp"
#include "crew/gates/rewake.hpp"
#include "foundation/host/gatelease.hpp"
#include "platform/files.hpp"
#include "remote/fanout.hpp"
#include "remote/roster.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;
using gitmerge::LeadDirt;
using mergeability::Blocker;
using mergeability::Mergeability;

namespace {

// Shared by the JSON note and the text answer, so both give the same reason.
constexpr std::string_view kStandalone =
    "standalone child: no branch and no worktree, so there is nothing to merge — `tarn feature merge` only detaches "
    "and archives it.";

// Absent, empty and whitespace-only values all come back as "", so callers need one empty() test
// before they fall back to the next source.
std::string nonblank(std::optional<std::string> s) {
    if (!s) return "";
    return std::string(trim(*s));
}

// What the blocking half answers: the prediction with the blocker's own texts.
struct Predicted {
    // Its blocker is optional; without one, detail, fingerprint and suspect_paths below stay
    // empty.
    Mergeability m;
    std::string detail, fingerprint;
    std::vector<std::string> suspect_paths;  // lead-dirty paths that overlap the merge or sit in the index
    // Set only when the local base trails its remote by at least one commit.
    std::optional<std::string> resync;
};

// Puts the verdict on a fast-forward of the lead's local base into words. The four verdicts tested
// here all open with the same head sentence; the continuation lines carry their own indent because
// the caller indents only the first line.
std::string resync_text(const ResyncVerdict& r, std::string_view base, uint32_t lag) {
    const std::string head = fmt::format("The lead's local `{0}` trails `origin/{0}` by {1} commit(s). The counts above "
                                         "are taken against BOTH refs and are unaffected — but a merge-back here lands "
                                         "on that local ref.",
                                         base, lag);
    // The ref goes through shell_word because the reader is invited to paste this command into a
    // shell.
    if (auto* a = std::get_if<ResyncVerdict::Applies>(&r.v))
        return fmt::format("⚠ {}\n     The resync APPLIES — nothing uncommitted is among the {} file(s) it would "
                           "update. Run: `git fetch && git merge --ff-only {}`",
                           head, a->files, shell_word(fmt::format("origin/{}", base)));
    if (auto* d = std::get_if<ResyncVerdict::Diverged>(&r.v))
        return fmt::format("⚠ {0}\n     It CANNOT be resynced with `--ff-only`: local `{1}` carries {2} commit(s) "
                           "`origin/{1}` does not — someone committed to the shared local `{1}` without pushing. Those "
                           "commits must be pushed (or dropped) first; a dirty tree is not the problem here.",
                           head, base, d->ahead);
    if (auto* b = std::get_if<ResyncVerdict::Blocked>(&r.v))
        return fmt::format("⚠ {}\n     It CANNOT be resynced yet — git will refuse, because {} uncommitted file(s) are "
                           "among the ones the fast-forward must overwrite:{}\n     Do NOT wait this one out: the "
                           "incoming commits touch these same files, so every further commit on `origin/{}` makes the "
                           "fast-forward LESS likely to apply, not more. It clears when those paths are COMMITTED — see "
                           "the lead-dirty block below for who to ask. Merging the child does not require this resync; "
                           "it only decides which ref the merge-back lands on.",
                           head, b->paths.size(), path_list_block(b->paths), base);
    // Has its own branch so that an unanswered question cannot fall through to the last return,
    // which would claim the two refs are level.
    if (auto* u = std::get_if<ResyncVerdict::Unknown>(&r.v))
        return fmt::format("⚠ {}\n     Whether the resync can apply is UNKNOWN ({}) — an unanswered question is not a "
                           "green light. Check by hand before merging back.",
                           head, u->why);
    return fmt::format("local `{0}` is level with `origin/{0}`.", base);
}

// Runs the mergeability check and renders its blocker while the input is at hand. It blocks on
// git, so feature_check calls it from run_blocking, with a GitAsk::Use already open.
Predicted predict(const MergeBackInput& in) {
    Predicted p{mergeability::mergeability(in), {}, {}, {}, {}};
    if (p.m.blocker) {
        p.detail = describe(*p.m.blocker, in);
        p.fingerprint = p.m.blocker->fingerprint();
        // Only the Overlap and Index kinds of lead dirt name suspects. Other blockers leave the
        // list empty, and feature_check then skips its lookup of the sessions that might own the
        // paths.
        if (auto* d = std::get_if<Blocker::LeadDirty>(&p.m.blocker->v))
            if (std::holds_alternative<LeadDirt::Overlap>(d->dirt.v) || std::holds_alternative<LeadDirt::Index>(d->dirt.v))
                p.suspect_paths = d->dirt.paths();
    }
    // The first number of the pair is how many commits the local base is behind. With 3 the text
    // says it trails by 3 commit(s); with 0, or with no pair at all, resync stays empty and no
    // line is printed.
    if (auto lag = p.m.base.local_vs_remote; lag && lag->first >= 1) {
        p.resync = resync_text(gitmerge::resync(in.project_root, in.base_branch, lag), short_base(in.base_branch),
                               lag->first);
    }
    return p;
}

// Everything the second blocking job brings back, so that printing needs no further disk or git
// access for it.
struct Readiness {
    readiness::Assessment a;
    // Already attributed and worded; used by the text answer only, while JSON is built from the
    // assessment itself.
    std::vector<std::string> lines;
    override_record::Ledger overrides;
};

// Turns the ledger into printable lines: a headline with the count, warnings when the count may be
// incomplete, then one entry per record with its reasons indented below. An empty ledger gives no
// lines, so the caller prints nothing.
std::vector<std::string> override_lines(const override_record::Ledger& l, uint64_t now_ms) {
    std::vector<std::string> out;
    if (l.is_empty()) return out;
    out.push_back(fmt::format("FORCE-MERGE OVERRIDES on this child — {} recorded. A `--force` merge skipped a refusal "
                              "this tool made; these are the refusals it skipped.",
                              l.records.size()));
    if (l.error) out.push_back(fmt::format("  ⚠ the ledger could not be read: {} — treat the count above as a FLOOR.", *l.error));
    if (l.unreadable)
        out.push_back(fmt::format("  ⚠ {} line(s) in the ledger did not parse — written by a newer build, or torn. They "
                                  "are overrides this build cannot describe, not overrides that did not happen.",
                                  l.unreadable));
    for (const auto& r : l.records) {
        // The times are unsigned, so a record stamped later than now would wrap to a huge age; it
        // counts as 0 instead. With now at 90,000 and the record at 30,000 the age is 60 seconds.
        const uint64_t age = now_ms > r.when_ms ? (now_ms - r.when_ms) / 1000 : 0;
        std::string also = "no open crew issue at the time";
        if (!r.issues.empty()) {
            also = "also on ";
            // Issues 12 and 15 become "also on #12, #15".
            for (size_t i = 0; i < r.issues.size(); ++i) also += (i ? ", #" : "#") + r.issues[i];
        }
        out.push_back(fmt::format("  {} ago — {} by lead {} ({})", age_compact(age),
                                  override_record::kind_sentence(r.kind), r.lead, also));
        // Reasons are stored as one text with a line for each. A leading "- " is cut because the
        // indent already marks the list, and blank lines are dropped.
        for (const std::string& line : split(r.reasons, '\n')) {
            std::string_view t = trim(line);
            if (t.starts_with("- ")) t = trim(t.substr(2));
            if (!t.empty()) out.push_back(fmt::format("      {}", t));
        }
    }
    return out;
}

// The command's two walks — the child's status, with the readiness scan's reading of its index
// after it, and its lead tree's — on a thread of their own; each answer stays in the command's ask
// for every reader that asks it again.
class CheckWalks {
public:
    CheckWalks() = default;
    // The running thread holds a pointer to this object, so it must stay at one address; deleting
    // the copies also rules out moves.
    CheckWalks(const CheckWalks&) = delete;
    CheckWalks& operator=(const CheckWalks&) = delete;

    // `lead`: the lead's tree when already known, else the one the child's tree names. Without a
    // thread to be had nothing runs, and the readers ask the walks themselves.
    void start(GitAsk& ask, std::string child, std::optional<std::string> lead = std::nullopt) {
        // Set before the thread exists, because the thread reads it. A started object is not meant
        // to be started again.
        child_ = std::move(child);
        // Holds `this` and `ask` by reference, so both must outlive the thread. In feature_check
        // the ask is declared before the walks and is therefore destroyed after them.
        auto walk = [this, &ask, lead = std::move(lead)] {
            // Opened on the worker thread itself, as each blocking job below does on its own,
            // since the git helpers take no ask as an argument.
            GitAsk::Use use(ask);
            const fs::path child_tree(child_);
            const std::vector<std::function<void()>> reads = {
                [&] { listed_ = readiness::scan_times(child_tree); },
                [&] {
                    auto lead_tree = lead ? lead : gitmerge::project_root_from_worktree(child_tree);
                    // The output is dropped on purpose: the call is made for the answer it leaves
                    // in the ask.
                    if (lead_tree) (void)gitmerge::git(fs::path(*lead_tree), kStatusArgs);
                },
            };
            ask.each(reads.size(), [&](size_t i) {
                // A walk that fails is asked again by its reader, which reports it.
                try {
                    // An exception that left the thread's function would end the whole process,
                    // and a failed head start is no reason for that.
                    reads[i]();
                } catch (const std::exception&) {
                }
            });
        };
        try {
            thread_ = std::jthread(std::move(walk));
        } catch (const std::system_error&) {
            // Makes walking() answer false, so feature_check does not take this object for one
            // that covers the tree.
            child_.clear();
        }
    }
    // Whether these walks are of the child tree `tree`, named by the same path.
    bool walking(std::string_view tree) const { return !child_.empty() && child_ == tree; }
    // Waits for the walks; the scan's times of the child's tree, when it took them.
    const readiness::ListedTimes* times() {
        // The join comes before listed_ is read, because the worker writes it without a lock. A
        // thread never started or already joined is not joinable, so a repeated call is fine.
        if (thread_.joinable()) thread_.join();
        // Null when the scan failed or never ran. Otherwise the pointer is into this object and
        // lasts as long as it does.
        return listed_ ? &*listed_ : nullptr;
    }

private:
    // Empty means that no walk was started.
    std::string child_;
    std::optional<readiness::ListedTimes> listed_;
    // Declared last so that it is destroyed first: its destructor joins, and the worker may still
    // be using the two members above.
    std::jthread thread_;
};

}  // namespace

// A child that cannot be merged is still a successful answer; an error is returned only when the
// facts cannot be gathered or written out. The strings are taken by value because the coroutine
// outlives the call that started it. Each return, early ones included, waits for walks still
// running, through the destructors of `early` and `walks`.
boost::asio::awaitable<Result<void>> feature_check(std::string child_ref, std::string lead_flag, bool json) {
    // The flag wins over the environment, and a blank flag counts as none. The lead may stay
    // empty: it is needed only as a fallback for finding the root and to leave the lead's own
    // session out of the suspects.
    std::string lead = nonblank(lead_flag);
    if (lead.empty())
        if (const char* env = std::getenv("TARNKIT_SESSION_ID"); env) lead = nonblank(std::string(env));

    // Every reader below asks git through this one ask: each question once for the command.
    GitAsk ask;
    // Where the files prove which trees the child and its lead are (crew/members/earlytrees.hpp),
    // their walks start before the child is resolved.
    CheckWalks early, walks;
    {
        // A failure here costs only the head start, so it is not reported.
        std::error_code ec;
        const fs::path here = fs::current_path(ec);
        if (!ec)
            if (auto trees = early_trees(here, child_ref)) early.start(ask, trees->child, trees->lead);
    }
    auto resolved = co_await resolve_child(child_ref, &ask);
    if (!resolved) co_return std::unexpected(resolved.error());
    // These pointers are into `resolved`, which lives in the coroutine's frame, so they stay valid
    // across the awaits below.
    const auto* cw = &resolved->cw;
    const auto* machines = &resolved->machines;
    const std::string machine = resolved->machine;
    const std::string child = json_str(resolved->row, "sessionId").value_or(child_ref);
    // Missing objects become empty ones, so each later lookup simply finds nothing and takes its
    // own fallback.
    Json meta = Json::object();
    if (const Json* m = json_obj(resolved->row, "metadata")) meta = *m;
    Json crew = Json::object();
    if (const Json* c = json_obj(meta, "crew")) crew = *c;

    // Must come before the worktree lookup: such a child has no worktree or branch of its own, and
    // the checks below would turn a plain answer into an error.
    if (json_bool(crew, "standalone").value_or(false)) {
        if (json) {
            Json j;
            j["ok"] = true;
            j["child"] = child;
            j["standalone"] = true;
            j["mergeable"] = false;
            j["note"] = kStandalone;
            plat::print_out(j.dump(2) + "\n");
        } else {
            plat::print_out(fmt::format("Child {}: {}\n", child, kStandalone));
        }
        co_return Result<void>{};
    }

    // The crew record's own path is preferred to the session's general one.
    std::string wt = nonblank(json_str(crew, "worktreePath"));
    if (wt.empty()) wt = nonblank(json_str(meta, "path"));
    if (wt.empty()) co_return failf("Could not determine the child worktree path.");
    // The walks start as soon as their trees are known, while the names below are checked: no name
    // from the session's metadata reaches them. The early ones are kept where they walk this very
    // tree; every reader of a status finds it asked already.
    CheckWalks* own = &early;
    // The paths are compared as text, so another spelling of the same directory starts a second
    // pair of walks. `own` must point at the walks of this very path, because their scan times
    // later seed the readiness check.
    if (!early.walking(wt)) {
        own = &walks;
        walks.start(ask, wt);
    }
    std::string base = nonblank(json_str(crew, "baseBranch"));
    if (base.empty()) base = "main";
    std::string branch = nonblank(json_str(crew, "branch"));
    // Asks git only when the metadata names no branch. The captures by reference hold because the
    // coroutine waits here until the job is done.
    if (branch.empty()) branch = co_await run_blocking([&] {
        GitAsk::Use use(ask);
        return gitmerge::current_branch(wt);
    });
    if (branch.empty()) co_return failf("Could not determine the feature branch.");
    // Names from session metadata reach git only once they cannot be read as options.
    if (auto ok = usable_ref_name("branch", branch); !ok) co_return std::unexpected(ok.error());
    if (auto ok = usable_ref_name("base", short_base(base)); !ok)
        co_return std::unexpected(ok.error());

    std::string root = co_await run_blocking([&] {
        GitAsk::Use use(ask);
        return gitmerge::project_root_from_worktree(wt).value_or("");
    });
    // The daemon is asked only when the worktree does not reveal its project root and a lead is
    // known.
    if (root.empty() && !lead.empty()) {
        Json lead_meta = co_await get_meta(cw->creds, cw->workspace, machine, lead);
        root = nonblank(json_str(lead_meta, "path"));
    }
    if (root.empty()) co_return failf("Could not determine the lead project root (base worktree).");

    MergeBackInput input{root, branch, wt, base, "", false, false, false};
    // Runs on a blocking thread and reads the locals by reference; none of them may change until
    // the await below has finished.
    auto predict_trees = [&] {
        GitAsk::Use use(ask);
        // Beside the walks, the questions about refs alone that the prediction and the readiness read
        // ask one after another, each asked here as they ask it so that it runs while the walks do.
        // Every reader after this finds its answer. The forecast's merge-tree (and the landing
        // probe's) runs even where a blocker found first would have spared it.
        const fs::path lead_tree(root), child_tree(wt);
        const std::string short_name = short_base(base);
        // Results are thrown away, and the gain is in the ask. A question left out of this list is
        // asked later by its reader, so the list affects the time taken and not the verdict.
        const std::vector<std::function<void()>> reads = {
            [&] { (void)ahead_behind_of(lead_tree, base, branch); },
            [&] { (void)cherry_reading(lead_tree, base, branch); },
            [&] { (void)landing::probe(lead_tree, branch, short_name); },
            [&] { (void)gitmerge::git(lead_tree, {"rev-parse", "--verify", "--end-of-options", branch}); },
            [&] {
                // Both questions share one read because merge-tree needs the revision the first
                // one finds; the read of the child's tip below is paired for the same reason.
                const std::string upstream = gitmerge::landing_rev(lead_tree, base);
                (void)gitmerge::git_both(lead_tree, {"merge-tree", "--write-tree", "--name-only", "--end-of-options",
                                                     upstream, branch});
            },
            [&] {
                const std::string tip = git_quiet(child_tree, {"rev-parse", "HEAD"}).value_or("");
                (void)cherry_reading(child_tree, base, tip);
            },
            // What the prediction's tree checks and the readiness read ask once the walks are in:
            // the child's head, the lead's branch, leftovers and drift, the paths a merge brings,
            // the commit that last moved the child's HEAD, and the lead's shared git folder.
            [&] { (void)headstate::HeadState::read(child_tree); },
            [&] { (void)gitmerge::current_branch(lead_tree); },
            [&] { (void)mergemark::own_leftover(lead_tree); },
            [&] { (void)in_progress_operation(lead_tree); },
            [&] { (void)base_drift(lead_tree, short_name); },
            [&] { (void)gitmerge::incoming_paths(lead_tree, gitmerge::landing_rev(lead_tree, base), branch); },
            [&] { (void)readiness::last_head_move(child_tree); },
            [&] { (void)guard::common_dir(lead_tree); },
        };
        ask.each(reads.size(), [&](size_t i) {
            // A question asked early that fails is asked again by its reader, which reports it.
            try {
                reads[i]();
            } catch (const std::exception&) {
            }
        });
        // Comes after the batch, so that the prediction finds those answers already in the ask.
        return predict(input);
    };
    // The daemon's word on the agent is asked while the trees are read: neither waits on the other,
    // so the call's round trip hides behind the walks.
    auto trees_and_agent = [&]() -> boost::asio::awaitable<std::tuple<Predicted, AgentState>> {
        using namespace boost::asio::experimental::awaitable_operators;
        // The && operator waits for both and yields their results as one tuple. If either side
        // throws, the exception comes out of the await and is reported below.
        co_return co_await (run_blocking(predict_trees) && agent_state_of(cw->creds, cw->workspace, machine, child));
    };
    // Optional only because it is filled inside the try; past the handler it always holds a value.
    std::optional<Predicted> predicted;
    AgentState agent;
    try {
        auto [p, a] = co_await on_a_strand(trees_and_agent());
        predicted = std::move(p);
        agent = std::move(a);
    } catch (const std::exception& e) {
        co_return failf("the mergeability check could not run: {}", e.what());
    }
    // A reference into `predicted`, which must not be reset or reassigned from here on.
    const Mergeability& m = predicted->m;

    const std::string oracle = nonblank(json_str(crew, "oracle"));
    // Whether a gate command is configured changes which findings count as refusals and how the
    // final call is worded, so it is passed to each of them.
    const bool will_gate = !oracle.empty();

    std::optional<Readiness> ready;
    try {
        ready = co_await run_blocking([&] {
            // Waits for the walks before any reading, so that their answers are in the ask. The
            // wait blocks, which is why it happens inside this job and not in the coroutine.
            const readiness::ListedTimes* seed = own->times();
            GitAsk::Use use(ask);
            const std::string tip = git_quiet(wt, {"rev-parse", "HEAD"}).value_or("");
            // Needs the agent's state from the step before. A null seed is passed on when the
            // walks took no times, and a tip that could not be read is passed as "".
            Readiness r{readiness::assess_child(wt, child, tip, agent, now_ms(), base, seed), {}, {}};
            std::vector<std::string> roommates;
            for (const auto& c : cohabit::parked_in(guard::armed(root), wt, child)) roommates.push_back(c.session_id);
            r.lines = r.a.lines_attributed(wt, roommates);
            // The ledger is looked up under the lead's root, not in the child's worktree.
            r.overrides = override_record::read_ledger(root, child);
            return r;
        });
    } catch (const std::exception& e) {
        co_return failf("the readiness check could not run: {}", e.what());
    }
    const auto refusals = ready->a.refusals(will_gate);
    // Made once for both output forms, so JSON and text cannot disagree on the verdict.
    const MergeCall call = decide(m.blocker, refusals, ready->a.gate, will_gate);

    // Read once, so the wake decision and the ages of the overrides are measured from the same
    // moment.
    const uint64_t now = now_ms();
    std::optional<rewake::WakeDecision::Suppressed> told;
    // Without a blocker there is no fingerprint to look up. Only a suppressed wake is kept, since
    // it means the child has already been told of this blocker.
    if (m.blocker) {
        auto d = rewake::WakeLedger::default_for_user().decide(child, predicted->fingerprint, now);
        if (auto* s = std::get_if<rewake::WakeDecision::Suppressed>(&d.v)) told = *s;
    }

    if (json) {
        Json j;
        j["ok"] = true;
        j["child"] = child;
        j["branch"] = branch;
        j["base"] = base;
        j["baseUsed"] = m.base.describe();
        // Null means that no comparison with the remote was available, which differs from 0, a
        // local base that is not behind.
        j["baseLocalBehindOrigin"] = m.base.local_vs_remote ? Json(m.base.local_vs_remote->first) : Json(nullptr);
        j["ahead"] = m.ahead;
        j["behind"] = m.behind;
        j["mergeable"] = m.mergeable();
        if (m.blocker)
            j["blocker"] = Json{{"kind", m.blocker->kind()},
                                {"owner", mergeability::as_str(m.blocker->owner())},
                                {"rework", m.blocker->rework()},
                                {"fingerprint", predicted->fingerprint},
                                {"detail", predicted->detail}};
        else
            j["blocker"] = nullptr;
        j["readiness"] = ready->a.to_json(will_gate);
        j["bystanders"] = m.bystanders;
        j["oracle"] = oracle;
        // Constant, because this command does not run the gate; it tells a reader that `oracle` is
        // a name and not a result.
        j["oracleRun"] = false;
        j["mergeCall"] = Json{{"verdict", call.verdict()}, {"line", call.line()}};
        j["alreadyToldChildMsAgo"] = told ? Json(told->age_ms) : Json(nullptr);
        std::string text;
        // dump throws on text that is not valid UTF-8, which a path or a git message can contain.
        // Building the text before printing means a failure leaves no partial JSON behind.
        try {
            text = j.dump(2);
        } catch (const std::exception& e) {
            co_return failf("could not write the JSON answer: {}", e.what());
        }
        plat::print_out(text + "\n");
        co_return Result<void>{};
    }

    // The answer is collected in one string and printed at the end, so an error on the way leaves
    // no half report.
    std::string out = fmt::format("Child {} — {} → {} ({} ahead, {} behind)\n", child, branch, base, m.ahead, m.behind);
    out += fmt::format("  worktree: {}\n", wt);
    out += fmt::format("  {}\n", m.base.describe());
    if (predicted->resync) out += fmt::format("  {}\n", *predicted->resync);
    if (!m.blocker) {
        out += "  ✅ mergeable (GIT ONLY): no conflict, nothing in the trees blocks the merge-back. This says NOTHING "
               "about whether the child is finished — read Readiness below.\n";
    } else {
        out += fmt::format("  ❌ NOT mergeable — {} (owner: the {})\n", m.blocker->kind(),
                           mergeability::as_str(m.blocker->owner()));
        // The detail can span several lines, and each gets the indent of this block.
        for (const std::string& line : split(predicted->detail, '\n')) out += fmt::format("     {}\n", line);
        if (!predicted->suspect_paths.empty()) {
            // A further question to the daemon, made only when there are paths to attribute.
            auto sessions = co_await sessions_here(cw->creds, cw->workspace, *machines);
            // The child under check, and the lead when known, are left out of the suspects.
            std::vector<std::string> leave_out{child};
            if (!lead.empty()) leave_out.push_back(lead);
            for (const std::string& line : lead_dirty_suspects(root, predicted->suspect_paths, sessions, leave_out))
                out += fmt::format("     {}\n", line);
        }
        if (m.blocker->owner() == mergeability::Owner::Child)
            out += "     ⚠ Re-running `tarn feature merge` will NOT change this, and it wakes the child.\n";
    }
    if (!m.bystanders.empty())
        out += fmt::format("  ({} uncommitted file(s) in the lead tree a merge would leave alone)\n", m.bystanders.size());
    if (told) out += fmt::format("  {}\n", rewake::check_suppressed_text(*told));
    out += "  Readiness — is the CHILD finished? (a different question from the tick above)\n";
    for (const std::string& line : ready->lines) out += fmt::format("     {}\n", line);
    if (!refusals.empty()) {
        std::string kinds;
        // Joins the kinds with ", " and puts no separator before the first.
        for (size_t i = 0; i < refusals.size(); ++i) kinds += (i ? ", " : "") + std::string(readiness::kind(refusals[i]));
        out += fmt::format("     → `tarn feature merge` will REFUSE: {}. `--force` merges anyway and records the "
                           "override on the child's issue.\n",
                           kinds);
    } else {
        out += "     → `tarn feature merge` will proceed.\n";
    }
    if (will_gate)
        out += fmt::format("  Gate: `{}` — NOT run here (it is the child's full suite); `feature merge` runs it.\n", oracle);
    else
        out += "  Gate: none configured for this child.\n";
    // Uses the `now` taken above; a child with no overrides adds nothing here.
    for (const std::string& line : override_lines(ready->overrides, now)) out += fmt::format("  {}\n", line);
    // The overall verdict comes after the details, worded as in the JSON `mergeCall` line.
    out += fmt::format("\n  {}\n", call.line());
    out += "  (nothing was merged, nothing was written, and the child was not woken)\n";
    plat::print_out(out);
    co_return Result<void>{};
}

}  // namespace tarn::crew
