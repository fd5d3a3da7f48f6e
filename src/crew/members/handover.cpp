/*
 * Decides whether a batch of issues may be given to a child session, then records the delegation.
 * hand_over resolves the batch and checks each issue twice: once against commit subjects on
 * branches outside the base, and once against the live holders of its row. Both checks cover the
 * whole batch before the first delegation is written, so a refusal leaves nothing assigned. The
 * retake flag turns either refusal into a printed warning, and an overridden branch claim is also
 * noted in an issue comment after the writes. held_issue_refusal is a stricter holder check,
 * worded for the point where the child has not been created yet. No state is kept here between
 * calls; it comes from git, the issue store and the owner list.
 */
#include "crew/members/handover.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/git.hpp"
#include "crew/fence/marker.hpp"
#include "platform/files.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

namespace {

// Must stay the same byte as the %x1f in the log format of fix_claimed_off_base, since the log
// lines are split on it.
constexpr char kUnit = '\x1f';

// An empty string is not a number here, which callers rely on after stripping zeros. The lambda
// takes unsigned char because std::isdigit is undefined for negative char values.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::string_view strip_leading(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    return s;
}

std::string hashed(const std::vector<std::string>& ids) {
    std::vector<std::string> parts;
    for (const auto& id : ids) parts.push_back("#" + id);
    return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace

// Compares ids without their leading zeros, but only against runs of exactly four digits after a
// '#'. With issue "#0042", want is "42"; the subject "fix(ui, #0042): crash" gives the scope "(ui,
// #0042)" and the run "0042", which strips to "42" and matches if "fix" is a listed type. "#42"
// and "#00421" in a subject do not match. An id made only of zeros strips to nothing and is
// rejected at once.
bool subject_claims_fix_of(std::string_view subject, std::string_view issue_id) {
    const std::string_view want = strip_leading(strip_leading(trim(issue_id), '#'), '0');
    if (!all_digits(want)) return false;
    int depth = 0;
    size_t colon = std::string_view::npos;
    // Finds the colon that ends the subject's head, skipping colons inside parentheses: in
    // "fix(ui: #0042): crash" it is the second one. A stray ')' takes depth below zero, and a
    // colon still counts there.
    for (size_t i = 0; i < subject.size(); ++i) {
        if (subject[i] == '(') ++depth;
        else if (subject[i] == ')') --depth;
        else if (subject[i] == ':' && depth <= 0) { colon = i; break; }
    }
    if (colon == std::string_view::npos) return false;
    const std::string_view head = subject.substr(0, colon);
    // First '(' to last ')', so with several groups, as in "fix(ui)(#0042)", all of them are
    // searched. Text after the last ')' is ignored, so a '!' placed there does no harm; one placed
    // before the '(' is stripped from the type below.
    const size_t open = head.find('('), close = head.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
    std::string_view type = trim(head.substr(0, open));
    while (!type.empty() && type.back() == '!') type.remove_suffix(1);
    std::string lowered(trim(type));
    std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::ranges::find(FIX_CLAIMING_TYPES, lowered) == FIX_CLAIMING_TYPES.end()) return false;
    const std::string_view scope = head.substr(open, close - open + 1);
    for (size_t i = 0; i < scope.size(); ++i) {
        if (scope[i] != '#') continue;
        // On return from this scan j is one past the last digit. A '#' with no digits gives an
        // empty run, which fails the length test.
        size_t j = i + 1;
        while (j < scope.size() && std::isdigit(static_cast<unsigned char>(scope[j]))) ++j;
        const std::string_view run = scope.substr(i + 1, j - i - 1);
        if (run.size() == 4 && strip_leading(run, '0') == want) return true;
    }
    return false;
}

// Passes success through untouched and only rewords failures, keeping apart a git that could not
// be started and one that ran and failed, so the reader knows whether to look at the machine or
// the repository.
Result<std::string> offbase_git(const fs::path& root, const std::vector<std::string>& args) {
    auto r = gitmerge::git(root, args);
    if (r) return r;
    const std::string joined = fmt::format("{}", fmt::join(args, " "));
    const std::string& why = r.error().message;
    if (auto cause = git_start_failure(why)) return failf("`git {}` could not be run here: {}", joined, *cause);
    return failf("`git {}` failed in {}: {}", joined, root.string(), trim(why).empty() ? "git gave no reason" : std::string(trim(why)));
}

// Looks for a commit that claims the issue and is reachable from a listed ref but not from the
// base. A result without a claim means the scan ran and found none; a scan that could not be done
// is an error, and callers must not treat the two alike.
Result<OffBaseScan> fix_claimed_off_base(const fs::path& root, std::string_view issue_id, std::string_view base_in) {
    // Reduces "origin/main" to "main", so that the two forms built below are "main" and
    // "origin/main" and not "origin/origin/main".
    std::string_view b = trim(base_in);
    while (b.starts_with("origin/")) b.remove_prefix(7);
    const std::string base(b);
    if (base.empty())
        return failf("the branch scan was given no base, so every commit in the repository would read as off-base work");
    const std::vector<std::string> forms = {base, "origin/" + base};
    auto refs = offbase_git(root, {"for-each-ref", "--format=%(refname:short)", "refs/heads/", "refs/remotes/"});
    if (!refs) return std::unexpected(refs.error());
    std::vector<std::string> listed;
    for (const auto& line : split(*refs, '\n'))
        if (auto t = trim(line); !t.empty()) listed.emplace_back(t);
    if (listed.empty())
        return failf("`git for-each-ref` listed NO refs in {} — a repository always has at least one, so this scan did "
                     "not run. Refusing to report the issue as unclaimed on the strength of it.",
                     root.string());
    OffBaseScan scan;
    // Counts every listed ref, the base's own included, so it can be larger than the number of
    // refs searched.
    scan.scanned = listed.size();
    std::vector<std::string> population;
    for (const auto& r : listed)
        if (std::ranges::find(forms, r) == forms.end() && r != "origin/HEAD") population.push_back(r);
    // With only base refs present, no branch can hold off-base work, so there is nothing to ask
    // git.
    if (population.empty()) return scan;
    std::vector<std::string> kept;
    // Calls git directly because a failure here is an ordinary answer: one of the two forms may
    // not exist. One that resolves is enough; when both do, both are subtracted, so a commit on
    // either the local or the remote base counts as landed.
    for (const auto& f : forms)
        if (gitmerge::git(root, {"rev-parse", "--verify", "--quiet", "--end-of-options", f})) kept.push_back(f);
    if (kept.empty())
        return failf("neither `{0}` nor `origin/{0}` resolves in {1} — with no base to subtract, every commit on every "
                     "branch would read as unlanded work claiming its issue",
                     base, root.string());
    // --source makes %S report the ref through which a commit was reached, which becomes the
    // claim's branch. Everything after --not is excluded, so the population must come before it
    // and the base forms after. The closing "--" keeps git from reading a ref name as a path.
    std::vector<std::string> args = {"log", "--source", "--no-merges", "--format=%H%x1f%S%x1f%s"};
    args.insert(args.end(), population.begin(), population.end());
    args.emplace_back("--not");
    args.insert(args.end(), kept.begin(), kept.end());
    args.emplace_back("--");
    auto log = offbase_git(root, args);
    if (!log) return std::unexpected(log.error());
    for (const auto& line : split(*log, '\n')) {
        const auto fields = split(line, kUnit);
        if (fields.size() < 3) continue;
        if (!subject_claims_fix_of(fields[2], issue_id)) continue;
        // The first matching commit in log order wins; later claims are not collected. The id is
        // cut to 8 characters, which is what the messages show.
        scan.claim = BranchFixClaim{std::string(trim(fields[1])), fields[0].substr(0, 8), std::string(fields[2])};
        break;
    }
    return scan;
}

// A name recorded in either plane counts only if an entry in owners has that session id and still
// holds, so a claim left by a finished session reads as nobody. Session "a" and owner "b" give
// Split when both are live, but One{"b", Owner} when "a" no longer holds.
IssueHold issue_hold(const std::optional<std::string>& session, const std::optional<std::string>& owner,
                     const std::vector<ownership::FenceOwner>& owners) {
    auto live = [&](const std::optional<std::string>& plane) -> std::optional<std::string> {
        if (!plane) return std::nullopt;
        const std::string_view p = trim(*plane);
        if (p.empty()) return std::nullopt;
        for (const auto& o : owners)
            if (o.session_id == p && o.holds()) return o.session_id;
        return std::nullopt;
    };
    const auto s = live(session), o = live(owner);
    using V = IssueHold::Via;
    if (s && o) {
        if (*s == *o) return {IssueHold::One{*s, V::Both}};
        return {IssueHold::Split{*s, *o}};
    }
    if (s) return {IssueHold::One{*s, V::Session}};
    if (o) return {IssueHold::One{*o, V::Owner}};
    return {IssueHold::Nobody{}};
}

// Returns the live session holder and the child when delegating would leave two different names on
// the row. Delegation moves only the owner plane, so a holder through Owner alone is simply
// replaced and causes no split. With session "a" and owner "b", child "a" is fine because both
// planes end up as "a", while child "c" returns {"a", "c"}.
std::optional<std::pair<std::string, std::string>> delegation_would_split(const IssueHold& hold, std::string_view child) {
    const std::string c(trim(child));
    if (const auto* one = std::get_if<IssueHold::One>(&hold.v))
        if (one->via != IssueHold::Via::Owner && one->id != c) return std::pair{one->id, c};
    if (const auto* split_hold = std::get_if<IssueHold::Split>(&hold.v))
        if (split_hold->session_holder != c) return std::pair{split_hold->session_holder, c};
    return std::nullopt;
}

// The printed git show command uses the shortened id from the claim.
std::string already_fixed_refusal(std::string_view id, const BranchFixClaim& claim, size_t scanned) {
    return fmt::format(
        "#{0} is ALREADY FIXED ON A BRANCH — refusing to hand it out again.\n"
        "  branch:  {1}\n"
        "  commit:  {2}  {3}\n\n"
        "  `issue pending` reads CLAIMS, and a claim is recorded when a child STARTS, not when it pushes — so an issue "
        "that is fixed and pushed can still read as unowned to-do. That is the window this refusal closes.\n\n"
        "  Read it before you decide:\n"
        "    git show {2}\n\n"
        "  If this child really is TAKING THE WORK OVER, say so and it is recorded on the issue:\n"
        "    tarn feature assign <child> --issue {0} --retake\n\n"
        "  Scanned {4} ref(s) already present here, with NO fetch — so this is the state as of the last fetch, not the "
        "remote's right now.\n"
        "  Nothing was assigned.",
        id, claim.branch, claim.sha, claim.subject, scanned);
}

// Takes the present session holder first and the child second. Both are string views, so swapping
// them would compile and reverse the advice in the message.
std::string split_holder_refusal(std::string_view id, std::string_view already, std::string_view becomes) {
    return fmt::format(
        "#{0} IS ALREADY HELD BY {1} — handing it to {2} would record BOTH.\n"
        "  An issue row has two holder planes: `session` (whose backlog it is) and `owner` (who is at the keyboard). A "
        "delegation moves `owner` and must NOT overwrite a claimed `session` (#0536), so after this write {1} would "
        "still match on one field and {2} on the other — and both children, asking the store whether the issue is "
        "theirs, would be told yes.\n"
        "  That is not a race and neither field is wrong; it is the pair that is wrong, which is why no single write "
        "could refuse it.\n\n"
        "  Read the row:\n"
        "    tarn issue show {0} --json\n\n"
        "  If {1} is FINISHED with it, hand it over through the holder so the row converges:\n"
        "    tarn feature assign {1} --issue {0}\n"
        "  or clear the stale plane first:\n"
        "    tarn issue edit {0} --session \"\"\n\n"
        "  If you mean to take it from {1} anyway, say so and it is recorded on the issue:\n"
        "    tarn feature assign {2} --issue {0} --retake\n\n"
        "  Nothing was assigned.",
        id, already, becomes);
}

// Reports the first issue with a live holder and looks no further. Unlike delegation_would_split,
// it also refuses when the holder is there through the owner plane alone.
std::optional<std::string> held_issue_refusal(const fs::path& root, const std::vector<CrewIssue>& batch,
                                              const std::vector<ownership::FenceOwner>& owners) {
    for (const auto& issue : batch) {
        std::optional<std::string> session, owner;
        if (auto row = issue_store().load(root, issue.id)) {
            session = row->session;
            owner = row->owner;
        }
        const IssueHold hold = issue_hold(session, owner, owners);
        std::string holder;
        // For a split row the session holder is named, since that is the plane a delegation leaves
        // alone and handing the issue back to it brings both planes together.
        if (const auto* one = std::get_if<IssueHold::One>(&hold.v)) holder = one->id;
        else if (const auto* both = std::get_if<IssueHold::Split>(&hold.v)) holder = both->session_holder;
        else continue;
        return fmt::format(
            "#{0} IS ALREADY HELD BY {1} — starting another child for it would record two children on one issue, and "
            "both, asking the store whether it is theirs, would be told yes.\n\n"
            "  Read the row:\n"
            "    tarn issue show {0} --json\n\n"
            "  If {1} is FINISHED with it, hand it over through the holder once this child exists:\n"
            "    tarn feature assign {1} --issue {0}\n"
            "  or clear the stale plane first:\n"
            "    tarn issue edit {0} --session \"\"\n\n"
            "  Nothing was created.",
            issue.id, holder);
    }
    return std::nullopt;
}

// Takes the ids already written before a failure and prints one undo command for each. Nothing is
// rolled back here; the caller of the command has to run them.
std::string partial_delegation_note(const std::vector<std::string>& done) {
    if (done.empty()) return "Nothing was assigned — the child was not told.";
    std::vector<std::string> undo;
    for (const auto& id : done) undo.push_back(fmt::format("  tarn issue edit {} --unclaim", id));
    return fmt::format("The child was NOT told, and {} already marked delegated. Hand {} back with:\n{}", hashed(done),
                       done.size() == 1 ? "it" : "them", fmt::join(undo, "\n"));
}

std::string issue_ids_line(const std::vector<CrewIssue>& batch) {
    std::vector<std::string> ids;
    for (const auto& i : batch) ids.push_back(i.id);
    return hashed(ids);
}

// Proceeds in three passes: check all, delegate all, then comment on overridden branch claims.
// Moving a delegation into the first pass would break the promise in the refusals that nothing was
// assigned. An empty batch returns early as a success with nothing delegated.
Result<HandedOver> hand_over(const HandOverInput& in) {
    HandedOver h;
    auto batch = resolve_issue_batch(in.root, in.issue_ids);
    if (!batch) return std::unexpected(batch.error());
    h.batch = std::move(*batch);
    if (h.batch.empty()) return h;

    std::vector<std::pair<std::string, BranchFixClaim>> retaken;
    // Read once, so every issue in the batch is judged against the same list of live sessions.
    const auto owners = ownership::owners(guard::armed(in.root), in.membership);
    for (const auto& issue : h.batch) {
        // A scan that fails stops the handover even with retake set: the flag overrides a known
        // claim, not an unanswered question.
        auto scan = fix_claimed_off_base(in.root, issue.id, in.base);
        if (!scan)
            return failf("could not check whether #{} is already fixed on a branch: {}\nNothing was assigned.", issue.id,
                         scan.error().message);
        if (scan->claim) {
            if (!in.retake) return fail(already_fixed_refusal(issue.id, *scan->claim, scan->scanned));
            plat::print_out(fmt::format("⚠ #{} is already fixed on {} ({}) — handing it over anyway, as --retake asks.\n", issue.id,
                            scan->claim->branch, scan->claim->sha));
            retaken.emplace_back(issue.id, *scan->claim);
        }
        std::optional<std::string> session, owner;
        if (auto row = issue_store().load(in.root, issue.id)) {
            session = row->session;
            owner = row->owner;
        }
        if (auto split_pair = delegation_would_split(issue_hold(session, owner, owners), in.child)) {
            if (!in.retake) return fail(split_holder_refusal(issue.id, split_pair->first, split_pair->second));
            plat::print_out(fmt::format("⚠ #{} is already held by {} — taking it anyway, as --retake asks.\n", issue.id,
                            split_pair->first));
        }
    }

    // A blank branch is passed on as no branch at all instead of as an empty name.
    const std::optional<std::string> branch = trim(in.branch).empty() ? std::nullopt : std::optional(in.branch);
    for (const auto& issue : h.batch) {
        // A failure part way leaves the earlier issues delegated. h.delegated grows only after
        // each success, so the note lists exactly those that need undoing.
        if (auto d = delegate_issue_to_child(in.root, issue.id, in.child, branch, in.lead); !d)
            return failf("could not mark issue #{} delegated to {}: {}\n{}", issue.id, in.child, d.error().message,
                         partial_delegation_note(h.delegated));
        h.delegated.push_back(issue.id);
    }

    for (const auto& [id, claim] : retaken) {
        const std::string note = fmt::format(
            "`tarn feature assign --retake` by lead {}: handed #{} to `{}` even though `{}` already carries `{}` "
            "claiming to fix it (#0849).\n\nWhoever reconciles these two is reading one issue with two fixes. The "
            "branch scan that found it reads only the refs present locally — it does not fetch — so there may be more.",
            trim(in.lead).empty() ? "?" : in.lead, id, in.child, claim.branch, claim.sha);
        auto commented = comment_on_crew_issues(in.root, in.child, note);
        // An empty list of commented issues is treated like an error, because in both cases the
        // override was not written down. Either way only a warning is printed: the delegations are
        // already done, so the handover still succeeds.
        if (commented && !commented->empty())
            plat::print_err(fmt::format("   --retake recorded on {}.\n", hashed(*commented)));
        else
            plat::print_err(fmt::format("   ⚠ #{} could not be commented on, so the --retake over {} is recorded NOWHERE but here.\n",
                            id, claim.sha));
    }
    return h;
}

}  // namespace tarn::crew
