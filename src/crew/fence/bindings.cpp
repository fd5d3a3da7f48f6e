#include "crew/fence/bindings.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/git.hpp"
#include "crew/members/treefacts.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoStore = "the issue store is not available in this process";

IssueStoreSlot unavailable_store() {
    IssueStoreSlot s;
    s.dir = [](const fs::path& root) { return root / ".tarnkit" / "issues"; };
    s.list = [](const fs::path&, bool) -> Result<std::vector<IssueRow>> { return fail(std::string(kNoStore)); };
    s.load = [](const fs::path&, std::string_view) -> std::optional<IssueRow> { return std::nullopt; };
    s.delegate = [](const fs::path&, std::string_view, std::string_view,
                    const DelegationPatch&) -> Result<std::optional<IssueRow>> { return fail(std::string(kNoStore)); };
    s.comment = [](const fs::path&, std::string_view, std::string_view) -> Result<std::optional<IssueRow>> {
        return fail(std::string(kNoStore));
    };
    return s;
}

IssueStoreSlot& store_slot() {
    static IssueStoreSlot slot = unavailable_store();
    return slot;
}

}  // namespace

std::string base_of_child(const std::optional<std::string>& base_branch) {
    if (base_branch && !trim(*base_branch).empty()) return std::string(trim(*base_branch));
    return std::string(DEFAULT_BASE_BRANCH);
}

void issue_store_install(IssueStoreSlot slot) { store_slot() = std::move(slot); }
const IssueStoreSlot& issue_store() { return store_slot(); }

bool bound_to(const IssueRow& issue, std::string_view child) {
    return issue.owner && trim(*issue.owner) == child && issue.disposition == "crew";
}

bool pending(const IssueRow& issue) { return issue.status != "archived" && issue.status != "paused"; }

Result<std::vector<CrewIssue>> resolve_issue_batch(const fs::path& root, const std::vector<std::string>& ids) {
    std::vector<CrewIssue> out;
    for (const auto& raw : ids) {
        const std::string_view id = trim(raw);
        if (id.empty()) continue;
        auto issue = issue_store().load(root, id);
        if (!issue) return failf("Issue not found: {} (backlog {})", id, issue_store().dir(root).string());
        if (issue->status == "archived")
            return failf("Issue #{} is already closed — nothing to delegate ({}).", issue->id, issue->title);
        if (std::any_of(out.begin(), out.end(), [&](const CrewIssue& c) { return c.id == issue->id; })) continue;
        CrewIssue c{issue->id, issue->title, issue->body, std::nullopt};
        if (issue->verify && issue->verify->is_object()) {
            const Json& v = *issue->verify;
            const auto text = v.contains("text") && v["text"].is_string() ? v["text"].get<std::string>() : "";
            const auto kind = v.contains("type") && v["type"].is_string() ? v["type"].get<std::string>() : "agent";
            c.verify = std::pair{text, kind};
        }
        out.push_back(std::move(c));
    }
    return out;
}

Result<void> delegate_issue_to_child(const fs::path& root, std::string_view id, std::string_view child,
                                     const std::optional<std::string>& branch, const std::optional<std::string>& lead) {
    DelegationPatch patch;
    if (branch && !trim(*branch).empty()) patch.branch = std::string(trim(*branch));
    patch.claimant = lead;
    auto updated = issue_store().delegate(root, id, child, patch);
    if (!updated) return fail(updated.error());
    if (!*updated) return failf("Issue not found: {}", id);
    const std::string text = patch.branch
                                 ? fmt::format("Delegated to crew child `{}` on branch `{}`.", child, *patch.branch)
                                 : fmt::format("Delegated to crew child `{}`.", child);
    auto commented = issue_store().comment(root, id, text);
    if (!commented) return fail(commented.error());
    if (!*commented) return failf("Issue not found: {}", id);
    return {};
}

Result<std::vector<IssueRow>> pending_crew_issues(const fs::path& root, std::string_view child) {
    std::vector<IssueRow> out;
    const std::string_view c = trim(child);
    if (c.empty()) return out;
    auto all = issue_store().list(root, false);
    if (!all) return std::unexpected(all.error());
    for (auto& i : *all)
        if (bound_to(i, c) && pending(i)) out.push_back(std::move(i));
    return out;
}

Result<std::vector<std::string>> comment_on_crew_issues(const fs::path& root, std::string_view child,
                                                        std::string_view text) {
    auto pending_issues = pending_crew_issues(root, child);
    if (!pending_issues) return std::unexpected(pending_issues.error());
    std::vector<std::string> out;
    for (const auto& i : *pending_issues) {
        auto r = issue_store().comment(root, i.id, text);
        if (r && *r) out.push_back(i.id);
    }
    return out;
}

std::string Discharge::line() const {
    const DischargeFact* facts[] = {&issues, &commits, &worktree};
    if (released()) return fmt::format("RELEASED — its fence no longer binds: {}; {}; {}", issues.text, commits.text, worktree.text);
    std::vector<std::string> parts;
    for (const auto* f : facts) {
        if (f->released()) continue;
        parts.push_back(f->state == DischargeFact::State::Unknown
                            ? f->text + " — and an unread question is not a release"
                            : f->text);
    }
    return fmt::format("its fence still binds — {}", fmt::join(parts, "; "));
}

namespace area::released {

namespace {

DischargeFact issues_fact(const fs::path& root, std::string_view session_id) {
    using S = DischargeFact::State;
    const DischargeFact never{S::Binding, "no crew issue was ever delegated to it, so nothing says its work is over"};
    auto all = issue_store().list(root, true);
    if (!all)
        return {S::Unknown, fmt::format("its backlog could not be read: {}", all.error().message)};
    const std::string_view child = trim(session_id);
    if (child.empty()) return never;
    size_t bound = 0, open = 0;
    for (const auto& i : *all)
        if (bound_to(i, child)) {
            ++bound;
            if (pending(i)) ++open;
        }
    if (bound == 0) return never;
    if (open > 0) return {S::Binding, fmt::format("{} crew issue(s) are still open against it", open)};
    return {S::Released, "every crew issue delegated to it is closed"};
}

}  // namespace

Discharge discharge_of(const fs::path& root, std::string_view worktree, std::string_view session_id,
                       std::string_view base) {
    using S = DischargeFact::State;
    Discharge d;
    d.issues = issues_fact(root, session_id);
    const std::string wt(trim(worktree));
    std::error_code ec;
    if (wt.empty() || !fs::is_directory(wt, ec)) {
        d.commits = {S::Unknown, fmt::format("whether its commits landed could not be read: its recorded worktree `{}` "
                                             "is not a directory on this box",
                                             wt)};
        d.worktree = {S::Unknown, "its worktree could not be read"};
        return d;
    }
    const LandingContent lc = cherry_reading(wt, base, "HEAD");
    if (auto* a = std::get_if<LandingContent::AllUpstream>(&lc.v))
        d.commits = {S::Released, fmt::format("all {} commit(s) it carries are upstream by patch-id (`git cherry -v {} "
                                              "HEAD`)",
                                              a->commits.size(), base)};
    else if (std::holds_alternative<LandingContent::NothingAhead>(lc.v))
        d.commits = {S::Binding, fmt::format("its branch carries no commits at all against {} — that is sha-equality, "
                                             "not evidence that any patch of its landed",
                                             base)};
    else if (auto* w = std::get_if<LandingContent::WouldLandCode>(&lc.v))
        d.commits = {S::Binding, fmt::format("{} of {} commit(s) are NOT upstream by patch-id against {}",
                                             w->not_upstream, w->total, base)};
    else
        d.commits = {S::Unknown, fmt::format("whether its commits landed could not be read: {}",
                                             std::get<LandingContent::Unknown>(lc.v).why)};
    auto st = gitmerge::git(wt, {"status", "--porcelain", "--untracked-files=no"});
    if (!st) d.worktree = {S::Unknown, "its worktree could not be read"};
    else if (trim(*st).empty()) d.worktree = {S::Released, "its worktree holds no uncommitted tracked work"};
    else d.worktree = {S::Binding, "it has uncommitted work in its worktree"};
    return d;
}

}  // namespace area::released
}  // namespace tarn::crew
