/*
 * Decides whether a crew feature child can be archived, and archives it with a logged reason.
 * `crew_child_check` first filters the session by its metadata, then takes one of two paths. While
 * the worktree exists it gathers activity, backlog, git, area and gate facts, and each of them has
 * to speak for archiving. Once the worktree is gone it archives in any case, and the backlog
 * merely shapes the log text. The file and git reads run through `ck_blocking_or`, which turns an
 * exception into a value that stands for "not known".
 */
#include "issue/closing/crewcheck.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/git.hpp"
#include "crew/gates/unlanded.hpp"
#include "foundation/host/gatelease.hpp"
#include "gate/roster.hpp"
#include "issue/closing/crewchild.hpp"
#include "issue/storage/store.hpp"
#include "loop/crewcheck.hpp"
#include "session/life/verdict.hpp"
#include "session/livetable.hpp"

namespace tarn::issue {

namespace fs = std::filesystem;

namespace {

// Makes two spellings of a path comparable without touching the disk: "/a/b/../c/" becomes "/a/c".
// Symbolic links are not resolved, and a lone "/" is kept.
std::string ck_path_key(const std::string& p) {
    std::string s = fs::path(p).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// `Unknown` is separate from `No` because the check archives on `No` alone.
enum class CkGating : uint8_t { No, Yes, Unknown };

CkGating ck_gating_of(const std::string& worktree, uint64_t now_secs) {
    const fs::path registry = gate::gate_registry_dir();
    const gate::RosterRead read = gate::gate_roster_read(registry, gate_slots_dir(), now_secs);
    if (read.registryError) {
        std::error_code ec;
        // A registry that does not exist holds no gate runs, so the answer is a plain no. One that
        // exists but could not be read might list this worktree.
        return fs::exists(registry, ec) ? CkGating::Unknown : CkGating::No;
    }
    const std::string mine = ck_path_key(worktree);
    for (const auto& row : read.rows)
        if (gate::roster_row_kind(row) != gate::GateLoad::Stale && !row.worktree.empty() &&
            ck_path_key(row.worktree) == mine)
            return CkGating::Yes;
    return CkGating::No;
}

// The defaults describe a child that must be kept: backlog in error, dirty, not landed. A fact
// that was never gathered thus counts against archiving.
struct CkIdleFacts {
    BacklogStanding backlog;
    bool dirty = true;
    bool landed = false;
};

CkIdleFacts ck_idle_facts(const std::string& worktree, const std::string& base, const std::string& sid) {
    CkIdleFacts f;
    const fs::path root = crew::gitmerge::project_root_from_worktree(worktree).value_or(worktree);
    f.backlog = crew_backlog_issues(root, sid);
    // An open, unknown or never delegated backlog already decides the matter, so the git reads are
    // skipped and the keeping defaults stand.
    if (f.backlog.kind != BacklogStanding::Kind::AllClosed) return f;
    auto status = crew::gitmerge::worktree_status(worktree);
    if (!status) {
        log_line(fmt::format("[tarnkit:crew] {}: worktree status UNREADABLE — keeping it, counted as dirty: {}", sid,
                             status.error().message));
        f.dirty = true;
    } else {
        // Any output from the status read means uncommitted work; blank output alone counts as
        // clean.
        f.dirty = !trim(*status).empty();
    }
    const crew::HeadAhead h = crew::head_unlanded_commits(worktree, base);
    if (std::holds_alternative<crew::HeadAhead::Level>(h.v)) f.landed = true;
    else if (auto* s = std::get_if<crew::HeadAhead::AheadSomeLanded>(&h.v)) f.landed = s->landed >= s->count;
    return f;
}

BacklogStanding ck_gone_backlog(const std::string& worktree, const std::string& sid) {
    auto root = crew::gitmerge::project_root_from_worktree(worktree);
    // `ck_idle_facts` can fall back to the worktree itself, but here that directory is gone, so a
    // path that yields no root is an error.
    if (!root)
        return {BacklogStanding::Kind::Error, 0,
                fmt::format("the worktree is gone and its path ({}) is not under /.dev/worktree/, so no project root "
                            "can be derived from it",
                            worktree)};
    std::error_code ec;
    // Checked here because `crew_backlog_issues` reads a missing directory as an empty backlog,
    // which would turn a vanished project into "never delegated".
    if (!fs::is_directory(*root, ec))
        return {BacklogStanding::Kind::Error, 0,
                fmt::format("the worktree is gone and the project root it implies ({}) is not a directory either, so "
                            "there is no backlog to read",
                            *root)};
    return crew_backlog_issues(*root, sid);
}

// None of these texts stops the archive. They record what it may leave behind, so the open and
// unknown cases carry a warning.
std::string ck_gone_text(const std::string& sid, const std::string& worktree, const BacklogStanding& b) {
    const std::string base = fmt::format("archiving finished feature child {}: its worktree {} no longer exists", sid,
                                         worktree);
    switch (b.kind) {
    case BacklogStanding::Kind::NeverDelegated: return fmt::format("{}; it was never delegated an issue", base);
    case BacklogStanding::Kind::Open:
        return fmt::format("{} — ⚠ and it still owned {} pending crew issue(s), which this archive ORPHANS: nothing is "
                           "left that would have finished them, and nothing resurfaces them. Re-delegate them or close "
                           "them deliberately.",
                           base, b.open);
    case BacklogStanding::Kind::AllClosed: return fmt::format("{}, and every issue delegated to it is closed", base);
    case BacklogStanding::Kind::Error:
        return fmt::format("{} — its backlog standing is UNKNOWN ({}), so this archive may be orphaning open issues. An "
                           "unknown is not an all-clear.",
                           base, b.error);
    }
    return base;
}

// `fn` and `on_error` are taken by value so that they live in the coroutine frame across the
// suspension. The callers' lambdas capture locals by reference, which holds because each caller
// awaits the result before those locals end.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> ck_blocking_or(F fn, std::invoke_result_t<F&> on_error) {
    try {
        co_return co_await run_blocking(std::move(fn));
    } catch (const std::exception&) {
        co_return on_error;
    }
}

}  // namespace

BacklogStanding crew_backlog_issues(const fs::path& root, std::string_view child) {
    const fs::path dir = issues_dir(root);
    std::error_code ec;
    if (fs::exists(dir, ec)) {
        // Opening the directory is a trial. One that exists but cannot be opened must give an
        // error, as an empty listing would read as a child that was never delegated anything.
        fs::directory_iterator probe(dir, ec);
        if (ec) return {BacklogStanding::Kind::Error, 0, fmt::format("{}: {}", dir.string(), ec.message())};
    }
    const std::string who(trim(child));
    IssueFilter all;
    // Archived issues are needed for the count: without them, a child whose finished issues were
    // all archived would look never delegated and would not pass as finished.
    all.include_archived = true;
    uint64_t delegated = 0, open = 0;
    for (const Issue& i : issue_list(root, all)) {
        if (i.disposition != "crew" || !i.owner || trim(*i.owner) != who) continue;
        ++delegated;
        // A status other than these two counts as open, including one this code does not know.
        // With one closed, one archived and one in another state, the result is `Open` with a
        // count of 1.
        if (i.status != "archived" && i.status != "closed") ++open;
    }
    if (delegated == 0) return {BacklogStanding::Kind::NeverDelegated, 0, {}};
    if (open > 0) return {BacklogStanding::Kind::Open, open, {}};
    return {BacklogStanding::Kind::AllClosed, 0, {}};
}

asio::awaitable<void> crew_child_check(session::ManagerHandle m, std::string sid, CrewCheckDeps deps) {
    auto row = session::session_registry_get(*m->live, sid);
    if (!row || !row->metadata.is_object()) co_return;
    const Json& meta = row->metadata;
    const Json* crew_obj = json_obj(meta, "crew");
    if (json_bool(meta, "archived") == true || !crew_obj) co_return;
    const Json& crew = *crew_obj;
    if (json_str(crew, "role") != "feature" || json_bool(crew, "standalone") == true) co_return;
    const std::string worktree(trim(json_str(crew, "worktreePath").value_or("")));
    if (worktree.empty()) co_return;
    std::error_code ec;
    const bool exists = fs::exists(worktree, ec);
    // A missing worktree short-circuits past the throttle, so a gone child is handled on the first
    // pass that sees it.
    if (exists && !loop::crew_check_throttle_take(sid, deps.now_ms())) co_return;
    std::string base = json_str(crew, "baseBranch").value_or("");
    if (trim(base).empty()) base = "main";

    std::string text;
    if (exists) {
        const auto lifecycle = co_await session::session_doc_lifecycle_state(m, sid);
        // A lifecycle that could not be read is passed on as unknown rather than as not running,
        // so the verdict can tell the two apart.
        const session::Tri running =
            !lifecycle ? session::Tri::unknown : *lifecycle == "running" ? session::Tri::yes : session::Tri::no;
        const auto activity = session::session_activity_verdict(*m, sid, running).verdict;
        CkIdleFacts facts;
        // For a child that is not idle the reads are skipped, and `facts` keeps defaults that
        // cannot pass the test below.
        if (activity == session::Verdict::idle) {
            CkIdleFacts on_error;
            on_error.backlog = {BacklogStanding::Kind::Error, 0, "the backlog read could not run"};
            facts = co_await ck_blocking_or([&] { return ck_idle_facts(worktree, base, sid); }, on_error);
        }
        auto area_of = [&] {
            CrewChildFacts f;
            f.child = sid;
            std::error_code e;
            // Resolves symbolic links as far as the path exists; on an error the path is used as
            // the metadata spells it.
            const fs::path canon = fs::weakly_canonical(worktree, e);
            f.worktree = e ? worktree : canon.string();
            return crew_child_area(f);
        };
        AreaLookup failed_area;
        // A lookup that threw carries this text, so its empty list of areas is not mistaken for a
        // child without any.
        failed_area.failed = "the area lookup could not run";
        const AreaLookup area = co_await ck_blocking_or(area_of, failed_area);
        const uint64_t now_secs = deps.now_ms() / 1000;
        // Read after the other facts, so a gate run registered while those were awaited is still
        // noticed.
        const CkGating gating = co_await ck_blocking_or([&] { return ck_gating_of(worktree, now_secs); }, CkGating::Unknown);
        // A child that was never delegated an issue is not finished by this test, so it stays for
        // as long as its worktree exists.
        const bool finished = gating == CkGating::No && activity == session::Verdict::idle &&
                              facts.backlog.kind == BacklogStanding::Kind::AllClosed && !facts.dirty &&
                              facts.landed && !area.failed && area.areas.empty();
        if (!finished) co_return;
        text = fmt::format("archiving finished feature child {0}: every issue delegated to it is closed, its branch "
                           "has landed on base, its worktree {1} is clean and its agent is idle — there is nothing "
                           "left for it to do. Reversible: `tarn session resume {0}` brings it back with its "
                           "conversation.",
                           sid, worktree);
    } else {
        BacklogStanding on_error{BacklogStanding::Kind::Error, 0, "the backlog read could not run"};
        const BacklogStanding b = co_await ck_blocking_or([&] { return ck_gone_backlog(worktree, sid); }, on_error);
        text = ck_gone_text(sid, worktree, b);
    }
    // Logged before the archive is awaited, so the reason is on record even if archiving throws.
    log_line(fmt::format("[tarnkit:crew] {}", text));
    co_await deps.archive(m, sid);
}

}  // namespace tarn::issue
