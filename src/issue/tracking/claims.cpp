/*
 * Turns text written on issues, crew fence records, claim files and a finished history scan into
 * small verdicts about a claim. `close_deferrals` parses what `marker_coordinates` extracts, and
 * `coordinate_match` compares such coordinates with a commit. `claim_standing` picks where an
 * issue's commit sits and asks `branch_push` how a branch fix stands against the remotes; both
 * work from `HistoryFacts` alone and run no git. `holder_liveness` and `branch_tip_verdict` do
 * look at the machine, through process checks and git. When evidence is lacking the answers are
 * values such as `Unverified`, `NoCommit` or `Unknown`, not errors.
 */
#include "issue/tracking/claims.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/git.hpp"
#include "session/agent/claims.hpp"
#include "session/life/verdict.hpp"

namespace tarn::issue {

namespace fs = std::filesystem;

namespace {

bool hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Refs here read `remote/branch`, cut at the first slash: `origin/fix/a` gives `origin` and
// `fix/a`, so a branch may hold slashes itself.
std::string_view remote_of(std::string_view ref) { return ref.substr(0, ref.find('/')); }
std::string_view branch_part(std::string_view ref) {
    const size_t s = ref.find('/');
    // A name without a slash has no branch part; the empty result cannot equal a real branch name.
    return s == std::string_view::npos ? std::string_view() : ref.substr(s + 1);
}

std::optional<std::string> local_ref(const HistoryFacts& f, std::string_view branch) {
    for (const auto& [name, sha] : f.remote_tips)
        if (branch_part(name) == branch) return name;
    return std::nullopt;
}

// Judges a branch by the remote ref of the same name when the commit itself was found on no
// remote. If that ref's tip is in `tip_commits`, the ref holds nothing foreign and the fix is
// merely unpushed. A tip missing from that set means divergence only when the base log was read in
// full; after a truncated log the tip may simply lie beyond the cut, hence `BranchRefUnchecked`.
BranchPush own_remote_ref(const HistoryFacts& f, std::string_view branch) {
    if (!f.remote_refs_read) return {BranchPush::LocalOnly};
    for (const auto& [name, sha] : f.remote_tips) {
        if (branch_part(name) != branch) continue;
        if (f.tip_commits.contains(sha)) return {BranchPush::LocalOnly};
        if (f.base_log_truncated) return {BranchPush::BranchRefUnchecked, name};
        return {BranchPush::BranchRefDiverged, name, sha};
    }
    return {BranchPush::LocalOnly};
}

}  // namespace

// The names are looked up by enum value, so this array must keep the order of `BranchPush::Kind`;
// a kind inserted in one place alone shifts the names after it.
std::string_view push_name(BranchPush::Kind k) {
    static constexpr std::string_view kNames[] = {"on-remote",        "elsewhere",   "branch-ref-diverged",
                                                  "branch-ref-unchecked", "remote-lacks-ref", "not-fetched",
                                                  "refs-unfetched",   "local-only",  "unknown"};
    return kNames[k];
}

PushBucket push_bucket(BranchPush::Kind k) {
    switch (k) {
        case BranchPush::OnRemote:
        case BranchPush::Elsewhere: return PushBucket::Pushed;
        case BranchPush::NotFetched:
        case BranchPush::RefsUnfetched:
        case BranchPush::Unknown: return PushBucket::Unknown;
        // A diverged or unchecked branch ref lands here too: a ref of the same name exists, but
        // the commit was not seen on it.
        default: return PushBucket::NotPushed;
    }
}

// Collects what follows `marker` on the lines that begin with it, up to the first em dash, which
// starts free prose. With the deferred marker, `⏳ CLOSE DEFERRED: abc1234 on origin/fix — waiting`
// yields `abc1234 on origin/fix`. Missing text yields an empty list.
std::vector<std::string> marker_coordinates(const std::optional<std::string>& text, std::string_view marker) {
    std::vector<std::string> out;
    if (!text) return out;
    for (const auto& raw : split(*text, '\n')) {
        std::string_view line = trim(raw);
        if (!line.starts_with(marker)) continue;
        std::string_view rest = trim(line.substr(marker.size()));
        if (rest.starts_with(':')) rest.remove_prefix(1);
        rest = trim(rest.substr(0, rest.find("—")));
        if (rest.size() >= 7) out.emplace_back(rest);
    }
    return out;
}

std::optional<std::string> coordinate_match(const std::vector<std::string>& coords, std::string_view commit) {
    for (const auto& c : coords) {
        const std::string_view t = trim(c);
        // Either side may be the abbreviated one, so the prefix test runs both ways: `abc1234`
        // matches a full sha beginning with it, and a full coordinate matches a short commit. The
        // length floor keeps a tiny fragment from matching unrelated commits.
        if (t.size() > 6 && (commit.starts_with(t) || t.starts_with(commit))) return c;
    }
    return std::nullopt;
}

// Splits each deferred coordinate at the first ` on `: `abc1234 on origin/fix` becomes commit
// `abc1234` and ref `origin/fix`. A line that does not fit is dropped without notice, so prose
// such as `waiting on review` is no deferral, since `waiting` is not hex.
std::vector<Deferral> close_deferrals(const std::optional<std::string>& text) {
    std::vector<Deferral> out;
    for (const auto& c : marker_coordinates(text, kDeferredMarker)) {
        const size_t on = c.find(" on ");
        if (on == std::string::npos) continue;
        const std::string_view commit = trim(std::string_view(c).substr(0, on));
        const std::string_view ref = trim(std::string_view(c).substr(on + 4));
        if (commit.size() < 7 || !std::ranges::all_of(commit, hex_char)) continue;
        // Whitespace inside the ref means a sentence follows rather than a ref name.
        if (ref.empty() || std::ranges::any_of(ref, [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }))
            continue;
        out.push_back({std::string(commit), std::string(ref)});
    }
    return out;
}

// The fence roster outranks the claim file. A listed session is `Fenced` unless its record is
// disarmed or its worktree is gone, and then the claim file is not consulted at all. For a session
// outside the roster the file can only prove death; a running pid still gives `Unverified`.
Liveness holder_liveness(const std::vector<ArmedChild>& roster, const fs::path& state_dir, std::string_view session) {
    const std::string sid(trim(session));
    if (!sid.empty()) {
        auto it = std::ranges::find_if(roster, [&](const ArmedChild& c) { return c.session_id == sid; });
        if (it != roster.end()) {
            std::vector<std::string> reasons;
            if (it->disarmed) {
                const std::string_view at = trim(*it->disarmed);
                reasons.push_back(fmt::format(
                    "its crew fence was TOMBSTONED{} (#0594), so it is no longer a crew member — it owns no areas and "
                    "receives no routed work",
                    at.empty() || at == "unknown" ? std::string() : fmt::format(" at {}", at)));
            }
            if (it->gone)
                reasons.push_back(fmt::format(
                    "git no longer answers for its recorded worktree `{}`, so it cannot write a file, commit, or gate "
                    "— there is no state in which it finishes",
                    it->worktree));
            // Both reasons can hold at once, and the message then names both, joined with `; and
            // `.
            if (reasons.empty()) return {Liveness::Fenced};
            std::string joined;
            for (const auto& r : reasons) joined += (joined.empty() ? "" : "; and ") + r;
            return {Liveness::Dead,
                    fmt::format("{}. (Whether its session is RUNNING or HIBERNATING is not readable here — this "
                                "command is offline on purpose — but the fence record settles it either way.)",
                                joined)};
        }
    }
    auto claim = session::claim_read(state_dir, sid);
    if (!claim) return {Liveness::Unverified};
    if (!session::pid_alive(claim->pid))
        return {Liveness::Dead,
                fmt::format(
                    "no crew fence record names it, but this machine's claim file for it (`agent-claims/{}.json`) "
                    "records agent pid {}, started {}, in `{}` — and the kernel no longer knows that pid, so NOTHING "
                    "is running for this claim. (That file is removed when an exit is OBSERVED, so its presence beside "
                    "a dead pid means no reaper saw this one either. Whether the session could be handed a NEW agent "
                    "is not readable here — this command is offline on purpose — but no process is working on it "
                    "now.)",
                    claim->sid, claim->pid, claim->started_at, claim->directory)};
    // A live pid is the holder only when it is the process the claim recorded: a pid the system
    // handed to another process since has another start time. One that cannot be read proves nothing.
    const auto started = session::process_start_time_as_recorded_blocking(claim->pid, claim->started_at);
    if (started && !claim->started_at.empty() && *started != claim->started_at)
        return {Liveness::Dead,
                fmt::format(
                    "no crew fence record names it, and this machine's claim file for it (`agent-claims/{}.json`) "
                    "records agent pid {}, started {}, in `{}` — but pid {} is now a process started {}, so the pid "
                    "was reused and NOTHING is running for this claim.",
                    claim->sid, claim->pid, claim->started_at, claim->directory, claim->pid, *started)};
    return {Liveness::Unverified};
}

TipVerdict branch_tip_verdict(TipCache& cache, const fs::path& root, const std::optional<std::string>& base,
                              const std::string& branch) {
    // The missing base is answered before the cache is touched, so `NoBase` is not stored. The
    // cache key is the branch alone, which means one cache must serve a single root and base.
    if (!base) return TipVerdict::NoBase;
    if (auto it = cache.find(branch); it != cache.end()) return it->second;
    TipVerdict v = TipVerdict::NoCommit;
    // A text read from an issue file that git would take for an option names no commit here.
    if (!branch.starts_with("-") && crew::commit_resolves(root, branch)) {
        switch (crew::is_ancestor(root, branch, *base)) {
            case crew::Ancestry::Yes: v = TipVerdict::Merged; break;
            case crew::Ancestry::No: v = TipVerdict::NotMerged; break;
            // Git failing to answer the ancestry question is folded into `NoCommit`, so it is not
            // mistaken for unmerged work.
            case crew::Ancestry::Unknown: v = TipVerdict::NoCommit; break;
        }
    }
    cache.emplace(branch, v);
    return v;
}

std::optional<std::string> branch_tip_note(TipVerdict v, std::string_view branch) {
    // The other verdicts either answer the merge question or lack a base, so they need no note
    // about a lost branch.
    if (v != TipVerdict::NoCommit) return std::nullopt;
    return fmt::format(
        "its fix branch `{}` resolves to no commit here, so whether the work landed cannot be answered — pushed from "
        "another machine, or pruned after its merge. `git fetch` and ask again; if it merged, it needs a close.",
        branch);
}

// Starts from the remote refs known to contain the commit. A ref with the fix's own branch name
// gives `OnRemote`, any other gives `Elsewhere`, and the first in list order is reported. With no
// such ref, the answer falls back to comparing branch names. An unfinished remotes log gives
// `Unknown` rather than a false claim that nothing was pushed.
BranchPush branch_push(const HistoryFacts& f, const std::string& commit, std::string_view branch) {
    if (!f.remotes_log_ran) return {BranchPush::Unknown};
    static const std::vector<std::string> kNone;
    auto it = f.remote_refs_of.find(commit);
    const std::vector<std::string>& refs = it == f.remote_refs_of.end() ? kNone : it->second;
    if (auto* off = std::get_if<RemoteHeadsOffline>(&f.remote_heads)) {
        for (const auto& r : refs)
            if (branch_part(r) == branch) return {BranchPush::OnRemote, r};
        if (!refs.empty()) return {BranchPush::Elsewhere, refs.front()};
        return {BranchPush::RefsUnfetched, local_ref(f, branch), std::nullopt, off->fetched_at};
    }
    const auto& live = std::get<RemoteHeadsLive>(f.remote_heads);
    std::vector<std::string> kept;
    for (const auto& r : refs) {
        const std::string remote(remote_of(r));
        // A tracking ref is discarded only when its remote answered and no longer lists it. A
        // remote that stayed silent proves nothing, so its refs are kept.
        if (live.answered.contains(remote) && !live.heads.contains(r)) continue;
        kept.push_back(r);
    }
    for (const auto& r : kept)
        if (branch_part(r) == branch) return {BranchPush::OnRemote, r};
    if (!kept.empty()) return {BranchPush::Elsewhere, kept.front()};
    // The commit was on remote refs locally, but each was discarded above: with only `origin/fix`
    // known and `origin` answering without it, the result is `RemoteLacksRef` for `origin/fix`.
    if (!refs.empty()) return {BranchPush::RemoteLacksRef, refs.front()};
    const auto local = local_ref(f, branch);
    for (const auto& [name, sha] : live.heads) {
        if (branch_part(name) != branch) continue;
        // The remote has the branch but no local ref tracks it, so its tip cannot be compared
        // until a fetch.
        if (!local) return {BranchPush::NotFetched, name, sha};
        return own_remote_ref(f, branch);
    }
    // No live head carries this branch name, so when the tracking ref's remote answered, that ref
    // is stale and must not be reported as diverged.
    if (local && live.answered.contains(std::string(remote_of(*local)))) return {BranchPush::LocalOnly};
    return own_remote_ref(f, branch);
}

// The order of the lookups is the precedence: an id present in several maps gets the first match,
// so a landed commit wins over a branch, and a revert is reported only when no other claim
// remains.
ClaimStanding claim_standing(const HistoryFacts& f, const std::string& id) {
    if (!f.ran) return {ClaimStanding::NotScanned{}};
    auto fix_of = [&](const ClaimSeen& c) {
        // The placeholder contains spaces, which no git ref may, so an unrecorded branch can come
        // out as `Elsewhere` but not as `OnRemote`.
        const std::string branch = c.branch.empty() ? std::string(kBranchUnrecorded) : c.branch;
        return BranchFix{branch, c.sha, branch_push(f, c.sha, branch)};
    };
    if (auto it = f.landed.find(id); it != f.landed.end()) return {ClaimStanding::Landed{it->second.sha}};
    if (auto it = f.in_worktree.find(id); it != f.in_worktree.end()) {
        std::optional<BranchFix> also;
        if (auto b = f.on_branch.find(id); b != f.on_branch.end()) also = fix_of(b->second);
        return {ClaimStanding::DetachedOnly{it->second.worktree, it->second.sha, std::move(also)}};
    }
    if (auto it = f.on_branch.find(id); it != f.on_branch.end()) return {ClaimStanding::OnBranch{fix_of(it->second)}};
    if (auto it = f.unreachable.find(id); it != f.unreachable.end())
        return {ClaimStanding::Unreferenced{it->second.sha}};
    if (auto it = f.reverted.find(id); it != f.reverted.end())
        return {ClaimStanding::Reverted{it->second.sha, it->second.reverting, it->second.branch}};
    return {ClaimStanding::NoClaim{}};
}

}  // namespace tarn::issue
