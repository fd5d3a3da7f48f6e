/*
 * Sorts open issues into classes by who holds them, what git history shows about a fix, and which
 * issues their text waits on, then renders the result as labels, a one-line summary and JSON.
 * issue_pending_rows gathers the facts, settles one class per open issue and fills the rest of the
 * report. The functions after it read finished rows, picking them by class tag and then fetching
 * the payload of that class. Tags and payload types must stay in step, because payloads fetched
 * after a tag filter are dereferenced without a null check.
 */
#include "issue/tracking/pending.hpp"

#include <algorithm>
#include <future>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/members/gitask.hpp"
#include "foundation/config.hpp"
#include "issue/storage/store.hpp"

namespace tarn::issue {

namespace fs = std::filesystem;

namespace {

// Blank text counts as absent: a value of two spaces gives nullopt, the same as no value, so
// callers need a single test.
std::optional<std::string> trimmed_present(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    std::string t(trim(*s));
    return t.empty() ? std::nullopt : std::optional<std::string>(std::move(t));
}

// The owner wins over the session, and a blank owner falls through to the session. Null means
// nobody is recorded on the issue.
std::optional<std::string> holder_of(const Issue& i) {
    if (auto o = trimmed_present(i.owner)) return o;
    return trimmed_present(i.session);
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The text between two references with bracketed parts removed, trimmed of spaces and of & * + , _.
std::string joiner_of(std::string_view between) {
    // Brackets are tracked by depth, and an unmatched closing one is held at zero so it cannot
    // hide later text. For example, " (see `x`) and " loses its bracketed part and its outer
    // spaces and comes back as "and", which blockers_in accepts as a link between two references.
    std::string kept;
    int paren = 0, square = 0;
    for (size_t i = 0; i < between.size(); ++i) {
        const char c = between[i];
        if (c == '`') {
            // A quoted run is skipped only when it closes here; a lone backtick (the end of a
            // quoted reference) is dropped, so it cannot hide the words after it.
            if (const size_t close = between.find('`', i + 1); close != std::string_view::npos) i = close;
        } else if (c == '(') ++paren;
        else if (c == ')') paren = std::max(0, paren - 1);
        else if (c == '[') ++square;
        else if (c == ']') square = std::max(0, square - 1);
        else if (paren == 0 && square == 0) kept.push_back(c);
    }
    // Stripping works on the two ends only, so "and also" keeps its inner space and can still be
    // compared as a phrase.
    auto strip = [](char c) { return c == ' ' || c == '\t' || c == '&' || c == '*' || c == '+' || c == ',' || c == '_'; };
    size_t a = 0, b = kept.size();
    while (a < b && strip(kept[a])) ++a;
    while (b > a && strip(kept[b - 1])) --b;
    return kept.substr(a, b - a);
}

// The steps from `sha` along first parents that stay inside the unmerged commits, and the first
// parent that leaves them (the commit the work was cut from).
std::pair<size_t, std::optional<std::string>> first_parent_walk(const HistoryFacts& f, const std::string& sha) {
    std::string cur = sha;
    size_t steps = 0;
    // The cap bounds the walk even if the parent links are very long or run in a circle. A walk
    // that hits it reports its steps but no cut point.
    for (unsigned i = 0; i < kHistoryCap; ++i) {
        auto it = f.first_parent.find(cur);
        // A commit outside the map, or one with no parent recorded, has no known place where the
        // work left the base, so the second value stays empty.
        if (it == f.first_parent.end() || !it->second) return {steps, std::nullopt};
        // With c3 -> c2 -> c1 -> m and only the three c commits in the map, starting at c3 takes
        // two steps to c1, finds that m is outside, and returns {2, m}.
        if (!f.first_parent.contains(*it->second)) return {steps, it->second};
        cur = *it->second;
        ++steps;
    }
    return {steps, std::nullopt};
}

}  // namespace

std::vector<ArmedChild> crew_roster(const fs::path& root) { return crew::guard::armed(root); }

// Reduces a longer text to its first non-blank line so it fits inside a sentence. Blank input
// gives an empty string.
std::string criterion_line(std::string_view text) {
    for (const auto& raw : split(text, '\n')) {
        const std::string_view line = trim(raw);
        if (line.empty()) continue;
        // Length and cut both go through the UTF-8 helpers, so a multi-byte character is not
        // split. The ellipsis is added after the 160 kept, so a cut line is one longer than the
        // limit.
        if (utf8_length(line) > 160) return std::string(utf8_prefix(line, 160)) + "…";
        return std::string(line);
    }
    return {};
}

// Says in one sentence how a claimed fix can be checked, chosen from the `type` and `text` of the
// verify clause. Fields that are missing or not strings are treated as absent, so a malformed
// clause ends in one of the fallback sentences and not in a JSON type error.
std::string settle_text(const std::optional<Json>& verify) {
    std::optional<std::string> type, text;
    if (verify && verify->is_object()) {
        if (auto t = verify->find("type"); t != verify->end() && t->is_string()) type = t->get<std::string>();
        if (auto t = verify->find("text"); t != verify->end() && t->is_string()) text = trimmed_present(t->get<std::string>());
    }
    static constexpr std::string_view kRead =
        "READ THE COMMIT — this issue records no verify clause at all, so nothing can settle it but the diff";
    // Tested before the text, because a manual clause is complete without one. Any other type with
    // no text, including `command`, falls to the read-the-commit sentence.
    if (type == "manual") return "check it by hand — its verify clause is `manual`, so there is nothing to run";
    if (!text) return std::string(kRead);
    if (type == "command") return fmt::format("run its verify-cmd — `{}`", *text);
    if (type == "agent")
        return fmt::format("read its criterion and check it — nothing executes this one: \"{}\"", criterion_line(*text));
    // Reached when there is text but the type is absent or is none of the three handled above.
    return fmt::format("check its criterion: \"{}\"", criterion_line(*text));
}

// Finds the issues a body says it waits on, as pairs of four-digit id and the words that said so.
// Order is by line, then by phrase in the order of kPhrases, then by position, and the caller
// takes the first usable pair, so this order can decide which blocker is shown.
std::vector<std::pair<std::string, std::string>> blockers_in(std::string_view body, std::string_view own_id) {
    static constexpr std::string_view kPhrases[] = {"blocked on", "blocked by", "depends on", "depends upon",
                                                    "waiting on"};
    // Compared with the text right before the phrase, trailing space included, so "not blocked on
    // #0012" is ignored while "not ready, blocked on #0012" still counts.
    static constexpr std::string_view kNegations[] = {"not ", "n't ", "no longer ", "never ", "isn't ", "nor "};
    std::vector<std::pair<std::string, std::string>> out;
    bool fenced = false;
    for (const auto& line : split(body, '\n')) {
        const std::string_view lead = trim_start(line);
        // A fence line toggles the state and is itself skipped. A fence that is never closed hides
        // the rest of the body.
        if (lead.starts_with("```")) {
            fenced = !fenced;
            continue;
        }
        // Indented code and quoted lines are skipped along with fenced text, since words there are
        // not the issue's own statement.
        if (fenced || line.starts_with("    ") || line.starts_with("\t") || lead.starts_with(">")) continue;
        // Matching runs on the lowered copy while the quoted reason is cut from `line` with the
        // same offsets. This works because ASCII lowering leaves the byte length alone.
        const std::string lower = to_lower_ascii(line);
        for (const auto phrase : kPhrases) {
            // The search restarts one byte after each hit, so a line with the same phrase twice
            // has both occurrences examined.
            for (size_t at = lower.find(phrase); at != std::string::npos; at = lower.find(phrase, at + 1)) {
                const std::string_view before = std::string_view(lower).substr(0, at);
                if (std::ranges::any_of(kNegations, [&](auto n) { return before.ends_with(n); })) continue;
                size_t pos = at + phrase.size();
                std::vector<std::string> refs;
                // `end` moves only when a reference is accepted, so the reason stops after the
                // last accepted one, whatever the loop looked at beyond it.
                size_t end = pos;
                // Collects a run such as "blocked on #0012 and #0034, not #0056". The gap before
                // #0012 is a space, the next gap reduces to "and", and the third reduces to "not",
                // which ends the run with 0012 and 0034.
                for (;;) {
                    const size_t hash = lower.find('#', pos);
                    // The gap limit counts bytes from the end of the phrase or of the last
                    // reference, so a `#` far along the line is not tied to this phrase.
                    if (hash == std::string::npos || hash - pos > 80) break;
                    const std::string_view between = std::string_view(lower).substr(pos, hash - pos);
                    // Before the first reference only spacing, quotes and light markup may stand.
                    // A word there, as in "blocked on review of #0012", means the phrase is about
                    // something else.
                    if (refs.empty()) {
                        if (!std::ranges::all_of(between, [](char c) {
                                return c == ' ' || c == '\t' || c == '"' || c == '(' || c == '*' || c == '-' ||
                                       c == ':' || c == '[' || c == '_' || c == '`';
                            }))
                            break;
                    } else {
                        // After the first reference, bracketed remarks are ignored and what
                        // remains must be empty or a plain joining word.
                        const std::string j = joiner_of(between);
                        if (!(j.empty() || j == "and" || j == "or" || j == "plus" || j == "and also")) break;
                    }
                    size_t n = 0;
                    while (hash + 1 + n < lower.size() && ascii_digit(lower[hash + 1 + n])) ++n;
                    // Exactly four digits make an id, so #123 and #12345 both end the run. That
                    // also keeps the fixed step of five bytes, the `#` plus four digits, correct.
                    if (n != 4) break;
                    refs.push_back(lower.substr(hash + 1, 4));
                    pos = end = hash + 5;
                }
                if (refs.empty()) continue;
                const std::string because(trim(std::string_view(line).substr(at, end - at)));
                for (const auto& r : refs) {
                    // An issue cannot block itself, and an id already found keeps the reason from
                    // its first mention.
                    if (r == own_id) continue;
                    if (std::ranges::any_of(out, [&](const auto& e) { return e.first == r; })) continue;
                    out.emplace_back(r, because);
                }
            }
        }
    }
    return out;
}

// Builds the full report in three stages: read the store, roster and history, settle one class per
// open issue, then derive the side lists and per-row extras. Without a session filter the holder
// checks are skipped, so rows are classed by git evidence and blockers alone. A blank filter
// counts as none.
PendingReport issue_pending_rows(const fs::path& root, const std::optional<std::string>& session_filter) {
    PendingReport rep;
    const std::optional<std::string> filter = trimmed_present(session_filter);
    // The crew roster reads its own files and asks git nothing the history scan does: it is read
    // meanwhile. Both ask through one git ask, which tells the roster where the repository lives
    // from its files and lists the refs once for the scan.
    crew::GitAsk ask;
    // Each thread opens its own Use on the shared ask. The future is declared after `ask`, and a
    // future from std::async with the async policy waits in its destructor, so `ask` outlives the
    // worker even if the code below throws.
    auto roster_read = std::async(std::launch::async, [&root, &ask] {
        crew::GitAsk::Use use(ask);
        return crew_roster(root);
    });
    std::vector<Issue> listed = issue_list(root, IssueFilter{});
    // Covers the whole listing, while the candidates below are the open issues, so a blocker that
    // is no longer open can still be looked up with its status and holder.
    std::map<std::string, std::pair<std::string, std::optional<std::string>>> summary;
    for (const auto& i : listed) summary[i.id] = {i.status, holder_of(i)};
    // These pointers refer to elements of `listed`, which must not grow or be reordered while they
    // are in use.
    std::vector<const Issue*> candidates;
    std::unordered_map<std::string, std::string> index;
    std::vector<std::string> deferred;
    for (const auto& i : listed) {
        if (!issue_is_open(i.status)) continue;
        candidates.push_back(&i);
        index[i.id] = i.created;
        // Commits named by close deferrals go to the scan as well, so the deferral check below can
        // ask whether they are on origin.
        for (const auto& d : close_deferrals(i.body)) deferred.push_back(d.commit);
    }
    const fs::path state = home_dir();
    // The scan resolves `main` (origin/main, then main); no ref spelling it means no base at all.
    const HistoryFacts facts = [&] {
        crew::GitAsk::Use use(ask);
        return git_history_scan(root, std::string("main"), index, deferred);
    }();
    // Collected after the scan so the two can overlap. An exception thrown while reading the
    // roster resurfaces here.
    const std::vector<ArmedChild> roster = roster_read.get();
    const std::optional<std::string> base =
        facts.base_refs.empty() ? std::nullopt : std::optional<std::string>(facts.base_name);
    // Shared by the classing loop and the later pass over the rows, which both ask for branch
    // verdicts.
    TipCache cache;
    // The branch verdicts are asked against the ref the scan read first (`origin/main`, else `main`).
    const std::optional<std::string> base_ref =
        facts.base_refs.empty() ? base : std::optional<std::string>(facts.base_refs.front());

    for (const Issue* ip : candidates) {
        const Issue& issue = *ip;
        // `decided` is final as soon as it is set. `mark` is provisional: it is used if git
        // evidence says nothing, so a delegated issue whose fix has landed shows as fixed, not as
        // delegated. `to_blockers` skips the git evidence and goes straight to the blocker test.
        std::optional<PendingClass> mark;
        std::optional<PendingClass> decided;
        bool to_blockers = false;
        if (filter) {
            const auto o = trimmed_present(issue.owner), s = trimmed_present(issue.session);
            // The issue belongs to the filter session as owner or as recording session. If the
            // owner is someone else, the work was handed on, and the mark depends on whether that
            // holder is dead.
            if (o == filter || s == filter) {
                if (o && o != filter) {
                    const Liveness l = holder_liveness(roster, state, *o);
                    if (l.kind == Liveness::Dead) mark = PendingClass{PendingClass::StaleClaims{*o, l.why}};
                    else mark = PendingClass{PendingClass::Delegated{*o}};
                }
            } else if (!o && !s) {
                if (issue.scope == "session")
                    decided = PendingClass{PendingClass::CannotTell{fmt::format(
                        "`scope: session` with no session recorded, so it is visible to nobody and nobody can drain "
                        "it. `tarn issue assign {} --to me`, or re-scope it.",
                        issue.id)}};
                else to_blockers = true;
            } else if (!o) {
                // Here another session holds the issue and no owner is set. Fenced and unverified
                // holders keep their claim, and what is left is reported as stale with its reason.
                const Liveness l = holder_liveness(roster, state, *s);
                if (l.kind == Liveness::Fenced) decided = PendingClass{PendingClass::HeldElsewhere{*s}};
                else if (l.kind == Liveness::Unverified) decided = PendingClass{PendingClass::HeldUnverified{*s}};
                else decided = PendingClass{PendingClass::StaleClaims{*s, l.why}};
            } else {
                // Another owner holds it and the filter matches neither field. A fenced owner
                // counts as delegated and a dead one as stale. An unverified one is reported as a
                // holder only if a session is recorded too, since without it nothing shows who
                // delegated the work.
                const Liveness l = holder_liveness(roster, state, *o);
                if (l.kind == Liveness::Fenced) decided = PendingClass{PendingClass::Delegated{*o}};
                else if (l.kind == Liveness::Dead) decided = PendingClass{PendingClass::StaleClaims{*o, l.why}};
                else if (s) decided = PendingClass{PendingClass::HeldUnverified{*o}};
                else
                    decided = PendingClass{PendingClass::CannotTell{fmt::format(
                        "owned by `{}`, and nothing records who delegated it — a pre-#0536 delegation wrote `owner` "
                        "with no `session`, and no crew fence record names it either. If it is your crew's, `tarn "
                        "issue assign {} --to me` adopts it; the backlog cannot tell on its own.",
                        *o, issue.id)}};
            }
        }
        // Git evidence is weighed from strongest to weakest: a deferred close, then a claimed fix,
        // then the recorded branch, then the provisional mark. Each step runs only while nothing
        // is decided.
        if (!decided && !to_blockers) {
            const auto refuted = marker_coordinates(issue.body, kRefutedMarker);
            const auto confirmed = marker_coordinates(issue.body, kConfirmedMarker);
            // A refuted commit cannot decide the class. A confirmed one does not change the class
            // either, but its marker travels in the payload and alters labels and counts.
            auto is_refuted = [&](const std::string& sha) { return coordinate_match(refuted, sha).has_value(); };
            auto confirmation = [&](const std::string& sha) { return coordinate_match(confirmed, sha); };
            const auto deferrals = close_deferrals(issue.body);
            if (!deferrals.empty()) {
                // Only the latest deferral counts. Its commit must have an entry in the scan's
                // result and that entry must test false, so a commit the scan has no answer for
                // does not mark the issue as awaiting close.
                const auto& last = deferrals.back();
                auto it = facts.not_on_origin.find(last.commit);
                if (!is_refuted(last.commit) && it != facts.not_on_origin.end() && !it->second)
                    decided = PendingClass{PendingClass::FixedAwaitingClose{}};
            }
            if (!decided) {
                // The standing holds one alternative at a time, so at most one branch below can
                // match. If that one is refuted, no weaker claim is tried and the issue moves on
                // to the branch check.
                const ClaimStanding st = claim_standing(facts, issue.id);
                if (auto* l = std::get_if<ClaimStanding::Landed>(&st.v); l && !is_refuted(l->sha))
                    decided = PendingClass{
                        PendingClass::ClaimedFixedOnBase{confirmation(l->sha), l->sha, settle_text(issue.verify)}};
                else if (auto* b = std::get_if<ClaimStanding::OnBranch>(&st.v); b && !is_refuted(b->fix.sha))
                    decided = PendingClass{PendingClass::FixedOnUnlandedBranch{confirmation(b->fix.sha), b->fix}};
                else if (auto* d = std::get_if<ClaimStanding::DetachedOnly>(&st.v); d && !is_refuted(d->sha))
                    decided = PendingClass{
                        PendingClass::FixedOnDetachedHead{confirmation(d->sha), d->worktree, d->sha, d->also}};
                else if (auto* u = std::get_if<ClaimStanding::Unreferenced>(&st.v); u && !is_refuted(u->sha))
                    decided = PendingClass{PendingClass::FixedOnUnreferencedCommit{confirmation(u->sha), u->sha}};
            }
            // A recorded branch matters here only when its tip yields a note. With no note, the
            // issue goes on undecided.
            if (!decided)
                if (auto br = trimmed_present(issue.branch))
                    if (auto note = branch_tip_note(branch_tip_verdict(cache, root, base_ref, *br), *br))
                        decided = PendingClass{PendingClass::CannotTell{*note}};
            if (!decided && mark) decided = mark;
        }
        // Reached by issues with no holder and by those without git evidence or a mark. A row that
        // took its mark is already decided, so its blockers are not looked at.
        if (!decided) {
            for (const auto& [id, because] : blockers_in(issue.body.value_or(""), issue.id)) {
                auto it = summary.find(id);
                // Ids that are not in the store and archived issues do not block. The first one
                // left wins, so with #0012 archived and #0034 open, the row is blocked on 0034.
                if (it == summary.end() || issue_status_normalize(it->second.first) == "archived") continue;
                decided = PendingClass{PendingClass::BlockedOn{it->second.second, id, it->second.first, because}};
                break;
            }
        }
        // The fallback gives each candidate a class, so there is one row per open issue, in
        // listing order.
        if (!decided) decided = PendingClass{PendingClass::Todo{}};
        rep.rows.push_back({issue, std::move(*decided)});
    }

    // Side lists: issues with no landed and no branch claim that are candidates, by id.
    auto side = [&](const std::unordered_map<std::string, ClaimSeen>& m) {
        std::vector<std::pair<std::string, const ClaimSeen*>> out;
        for (const auto& [id, c] : m)
            if (!facts.landed.contains(id) && !facts.on_branch.contains(id) && index.contains(id)) out.emplace_back(id, &c);
        // The source is an unordered map, so without this sort the lists could change order
        // between runs.
        std::ranges::sort(out, {}, &std::pair<std::string, const ClaimSeen*>::first);
        return out;
    };
    auto opt = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
    // If the scan did not run, these lists stay empty and no truncation point is set.
    if (facts.ran) {
        for (auto& [id, c] : side(facts.mentioned)) rep.references.push_back({id, c->sha, opt(c->branch)});
        for (auto& [id, c] : side(facts.stale)) rep.ignored_predating.push_back({id, c->sha, c->date});
        for (auto& [id, c] : side(facts.non_fix)) rep.controls.push_back({id, c->type, c->sha, opt(c->branch)});
        for (auto& [id, c] : side(facts.reverted)) rep.reverted_claims.push_back({id, c->sha, c->reverting});
        if (facts.base_log_truncated) rep.scan_truncated_at = kHistoryCap;
    }
    rep.base = base;
    rep.loose_scan_ran = facts.unreachable_scanned;
    rep.loose_scan_capped = facts.unreachable_truncated;
    rep.loose_scan_examined = facts.unreachable_count;

    for (const auto& row : rep.rows) {
        const size_t t = row.cls.tag();
        // These three classes say work is still owed, so a recorded branch that is already merged
        // is noted beside them: nothing on it is waiting to land.
        if (t == kTodo || t == kDelegated || t == kStaleClaims)
            if (auto br = trimmed_present(row.issue.branch))
                if (branch_tip_verdict(cache, root, base_ref, *br) == TipVerdict::Merged)
                    rep.branch_nothing_unmerged.emplace_back(row.issue.id, *br);
        if (auto h = holder_of(row.issue)) rep.holders[row.issue.id] = {*h, holder_liveness(roster, state, *h)};
        std::vector<std::string> cut;
        if (auto* b = row_payload<PendingClass::FixedOnUnlandedBranch>(row)) cut.push_back(b->fix.sha);
        if (auto* d = row_payload<PendingClass::FixedOnDetachedHead>(row)) {
            cut.push_back(d->sha);
            if (d->also) cut.push_back(d->also->sha);
        }
        // With a truncated base log no cut point is stored, and cut_from_json then gives null for
        // these commits.
        if (!facts.base_log_truncated)
            for (const auto& sha : cut)
                if (auto from = first_parent_walk(facts, sha).second) rep.cut_from[sha] = {*from, facts.base_tip};
        // Lists the claiming commits on the chosen branch, closest to the base first. Depth 0 is a
        // commit whose parent is already outside the unmerged set. Equal depths fall back to date
        // text and then sha, which keeps the order fixed.
        if (auto* b = row_payload<PendingClass::FixedOnUnlandedBranch>(row)) {
            struct Entry {
                size_t depth;
                std::string date, sha;
            };
            std::vector<Entry> entries;
            if (auto it = facts.branch_claims.find(row.issue.id); it != facts.branch_claims.end())
                for (const auto& c : it->second)
                    if (c.branch == b->fix.branch) entries.push_back({first_parent_walk(facts, c.sha).first, c.date, c.sha});
            std::ranges::sort(entries, [](const Entry& a, const Entry& b) {
                return std::tie(a.depth, a.date, a.sha) < std::tie(b.depth, b.date, b.sha);
            });
            // Indexing creates the entry even when no commit matches, so a row of this class has a
            // list, possibly empty.
            auto& list = rep.commit_lists[row.issue.id];
            for (auto& e : entries) list.push_back(e.sha);
        }
    }
    // Moved last, because the loops above reach the issues through pointers into `listed`.
    rep.store = std::move(listed);
    return rep;
}

// Keeps the order of `rows` and returns pointers into it, so the result is valid only while that
// vector is alive and unchanged.
std::vector<const PendingRow*> rows_of_class(const std::vector<PendingRow>& rows, size_t tag) {
    std::vector<const PendingRow*> out;
    for (const auto& r : rows)
        if (r.cls.tag() == tag) out.push_back(&r);
    return out;
}

// Leaves out rows held by others, rows waiting on another issue and rows that cannot be judged.
// Delegated and stale rows stay in. The result is ordered by issue id, unlike rows_of_class, which
// keeps listing order.
std::vector<const PendingRow*> outstanding_rows(const std::vector<PendingRow>& rows) {
    std::vector<const PendingRow*> out;
    for (const auto& r : rows) {
        const size_t t = r.cls.tag();
        if (t != kHeldElsewhere && t != kHeldUnverified && t != kBlockedOn && t != kCannotTell) out.push_back(&r);
    }
    std::ranges::stable_sort(out, {}, [](const PendingRow* r) { return r->issue.id; });
    return out;
}

// Several rows can name the same child. The set counts it once and returns the names sorted.
std::vector<std::string> distinct_children(const std::vector<PendingRow>& rows) {
    std::set<std::string> s;
    for (const auto& r : rows)
        if (auto* d = row_payload<PendingClass::Delegated>(r)) s.insert(d->child);
    return {s.begin(), s.end()};
}

// Splits only the rows fixed on an unmerged branch, by whether their commit is known to be pushed.
// Rows of other classes appear in no bucket.
PushBuckets push_buckets(const std::vector<PendingRow>& rows) {
    PushBuckets b;
    for (const auto& r : rows)
        if (auto* f = row_payload<PendingClass::FixedOnUnlandedBranch>(r)) {
            switch (push_bucket(f->fix.push.kind)) {
                case PushBucket::Pushed: b.pushed.push_back(&r); break;
                case PushBucket::NotPushed: b.not_pushed.push_back(&r); break;
                case PushBucket::Unknown: b.unknown.push_back(&r); break;
            }
        }
    return b;
}

std::string class_label(const PendingClass& c) {
    auto conf = [](const std::optional<std::string>& x, std::string_view yes, std::string_view no) {
        return std::string(x ? yes : no);
    };
    return std::visit(
        [&](const auto& p) -> std::string {
            using T = std::decay_t<decltype(p)>;
            // The last branch catches whatever is not named before it, so a payload type added to
            // the variant would compile and be labelled "cannot tell" until it gets its own case.
            if constexpr (std::is_same_v<T, PendingClass::Todo>) return "to do";
            else if constexpr (std::is_same_v<T, PendingClass::Delegated>) return "delegated";
            else if constexpr (std::is_same_v<T, PendingClass::HeldElsewhere>) return "held elsewhere";
            else if constexpr (std::is_same_v<T, PendingClass::HeldUnverified>) return "claim unverified";
            else if constexpr (std::is_same_v<T, PendingClass::FixedAwaitingClose>) return "awaiting close";
            else if constexpr (std::is_same_v<T, PendingClass::ClaimedFixedOnBase>)
                return conf(p.confirmed, "claimed fixed, CONFIRMED", "claimed fixed");
            else if constexpr (std::is_same_v<T, PendingClass::FixedOnUnlandedBranch>)
                return conf(p.confirmed, "unmerged branch, CONFIRMED", "unmerged branch");
            else if constexpr (std::is_same_v<T, PendingClass::FixedOnDetachedHead>)
                return p.also ? conf(p.confirmed, "TWO unmerged heads, CONFIRMED", "TWO unmerged heads")
                              : conf(p.confirmed, "unmerged worktree, CONFIRMED", "unmerged worktree");
            else if constexpr (std::is_same_v<T, PendingClass::FixedOnUnreferencedCommit>)
                return conf(p.confirmed, "NO REF — WILL BE COLLECTED (CONFIRMED)", "NO REF — WILL BE COLLECTED");
            else if constexpr (std::is_same_v<T, PendingClass::BlockedOn>) return "blocked";
            else if constexpr (std::is_same_v<T, PendingClass::StaleClaims>) return "STALE CLAIM";
            else return "cannot tell";
        },
        c.v);
}

// Describes where the work of `sha` left the base and whether the base has moved since. Null means
// no cut point was recorded for that commit.
Json cut_from_json(const PendingReport& report, const std::string& sha) {
    auto it = report.cut_from.find(sha);
    if (it == report.cut_from.end()) return nullptr;
    const auto& [cut, tip] = it->second;
    Json o = Json::object();
    o["sha"] = cut;
    o["tip"] = tip ? Json(*tip) : Json(nullptr);
    // movedPast has three states: null when the base tip is unknown, otherwise true or false.
    if (!tip) o["movedPast"] = nullptr;
    else {
        // Either sha may be an abbreviation of the other, so "ab12" against "ab12cd34" counts as
        // the same commit and movedPast is false. The empty checks are needed because every string
        // starts with the empty string.
        const bool same = !cut.empty() && !tip->empty() && (cut.starts_with(*tip) || tip->starts_with(cut));
        o["movedPast"] = !same;
    }
    return o;
}

// Joins the non-zero counts into one line. Two rows to do and one blocked give "2 to do · 1
// blocked on unlanded issues (NOT counted)".
std::string pending_headline(const std::vector<PendingRow>& rows) {
    std::vector<std::string> parts;
    auto n = [&](size_t tag) { return rows_of_class(rows, tag).size(); };
    auto add = [&](size_t count, std::string text) {
        if (count > 0) parts.push_back(std::move(text));
    };
    // Pushed directly and not through `add`, so "0 to do" still appears and the headline is never
    // empty.
    parts.push_back(fmt::format("{} to do", n(kTodo)));
    add(n(kStaleClaims), fmt::format("{} STALE CLAIMS (nobody working)", n(kStaleClaims)));
    add(n(kBlockedOn), fmt::format("{} blocked on unlanded issues (NOT counted)", n(kBlockedOn)));
    add(n(kFixedAwaitingClose), fmt::format("{} fixed, awaiting close", n(kFixedAwaitingClose)));
    // Confirmed and unconfirmed claims are one class but are counted apart, since the first need
    // closing and the second need checking.
    size_t bare = 0, conf = 0;
    for (const auto* r : rows_of_class(rows, kClaimedFixedOnBase))
        (row_payload<PendingClass::ClaimedFixedOnBase>(*r)->confirmed ? conf : bare)++;
    add(bare, fmt::format("{} claimed fixed, UNVERIFIED", bare));
    add(conf, fmt::format("{} claimed fixed, CONFIRMED (owe a close)", conf));
    const PushBuckets b = push_buckets(rows);
    add(b.pushed.size(), fmt::format("{} fixed on an unmerged branch", b.pushed.size()));
    add(b.not_pushed.size(), fmt::format("{} fixed but NOT PUSHED (nobody can land)", b.not_pushed.size()));
    add(b.unknown.size(), fmt::format("{} fixed, push state UNREADABLE", b.unknown.size()));
    const auto det = rows_of_class(rows, kFixedOnDetachedHead);
    // Counts the detached rows whose fix also has a branch commit. They are part of the total and
    // not an addition to it: five rows with two of these read as "5 ... (2 ALSO on a branch)".
    const size_t k = std::ranges::count_if(
        det, [](const PendingRow* r) { return row_payload<PendingClass::FixedOnDetachedHead>(*r)->also.has_value(); });
    add(det.size(), k > 0 ? fmt::format("{} fixed on a detached worktree HEAD ({} ALSO on a branch)", det.size(), k)
                          : fmt::format("{} fixed on a detached worktree HEAD", det.size()));
    add(n(kFixedOnUnreferencedCommit),
        fmt::format("{} fixed on a commit NO REF CARRIES (will be collected)", n(kFixedOnUnreferencedCommit)));
    add(n(kCannotTell), fmt::format("{} cannot tell", n(kCannotTell)));
    const size_t children = distinct_children(rows).size();
    add(n(kDelegated),
        fmt::format("{} delegated ({} {})", n(kDelegated), children, children == 1 ? "child" : "children"));
    add(n(kHeldElsewhere), fmt::format("{} held elsewhere", n(kHeldElsewhere)));
    add(n(kHeldUnverified), fmt::format("{} claim unverified", n(kHeldUnverified)));
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " · ") + p;
    return out;
}

// Writes the whole report as one document. The counts come from the same helpers as the headline
// and the lists, so the three agree for a given report.
Json pending_json(const PendingReport& report) {
    const auto& rows = report.rows;
    auto n = [&](size_t tag) { return rows_of_class(rows, tag).size(); };
    auto text_or_null = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
    const PushBuckets buckets = push_buckets(rows);
    Json doc = Json::object();
    Json counts = Json::object();
    counts["todo"] = n(kTodo);
    counts["delegated"] = n(kDelegated);
    counts["children"] = distinct_children(rows).size();
    counts["heldElsewhere"] = n(kHeldElsewhere);
    counts["heldUnverified"] = n(kHeldUnverified);
    counts["staleClaims"] = n(kStaleClaims);
    counts["blockedOn"] = n(kBlockedOn);
    counts["fixedAwaitingClose"] = n(kFixedAwaitingClose);
    counts["claimedFixedOnBase"] = n(kClaimedFixedOnBase);
    counts["fixedOnUnlandedBranch"] = n(kFixedOnUnlandedBranch);
    // A subset of fixedOnUnlandedBranch, so adding the two would count those rows twice. Rows
    // whose push state is unknown are not included here.
    counts["fixedNotPushed"] = buckets.not_pushed.size();
    counts["fixedOnDetachedHead"] = n(kFixedOnDetachedHead);
    counts["fixedOnUnreferencedCommit"] = n(kFixedOnUnreferencedCommit);
    counts["cannotTell"] = n(kCannotTell);
    counts["outstanding"] = outstanding_rows(rows).size();
    doc["counts"] = std::move(counts);
    doc["headline"] = pending_headline(rows);
    doc["base"] = text_or_null(report.base);

    // Shared shape for lists that carry the full issue: the issue is written first, then `extra`
    // adds the fields of that class.
    auto issues = [&](size_t tag, auto&& extra) {
        Json a = Json::array();
        for (const auto* r : rows_of_class(rows, tag)) {
            Json o = issue_to_json(r->issue, false);
            extra(*r, o);
            a.push_back(std::move(o));
        }
        return a;
    };
    auto plain = [](const PendingRow&, Json&) {};
    doc["todo"] = issues(kTodo, plain);
    doc["delegated"] = issues(kDelegated, [](const PendingRow& r, Json& o) {
        o["child"] = row_payload<PendingClass::Delegated>(r)->child;
    });
    doc["heldElsewhere"] = issues(kHeldElsewhere, [](const PendingRow& r, Json& o) {
        o["holder"] = row_payload<PendingClass::HeldElsewhere>(r)->holder;
    });
    doc["heldUnverified"] = issues(kHeldUnverified, [](const PendingRow& r, Json& o) {
        o["holder"] = row_payload<PendingClass::HeldUnverified>(r)->holder;
    });
    // `a` is reused for the lists below. It is moved into the document each time and must be given
    // a new array before the next loop fills it.
    Json a = Json::array();
    for (const auto* r : rows_of_class(rows, kStaleClaims)) {
        const auto* p = row_payload<PendingClass::StaleClaims>(*r);
        a.push_back(Json{{"id", r->issue.id}, {"holder", p->holder}, {"why", p->why}});
    }
    doc["staleClaims"] = std::move(a);
    a = Json::array();
    for (const auto* r : rows_of_class(rows, kBlockedOn)) {
        const auto* p = row_payload<PendingClass::BlockedOn>(*r);
        a.push_back(Json{{"id", r->issue.id},
                         {"predecessor", p->predecessor},
                         {"predecessorStatus", p->predecessor_status},
                         {"predecessorHolder", text_or_null(p->predecessor_holder)},
                         {"because", p->because}});
    }
    doc["blockedOn"] = std::move(a);
    doc["fixedAwaitingClose"] = issues(kFixedAwaitingClose, plain);
    a = Json::array();
    for (const auto* r : rows_of_class(rows, kClaimedFixedOnBase)) {
        const auto* p = row_payload<PendingClass::ClaimedFixedOnBase>(*r);
        a.push_back(Json{
            {"id", r->issue.id}, {"sha", p->sha}, {"settle", p->settle}, {"confirmed", text_or_null(p->confirmed)}});
    }
    doc["claimedFixedOnBase"] = std::move(a);
    a = Json::array();
    for (const auto* r : rows_of_class(rows, kFixedOnUnlandedBranch)) {
        const auto& fix = row_payload<PendingClass::FixedOnUnlandedBranch>(*r)->fix;
        const auto k = fix.push.kind;
        // Landable means the commit can be had from some remote ref. `pushed` names that ref only
        // in this case, while other known refs go into `branchRef`.
        const bool landable = k == BranchPush::OnRemote || k == BranchPush::Elsewhere;
        Json branch_ref = nullptr;
        // This range test depends on the declaration order of the BranchPush kinds. Adding or
        // moving one between BranchRefDiverged and NotFetched changes which rows report a
        // branchRef.
        if (k >= BranchPush::BranchRefDiverged && k <= BranchPush::NotFetched) branch_ref = text_or_null(fix.push.ref);
        else if (k == BranchPush::RefsUnfetched) branch_ref = text_or_null(fix.push.ref);
        Json tip = (k == BranchPush::BranchRefDiverged || k == BranchPush::NotFetched) ? text_or_null(fix.push.tip)
                                                                                     : Json(nullptr);
        a.push_back(Json{{"id", r->issue.id},
                         {"branch", fix.branch},
                         {"sha", fix.sha},
                         {"pushed", landable ? text_or_null(fix.push.ref) : Json(nullptr)},
                         {"landable", landable},
                         {"pushState", std::string(push_name(k))},
                         {"branchRef", branch_ref},
                         {"branchRefTip", tip},
                         {"cutFrom", cut_from_json(report, fix.sha)}});
    }
    doc["fixedOnUnlandedBranch"] = std::move(a);
    a = Json::array();
    for (const auto* r : rows_of_class(rows, kFixedOnDetachedHead)) {
        const auto* p = row_payload<PendingClass::FixedOnDetachedHead>(*r);
        // Stays null when the fix is on the detached head alone, so readers can test this one
        // field to see whether a second copy exists.
        Json also = nullptr;
        if (p->also) {
            const auto k = p->also->push.kind;
            also = Json{{"branch", p->also->branch},
                        {"sha", p->also->sha},
                        {"cutFrom", cut_from_json(report, p->also->sha)},
                        {"landable", k == BranchPush::OnRemote || k == BranchPush::Elsewhere}};
        }
        a.push_back(Json{{"id", r->issue.id},
                         {"worktree", p->worktree},
                         {"sha", p->sha},
                         {"cutFrom", cut_from_json(report, p->sha)},
                         {"alsoOnBranch", also}});
    }
    doc["fixedOnDetachedHead"] = std::move(a);
    a = Json::array();
    for (const auto* r : rows_of_class(rows, kFixedOnUnreferencedCommit)) {
        const auto* p = row_payload<PendingClass::FixedOnUnreferencedCommit>(*r);
        // No ref reaches this commit, so reachableFrom is an empty array and git's garbage
        // collection may delete it. `preserve` holds a ready command that creates a ref for it,
        // which keeps it alive.
        a.push_back(Json{{"id", r->issue.id},
                         {"sha", p->sha},
                         {"reachableFrom", Json::array()},
                         {"willBeCollected", true},
                         {"preserve", fmt::format("git update-ref refs/recovered/issue-{} {}", r->issue.id, p->sha)}});
    }
    doc["fixedOnUnreferencedCommit"] = std::move(a);
    // When the loose scan did not run, its numbers are left out, so that "examined: 0" cannot be
    // mistaken for a scan that found nothing.
    doc["looseScan"] = report.loose_scan_ran
                           ? Json{{"ran", true}, {"examined", report.loose_scan_examined}, {"capped", report.loose_scan_capped}}
                           : Json{{"ran", false}};
    doc["scanTruncatedAt"] = report.scan_truncated_at ? Json(*report.scan_truncated_at) : Json(nullptr);
    a = Json::array();
    for (const auto& e : report.references)
        a.push_back(Json{{"id", e.id}, {"sha", e.sha}, {"branch", text_or_null(e.branch)}});
    doc["references"] = std::move(a);
    a = Json::array();
    for (const auto& e : report.ignored_predating) a.push_back(Json{{"id", e.id}, {"sha", e.sha}, {"when", e.when}});
    doc["ignoredPredating"] = std::move(a);
    a = Json::array();
    for (const auto& e : report.controls)
        a.push_back(Json{{"id", e.id}, {"kind", e.kind}, {"sha", e.sha}, {"branch", text_or_null(e.branch)}});
    doc["controls"] = std::move(a);
    a = Json::array();
    for (const auto& [id, br] : report.branch_nothing_unmerged) a.push_back(Json{{"id", id}, {"branch", br}});
    doc["branchNothingUnmerged"] = std::move(a);
    doc["cannotTell"] = issues(kCannotTell, [](const PendingRow& r, Json& o) {
        o["why"] = row_payload<PendingClass::CannotTell>(r)->why;
    });
    // The outstanding rows as plain issues, sorted by id. The length equals counts.outstanding,
    // and the issues also appear in the lists of their own class.
    a = Json::array();
    for (const auto* r : outstanding_rows(rows)) a.push_back(issue_to_json(r->issue, false));
    doc["pending"] = std::move(a);
    return doc;
}

}  // namespace tarn::issue
